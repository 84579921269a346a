#pragma once
// Small text helpers used across the system: trimming, the blank test and the
// text form of a floating-point number.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvik {

// The white space that trim_ascii removes: space, \t, \n, \r, \f and \v.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// `text` without ASCII white space at either end.
std::string_view trim_ascii(std::string_view text);

// `text` (UTF-8) without ASCII or Unicode white space at either end (U+0085,
// U+00A0, U+2000..U+200A, U+2028, U+3000, ...).
std::string_view trim_unicode(std::string_view text);

// True when `text` holds nothing but ASCII white space.
bool is_blank(std::string_view text);

// The shortest digits that read back as `value`, laid out positionally for
// exponents -4..15 ("0.25", "60.0", "1000000000000000.0") and in scientific
// form otherwise ("1e-05", "1e+16"); "nan", "inf" and "-inf".
std::string float_text(double value);

// A size for people: "512 bytes", "12 KB", "1.5 MB", "2 GB" (units of 1024,
// one decimal below ten units).
std::string byte_count_text(std::int64_t bytes);

// A token count for people: "950", "3.1k".
std::string token_count_text(std::int64_t tokens);

// How long a model reasoned, as the chat labels it: "Thought for 12 s"
// (whole seconds, at least 1).
std::string thought_label(double seconds);

// The current time in UTC as it goes into file names: "20250102T030405Z".
std::string utc_stamp();

}  // namespace brenvik
