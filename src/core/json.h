#pragma once
// JSON values for the whole system. Key order matters (records, request
// bodies, tool schemas), so every map is an insertion-ordered JSON object.

#include <nlohmann/json.hpp>

#include <cstddef>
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

// Deepest nesting of arrays and objects accepted from outside. Deeper values
// would overflow the stack when they are later copied, compared or written.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses JSON text; nullopt when the text is not valid JSON or nests arrays
// and objects deeper than MAX_JSON_DEPTH. Every text that comes from outside
// (files, servers, model replies, database rows) is parsed here.
std::optional<Json> json_parse(std::string_view text);

// Whether the arrays and objects of a value built in memory nest at most
// `limit` deep (a scalar is depth 0). Values that did not come through
// json_parse are checked with this before they are copied or written.
bool json_nesting_within(const Json& value, std::size_t limit = MAX_JSON_DEPTH);

// Name of a JSON value's kind as shown in messages ("object", "array",
// "string", "integer", "number", "boolean", "null").
std::string json_kind_name(const Json& value);

// A value as text where text is expected: a string as itself, any other
// value (number, boolean, list, object, null) in its compact JSON form with
// non-ASCII characters kept as UTF-8 ("42", "true", "[1,2]", "{\"a\":1}", "null").
std::string text_or_json(const Json& value);

// Whether a value counts as set: false, null, zero and an empty text, list
// or object do not; everything else does.
bool json_truthy(const Json& value);

}  // namespace brenvik
