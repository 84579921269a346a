// The headless agent: its arguments, and whole runs of the built program
// against the scripted server with a private data folder.

#include "app/agent_cli.h"
#include "common/scripted_server.h"
#include "common/silent_server.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "ui/qt_app_environment.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// brenvik-agent on a pseudo-terminal: its standard input, output and error
// are the terminal, and keys typed there (Ctrl+C included) reach it as they
// would from a person.
class TerminalRun {
public:
    TerminalRun(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& cwd) {
        // Everything the child uses is made before the fork: the test runs threads.
        std::vector<std::string> words = {program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> vars = env;
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~TerminalRun() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    const std::string& output() const { return output_; }
    void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Reads until `text` has appeared after `from`; false at the deadline or when the terminal closed.
    bool wait_for(const std::string& text, std::size_t from = 0, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !read_some(100)) return false;
        }
        return true;
    }

    // The exit status (128 + signal when killed), or nullopt while it still runs at the deadline.
    std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            read_some(50);  // keeps the terminal drained so the program never blocks on it
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        while (status_ && read_some(0)) {
        }
        return status_;
    }

    bool running() {
        if (status_) return false;
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return false;
    }

    // Reads what arrives within `timeout_ms`, so that the program never blocks on a full terminal.
    void pump(int timeout_ms) { read_some(timeout_ms); }

private:
    // False once the terminal's other side is closed and nothing is left to read.
    bool read_some(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return timeout_ms > 0;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::optional<int> status_;
    std::string output_;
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

    // The program's environment: a private home and data folder, no desktop secret store.
    std::vector<std::pair<std::string, std::string>> private_env() const {
        return {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home.path() / "data").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    }

    static std::string program() {
        const char* build = std::getenv("BRENVIK_BINARY_DIR");
        return std::string(build != nullptr ? build : ".") + "/bin/brenvik-agent";
    }

    std::unique_ptr<TerminalRun> run_on_terminal(const std::vector<std::string>& args,
                                                 std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> set = private_env();
        set.insert(set.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (std::none_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; })) {
                env.push_back(entry);
            }
        }
        for (const auto& [name, value] : set) env.push_back(name + "=" + value);
        auto run = std::make_unique<TerminalRun>(program(), args, env, project.path().string());
        EXPECT_TRUE(run->started());
        return run;
    }

    CliRun run(const QStringList& args) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : private_env()) env.insert(QString::fromStdString(name), QString::fromStdString(value));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString(project.path().string()));
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(QString::fromStdString(program()), args);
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

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(AgentCliRun, OnATerminalTheApprovalIsAskedAndTheAnswerDecides) {
    const struct {
        const char* answer;
        const char* content;
        const char* status;
    } cases[] = {{"y\n", "changed\n", "-> ok"}, {"n\n", "alpha\n", "-> denied"}, {"\n", "alpha\n", "-> denied"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        std::ofstream(project.path() / "a.txt") << "alpha\n";
        server.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "changed\n"}}));
        server.push("Finished.");
        const auto run = run_on_terminal({"--autonomy", "suggest", "--new-session", "change a.txt"});
        ASSERT_TRUE(run->wait_for("Approve apply changes to a.txt  [edit]? [y/N] ")) << run->output();
        run->type(c.answer);
        EXPECT_EQ(run->wait_exit(), 0) << run->output();
        EXPECT_NE(run->output().find(std::string("[tool] write_file a.txt ") + c.status), std::string::npos)
            << run->output();
        EXPECT_EQ(file_text(project.path() / "a.txt"), c.content);
    }
}

TEST_F(AgentCliRun, CtrlCStopsTheTurnCleanly) {
    // While the reply streams.
    auto gate = std::make_shared<testing::Gate>();
    testing::ScriptedReply slow = testing::reply("first-piece, then the rest after a long pause");
    slow.stall = gate;
    server.push(slow);
    auto run = run_on_terminal({"tell me something"});
    ASSERT_TRUE(run->wait_for("first-piece")) << run->output();
    run->type("\x03");
    EXPECT_EQ(run->wait_exit(), 130) << run->output();
    EXPECT_EQ(run->output().find("error"), std::string::npos) << run->output();
    gate->open();
    auto rows = stored_messages();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().content, "tell me something");

    // While an approval is asked: the command is neither approved nor run.
    server.push(tool_call_text("run_command", {{"command", "touch ran"}}));
    server.push("Not reached.");
    run = run_on_terminal({"run it"});
    ASSERT_TRUE(run->wait_for("? [y/N] ")) << run->output();
    run->type("\x03");
    EXPECT_EQ(run->wait_exit(), 130) << run->output();
    EXPECT_FALSE(std::filesystem::exists(project.path() / "ran"));
}

// A server that takes every request and never answers, the window probes
// included: Ctrl+C ends whichever request waits and the run at once.
TEST_F(AgentCliRun, CtrlCEndsARequestTheServerNeverAnswers) {
    testing::SilentServer silent;
    std::ofstream(data_dir / "settings.json") << "{\"endpoint\": \"" << silent.endpoint()
                                              << "\", \"model\": \"m\", \"context_window\": 0, "
                                              << "\"request_timeout\": 60, \"autonomy_level\": \"full_agent\"}";
    const auto run = run_on_terminal({"hello"});
    ASSERT_TRUE(silent.wait_for_accepted(1, std::chrono::seconds(30))) << run->output();
    run->type("\x03");
    // Well inside the 5 s a window probe may wait for its answer.
    EXPECT_EQ(run->wait_exit(std::chrono::seconds(3)), 130) << run->output();
    EXPECT_EQ(silent.accepted(), 1) << "no request after Ctrl+C";
}

// The safety net: a git hook that the stop cannot end holds the turn, and a
// second Ctrl+C quits at once without waiting for it.
TEST_F(AgentCliRun, ASecondCtrlCQuitsWhenTheStopCannotEndTheTurn) {
    ASSERT_EQ(std::system(("git init -q '" + project.path().string() + "'").c_str()), 0);
    const auto hook = project.path() / ".git" / "hooks" / "pre-commit";
    const auto pid_file = project.path() / ".git" / "hook.pid";
    std::ofstream(hook) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".tmp'\nmv '" << pid_file.string()
                        << ".tmp' '" << pid_file.string() << "'\nexec sleep 300\n";
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    server.push(tool_call_text("git_commit", {{"message", "wip"}}));
    server.push("Committed.");
    // The quit leaves the engine's threads behind on purpose; a thread-sanitizer
    // build would otherwise turn that into a failing exit status.
    std::string sanitizer = "report_thread_leaks=0";
    if (const char* given = std::getenv("TSAN_OPTIONS")) sanitizer = std::string(given) + ":" + sanitizer;
    const auto run = run_on_terminal({"--json", "commit it"}, {{"TSAN_OPTIONS", sanitizer},
                                                              {"GIT_AUTHOR_NAME", "t"},
                                                              {"GIT_AUTHOR_EMAIL", "t@example.com"},
                                                              {"GIT_COMMITTER_NAME", "t"},
                                                              {"GIT_COMMITTER_EMAIL", "t@example.com"}});
    ASSERT_TRUE(run->wait_for("? [y/N] ")) << run->output();
    run->type("y\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(run->running()) << run->output();
        run->pump(50);
    }
    pid_t hook_pid = 0;
    std::ifstream(pid_file) >> hook_pid;
    ASSERT_GT(hook_pid, 0);

    const std::size_t before = run->output().size();
    run->type("\x03");
    ASSERT_TRUE(run->wait_for("Stopping", before)) << run->output();
    EXPECT_TRUE(run->running()) << "the hook still holds the turn";
    run->type("\x03");
    EXPECT_EQ(run->wait_exit(), 130) << run->output();
    EXPECT_EQ(::kill(hook_pid, 0), 0) << "it quit without waiting for the hook";
    ::kill(hook_pid, SIGKILL);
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
