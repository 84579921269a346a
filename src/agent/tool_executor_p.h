#pragma once
// Internals of the tool executor, open to its tests.

#include "agent/tool_manager.h"
#include "core/json.h"
#include "core/records.h"

#include <exception>
#include <optional>
#include <string>

namespace brenvik::detail {

// What a soft-write call would do, worked out without touching files. `diff`
// is what the review shows: none without an open project, for other tools,
// when the change cannot be computed (a malformed hunk, a search text that
// is not there), or when the file's old text cannot be shown whole. For
// write_file and patch_file, `change` is the one read and the one computed
// text that the write then uses, and `failure` what kept the change from
// being made (the call's error once it is allowed).
struct SoftWritePreview {
    std::optional<FileDiff> diff;
    std::optional<PreparedChange> change;
    std::exception_ptr failure;
};
SoftWritePreview _preview(const ToolManager& tools, const std::string& name, const Json& args);

// The FileDiff of a tool result's `diff` map; nothing when it is not a map
// or a key holds a value of the wrong kind.
std::optional<FileDiff> _extract_diff(Json value);

}  // namespace brenvik::detail
