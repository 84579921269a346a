#pragma once
// Internals of the tool executor, open to its tests.

#include "agent/tool_manager.h"
#include "core/json.h"
#include "core/records.h"

#include <optional>
#include <string>

namespace brenvik::detail {

// The change a soft-write call would make, computed without touching files;
// for write_file and patch_file also the read it was made from, which the
// write then uses. Nothing without an open project, for other tools, when
// the change cannot be computed (a malformed hunk, a search text that is
// not there), or when the file's old text cannot be shown whole.
struct SoftWritePreview {
    FileDiff diff;
    std::optional<PreparedChange> change;
};
std::optional<SoftWritePreview> _preview(const ToolManager& tools, const std::string& name, const Json& args);

// The FileDiff of a tool result's `diff` map; nothing when it is not a map
// or a key holds a value of the wrong kind.
std::optional<FileDiff> _extract_diff(Json value);

}  // namespace brenvik::detail
