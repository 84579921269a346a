#pragma once
// Text that came from the model, a server or a project, made safe to show:
// every character that would change what a reader sees without being seen
// itself is written out as a visible escape. That covers the C0 and C1
// controls (a carriage return or an erase-line sequence can overwrite what
// came before), ESC and DEL, and the Unicode bidi and invisible format
// characters (U+202E turns "rm -rf ~" into "~ fr- mr"). Bytes that are not
// UTF-8 are shown as \xNN. Everything else passes through unchanged, so the
// shown text equals the text wherever it holds nothing hidden.

#include <string>
#include <string_view>

namespace brenvik {

struct VisibleTextOptions {
    // A line feed passes as a line break; otherwise it is shown as \n.
    bool keep_newlines = true;
    // A tab passes as a tab; otherwise it is shown as \t.
    bool keep_tabs = true;
    // A backslash is doubled, so that an escape cannot be faked (names that
    // must read back one to one: paths, file names).
    bool escape_backslash = false;
};

// \r, \t, \n as such, ESC as \x1b, other C0 controls and DEL as \xNN, C1
// controls, bidi and invisible format characters as <U+XXXX>.
std::string visible_text(std::string_view text, VisibleTextOptions options = {});

// Whether visible_text would change `text`.
bool has_hidden_characters(std::string_view text, VisibleTextOptions options = {});

}  // namespace brenvik
