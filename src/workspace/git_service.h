#pragma once
// A few git operations on one project root, by running the git program.
// Nothing here throws for a missing git or a folder outside a repository:
// reads answer nothing (nullopt, an empty list) outside a repository and
// git's text inside one; changes answer (success, message).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik {

struct GitRunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

struct GitStatusEntry {
    std::string path;      // as git prints it; for a rename, the new path
    std::string index;     // staged state (one character)
    std::string worktree;  // working-tree state (one character)
};

class GitService {
public:
    // Seconds any git run may take.
    static constexpr double GIT_TIMEOUT = 60.0;

    explicit GitService(std::filesystem::path root);
    virtual ~GitService() = default;

    const std::filesystem::path& root() const { return root_; }

    static bool _git_available();
    // Runs git with `args` in the root; standard input is /dev/null and
    // terminal prompts are off, so git can never wait for an answer.
    virtual GitRunResult _run(const std::vector<std::string>& args, double timeout = GIT_TIMEOUT) const;

    // Where the root sits in its repository; nothing outside a repository.
    struct Place {
        std::string prefix;         // the root's path below the top, ending in "/" ("" at the top)
        std::filesystem::path top;  // the repository's work tree
    };
    std::optional<Place> place() const;
    // The folder git runs hooks from (core.hooksPath or the repository's
    // own), lexically normal and absolute; nothing outside a repository.
    std::optional<std::filesystem::path> hooks_folder() const;
    // The folder a hook manager runs the hooks' own scripts from: when the
    // hooks folder `hooks` is "<dir>/_" and holds the manager's runner ("h"
    // or "husky.sh"), each hook there runs <dir>/<hook name>. Nothing otherwise.
    static std::optional<std::filesystem::path> delegated_hooks_folder(const std::filesystem::path& hooks);
    // Whether `name` is the name of a hook git runs.
    static bool is_hook_name(std::string_view name);
    // The hook scripts a commit would run, as paths relative to the root
    // (absolute when the hooks folder lies outside it).
    std::vector<std::string> commit_hooks() const;

    // Everything below acts on the root's folder only, also when the
    // repository's top lies above it: reads and pathspecs are limited to
    // it, a commit stages and records only its files. The reads never run
    // a command the repository's config names (monitor, hooks, filters,
    // external diff, text conversion, submodule diffs); a commit keeps the
    // user's hooks.
    bool is_repo() const;
    std::optional<std::string> status() const;
    std::vector<GitStatusEntry> status_entries() const;
    // `path` is relative to the root; one that leads out of it is refused.
    std::optional<std::string> diff(const std::optional<std::string>& path = std::nullopt, bool staged = false) const;
    std::optional<std::string> current_branch() const;
    std::optional<std::string> log(int limit = 20) const;
    std::pair<bool, std::string> init() const;
    std::pair<bool, std::string> add(const std::optional<std::vector<std::string>>& paths = std::nullopt) const;
    std::pair<bool, std::string> commit(const std::string& message, bool add_all = true) const;

private:
    // `args` with the flags that keep a read from running anything the
    // repository configures; an error text when that cannot be made sure.
    struct Guarded {
        std::vector<std::string> args;
        std::string refusal;
    };
    Guarded read_only(std::vector<std::string> args) const;

    std::filesystem::path root_;
};

}  // namespace brenvik
