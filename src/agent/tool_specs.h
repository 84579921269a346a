#pragma once
// The fixed catalogue of the agent's fifteen tools: names, one-line
// descriptions, parameter schemas, declared risk, approval categories and
// what each tool does to the project. Everything that treats tools by kind
// asks these flags; no other list of tool names decides it.

#include "core/json.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenvik {

struct ToolSpec {
    std::string name;
    std::string description;
    Json parameters;  // object schema: type, properties (in order), required
    bool risky = false;
    std::optional<std::string> category;
    // Only reads: the project and what is known of it stay as they were.
    bool looks_only = false;
    // Writes, creates, patches, deletes or renames files of the project.
    bool changes_files = false;
    // Gated by the executor before the call: below full autonomy the change
    // is shown (as a diff when one can be made) and waits for approval.
    bool soft_write = false;
    // Its handler asks the approval gate itself, at every autonomy level.
    bool always_asks = false;
    // Runs a shell command; its output is what the command printed.
    bool shell = false;

    // {"type": "function", "function": {name, description, parameters}}.
    Json to_openai() const;
};

// In catalogue order (the order of list_tools and of the system prompt).
extern const std::vector<ToolSpec> TOOL_SPECS;
extern const std::map<std::string, ToolSpec> TOOL_SPECS_BY_NAME;

// The description of a catalogue tool; nullptr for any other name.
const ToolSpec* find_tool_spec(const std::string& name);
// Whether `name` is a catalogue tool with `flag` set (`&ToolSpec::shell`, ...).
bool tool_is(const std::string& name, bool ToolSpec::*flag);

}  // namespace brenvik
