#pragma once
// Text transformations behind the patch_file tool: a unified diff with hunk
// headers, a loose diff without them, and a search/replace pair. They work on
// text only and touch no files; the tool and the executor's preview share them.
// Each way of patching alone is in patch_p.h.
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

#include <string>
#include <string_view>

namespace brenvik {

// The new text that the patch_file arguments `args` make of `old_text`: the
// unified-diff path when `diff` is present, not null and non-empty as text;
// otherwise the search/replace path (an absent or null `search`/`replace`
// counts as missing). Throws InvalidArgumentError as the two paths do.
std::string compute_patched_text(std::string_view old_text, const Json& args);

}  // namespace brenvik
