#pragma once
// The ways of patching behind compute_patched_text, each alone; open to the
// tests, benchmarks and fuzz targets of patching.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::detail {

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

}  // namespace brenvik::detail
