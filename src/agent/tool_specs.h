#pragma once
// The fixed catalogue of the agent's fifteen tools: names, one-line
// descriptions, parameter schemas, declared risk and approval categories.

#include "core/json.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brenvik {

struct ToolSpec {
    std::string name;
    std::string description;
    Json parameters;  // object schema: type, properties (in order), required
    bool risky = false;
    std::optional<std::string> category;

    // {"type": "function", "function": {name, description, parameters}}.
    Json to_openai() const;
};

// In catalogue order (the order of list_tools and of the system prompt).
extern const std::vector<ToolSpec> TOOL_SPECS;
extern const std::map<std::string, ToolSpec> TOOL_SPECS_BY_NAME;

// Gated by the executor before the call (autonomy level, diff preview).
extern const std::set<std::string> SOFT_WRITE_TOOLS;
// Their handlers ask the approval gate themselves at every autonomy level.
extern const std::set<std::string> ALWAYS_APPROVE_TOOLS;
// Their output is what a shell command printed.
extern const std::set<std::string> SHELL_TOOLS;

}  // namespace brenvik
