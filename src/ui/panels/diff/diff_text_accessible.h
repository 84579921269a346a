#pragma once
// What screen readers get of a DiffTextView, which paints its rows itself:
// a read-only text whose lines are the rows, with the caret at the current
// hunk (QAccessibleTextInterface over DiffTextView::accessible_text).

namespace brenvik {

// Registers the accessible interface of DiffTextView once per process.
void install_diff_text_accessibility();

}  // namespace brenvik
