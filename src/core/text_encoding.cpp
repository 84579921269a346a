/*
 * Converts file bytes to UTF-8 text and back, in either UTF-8 or Windows-1252. Detection picks the
 * encoding, which the caller then passes to decoding and, to keep the file's form, to encoding.
 * One table serves both directions, so each Windows-1252 byte survives the round trip.
 */
#include "core/text_encoding.h"

#include "core/utf8.h"

#include <unordered_map>
#include <unordered_set>

namespace brenvik {
namespace {

// Windows-1252 bytes 0x80..0x9F; the undefined ones keep their Latin-1 (C1) value.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char32_t windows_1252_char(unsigned char byte) {
    return byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : byte;
}

// The Windows-1252 byte of a character, or -1 when it has none.
int windows_1252_byte(char32_t c) {
    // These characters equal their byte. The rest go through the reversed table: U+20AC gives
    // 0x80, U+0081 gives 0x81, but U+0080 has no entry and gives -1.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
    static const std::unordered_map<char32_t, int> table = [] {
        std::unordered_map<char32_t, int> t;
        for (int i = 0; i < 32; ++i) t.emplace(kHighControls[i], 0x80 + i);
        return t;
    }();
    const auto it = table.find(c);
    return it == table.end() ? -1 : it->second;
}

}  // namespace

const char* encoding_name(TextEncoding encoding) {
    return encoding == TextEncoding::WINDOWS_1252 ? "Windows-1252" : "UTF-8";
}

TextEncoding detect_encoding(std::string_view bytes, bool cut) {
    // A cut sample may end inside a character, which must not make UTF-8 count as invalid.
    if (cut) bytes = bytes.substr(0, utf8_complete_prefix(bytes));
    return is_valid_utf8(bytes) ? TextEncoding::UTF8 : TextEncoding::WINDOWS_1252;
}

std::string decode_text(std::string_view bytes, TextEncoding encoding) {
    if (encoding == TextEncoding::UTF8) return utf8_replace_invalid(bytes);
    std::string out;
    // The extra eighth is only an estimate: bytes from 0x80 up grow to two or three.
    out.reserve(bytes.size() + bytes.size() / 8);
    for (const char b : bytes) {
        const auto byte = static_cast<unsigned char>(b);
        if (byte < 0x80) {
            out += b;
        } else {
            utf8_append(out, windows_1252_char(byte));
        }
    }
    return out;
}

EncodedText encode_text(std::string_view text, TextEncoding encoding) {
    EncodedText encoded;
    if (encoding == TextEncoding::UTF8) {
        encoded.bytes = utf8_replace_invalid(text);
        return encoded;
    }
    encoded.bytes.reserve(text.size());
    std::unordered_set<char32_t> missing;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = utf8_decode(text, i);
        const int byte = windows_1252_byte(c);
        if (byte >= 0) {
            encoded.bytes += static_cast<char>(byte);
            continue;
        }
        encoded.bytes += '?';
        // Every occurrence becomes '?', but the character is reported once, in order of first
        // appearance; at marks where its original bytes begin.
        if (missing.insert(c).second) encoded.unencodable.append(text.substr(at, i - at));
    }
    return encoded;
}

}  // namespace brenvik
