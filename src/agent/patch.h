#pragma once
// Text transformations behind the patch_file tool: a unified diff with hunk
// headers, a loose diff without them, and a search/replace pair. They work on
// text only and touch no files; the tool and the executor's preview share them.
//
// Lines are split at LF, CR LF and CR (nothing else). Lines taken from the old
// text keep their own terminator; lines added by a diff end in a single LF.
// A UTF-8 byte-order mark in front of the old text stays in front.
//
// Models often get line numbers wrong, so a hunk's context and removed lines
// are checked against the file: where its header puts it, else at the one
// other place that holds them all. Anything else fails with a message that
// says what the file has instead, so that the model can send a better diff.

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// Applies `diff_text` to `old_text`. A diff without any "@@" line is applied
// as a loose diff. Throws InvalidArgumentError "Malformed hunk header: '...'"
// for a hunk header without a readable old start, and an InvalidArgumentError
// naming the hunk, the first line that differs and the closest candidate
// place when a hunk's lines are not in the file at exactly one place, or when
// two hunks claim the same lines. Hunks may come in any order.
std::string _apply_unified_diff(std::string_view old_text, std::string_view diff_text);

// Applies diff body lines that carry no hunk header as one block: its context
// and removed lines must stand together, in order, at exactly one place in
// the file, where the block's added lines replace the removed ones. A body
// of added lines only goes to the end of the file. Lines of no diff kind
// ("index ..." and the like) are left out of the block. Throws
// InvalidArgumentError quoting the first line not found, or naming the
// places when the block matches at several.
std::string _apply_loose_diff(std::string_view old_text, const std::vector<std::string>& body,
                              bool old_ends_with_newline);

// Old start line of a hunk header ("@@ -12,5 +12,6 @@" gives 12), or nullopt
// when the header has none. Values beyond the range of long long saturate.
std::optional<long long> _parse_hunk_old_start(std::string_view header);

// Replaces the first occurrence of `search` in `old_text` with `replace`.
// Throws InvalidArgumentError when either is absent, or when `search` does
// not occur in the text (an empty `search` matches at the start).
std::string _apply_search_replace(std::string_view old_text, const std::optional<std::string>& search,
                                  const std::optional<std::string>& replace);


// The new text that the patch_file arguments `args` make of `old_text`: the
// unified-diff path when `diff` is present, not null and non-empty as text;
// otherwise the search/replace path (an absent or null `search`/`replace`
// counts as missing). Throws InvalidArgumentError as the two paths do.
std::string compute_patched_text(std::string_view old_text, const Json& args);

}  // namespace brenvik
