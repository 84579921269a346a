/*
 * Runs the git wrapper against real repositories in temporary folders and checks both its results
 * and the exact arguments it passes. The fixture isolates git from the user's configuration before
 * a test body starts, and most tests then call make_repo for a first commit. A recording subclass
 * captures each argument vector on its way to the real _run, so tests can compare the last call
 * with what a read or a write should send.
 */
#include "workspace/git_service.h"

#include "common/scoped_env.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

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

// The arguments of a read: no monitor and no hooks from the repository's config.
std::vector<std::string> looking(std::vector<std::string> args) {
    // Git accepts -c only before the subcommand, so these four elements come first and the
    // subcommand moves to index 4.
    std::vector<std::string> out{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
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
    EXPECT_EQ(git.calls.back(), (std::vector<std::string>{"add", "--", "src/a.txt"}));

    const std::string staged = git.diff("src/a.txt", true).value();
    EXPECT_EQ(git.calls.back(), looking({"diff", "--no-ext-diff", "--no-textconv", "--cached", "--", "src/a.txt"}));
    EXPECT_NE(staged.find("+staged\n"), std::string::npos);
    // An empty string means there is nothing to show, unlike the nullopt returned outside a
    // repository.
    EXPECT_EQ(git.diff(std::nullopt, false), "");  // b.txt is untracked, src/a.txt staged
    EXPECT_EQ(git.calls.back(), looking({"diff", "--no-ext-diff", "--no-textconv"}));
}

TEST_F(GitServiceTest, LogLimitAndAddAll) {
    make_repo();
    write("b.txt", "two\n");
    RecordingGit git(root);
    // An empty path list stages everything, through -A.
    ASSERT_TRUE(git.add(std::vector<std::string>{}).first);
    EXPECT_EQ(git.calls.back(), (std::vector<std::string>{"add", "-A"}));
    ASSERT_TRUE(git.commit("second", false).first);

    // Limits below 1 are raised to 1, so both 0 and -5 give -n1; without an argument the limit is
    // 20.
    const std::string one = git.log(0).value();
    EXPECT_EQ(git.calls.back(),
              looking({"log", "--no-ext-diff", "--no-textconv", "-n1", "--oneline", "--decorate"}));
    EXPECT_EQ(one.find('\n'), std::string::npos);
    EXPECT_NE(one.find("second"), std::string::npos);
    git.log(-5);
    // Index 7 is the limit: four leading configuration arguments, then log and its two --no
    // options.
    EXPECT_EQ(git.calls.back()[7], "-n1");
    const std::string both = git.log().value();
    EXPECT_EQ(git.calls.back()[7], "-n20");
    EXPECT_NE(both.find("first"), std::string::npos);
    EXPECT_NE(both.back(), '\n');
}

TEST_F(GitServiceTest, CommitRules) {
    make_repo();
    RecordingGit git(root);
    EXPECT_EQ(git.commit("  "), std::make_pair(false, std::string("Commit message is required.")));
    // A blank message must be refused before git is asked to commit. Writes carry no -c prefix, so
    // a commit call would have its name at index 0.
    for (const auto& call : git.calls) EXPECT_NE(call[0], "commit");

    // The tree is clean after make_repo, so git itself refuses and its own text is passed on.
    auto [ok, message] = git.commit("nothing here");
    EXPECT_FALSE(ok);
    EXPECT_NE(message.find("nothing to commit"), std::string::npos) << message;

    write("c.txt", "three\n");
    std::tie(ok, message) = git.commit("add c");
    EXPECT_TRUE(ok) << message;
    EXPECT_NE(message.find("add c"), std::string::npos);
    EXPECT_EQ(git.calls.back(), (std::vector<std::string>{"commit", "-m", "add c"}));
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
// can); a status, diff or log must run none of them. A commit keeps the
// user's hooks.
TEST_F(GitServiceTest, ReadsRunNoCommandFromTheRepositoryConfig) {
    make_repo();
    // The script appends its name and arguments here, so the file exists if any configured command
    // ran.
    const fs::path marker = root / "ran";
    const fs::path script = dir_ / "tool.sh";
    {
        // The block closes the stream, so the script is fully written and no longer open for
        // writing when something executes it.
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"$0 $*\" >> '" << marker.string() << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    // Ties *.txt to the conv driver; without this, diff.conv.textconv would not apply to a.txt and
    // its check would prove nothing.
    write(".gitattributes", "*.txt diff=conv\n");
    write(".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + (root / "hooked").string() + "'\n");
    fs::permissions(root / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
    GitService git(root);
    // Committing comes before the script is configured, so this write cannot create the marker
    // itself.
    ASSERT_TRUE(git.commit("attributes").first);
    ASSERT_TRUE(fs::exists(root / "hooked"));  // the user's hook ran for the commit
    // Removed so that its return would reveal a hook run by one of the reads below.
    fs::remove(root / "hooked");
    // A change to a tracked file gives diff something to process; with no difference, neither the
    // external diff nor the text conversion would be called.
    write("a.txt", "changed\n");
    for (const char* key : {"core.fsmonitor", "diff.external", "diff.conv.textconv"}) {
        ASSERT_EQ(git._run({"config", key, script.string()}).exit_code, 0) << key;
    }
    // Names the hooks folder explicitly in the repository's config, so the reads must override a
    // set value and not just a default.
    ASSERT_EQ(git._run({"config", "core.hooksPath", (root / ".git" / "hooks").string()}).exit_code, 0);

    EXPECT_TRUE(git.is_repo());
    EXPECT_NE(git.status().value().find("a.txt"), std::string::npos);
    // Only a.txt counts: the attributes file is committed and the script lies outside the
    // repository.
    EXPECT_EQ(git.status_entries().size(), 1u);
    EXPECT_NE(git.diff().value().find("+changed"), std::string::npos);
    EXPECT_NE(git.diff("a.txt").value().find("+changed"), std::string::npos);
    EXPECT_NE(git.log().value().find("attributes"), std::string::npos);
    EXPECT_EQ(git.current_branch(), std::optional<std::string>("main"));
    EXPECT_FALSE(fs::exists(marker)) << std::ifstream(marker).rdbuf();
    EXPECT_FALSE(fs::exists(root / "hooked"));
}

}  // namespace
