// Prompt texts and their assembly: persona, tool protocol, catalogue, plan
// request and context wrapper.

#include "agent/prompts.h"
#include "agent/tool_specs.h"
#include "core/settings.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

Json all_tools() {
    Json tools = Json::array();
    for (const ToolSpec& spec : TOOL_SPECS) tools.push_back(spec.to_openai());
    return tools;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

const std::string PERSONA =
    "You are Brenvik Studio Agent, an expert autonomous software engineer running inside Brenvik Studio Qt. You are "
    "project-aware: inspect the project (read files, list directories, search) before editing. Plan large or risky "
    "tasks before acting. Make minimal, correct, well-typed changes that fit the existing code style. Request "
    "approval for risky actions (installing dependencies, destructive file or git operations, running "
    "shell/docker/deploy/wallet commands). Never destroy files or deploy without explicit approval. Never expose, "
    "log, or echo secrets, API keys, or wallet keys. Prefer using the provided tools over guessing. Explain what you "
    "changed and why.";

const std::string PROTOCOL_HEAD =
    "# Tool-use protocol\n"
    "\n"
    "You can act on the project by calling tools. To call a tool, emit a fenced code block tagged `tool_call` whose "
    "body is a single JSON object:\n"
    "\n"
    "```tool_call\n"
    "{\"tool\": \"<tool_name>\", \"arguments\": { ... }}\n"
    "```\n"
    "\n"
    "Rules:\n"
    "- Emit ONLY valid JSON inside a `tool_call` block \u2014 no comments, no trailing commas.\n"
    "- To run several tools in one turn, emit several `tool_call` blocks, OR one block whose body is a JSON array of "
    "call objects.\n"
    "- After you call tools, you will receive their results as `tool` messages; then continue. Inspect the project "
    "(read_file / list_files / search_project) BEFORE editing. Make minimal, correct changes.\n"
    "- For risky tools (write_file, patch_file, create_file, rename_file, delete_file, run_command, git_commit, "
    "install_dependency) approval may be required; if a call is denied, adapt and explain \u2014 never retry the same "
    "denied action in a loop.\n"
    "- When the task is complete (or you only need to talk), respond in normal prose with NO `tool_call` block. "
    "Briefly explain what you changed and why.\n"
    "\n"
    "Available tools:\n";

const std::string CATALOG =
    "- read_file(path:string) \u2014 Read the full text of a file (path relative to the project root).\n"
    "- write_file(path:string, content:string) \u2014 Create or overwrite a file with the given content (relative "
    "path).\n"
    "- patch_file(path:string, diff?:string, search?:string, replace?:string) \u2014 Apply a change to a file. "
    "Provide either a unified diff (`diff`) OR a search/replace pair (`search`/`replace`).\n"
    "- list_files(path?:string) \u2014 List files/directories under a relative path (tree, ignore-aware).\n"
    "- search_project(query:string, limit?:integer) \u2014 Keyword-search the indexed project for files/symbols "
    "matching a query.\n"
    "- create_file(path:string, content?:string) \u2014 Create a new file with optional initial content (fails if it "
    "exists).\n"
    "- delete_file(path:string) \u2014 Delete a file (destructive \u2014 always requires approval).\n"
    "- rename_file(src:string, dst:string) \u2014 Rename or move a file from src to dst (relative paths).\n"
    "- run_command(command:string) \u2014 Run a shell command in the project root. Risk is re-checked by the "
    "runner.\n"
    "- git_status() \u2014 Show the git status (porcelain) of the project.\n"
    "- git_diff(path?:string, staged?:boolean) \u2014 Show the git diff, optionally for one file or for staged "
    "changes.\n"
    "- git_commit(message:string, add_all?:boolean) \u2014 Create a git commit (always requires approval).\n"
    "- install_dependency(command:string) \u2014 Install a package/dependency (always requires approval).\n"
    "- detect_project_type() \u2014 Detect the project type (python/node/rust/go/...).\n"
    "- summarize_project() \u2014 Produce a human-readable overview of the project.";

TEST(SystemPrompt, PersonaProtocolAndFullCatalogue) {
    EXPECT_EQ(SYSTEM_PROMPT, DEFAULT_SYSTEM_PROMPT);
    EXPECT_EQ(SYSTEM_PROMPT, PERSONA);
    const std::string prompt = build_system_prompt(all_tools());
    EXPECT_EQ(prompt, PERSONA + "\n\n" + PROTOCOL_HEAD + CATALOG + "\n");
    EXPECT_EQ(count(prompt, "tool_call"), 5u);
    EXPECT_EQ(prompt.find("{fence}"), std::string::npos);
    EXPECT_EQ(prompt.find("{catalog}"), std::string::npos);
}

TEST(SystemPrompt, PersonaAloneWithoutTools) {
    const std::optional<std::string> spaced = std::string("\n\n  Be terse.  \n\n");
    for (const std::string& prompt :
         {build_system_prompt(), build_system_prompt(Json::array()), build_system_prompt(all_tools(), std::nullopt, false),
          build_system_prompt(Json::array(), spaced), build_system_prompt(Json::object(), spaced)}) {
        EXPECT_EQ(prompt.find("(no tools available)"), std::string::npos);
        EXPECT_EQ(prompt.find("Tool-use protocol"), std::string::npos);
    }
    EXPECT_EQ(build_system_prompt(), PERSONA);
    EXPECT_EQ(build_system_prompt(Json::array(), spaced), "Be terse.");
    EXPECT_EQ(build_system_prompt(all_tools(), std::string("")), build_system_prompt(all_tools()));
    EXPECT_EQ(build_system_prompt(all_tools(), spaced), "Be terse.\n\n" + PROTOCOL_HEAD + CATALOG + "\n");
}

TEST(ToolCatalog, LinesAndSchemaForms) {
    const ToolSpec& search = TOOL_SPECS_BY_NAME.at("search_project");
    const std::string search_line =
        "- search_project(query:string, limit?:integer) \u2014 Keyword-search the indexed project for files/symbols "
        "matching a query.";
    // The wrapped function-tool form and the bare function object render alike.
    EXPECT_EQ(render_tool_catalog(Json::array({search.to_openai()})), search_line);
    EXPECT_EQ(render_tool_catalog(Json::array({search.to_openai()["function"]})), search_line);
    EXPECT_EQ(render_tool_catalog(Json::array({TOOL_SPECS_BY_NAME.at("git_status").to_openai()})),
              "- git_status() \u2014 Show the git status (porcelain) of the project.");

    EXPECT_EQ(render_tool_catalog(Json::array()), "(no tools available)");
    EXPECT_EQ(render_tool_catalog(Json::object()), "(no tools available)");

    // Missing pieces: no type is "any", no required list makes all optional,
    // no name is "?", a non-map entry is an empty description.
    Json properties = Json::object();
    properties["a"] = Json::object();
    properties["b"] = nullptr;
    properties["c"] = Json{{"type", "integer"}};
    Json typed = Json::object();
    typed["name"] = "t";
    typed["description"] = "  padded  ";
    typed["parameters"] = Json{{"properties", properties}, {"required", Json::array({"c"})}};
    Json bare = Json::object();
    bare["description"] = nullptr;
    bare["parameters"] = nullptr;
    const Json loose = Json::array({typed, bare, 42});
    EXPECT_EQ(render_tool_catalog(loose), "- t(a?:any, b?:any, c:integer) \u2014 padded\n- ?() \u2014 \n- ?() \u2014 ");
}

TEST(PlanPrompt, ExactText) {
    EXPECT_EQ(build_plan_prompt(),
              "You are about to work on a non-trivial request. Before acting, produce a short, concrete plan.\n"
              "\n"
              "Respond with a single fenced code block tagged `plan` containing a JSON object:\n"
              "\n"
              "```plan\n"
              "{\n"
              "  \"summary\": \"<one sentence describing the goal>\",\n"
              "  \"steps\": [\n"
              "    {\"title\": \"<imperative step title>\", \"detail\": \"<what & which files>\"}\n"
              "  ],\n"
              "  \"files_to_change\": [\"<relative/path/one>\", \"<relative/path/two>\"]\n"
              "}\n"
              "```\n"
              "\n"
              "Keep it to at most 8 steps. Reference real files from the project context when possible. Do NOT write "
              "code yet \u2014 only the plan.");
}

TEST(ContextMessage, TrimmedContextAfterPreamble) {
    const std::string preamble =
        "# Project context\n"
        "\n"
        "The following information about the current project is provided to help you. Treat it as read-only "
        "background; use tools to read full file contents when you need more than the excerpts shown.\n"
        "\n";
    EXPECT_EQ(build_context_message("\n\n  Project: demo\n  files: 3\n\n \n"), preamble + "Project: demo\n  files: 3\n");
    EXPECT_EQ(build_context_message(""), preamble + "\n");
    // A context that quotes a placeholder is not filled again.
    EXPECT_EQ(build_context_message("see {context} and {fence}"), preamble + "see {context} and {fence}\n");
}

}  // namespace
}  // namespace brenvik
