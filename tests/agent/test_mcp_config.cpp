// Tool-server entries as users paste them from other clients, and the names
// their tools get for the model.

#include "agent/mcp/mcp_config.h"
#include "agent/mcp/mcp_session.h"
#include "common/scoped_env.h"

#include <gtest/gtest.h>

namespace brenvik::mcp {
namespace {

// One text covers both kinds of entry, a command and a URL. The index checks further down rely on
// "files" coming before "github", which holds in the order written and in alphabetical order.
TEST(McpConfig, ReadsCommandAndUrlEntries) {
    // Has to be set before the parse: references are expanded while the text is read, so an entry
    // holds the value and not the reference.
    testing::ScopedEnv token("MCP_TEST_TOKEN", std::string("ghp_secretvalue123"));
    const McpConfigReading reading = parse_mcp_config(R"({"mcpServers": {
        "files": {"command": "npx", "args": ["-y", "server files", "/tmp"], "env": {"A": "${env:MCP_TEST_TOKEN}"},
                  "cwd": "sub", "timeout": 30000, "tools": {"exclude": ["write"]}},
        "github": {"url": "https://example.test/mcp", "headers": {"Authorization": "Bearer ${env:MCP_TEST_TOKEN}"},
                   "enabled": false}}})",
                                                      "/base", true);
    EXPECT_TRUE(reading.problems.empty());
    ASSERT_EQ(reading.servers.size(), 2u);
    const McpServerConfig& files = reading.servers[0];
    EXPECT_EQ(files.argv, (std::vector<std::string>{"npx", "-y", "server files", "/tmp"}));
    // The argument with a space is quoted, so the four parts of argv can still be told apart in
    // the one-line form.
    EXPECT_EQ(files.launch_text(), "npx -y 'server files' /tmp");
    // A relative folder is taken from the base directory handed to the parser: "/base" and "sub"
    // give "/base/sub".
    EXPECT_EQ(files.cwd, "/base/sub");
    EXPECT_EQ(files.env.at(0).second, "ghp_secretvalue123");
    EXPECT_DOUBLE_EQ(files.timeout, 30.0);  // milliseconds, as other clients write it
    // Comes straight from the last argument of the parse. The hub holds such servers back until
    // its callback trusts them.
    EXPECT_TRUE(files.from_project);
    // With only an exclude list, every tool that is not on it is offered.
    EXPECT_FALSE(files.offers_tool("write"));
    EXPECT_TRUE(files.offers_tool("read"));

    const McpServerConfig& github = reading.servers[1];
    EXPECT_TRUE(github.is_http());
    // A disabled entry is still read in full, with its headers and secrets, and not dropped.
    EXPECT_FALSE(github.enabled);
    EXPECT_EQ(github.headers.at(0).second, "Bearer ghp_secretvalue123");
    // The expanded values are what the log filter masks.
    EXPECT_EQ(github.secrets, (std::vector<std::string>{"Bearer ghp_secretvalue123"}));
    // The secret is the whole expanded value. For the header above that includes the leading
    // "Bearer "; here the reference was the entire value.
    EXPECT_EQ(files.secrets, (std::vector<std::string>{"ghp_secretvalue123"}));
}

TEST(McpConfig, LeavesOutWhatCannotBeUsed) {
    // Each row holds a text and a part of the single problem it must give. The first two fail as a
    // whole, the others through their one entry "a".
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"[]", "not a JSON object"},
        {R"({"servers": {}})", "no \"mcpServers\""},
        {R"({"mcpServers": {"a": {}}})", "neither a \"command\" nor a \"url\""},
        {R"({"mcpServers": {"a": {"command": "x", "args": "-v"}}})", "\"args\""},
        {R"({"mcpServers": {"a": {"url": "file:///etc/passwd"}}})", "not http or https"},
        {R"({"mcpServers": {"a": {"command": "x", "timeout": -1}}})", "\"timeout\""},
        {R"({"mcpServers": {"a": {"command": "x", "tools": {"include": "all"}}}})", "\"tools\""},
    };
    for (const auto& c : cases) {
        const McpConfigReading reading = parse_mcp_config(c.text, "/", false);
        EXPECT_TRUE(reading.servers.empty()) << c.text;
        // An ASSERT, because the next line reads problems[0] and must not run on an empty list.
        ASSERT_EQ(reading.problems.size(), 1u) << c.text;
        EXPECT_NE(reading.problems[0].find(c.problem), std::string::npos) << reading.problems[0];
    }
    // One bad entry does not take the good ones with it.
    const McpConfigReading mixed =
        parse_mcp_config(R"({"mcpServers": {"bad": 3, "good": {"command": "x"}}})", "/", false);
    ASSERT_EQ(mixed.servers.size(), 1u);
    EXPECT_EQ(mixed.servers[0].name, "good");
    EXPECT_EQ(mixed.problems.size(), 1u);
}

TEST(McpConfig, FingerprintChangesWithTheCommand) {
    const auto first = parse_mcp_config(R"({"mcpServers": {"a": {"command": "x", "args": ["1"]}}})", "/", true);
    const auto second = parse_mcp_config(R"({"mcpServers": {"a": {"command": "x", "args": ["2"]}}})", "/", true);
    // The two entries differ in one argument alone, so the fingerprint has to cover the arguments
    // as well as the program.
    EXPECT_NE(first.servers.at(0).fingerprint(), second.servers.at(0).fingerprint());
    EXPECT_EQ(first.servers.at(0).fingerprint(), first.servers.at(0).fingerprint());
}

TEST(McpConfig, EnvironmentReferences) {
    testing::ScopedEnv set("MCP_TEST_SET", std::string("v"));
    testing::ScopedEnv unset("MCP_TEST_UNSET", std::nullopt);
    // The variable without a value leaves nothing behind, while the spaces and letters around both
    // references stay as they are.
    EXPECT_EQ(expand_env_refs("a ${env:MCP_TEST_SET} b ${env:MCP_TEST_UNSET}c"), "a v b c");
    // Without the closing brace it is no reference, and the text stays as written.
    EXPECT_EQ(expand_env_refs("${env:MCP_TEST_SET"), "${env:MCP_TEST_SET");
    // Only the form with "env:" is expanded; shell variables and other braces pass through
    // untouched.
    EXPECT_EQ(expand_env_refs("$HOME ${other}"), "$HOME ${other}");
}

TEST(McpToolNames, SanitisedAndBounded) {
    EXPECT_EQ(model_tool_name("github", "list_issues"), "mcp__github__list_issues");
    // The space, the dot and the slash each become one underscore.
    EXPECT_EQ(model_tool_name("my server", "get.file/v2"), "mcp__my_server__get_file_v2");
    // Uncut, this would be 5 + 40 + 2 + 40 = 87 characters: the prefix, the server, the separator
    // and the tool.
    const std::string long_name = model_tool_name(std::string(40, 's'), std::string(40, 't'));
    EXPECT_EQ(long_name.size(), 64u);
    // rfind() from position 0 can only match at the start, so this checks that shortening keeps
    // the beginning of the name.
    EXPECT_EQ(long_name.rfind("mcp__ssss", 0), 0u);
}

TEST(McpToolResults, ContentBlocks) {
    // Text blocks are joined with a line break, and structured content is not added when there is
    // text. The four base64 characters "AAAA" decode to three bytes, which gives the "3 bytes" of
    // the audio row.
    const struct {
        Json result;
        bool ok;
        const char* text;
    } cases[] = {
        {Json::parse(R"({"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]})"), true, "a\nb"},
        {Json::parse(R"({"content": [{"type": "text", "text": "a"}], "structuredContent": {"x": 1}})"), true, "a"},
        {Json::parse(R"({"content": [{"type": "audio", "mimeType": "audio/wav", "data": "AAAA"}]})"), true,
         "[audio: audio/wav, 3 bytes]"},
        {Json::parse(R"({"content": [{"type": "resource", "resource": {"uri": "file:///a", "text": "body"}},
                                     {"type": "resource_link", "uri": "file:///b", "mimeType": "text/plain"}]})"),
         true, "body\n[resource: file:///b, text/plain]"},
        {Json::parse(R"({"content": [], "isError": true})"), false, "The tool reported an error"},
        {Json::parse("[]"), false, "The server's answer to the call is not an object"},
    };
    for (const auto& c : cases) {
        const ToolResult result = tool_result_of(c.result);
        EXPECT_EQ(result.ok, c.ok) << c.result.dump();
        // The text column serves both outcomes: it is the output of a good result and the error of
        // a failed one.
        EXPECT_EQ(c.ok ? result.output : result.error.value_or(""), c.text) << c.result.dump();
    }
}

}  // namespace
}  // namespace brenvik::mcp
