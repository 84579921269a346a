#pragma once
// Project paths as the widgets carry them. A file name is bytes, and not
// every name is UTF-8: in a QString each byte that is not part of a UTF-8
// character is kept as a lone surrogate (U+DC80 + the byte), so that the
// exact bytes travel from the file tree through the window to the editor
// and back to the file system. Everything else is the name's own text.

#include <QString>

#include <string>
#include <string_view>

namespace brenvik {

// The path's bytes as a QString that keeps them all.
QString path_text(std::string_view bytes);
// The bytes of a path made by path_text (or typed by the user).
std::string path_bytes(const QString& path);
// The path as shown, on one line: bytes that are not UTF-8 as \xNN, hidden
// characters written out (fs_util::printable).
QString shown_path(const QString& path);

// How well a project path matches typed text, 0 best, -1 not at all: the
// file's own name (or a trailing part of its path) as typed, then in another
// case, then a name that starts with the text, a name that holds it, and
// last a match in the folders only.
int path_rank(const QString& path, const QString& needle);
// The same, with one more, weakest rank (5): the text's characters in order
// anywhere in the path ("mwin" for main_window.cpp).
int fuzzy_path_rank(const QString& path, const QString& needle);

}  // namespace brenvik
