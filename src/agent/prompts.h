#pragma once
// Every natural-language instruction the agent sends to the model: the
// persona, the tool-call protocol with the tool catalogue, the request for a
// plan and the wrapper of the project context.

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

// The built-in persona.
extern const std::string& SYSTEM_PROMPT;
// Tag of a fenced block that holds tool calls, and of one that holds a plan.
inline const std::string TOOL_CALL_FENCE = "tool_call";
inline const std::string PLAN_FENCE = "plan";

// Templates; "{fence}", "{catalog}" and "{context}" are their placeholders,
// every other brace is literal.
extern const std::string TOOL_PROTOCOL_PROMPT;  // {fence}, {catalog}; ends with LF
extern const std::string PLAN_PROMPT;           // {fence}; no final LF
extern const std::string CONTEXT_PREAMBLE;      // {context}; ends with LF
// The system message of the request that summarises older messages, and the
// line that opens the summary where it stands in for them.
extern const std::string SUMMARY_PROMPT;   // no final LF
extern const std::string SUMMARY_HEADING;

// How much of each tool the catalogue says: everything, or (for a model
// whose window is too small for that) its name and parameters only.
enum class CatalogForm { FULL, BRIEF };

// One line per tool, "- name(arg:type, opt?:type) — description" (BRIEF:
// without " — description"), from tool schemas in the wrapped function form
// or the bare function object; "(no tools available)" for an empty list.
std::string render_tool_catalog(const Json& tools, CatalogForm form = CatalogForm::FULL);

// The trimmed persona (`base_prompt`, or SYSTEM_PROMPT when that is absent
// or empty), followed by two line feeds and the tool protocol when
// `include_tool_protocol` is set and `tools` is a non-empty list.
std::string build_system_prompt(const std::optional<Json>& tools = std::nullopt,
                                const std::optional<std::string>& base_prompt = std::nullopt,
                                bool include_tool_protocol = true, CatalogForm form = CatalogForm::FULL);

// The project's instruction files under their heading, added to the end of
// the system prompt; `files_text` holds one "## <file>" part per file.
std::string project_instructions_section(std::string_view files_text);

// PLAN_PROMPT with its fence filled in.
std::string build_plan_prompt();

// CONTEXT_PREAMBLE around the context trimmed of surrounding white space.
std::string build_context_message(std::string_view context);

}  // namespace brenvik
