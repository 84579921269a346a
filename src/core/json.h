#pragma once
// JSON values for the whole system. Key order matters (records, request
// bodies, tool schemas), so every map is an insertion-ordered JSON object.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

using Json = nlohmann::ordered_json;

// One-line form: ", " between items, ": " after keys, keys in insertion
// order, every non-ASCII character as a lower-case \uXXXX escape (a surrogate
// pair beyond U+FFFF). This is the form stored in database JSON columns.
std::string json_dumps_line(const Json& value);

// Settings-file form: keys sorted at every level, two-space indentation,
// ASCII-only escapes as above, no trailing line feed.
std::string json_dumps_sorted_pretty(const Json& value);

// Parses JSON text; nullopt when the text is not valid JSON.
std::optional<Json> json_parse(std::string_view text);

// Name of a JSON value's kind as shown in messages ("object", "array",
// "string", "integer", "number", "boolean", "null").
std::string json_kind_name(const Json& value);

}  // namespace brenvik
