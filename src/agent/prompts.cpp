/*
 * Holds the prompt templates and turns them into finished messages. Tool schemas pass through
 * catalog_line() and render_tool_catalog() into one text, which build_system_prompt() puts into
 * the protocol template behind the persona. The plan request and the project context go through
 * the same fill() step. The functions keep no state between calls, but they read string constants
 * that are set up at program start, so another source file's static initialiser must not rely on
 * them.
 */
#include "agent/prompts.h"

#include "core/settings.h"
#include "core/text.h"

#include <utility>
#include <vector>

namespace brenvik {

const std::string& SYSTEM_PROMPT = DEFAULT_SYSTEM_PROMPT;

// The JSON braces in the example stay as they are because fill() replaces only the exact keys it
// is given. The line break before the closing delimiter is part of the text.
const std::string TOOL_PROTOCOL_PROMPT = R"TXT(# Tool-use protocol

You can act on the project by calling tools. To call a tool, emit a fenced code block tagged `{fence}` whose body is a single JSON object:

```{fence}
{"tool": "<tool_name>", "arguments": { ... }}
```

Rules:
- Emit ONLY valid JSON inside a `{fence}` block — no comments, no trailing commas.
- To run several tools in one turn, emit several `{fence}` blocks, OR one block whose body is a JSON array of call objects.
- After you call tools, you will receive their results as `tool` messages; then continue. Inspect the project (read_file / list_files / search_project) BEFORE editing. Make minimal, correct changes.
- For risky tools (write_file, patch_file, create_file, rename_file, delete_file, run_command, git_commit, install_dependency) approval may be required; if a call is denied, adapt and explain — never retry the same denied action in a loop.
- When the task is complete (or you only need to talk), respond in normal prose with NO `{fence}` block. Briefly explain what you changed and why.

Available tools:
{catalog}
)TXT";

// The keys requested here have the same names as the PlanResult members summary, steps and
// files_to_change.
const std::string PLAN_PROMPT = R"TXT(You are about to work on a non-trivial request. Before acting, produce a short, concrete plan.

Respond with a single fenced code block tagged `{fence}` containing a JSON object:

```{fence}
{
  "summary": "<one sentence describing the goal>",
  "steps": [
    {"title": "<imperative step title>", "detail": "<what & which files>"}
  ],
  "files_to_change": ["<relative/path/one>", "<relative/path/two>"]
}
```

Keep it to at most 8 steps. Reference real files from the project context when possible. Do NOT write code yet — only the plan.)TXT";

const std::string SUMMARY_PROMPT = R"TXT(You are summarising the earlier part of a conversation between a user and a coding agent that works on a software project. The summary replaces those messages: the conversation goes on from it, so keep everything the agent needs to continue.

Keep:
- what the user asked for and the goals and constraints they gave;
- decisions made and why;
- files read, created or changed, with their paths, and what changed;
- commands run and what they showed (errors in full when they matter);
- what is done, what failed and what remains to do.

Leave out greetings and anything later work does not need. Write short bullet points in plain text, at most 400 words. Do not call tools, and add nothing that is not in the conversation.)TXT";

const std::string SUMMARY_HEADING = "Summary of the earlier conversation (its messages are left out):";

const std::string CONTEXT_PREAMBLE = R"TXT(# Project context

The following information about the current project is provided to help you. Treat it as read-only background; use tools to read full file contents when you need more than the excerpts shown.

{context}
)TXT";

namespace {

std::string trim(std::string_view text) { return std::string(trim_ascii(text)); }

// Fills the placeholders in one pass, so that a value that itself contains
// a placeholder (a tool description, a context) is never filled again.
std::string fill(const std::string& tmpl, const std::vector<std::pair<std::string_view, std::string_view>>& values) {
    std::string out;
    // The extra 256 bytes only save reallocations; longer values still fit.
    out.reserve(tmpl.size() + 256);
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const std::size_t brace = tmpl.find('{', pos);
        if (brace == std::string::npos) break;
        out.append(tmpl, pos, brace - pos);
        bool matched = false;
        for (const auto& [key, value] : values) {
            // The whole key must stand at the brace. The search then goes on behind the key in the
            // template, so the inserted value is never scanned.
            if (tmpl.compare(brace, key.size(), key) == 0) {
                out += value;
                pos = brace + key.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            // Only the brace itself is copied, so a placeholder right behind it is still found:
            // "{{fence}" gives a literal "{" followed by the fence name.
            out += '{';
            pos = brace + 1;
        }
    }
    if (pos < tmpl.size()) out.append(tmpl, pos, std::string::npos);
    return out;
}

// A missing key or a non-object gives a reference to one shared null, which lets catalog_line()
// chain lookups without checks: no "parameters" simply means null "properties". Otherwise the
// reference points into `object`, which must outlive it.
const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

std::string catalog_line(const Json& entry, CatalogForm form) {
    // Accepts both the wrapped form and the bare function object. The key is checked first because
    // operator[] on a const Json must not be used with a missing key.
    const Json& function = entry.is_object() && entry.contains("function") ? entry["function"] : entry;
    const Json& name = member(function, "name");
    const Json& description = member(function, "description");
    const Json& parameters = member(function, "parameters");
    const Json& properties = member(parameters, "properties");
    const Json& required = member(parameters, "required");

    std::string line = "- " + (name.is_null() ? std::string("?") : text_or_json(name)) + "(";
    if (properties.is_object()) {
        bool first = true;
        for (const auto& [prop, schema] : properties.items()) {
            // A parameter counts as optional unless "required" is a list that names it. With
            // path:string, limit:integer and required ["path"], the line for read_file reads "-
            // read_file(path:string, limit?:integer)".
            bool is_required = false;
            if (required.is_array()) {
                for (const Json& r : required) is_required = is_required || (r.is_string() && r.get<std::string>() == prop);
            }
            const Json& type = member(schema, "type");
            line += (first ? "" : ", ") + prop + (is_required ? "" : "?") + ":" +
                    (type.is_null() ? std::string("any") : text_or_json(type));
            first = false;
        }
    }
    line += ")";
    if (form == CatalogForm::BRIEF) return line;
    line += " \xE2\x80\x94 ";
    // The dash is already written here, so in the full form a tool without a description ends in
    // it.
    line += description.is_null() ? std::string() : trim(text_or_json(description));
    return line;
}

}  // namespace

std::string render_tool_catalog(const Json& tools, CatalogForm form) {
    if (!tools.is_array() || tools.empty()) return "(no tools available)";
    std::string out;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (i > 0) out += '\n';
        out += catalog_line(tools[i], form);
    }
    return out;
}

std::string build_system_prompt(const std::optional<Json>& tools, const std::optional<std::string>& base_prompt,
                                bool include_tool_protocol, CatalogForm form) {
    // Only an absent or empty base prompt is replaced; one made of blanks is kept and trims to
    // nothing.
    std::string prompt = trim(base_prompt && !base_prompt->empty() ? *base_prompt : SYSTEM_PROMPT);
    // Without tools the protocol is left out entirely, so the model is not told of a call format
    // it cannot use, and the "(no tools available)" text does not come up here.
    if (include_tool_protocol && tools && tools->is_array() && !tools->empty()) {
        const std::string catalog = render_tool_catalog(*tools, form);
        prompt += "\n\n";
        prompt += fill(TOOL_PROTOCOL_PROMPT, {{"{fence}", TOOL_CALL_FENCE}, {"{catalog}", catalog}});
    }
    return prompt;
}

// The text speaks of the protocol "above", so it has to follow the output of
// build_system_prompt(). It starts with its heading, which leaves the blank line before it to the
// caller.
std::string project_instructions_section(std::string_view files_text) {
    return "# Project instructions\n\nThe project and the user keep these instructions for you. Follow them; where "
           "they contradict the tool-use protocol above, the protocol holds.\n\n" +
           trim(files_text) + "\n";
}

std::string build_plan_prompt() { return fill(PLAN_PROMPT, {{"{fence}", PLAN_FENCE}}); }

std::string build_context_message(std::string_view context) {
    // fill() takes its values as views, so the trimmed copy has to live until the call returns.
    const std::string trimmed = trim(context);
    return fill(CONTEXT_PREAMBLE, {{"{context}", trimmed}});
}

}  // namespace brenvik
