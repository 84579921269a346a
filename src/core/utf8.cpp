#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace brenvik {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr char32_t kReplacementCodePoint = 0xFFFD;

// Length of the well-formed sequence at s[i] whose lead byte is not ASCII, or
// 0 with `bad` set to the length of the maximal ill-formed subpart. The
// ranges of the second byte rule out overlong forms (E0, F0), surrogates (ED)
// and code points above U+10FFFF (F4); C0, C1 and F5..FF never lead.
inline std::size_t multibyte_length(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) {
            lo = 0xA0;
        } else if (b == 0xED) {
            hi = 0x9F;
        }
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) {
            lo = 0x90;
        } else if (b == 0xF4) {
            hi = 0x8F;
        }
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
            bad = k;
            return 0;
        }
    }
    return len;
}

// Offset of the first broken sequence, or npos when all is well formed.
std::size_t first_invalid(std::string_view bytes) {
    const char* data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Source text is mostly ASCII: skip it 32 bytes, then eight bytes at a time.
        while (i + 32 <= n) {
            std::uint64_t words[4];
            std::memcpy(words, data + i, 32);
            if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) {
                break;
            }
            i += 32;
        }
        while (i + 8 <= n) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + i, 8);
            if ((word & kHighBits) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= n) {
            break;
        }
        if (static_cast<unsigned char>(data[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = multibyte_length(bytes, i, bad);
        if (len == 0) {
            return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

// Copies `bytes` with each broken sequence replaced (or left out when
// `replacement` is empty), advancing past one byte or the whole subpart.
std::string repair(std::string_view bytes, std::string_view replacement, bool per_byte) {
    const std::size_t start = first_invalid(bytes);
    if (start == std::string_view::npos) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + replacement.size());
    out.append(bytes.data(), start);
    std::size_t i = start;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out += bytes[i++];
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = multibyte_length(bytes, i, bad);
        if (len > 0) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            out.append(replacement);
            i += per_byte ? 1 : bad;
        }
    }
    return out;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i, std::size_t& subpart) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        return 1;
    }
    return multibyte_length(bytes, i, subpart);
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
    std::size_t subpart = 0;
    return utf8_sequence_length(bytes, i, subpart);
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid(bytes) == std::string_view::npos; }

std::string utf8_replace_invalid(std::string_view bytes, Utf8Replacement mode) {
    return repair(bytes, kUtf8Replacement, mode == Utf8Replacement::PerByte);
}

std::string utf8_drop_invalid(std::string_view bytes) {
    // Both ways of stepping drop the same bytes: the rest of a subpart are
    // continuation bytes, broken on their own.
    return repair(bytes, {}, false);
}

namespace {

// Byte offset just after the first `n` code points of `text` (or its end);
// `count` receives how many code points that is.
std::size_t advance_code_points(std::string_view text, std::size_t n, std::size_t& count) {
    const char* data = text.data();
    std::size_t i = 0;
    count = 0;
    while (count < n && i < text.size()) {
        // Whole ASCII words are as many code points as bytes.
        if (n - count >= 32 && i + 32 <= text.size()) {
            std::uint64_t words[4];
            std::memcpy(words, data + i, 32);
            if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) == 0) {
                i += 32;
                count += 32;
                continue;
            }
        }
        if (n - count >= 8 && i + 8 <= text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + i, 8);
            if ((word & kHighBits) == 0) {
                i += 8;
                count += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(data[i]) < 0x80) {
            ++i;
        } else {
            std::size_t bad = 0;
            const std::size_t len = multibyte_length(text, i, bad);
            i += len == 0 ? 1 : len;
        }
        ++count;
    }
    return i;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    if (text.size() <= n) {
        return text;  // never more code points than bytes
    }
    std::size_t count = 0;
    return text.substr(0, advance_code_points(text, n, count));
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    advance_code_points(text, text.size(), count);
    return count;
}

char32_t utf8_decode(std::string_view bytes, std::size_t& i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    std::size_t bad = 0;
    const std::size_t len = multibyte_length(bytes, i, bad);
    if (len == 0) {
        ++i;
        return kReplacementCodePoint;
    }
    char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    }
    i += len;
    return cp;
}

void utf8_append(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCodePoint;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t utf8_complete_prefix(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if (c < 0x80) {
            return n;  // ASCII: nothing open
        }
        if ((c & 0xC0) == 0x80) {
            continue;  // continuation byte: look further back
        }
        const std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? n - back : n;
    }
    return n;
}

}  // namespace brenvik
