/*
 * Decides how an agent command is confined and builds the bwrap argument vector that does it. A
 * CommandSandbox probes the machine once, and plan() combines that kept answer with the user's
 * mode and the command's grant into a Confinement. launcher() then turns a sandboxed Confinement
 * into the arguments that go before the command. The probe and the real commands share
 * sandbox_arguments(), so the trial exercises the same base mounts and namespaces. The order of
 * the mounts matters throughout, because bwrap applies them in the order given and a later one
 * covers an earlier one.
 */
#include "workspace/command_sandbox.h"

#include "core/home_folder.h"
#include "core/logging.h"
#include "workspace/child_process.h"
#include "workspace/command_sandbox_p.h"
#include "workspace/fs_util.h"
#include "workspace/secret_stores.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

namespace brenvik {

namespace fs = std::filesystem;

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.services.command_sandbox");
    return instance;
}

// Seconds the trial sandbox may take to start and run `true`.
constexpr double PROBE_TIMEOUT_SECONDS = 10.0;

// A knob this kernel does not have cannot be opened, so the read fails and gives nullopt.
// sandbox_failure_reason() then passes over it instead of taking it for 0.
std::optional<long> read_knob(const char* path) {
    std::ifstream in(path);
    long value = 0;
    if (in >> value) return value;
    return std::nullopt;
}

// Only shapes the wording of a failure; it does not decide whether the sandbox is tried.
bool in_container() {
    std::error_code ec;
    if (fs::exists("/.dockerenv", ec) || fs::exists("/run/.containerenv", ec)) return true;
    const char* container = std::getenv("container");
    return container != nullptr && *container != '\0';
}

// Without a newline, find() gives npos and substr() takes the whole text. The cut at 300 bytes
// keeps the message short enough to show to the user.
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > 300) line.resize(300);
    return line;
}

// The error_code overloads here and in is_dir() do not throw: a path that cannot be examined
// counts as absent and is then not mounted.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// A tmpfs can only be mounted on a folder, so anything else, such as a file or a socket, is
// covered with /dev/null instead and reads as empty.
void hide(std::vector<std::string>& args, const fs::path& path) {
    if (!present(path)) return;  // nothing to hide, and no place to mount on in a read-only tree
    if (is_dir(path)) {
        args.insert(args.end(), {"--tmpfs", path.string()});
    } else {
        args.insert(args.end(), {"--ro-bind", "/dev/null", path.string()});
    }
}

}  // namespace

namespace detail {

// The first matching cause wins, from the hardest limit to the vaguest. With max_user_namespaces 0
// and apparmor_restrict 1, only the kernel limit is reported. A fact that is nullopt never
// matches.
std::string sandbox_failure_reason(const SandboxHostFacts& facts) {
    if (facts.max_user_namespaces && *facts.max_user_namespaces == 0) {
        return "the kernel allows no user namespaces (user.max_user_namespaces is 0)";
    }
    if (facts.unprivileged_userns_clone && *facts.unprivileged_userns_clone == 0) {
        return "the kernel denies user namespaces to unprivileged users (kernel.unprivileged_userns_clone is 0)";
    }
    if (facts.apparmor_restrict && *facts.apparmor_restrict != 0) {
        return "AppArmor denies user namespaces to unprivileged programs "
               "(kernel.apparmor_restrict_unprivileged_userns is 1)";
    }
    std::string why = facts.in_container ? "this runs inside a container that does not allow new namespaces"
                                         : "bubblewrap could not start a sandbox";
    if (!facts.bwrap_error.empty()) why += " (bwrap: " + facts.bwrap_error + ")";
    return why;
}

}  // namespace detail

SandboxSupport probe_sandbox_support() {
    SandboxSupport support;
    const std::optional<std::string> bwrap = find_executable("bwrap");
    if (!bwrap) {
        support.why = "bubblewrap (bwrap) is not installed";
        return support;
    }
    support.bwrap = *bwrap;
    struct stat st {};
    // stat() follows links, so the mode examined is that of the program itself and not of a link
    // on PATH.
    if (::stat(bwrap->c_str(), &st) == 0 && (st.st_mode & S_ISUID) != 0) {
        // A setuid bwrap refuses part of what the sandbox needs, and runs as root.
        support.why = "the bwrap at " + *bwrap + " is setuid root; an unprivileged bubblewrap is needed";
        return support;
    }
    ChildProcessOptions trial;
    // The trial has no project and no grant, so it also tries the network namespace that most
    // confined commands need. Home is passed so that the mounts over the secret stores are tried
    // as well.
    trial.argv = sandbox_arguments(*bwrap, SandboxLayout{{}, home_folder(), {}, {}, {}}, SandboxGrant{}, "/");
    trial.argv.emplace_back("/bin/true");
    trial.timeout = PROBE_TIMEOUT_SECONDS;
    trial.null_stdin = true;
    trial.keep_bytes = 4096;
    const ChildProcessResult result = run_child_process(trial);
    if (result.outcome == ChildProcessResult::Outcome::EXITED && result.exit_code == 0) {
        support.works = true;
        return support;
    }
    // The facts are gathered only after a failed trial: they explain the failure and do not
    // predict it.
    detail::SandboxHostFacts facts;
    facts.unprivileged_userns_clone = read_knob("/proc/sys/kernel/unprivileged_userns_clone");
    facts.max_user_namespaces = read_knob("/proc/sys/user/max_user_namespaces");
    facts.apparmor_restrict = read_knob("/proc/sys/kernel/apparmor_restrict_unprivileged_userns");
    facts.in_container = in_container();
    switch (result.outcome) {
        case ChildProcessResult::Outcome::EXITED:
            facts.bwrap_error = first_line(decode_output_text(result.err));
            // bwrap or the trial command may fail without writing a word, and the exit code is
            // then all there is to report.
            if (facts.bwrap_error.empty()) facts.bwrap_error = "exit code " + std::to_string(result.exit_code);
            break;
        case ChildProcessResult::Outcome::TIMED_OUT:
            // The text spells out PROBE_TIMEOUT_SECONDS, so the two must change together.
            facts.bwrap_error = "it did not finish within 10 s";
            break;
        case ChildProcessResult::Outcome::START_FAILED:
            facts.bwrap_error = result.error;
            break;
        case ChildProcessResult::Outcome::CANCELLED:
            break;
    }
    // As root the namespace knobs do not apply; bwrap's own words say more.
    if (::geteuid() == 0) facts.unprivileged_userns_clone = facts.apparmor_restrict = std::nullopt;
    support.why = detail::sandbox_failure_reason(facts);
    return support;
}

// Installs are tested first, so install_dependency keeps its caches and leaves asks_network false
// even when its category is "network".
SandboxGrant command_grant(std::string_view tool, std::string_view category) {
    SandboxGrant grant;
    if (tool == "install_dependency" || category == "install") {
        grant.network = true;
        grant.caches = true;
    } else if (category == "network") {
        grant.network = true;
        grant.asks_network = true;
    }
    return grant;
}

std::string Confinement::label() const {
    switch (how) {
        case How::SANDBOXED:
            return grant.network ? "sandboxed: network on" : "sandboxed: project writable, no network";
        case How::REFUSED:
            return "refused: the command sandbox does not work here: " + why;
        case How::UNCONFINED:
            break;
    }
    // UNCONFINED breaks out of the switch to here. An empty `why` means plan() returned early for
    // mode OFF.
    return why.empty() ? "not sandboxed: the command sandbox is turned off in the settings"
                       : "not sandboxed: the command sandbox does not work here: " + why;
}

// Starts from the whole root read-only, then lays exceptions over it: hidden folders that hold the
// project, the project, the caches, .git, the read-only folders, and last the other hidden places.
// Moving a step can uncover what a later mount was meant to cover.
std::vector<std::string> sandbox_arguments(const std::string& bwrap, const SandboxLayout& layout,
                                           const SandboxGrant& grant, const std::string& cwd) {
    std::vector<std::string> args{bwrap,   "--ro-bind", "/",     "/",       "--dev",     "/dev",
                                  "--proc", "/proc",    "--tmpfs", "/tmp", "--tmpfs", "/dev/shm"};
    std::vector<fs::path> hidden = layout.hidden;
    if (!layout.home.empty()) {
        for (std::string_view store : HOME_SECRET_STORES) hidden.push_back(layout.home / fs::path(store));
    }
    if (!layout.runtime.empty()) {
        hidden.push_back(layout.runtime / "bus");
        hidden.push_back(layout.runtime / "keyring");
    }
    // is_within() compares component by component, so "." and ".." have to be folded first.
    const fs::path project = layout.project.empty() ? fs::path() : layout.project.lexically_normal();
    // A hidden folder that holds the project is hidden first, so that the
    // project's own mount shows through it; the rest after, so that what
    // lies in the project is hidden too.
    std::vector<fs::path> after;
    for (const fs::path& path : hidden) {
        // With the project at /d/app/p, a hidden /d/app is covered now and the project is bound
        // over it below. A hidden /d/app/p/keys goes to `after`, or the project's bind would show
        // it again.
        if (!project.empty() && fs_util::is_within(path.lexically_normal(), project)) {
            hide(args, path);
        } else {
            after.push_back(path);
        }
    }
    if (!project.empty() && is_dir(project)) {
        args.insert(args.end(), {"--bind", project.string(), project.string()});
    }
    if (grant.caches && !layout.home.empty()) {
        for (std::string_view cache : BUILD_CACHES) {
            const fs::path path = layout.home / fs::path(cache);
            // A missing cache is skipped, since bwrap cannot bind a source that does not exist.
            if (is_dir(path)) args.insert(args.end(), {"--bind", path.string(), path.string()});
        }
    }
    // Commits go through the git tools, outside; a command must not plant a
    // hook or change the repository's configuration.
    if (!project.empty() && present(project / ".git")) {
        // Has to follow the project's writable bind, which would otherwise cover it. A .git that
        // is a file, as in a git worktree, is bound the same way.
        const std::string git = (project / ".git").string();
        args.insert(args.end(), {"--ro-bind", git, git});
    }
    for (const fs::path& path : layout.read_only) {
        if (is_dir(path)) args.insert(args.end(), {"--ro-bind", path.string(), path.string()});
    }
    for (const fs::path& path : after) hide(args, path);
    // When the first process of a PID namespace ends, the kernel kills the rest of it, so nothing
    // the command started outlives the sandbox. The new session takes away the controlling
    // terminal.
    args.insert(args.end(), {"--unshare-pid", "--new-session", "--die-with-parent"});
    if (!grant.network) args.emplace_back("--unshare-net");
    if (!cwd.empty()) args.insert(args.end(), {"--chdir", cwd});
    // Ends bwrap's own options, so that a command beginning with a dash is not read as one.
    args.emplace_back("--");
    return args;
}

CommandSandbox::CommandSandbox(std::vector<fs::path> hidden, Probe probe)
    : hidden_(std::move(hidden)), probe_(std::move(probe)) {}

const SandboxSupport& CommandSandbox::support() const {
    // Threads that arrive during the probe wait for its result. If the probe throws, the flag
    // stays unset and the next call probes again. Afterwards support_ no longer changes, so the
    // returned reference can be read without a lock.
    std::call_once(probed_, [this] {
        support_ = probe_ ? probe_() : SandboxSupport{false, "", "no way to start a sandbox was given"};
        if (support_.works) {
            log()->debug("agent commands run under {}", support_.bwrap);
        } else {
            log()->warn("the command sandbox does not work here: {}", support_.why);
        }
    });
    return support_;
}

Confinement CommandSandbox::plan(CommandSandboxMode mode, const SandboxGrant& grant) const {
    Confinement confinement;
    confinement.grant = grant;
    // Returns before support(), so a user who turned the sandbox off never pays for the probe.
    if (mode == CommandSandboxMode::OFF) return confinement;
    const SandboxSupport& here = support();
    if (here.works) {
        confinement.how = Confinement::How::SANDBOXED;
    } else {
        // Without a working sandbox, REQUIRED refuses the command and any other mode lets it run
        // unconfined. `why` is set in both cases, which makes warns() true for the unconfined one.
        confinement.how = mode == CommandSandboxMode::REQUIRED ? Confinement::How::REFUSED : Confinement::How::UNCONFINED;
        confinement.why = here.why;
    }
    return confinement;
}

std::vector<std::string> CommandSandbox::launcher(const Confinement& confinement, const fs::path& project,
                                                  const std::string& cwd,
                                                  const std::vector<fs::path>& read_only) const {
    // REFUSED gives an empty launcher too, just like UNCONFINED, so the caller must check for a
    // refusal before it runs anything.
    if (confinement.how != Confinement::How::SANDBOXED) return {};
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return sandbox_arguments(
        support().bwrap,
        SandboxLayout{project, home_folder(), runtime != nullptr ? runtime : "", hidden_, read_only},
        confinement.grant, cwd);
}

}  // namespace brenvik
