#pragma once
// What brenvik-agent writes for a person at a terminal: text from the model
// or a project with its hidden characters written out (an escape sequence
// in a reply could hide the next line or write the clipboard), proposed
// changes as a unified diff, coloured where the terminal shows colours, and
// a command's output under its tool line.

#include <QString>
#include <QVariantList>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// Text as the terminal gets it: controls and bidi characters written out,
// line breaks and tabs kept; `one_line` writes those out too.
std::string terminal_text(std::string_view text, bool one_line = false);
std::string terminal_text(const QString& text, bool one_line = false);

// Whether what goes to `fd` is coloured: a terminal that is not "dumb", with
// neither NO_COLOR set (to anything but the empty text) nor --no-color.
bool use_colour(int fd, bool no_color_option);

// The lines of a unified diff of each proposed change (the maps that
// diffProposed carries), in order, without line ends, their text as the
// terminal gets it.
std::vector<std::string> change_diff_lines(const QVariantList& diffs);

// One diff line as written, coloured by its kind when `colour`.
std::string diff_line_shown(const std::string& line, bool colour);

// Lines of a change shown before its question; "d" shows the rest.
inline constexpr std::size_t SHOWN_DIFF_LINES = 200;

// The note after the first SHOWN_DIFF_LINES lines of a longer diff.
std::string more_lines_note(std::size_t hidden, bool can_show_all);

// A command's output as shown under its tool line, each line indented;
// empty for no output.
std::string command_output_shown(const QString& output);

}  // namespace brenvik
