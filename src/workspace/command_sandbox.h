#pragma once
// How the agent's commands are confined. Each runs under bubblewrap: the
// whole file system read-only, the project folder writable but its .git,
// /tmp and /dev/shm private, /dev and /proc of its own, the application's
// folders and the user's secret stores hidden under empty folders, its own
// process namespace and session, and no network unless it was granted. The
// user's own commands (terminal, Run, Build) never come here.
//
// Whether bubblewrap works on this machine is found out once per sandbox
// object (the application has one) and the answer kept.

#include "core/settings.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// Whether bubblewrap can confine commands here, and if not, why.
struct SandboxSupport {
    bool works = false;
    std::string bwrap;  // the program found on PATH, when found
    std::string why;    // when it does not work, for the user: "bubblewrap (bwrap) is not installed"
};

// Looks for bwrap on PATH and starts one confined `true` with it.
SandboxSupport probe_sandbox_support();

// What a command may do beyond the project folder.
struct SandboxGrant {
    bool network = false;
    // The build caches of the home folder (~/.cache, ~/.npm, …) writable.
    bool caches = false;
    // The network was granted because the command needs it (not because
    // it is an install): its approval says so.
    bool asks_network = false;
};

// The grant of an agent command: installs (install_dependency, or a command
// in the "install" category) have the network and the build caches; a
// command in the "network" category has the network; nothing else has either.
SandboxGrant command_grant(std::string_view tool, std::string_view category);

// How one command will run; set on its approval and followed by the runner.
struct Confinement {
    enum class How { SANDBOXED, UNCONFINED, REFUSED };
    How how = How::UNCONFINED;
    SandboxGrant grant;
    // Unconfined or refused because the sandbox does not work here: why.
    // Empty for a sandboxed command and when the user turned the sandbox off.
    std::string why;

    // Unconfined for want of a working sandbox: it is never run without
    // the user seeing why.
    bool warns() const { return how == How::UNCONFINED && !why.empty(); }
    // One line for the approval: "sandboxed: project writable, no network",
    // "sandboxed: network on", "not sandboxed: …".
    std::string label() const;
};

// The places a confined command sees differently.
struct SandboxLayout {
    std::filesystem::path project;  // writable (empty: nothing is)
    std::filesystem::path home;     // whose secret stores and caches are meant
    // The user's runtime folder ($XDG_RUNTIME_DIR): its session bus and
    // keyring sockets are hidden, as the keyring would answer through them.
    std::filesystem::path runtime;
    // Hidden under empty folders: the application's data, settings and
    // checkpoints.
    std::vector<std::filesystem::path> hidden;
    // Read-only although in the project: the folders git runs hooks from.
    std::vector<std::filesystem::path> read_only;
};

// The build caches of a home folder that installs may write.
inline constexpr std::string_view BUILD_CACHES[] = {".cache", ".npm", ".cargo/registry", ".m2"};

// The argument vector that starts a command under `bwrap` with `layout` and
// `grant`, working in `cwd`, up to and including the "--" after which the
// command's own argument vector follows. Only places that exist are mounted.
std::vector<std::string> sandbox_arguments(const std::string& bwrap, const SandboxLayout& layout,
                                           const SandboxGrant& grant, const std::string& cwd);

class CommandSandbox {
public:
    using Probe = std::function<SandboxSupport()>;

    // `hidden`: the application's own folders. `probe` answers whether the
    // sandbox works (asked once, on first need).
    explicit CommandSandbox(std::vector<std::filesystem::path> hidden, Probe probe = probe_sandbox_support);

    // Probes on the first call (any thread); later calls give the same answer.
    const SandboxSupport& support() const;

    // How a command with `grant` runs in `mode`.
    Confinement plan(CommandSandboxMode mode, const SandboxGrant& grant) const;

    // What goes before the command's argument vector to run it as `confinement`
    // says, in `project` and `cwd`, with `read_only` (folders of the project)
    // kept read-only: empty when it runs unconfined.
    std::vector<std::string> launcher(const Confinement& confinement, const std::filesystem::path& project,
                                      const std::string& cwd,
                                      const std::vector<std::filesystem::path>& read_only = {}) const;

    const std::vector<std::filesystem::path>& hidden() const { return hidden_; }

private:
    std::vector<std::filesystem::path> hidden_;
    Probe probe_;
    mutable std::once_flag probed_;
    mutable SandboxSupport support_;
};

}  // namespace brenvik
