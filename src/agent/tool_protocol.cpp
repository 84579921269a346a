/*
 * Reads tool calls out of a model reply and writes calls back as text for the history. Control
 * runs from read_tool_calls, which finds the fenced blocks and settles where they end, through
 * load_calls and _loads_lenient, which get JSON out of a body, to append_calls, which takes names
 * and arguments from it. The resulting ToolCallReading holds byte offsets into the text and
 * indexes into its own call list, so it must stay paired with the text it came from;
 * without_tool_call_blocks and shortened_reply cut by those offsets. Native calls share the
 * lenient loader and the result type but leave the block list empty.
 */
#include "agent/tool_protocol.h"

#include "agent/patch.h"
#include "agent/prompts.h"
#include "agent/tool_protocol_p.h"
#include "core/records.h"
#include "core/text.h"
#include "core/utf8.h"
#include "workspace/fs_util.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace brenvik {

namespace {

using detail::Reading;

constexpr std::string_view FENCE = "```";

const std::string& open_fence() {
    static const std::string fence = std::string(FENCE) + TOOL_CALL_FENCE;
    return fence;
}

// The parser's own words for why `text` is not JSON, without its code prefix.
std::string parse_error(std::string_view text) {
    // Parses again what the loader already gave up on, because json_parse hands back no reason
    // while Json::parse throws one.
    try {
        const Json parsed = Json::parse(text.begin(), text.end());
        static_cast<void>(parsed);
    } catch (const Json::exception& e) {
        std::string message = e.what();
        if (const auto end = message.find("] "); message.rfind("[json.exception", 0) == 0 && end != std::string::npos) {
            message.erase(0, end + 2);
        }
        return message;
    }
    return "not a JSON value";
}

// Follows a text character by character and tells whether each one belongs
// to a JSON string (its quotes included).
class StringState {
public:
    bool step(char c) {
        if (in_string_) {
            // The character after a backslash is plain content. In \\" the second backslash uses
            // up the escape and the quote closes the string; in \" the string goes on.
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            return true;
        }
        in_string_ = c == '"';
        return in_string_;
    }

private:
    bool in_string_ = false;
    bool escaped_ = false;
};

// End (inclusive) of the span that opens at `start` with `open`, counting
// only `open`/`close`; with `strings` the brackets inside JSON strings are
// not counted. npos when the count never returns to zero.
std::size_t span_end(std::string_view text, std::size_t start, char open, char close, bool strings) {
    // The text at `start` is an `open`, so the depth is 1 before a `close` is met and cannot drop
    // below zero.
    int depth = 0;
    StringState state;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        // Without `strings` the state is not advanced, so quotes are ordinary characters then.
        if (strings && state.step(c)) continue;
        if (c == open) {
            ++depth;
        } else if (c == close && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// Works from the first `open` alone. For {"t":"}"} the string-aware count returns the whole
// object, while the plain count stops at the bracket in the text and returns {"t":"}. The result
// is a view into `text` and must not outlive its buffer.
std::optional<std::string_view> detail::balanced_span(std::string_view text, char open, char close, bool strings) {
    const std::size_t start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = span_end(text, start, open, close, strings);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(start, end - start + 1);
}

namespace {

using detail::balanced_span;

// The name of a call object: `tool`, else `name` when `tool` is absent,
// null, false, zero or empty; nullptr when neither is usable.
const Json* call_name(const Json& object) {
    if (!object.is_object()) return nullptr;
    for (const char* key : {"tool", "name"}) {
        // The pointer leads into `object`, so the name has to be copied before that object changes
        // or goes away.
        if (const auto it = object.find(key); it != object.end() && json_truthy(*it)) return &*it;
    }
    return nullptr;
}

// One usable element is enough for an array; append_calls later skips the elements without a name.
bool yields_calls(const Json& value) {
    if (!value.is_array()) return call_name(value) != nullptr;
    for (const Json& element : value) {
        if (call_name(element) != nullptr) return true;
    }
    return false;
}

// Index of the quote that closes the JSON string whose content starts at
// `from`, or npos: the first quote not escaped by an odd run of backslashes.
std::size_t string_end(std::string_view text, std::size_t from) {
    while (from < text.size()) {
        const void* hit = std::memchr(text.data() + from, '"', text.size() - from);
        if (hit == nullptr) return std::string_view::npos;
        const auto quote = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        // Counting stops at `from`, so a backslash before the content is not included. In a\\" the
        // run is two, even, and the quote closes; in a\" it is one and the search goes on behind
        // that quote.
        std::size_t backslashes = 0;
        while (quote - backslashes > from && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote;
        from = quote + 1;
    }
    return std::string_view::npos;
}

// Where a block whose body starts at `begin` really ends when backquotes
// inside JSON strings do not count: from the body's first bracket, read the
// value string-aware; the block closes at the first fence outside a string
// (or the first fence after the value). nullopt when there is no bracket
// before `plain_close`, no such fence, or the scan budget is spent.
std::optional<std::size_t> string_aware_close(std::string_view text, std::size_t begin, std::size_t plain_close,
                                              std::size_t& budget) {
    const std::size_t first = text.find_first_of("{[", begin);
    if (first == std::string_view::npos || first >= plain_close) return std::nullopt;
    int depth = 0;
    std::size_t i = first;
    while (i < text.size()) {
        const std::size_t next = text.find_first_of("\"{}[]`", i);
        if (next == std::string_view::npos) return std::nullopt;
        const char c = text[next];
        std::size_t after = next + 1;
        // A string is jumped over in one step, which keeps fences and brackets in argument texts
        // from counting.
        if (c == '"') {
            const std::size_t end = string_end(text, after);
            if (end == std::string_view::npos) return std::nullopt;
            after = end + 1;
        } else if (c == '{' || c == '[') {
            // Both kinds of bracket share one depth. That is enough to find the end of the value;
            // whether they pair up properly is left to the parser.
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                // The value is complete, so quotes after it no longer open JSON strings and the
                // next fence is taken as it stands.
                const std::size_t close = text.find(FENCE, after);
                if (close == std::string_view::npos) return std::nullopt;
                return close;
            }
        } else if (text.compare(next, FENCE.size(), FENCE) == 0) {
            return next;
        }
        // `used` runs from `i` to just behind the bracket, string or backquote read last. The
        // budget is the caller's and shrinks from block to block; a block that would overdraw it
        // falls back to its plain close.
        const std::size_t used = after - i;
        if (used > budget) return std::nullopt;
        budget -= used;
        i = after;
    }
    return std::nullopt;
}

// The tool named near the start of a block too large to parse: the first
// "tool" (else "name") key with a text value; empty when there is none.
std::string call_name_near_start(std::string_view body) {
    // Key and name must both lie in the first 4096 bytes, which bounds the work however large the
    // block is. The first occurrence of a key is the one tried, and the name comes back as
    // written, its escapes not decoded.
    const std::string_view head = body.substr(0, 4096);
    for (const std::string_view key : {std::string_view("\"tool\""), std::string_view("\"name\"")}) {
        std::size_t at = head.find(key);
        if (at == std::string_view::npos) continue;
        at = head.find_first_not_of(" \t\r\n", at + key.size());
        if (at == std::string_view::npos || head[at] != ':') continue;
        at = head.find_first_not_of(" \t\r\n", at + 1);
        if (at == std::string_view::npos || head[at] != '"') continue;
        const std::size_t end = string_end(head, at + 1);
        if (end != std::string_view::npos) return std::string(head.substr(at + 1, end - at - 1));
    }
    return {};
}

// Copies the excerpt, since `body` is a view into a text that the result may outlive.
UnreadToolCall unread(std::string error, std::string_view body) {
    return {std::move(error), std::string(utf8_prefix(body, detail::UNREAD_BODY_CHARS))};
}

// The calls of a loaded body (nothing when it did not load), or why there
// are none.
std::vector<ParsedToolCall> calls_of(std::optional<Json> value, std::string error, std::string_view body,
                                     std::optional<UnreadToolCall>* why) {
    std::vector<ParsedToolCall> calls;
    if (!value) {
        if (why) *why = unread(std::move(error), trim_unicode(body));
        return calls;
    }
    // Both facts are taken before the value is moved away below, because the message needs them
    // afterwards.
    const bool container = value->is_object() || value->is_array();
    const std::string kind = json_kind_name(*value);
    detail::append_calls(std::move(*value), calls);
    if (calls.empty() && why) {
        *why = unread(container ? "no call object names its tool in \"tool\" (or \"name\")"
                                : "the block holds a JSON " + kind + ", not a call object or an array of them",
                      trim_unicode(body));
    }
    return calls;
}

// The error text is asked for only when there is a `why` to fill, which spares the extra parse
// that parse_error makes.
std::vector<ParsedToolCall> load_calls(std::string_view body, Reading reading, std::optional<UnreadToolCall>* why) {
    std::string error;
    auto value = detail::_loads_lenient(body, reading, why ? &error : nullptr);
    return calls_of(std::move(value), std::move(error), body, why);
}

}  // namespace

namespace detail {

// Tries the whole text, then for the mended reading the string-aware spans, then the plain spans;
// the first value accepted wins. On failure `error` speaks of the whole trimmed text, not of one
// span.
std::optional<Json> _loads_lenient(std::string_view body, Reading reading, std::string* error) {
    const std::string_view text = trim_unicode(body);
    if (text.empty()) {
        if (error) *error = "the block is empty";
        return std::nullopt;
    }
    // A body that parses as it stands is returned whatever it holds, even a bare number; calls_of
    // then says why it gives no call.
    if (auto whole = json_parse(text)) return whole;

    if (reading == Reading::Mended) {
        // Spans read string-aware, the array first when it opens before any
        // object; a span counts only when it yields a call, so that nothing
        // the plain reading finds is lost.
        const std::size_t first_object = text.find('{');
        const std::size_t first_array = text.find('[');
        // npos is the largest size, so a missing bracket sorts last. For
        // [{"tool":"a"},{"tool":"b"}] followed by prose the array is tried first and gives both
        // calls; starting with the object would give just "a".
        const bool array_first = first_array < first_object;
        for (const bool array : {array_first, !array_first}) {
            const auto candidate = array ? balanced_span(text, '[', ']', true) : balanced_span(text, '{', '}', true);
            if (!candidate) continue;
            if (auto value = json_parse(*candidate); value && yields_calls(*value)) return value;
        }
    }

    // Objects first; a span that does not parse gives objects up, not arrays.
    for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
        // Unlike the mended step, this accepts a value that names no tool.
        if (const auto candidate = balanced_span(text, open, close, false)) {
            if (auto value = json_parse(*candidate)) return value;
        }
    }
    if (error) *error = parse_error(text);
    return std::nullopt;
}

// Takes the value by value so that large arguments can be moved out of it instead of copied.
void append_calls(Json value, std::vector<ParsedToolCall>& out) {
    const auto add = [&out](Json& object) {
        const Json* name = call_name(object);
        if (name == nullptr) return;
        ParsedToolCall call;
        call.name = text_or_json(*name);
        auto args = object.find("arguments");
        // {"arguments":null,"args":{"p":1}} gives {"p":1}. An `arguments` of another type, such as
        // a string, does not fall back to `args`, and the call keeps its empty object.
        if (args == object.end() || args->is_null()) args = object.find("args");
        if (args != object.end() && args->is_object()) call.arguments = std::move(*args);
        out.push_back(std::move(call));
    };
    if (value.is_array()) {
        for (Json& element : value) add(element);
    } else {
        add(value);
    }
}

ToolCallReading read_tool_calls(std::string_view text, Reading reading) {
    ToolCallReading out;
    std::optional<UnreadToolCall> first_problem;
    // Bounds the string-aware reading to a few passes over the text, however
    // many broken blocks make it read the same stretch again.
    std::size_t budget = 4 * text.size() + (std::size_t{1} << 20);
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find(open_fence(), pos);
        if (open == std::string_view::npos) break;
        // The rest of the line after the tag is skipped; the body starts on the next line.
        const std::size_t line_end = text.find('\n', open + open_fence().size());
        if (line_end == std::string_view::npos) {
            if (!first_problem) first_problem = unread("no line break after the opening " + open_fence(), {});
            break;
        }
        const std::size_t begin = line_end + 1;
        const std::size_t close = text.find(FENCE, begin);
        // With no fence left there can be no later opening fence either, so stopping here loses no
        // block. The unclosed body is not parsed, so a reply cut off in mid-call gives no call
        // from it.
        if (close == std::string_view::npos) {
            if (!first_problem) first_problem = unread("the block has no closing ```", text.substr(begin));
            break;
        }
        std::optional<UnreadToolCall> problem;
        // The first problem is the one reported, so once it is kept later blocks are read without
        // collecting a reason.
        auto* const why = first_problem ? nullptr : &problem;
        const std::string_view body = text.substr(begin, close - begin);
        std::vector<ParsedToolCall> calls;
        std::size_t next = close + FENCE.size();
        std::size_t body_bytes = body.size();
        // `late` cannot lie before `close`: both are fences behind `begin`, and `close` is the
        // first of them.
        const auto late = reading == Reading::Plain ? std::nullopt : string_aware_close(text, begin, close, budget);
        // The limit is 8388608 bytes, and a body of exactly that size is still parsed. Measuring
        // the longer body keeps a fence inside an argument text from making an oversized block
        // look small.
        if (std::max(body.size(), late ? *late - begin : 0) > MAX_TOOL_ARGUMENT_BYTES) {
            // Not parsed: the text alone is more than any call may carry.
            const std::size_t end = late ? *late : close;
            ParsedToolCall call;
            call.name = call_name_near_start(text.substr(begin, end - begin));
            call.oversized_bytes = end - begin;
            calls.push_back(std::move(call));
            body_bytes = end - begin;
            next = end + FENCE.size();
        } else if (reading == Reading::Plain) {
            calls = load_calls(body, reading, why);
        } else if (late && *late != close) {
            calls = load_calls(text.substr(begin, *late - begin), reading, why);
            // The retry passes no `why`, because the reason from the longer body is already in
            // `problem` and stays the one reported.
            if (calls.empty()) {
                // The body that ends at the first fence may still hold a call.
                calls = load_calls(body, reading, nullptr);
            } else {
                // The scan moves behind the late fence only when the longer body gave the calls. A
                // tool_call fence quoted in one of their argument texts is then not read as a
                // block of its own.
                next = *late + FENCE.size();
                body_bytes = *late - begin;
            }
        } else {
            calls = load_calls(body, reading, why);
        }
        // Must come before the calls are appended, while out.calls.size() is still the index of
        // this block's first call. Blocks of 2 and 1 calls get first_call 0 and 2.
        if (!calls.empty()) out.blocks.push_back({open, next, body_bytes, out.calls.size(), calls.size()});
        for (auto& call : calls) out.calls.push_back(std::move(call));
        // `problem` may be set although the shorter body gave calls, hence both tests. `calls`
        // still has its size here: its elements were moved from, not removed.
        if (calls.empty() && problem) first_problem = std::move(problem);
        pos = next;
    }
    // One readable call anywhere drops the reasons collected for other blocks.
    if (out.calls.empty() && has_tool_calls(text)) {
        out.unread = first_problem ? std::move(first_problem)
                                   : std::optional<UnreadToolCall>(unread("no tool call could be read", {}));
    }
    return out;
}

}  // namespace detail

std::vector<ParsedToolCall> parse_tool_calls(std::string_view text) {
    return detail::read_tool_calls(text, Reading::Mended).calls;
}

ToolCallReading read_tool_calls(std::string_view text) { return detail::read_tool_calls(text, Reading::Mended); }

bool has_tool_calls(std::string_view text) { return text.find(open_fence()) != std::string_view::npos; }

namespace {

std::string left_out_note(std::size_t bytes) {
    return "\xE2\x80\xA6 [" + std::to_string(bytes) +
           " more bytes left out here; the tool call received the whole text]";
}

}  // namespace

Json shorten_long_texts(const Json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // A text of exactly 65536 bytes stays whole. One of 65537 ASCII characters keeps its first
        // 1000 and notes 64537 left out; the count uses the real size of the kept part, so it fits
        // wherever the cut lands.
        if (text.size() <= LONG_TEXT_BYTES) return value;
        const std::string_view kept = utf8_prefix(text, KEPT_TEXT_BYTES);
        return std::string(kept) + left_out_note(text.size() - kept.size());
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, item] : value.items()) out[key] = shorten_long_texts(item);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(shorten_long_texts(item));
        return out;
    }
    return value;
}

ToolCallReading read_native_tool_calls(const std::vector<NativeToolCall>& calls) {
    ToolCallReading out;
    std::vector<std::string> ids;
    for (const NativeToolCall& native : calls) {
        ParsedToolCall call;
        call.name = native.name;
        // Tested before parsing, so oversized arguments cost no parse; the call goes on with an
        // empty object and its size as the mark.
        if (native.arguments.size() > MAX_TOOL_ARGUMENT_BYTES) {
            call.oversized_bytes = native.arguments.size();
        } else if (!trim_ascii(native.arguments).empty()) {
            // Blank arguments do not get here and stay the empty object. The lenient loader can
            // also recover an object that has other text around it.
            std::optional<Json> value = detail::_loads_lenient(native.arguments);
            if (value && value->is_object()) call.arguments = std::move(*value);
        }
        std::string id = native.id;
        // Ids "a", "a" and "" become "a" and two generated ones, so that results can be matched to
        // their calls. The linear search suits the short lists of one reply.
        if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) id = "call_" + new_id().substr(0, 24);
        ids.push_back(id);
        call.call_id = std::move(id);
        out.calls.push_back(std::move(call));
    }
    return out;
}

Json native_calls_metadata(const ToolCallReading& reading) {
    Json list = Json::array();
    for (const ParsedToolCall& call : reading.calls) {
        // Calls read from text carry no id, so a reading of fenced blocks gives an empty list.
        if (!call.call_id) continue;
        const Json arguments = call.oversized_bytes > 0
                                   ? Json{{"left_out", std::to_string(call.oversized_bytes) +
                                                           " bytes of arguments, over the limit of one call"}}
                                   : shorten_long_texts(call.arguments);
        // The replace handler puts a substitute character for invalid UTF-8, where the default
        // handler of dump would throw.
        list.push_back(Json{{"id", *call.call_id},
                            {"name", call.name},
                            {"arguments", arguments.dump(-1, ' ', false, Json::error_handler_t::replace)}});
    }
    return list;
}

std::string without_tool_call_blocks(std::string_view text) {
    if (!has_tool_calls(text)) return std::string(trim_ascii(text));
    const ToolCallReading reading = read_tool_calls(text);
    std::string out;
    std::size_t from = 0;
    // Blocks are in text order and do not overlap, because the reader resumes behind the block it
    // has just read; `from` therefore moves forward only. Blocks that gave no call are not listed
    // and stay in the text.
    for (const ToolCallReading::Block& block : reading.blocks) {
        out.append(text.substr(from, block.start - from));
        from = block.end;
    }
    out.append(text.substr(from));
    return std::string(trim_ascii(out));
}

std::string tool_call_block(const std::string& name, const Json& arguments) {
    const Json call{{"tool", name}, {"arguments", arguments.is_object() ? arguments : Json::object()}};
    // An indent of -1 puts the JSON on one line, with line breaks in texts escaped. Backquotes are
    // not escaped, so reading such a block back relies on string_aware_close.
    return open_fence() + "\n" + call.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n" + std::string(FENCE);
}

std::string shortened_reply(std::string_view reply, const ToolCallReading& reading) {
    const auto long_block = [](const ToolCallReading::Block& b) { return b.body_bytes > LONG_TEXT_BYTES; };
    if (std::none_of(reading.blocks.begin(), reading.blocks.end(), long_block)) return std::string(reply);
    std::string out;
    std::size_t from = 0;
    for (const ToolCallReading::Block& block : reading.blocks) {
        // `from` is not moved for a short block, so it is copied unchanged along with the text up
        // to the next long one.
        if (!long_block(block)) continue;
        out.append(reply.substr(from, block.start - from));
        Json calls = Json::array();
        // Indexes into reading.calls, which holds only if the reading is of this same reply and
        // its calls were not reordered or removed.
        for (std::size_t k = block.first_call; k < block.first_call + block.call_count; ++k) {
            const ParsedToolCall& call = reading.calls[k];
            Json arguments = call.oversized_bytes > 0
                                 ? Json{{"left_out", std::to_string(call.oversized_bytes) +
                                                         " bytes of arguments, over the limit of one call"}}
                                 : shorten_long_texts(call.arguments);
            calls.push_back(Json{{"tool", call.name}, {"arguments", std::move(arguments)}});
        }
        // A lone call is written as a bare object, even if it stood in an array; several calls
        // keep the array form.
        const Json body = calls.size() == 1 ? std::move(calls.front()) : std::move(calls);
        out += open_fence();
        out += '\n';
        out += body.dump(-1, ' ', false, Json::error_handler_t::replace);
        out += '\n';
        out += FENCE;
        from = block.end;
    }
    out.append(reply.substr(from));
    return out;
}

}  // namespace brenvik
