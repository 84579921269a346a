#pragma once
// What the editor makes of a file's bytes before a tab shows them: whether it
// is text at all, its encoding and line ends, and how much the code editor
// may afford on it. Lines are laid out whole each time they are painted, so
// very long lines switch off highlighting, and text whose screenful would take
// too long to lay out is shown with its long lines cut into pieces, read-only.
// No widgets: a file over the read cap is prepared on a worker thread.

#include "core/text_encoding.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik::editor_text {

// Bytes looked at to tell a binary file from text.
inline constexpr std::size_t BINARY_SAMPLE_BYTES = 8192;
// A line longer than this is shown without highlighting.
inline constexpr std::size_t LONG_LINE_BYTES = 10'000;
// Lines a screen may show (a tall window), and the text such a run of lines
// may hold before it is shown in pieces: laying it out would take longer
// than a frame of the window may.
inline constexpr std::size_t SCREEN_LINES = 100;
inline constexpr std::size_t SCREEN_BYTES = 200'000;
// The length of the pieces long lines are then cut into.
inline constexpr std::size_t PIECE_BYTES = 2'000;

struct Prepared {
    bool binary = false;
    TextEncoding encoding = TextEncoding::UTF8;
    bool crlf = false;   // the first line end is CR LF
    bool plain = false;  // a line is longer than LONG_LINE_BYTES
    bool split = false;  // long lines are cut into pieces (the text is not the file's)
    std::string text;    // UTF-8, as the editor shows it
};

// The bytes of a file (`cut`: only its start) as the editor shows them.
Prepared prepare(std::string_view bytes, bool cut);

// Whether the sample looks like a binary file: a NUL byte, or, in text that
// is not UTF-8, more control bytes than any text has.
bool looks_binary(std::string_view sample);

}  // namespace brenvik::editor_text
