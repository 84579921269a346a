/*
 * Trims and tests white space and formats numbers, sizes and times for display or file names. The
 * functions keep no state and can be called in any order. Trimming returns views into the caller's
 * text, so that text must outlive the result; the formatters return their own strings.
 */
#include "core/text.h"

#include "core/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace brenvik {

namespace {

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the code point preceding `end`.
std::size_t back_len(std::string_view s, std::size_t end) {
    // Requires end > 0, since end - 1 would wrap around. Steps back over continuation bytes
    // (10xxxxxx), at most four bytes in all: for U+3000, stored as E3 80 80, it returns 3.
    std::size_t k = end - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) {
        --k;
    }
    return end - k;
}

}  // namespace

std::string_view trim_ascii(std::string_view text) {
    const auto first = text.find_first_not_of(kAsciiSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kAsciiSpace);
    return text.substr(first, last - first + 1);
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        std::size_t next = begin;
        if (!is_unicode_space(utf8_decode(text, next))) break;
        begin = next;
    }
    // The first loop stopped at a character that is not a space or used up the text, so this one
    // cannot pass begin.
    while (end > begin) {
        const std::size_t len = back_len(text, end);
        std::size_t at = end - len;
        if (!is_unicode_space(utf8_decode(text, at))) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return text.find_first_not_of(kAsciiSpace) == std::string_view::npos; }

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest digits that read back, then laid out positionally for
    // exponents -4..15 and in scientific form otherwise.
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string scientific(buffer, end);
    const std::size_t e = scientific.find('e');
    const int exponent = std::stoi(scientific.substr(e + 1));
    if (exponent < -4 || exponent >= 16) return scientific;
    const bool negative = scientific[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
        if (scientific[i] != '.') digits += scientific[i];
    }
    std::string text;
    if (exponent < 0) {
        // 0.00025 arrives as 2.5e-04: digits "25" and exponent -4 give three zeros after the
        // point.
        text = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        // Zeros fill places the digits do not reach: 1.5e+03 has digits "15" and whole 4, giving
        // "1500.0". With 1.25e+01 the point falls inside the digits instead, giving "12.5".
        if (digits.size() <= whole) {
            text = digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            text = digits.substr(0, whole) + "." + digits.substr(whole);
        }
    }
    return negative ? "-" + text : text;
}

std::string token_count_text(std::int64_t tokens) {
    if (tokens < 1000) return std::to_string(tokens);
    char text[32];
    std::snprintf(text, sizeof text, "%.1fk", static_cast<double>(tokens) / 1000.0);
    return text;
}

std::string thought_label(double seconds) {
    // NaN and infinities count as one second. The clamp comes before the cast because converting
    // an out-of-range double to an integer is undefined.
    const double rounded = std::isfinite(seconds) ? std::round(seconds) : 1.0;
    const auto whole = static_cast<std::int64_t>(std::clamp(rounded, 1.0, 1e9));
    return "Thought for " + std::to_string(whole) + " s";
}

std::string byte_count_text(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at the last unit, so larger sizes stay in TB with a growing number.
    for (value /= 1024.0; value >= 1024.0 && unit + 1 < std::size(units); ++unit) value /= 1024.0;
    char text[32];
    // The limit is 9.95 rather than 10 because "%.1f" would round values just below ten up to
    // "10.0"; 10189 bytes is about 9.9502 and prints as "10 KB".
    if (value < 9.95) {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    }
    return text;
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    // Fills a local struct, so concurrent calls share no buffer. The stamp has one-second
    // resolution: two calls within a second return the same text.
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

}  // namespace brenvik
