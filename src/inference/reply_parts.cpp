/*
 * Takes model replies apart into tool calls, reasoning text and answer text, both for streams and
 * for whole messages. Each streamed tool-call delta goes through add, which asks target for the
 * entry it belongs to and fills that in; calls then hands out the named ones. Streamed content
 * goes through ThinkSplitter::feed piece by piece, and finish has to follow the last piece or the
 * bytes still held back are lost. split_thinking runs the same two steps over a complete text, so
 * both routes split alike.
 */
#include "inference/reply_parts_p.h"

#include <utility>

namespace brenvik::detail {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// A JSON null counts as absent, so callers need one nullptr check for both. The pointer leads into
// `object` and is good only while that lives unchanged.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Arguments as JSON text: a string as it is, an object (or anything else
// but null) written out.
std::string arguments_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // The replace handler writes invalid UTF-8 as the replacement character, where the default
    // handler would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string_view trim_ascii_start(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    return text.substr(at);
}

// How many bytes at the end of `text` could begin `tag`.
std::size_t partial_tag(std::string_view text, std::string_view tag) {
    // Starts one byte short of the tag, since the caller has already searched for the whole of it,
    // and tries the longest match first. For "ab</th" and "</think>", n falls from 6 to 4, where
    // "</th" matches.
    for (std::size_t n = std::min(text.size(), tag.size() - 1); n > 0; --n) {
        if (text.substr(text.size() - n) == tag.substr(0, n)) return n;
    }
    return 0;
}

}  // namespace

// The reference points into calls_, so it holds only until the next call is added.
ToolCallAssembler::Pending& ToolCallAssembler::target(const Json& delta) {
    const std::string id = text_member(delta, "id");
    const Json* index = member(delta, "index");
    if (index != nullptr && index->is_number_integer()) {
        // A server that sends each whole call as index 0 tells them apart by id.
        const long long at = index->get<long long>();
        // Newest first, so a reused index means the latest call that has it. After ids "a" and "b"
        // both came as index 0, a fragment with index 0 and no id goes to "b"; a third id finds
        // "b", differs, and begins a new entry.
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
            if (it->index != at) continue;
            if (id.empty() || it->call.id.empty() || id == it->call.id) return *it;
            break;
        }
        calls_.push_back(Pending{at, {}});
        return calls_.back();
    }
    // Without an index: a new id, or a name for a call that has one already,
    // begins the next call; anything else continues the last one.
    const Json* function = member(delta, "function");
    const bool named = function != nullptr && !text_member(*function, "name").empty();
    if (calls_.empty() || (!id.empty() && id != calls_.back().call.id) ||
        (id.empty() && named && !calls_.back().call.name.empty())) {
        // An entry without an index never equals a number in the search above, so a later delta
        // that has an index cannot join it.
        calls_.push_back(Pending{std::nullopt, {}});
    }
    return calls_.back();
}

void ToolCallAssembler::add(const Json& tool_calls) {
    if (!tool_calls.is_array()) return;
    for (const Json& delta : tool_calls) {
        if (!delta.is_object()) continue;
        Pending& pending = target(delta);
        NativeToolCall& call = pending.call;
        // The first id that is not empty stays, as does the first name below; repeats in later
        // deltas change nothing.
        if (const std::string id = text_member(delta, "id"); !id.empty() && call.id.empty()) call.id = id;
        const Json* function = member(delta, "function");
        if (function == nullptr || !function->is_object()) continue;
        if (const std::string name = text_member(*function, "name"); !name.empty() && call.name.empty()) {
            call.name = name;
            bytes_ += name.size();
        }
        if (const Json* arguments = member(*function, "arguments")) {
            if (arguments->is_string()) {
                // Fragments are joined unparsed, as one may end anywhere in the JSON: "{\"a\":"
                // and then "1}" give "{\"a\":1}".
                call.arguments += arguments->get_ref<const std::string&>();
                bytes_ += arguments->get_ref<const std::string&>().size();
            } else {
                // A whole object replaces what came before.
                call.arguments = arguments_text(*arguments);
                bytes_ += call.arguments.size();
            }
        }
    }
}

std::vector<NativeToolCall> ToolCallAssembler::calls() const {
    std::vector<NativeToolCall> out;
    for (const Pending& p : calls_) {
        if (!p.call.name.empty()) out.push_back(p.call);
    }
    return out;
}

std::vector<NativeToolCall> message_tool_calls(const Json& message) {
    const Json* list = member(message, "tool_calls");
    if (list == nullptr || !list->is_array()) return {};
    std::vector<NativeToolCall> out;
    for (const Json& item : *list) {
        const Json* function = member(item, "function");
        if (function == nullptr) continue;
        NativeToolCall call;
        call.id = text_member(item, "id");
        call.name = text_member(*function, "name");
        if (const Json* arguments = member(*function, "arguments")) call.arguments = arguments_text(*arguments);
        if (!call.name.empty()) out.push_back(std::move(call));
    }
    return out;
}

std::string reasoning_member(const Json& message) {
    // The first member with text wins, so a message that fills both does not yield its reasoning
    // twice.
    for (const char* key : {"reasoning_content", "reasoning"}) {
        if (std::string text = text_member(message, key); !text.empty()) return text;
    }
    return {};
}

void ThinkSplitter::feed(std::string_view piece, const Sink& answer, const Sink& thinking) {
    held_.append(piece);
    // One piece may pass through several states. "<think>a</think>\n\nb" opens the block, hands
    // "a" to `thinking`, drops the line breaks and hands "b" to `answer`, all in one call.
    while (!held_.empty()) {
        if (state_ == State::ANSWER) {
            answer(std::exchange(held_, {}));
            return;
        }
        if (state_ == State::AFTER_THINKING) {
            // The answer starts after the blank lines that follow the block.
            const std::string_view rest = trim_ascii_start(held_);
            held_.erase(0, held_.size() - rest.size());
            // When only white space has come so far the state stays, so blanks at the start of the
            // next piece are dropped too.
            if (!held_.empty()) state_ = State::ANSWER;
            continue;
        }
        if (state_ == State::START) {
            const std::string_view rest = trim_ascii_start(held_);
            // True for blank text as well, as an empty `rest` matches. " <thi" waits for more; "
            // <b" does not, and goes to the answer with its leading space, because held_ is left
            // uncut.
            if (rest.size() < kOpen.size() && kOpen.substr(0, rest.size()) == rest) return;  // may still open
            if (rest.substr(0, kOpen.size()) == kOpen) {
                held_.erase(0, held_.size() - rest.size() + kOpen.size());
                state_ = State::THINKING;
                continue;
            }
            state_ = State::ANSWER;
            continue;
        }
        const std::size_t close = held_.find(kClose);
        if (close == std::string::npos) {
            // Held back only what may be the start of the closing tag.
            const std::size_t keep = partial_tag(held_, kClose);
            // At most seven bytes stay behind, so thinking text keeps flowing while a closing tag
            // cut in two is still found once its rest arrives.
            if (held_.size() > keep) thinking(held_.substr(0, held_.size() - keep));
            held_.erase(0, held_.size() - keep);
            return;
        }
        if (close > 0) thinking(held_.substr(0, close));
        held_.erase(0, close + kClose.size());
        state_ = State::AFTER_THINKING;
    }
}

void ThinkSplitter::finish(const Sink& answer, const Sink& thinking) {
    if (held_.empty()) return;
    // Only an unfinished tag or leading white space can be left here. A cut "</th" was thinking
    // after all; a lone "<thi" at the start was answer.
    if (state_ == State::THINKING) {
        thinking(std::exchange(held_, {}));
    } else {
        answer(std::exchange(held_, {}));
    }
}

std::pair<std::string, std::string> split_thinking(std::string_view content) {
    std::pair<std::string, std::string> out;
    ThinkSplitter splitter;
    const auto answer = [&out](const std::string& t) { out.first += t; };
    const auto thinking = [&out](const std::string& t) { out.second += t; };
    splitter.feed(content, answer, thinking);
    splitter.finish(answer, thinking);
    return out;
}

}  // namespace brenvik::detail
