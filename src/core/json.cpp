#include "core/json.h"

#include "core/utf8.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace brenvik {
namespace {

const char HEX[] = "0123456789abcdef";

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
            const std::uint32_t cp = utf8_decode(s, i);  // broken bytes: U+FFFD each
            if (cp >= 0x10000) {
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
        std::vector<const Json::object_t::value_type*> items;
        items.reserve(value.size());
        for (const auto& item : value.get_ref<const Json::object_t&>()) {
            items.push_back(&item);
        }
        if (sort_keys) {
            std::stable_sort(items.begin(), items.end(),
                             [](const auto* a, const auto* b) { return a->first < b->first; });
        }
        out += '{';
        bool first = true;
        for (const auto* item : items) {
            if (!first) {
                out += indent < 0 ? ", " : ",";
            }
            first = false;
            if (indent >= 0) {
                newline(depth + 1);
            }
            write_string(out, item->first);
            out += ": ";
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
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> json_parse(std::string_view text) {
    if (!nesting_within(text, MAX_JSON_DEPTH)) {
        return std::nullopt;
    }
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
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
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    default: return "value";
    }
}

std::string text_or_json(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool json_truthy(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
    }
}

}  // namespace brenvik
