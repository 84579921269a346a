// The headless agent: its arguments, and whole runs of the built program
// against the scripted server with a private data folder.

#include "app/agent_cli.h"
#include "common/scripted_server.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "ui/qt_app_environment.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brenvik {
namespace {

using testing::ScriptedServer;
using testing::TempDir;
using testing::tool_call_text;

TEST(AgentCliArguments, ReadsOptionsAndRefusesBadUsage) {
    const auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(), "brenvik-agent");
        return parse_agent_cli(args);
    };
    const auto ok = parse({"--project", "/p", "--autonomy", "full_agent", "--yes", "--json", "fix", "the bug"});
    ASSERT_TRUE(ok.options) << ok.error;
    EXPECT_EQ(ok.options->project, "/p");
    EXPECT_EQ(ok.options->autonomy, AutonomyLevel::FULL_AGENT);
    EXPECT_TRUE(ok.options->yes);
    EXPECT_TRUE(ok.options->json);
    EXPECT_EQ(ok.options->request, "fix the bug");
    EXPECT_EQ(parse({"--session", "abc", "--", "--literal"}).options->request, "--literal");
    EXPECT_EQ(parse({"--help"}).error, "help");
    const auto undo = parse({"--undo-last", "--session", "s", "--force"});
    ASSERT_TRUE(undo.options) << undo.error;
    EXPECT_TRUE(undo.options->undo_last);
    EXPECT_TRUE(undo.options->force);

    const std::vector<std::vector<std::string>> bad = {
        {}, {"   "}, {"--autonomy", "reckless", "x"}, {"--yes", "--no", "x"}, {"--session", "a", "--new-session", "x"},
        {"--project"}, {"--frobnicate", "x"}, {"--force", "x"}, {"--undo-last", "x"}, {"--undo-last", "--new-session"},
    };
    for (const auto& args : bad) {
        const auto result = parse(args);
        EXPECT_FALSE(result.options) << (args.empty() ? "(none)" : args[0]);
        EXPECT_FALSE(result.error.empty());
    }
}

struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
};

class AgentCliRun : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir = home.path() / "data" / "Brenvik" / "Brenvik Studio Qt";
        std::filesystem::create_directories(data_dir);
        std::filesystem::create_directories(project.path());
        std::ofstream(project.path() / "a.txt") << "alpha\n";
        write_settings("full_agent");
    }

    void write_settings(const std::string& autonomy) {
        std::ofstream(data_dir / "settings.json")
            << "{\"endpoint\": \"" << server.endpoint() << "\", \"model\": \"m\", \"provider_kind\": \"openai\", "
            << "\"context_window\": 32768, \"autonomy_level\": \"" << autonomy << "\"}";
    }

    CliRun run(const QStringList& args) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.path().string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "data").string()));
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString(project.path().string()));
        process.setStandardInputFile(QProcess::nullDevice());
        const char* build = std::getenv("BRENVIK_BINARY_DIR");
        process.start(QString(build != nullptr ? build : ".") + "/bin/brenvik-agent", args);
        CliRun result;
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "brenvik-agent did not finish";
        }
        result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput().toStdString();
        result.err = process.readAllStandardError().toStdString();
        return result;
    }

    std::vector<Message> stored_messages() {
        Database db(data_dir / "studio.db");
        const auto sessions = db.list_sessions();
        return sessions.empty() ? std::vector<Message>{} : db.list_messages(sessions.front().id);
    }

    ScriptedServer server;
    TempDir home{"brenvik-cli-home"};
    TempDir project{"brenvik-cli-project"};
    std::filesystem::path data_dir;
};

TEST_F(AgentCliRun, StreamsTheReplyReportsToolsAndStoresTheTurn) {
    server.push(tool_call_text("read_file", {{"path", "a.txt"}}, "Looking."));
    server.push("It says alpha.");
    const CliRun r = run({"what", "is in a.txt?"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("It says alpha.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[tool] read_file a.txt -> ok"), std::string::npos) << r.err;
    const auto rows = stored_messages();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].content, "what is in a.txt?");
    EXPECT_EQ(rows[3].content, "It says alpha.");

    // The next run goes on with the same chat; --new-session starts another.
    server.push("Still alpha.");
    EXPECT_EQ(run({"again"}).code, 0);
    EXPECT_EQ(stored_messages().size(), 6u);
}

TEST_F(AgentCliRun, JsonGivesOneObjectPerEvent) {
    server.push("Plain answer.");
    const CliRun r = run({"--json", "hello"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> events;
    while (std::getline(lines, line)) {
        const Json event = Json::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object()) << line;
        events.push_back(event["event"]);
        if (event["event"] == "message") {
            EXPECT_EQ(event["text"], "Plain answer.");
        }
    }
    EXPECT_NE(std::find(events.begin(), events.end(), "chunk"), events.end());
    EXPECT_EQ(events.back(), "status");
}

TEST_F(AgentCliRun, WithoutATerminalApprovalsAreDeniedUnlessYes) {
    const std::string call = tool_call_text("write_file", {{"path", "a.txt"}, {"content", "changed\n"}});
    server.push(call);
    server.push("Could not change it.");
    const CliRun denied = run({"--autonomy", "suggest", "change a.txt"});
    EXPECT_EQ(denied.code, 0) << denied.err;
    EXPECT_NE(denied.err.find("denied (no terminal to ask; pass --yes to approve): apply changes to a.txt  [edit]"),
              std::string::npos)
        << denied.err;
    EXPECT_NE(denied.err.find("[tool] write_file a.txt -> denied"), std::string::npos);
    std::ifstream before(project.path() / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "alpha\n");

    server.push(call);
    server.push("Changed.");
    const CliRun approved = run({"--autonomy", "suggest", "--yes", "--new-session", "change a.txt"});
    EXPECT_EQ(approved.code, 0) << approved.err;
    std::ifstream after(project.path() / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "changed\n");
}

TEST_F(AgentCliRun, UndoLastPutsTheTurnBackAndLeavesLaterEditsUnlessForced) {
    const auto text = [&](const std::string& name) {
        std::ifstream in(project.path() / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    server.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "agent\n"}}));
    server.push("Changed.");
    ASSERT_EQ(run({"change a.txt"}).code, 0);
    ASSERT_EQ(text("a.txt"), "agent\n");
    CliRun r = run({"--undo-last"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "restored a.txt\n");
    EXPECT_NE(r.err.find("Changes made by commands (run_command) are not included in undo."), std::string::npos);
    EXPECT_EQ(text("a.txt"), "alpha\n");
    EXPECT_EQ(run({"--undo-last"}).code, 1) << "nothing left to undo";

    server.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "agent\n"}}));
    server.push(tool_call_text("create_file", {{"path", "b.txt"}, {"content", "new\n"}}));
    server.push("Done.");
    ASSERT_EQ(run({"change a.txt and add b.txt"}).code, 0);
    std::ofstream(project.path() / "a.txt") << "my edit\n";
    r = run({"--undo-last"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.out, "kept a.txt (changed after the turn)\nremoved b.txt\n");
    EXPECT_EQ(text("a.txt"), "my edit\n");
    r = run({"--undo-last", "--force"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "restored a.txt\nunchanged b.txt\n");
    EXPECT_EQ(text("a.txt"), "alpha\n");
}

TEST_F(AgentCliRun, ExitStatusForModelAndUsageErrors) {
    testing::ScriptedReply refused;
    refused.status = 500;
    refused.error_body = R"({"error": {"message": "overloaded"}})";
    server.push(refused);
    const CliRun failed = run({"hello"});
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find("Model request failed: HTTP 500"), std::string::npos) << failed.err;

    EXPECT_EQ(run({"--autonomy", "reckless", "x"}).code, 2);
    EXPECT_EQ(run({"--project", (project.path() / "missing").string().c_str(), "x"}).code, 1);
    EXPECT_EQ(run({"--session", "nope", "x"}).code, 2);
}

}  // namespace
}  // namespace brenvik
