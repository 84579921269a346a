#pragma once
// Runs one child process to completion without Qt: argument vector, working
// directory, both output streams captured concurrently, an optional deadline
// and an optional cancel check. The child starts a session of its own, with
// no controlling terminal (nothing it runs can read from or type into the
// caller's terminal), and leads its process group there, so a time-out or a
// cancellation kills everything it started (a backgrounded grandchild holding
// the pipes cannot keep the caller waiting). With a pipe grace, such
// grandchildren may instead outlive the call.

#include "core/unique_fd.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik {

struct ChildProcessOptions {
    // argv[0] is run as given when it holds a "/", else looked up on PATH.
    std::vector<std::string> argv;
    // Empty: the caller's current directory.
    std::string cwd;
    // Seconds; nullopt (or <= 0) waits without limit.
    std::optional<double> timeout;
    // true: standard input is /dev/null; false: inherited from the caller.
    bool null_stdin = false;
    // Variables set (or replaced) on top of the caller's environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Polled about every 100 ms; true kills the process group.
    std::function<bool()> cancel;
    // Seconds to go on reading after the child itself has exited, while
    // processes it left in the background still hold its output pipes. When
    // they pass, the call returns what was read and leaves those processes
    // running (their later output is read and discarded); the time-out and
    // the cancel check still apply until then. nullopt: read until the
    // pipes close, as long as the time-out allows.
    std::optional<double> pipe_grace;
    // Non-zero: of each stream keep only the first and the last this many
    // bytes, with a line between them that says how many were left out.
    std::size_t keep_bytes = 0;
};

struct ChildProcessResult {
    enum class Outcome { EXITED, TIMED_OUT, CANCELLED, START_FAILED };
    Outcome outcome = Outcome::EXITED;
    // Exit status, or the negative signal number when a signal ended the child.
    int exit_code = -1;
    std::string out;  // raw bytes
    std::string err;  // raw bytes
    // EXITED while processes of the child's group still held its pipes
    // after the pipe grace; they run on in `process_group`.
    bool left_running = false;
    int process_group = 0;
    // For START_FAILED: the system's message and errno.
    std::string error;
    int error_code = 0;
};

ChildProcessResult run_child_process(const ChildProcessOptions& options);

// A child that stays running while the caller talks to it over its standard
// input and output; started as run_child_process starts one (own session
// and process group, so -pid ends the group). The pipes are non-blocking;
// `timeout`, `cancel`, `pipe_grace` and `keep_bytes` are not used. The
// caller reaps the child.
struct PipedChild {
    int pid = -1;
    UniqueFd in;   // its standard input
    UniqueFd out;  // its standard output
    UniqueFd err;  // its standard error
};
// nullopt when it could not be started; `error` says why.
std::optional<PipedChild> start_piped_child(const ChildProcessOptions& options, std::string& error);

// Full path of an executable file called `name` on PATH, or nullopt.
std::optional<std::string> find_executable(std::string_view name);

// Output bytes as text: each maximal invalid UTF-8 subpart becomes U+FFFD and
// CRLF or a lone CR become LF.
std::string decode_output_text(std::string_view bytes);

}  // namespace brenvik
