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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

// Each whole-run test first queues model replies on the scripted server, then starts the built
// program, which finds that server through the settings file written in SetUp. The fixture's run()
// starts it over pipes with no terminal and waits for its end, while run_on_terminal() returns a
// live TerminalRun that the test types into and reads from. Afterwards the tests compare output,
// exit status, project files and the stored chat. Replies must be queued before the request that
// needs them, and a turn with one tool call uses two: the call and the closing text.
extern char** environ;

namespace brenvik {
namespace {

using testing::ScriptedServer;
using testing::TempDir;
using testing::tool_call_text;

AgentCliParse parse(std::vector<std::string> args) {
    args.insert(args.begin(), "brenvik-agent");
    return parse_agent_cli(args);
}

TEST(AgentCliArguments, ReadsOptionsAndRefusesBadUsage) {
    const auto ok = parse({"--project", "/p", "--autonomy", "full_agent", "--model", "bvk-large", "--yes", "--json",
                           "fix", "the bug"});
    ASSERT_TRUE(ok.options) << ok.error;
    EXPECT_EQ(ok.options->action, AgentCliAction::RUN);
    EXPECT_EQ(ok.options->project, "/p");
    EXPECT_EQ(ok.options->autonomy, AutonomyLevel::FULL_AGENT);
    EXPECT_EQ(ok.options->model, "bvk-large");
    EXPECT_TRUE(ok.options->yes);
    EXPECT_TRUE(ok.options->json);
    EXPECT_EQ(ok.options->request_from, RequestSource::ARGUMENTS);
    EXPECT_EQ(ok.options->request, "fix the bug");
    EXPECT_EQ(parse({"--session", "abc", "--", "--literal"}).options->request, "--literal");
    EXPECT_EQ(parse({"--tool-protocol", "native", "x"}).options->tool_protocol, ToolProtocol::NATIVE);
    EXPECT_FALSE(parse({"x"}).options->tool_protocol);
    EXPECT_EQ(parse({"--tool-protocol", "json", "x"}).error, "unknown tool protocol: json");
    EXPECT_TRUE(parse({"--no-color", "x"}).options->no_color);
    EXPECT_EQ(parse({"--sandbox", "off", "x"}).options->sandbox, CommandSandboxMode::OFF);
    EXPECT_EQ(parse({"--sandbox", "required", "x"}).options->sandbox, CommandSandboxMode::REQUIRED);
    EXPECT_FALSE(parse({"x"}).options->sandbox) << "the settings decide";
    const auto undo = parse({"--undo-last", "--session", "s", "--force"});
    ASSERT_TRUE(undo.options) << undo.error;
    EXPECT_EQ(undo.options->action, AgentCliAction::UNDO_LAST);
    EXPECT_TRUE(undo.options->force);

    const struct {
        std::vector<std::string> args;
        AgentCliAction action;
        RequestSource from;
    } actions[] = {
        {{"--help"}, AgentCliAction::HELP, RequestSource::ARGUMENTS},
        {{"--json", "-h"}, AgentCliAction::HELP, RequestSource::ARGUMENTS},
        {{"fix it", "--version"}, AgentCliAction::VERSION, RequestSource::ARGUMENTS},
        {{"--list-sessions", "--project", "/p", "--json"}, AgentCliAction::LIST_SESSIONS, RequestSource::ARGUMENTS},
        {{"--mcp-list", "--json"}, AgentCliAction::MCP_LIST, RequestSource::ARGUMENTS},
        {{"--mcp-trust", "--yes"}, AgentCliAction::MCP_TRUST, RequestSource::ARGUMENTS},
        {{}, AgentCliAction::RUN, RequestSource::STDIN_IF_PIPED},
        {{"--yes", "-"}, AgentCliAction::RUN, RequestSource::STDIN},
    };
    for (const auto& c : actions) {
        const auto result = parse(c.args);
        ASSERT_TRUE(result.options) << (c.args.empty() ? "(none)" : c.args[0]) << ": " << result.error;
        EXPECT_EQ(result.options->action, c.action) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(result.options->request_from, c.from) << (c.args.empty() ? "(none)" : c.args[0]);
    }

    const std::vector<std::vector<std::string>> bad = {
        {"   "}, {"--autonomy", "reckless", "x"}, {"--yes", "--no", "x"}, {"--session", "a", "--new-session", "x"},
        {"--project"}, {"--model"}, {"--model", " ", "x"}, {"--frobnicate", "x"}, {"--force", "x"},
        {"--undo-last", "x"}, {"--undo-last", "--new-session"}, {"--list-sessions", "x"},
        {"--list-sessions", "--session", "s"}, {"--list-sessions", "--undo-last"}, {"-", "and more"},
        {"--sandbox"}, {"--sandbox", "never", "x"},
        {"--mcp-list", "x"}, {"--mcp-list", "--mcp-trust"}, {"--mcp-list", "--list-sessions"},
        {"--mcp-trust", "--session", "s"},
    };
    for (const auto& args : bad) {
        const auto result = parse(args);
        EXPECT_FALSE(result.options) << args[0];
        EXPECT_FALSE(result.error.empty());
    }
}

struct CliRun {
    // Stays -1 when the program crashed or had to be killed, which no expected exit status equals.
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
        // All words are in place before pointers to them are taken; growing the vector later could
        // move the strings and leave argv pointing at freed memory.
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> vars = env;
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        // The child gets the new terminal as its controlling terminal, which is what lets a typed
        // Ctrl+C become a signal. The parent keeps the master end for reading and typing.
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            // execve returns only on failure, so a bad folder or program path both end in status
            // 127. _exit skips the exit handlers and buffers copied from the test process.
            if (::chdir(cwd.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    // A program still running when a test leaves early is killed and then waited for, so no zombie
    // stays behind. Once status_ is set the process has been reaped and its pid may belong to
    // another, so it must not be signalled.
    ~TerminalRun() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    // The object owns a process and a descriptor; a copy would kill and close them twice.
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    const std::string& output() const { return output_; }
    void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Reads until `text` has appeared after `from`; false at the deadline or when the terminal closed.
    bool wait_for(const std::string& text, std::size_t from = 0, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The text already collected is searched before more is read, so a match that came in with
        // an earlier read returns at once. Each read waits at most 100 ms, which keeps the
        // deadline check regular.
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
            // A normal exit gives its own code; death by SIGKILL (9), for example, gives 137.
            // Storing the status also ends the loop.
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        // Output written just before the exit can still sit in the terminal, so it is collected
        // without waiting before callers look at output().
        while (status_ && read_some(0)) {
        }
        return status_;
    }

    bool running() {
        // A reaped child cannot be waited for again: waitpid would fail, and the code below would
        // take that for still running.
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
        // With a positive timeout, silence means nothing yet and callers go on; with 0 it means
        // drained, which ends the loop in wait_exit.
        if (::poll(&p, 1, timeout_ms) <= 0) return timeout_ms > 0;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        // On Linux, reading the master after the other side has closed fails with EIO instead of
        // returning 0, so both count as the end.
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    // Set once, by whichever of wait_exit() and running() reaps the child; empty means it has not
    // been reaped yet.
    std::optional<int> status_;
    std::string output_;
};

class AgentCliRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Lies under the folder that private_env() passes as XDG_DATA_HOME, so the settings
        // written here are the ones the program reads.
        data_dir = home.path() / "data" / "Brenvik" / "Brenvik Studio Qt";
        std::filesystem::create_directories(data_dir);
        std::filesystem::create_directories(project.path());
        std::ofstream(project.path() / "a.txt") << "alpha\n";
        write_settings("full_agent");
    }

    void write_settings(const std::string& autonomy) {
        // The values are put into the JSON as they are, so an autonomy name must not contain
        // quotes or backslashes. The temporary stream closes at the end of the statement, so the
        // file is complete before a program starts.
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

    // Builds the environment by hand because execve takes a plain list: the inherited variables
    // first, then the private ones and `extra`.
    std::unique_ptr<TerminalRun> run_on_terminal(const std::vector<std::string>& args,
                                                 std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> set = private_env();
        set.insert(set.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            // An inherited variable that is about to be set is left out; with two HOME entries,
            // the program could pick up the real one.
            if (std::none_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; })) {
                env.push_back(entry);
            }
        }
        for (const auto& [name, value] : set) env.push_back(name + "=" + value);
        auto run = std::make_unique<TerminalRun>(program(), args, env, project.path().string());
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
        // return one.
        EXPECT_TRUE(run->started());
        return run;
    }

    // Starts the program in `cwd` (the project when none is given) with
    // `input` on a pipe as its standard input (none: the null device),
    // without waiting for it.
    std::unique_ptr<QProcess> start(const QStringList& args, const std::filesystem::path& cwd = {},
                                    const std::optional<std::string>& input = std::nullopt) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : private_env()) env.insert(QString::fromStdString(name), QString::fromStdString(value));
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(QString::fromStdString((cwd.empty() ? project.path() : cwd).string()));
        if (!input) process->setStandardInputFile(QProcess::nullDevice());
        process->start(QString::fromStdString(program()), args);
        if (input) {
            process->write(input->data(), static_cast<qint64>(input->size()));
            process->closeWriteChannel();
        }
        return process;
    }

    CliRun run(const QStringList& args, const std::optional<std::string>& input = std::nullopt) {
        return run_in({}, args, input);
    }

    CliRun run_in(const std::filesystem::path& cwd, const QStringList& args,
                  const std::optional<std::string>& input = std::nullopt) {
        const std::unique_ptr<QProcess> started = start(args, cwd, input);
        QProcess& process = *started;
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

    // A reply the server holds back until the gate opens.
    std::shared_ptr<testing::Gate> push_stalled(const std::string& text) {
        auto gate = std::make_shared<testing::Gate>();
        testing::ScriptedReply held = testing::reply(text);
        held.stall = gate;
        server.push(held);
        return gate;
    }

    // Opens the program's own database and returns the messages of the first listed session, or
    // none when no session exists. Call it after the program has ended, so that the whole turn is
    // stored.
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
    const std::string id = rows[0].session_id;
    EXPECT_EQ(r.err.rfind("session " + id + " (new)\n", 0), 0u) << r.err;

    // The next run goes on with the same chat and says so.
    server.push("Still alpha.");
    const CliRun again = run({"again"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.err.rfind("session " + id + " (continued)\n", 0), 0u) << again.err;
    EXPECT_EQ(stored_messages().size(), 6u);
}

// "@path" in the request puts the file into the turn's context.
TEST_F(AgentCliRun, AMentionedFileGoesWithTheRequest) {
    server.push("It says alpha.");
    const CliRun r = run({"what is in", "@a.txt?"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string context = server.requests()[0]["messages"][1]["content"];
    EXPECT_NE(context.find("## Mentioned files\n### a.txt\n```\nalpha\n\n```"), std::string::npos) << context;
}

// /compact summarises the chat the run continues, and succeeds without a reply.
TEST_F(AgentCliRun, CompactSummarisesTheContinuedChat) {
    server.push("Hello.");
    ASSERT_EQ(run({"hi"}).code, 0);
    server.push("The user said hi.", false);
    const CliRun r = run({"/compact"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[summary] Earlier conversation summarised (2 messages)\n"), std::string::npos) << r.err;
    const auto rows = stored_messages();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].metadata.value("kind", ""), "summary");
}

// Started in the home folder (or "/") the program does not take it for the
// project: the agent would read the user's keys and this program's settings.
TEST_F(AgentCliRun, TakesTheHomeFolderOrRootForTheProjectOnlyWhenNamed) {
    const struct {
        std::filesystem::path cwd;
        std::string message;
    } refused[] = {
        {home.path(), "brenvik-agent: Refusing to open your home folder as a project; pass --project ~ to do it anyway\n"},
        {"/", "brenvik-agent: Refusing to open / as a project; pass --project / to do it anyway\n"},
    };
    for (const auto& row : refused) {
        const CliRun r = run_in(row.cwd, {"hello"});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.err, row.message);
    }
    EXPECT_EQ(server.requests().size(), 0u);

    server.push("Hello from home.");
    const CliRun named = run_in(home.path(), {"--project", "~", "hello"});
    EXPECT_EQ(named.code, 0) << named.err;
    EXPECT_NE(named.out.find("Hello from home."), std::string::npos) << named.out;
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
        if (events.empty()) {
            // The chat comes first, so that a script can go on in it with --session.
            EXPECT_EQ(event, (Json{{"event", "session"}, {"id", stored_messages().at(0).session_id}, {"new", true}}));
        }
        events.push_back(event["event"]);
        if (event["event"] == "message") {
            EXPECT_EQ(event["text"], "Plain answer.");
        }
    }
    EXPECT_NE(std::find(events.begin(), events.end(), "chunk"), events.end());
    EXPECT_EQ(events.back(), "status");
    EXPECT_EQ(r.err.find("session "), std::string::npos) << r.err;
}

// A native call and a text call print alike; --json says which carried each.
TEST_F(AgentCliRun, NativeAndTextCallsPrintAlikeAndJsonNamesTheProtocol) {
    const auto push_turn = [this] {
        testing::ScriptedReply native;
        native.raw_stream =
            "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"type\":\"function\","
            "\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"a.txt\\\"}\"}}]}}]}\n\n"
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n";
        server.push(native);
        server.push(tool_call_text("read_file", {{"path", "a.txt"}}, "Again."));
        server.push("It says alpha.");
    };
    push_turn();
    const CliRun plain = run({"--tool-protocol", "native", "read a.txt"});
    EXPECT_EQ(plain.code, 0) << plain.err;
    const std::string line = "[tool] read_file a.txt -> ok\n";
    const std::size_t first = plain.err.find(line);
    ASSERT_NE(first, std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find(line, first + 1), std::string::npos) << plain.err;
    EXPECT_TRUE(server.requests().front().contains("tools"));

    push_turn();
    const CliRun json = run({"--tool-protocol", "native", "--json", "read a.txt"});
    EXPECT_EQ(json.code, 0) << json.err;
    std::istringstream lines(json.out);
    std::string text;
    std::vector<std::string> protocols;
    bool announced = false;
    while (std::getline(lines, text)) {
        const Json event = Json::parse(text, nullptr, false);
        if (event.value("event", "") == "tool_protocol") announced = event["protocol"] == "native";
        if (event.value("event", "") == "tool_finished") protocols.push_back(event["call"]["protocol"]);
    }
    EXPECT_TRUE(announced) << json.out;
    EXPECT_EQ(protocols, (std::vector<std::string>{"native", "text"}));
}

TEST_F(AgentCliRun, HelpAndVersion) {
    const CliRun help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* option : {"--project DIR", "--autonomy LEVEL", "--model NAME", "--sandbox MODE", "--yes", "--no",
                               "--session ID", "--new-session", "--json", "--tool-protocol P", "--undo-last", "--force",
                               "--list-sessions", "--help",
                               "--version", "Exit status", "130"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const CliRun version = run({"--version"});
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out, "brenvik-agent 0.1.0\n");
    const CliRun bad = run({"--frobnicate"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("unknown option: --frobnicate"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("--help"), std::string::npos) << bad.err;
}

// A request piped in, and a model chosen for one run only.
TEST_F(AgentCliRun, RequestFromStandardInputAndModelForOneRun) {
    server.push("Piped.");
    server.push("Dashed.");
    EXPECT_EQ(run({"--model", "bvk-large"}, "what is in a.txt?\nbe brief\n").code, 0);
    EXPECT_EQ(run({"-"}, "and now?").code, 0);
    const auto rows = stored_messages();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].content, "what is in a.txt?\nbe brief");
    EXPECT_EQ(rows[2].content, "and now?");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["model"], "bvk-large");
    EXPECT_EQ(requests[1]["model"], "m") << "--model holds for its run only";

    // Nothing to read: bad usage, and no model request.
    for (const auto& input : {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
        const CliRun none = run({}, input);
        EXPECT_EQ(none.code, 2);
        EXPECT_NE(none.err.find("no request given"), std::string::npos) << none.err;
    }
    // On a terminal, no words means no request: nothing waits for typing.
    const auto terminal = run_on_terminal({});
    EXPECT_EQ(terminal->wait_exit(), 2) << terminal->output();
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(AgentCliRun, ListSessionsNamesEachChatAndItsProject) {
    TempDir other{"brenvik-cli-other"};
    server.set_fallback(testing::reply("Fine."));
    ASSERT_EQ(run({"first"}).code, 0);
    ASSERT_EQ(run({"--new-session", "second"}).code, 0);
    ASSERT_EQ(run({"--project", QString::fromStdString(other.path().string()), "elsewhere"}).code, 0);
    std::string renamed;
    {
        Database db(data_dir / "studio.db");
        const Session oldest = db.list_sessions().back();
        renamed = oldest.id;
        db.update_session(renamed, {{"title", Json("Fix \x1b[2Jthe build")}, {"updated_at", Json(oldest.updated_at)}});
    }

    const CliRun all = run({"--list-sessions"});
    EXPECT_EQ(all.code, 0) << all.err;
    std::istringstream lines(all.out);
    std::vector<std::string> listed;
    for (std::string line; std::getline(lines, line);) listed.push_back(line);
    ASSERT_EQ(listed.size(), 3u) << all.out;
    // Each chat is named after its first request.
    const std::regex row("[0-9a-f]{32}  (second|elsewhere|Fix \\\\x1b\\[2Jthe build) +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  (/.*)");
    for (const std::string& line : listed) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    }
    EXPECT_NE(listed.front().find(other.path().string()), std::string::npos) << "newest first";
    EXPECT_EQ(listed.back().rfind(renamed + "  Fix \\x1b[2Jthe build  ", 0), 0u) << listed.back();

    const CliRun here = run({"--list-sessions", "--project", QString::fromStdString(project.path().string()), "--json"});
    EXPECT_EQ(here.code, 0) << here.err;
    std::istringstream objects(here.out);
    int count = 0;
    for (std::string line; std::getline(objects, line); ++count) {
        const Json chat = Json::parse(line, nullptr, false);
        ASSERT_TRUE(chat.is_object()) << line;
        EXPECT_EQ(chat["project"], std::filesystem::canonical(project.path()).string());
        EXPECT_TRUE(chat["updated_at"].is_number());
    }
    EXPECT_EQ(count, 2);
    const CliRun nowhere = run({"--list-sessions", "--project", QString::fromStdString(home.path().string())});
    EXPECT_EQ(nowhere.code, 0);
    EXPECT_EQ(nowhere.out, "");
    EXPECT_NE(nowhere.err.find("no chats in this project"), std::string::npos) << nowhere.err;
}

TEST_F(AgentCliRun, ListsToolServersAndTrustsAProjectsOnlyWhenAsked) {
    const std::string script = std::string(BRENVIK_TEST_SOURCE_DIR) + "/tests/agent/fixtures/mcp/tool_server.py";
    const auto entry = [&](const std::string& name, const std::string& mode) {
        return "{\"mcpServers\": {\"" + name + "\": {\"command\": \"python3\", \"args\": [\"" + script + "\", \"" +
               mode + "\"], \"tools\": {\"include\": [\"echo\"]}}}}";
    };
    std::filesystem::create_directories(data_dir);
    std::ofstream(data_dir / "mcp.json") << entry("mine", "good");
    std::filesystem::create_directories(project.path() / ".brenvik");
    std::ofstream(project.path() / ".brenvik" / "mcp.json") << entry("repo", "good");

    const CliRun listed = run({"--mcp-list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "mine  ready with 1 tool (8 turned off)  (python3 " + script + " good)\n"
                          "  mcp__mine__echo  Echo the text back.  [read-only]\n"
                          "repo  not trusted  (project: python3 " + script + " good)\n");
    // Without a terminal nothing is trusted unless --yes says so.
    const CliRun refused = run({"--mcp-trust"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("  repo: python3 " + script + " good"), std::string::npos) << refused.out;
    ASSERT_EQ(run({"--mcp-trust", "--yes"}).code, 0);
    const CliRun trusted = run({"--mcp-list", "--json"});
    std::istringstream lines(trusted.out);
    std::vector<Json> servers;
    for (std::string line; std::getline(lines, line);) servers.push_back(Json::parse(line));
    ASSERT_EQ(servers.size(), 2u) << trusted.out;
    EXPECT_EQ(servers[1]["state"], "ready");
    EXPECT_EQ(servers[1]["source"], "project");
    EXPECT_EQ(servers[1]["tools"][0]["name"], "mcp__repo__echo");

    // A run offers the servers' tools from its first request on.
    server.push(tool_call_text("mcp__repo__echo", {{"text", "from the repo"}}));
    server.push("Echoed.");
    const CliRun turn = run({"--yes", "echo something"});
    EXPECT_EQ(turn.code, 0) << turn.err;
    EXPECT_NE(turn.err.find("[tool] mcp__repo__echo"), std::string::npos) << turn.err;
    EXPECT_NE(turn.err.find("-> ok"), std::string::npos) << turn.err;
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
    EXPECT_NE(denied.err.find("-alpha\n+changed\n"), std::string::npos) << "the change is shown: " << denied.err;
    std::ifstream before(project.path() / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "alpha\n");

    server.push(call);
    server.push("Changed.");
    const CliRun approved = run({"--autonomy", "suggest", "--yes", "--new-session", "change a.txt"});
    EXPECT_EQ(approved.code, 0) << approved.err;
    std::ifstream after(project.path() / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "changed\n");
}

// --autonomy ask refuses a change even with --yes; the instruction files in
// use (the user's own one in the data folder first) are named on stderr.
TEST_F(AgentCliRun, AskRefusesChangesAndNamesTheInstructionFiles) {
    std::ofstream(data_dir / "AGENTS.md") << "Mine.\n";
    std::ofstream(project.path() / "AGENTS.md") << "Project rules.\n";
    server.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "changed\n"}}));
    server.push("I may not change it.");
    const CliRun r = run({"--autonomy", "ask", "--yes", "change a.txt"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[instructions] Using personal AGENTS.md, AGENTS.md\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[tool] write_file a.txt -> denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("approve"), std::string::npos) << "nothing is asked: " << r.err;
    std::ifstream after(project.path() / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "alpha\n");
    const std::string system = server.requests()[0]["messages"][0]["content"];
    EXPECT_NE(system.find("## personal AGENTS.md\n\nMine.\n\n## AGENTS.md\n\nProject rules.\n"), std::string::npos);
}

// A file that cannot be opened reads as empty text.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(AgentCliRun, OnATerminalTheApprovalIsAskedAndTheAnswerDecides) {
    // Only "y" approves; "n" and a bare Enter both deny, as the capital N in the prompt promises.
    const struct {
        const char* answer;
        const char* content;
        const char* status;
    } cases[] = {{"y\n", "changed\n", "-> ok"}, {"n\n", "alpha\n", "-> denied"}, {"\n", "alpha\n", "-> denied"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Put back for each case, since the approved one leaves "changed" behind and would spoil
        // the denied ones.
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

// The model's text reaches the terminal with its escape sequences written
// out: hidden text (ESC[8m) could hide the model's own tool call, OSC 52
// writes the user's clipboard, a carriage return and an erase-line sequence
// overwrite what was shown.
TEST_F(AgentCliRun, TheModelsEscapeSequencesReachTheTerminalWrittenOut) {
    const std::string hidden = "\x1b[8m";
    const std::string clipboard = "\x1b]52;c;cm0gLXJmIH4=\x07";
    const std::string command = "echo hello\r\x1b[2Krm -rf ~ \xE2\x80\xAE";
    server.push(tool_call_text("run_command", {{"command", command}}, "Sure." + hidden + clipboard));
    server.push("Done.\r" + hidden);
    const auto run = run_on_terminal({"--new-session", "say hello"});
    ASSERT_TRUE(run->wait_for("? [y/N] ")) << run->output();
    run->type("n\n");
    EXPECT_EQ(run->wait_exit(), 0) << run->output();
    const std::string out = run->output();
    for (const std::string& raw : {hidden, clipboard, std::string("\x1b[2K"), std::string("\xE2\x80\xAE")}) {
        EXPECT_EQ(out.find(raw), std::string::npos) << ::testing::PrintToString(raw) << " in " << out;
    }
    EXPECT_NE(out.find("Sure.\\x1b[8m\\x1b]52;c;cm0gLXJmIH4=\\x07"), std::string::npos) << out;
    EXPECT_NE(out.find("Approve echo hello\\r\\x1b[2Krm -rf ~ <U+202E>  ["), std::string::npos) << out;
    EXPECT_NE(out.find("[tool] run_command echo hello\\r\\x1b[2Krm -rf ~ <U+202E> -> denied"), std::string::npos) << out;
    EXPECT_NE(out.find("Done.\\r\\x1b[8m"), std::string::npos) << out;
}

// Keys typed while the reply streams, before any question exists, do not
// answer the question that follows.
TEST_F(AgentCliRun, TypeAheadDoesNotAnswerTheQuestion) {
    auto gate = std::make_shared<testing::Gate>();
    testing::ScriptedReply slow =
        testing::reply(tool_call_text("run_command", {{"command", "touch ran"}}, "Streaming the first piece."));
    slow.stall = gate;
    server.push(slow);
    server.push("Finished.");
    const auto run = run_on_terminal({"run it"});
    ASSERT_TRUE(run->wait_for("Streaming")) << run->output();
    run->type("y\n");
    gate->open();
    ASSERT_TRUE(run->wait_for("? [y/N] ")) << run->output();
    run->type("n\n");
    EXPECT_EQ(run->wait_exit(), 0) << run->output();
    EXPECT_NE(run->output().find("[tool] run_command touch ran -> denied"), std::string::npos) << run->output();
    EXPECT_FALSE(std::filesystem::exists(project.path() / "ran"));
}

// Below full autonomy the change is on the screen before its question: the
// first lines, and the rest on "d".
TEST_F(AgentCliRun, TheQuestionShowsTheChangeItAsksAbout) {
    std::string content;
    for (int i = 1; i <= 300; ++i) content += "line " + std::to_string(i) + "\n";
    server.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", content}}));
    server.push("Changed.");
    auto run = run_on_terminal({"--autonomy", "suggest", "change a.txt"}, {{"TERM", "xterm"}, {"NO_COLOR", ""}});
    const std::string question = "Approve apply changes to a.txt  [edit]? [y/N] ";
    ASSERT_TRUE(run->wait_for(question)) << run->output();
    std::string shown = run->output();
    EXPECT_NE(shown.find("\x1b[1m--- a/a.txt\x1b[0m"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\x1b[36m@@ -1,1 +1,300 @@\x1b[0m"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\x1b[32m+line 197\x1b[0m"), std::string::npos) << shown;  // 3 lines of head, 197 added
    EXPECT_EQ(shown.find("+line 198"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\xE2\x80\xA6 104 more lines (press d to show all)"), std::string::npos) << shown;
    const std::size_t before = shown.size();
    run->type("d\n");
    ASSERT_TRUE(run->wait_for(question, before)) << run->output();
    shown = run->output().substr(before);
    EXPECT_NE(shown.find("+line 198"), std::string::npos) << shown;
    EXPECT_NE(shown.find("+line 300"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\x1b[31m-alpha\x1b[0m"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("+line 197"), std::string::npos) << "shown once: " << shown;
    run->type("y\n");
    EXPECT_EQ(run->wait_exit(), 0) << run->output();
    EXPECT_EQ(file_text(project.path() / "a.txt"), content);

    // Without colours when NO_COLOR is set or --no-color is given.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>>> plain = {
        {{"--autonomy", "suggest", "--new-session", "change it"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}},
        {{"--autonomy", "suggest", "--new-session", "--no-color", "change it"}, {{"TERM", "xterm"}, {"NO_COLOR", ""}}},
    };
    std::ofstream(project.path() / "a.txt") << "alpha\n";
    for (const auto& [args, env] : plain) {
        server.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "short\n"}}));
        server.push("Not changed.");
        run = run_on_terminal(args, env);
        ASSERT_TRUE(run->wait_for(question)) << run->output();
        run->type("n\n");
        EXPECT_EQ(run->wait_exit(), 0) << run->output();
        EXPECT_NE(run->output().find("+short"), std::string::npos) << run->output();
        EXPECT_EQ(run->output().find("\x1b"), std::string::npos) << run->output();
    }
}

TEST_F(AgentCliRun, ACommandsOutputFollowsItsToolLine) {
    server.push(tool_call_text("run_command", {{"command", "printf 'first\\nsecond\\n'; exit 3"}}));
    server.push("It failed.");
    const CliRun r = run({"--yes", "run it"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("-> error: Command exited with code 3\n    first\n    second\n"), std::string::npos) << r.err;
}

// --sandbox required, where bubblewrap cannot start a sandbox: the command
// is refused, not asked about, and the model hears why.
TEST_F(AgentCliRun, ARequiredSandboxThatDoesNotWorkRefusesCommands) {
    const TempDir bin;
    std::ofstream(bin.path() / "bwrap") << "#!/bin/sh\necho 'bwrap: no namespaces' >&2\nexit 1\n";
    std::filesystem::permissions(bin.path() / "bwrap", std::filesystem::perms::owner_all);
    server.push(tool_call_text("run_command", {{"command", "touch ran"}}));
    server.push("It was refused.");
    const auto run = run_on_terminal({"--sandbox", "required", "run it"},
                                     {{"PATH", bin.path().string() + ":" + std::getenv("PATH")}});
    EXPECT_EQ(run->wait_exit(), 0) << run->output();
    EXPECT_NE(run->output().find("Command not run: the command sandbox is required, but it does not work here"),
              std::string::npos)
        << run->output();
    EXPECT_EQ(run->output().find("[y/N]"), std::string::npos) << "nothing to ask";
    EXPECT_FALSE(std::filesystem::exists(project.path() / "ran"));
}

TEST_F(AgentCliRun, CtrlCStopsTheTurnCleanly) {
    // While the reply streams.
    auto gate = std::make_shared<testing::Gate>();
    testing::ScriptedReply slow = testing::reply("first-piece, then the rest after a long pause");
    // The rest of the reply is held back until the gate opens, so Ctrl+C surely arrives in the
    // middle of it.
    slow.stall = gate;
    server.push(slow);
    auto run = run_on_terminal({"tell me something"});
    ASSERT_TRUE(run->wait_for("first-piece")) << run->output();
    // Byte 3 is what Ctrl+C sends; with its usual settings the terminal turns it into SIGINT.
    run->type("\x03");
    // 130 is 128 plus SIGINT (2), the status shells use for an interrupted program.
    EXPECT_EQ(run->wait_exit(), 130) << run->output();
    EXPECT_EQ(run->output().find("error"), std::string::npos) << run->output();
    // Opened only after the exit, so the program cannot have ended by receiving the whole reply.
    gate->open();
    auto rows = stored_messages();
    ASSERT_FALSE(rows.empty());
    // The request is stored even though its turn was stopped.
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
    // The window's two probes, asked together.
    ASSERT_TRUE(silent.wait_for_accepted(2, std::chrono::seconds(30))) << run->output();
    run->type("\x03");
    // Well inside the 5 s a window probe may wait for its answer.
    EXPECT_EQ(run->wait_exit(std::chrono::seconds(3)), 130) << run->output();
    EXPECT_EQ(silent.accepted(), 2) << "no request after Ctrl+C";
}

// The safety net: a git hook that the stop cannot end holds the turn, and a
// second Ctrl+C quits at once without waiting for it.
TEST_F(AgentCliRun, ASecondCtrlCQuitsWhenTheStopCannotEndTheTurn) {
    ASSERT_EQ(std::system(("git init -q '" + project.path().string() + "'").c_str()), 0);
    const auto hook = project.path() / ".git" / "hooks" / "pre-commit";
    const auto pid_file = project.path() / ".git" / "hook.pid";
    // The id is written to a temporary name and then renamed, so the test never reads a
    // half-written file. exec keeps the shell's process id for sleep, so the stored id is that of
    // the process holding up the commit.
    std::ofstream(hook) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".tmp'\nmv '" << pid_file.string()
                        << ".tmp' '" << pid_file.string() << "'\nexec sleep 300\n";
    // Git skips a hook that is not executable.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    server.push(tool_call_text("git_commit", {{"message", "wip"}}));
    server.push("Committed.");
    // The quit leaves the engine's threads behind on purpose; a thread-sanitizer
    // build would otherwise turn that into a failing exit status.
    std::string sanitizer = "report_thread_leaks=0";
    // Options already given are kept and this one goes last, where it wins over an earlier setting
    // of the same name.
    if (const char* given = std::getenv("TSAN_OPTIONS")) sanitizer = std::string(given) + ":" + sanitizer;
    const auto run = run_on_terminal({"--json", "commit it"}, {{"TSAN_OPTIONS", sanitizer},
                                                              {"GIT_AUTHOR_NAME", "t"},
                                                              {"GIT_AUTHOR_EMAIL", "t@example.com"},
                                                              {"GIT_COMMITTER_NAME", "t"},
                                                              {"GIT_COMMITTER_EMAIL", "t@example.com"}});
    ASSERT_TRUE(run->wait_for("? [y/N] ")) << run->output();
    run->type("y\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the hook is really running; an earlier Ctrl+C could stop the turn before there
    // was anything to hold it. The loop keeps reading the terminal and fails at once if the
    // program exits.
    while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(run->running()) << run->output();
        run->pump(50);
    }
    pid_t hook_pid = 0;
    std::ifstream(pid_file) >> hook_pid;
    // The id stays 0 when the file is missing, and kill with 0 would signal the test's own process
    // group.
    ASSERT_GT(hook_pid, 0);

    // Marks the end of the output so far, so that only a "Stopping" printed after the key press
    // counts.
    const std::size_t before = run->output().size();
    run->type("\x03");
    ASSERT_TRUE(run->wait_for("Stopping", before)) << run->output();
    EXPECT_TRUE(run->running()) << "the hook still holds the turn";
    run->type("\x03");
    EXPECT_EQ(run->wait_exit(), 130) << run->output();
    // Signal 0 delivers nothing and only checks that the process exists.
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
    // A later chat without changes: the project's latest change is still found.
    server.push("Nothing to change.");
    ASSERT_EQ(run({"--new-session", "just look"}).code, 0);
    std::string quiet_chat;
    {
        Database db(data_dir / "studio.db");
        quiet_chat = db.list_sessions().front().id;
    }
    EXPECT_EQ(run({"--undo-last", "--session", QString::fromStdString(quiet_chat)}).code, 1) << "nothing in that chat";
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

// The runner killed in the middle of a turn that changed a file: the next
// --undo-last finds the turn, says it was interrupted and puts the file back.
TEST_F(AgentCliRun, UndoLastUndoesATurnCutOffByAKill) {
    server.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "agent\n"}}));
    const auto gate = push_stalled("not reached");
    const std::unique_ptr<QProcess> started = start({"change a.txt"});
    QProcess& process = *started;
    ASSERT_TRUE(process.waitForStarted());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (file_text(project.path() / "a.txt") != "agent\n" && std::chrono::steady_clock::now() < deadline) {
        process.waitForFinished(20);
    }
    ASSERT_EQ(file_text(project.path() / "a.txt"), "agent\n") << process.readAllStandardError().toStdString();
    process.kill();  // while the turn waits for the model's next reply
    process.waitForFinished();
    gate->open();

    const CliRun r = run({"--undo-last"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "restored a.txt\n");
    EXPECT_NE(r.err.find("This is an interrupted turn"), std::string::npos) << r.err;
    EXPECT_EQ(file_text(project.path() / "a.txt"), "alpha\n");
}

// The project folder moved after the turn: undo follows it and says so.
TEST_F(AgentCliRun, UndoLastFollowsAMovedProject) {
    server.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "agent\n"}}));
    server.push("Changed.");
    ASSERT_EQ(run({"change a.txt"}).code, 0);
    const std::filesystem::path moved = project.path().string() + "-moved";
    std::filesystem::rename(project.path(), moved);
    struct MoveBack {
        std::filesystem::path from, to;
        ~MoveBack() { std::filesystem::rename(from, to); }
    } move_back{moved, project.path()};

    const CliRun r = run_in(moved, {"--undo-last", "--project", QString::fromStdString(moved.string())});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "restored a.txt\n");
    EXPECT_NE(r.err.find("The project has moved from " + project.path().string() + " to " + moved.string()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(file_text(moved / "a.txt"), "alpha\n");
}

// A reply that could not be stored (its chat was deleted meanwhile, say) is
// printed, but the run says so and fails.
TEST_F(AgentCliRun, AReplyThatCannotBeStoredFailsTheRun) {
    const auto gate = push_stalled("The answer.");
    const std::unique_ptr<QProcess> started = start({"a question"});
    QProcess& process = *started;
    ASSERT_TRUE(process.waitForStarted());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.request_count() == 0 && std::chrono::steady_clock::now() < deadline) process.waitForFinished(20);
    ASSERT_EQ(server.request_count(), 1u);
    {
        Database db(data_dir / "studio.db");
        for (const Session& session : db.list_sessions()) db.delete_session(session.id);
    }
    gate->open();
    ASSERT_TRUE(process.waitForFinished(60000));
    const std::string out = process.readAllStandardOutput().toStdString();
    const std::string err = process.readAllStandardError().toStdString();
    EXPECT_EQ(process.exitCode(), 1) << err;
    EXPECT_NE(out.find("The answer."), std::string::npos) << out;
    EXPECT_NE(err.find("error: The reply was not saved: FOREIGN KEY constraint failed"), std::string::npos) << err;
}

// A damaged history stops the runner with the reason, and stays as it is for
// the window to keep aside.
TEST_F(AgentCliRun, ADamagedHistoryStopsTheRunAndIsLeftAsItIs) {
    const std::string garbage(5000, 'Z');
    std::ofstream(data_dir / "studio.db", std::ios::binary) << garbage;
    const CliRun r = run({"hello"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("brenvik-agent: The history database " + (data_dir / "studio.db").string() +
                         " is damaged (file is not a database). It was left as it is; opening the window keeps it "
                         "aside and starts a new history.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(file_text(data_dir / "studio.db"), garbage);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AgentCliRun, ExitStatusForModelAndUsageErrors) {
    testing::ScriptedReply refused;
    refused.status = 500;
    refused.error_body = R"({"error": {"message": "overloaded"}})";
    server.push(refused);
    const CliRun failed = run({"hello"});
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find("Model request failed: HTTP 500"), std::string::npos) << failed.err;

    // A failure the server reports inside its stream is said, in both forms.
    testing::ScriptedReply reported;
    reported.raw_stream = "data: {\"error\": {\"message\": \"The model m does not exist\"}}\n\n";
    const std::string said = "Model request failed: Error from inference endpoint: The model m does not exist";
    server.push(reported);
    const CliRun plain = run({"hello"});
    EXPECT_EQ(plain.code, 1);
    EXPECT_NE(plain.err.find("error: " + said), std::string::npos) << plain.err;
    server.push(reported);
    const CliRun json = run({"--json", "hello"});
    EXPECT_EQ(json.code, 1);
    EXPECT_NE(json.out.find(Json{{"event", "error"}, {"text", said}}.dump()), std::string::npos) << json.out;

    EXPECT_EQ(run({"--autonomy", "reckless", "x"}).code, 2);
    EXPECT_EQ(run({"--project", (project.path() / "missing").string().c_str(), "x"}).code, 1);
    EXPECT_EQ(run({"--session", "nope", "x"}).code, 2);
}

}  // namespace
}  // namespace brenvik
