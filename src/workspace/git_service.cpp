/*
 * Runs git as a child process and turns its exit code and output into optional texts, status
 * entries or (success, message) pairs. Each git run goes through _run, which reports its own
 * failures as exit code -1, so callers need only test the exit code. Operations first ask is_repo,
 * itself a git run, so one call may start several processes. Reads wrap their arguments in
 * read_only, while init, add and commit pass them plain. Only the root path is kept between calls.
 */
#include "workspace/git_service.h"

#include "core/logging.h"
#include "core/text.h"
#include "workspace/child_process.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <system_error>

namespace brenvik {
namespace {

const auto& git_log() {
    static const auto instance = logger("brenvik_studio.services.git_service");
    return instance;
}
const char* const NOT_A_REPO = "Not a git repository.";

std::string trim(std::string_view text) { return std::string(trim_ascii(text)); }

std::string strip_trailing_newlines(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string or_default(const std::string& text, const char* fallback) {
    return text.empty() ? std::string(fallback) : text;
}

// A repository's own config (a project unpacked from an archive, or one the
// agent could edit) must not make a mere look run a command: no file-system
// monitor, no hooks, no external diff tool and no text conversion driver.
std::vector<std::string> read_only(std::vector<std::string> args) {
    // The -c settings are options of git itself and must come before the subcommand, so they start
    // the list and `args` follows.
    std::vector<std::string> out{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
    if (!args.empty() && (args.front() == "diff" || args.front() == "log")) {
        // Placed right after the subcommand, ahead of a possible "--", behind which git would take
        // them for paths. Other subcommands do not get them, as these are options of the diff
        // machinery.
        args.insert(args.begin() + 1, {"--no-ext-diff", "--no-textconv"});
    }
    out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return out;
}

}  // namespace

GitService::GitService(std::filesystem::path root) : root_(std::move(root)) {}

bool GitService::_git_available() {
    return find_executable("git").has_value();
}

// A missing program, a timeout and a failed start all give exit code -1 with the reason in `err`,
// so callers can show `err` whatever went wrong. A non-zero exit of git itself is returned
// unlogged.
GitRunResult GitService::_run(const std::vector<std::string>& args, double timeout) const {
    const auto git = find_executable("git");
    if (!git) return {-1, "", "git executable not found on PATH"};

    ChildProcessOptions options;
    options.argv.reserve(args.size() + 1);
    options.argv.push_back(*git);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = root_.string();
    options.timeout = timeout;
    options.null_stdin = true;
    options.env = {{"GIT_TERMINAL_PROMPT", "0"}};
    const ChildProcessResult result = run_child_process(options);

    switch (result.outcome) {
        case ChildProcessResult::Outcome::EXITED:
            return {result.exit_code, decode_output_text(result.out), decode_output_text(result.err)};
        case ChildProcessResult::Outcome::TIMED_OUT:
        case ChildProcessResult::Outcome::CANCELLED: {
            std::string joined;
            for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
            return {-1, "", "git " + joined + " timed out after " + float_text(timeout) + "s"};
        }
        case ChildProcessResult::Outcome::START_FAILED:
            break;
    }
    git_log()->warn("git invocation failed: {}", result.error);
    return {-1, "", result.error};
}

bool GitService::is_repo() const {
    std::error_code ec;
    // The root becomes the child's working directory, so a missing folder is answered here without
    // starting git.
    if (!std::filesystem::exists(root_, ec)) return false;
    const GitRunResult r = _run(read_only({"rev-parse", "--is-inside-work-tree"}));
    // Exit code 0 is not enough: inside a .git folder or a bare repository git succeeds but prints
    // "false".
    return r.exit_code == 0 && trim(r.out) == "true";
}

std::optional<std::string> GitService::status() const {
    if (!is_repo()) return std::nullopt;
    const GitRunResult r = _run(read_only({"status", "--porcelain=v1", "--branch"}));
    if (r.exit_code != 0) return or_default(trim(r.err), "git status failed.");
    // Only the end is stripped, because leading spaces are part of the porcelain columns.
    return strip_trailing_newlines(r.out);
}

std::vector<GitStatusEntry> GitService::status_entries() const {
    std::vector<GitStatusEntry> entries;
    if (!is_repo()) return entries;
    const GitRunResult r = _run(read_only({"status", "--porcelain=v1"}));
    if (r.exit_code != 0) return entries;
    std::size_t start = 0;
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        // A line is two state characters, a space and the path: " M src/a.cpp" gives index " ",
        // worktree "M" and path "src/a.cpp". The output is not trimmed beforehand, since losing a
        // first leading space would shift these columns.
        const std::string line = r.out.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        std::string rest = line.size() > 3 ? line.substr(3) : "";
        const auto arrow = rest.find(" -> ");
        // For "R  a -> b", `rest` is "a -> b" and the arrow is at 1, so the text from 5 on, "b",
        // is kept.
        if (arrow != std::string::npos) rest = rest.substr(arrow + 4);  // rename: the new path
        entries.push_back({trim(rest), line.substr(0, 1), line.size() > 1 ? line.substr(1, 1) : " "});
    }
    return entries;
}

std::optional<std::string> GitService::diff(const std::optional<std::string>& path, bool staged) const {
    if (!is_repo()) return std::nullopt;
    std::vector<std::string> args{"diff"};
    if (staged) args.emplace_back("--cached");
    if (path && !path->empty()) {
        // Without "--" git could read a path as a revision or an option.
        args.emplace_back("--");
        args.push_back(*path);
    }
    const GitRunResult r = _run(read_only(std::move(args)));
    if (r.exit_code != 0) return or_default(trim(r.err), "git diff failed.");
    // Returned untrimmed, as a patch needs its final newline; an empty text means no differences.
    return r.out;
}

std::optional<std::string> GitService::current_branch() const {
    if (!is_repo()) return std::nullopt;
    const GitRunResult r = _run(read_only({"rev-parse", "--abbrev-ref", "HEAD"}));
    // A repository without commits also ends here, since HEAD cannot be resolved yet.
    if (r.exit_code != 0) return std::nullopt;
    std::string name = trim(r.out);
    if (name.empty() || name == "HEAD") return std::nullopt;  // detached head
    return name;
}

std::optional<std::string> GitService::log(int limit) const {
    if (!is_repo()) return std::nullopt;
    // The limit is raised to at least 1, because git takes a negative count as no limit: log(-5)
    // asks for one commit.
    const GitRunResult r = _run(read_only({"log", "-n" + std::to_string(std::max(1, limit)), "--oneline", "--decorate"}));
    if (r.exit_code != 0) return trim(r.err);
    return strip_trailing_newlines(r.out);
}

std::pair<bool, std::string> GitService::init() const {
    std::error_code ec;
    if (!std::filesystem::exists(root_, ec)) return {false, "Directory does not exist: " + root_.string()};
    if (is_repo()) return {true, "Already a git repository."};
    const GitRunResult r = _run({"init"});
    if (r.exit_code != 0) return {false, or_default(trim(r.err), "git init failed.")};
    return {true, or_default(trim(r.out), "Initialized empty Git repository.")};
}

std::pair<bool, std::string> GitService::add(const std::optional<std::vector<std::string>>& paths) const {
    if (!is_repo()) return {false, NOT_A_REPO};
    std::vector<std::string> args{"add"};
    if (paths && !paths->empty()) {
        args.emplace_back("--");
        args.insert(args.end(), paths->begin(), paths->end());
    } else {
        // An empty list means the same as no list: everything is staged, deletions and untracked
        // files included.
        args.emplace_back("-A");
    }
    const GitRunResult r = _run(args);
    if (r.exit_code != 0) return {false, or_default(trim(r.err), "git add failed.")};
    return {true, "Staged changes."};
}

std::pair<bool, std::string> GitService::commit(const std::string& message, bool add_all) const {
    if (!is_repo()) return {false, NOT_A_REPO};
    // Checked before staging, so a blank message leaves the index untouched.
    if (trim(message).empty()) return {false, "Commit message is required."};
    if (add_all) {
        auto staged = add();
        // A failed add ends the commit with add's own message.
        if (!staged.first) return staged;
    }
    const GitRunResult r = _run({"commit", "-m", message});
    // Both streams are joined because git reports some refusals, such as nothing to commit, on
    // standard output.
    std::string combined = r.out;
    if (!r.err.empty()) combined += "\n" + r.err;
    combined = trim(combined);
    if (r.exit_code != 0) return {false, or_default(combined, "git commit failed.")};
    return {true, or_default(combined, "Committed.")};
}

}  // namespace brenvik
