#pragma once
// Internals of the tool manager, open to its tests.

#include "core/json.h"

#include <string>

namespace brenvik::detail {

// A list_files tree as text: one line per node, two blanks per depth level,
// "/" after directories, control characters in names escaped; at most
// ToolManager::MAX_LISTED_ENTRIES lines, then "… N more".
std::string _render_tree(const Json& nodes);

}  // namespace brenvik::detail
