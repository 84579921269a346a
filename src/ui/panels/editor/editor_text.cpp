/*
 * Turns raw file bytes into display text and the flags that go with it. prepare judges a leading
 * sample first, then decodes, measures the line lengths, and only then cuts long lines, so that
 * the flags describe the text before any cut. The helpers pass their results on by value and the
 * code here keeps no state between calls.
 */
#include "ui/panels/editor/editor_text.h"

#include "core/utf8.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace brenvik::editor_text {
namespace {

bool is_control(unsigned char b) {
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != '\v' && b != '\b' && b != 0x1B;
}

// The lengths the lines of `text` have, as far as they matter here: the
// longest, and the most text any SCREEN_LINES lines in a row hold.
struct LineStats {
    std::size_t longest = 0;
    std::size_t densest_screen = 0;
};

LineStats line_stats(std::string_view text) {
    LineStats stats;
    std::vector<std::size_t> window(SCREEN_LINES, 0);  // the last lines' lengths, as a ring
    std::size_t next = 0;
    std::size_t in_window = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        const void* found = at < text.size() ? std::memchr(text.data() + at, '\n', text.size() - at) : nullptr;
        const std::size_t end = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
                                                 : text.size();
        const std::size_t length = end - at;
        stats.longest = std::max(stats.longest, length);
        // The subtraction may wrap below zero, but unsigned arithmetic wraps back in the sum, so
        // in_window stays the exact total of the ring.
        in_window += length - window[next];
        window[next] = length;
        next = (next + 1) % SCREEN_LINES;
        stats.densest_screen = std::max(stats.densest_screen, in_window);
        at = end + 1;
    }
    return stats;
}

// `text` with every line longer than PIECE_BYTES cut into pieces of about
// that length, never inside a character.
std::string in_pieces(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / PIECE_BYTES + 1);
    std::size_t line_start = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\n') {
            out += '\n';
            line_start = ++at;
            continue;
        }
        // The newline test above comes first, so a line of exactly 2,000 bytes gets no empty piece
        // after it. A 5,000-byte ASCII line becomes 2,000, 2,000 and 1,000.
        if (at - line_start >= PIECE_BYTES && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            out += '\n';
            line_start = at;
        }
        out += text[at++];
    }
    return out;
}

}  // namespace

bool looks_binary(std::string_view sample) {
    if (sample.find('\0') != std::string_view::npos) return true;
    if (detect_encoding(sample, true) == TextEncoding::UTF8) return false;
    const auto controls = static_cast<std::size_t>(std::count_if(
        sample.begin(), sample.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }));
    // More than a tenth: in 8,192 bytes, 820 control bytes count as binary and 819 do not.
    return controls * 10 > sample.size();
}

Prepared prepare(std::string_view bytes, bool cut) {
    Prepared p;
    if (looks_binary(bytes.substr(0, BINARY_SAMPLE_BYTES))) {
        p.binary = true;
        return p;
    }
    p.encoding = detect_encoding(bytes, cut);
    if (cut && p.encoding == TextEncoding::UTF8) bytes = bytes.substr(0, utf8_complete_prefix(bytes));
    p.text = decode_text(bytes, p.encoding);
    // Taken before in_pieces, whose added breaks are bare LF and could come first.
    const std::size_t first_break = p.text.find('\n');
    p.crlf = first_break != std::string::npos && first_break > 0 && p.text[first_break - 1] == '\r';
    const LineStats stats = line_stats(p.text);
    p.plain = stats.longest > LONG_LINE_BYTES;
    // With the present constants the first test implies the second, as 100 lines of at most 2,000
    // bytes hold at most 200,000; the second matters once a constant changes.
    p.split = stats.densest_screen > SCREEN_BYTES && stats.longest > PIECE_BYTES;
    if (p.split) p.text = in_pieces(p.text);
    return p;
}

}  // namespace brenvik::editor_text
