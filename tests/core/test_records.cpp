#include "core/enums.h"
#include "core/errors.h"
#include "core/records.h"

#include <gtest/gtest.h>

#include <set>

#include <sys/wait.h>
#include <unistd.h>

using namespace brenvik;

TEST(AutonomyLevel, TableOfProperties) {
    struct Row {
        AutonomyLevel level;
        const char* value;
        const char* label;
        int rank;
        bool tools;
        bool apply;
        bool changes;
    };
    const Row rows[] = {
        {AutonomyLevel::CHAT_ONLY, "chat_only", "Chat Only", 0, false, false, false},
        {AutonomyLevel::ASK, "ask", "Ask", 1, true, false, false},
        {AutonomyLevel::SUGGEST, "suggest", "Suggest Changes", 2, true, false, true},
        {AutonomyLevel::APPLY_WITH_APPROVAL, "apply_with_approval", "Apply With Approval", 3, true, false, true},
        {AutonomyLevel::FULL_AGENT, "full_agent", "Full Project Agent", 4, true, true, true},
        {AutonomyLevel::AUTONOMOUS_LOOP, "autonomous_loop", "Autonomous Loop", 5, true, true, true},
    };
    ASSERT_EQ(members<AutonomyLevel>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.value);
        EXPECT_EQ(members<AutonomyLevel>()[i], r.level);
        EXPECT_EQ(value(r.level), r.value);
        EXPECT_EQ(label(r.level), r.label);
        EXPECT_EQ(rank(r.level), r.rank);
        EXPECT_EQ(allows_tools(r.level), r.tools);
        EXPECT_EQ(auto_apply(r.level), r.apply);
        EXPECT_EQ(allows_changes(r.level), r.changes);
    }
}

TEST(AutonomyLevel, FromValueIsLenient) {
    const std::pair<const char*, AutonomyLevel> cases[] = {
        {"full_agent", AutonomyLevel::FULL_AGENT},
        {"FULL_AGENT", AutonomyLevel::FULL_AGENT},
        {"Full_Agent", AutonomyLevel::FULL_AGENT},
        {"chat_only", AutonomyLevel::CHAT_ONLY},
        {"full-agent", AutonomyLevel::SUGGEST},
        {"", AutonomyLevel::SUGGEST},
        {"3", AutonomyLevel::SUGGEST},
        {"Chat Only", AutonomyLevel::SUGGEST},
        {"apply_w\xC4\xB1th_approval", AutonomyLevel::APPLY_WITH_APPROVAL},  // dotless i upper-cases to I
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(from_value<AutonomyLevel>(text), expected) << text;
    }
    EXPECT_EQ(autonomy_from_value(std::nullopt), AutonomyLevel::SUGGEST);
    EXPECT_EQ(autonomy_from_value(std::string("autonomous_loop")), AutonomyLevel::AUTONOMOUS_LOOP);
}

TEST(StrictEnums, ExactValuesOnly) {
    EXPECT_EQ(from_value<MessageRole>("tool"), MessageRole::TOOL);
    EXPECT_EQ(from_value<ToolStatus>("awaiting_approval"), ToolStatus::AWAITING_APPROVAL);
    EXPECT_EQ(from_value<ApprovalDecision>("always_allow"), ApprovalDecision::ALWAYS_ALLOW);
    EXPECT_THROW(from_value<MessageRole>("System"), InvalidArgumentError);
    EXPECT_THROW(from_value<MessageRole>(""), InvalidArgumentError);
    EXPECT_THROW(from_value<ToolStatus>("OK"), InvalidArgumentError);
    EXPECT_THROW(from_value<ApprovalDecision>("approve"), InvalidArgumentError);
}

TEST(Ids, NewIdIsVersion4Hex) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = new_id();
        ASSERT_EQ(id.size(), 32u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ASSERT_EQ(id[12], '4') << id;
        ASSERT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // variant bits
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

// Ids drawn after a fork, in the child and in the parent, are not the same.
TEST(Ids, ForkedChildDrawsItsOwnIds) {
    new_id();  // the parent holds random bytes it has not used yet
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string id = new_id();
        const bool written = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string child(32, '\0');
    const ssize_t got = ::read(fds[0], child.data(), child.size());
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(got, 32);
    EXPECT_NE(child, new_id());
}

TEST(Ids, NowTsHasFraction) {
    bool fractional = false;
    for (int i = 0; i < 50 && !fractional; ++i) {
        const double t = now_ts();
        EXPECT_GT(t, 1.7e9);
        fractional = t != static_cast<double>(static_cast<long long>(t));
    }
    EXPECT_TRUE(fractional);
}

TEST(Records, DefaultsAndRowForms) {
    Session s;
    EXPECT_EQ(s.title, "New Chat");
    const Json row = s.to_row();
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "project_id", "model", "autonomy_level", "created_at",
                                              "updated_at"}));
    EXPECT_TRUE(row["project_id"].is_null());
    EXPECT_EQ(row["autonomy_level"], "suggest");

    ToolCall call;
    call.arguments = {{"path", "a.txt"}};
    call.status = ToolStatus::AWAITING_APPROVAL;
    call.diff = Json{{"path", "a.txt"}};
    const Json d = call.to_dict();
    keys.clear();
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "name", "arguments", "status", "output", "error",
                                              "risky", "created_at", "finished_at", "protocol"}));
    EXPECT_EQ(d["status"], "awaiting_approval");
    EXPECT_EQ(d["protocol"], "text");
    call.native = true;
    EXPECT_EQ(call.to_dict()["protocol"], "native");
    EXPECT_TRUE(d["finished_at"].is_null());

    CommandApproval approval;
    approval.decision = ApprovalDecision::DENY;
    EXPECT_EQ(approval.to_dict()["decision"], "deny");
    EXPECT_EQ(approval.to_dict()["category"], "general");

    FileDiff diff{"a", "x", "y", true, false, false, std::nullopt};
    EXPECT_EQ(json_dumps_line(diff.to_dict()),
              R"({"path": "a", "old_text": "x", "new_text": "y", "is_new": true, "is_delete": false, )"
              R"("is_rename": false, "new_path": null})");
    EXPECT_EQ(json_dumps_line(PlanStep{2, "t", "d", true}.to_dict()),
              R"({"index": 2, "title": "t", "detail": "d", "done": true})");
}

TEST(Records, ToOpenaiCarriesToolFieldsOnlyForToolRole) {
    Message assistant;
    assistant.role = MessageRole::ASSISTANT;
    assistant.content = "hi";
    assistant.name = "someone";
    assistant.tool_call_id = "abc";
    EXPECT_EQ(json_dumps_line(assistant.to_openai()), R"({"role": "assistant", "content": "hi"})");

    Message tool;
    tool.role = MessageRole::TOOL;
    tool.content = "out";
    tool.tool_call_id = "";
    tool.name = "read_file";
    EXPECT_EQ(json_dumps_line(tool.to_openai()), R"({"role": "tool", "content": "out", "name": "read_file"})");
    tool.tool_call_id = "c1";
    EXPECT_EQ(json_dumps_line(tool.to_openai()),
              R"({"role": "tool", "content": "out", "tool_call_id": "c1", "name": "read_file"})");
}

TEST(Records, ToolResultMakers) {
    const ToolResult ok = ToolResult::success("done", {{"path", "a"}, {"bytes", 3}});
    EXPECT_EQ(json_dumps_line(ok.to_dict()),
              R"({"ok": true, "output": "done", "error": null, "data": {"path": "a", "bytes": 3}})");
    const ToolResult bad = ToolResult::failure("boom");
    EXPECT_EQ(json_dumps_line(bad.to_dict()), R"({"ok": false, "output": "", "error": "boom", "data": {}})");
    EXPECT_EQ(ToolResult::failure("e", "o", {{"exit_code", 2}}).data["exit_code"], 2);
}

TEST(CodeBlocks, Extraction) {
    const std::string one = "see\n```python\nprint(1)\n```\nafter";
    auto blocks = extract_code_blocks(one);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].language, "python");
    EXPECT_EQ(blocks[0].code, "print(1)\n");
    EXPECT_EQ(blocks[0].start, 4u);
    EXPECT_EQ(blocks[0].end, one.find("```", 10) + 3);

    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> blocks;  // language, code
    };
    const Case cases[] = {
        {"no fences here", {}},
        {"```no newline ever", {}},
        {"```a\nx\n```\n```b\nunclosed", {{"a", "x\n"}}},
        {"```  js  \nvalue```", {{"js", "value"}}},
        {"```\nfirst\n``` between ```sh\nsecond\n```", {{"", "first\n"}, {"sh", "second\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto found = extract_code_blocks(c.text);
        ASSERT_EQ(found.size(), c.blocks.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].language, c.blocks[i].first);
            EXPECT_EQ(found[i].code, c.blocks[i].second);
        }
    }
}

TEST(CodeBlocks, StripFences) {
    EXPECT_EQ(strip_code_fences("plain text"), "plain text");
    EXPECT_EQ(strip_code_fences("```\none\n```\n```\ntwo\n```"), "one\n");
}
