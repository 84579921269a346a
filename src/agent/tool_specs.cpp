#include "agent/tool_specs.h"

#include <utility>

namespace brenvik {

namespace {

// One row of a parameter list. Trailing fields can be left out in the table: {"diff", "string"} is
// an optional parameter without a default.
struct Param {
    const char* name;
    const char* type;
    bool required = false;
    Json default_value = nullptr;  // null: no default in the schema
};

Json object_schema(const std::vector<Param>& params) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const Param& p : params) {
        // The double braces make an object: a list of two-element lists that start with a string
        // is read as key and value, here {"type": "string"}.
        Json schema = {{"type", p.type}};
        // Only null counts as absent, so false and "" are still written: `staged` gets "default":
        // false, while `diff` gets no default key.
        if (!p.default_value.is_null()) schema["default"] = p.default_value;
        properties[p.name] = std::move(schema);
        if (p.required) required.push_back(p.name);
    }
    // `required` is present even when nothing is required: git_status yields empty `properties`
    // and an empty `required` array.
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// What a tool does, as flags of its row below.
enum Does : unsigned {
    LOOKS = 1u << 0,       // looks_only
    CHANGES = 1u << 1,     // changes_files
    SOFT_WRITE = 1u << 2,  // soft_write
    ASKS = 1u << 3,        // always_asks
    SHELL = 1u << 4,       // shell
};

ToolSpec spec(const char* name, const char* description, const std::vector<Param>& params, unsigned does,
              bool risky = false, std::optional<std::string> category = std::nullopt) {
    ToolSpec s{name, description, object_schema(params), risky, std::move(category)};
    s.looks_only = (does & LOOKS) != 0;
    s.changes_files = (does & CHANGES) != 0;
    s.soft_write = (does & SOFT_WRITE) != 0;
    s.always_asks = (does & ASKS) != 0;
    s.shell = (does & SHELL) != 0;
    return s;
}

std::vector<ToolSpec> make_specs() {
    return {
        spec("read_file",
             "Read the full text of a file (path relative to the project root); `offset` (first line, from 1) "
             "and `limit` (number of lines) read a part of it.",
             {{"path", "string", true}, {"offset", "integer"}, {"limit", "integer"}}, LOOKS),
        spec("write_file", "Create or overwrite a file with the given content (relative path).",
             {{"path", "string", true}, {"content", "string", true}}, CHANGES | SOFT_WRITE, true),
        spec("patch_file",
             "Apply a change to a file. Provide either a unified diff (`diff`) OR a search/replace pair "
             "(`search`/`replace`).",
             {{"path", "string", true}, {"diff", "string"}, {"search", "string"}, {"replace", "string"}},
             CHANGES | SOFT_WRITE, true),
        spec("list_files", "List files/directories under a relative path (tree, ignore-aware).",
             {{"path", "string", false, ""}}, LOOKS),
        spec("search_project",
             "Keyword-search the indexed project for files/symbols matching a query. With mode \"ranked\": "
             "the files best matching the query's words, each with its best matching line.",
             {{"query", "string", true}, {"limit", "integer", false, 20}, {"mode", "string", false, "contains"}},
             LOOKS),
        spec("create_file", "Create a new file with optional initial content (fails if it exists).",
             {{"path", "string", true}, {"content", "string", false, ""}}, CHANGES | SOFT_WRITE, true),
        spec("delete_file", "Delete a file (destructive \xE2\x80\x94 always requires approval).",
             {{"path", "string", true}}, CHANGES | ASKS, true, "destructive"),
        spec("rename_file", "Rename or move a file from src to dst (relative paths).",
             {{"src", "string", true}, {"dst", "string", true}}, CHANGES | SOFT_WRITE, true),
        spec("run_command", "Run a shell command in the project root. Risk is re-checked by the runner.",
             {{"command", "string", true}}, ASKS | SHELL, true, "general"),
        spec("git_status", "Show the git status (porcelain) of the project.", {}, LOOKS),
        spec("git_diff", "Show the git diff, optionally for one file or for staged changes.",
             {{"path", "string"}, {"staged", "boolean", false, false}}, LOOKS),
        spec("git_commit", "Create a git commit (always requires approval).",
             {{"message", "string", true}, {"add_all", "boolean", false, true}}, ASKS, true, "deploy"),
        spec("install_dependency", "Install a package/dependency (always requires approval).",
             {{"command", "string", true}}, ASKS | SHELL, true, "install"),
        spec("detect_project_type", "Detect the project type (python/node/rust/go/...).", {}, LOOKS),
        spec("summarize_project", "Produce a human-readable overview of the project.", {}, LOOKS),
    };
}

// Holds copies, not references into the list. emplace keeps the first of two equal names, so a
// duplicate would stand in the list but be missing from the map.
std::map<std::string, ToolSpec> by_name(const std::vector<ToolSpec>& specs) {
    std::map<std::string, ToolSpec> out;
    for (const ToolSpec& s : specs) out.emplace(s.name, s);
    return out;
}

}  // namespace

// `risky` and `category` stay out of the result.
Json ToolSpec::to_openai() const {
    return {{"type", "function"},
            {"function", {{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

// Defined in this order so that the name map is built from the finished list.
const std::vector<ToolSpec> TOOL_SPECS = make_specs();
// Initializers in other source files must not read either constant, since the order across
// translation units is not fixed.
const std::map<std::string, ToolSpec> TOOL_SPECS_BY_NAME = by_name(TOOL_SPECS);

const ToolSpec* find_tool_spec(const std::string& name) {
    const auto it = TOOL_SPECS_BY_NAME.find(name);
    return it == TOOL_SPECS_BY_NAME.end() ? nullptr : &it->second;
}

bool tool_is(const std::string& name, bool ToolSpec::*flag) {
    const ToolSpec* s = find_tool_spec(name);
    return s != nullptr && s->*flag;
}

}  // namespace brenvik
