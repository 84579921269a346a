// Prompt texts and their assembly: persona, tool protocol, catalogue, plan
// request and context wrapper.

#include "agent/prompts.h"
#include "agent/tool_specs.h"
#include "core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

// The exact prompt texts live in golden files, so that a change to a prompt
// shows as one readable diff. Files hold the text byte for byte (no final
// line feed unless the text ends in one).
std::string golden(const char* name) {
    const std::filesystem::path path = std::filesystem::path(BRENVIK_TEST_SOURCE_DIR) / "tests/agent/golden" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<cannot read " + path.string() + ">";  // fails every comparison, naming the file
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string PERSONA = golden("persona.txt");
const std::string PROTOCOL_HEAD = golden("tool_protocol.txt");
const std::string CATALOG = golden("tool_catalog.txt");

TEST(SystemPrompt, PersonaProtocolAndFullCatalogue) {
    EXPECT_EQ(SYSTEM_PROMPT, DEFAULT_SYSTEM_PROMPT);
    EXPECT_EQ(SYSTEM_PROMPT, PERSONA);
    const std::string prompt = build_system_prompt(all_tools());
    EXPECT_EQ(prompt, PERSONA + "\n\n" + PROTOCOL_HEAD + CATALOG + "\n");
    EXPECT_EQ(count(prompt, "tool_call"), 5u);
    EXPECT_EQ(prompt.find("{fence}"), std::string::npos);
    EXPECT_EQ(prompt.find("{catalog}"), std::string::npos);
}

TEST(SummaryPrompt, IsTheGoldenText) { EXPECT_EQ(SUMMARY_PROMPT, golden("summary_prompt.txt")); }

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
        "- search_project(query:string, limit?:integer, mode?:string) \u2014 Keyword-search the indexed project for "
        "files/symbols matching a query. With mode \"ranked\": the files best matching the query's words, each with "
        "its best matching line.";
    // The wrapped function-tool form and the bare function object render alike.
    EXPECT_EQ(render_tool_catalog(Json::array({search.to_openai()})), search_line);
    EXPECT_EQ(render_tool_catalog(Json::array({search.to_openai()["function"]})), search_line);
    EXPECT_EQ(render_tool_catalog(Json::array({TOOL_SPECS_BY_NAME.at("git_status").to_openai()})),
              "- git_status() \u2014 Show the git status (porcelain) of the project.");

    // For small windows: names and parameters only.
    EXPECT_EQ(render_tool_catalog(Json::array({search.to_openai(), TOOL_SPECS_BY_NAME.at("git_status").to_openai()}),
                                  CatalogForm::BRIEF),
              "- search_project(query:string, limit?:integer, mode?:string)\n- git_status()");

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
    EXPECT_EQ(build_plan_prompt(), golden("plan_prompt.txt"));
}

TEST(ContextMessage, TrimmedContextAfterPreamble) {
    const std::string preamble = golden("context_preamble.txt");
    EXPECT_EQ(build_context_message("\n\n  Project: demo\n  files: 3\n\n \n"), preamble + "Project: demo\n  files: 3\n");
    EXPECT_EQ(build_context_message(""), preamble + "\n");
    // A context that quotes a placeholder is not filled again.
    EXPECT_EQ(build_context_message("see {context} and {fence}"), preamble + "see {context} and {fence}\n");
}

}  // namespace
}  // namespace brenvik
