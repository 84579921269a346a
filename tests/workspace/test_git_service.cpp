#include "workspace/git_service.h"

#include "common/scoped_env.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace brenvik;
using brenvik::testing::ScopedEnv;
using brenvik::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Records every argument vector it hands to git.
class RecordingGit : public GitService {
public:
    using GitService::GitService;
    // The operations reach git through this virtual method, so overriding it sees their calls. The
    // arguments are stored before the run, so a failing command is recorded too.
    GitRunResult _run(const std::vector<std::string>& args, double timeout) const override {
        calls.push_back(args);
        return GitService::_run(args, timeout);
    }
    // Mutable because _run is const.
    mutable std::vector<std::vector<std::string>> calls;
};

// The arguments of every run: no monitor, literal pathspecs.
std::vector<std::string> running(std::vector<std::string> args) {
    std::vector<std::string> out{"-c", "core.fsmonitor=false", "--literal-pathspecs"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// The arguments of a read: besides, no hooks and no signature program.
std::vector<std::string> looking(std::vector<std::string> args) {
    std::vector<std::string> out = running({"-c", "core.hooksPath=/dev/null", "-c", "log.showSignature=false"});
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// Every test gets its own folders and sees only this identity and
// configuration; the variables are put back when the test ends.
class GitServiceTest : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so both temporary folders exist by the time
    // the variables point into them.
    GitServiceTest() {
        const std::string home_dir = home_.path().string();
        // The c_str() pointers stay valid because home_dir lives until the constructor ends.
        // GIT_CONFIG_COUNT makes git read the numbered key and value pair, which fixes the first
        // branch name that later tests compare with "main".
        const std::pair<const char*, const char*> variables[] = {
            {"HOME", home_dir.c_str()},
            {"XDG_CONFIG_HOME", home_dir.c_str()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_AUTHOR_NAME", "Test"},
            {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
            {"GIT_COMMITTER_NAME", "Test"},
            {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
            {"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", "init.defaultBranch"},
            {"GIT_CONFIG_VALUE_0", "main"},
        };
        for (const auto& [name, value] : variables) env_.push_back(std::make_unique<ScopedEnv>(name, value));
        fs::create_directories(root);
    }

    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }

    // A repository with one commit holding a.txt.
    void make_repo() {
        // commit is called without a prior add although a.txt is new, so it has to stage the file
        // itself. A failed ASSERT here leaves only this helper, not the calling test.
        GitService git(root);
        ASSERT_TRUE(git.init().first);
        write("a.txt", "one\n");
        ASSERT_TRUE(git.commit("first").first);
    }

    TempDir home_{"brenvik-git-home"};
    TempDir dir_{"brenvik-git"};
    // Declared after home_, so it is destroyed first and HOME is put back before that folder
    // object goes.
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    // Built from dir_, so it must stay declared below it.
    const fs::path root = dir_ / "repo";
};

TEST_F(GitServiceTest, EveryOperationDegradesOutsideARepository) {
    GitService git(root);
    EXPECT_FALSE(git.is_repo());
    EXPECT_EQ(git.status(), std::nullopt);
    EXPECT_TRUE(git.status_entries().empty());
    EXPECT_EQ(git.diff(), std::nullopt);
    EXPECT_EQ(git.current_branch(), std::nullopt);
    EXPECT_EQ(git.log(), std::nullopt);
    EXPECT_EQ(git.add(), std::make_pair(false, std::string("Not a git repository.")));
    EXPECT_EQ(git.commit("x"), std::make_pair(false, std::string("Not a git repository.")));

    // This folder is never created; init must refuse it with a message instead of making it.
    GitService missing(root / "nope");
    EXPECT_FALSE(missing.is_repo());
    EXPECT_EQ(missing.init(), std::make_pair(false, "Directory does not exist: " + (root / "nope").string()));
}

TEST_F(GitServiceTest, FreshRepositoryAndSubdirectory) {
    GitService git(root);
    auto [ok, message] = git.init();
    EXPECT_TRUE(ok);
    EXPECT_NE(message.find("Initialized empty Git repository"), std::string::npos) << message;
    EXPECT_EQ(git.init(), std::make_pair(true, std::string("Already a git repository.")));
    EXPECT_EQ(git.current_branch(), std::nullopt);  // HEAD cannot be resolved yet
    EXPECT_NE(git.log().value().find("does not have any commits"), std::string::npos) << *git.log();

    // Git searches parent folders for a repository, so init from a nested folder must find the
    // outer one and leave no second .git behind.
    fs::create_directories(root / "sub" / "deeper");
    GitService sub(root / "sub" / "deeper");
    EXPECT_TRUE(sub.is_repo());
    EXPECT_EQ(sub.init(), std::make_pair(true, std::string("Already a git repository.")));
    EXPECT_FALSE(fs::exists(root / "sub" / "deeper" / ".git"));
}

TEST_F(GitServiceTest, StatusAndPorcelainEntries) {
    make_repo();
    GitService git(root);
    EXPECT_EQ(git.status(), "## main");  // clean: the branch header alone
    EXPECT_EQ(git.current_branch(), std::optional<std::string>("main"));

    ASSERT_EQ(git._run({"mv", "a.txt", "renamed.txt"}).exit_code, 0);
    write("new file.txt", "x\n");
    const auto entries = git.status_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "renamed.txt");
    EXPECT_EQ(entries[0].index + entries[0].worktree, "R ");
    EXPECT_EQ(entries[1].path, "\"new file.txt\"");  // paths are not unquoted
    EXPECT_EQ(entries[1].index + entries[1].worktree, "??");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(git.status().value().rfind("## main\n", 0), 0u) << *git.status();
}

TEST_F(GitServiceTest, DiffArgumentsAndStagedContent) {
    make_repo();
    write("src/a.txt", "staged\n");
    write("b.txt", "unstaged\n");
    RecordingGit git(root);
    ASSERT_TRUE(git.add(std::vector<std::string>{"src/a.txt"}).first);
    EXPECT_EQ(git.calls.back(), running({"add", "--", "src/a.txt"}));

    const std::string staged = git.diff("src/a.txt", true).value();
    EXPECT_EQ(git.calls.back(), looking({"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty",
                                         "--submodule=short", "--relative", "--cached", "--", "src/a.txt"}));
    EXPECT_NE(staged.find("+staged\n"), std::string::npos);
    EXPECT_EQ(git.diff(std::nullopt, false), "");  // b.txt is untracked, src/a.txt staged
    EXPECT_EQ(git.calls.back(), looking({"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty",
                                         "--submodule=short", "--relative", "--", "."}));
}

TEST_F(GitServiceTest, LogLimitAndAddAll) {
    make_repo();
    write("b.txt", "two\n");
    RecordingGit git(root);
    ASSERT_TRUE(git.add(std::vector<std::string>{}).first);
    EXPECT_EQ(git.calls.back(), running({"add", "-A", "--", "."}));
    ASSERT_TRUE(git.commit("second", false).first);

    const std::string one = git.log(0).value();
    EXPECT_EQ(git.calls.back(),
              looking({"log", "--no-ext-diff", "--no-textconv", "-n1", "--oneline", "--decorate"}));
    EXPECT_EQ(one.find('\n'), std::string::npos);
    EXPECT_NE(one.find("second"), std::string::npos);
    git.log(-5);
    EXPECT_EQ(git.calls.back()[10], "-n1");
    const std::string both = git.log().value();
    EXPECT_EQ(git.calls.back()[10], "-n20");
    EXPECT_NE(both.find("first"), std::string::npos);
    EXPECT_NE(both.back(), '\n');
}

TEST_F(GitServiceTest, CommitRules) {
    make_repo();
    RecordingGit git(root);
    EXPECT_EQ(git.commit("  "), std::make_pair(false, std::string("Commit message is required.")));
    for (const auto& call : git.calls) EXPECT_EQ(std::find(call.begin(), call.end(), "commit"), call.end());

    auto [ok, message] = git.commit("nothing here");
    EXPECT_FALSE(ok);
    EXPECT_NE(message.find("nothing to commit"), std::string::npos) << message;

    write("c.txt", "three\n");
    std::tie(ok, message) = git.commit("add c");
    EXPECT_TRUE(ok) << message;
    EXPECT_NE(message.find("add c"), std::string::npos);
    EXPECT_EQ(git.calls.back(), running({"commit", "-m", "add c"}));
    EXPECT_EQ(git.status(), "## main");
}

TEST_F(GitServiceTest, MissingGitAndTimeOut) {
    make_repo();
    GitService git(root);
    // An alias that outlives the limit; the shell it runs is killed with git.
    const auto slow = git._run({"-c", "alias.nap=!sleep 30", "nap"}, 0.3);
    // A time-out and a missing git both give -1; only the err text tells them apart.
    EXPECT_EQ(slow.exit_code, -1);
    EXPECT_EQ(slow.out, "");
    EXPECT_EQ(slow.err, "git -c alias.nap=!sleep 30 nap timed out after 0.3s");

    {
        // PATH names a folder that was never created, so no git can be found. The old value
        // returns at the end of the block, and the check after it shows that availability follows
        // the current PATH.
        const ScopedEnv path("PATH", (root / "empty-bin").string());
        EXPECT_FALSE(GitService::_git_available());
        const auto missing = git._run({"status"});
        EXPECT_EQ(missing.exit_code, -1);
        EXPECT_EQ(missing.err, "git executable not found on PATH");
        EXPECT_FALSE(git.is_repo());
        EXPECT_EQ(git.status(), std::nullopt);
    }
    EXPECT_TRUE(GitService::_git_available());
}

// A repository's config names commands to run (an archive's own .git/config
// can, and so can a submodule's); a status, diff or log must run none of
// them. A commit keeps the user's hooks.
TEST_F(GitServiceTest, ReadsRunNoCommandFromTheRepositoryConfig) {
    make_repo();
    const fs::path marker = dir_ / "ran";
    const fs::path script = dir_ / "tool.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"$0 $*\" >> '" << marker.string() << "'\ncat\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    const auto set = [](const GitService& git, const std::string& key, const std::string& value) {
        ASSERT_EQ(git._run({"config", key, value}).exit_code, 0) << key;
    };

    // A submodule whose own config has a filter, a monitor and a text conversion.
    const fs::path upstream = dir_ / "upstream";
    fs::create_directories(upstream);
    GitService lib(upstream);
    ASSERT_TRUE(lib.init().first);
    std::ofstream(upstream / "lib.txt") << "lib\n";
    std::ofstream(upstream / ".gitattributes") << "*.txt filter=sub diff=subconv\n";
    ASSERT_TRUE(lib.commit("lib").first);
    GitService git(root);
    ASSERT_EQ(git._run({"-c", "protocol.file.allow=always", "submodule", "add", upstream.string(), "vendor"}).exit_code, 0);
    ASSERT_TRUE(git.commit("vendor").first);
    GitService vendor(root / "vendor");
    for (const char* key : {"filter.sub.clean", "filter.sub.smudge", "core.fsmonitor", "diff.subconv.textconv"}) {
        set(vendor, key, script.string());
    }

    write(".gitattributes", "*.txt diff=conv filter=my.filter\n");
    write(".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + (root / "hooked").string() + "'\n");
    fs::permissions(root / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
    ASSERT_TRUE(git.commit("attributes").first);
    ASSERT_TRUE(fs::exists(root / "hooked"));  // the user's hook ran for the commit
    fs::remove(root / "hooked");
    for (const char* key : {"core.fsmonitor", "diff.external", "diff.conv.textconv", "filter.my.filter.clean",
                            "filter.my.filter.smudge", "filter.my.filter.process"}) {
        set(git, key, script.string());
    }
    set(git, "filter.my.filter.required", "true");
    set(git, "core.hooksPath", (root / ".git" / "hooks").string());
    set(git, "diff.submodule", "diff");
    set(git, "log.showSignature", "true");
    set(git, "gpg.program", script.string());
    std::ofstream(root / "vendor" / "more.txt") << "more\n";
    ASSERT_TRUE(vendor.commit("more").first);  // the submodule is now ahead of the recorded commit
    fs::remove(marker);  // committing ran the clean filters: a commit may

    write("a.txt", "changed\n");
    std::ofstream(root / "vendor" / "lib.txt") << "LIB\n";  // same size: only its content tells
    EXPECT_TRUE(git.is_repo());
    EXPECT_NE(git.status().value().find("a.txt"), std::string::npos);
    // The submodule's new commit shows; its own files are not looked into.
    EXPECT_EQ(git.status_entries().size(), 2u);
    EXPECT_NE(git.diff().value().find("+changed"), std::string::npos);
    EXPECT_NE(git.diff("a.txt").value().find("+changed"), std::string::npos);
    EXPECT_NE(git.log().value().find("attributes"), std::string::npos);
    EXPECT_EQ(git.current_branch(), std::optional<std::string>("main"));
    EXPECT_FALSE(fs::exists(marker)) << std::ifstream(marker).rdbuf();
    EXPECT_FALSE(fs::exists(root / "hooked"));

    // A driver that cannot be switched off by name stops the read instead.
    set(git, "filter.a=b.clean", script.string());
    EXPECT_EQ(git.status(), "Refusing to run git: the repository's config defines a filter named 'a=b', which "
                            "cannot be switched off for a read.");
    EXPECT_FALSE(fs::exists(marker));
}

// The project is a folder inside a larger repository: nothing of the
// repository's other folders is shown, staged or committed.
TEST_F(GitServiceTest, ProjectInsideALargerRepositoryStaysInItsFolder) {
    make_repo();
    write("outside/credentials.txt", "secret\n");
    write("app/main.txt", "main\n");
    GitService top(root);
    ASSERT_TRUE(top.commit("both").first);
    write("outside/credentials.txt", "secret 2\n");
    write("outside/staged.txt", "staged\n");
    ASSERT_TRUE(top.add(std::vector<std::string>{"outside/staged.txt"}).first);
    write("app/main.txt", "main 2\n");
    write("app/new.txt", "new\n");

    GitService app(root / "app");
    const auto where = app.place();
    ASSERT_TRUE(where);
    EXPECT_EQ(where->prefix, "app/");
    EXPECT_EQ(where->top, fs::canonical(root));
    const std::string status = app.status().value();
    EXPECT_NE(status.find("app/main.txt"), std::string::npos) << status;
    EXPECT_EQ(status.find("outside"), std::string::npos) << status;
    const std::string diff = app.diff().value();
    EXPECT_NE(diff.find("+++ b/main.txt"), std::string::npos) << diff;  // named as the project names it
    EXPECT_EQ(diff.find("secret"), std::string::npos) << diff;
    EXPECT_EQ(app.diff(std::nullopt, true).value(), "");
    for (const std::string& path : {std::string("../outside/credentials.txt"), (root / "outside/credentials.txt").string()}) {
        EXPECT_EQ(app.diff(path).value().rfind("Refusing to show", 0), 0u) << path;
    }
    EXPECT_EQ(app.diff(":/").value(), "");  // a pathspec names a file, never the repository's top

    // Committing only what is staged would take the outside file along.
    auto [ok, message] = app.commit("staged only", false);
    EXPECT_FALSE(ok);
    EXPECT_NE(message.find("1 staged change(s) lie outside the project folder"), std::string::npos) << message;

    std::tie(ok, message) = app.commit("app only");
    ASSERT_TRUE(ok) << message;
    const std::string committed = top._run({"show", "--name-only", "--format=", "HEAD"}).out;
    EXPECT_EQ(committed, "app/main.txt\napp/new.txt\n");
    std::tie(ok, message) = app.commit("again");  // git's own answer would list the outside changes
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.find("outside/"), std::string::npos) << message;
    const std::string left = top.status().value();
    EXPECT_NE(left.find(" M outside/credentials.txt"), std::string::npos) << left;
    EXPECT_NE(left.find("A  outside/staged.txt"), std::string::npos) << left;
}

// The hooks folder comes from core.hooksPath (relative to the work tree's
// top) or the repository; a commit names the executable hooks in it.
TEST_F(GitServiceTest, CommitHooksAreTheExecutableOnesOfTheHooksFolder) {
    make_repo();
    GitService git(root);
    EXPECT_EQ(git.hooks_folder(), (root / ".git" / "hooks").lexically_normal());
    EXPECT_TRUE(git.commit_hooks().empty());
    ASSERT_EQ(git._run({"config", "core.hooksPath", ".husky"}).exit_code, 0);
    write(".husky/pre-commit", "#!/bin/sh\n");
    write(".husky/commit-msg", "#!/bin/sh\n");  // not executable: git skips it
    write(".husky/pre-push", "#!/bin/sh\n");
    fs::permissions(root / ".husky" / "pre-commit", fs::perms::owner_all);
    fs::permissions(root / ".husky" / "pre-push", fs::perms::owner_all);
    fs::create_directories(root / "sub");
    GitService sub(root / "sub");
    EXPECT_EQ(sub.hooks_folder(), (root / ".husky").lexically_normal());
    EXPECT_EQ(git.commit_hooks(), std::vector<std::string>{".husky/pre-commit"});
    EXPECT_EQ(sub.commit_hooks(), std::vector<std::string>{(root / ".husky" / "pre-commit").string()});
    EXPECT_EQ(GitService(dir_ / "elsewhere").hooks_folder(), std::nullopt);
}

}  // namespace
