/*
 * Runs git as a child process in one project folder and turns its exit code and output into
 * answers for the caller. Every git run goes through _run(), which reports a missing program, a
 * timeout or a failed start as exit code -1, so the other methods need to test only the exit code.
 * Status, diff, log, staging and committing first ask place() whether the folder lies in a work
 * tree. Status and diff then pass their arguments through read_only(), which may refuse, so the
 * refusal is tested before the arguments are used. No repository state is cached between calls.
 */
#include "workspace/git_service.h"

#include "core/logging.h"
#include "core/text.h"
#include "workspace/child_process.h"
#include "workspace/fs_util.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include <unistd.h>

namespace brenvik {
namespace {

const auto& git_log() {
    static const auto instance = logger("brenvik_studio.services.git_service");
    return instance;
}
const char* const NOT_A_REPO = "Not a git repository.";

std::string trim(std::string_view text) { return std::string(trim_ascii(text)); }

// Takes off line feeds only, unlike trim(): a porcelain status line may begin with a space that
// carries meaning, and a path may end in one.
std::string strip_trailing_newlines(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Keeps a message from being blank when git failed or succeeded without printing anything.
std::string or_default(const std::string& text, const char* fallback) {
    return text.empty() ? std::string(fallback) : text;
}

// What every git run of this service starts with: no file-system monitor
// (it is a program the config names), literal pathspecs (so that a path
// like ":/" cannot name the repository's top instead of a file).
std::vector<std::string> base_flags() { return {"-c", "core.fsmonitor=false", "--literal-pathspecs"}; }

// A read (status, diff, log) also runs no hook (a status that refreshes the
// index would run post-index-change), no signature program, and no
// external diff tool or text conversion driver.
std::vector<std::string> looking_flags() {
    std::vector<std::string> flags = base_flags();
    // /dev/null is not a folder, so git finds no hook in it. The switches for external diff and
    // text conversion are options of the subcommand, so diff() and log() add those themselves.
    flags.insert(flags.end(), {"-c", "core.hooksPath=/dev/null", "-c", "log.showSignature=false"});
    return flags;
}

// The names of the filter drivers in `keys` ("filter.<name>.<variable>",
// NUL-separated as `git config -z --name-only` prints them).
std::vector<std::string> filter_names(const std::string& keys) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < keys.size()) {
        std::size_t end = keys.find('\0', start);
        if (end == std::string::npos) end = keys.size();
        const std::string key = keys.substr(start, end - start);
        start = end + 1;
        // The last dot ends the name, since the name may hold dots itself: "filter.a.b.clean"
        // gives "a.b". "filter." is 7 characters long, so a last dot at 7 or before means there is
        // no name and the key is skipped.
        const std::size_t dot = key.rfind('.');
        if (key.rfind("filter.", 0) != 0 || dot == std::string::npos || dot <= 7) continue;
        std::string name = key.substr(7, dot - 7);
        // A driver usually has several variables (clean, smudge, required), so its name turns up
        // once for each; it is kept once, in the order first seen.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// The hooks a commit can run, in the order it runs them.
constexpr const char* COMMIT_HOOKS[] = {"pre-commit",   "prepare-commit-msg",  "commit-msg",   "post-index-change",
                                        "post-commit", "reference-transaction", "pre-auto-gc"};
// Every hook git runs in a work tree (the server-side ones included: a
// clone may be pushed to).
constexpr std::string_view HOOK_NAMES[] = {
    "applypatch-msg", "pre-applypatch",  "post-applypatch",   "pre-commit",    "pre-merge-commit",
    "prepare-commit-msg", "commit-msg",  "post-commit",       "pre-rebase",    "post-checkout",
    "post-merge",     "pre-push",        "pre-receive",       "update",        "proc-receive",
    "post-receive",   "post-update",     "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite",   "sendemail-validate", "fsmonitor-watchman", "post-index-change"};

}  // namespace

// Costs one extra git run per read, to list the filter drivers. `args` begins with the subcommand;
// on a refusal the returned argument list is empty and must not be run.
GitService::Guarded GitService::read_only(std::vector<std::string> args) const {
    // A filter named in .gitattributes runs its clean command whenever a
    // status or diff reads a file; every driver the config defines is
    // switched off by name. A name with "=" in it cannot be given to -c.
    std::vector<std::string> config = looking_flags();
    config.insert(config.end(), {"config", "-z", "--name-only", "--get-regexp", "^filter\\."});
    const GitRunResult drivers = _run(config);
    std::vector<std::string> out = looking_flags();
    for (const std::string& name : filter_names(drivers.out)) {
        // git would split the setting at the first "=": for a driver "a=b", "filter.a=b.clean="
        // sets "filter.a" to "b.clean=" and leaves the driver on.
        if (name.find('=') != std::string::npos) {
            return {{}, "Refusing to run git: the repository's config defines a filter named '" + name +
                            "', which cannot be switched off for a read."};
        }
        // An empty command makes git pass the content through unchanged.
        for (const char* variable : {".clean=", ".smudge=", ".process="}) {
            out.insert(out.end(), {"-c", "filter." + name + variable});
        }
        // A driver marked as required makes git fail when its command does not run, so the mark
        // has to be cleared along with the commands.
        out.insert(out.end(), {"-c", "filter." + name + ".required=false"});
    }
    // The -c settings are options of git itself and must stand before the subcommand, so the
    // caller's arguments go last.
    out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return {std::move(out), {}};
}

GitService::GitService(std::filesystem::path root) : root_(std::move(root)) {}

bool GitService::_git_available() {
    return find_executable("git").has_value();
}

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
        // Any exit code counts as an answer here, non-zero ones too; what they mean is left to the
        // caller.
        case ChildProcessResult::Outcome::EXITED:
            return {result.exit_code, decode_output_text(result.out), decode_output_text(result.err)};
        case ChildProcessResult::Outcome::TIMED_OUT:
        case ChildProcessResult::Outcome::CANCELLED: {
            std::string joined;
            for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
            return {-1, "", "git " + joined + " timed out after " + float_text(timeout) + "s"};
        }
        case ChildProcessResult::Outcome::START_FAILED:
            // Leaves the switch for the shared ending below, the one failure that is also logged.
            break;
    }
    git_log()->warn("git invocation failed: {}", result.error);
    return {-1, "", result.error};
}

std::optional<GitService::Place> GitService::place() const {
    std::error_code ec;
    if (!std::filesystem::exists(root_, ec)) return std::nullopt;
    std::vector<std::string> args = base_flags();
    args.insert(args.end(), {"rev-parse", "--is-inside-work-tree", "--show-prefix", "--show-toplevel"});
    const GitRunResult r = _run(args);
    // Covers both a folder outside any repository and a git that could not be run (-1).
    if (r.exit_code != 0) return std::nullopt;
    // Three lines: "true", the prefix (empty at the top), the top.
    const std::size_t first = r.out.find('\n');
    // With no first line feed `second` becomes npos too, so the single test below catches output
    // with too few lines.
    const std::size_t second = first == std::string::npos ? first : r.out.find('\n', first + 1);
    if (second == std::string::npos || r.out.compare(0, first, "true") != 0) return std::nullopt;
    // For a root /r/app in the repository /r the output is "true", "app/", "/r": the line feeds
    // sit at 4 and 9, so the prefix is the 4 characters from 5 on, "app/".
    Place where;
    where.prefix = r.out.substr(first + 1, second - first - 1);
    where.top = strip_trailing_newlines(r.out.substr(second + 1));
    return where;
}

bool GitService::is_repo() const { return place().has_value(); }

std::optional<std::filesystem::path> GitService::hooks_folder() const {
    std::error_code ec;
    if (!std::filesystem::exists(root_, ec)) return std::nullopt;
    // looking_flags() would be wrong here: it sets core.hooksPath to /dev/null, and git would name
    // that instead of the folder really in use.
    std::vector<std::string> args = base_flags();
    args.insert(args.end(), {"rev-parse", "--git-path", "hooks"});
    const GitRunResult r = _run(args);
    const std::string folder = strip_trailing_newlines(r.out);
    if (r.exit_code != 0 || folder.empty()) return std::nullopt;
    // An absolute answer replaces the root in the join. With the root /w/app, "../.git/hooks"
    // becomes /w/.git/hooks.
    return (root_ / folder).lexically_normal();  // relative answers are relative to the root
}

std::optional<std::filesystem::path> GitService::delegated_hooks_folder(const std::filesystem::path& hooks) {
    if (hooks.filename() != "_") return std::nullopt;
    std::error_code ec;
    for (const char* runner : {"h", "husky.sh"}) {
        if (std::filesystem::is_regular_file(hooks / runner, ec)) return hooks.parent_path();
    }
    return std::nullopt;
}

bool GitService::is_hook_name(std::string_view name) {
    // The whole name must match, in the same case: "pre-commit.sample" is not a hook name.
    return std::find(std::begin(HOOK_NAMES), std::end(HOOK_NAMES), name) != std::end(HOOK_NAMES);
}

std::vector<std::string> GitService::commit_hooks() const {
    std::vector<std::string> hooks;
    const auto folder = hooks_folder();
    if (!folder) return hooks;
    // Both paths are normalised because the comparison is purely textual. With the root /w/app,
    // /w/app/.githooks/pre-commit is shown as .githooks/pre-commit, while /w/.git/hooks/pre-commit
    // would start with ".." and is shown in full.
    const auto shown = [this](const std::filesystem::path& hook) {
        const std::filesystem::path relative = hook.lexically_relative(root_.lexically_normal());
        const bool inside = !relative.empty() && *relative.begin() != "..";
        return inside ? relative.string() : hook.string();
    };
    const auto delegated = delegated_hooks_folder(*folder);
    for (const char* name : COMMIT_HOOKS) {
        // The check for a regular file is needed beside the one for execute permission, which a
        // folder that may be searched passes as well.
        const std::filesystem::path hook = *folder / name;
        // git runs a hook only when it is an executable file.
        if (::access(hook.c_str(), X_OK) != 0 || !std::filesystem::is_regular_file(hook)) continue;
        // The manager's stub runs the script of that name beside its folder
        // (sourced: it need not be executable); that script is what runs.
        std::error_code ec;
        // Under a hook manager a stub with no script of its name beside the folder adds nothing to
        // the list.
        if (delegated && std::filesystem::is_regular_file(*delegated / name, ec)) {
            hooks.push_back(shown(*delegated / name));
        } else if (!delegated) {
            hooks.push_back(shown(hook));
        }
    }
    return hooks;
}

std::optional<std::string> GitService::status() const {
    if (!is_repo()) return std::nullopt;
    // Changes inside a submodule's work tree are not looked for; only a different recorded commit
    // shows up.
    const Guarded g = read_only({"status", "--porcelain=v1", "--branch", "--ignore-submodules=dirty", "--", "."});
    if (!g.refusal.empty()) return g.refusal;
    const GitRunResult r = _run(g.args);
    if (r.exit_code != 0) return or_default(trim(r.err), "git status failed.");
    return strip_trailing_newlines(r.out);
}

// An empty list can mean a clean tree, no repository, a refusal or a failed run; status() gives
// the text that tells these apart.
std::vector<GitStatusEntry> GitService::status_entries() const {
    std::vector<GitStatusEntry> entries;
    if (!is_repo()) return entries;
    const Guarded g = read_only({"status", "--porcelain=v1", "--ignore-submodules=dirty", "--", "."});
    if (!g.refusal.empty()) return entries;
    const GitRunResult r = _run(g.args);
    if (r.exit_code != 0) return entries;
    std::size_t start = 0;
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // Two state characters and a space come before the path. "R  a.txt -> b.txt" leaves "a.txt
        // -> b.txt", with the arrow at 5, so the path starts at 9: "b.txt".
        std::string rest = line.size() > 3 ? line.substr(3) : "";
        const auto arrow = rest.find(" -> ");
        if (arrow != std::string::npos) rest = rest.substr(arrow + 4);  // rename: the new path
        // " M src/a.cpp" becomes path "src/a.cpp", index " " and worktree "M".
        entries.push_back({trim(rest), line.substr(0, 1), line.size() > 1 ? line.substr(1, 1) : " "});
    }
    return entries;
}

std::optional<std::string> GitService::diff(const std::optional<std::string>& path, bool staged) const {
    if (!is_repo()) return std::nullopt;
    // An empty path means the same as none: the whole root folder.
    const std::string pathspec = path && !path->empty() ? *path : ".";
    const auto parts = fs_util::split_components(pathspec);
    // The leading slash is tested on the text itself, since splitting drops empty parts and "/etc"
    // would look like "etc". ".." counts only as a whole component: "a/../b" is refused, "a..b" is
    // not.
    if ((!pathspec.empty() && pathspec.front() == '/') || std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        return "Refusing to show '" + pathspec + "': git paths are relative to the project and stay inside it.";
    }
    // --relative leaves out whatever lies outside the root, which the
    // pathspec alone would not do for the repository's other files, and
    // names files as the project does.
    std::vector<std::string> args{"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty",
                                  "--submodule=short", "--relative"};
    if (staged) args.emplace_back("--cached");
    // Ends the options, so that a file name starting with "-" is taken as a path.
    args.emplace_back("--");
    args.push_back(pathspec);
    const Guarded g = read_only(std::move(args));
    if (!g.refusal.empty()) return g.refusal;
    const GitRunResult r = _run(g.args);
    if (r.exit_code != 0) return or_default(trim(r.err), "git diff failed.");
    // Returned exactly as printed; an empty text means no differences, while nullopt means no
    // repository.
    return r.out;
}

std::optional<std::string> GitService::current_branch() const {
    if (!is_repo()) return std::nullopt;
    std::vector<std::string> args = looking_flags();
    // Also fails in a repository without commits, where HEAD names nothing yet; the answer is then
    // nullopt as for a detached head.
    args.insert(args.end(), {"rev-parse", "--abbrev-ref", "HEAD"});
    const GitRunResult r = _run(args);
    if (r.exit_code != 0) return std::nullopt;
    std::string name = trim(r.out);
    if (name.empty() || name == "HEAD") return std::nullopt;  // detached head
    return name;
}

std::optional<std::string> GitService::log(int limit) const {
    if (!is_repo()) return std::nullopt;
    std::vector<std::string> args = looking_flags();
    // A limit of 0 or less becomes "-n1", since git takes a negative count as no limit at all.
    args.insert(args.end(), {"log", "--no-ext-diff", "--no-textconv", "-n" + std::to_string(std::max(1, limit)),
                             "--oneline", "--decorate"});
    const GitRunResult r = _run(args);
    if (r.exit_code != 0) return trim(r.err);
    return strip_trailing_newlines(r.out);
}

std::pair<bool, std::string> GitService::init() const {
    std::error_code ec;
    if (!std::filesystem::exists(root_, ec)) return {false, "Directory does not exist: " + root_.string()};
    // Also true when the root lies below the top of an enclosing repository, so no second
    // repository is created inside it.
    if (is_repo()) return {true, "Already a git repository."};
    const GitRunResult r = _run({"init"});
    if (r.exit_code != 0) return {false, or_default(trim(r.err), "git init failed.")};
    return {true, or_default(trim(r.out), "Initialized empty Git repository.")};
}

std::pair<bool, std::string> GitService::add(const std::optional<std::vector<std::string>>& paths) const {
    if (!is_repo()) return {false, NOT_A_REPO};
    // Filters and hooks stay on, unlike in a read: staging has to store the content as the
    // repository's clean filters convert it.
    std::vector<std::string> args = base_flags();
    args.insert(args.end(), {"add"});
    // An empty list acts like no list and stages everything in the root, not nothing.
    if (paths && !paths->empty()) {
        args.emplace_back("--");
        args.insert(args.end(), paths->begin(), paths->end());
    } else {
        args.insert(args.end(), {"-A", "--", "."});  // everything in the root's folder, nothing above it
    }
    const GitRunResult r = _run(args);
    if (r.exit_code != 0) return {false, or_default(trim(r.err), "git add failed.")};
    return {true, "Staged changes."};
}

std::pair<bool, std::string> GitService::commit(const std::string& message, bool add_all) const {
    const auto where = place();
    if (!where) return {false, NOT_A_REPO};
    // Checked before staging, so that a blank message leaves the index untouched.
    if (trim(message).empty()) return {false, "Commit message is required."};
    if (add_all) {
        auto staged = add();
        if (!staged.first) return staged;
    }
    std::vector<std::string> args = base_flags();
    args.insert(args.end(), {"commit", "-m", message});
    // An empty prefix means the root is the repository's top: nothing can lie outside it, and the
    // plain commit needs no limit.
    if (!where->prefix.empty()) {
        if (add_all) {
            // Only the project's files go into the commit; what the user
            // staged elsewhere in the repository stays staged. With nothing
            // to commit here git would explain by listing the whole
            // repository's changes, so that is said here instead.
            std::vector<std::string> quiet = looking_flags();
            quiet.insert(quiet.end(), {"diff", "--cached", "--quiet", "--", "."});
            // With --quiet, 0 means no staged differences and 1 means some. Other codes go on to
            // the commit, which then reports its own error.
            if (_run(quiet).exit_code == 0) {
                return {false, "Nothing to commit in the project folder (" + where->prefix + " in the repository at " +
                                   where->top.string() + ")."};
            }
            // Given a path, commit records the work-tree content of the files below it, which
            // add() has just staged.
            args.insert(args.end(), {"--", "."});
        } else {
            std::vector<std::string> names = looking_flags();
            // The names come relative to the repository's top, so they can be compared with the
            // prefix; -z keeps git from quoting unusual ones.
            names.insert(names.end(), {"diff", "--cached", "--name-only", "-z"});
            const GitRunResult staged = _run(names);
            std::size_t outside = 0;
            for (std::size_t start = 0; start < staged.out.size();) {
                std::size_t end = staged.out.find('\0', start);
                if (end == std::string::npos) end = staged.out.size();
                // The prefix ends in "/", which keeps sibling folders apart: with "app/",
                // "app/x.c" is inside while "app2/x.c" differs at the fourth character and is
                // counted.
                if (staged.out.compare(start, where->prefix.size(), where->prefix) != 0) ++outside;
                start = end + 1;
            }
            // A failed listing refuses too, because it cannot show that nothing outside is staged.
            if (staged.exit_code != 0 || outside > 0) {
                return {false, "Refusing to commit: " + std::to_string(outside) +
                                   " staged change(s) lie outside the project folder, in the repository at " +
                                   where->top.string() +
                                   ". Commit with add_all, which records only the project's files, or have them "
                                   "unstaged first."};
            }
        }
    }
    const GitRunResult r = _run(args);
    // Both streams are kept: git explains "nothing to commit" on standard output, while errors and
    // hook messages usually come on standard error.
    std::string combined = r.out;
    if (!r.err.empty()) combined += "\n" + r.err;
    combined = trim(combined);
    if (r.exit_code != 0) return {false, or_default(combined, "git commit failed.")};
    return {true, or_default(combined, "Committed.")};
}

}  // namespace brenvik
