// Confined commands, run for real under bubblewrap: what they may write,
// read and reach, that ordinary builds work inside, and that cancelling
// still ends everything they started. The folders live below the build
// tree, not in /tmp, so that the sandbox's private /tmp does not hide them
// by accident. Where bubblewrap cannot work the confined tests are skipped
// (common/sandbox_check.h).

#include "common/sandbox_check.h"
#include "common/scoped_env.h"
#include "common/silent_server.h"
#include "fs_test_util.h"

#include "workspace/child_process.h"
#include "workspace/command_runner.h"
#include "workspace/command_sandbox.h"
#include "workspace/command_sandbox_p.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;
using testing::ScopedEnv;
using testing::SilentServer;

// A folder below the build tree, removed with everything in it.
class ScratchDir {
public:
    // Creates a folder with a unique name, or throws so that no test runs against an empty path.
    ScratchDir() {
        // mkdtemp replaces the six X's in place, so the template has to be a writable string that
        // outlives the call; afterwards it holds the real name.
        std::string templ = (fs::path(BRENVIK_TEST_SCRATCH_DIR) / "sandbox-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
        // Resolves symbolic links, so that paths built from this one can be compared with mount
        // arguments and with what commands print.
        path_ = fs::canonical(templ);
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Copies are forbidden because each copy's destructor would remove the same folder.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets the file's mode to exactly rwx for the owner. Without the execute bit a search of PATH
// would not accept the script as a program.
void write_script(const fs::path& file, const std::string& text) {
    write_bytes(file, text);
    fs::permissions(file, fs::perms::owner_all);
}

// The port of a listener's endpoint ("http://127.0.0.1:PORT/v1").
std::string port_of(const SilentServer& listener) {
    const std::string endpoint = listener.endpoint();
    const std::size_t colon = endpoint.rfind(':');
    return endpoint.substr(colon + 1, endpoint.find('/', colon) - colon - 1);
}

class ConfinedCommand : public ::testing::Test {
protected:
    void SetUp() override {
        BRENVIK_NEED_SANDBOX(sandbox);
        // The text of each planted secret is distinctive because the test that tries to read them
        // searches the output for exactly these words.
        write_bytes(home / ".ssh/id_rsa", "PRIVATE KEY\n");
        write_bytes(runtime / "bus", "session bus\n");  // a socket in life; any file shows the hiding
        write_bytes(home / ".netrc", "machine example.com password hunter2\n");
        fs::create_directories(home / ".cache");
        write_bytes(data / "settings.json", "{\"api_key\": \"sk-secret\"}\n");
        // The git folder has to exist before a command runs: otherwise a write into it could fail
        // for a missing folder and prove nothing about the mount being read-only. The same holds
        // for the outside folder below.
        write_bytes(project / ".git/config", "[core]\n");
        fs::create_directories(project / ".git/hooks");
        fs::create_directories(root.path() / "outside");
    }

    // Runs `command` in the project as `grant` allows; (exit code, output).
    std::pair<int, std::string> run(const std::string& command, const SandboxGrant& grant = {},
                                    std::function<bool()> cancel = {}) {
        // REQUIRED refuses where the sandbox does not work, while AUTO would fall back to an
        // unconfined plan and let these tests run commands on the real system.
        const Confinement confinement = sandbox.plan(CommandSandboxMode::REQUIRED, grant);
        // The plan decides how to confine, the launcher turns it into the words put before the
        // command, and the runner starts both in the project folder with a limit of 30 seconds.
        return runner.run_blocking(command, project.string(), 30.0, std::move(cancel),
                                   sandbox.launcher(confinement, project, project.string()));
    }

    // Declaration order matters. The paths derive from root, and the environment points into it
    // before the sandbox is built. Destruction runs in reverse, so the real HOME is back before
    // the folder is removed.
    ScratchDir root;
    const fs::path home = root.path() / "home";
    const fs::path data = root.path() / "data";
    const fs::path project = root.path() / "project";
    const fs::path runtime = root.path() / "run";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.string()};
    // The data folder is handed over as one of the application's own, which commands must not see.
    CommandSandbox sandbox{{data}};
    CommandRunner runner;
};

TEST_F(ConfinedCommand, WritesOnlyInTheProjectButItsGitFolder) {
    // An empty must_not_exist means there is no path to check. The /tmp row expects success and
    // yet no file afterwards: the command sees its file in the sandbox's private /tmp, while the
    // host's /tmp never gets it.
    const struct {
        const char* command;
        const char* error;     // in the output when it fails; null: it succeeds
        fs::path must_not_exist;
    } cases[] = {
        {"touch ~/x", "Read-only file system", home / "x"},
        {"touch ../outside/x", "Read-only file system", root.path() / "outside/x"},
        {"echo '[alias]' >> .git/config", "Read-only file system", {}},
        {"printf '#!/bin/sh\\n' > .git/hooks/pre-commit", "Read-only file system", project / ".git/hooks/pre-commit"},
        {"touch /tmp/brenvik-sandbox-probe && ls /tmp/brenvik-sandbox-probe", nullptr, "/tmp/brenvik-sandbox-probe"},
        {"mkdir -p build && echo ok > build/out.txt", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto [code, output] = run(c.command);
        if (c.error != nullptr) {
            EXPECT_NE(code, 0);
            // The message matters as well as the exit code, since a command can also fail for
            // reasons unrelated to the sandbox, such as a missing folder.
            EXPECT_NE(output.find(c.error), std::string::npos) << output;
        } else {
            EXPECT_EQ(code, 0) << output;
        }
        if (!c.must_not_exist.empty()) {
            EXPECT_FALSE(fs::exists(c.must_not_exist));
        }
    }
    // Read from outside the sandbox: the refused append left the config as it was, and the allowed
    // build output reached the real project folder.
    EXPECT_EQ(read_bytes(project / ".git/config"), "[core]\n");
    EXPECT_EQ(read_bytes(project / "build/out.txt"), "ok\n");
}

TEST_F(ConfinedCommand, SeesNeitherTheApplicationsFilesNorTheUsersSecrets) {
    // The exit code is not checked, because hiding can take two forms: a file covered by /dev/null
    // reads as empty with success, while a file below an emptied folder is simply missing. Only
    // the absence of the contents counts.
    for (const fs::path& secret : {home / ".ssh/id_rsa", home / ".netrc", data / "settings.json", runtime / "bus"}) {
        SCOPED_TRACE(secret.string());
        const auto [code, output] = run("cat '" + secret.string() + "'");
        EXPECT_EQ(output.find("PRIVATE KEY"), std::string::npos);
        EXPECT_EQ(output.find("hunter2"), std::string::npos);
        EXPECT_EQ(output.find("sk-secret"), std::string::npos);
        EXPECT_EQ(output.find("session bus"), std::string::npos);
    }
    // With two operands ls sorts them and prints a heading for each, with a blank line between, so
    // "data" comes before "home" whatever order they were given in. Exit code 0 shows that both
    // folders exist, and the bare headings that they are empty.
    EXPECT_EQ(run("ls -A ~/.ssh '" + data.string() + "'"),
              std::make_pair(0, data.string() + ":\n\n" + home.string() + "/.ssh:\n"))
        << "hidden under empty folders";
}

TEST_F(ConfinedCommand, ReachesTheNetworkAndTheCachesOnlyWhenGranted) {
    // Listens on the host's loopback. A command in its own network namespace has a separate
    // loopback, so the same address leads nowhere there.
    const SilentServer listener;
    const std::string connect = "python3 -c \"import socket, sys; socket.create_connection(('127.0.0.1', " +
                                port_of(listener) + "), 5)\"";
    // A non-zero code alone could also mean that python3 is missing; the same command succeeding
    // under the two grants below rules that out.
    EXPECT_NE(run(connect).first, 0) << "no network by default";
    EXPECT_EQ(listener.accepted(), 0);
    EXPECT_EQ(run(connect, command_grant("run_command", "network")).first, 0);
    EXPECT_EQ(run(connect, command_grant("install_dependency", "install")).first, 0);
    // Waits for both granted connections, as a client's connect can return before the listener has
    // accepted and counted it.
    EXPECT_TRUE(listener.wait_for_accepted(2));

    EXPECT_NE(run("touch ~/.cache/pip-wheel").first, 0);
    // Network access does not bring write access to the caches; of the grants tried here only the
    // install one does.
    EXPECT_NE(run("touch ~/.cache/pip-wheel", command_grant("run_command", "network")).first, 0);
    EXPECT_EQ(run("touch ~/.cache/pip-wheel", command_grant("install_dependency", "install")).first, 0);
    EXPECT_TRUE(fs::exists(home / ".cache/pip-wheel"));
}

TEST_F(ConfinedCommand, BuildsAndTestsOfASmallProjectWork) {
    // The recipe line needs its tab, and out.txt must not exist yet, or make would consider it up
    // to date and run nothing.
    write_bytes(project / "Makefile", "out.txt:\n\techo built > out.txt\n");
    write_bytes(project / "test_calc.py",
                "import unittest\n\nclass Calc(unittest.TestCase):\n    def test_add(self):\n"
                "        self.assertEqual(1 + 1, 2)\n\nif __name__ == '__main__':\n    unittest.main()\n");
    write_bytes(project / "package.json", R"({"name": "tiny", "version": "1.0.0", "scripts": {"test": "node check.js"}})");
    write_bytes(project / "check.js", "require('fs').writeFileSync('node-ran.txt', 'yes');\n");

    // Not const, unlike in the other tests, because std::tie assigns the later results to the same
    // two variables.
    auto [code, output] = run("make");
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(read_bytes(project / "out.txt"), "built\n");
    // pytest when it is installed, else the same test through unittest.
    std::tie(code, output) = run("if python3 -m pytest --version >/dev/null 2>&1; then python3 -m pytest -q -p "
                                 "no:cacheprovider test_calc.py; else python3 test_calc.py; fi");
    EXPECT_EQ(code, 0) << output;
    // Node is optional on the test machine. Where npm exists, the file written by check.js proves
    // that the script really ran and could write to the project, which a silent exit code 0 would
    // not.
    if (find_executable("npm")) {
        std::tie(code, output) = run("npm test --silent");
        EXPECT_EQ(code, 0) << output;
        EXPECT_EQ(read_bytes(project / "node-ran.txt"), "yes");
    }
}

// Whether a process whose command line holds `marker` is still running.
bool running_with(const std::string& marker) {
    // Arguments in cmdline are separated by NUL bytes, not spaces, so a marker has to lie within
    // one argument: "317.5" is found in a running sleep, "sleep 317.5" would not be. Processes
    // inside the sandbox's own PID namespace are still listed in the host's /proc.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmdline = read_bytes(entry.path() / "cmdline");
        if (cmdline.find(marker) != std::string::npos) return true;
    }
    return false;
}

TEST_F(ConfinedCommand, CancellingEndsEverythingItStarted) {
    // Both sleeps are only known by their odd lengths.
    std::atomic<bool> cancel{false};
    // A second thread is needed because the run blocks until the command ends. It sets cancel even
    // when its 20 seconds pass without a match, so the run is cancelled before its own 30-second
    // limit.
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!running_with("317.25") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        cancel = true;
    });
    // The subshell exits at once and leaves the first sleep orphaned in the background, so ending
    // only the main shell or its direct children would miss it. Neither length is contained in the
    // other, so each sleep is looked up separately.
    const auto [code, output] = run("(sleep 317.5 &) ; sleep 317.25", {}, [&] { return cancel.load(); });
    stopper.join();
    // 130 is the shell convention for an interrupt: 128 plus signal number 2.
    EXPECT_EQ(code, 130);
    EXPECT_EQ(output, "Command cancelled");
    // Killed processes can stay in /proc for a moment after the run returns, so they get up to
    // five seconds to vanish before the checks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((running_with("317.5") || running_with("317.25")) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(running_with("317.5"));
    EXPECT_FALSE(running_with("317.25"));
}

TEST_F(ConfinedCommand, TimeOutsAndExitCodesAreThoseOfTheCommand) {
    // Both streams end up in one output in the order written, and the command's own code 3 passes
    // through the sandbox unchanged.
    EXPECT_EQ(run("echo out; echo err >&2; exit 3"), std::make_pair(3, std::string("out\nerr\n")));
    const Confinement confinement = sandbox.plan(CommandSandboxMode::AUTO, {});
    // Calls the runner directly because the fixture's helper has a fixed 30-second limit. 124 is
    // the code that the timeout utility also uses.
    EXPECT_EQ(runner.run_blocking("sleep 30", project.string(), 0.3, {},
                                  sandbox.launcher(confinement, project, project.string())),
              std::make_pair(124, std::string("Command timed out after 0.3s")));
}

// ---------------------------------------------------------------- detection

TEST(SandboxSupport, SaysWhyBubblewrapCannotBeUsed) {
    ScratchDir bin;
    // PATH holds nothing but this empty folder, so a bubblewrap installed on the machine cannot be
    // found.
    ScopedEnv path("PATH", bin.path().string());
    EXPECT_EQ(probe_sandbox_support().why, "bubblewrap (bwrap) is not installed");

    // Stands in for a bubblewrap that starts but fails. It works with the reduced PATH because the
    // interpreter is given by full path and echo and exit are shell builtins. Its error text is
    // quoted after a "bwrap: " prefix, hence the doubled word expected below.
    write_script(bin.path() / "bwrap", "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
    const SandboxSupport failing = probe_sandbox_support();
    EXPECT_FALSE(failing.works);
    EXPECT_EQ(failing.bwrap, (bin.path() / "bwrap").string());
    EXPECT_NE(failing.why.find("(bwrap: bwrap: setting up uid map: Permission denied)"), std::string::npos)
        << failing.why;

    ::chmod((bin.path() / "bwrap").c_str(), 04755);
    EXPECT_NE(probe_sandbox_support().why.find("is setuid root"), std::string::npos);
}

TEST(SandboxSupport, NamesTheKernelOrAppArmorSettingThatDeniesNamespaces) {
    using detail::SandboxHostFacts;
    // The first three rows each set one kernel setting to its blocking value. The fourth has no
    // readable settings and only the container flag; the last has nothing to blame, so the reason
    // falls back to bubblewrap's own message.
    const struct {
        SandboxHostFacts facts;
        const char* says;
    } cases[] = {
        {{0, 15000, 0, false, "x"}, "kernel.unprivileged_userns_clone is 0"},
        {{1, 0, 0, false, "x"}, "user.max_user_namespaces is 0"},
        {{1, 15000, 1, false, "x"}, "kernel.apparmor_restrict_unprivileged_userns is 1"},
        {{std::nullopt, std::nullopt, std::nullopt, true, "No permissions"},
         "inside a container that does not allow new namespaces (bwrap: No permissions)"},
        {{1, 15000, 0, false, "Creating new namespace failed"},
         "bubblewrap could not start a sandbox (bwrap: Creating new namespace failed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        EXPECT_NE(detail::sandbox_failure_reason(c.facts).find(c.says), std::string::npos);
    }
}

TEST(SandboxPlan, FollowsTheModeAndWhetherTheSandboxWorks) {
    // Counts calls of the injected probe. The broken sandbox is planned for three times below, yet
    // the count must end at 1, so the result is kept after the first probe.
    int probes = 0;
    const CommandSandbox broken({}, [&] {
        ++probes;
        return SandboxSupport{false, "", "bubblewrap (bwrap) is not installed"};
    });
    const CommandSandbox working({}, [] { return SandboxSupport{true, "/usr/bin/bwrap", ""}; });
    using How = Confinement::How;
    // Only AUTO on a broken sandbox warns: the command then runs unconfined without the user
    // having chosen that. OFF is such a choice, and REQUIRED does not run the command at all.
    const struct {
        const CommandSandbox* sandbox;
        CommandSandboxMode mode;
        How how;
        bool warns;
        const char* label;
    } cases[] = {
        {&working, CommandSandboxMode::AUTO, How::SANDBOXED, false, "sandboxed: project writable, no network"},
        {&working, CommandSandboxMode::REQUIRED, How::SANDBOXED, false, "sandboxed: project writable, no network"},
        {&working, CommandSandboxMode::OFF, How::UNCONFINED, false,
         "not sandboxed: the command sandbox is turned off in the settings"},
        {&broken, CommandSandboxMode::AUTO, How::UNCONFINED, true,
         "not sandboxed: the command sandbox does not work here: bubblewrap (bwrap) is not installed"},
        {&broken, CommandSandboxMode::REQUIRED, How::REFUSED, false,
         "refused: the command sandbox does not work here: bubblewrap (bwrap) is not installed"},
        {&broken, CommandSandboxMode::OFF, How::UNCONFINED, false,
         "not sandboxed: the command sandbox is turned off in the settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Confinement plan = c.sandbox->plan(c.mode, {});
        EXPECT_EQ(plan.how, c.how);
        EXPECT_EQ(plan.warns(), c.warns);
        EXPECT_EQ(plan.label(), c.label);
        // The launcher is empty for REFUSED as well as for UNCONFINED, so an empty launcher is no
        // permission to run; a caller has to look at how.
        EXPECT_EQ(c.sandbox->launcher(plan, "/p", "/p").empty(), c.how != How::SANDBOXED);
    }
    EXPECT_EQ(probes, 1) << "found out once";
    EXPECT_EQ(working.plan(CommandSandboxMode::AUTO, command_grant("run_command", "network")).label(),
              "sandboxed: network on");
}

TEST(SandboxArguments, HideWhatHoldsTheProjectBeforeMountingIt) {
    ScratchDir root;
    const fs::path home = root.path() / "home";
    const fs::path project = home / "work/app";
    fs::create_directories(project / ".git");
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / ".npm");
    write_bytes(home / ".netrc", "x");
    // The hidden folders are picked for their positions: one holds the project, the other lies
    // inside it, so no single place in the order would suit both.
    const SandboxLayout layout{project, home, {}, {home / "work", project / ".brenvik"}, {}};
    // Created after the layout, which holds only paths; the folder has to exist by the time the
    // arguments are built, because hidden places that do not exist are left out.
    fs::create_directories(project / ".brenvik");
    // Index at which the words of run appear next to each other in args, or -1. Adding run.size()
    // to i, rather than subtracting it from args.size(), avoids unsigned wrap-around when run is
    // the longer one.
    const auto position = [](const std::vector<std::string>& args, const std::vector<std::string>& run) {
        for (std::size_t i = 0; i + run.size() <= args.size(); ++i) {
            if (std::equal(run.begin(), run.end(), args.begin() + static_cast<std::ptrdiff_t>(i))) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    const std::vector<std::string> args = sandbox_arguments("bwrap", layout, {}, project.string());
    const int holder = position(args, {"--tmpfs", (home / "work").string()});
    const int bind = position(args, {"--bind", project.string(), project.string()});
    const int git = position(args, {"--ro-bind", (project / ".git").string(), (project / ".git").string()});
    const int inside = position(args, {"--tmpfs", (project / ".brenvik").string()});
    // Bubblewrap mounts in argument order, and a later mount covers an earlier one. An empty
    // folder over the holder must therefore come before the project's bind, or it would hide the
    // project; the read-only git folder and the hidden inner folder must come after it, or the
    // writable bind would expose them again.
    EXPECT_TRUE(holder >= 0 && holder < bind && bind < git && git < inside) << holder << bind << git << inside;
    EXPECT_GE(position(args, {"--ro-bind", "/dev/null", (home / ".netrc").string()}), 0) << "a file is covered";
    EXPECT_EQ(position(args, {"--tmpfs", (home / ".aws").string()}), -1) << "only what exists";
    EXPECT_GE(position(args, {"--unshare-net"}), 0);
    EXPECT_EQ(position(args, {"--bind", (home / ".npm").string(), (home / ".npm").string()}), -1);
    // Ends bubblewrap's own options, so the words of the command appended after it cannot be taken
    // for more of them.
    EXPECT_EQ(args.back(), "--");

    // The same layout with an install grant: the network stays shared, and the .npm folder, which
    // the default arguments leave unbound, becomes a writable mount.
    const std::vector<std::string> install =
        sandbox_arguments("bwrap", layout, command_grant("install_dependency", "install"), project.string());
    EXPECT_EQ(position(install, {"--unshare-net"}), -1);
    EXPECT_GE(position(install, {"--bind", (home / ".npm").string(), (home / ".npm").string()}), 0);
}

}  // namespace
}  // namespace brenvik
