#pragma once
// Internals of the tool executor, open to its tests.

#include "core/json.h"
#include "core/records.h"

#include <optional>
#include <string>

namespace brenvik {
class ProjectService;
}

namespace brenvik::detail {

// The change a soft-write call would make, computed without touching files;
// nothing without a project service, for other tools, or when the change
// cannot be computed (a malformed hunk, a search text that is not there).
std::optional<FileDiff> _preview_diff(const ProjectService* project_service, const std::string& name,
                                      const Json& args);

// The FileDiff of a tool result's `diff` map; nothing when it is not a map
// or a key holds a value of the wrong kind.
std::optional<FileDiff> _extract_diff(const Json& value);

}  // namespace brenvik::detail
