#include "core/json.h"

#include "core/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brenvik {
namespace {

const char HEX[] = "0123456789abcdef";

// Takes one 16-bit unit and writes its four hex digits from the highest down; larger code points
// must be split by the caller.
void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

void write_string(std::string& out, const std::string& s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // utf8_decode moves `i` past the bytes it consumed, which is why this branch continues
            // without the increment below.
            const std::uint32_t cp = utf8_decode(s, i);  // broken bytes: U+FFFD each
            if (cp >= 0x10000) {
                // Splits the code point into a surrogate pair. For U+1F600, v is 0xF600; its upper
                // bits 0x3D give d83d and its low ten bits 0x200 give de00.
                const std::uint32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
            continue;
        }
        ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                append_u_escape(out, c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void write_number(std::string& out, const Json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Only NaN differs from itself. These three cases are written by hand because dump() would
        // print null for them.
        if (d != d) {
            out += "NaN";
            return;
        }
        if (d == std::numeric_limits<double>::infinity()) {
            out += "Infinity";
            return;
        }
        if (d == -std::numeric_limits<double>::infinity()) {
            out += "-Infinity";
            return;
        }
    }
    // nlohmann prints floats as the shortest round-trip form with ".0" for
    // whole numbers and exponents as e+16 / e-05, the common JSON style.
    out += value.dump();
}

// `indent` < 0 selects the one-line form.
void write(std::string& out, const Json& value, int indent, int depth, bool sort_keys) {
    // Call only with `indent` >= 0: a negative product would become a huge count in the cast.
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    switch (value.type()) {
    case Json::value_t::object: {
        if (value.empty()) {
            out += "{}";
            return;
        }
        // Sorting pointers leaves the value itself untouched and avoids copying whole subtrees.
        std::vector<const Json::object_t::value_type*> items;
        items.reserve(value.size());
        for (const auto& item : value.get_ref<const Json::object_t&>()) {
            items.push_back(&item);
        }
        if (sort_keys) {
            // Keys are compared as std::string, so the order does not depend on the locale: "B"
            // comes before "a".
            std::stable_sort(items.begin(), items.end(),
                             [](const auto* a, const auto* b) { return a->first < b->first; });
        }
        out += '{';
        bool first = true;
        for (const auto* item : items) {
            if (!first) {
                // The one-line form needs the space; in the indented form a line break follows the
                // comma, so a space would trail.
                out += indent < 0 ? ", " : ",";
            }
            first = false;
            if (indent >= 0) {
                newline(depth + 1);
            }
            write_string(out, item->first);
            out += ": ";
            // One call per nesting level, so stack use grows with the depth of the value.
            write(out, item->second, indent, depth + 1, sort_keys);
        }
        if (indent >= 0) {
            newline(depth);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out += indent < 0 ? ", " : ",";
            }
            first = false;
            if (indent >= 0) {
                newline(depth + 1);
            }
            write(out, item, indent, depth + 1, sort_keys);
        }
        if (indent >= 0) {
            newline(depth);
        }
        out += ']';
        return;
    }
    case Json::value_t::string:
        write_string(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        return;
    // Binary values have no JSON text form, so they are written as null.
    case Json::value_t::binary:
        out += "null";
        return;
    default:
        write_number(out, value);
        return;
    }
}

}  // namespace

std::string json_dumps_line(const Json& value) {
    std::string out;
    write(out, value, -1, 0, false);
    return out;
}

std::string json_dumps_sorted_pretty(const Json& value) {
    std::string out;
    write(out, value, 2, 0, true);
    return out;
}

namespace {

// Whether arrays and objects in `text` nest at most `limit` deep. Brackets
// inside strings do not count; the text need not be valid JSON.
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[]]" passes and "[[[" fails at its third bracket.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Texts longer than this are decoded here rather than by the library's
// reader, which holds two growing copies of every text it reads.
constexpr std::size_t LONG_TEXT = 64 * 1024;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at `at`, or -1.
long hex4(std::string_view body, std::size_t at) {
    if (at + 4 > body.size()) return -1;
    long value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int digit = hex_digit(body[at + k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The content of a JSON string (between its quotes), decoded with the same
// rules as the library's reader: no raw control characters, only the JSON
// escapes, surrogates in pairs, UTF-8 throughout.
std::optional<std::string> decode_string(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        std::size_t run = i;
        while (run < body.size() && body[run] != '\\' && static_cast<unsigned char>(body[run]) >= 0x20) ++run;
        out.append(body, i, run - i);
        i = run;
        if (i == body.size()) break;
        if (body[i] != '\\' || i + 1 == body.size()) return std::nullopt;  // a control character, or a lone backslash
        const char escape = body[i + 1];
        i += 2;
        switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                long cp = hex4(body, i);
                if (cp < 0) return std::nullopt;
                i += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i + 2 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return std::nullopt;
                    const long low = hex4(body, i + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8_append(out, static_cast<char32_t>(cp));
                break;
            }
            default:
                return std::nullopt;
        }
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

// Index of the quote that ends the JSON string whose content starts at `from`.
std::size_t string_close(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The long texts of a JSON text, decoded, by their place among all its
// strings (keys included), and the text with their contents cut out.
struct LongTexts {
    std::vector<std::pair<std::size_t, std::string>> decoded;
    std::string rest;
};

// Nothing when there is no long text; an empty `rest` when one does not
// decode (the text is then no valid JSON).
std::optional<LongTexts> cut_long_texts(std::string_view text) {
    std::optional<LongTexts> found;
    std::size_t ordinal = 0;
    std::size_t copied = 0;
    for (std::size_t i = text.find('"'); i != std::string_view::npos; i = text.find('"', i)) {
        const std::size_t close = string_close(text, i + 1);
        if (close == std::string_view::npos) break;
        if (close - i - 1 > LONG_TEXT) {
            if (!found) found.emplace();
            auto decoded = decode_string(text.substr(i + 1, close - i - 1));
            if (!decoded) {
                found->rest.clear();
                return found;
            }
            found->decoded.emplace_back(ordinal, std::move(*decoded));
            found->rest.append(text, copied, i + 1 - copied);
            copied = close;
        }
        ++ordinal;
        i = close + 1;
    }
    if (found) found->rest.append(text, copied, std::string_view::npos);
    return found;
}

// Builds the value as the library's own reader does (a repeated key keeps
// its first place and takes the last value), but moves each text out of the
// reader's buffer instead of copying it, puts the texts decoded beforehand
// in their places, and gathers an object's members before it makes the
// object: its member pairs have a const key, so growing one in place would
// copy every value already in it, a file's whole text among them.
class MovingBuilder {
public:
    explicit MovingBuilder(Json& root, std::vector<std::pair<std::size_t, std::string>>* long_texts = nullptr)
        : root_(root), long_texts_(long_texts) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(Json::number_integer_t value) { return add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return add(value); }
    bool string(Json::string_t& value) { return add(take(value)); }
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) {
        frames_.emplace_back();
        frames_.back().object = true;
        return true;
    }
    bool key(Json::string_t& value) {
        frames_.back().key = take(value);
        return true;
    }
    bool end_object() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        Json object = Json::object();
        Json::object_t& members = object.get_ref<Json::object_t&>();
        members.reserve(frame.members.size());
        std::unordered_map<std::string_view, std::size_t> seen;
        for (auto& [name, value] : frame.members) {
            if (const auto it = seen.find(name); it != seen.end()) {
                (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
                continue;
            }
            members.emplace_back(std::move(name), std::move(value));
            seen.emplace(members.back().first, members.size() - 1);
        }
        return add(std::move(object));
    }
    bool start_array(std::size_t) {
        frames_.emplace_back();
        return true;
    }
    bool end_array() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        Json array = Json::array();
        array.get_ref<Json::array_t&>() = std::move(frame.items);
        return add(std::move(array));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Frame {
        bool object = false;
        std::vector<Json> items;
        std::vector<std::pair<std::string, Json>> members;
        std::string key;
    };

    // The next string of the text: the reader's, or one decoded beforehand.
    Json::string_t take(Json::string_t& value) {
        const std::size_t ordinal = strings_++;
        if (long_texts_ != nullptr && next_long_ < long_texts_->size() && (*long_texts_)[next_long_].first == ordinal) {
            return std::move((*long_texts_)[next_long_++].second);
        }
        return std::move(value);
    }

    bool add(Json value) {
        if (frames_.empty()) {
            root_ = std::move(value);
        } else if (Frame& frame = frames_.back(); frame.object) {
            frame.members.emplace_back(std::move(frame.key), std::move(value));
        } else {
            frame.items.push_back(std::move(value));
        }
        return true;
    }

    Json& root_;
    std::vector<std::pair<std::size_t, std::string>>* long_texts_;
    std::size_t strings_ = 0;
    std::size_t next_long_ = 0;
    std::vector<Frame> frames_;
};

}  // namespace

std::optional<Json> json_parse(std::string_view text) {
    if (!nesting_within(text, MAX_JSON_DEPTH)) {
        return std::nullopt;
    }
    Json parsed;
    std::optional<LongTexts> long_texts = text.size() > LONG_TEXT ? cut_long_texts(text) : std::nullopt;
    if (long_texts) {
        if (long_texts->rest.empty()) return std::nullopt;
        MovingBuilder builder(parsed, &long_texts->decoded);
        if (!Json::sax_parse(long_texts->rest, &builder)) return std::nullopt;
        return parsed;
    }
    MovingBuilder builder(parsed);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        return std::nullopt;
    }
    return parsed;
}

bool json_nesting_within(const Json& value, std::size_t limit) {
    // Walked with a stack of its own: the value may be far deeper than the
    // call stack could follow.
    std::vector<std::pair<const Json*, std::size_t>> open{{&value, 0}};
    while (!open.empty()) {
        const auto [node, depth] = open.back();
        open.pop_back();
        if (!node->is_structured()) continue;
        if (depth + 1 > limit) return false;
        for (const Json& child : *node) open.emplace_back(&child, depth + 1);
    }
    return true;
}

std::string json_kind_name(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::null: return "null";
    case Json::value_t::number_integer:
    // nlohmann parses 5 as unsigned and -5 as signed, so both kinds share one name.
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    default: return "value";
    }
}

std::string text_or_json(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw. A plain string, returned above, keeps its bytes as they are.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool json_truthy(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN compares unequal to zero and so counts as set, while -0.0 does not.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::array:
    // Only emptiness counts, not content: [0] and {"a": null} are both set.
    case Json::value_t::object: return !value.empty();
    default: return false;
    }
}

}  // namespace brenvik
