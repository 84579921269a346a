#pragma once
// The agent's tools: the catalogue and the manager that runs them.

#include "agent/tool_manager.h"
#include "agent/tool_specs.h"
