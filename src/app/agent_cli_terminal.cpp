/*
 * Turns text, proposed changes and command output into what is printed on a terminal. The text
 * goes through terminal_text before colour codes are added, so the escape sequences written here
 * are not themselves written out as visible characters. change_diff_lines yields plain lines and
 * diff_line_shown paints one of them at a time, which lets a caller count or cut the lines before
 * colouring.
 */
#include "app/agent_cli_terminal.h"

#include "agent/change_review.h"
#include "core/visible_text.h"

#include <QVariantMap>

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace brenvik {

namespace {

constexpr const char* BOLD = "\x1b[1m";
constexpr const char* CYAN = "\x1b[36m";
constexpr const char* GREEN = "\x1b[32m";
constexpr const char* RED = "\x1b[31m";
constexpr const char* RESET = "\x1b[0m";

// Splits at line feeds and cleans each piece. A final line feed adds no empty line, but blank
// lines inside the text are kept: "a\n\nb\n" gives "a", "" and "b".
void add_lines(std::vector<std::string>& lines, std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(terminal_text(text.substr(at, end - at)));
        at = end + 1;
    }
}

std::string text_of(const QVariantMap& map, const char* key) { return map.value(key).toString().toStdString(); }

}  // namespace

std::string terminal_text(std::string_view text, bool one_line) {
    VisibleTextOptions options;
    options.keep_newlines = !one_line;
    options.keep_tabs = !one_line;
    return visible_text(text, options);
}

std::string terminal_text(const QString& text, bool one_line) {
    const QByteArray bytes = text.toUtf8();
    return terminal_text(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), one_line);
}

// The option and the terminal check come first, so the environment is read only for a real
// terminal. A missing or empty TERM counts as no colour.
bool use_colour(int fd, bool no_color_option) {
    if (no_color_option || ::isatty(fd) == 0) return false;
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0') return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

std::vector<std::string> change_diff_lines(const QVariantList& diffs) {
    std::vector<std::string> lines;
    for (const QVariant& item : diffs) {
        const QVariantMap diff = item.toMap();
        const std::string path = text_of(diff, "path");
        if (diff.value("is_rename").toBool()) {
            // one_line writes out a line break inside a path, so that a rename stays one entry in
            // the list.
            lines.push_back("rename " + terminal_text(path, true) + " -> " +
                            terminal_text(text_of(diff, "new_path"), true));
            continue;
        }
        const std::string from = diff.value("is_new").toBool() ? "/dev/null" : "a/" + path;
        const std::string to = diff.value("is_delete").toBool() ? "/dev/null" : "b/" + path;
        const std::string text = unified_diff(text_of(diff, "old_text"), text_of(diff, "new_text"), from, to);
        // An empty diff means that both texts are equal, which for a new file means it has no
        // content. It still gets a line, so the change does not vanish from the list.
        if (text.empty()) {
            lines.push_back((diff.value("is_new").toBool() ? "new empty file " : "no change to ") +
                            terminal_text(path, true));
        } else {
            add_lines(lines, text);
        }
    }
    return lines;
}

std::string diff_line_shown(const std::string& line, bool colour) {
    if (!colour || line.empty()) return line;
    const char* paint = nullptr;
    // The file headers are tested before the single signs, or "--- a/x" would be painted as a
    // removed line.
    if (line.rfind("--- ", 0) == 0 || line.rfind("+++ ", 0) == 0 || line.rfind("rename ", 0) == 0) {
        paint = BOLD;
    } else if (line.rfind("@@", 0) == 0) {
        paint = CYAN;
    } else if (line[0] == '+') {
        paint = GREEN;
    } else if (line[0] == '-') {
        paint = RED;
    }
    return paint == nullptr ? line : paint + line + RESET;
}

std::string more_lines_note(std::size_t hidden, bool can_show_all) {
    std::string note = "\xE2\x80\xA6 " + std::to_string(hidden) + (hidden == 1 ? " more line" : " more lines");
    if (can_show_all) note += " (press d to show all)";
    return note;
}

std::string command_output_shown(const QString& output) {
    std::vector<std::string> lines;
    const QByteArray bytes = output.toUtf8();
    add_lines(lines, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    std::string shown;
    // Each line gets its own line end, so output without a final one still ends cleanly: "a\nb"
    // becomes "    a\n    b\n".
    for (const std::string& line : lines) shown += "    " + line + "\n";
    return shown;
}

}  // namespace brenvik
