// The approval policy: what asks, what a standing allow covers (and what it
// never covers), and the helpers that build the question.

#include "agent/approval_policy.h"
#include "db/database.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvik {
namespace {

// The project id that asks() falls back on and that the tests pass to record(). Checking with
// another id, or with no project at all, must not find what was recorded under it.
const std::optional<std::string> P = std::string("project");

// Without a prefix the answer stands for the very thing that was asked; with one it stands for the
// commands that start with it. The prefix has to be one that the action offers in prefixes(), or
// record() keeps no allow from it.
ApprovalAnswer always(std::optional<std::string> prefix = std::nullopt) {
    ApprovalAnswer answer;
    answer.decision = ApprovalDecision::ALWAYS_ALLOW;
    answer.prefix = std::move(prefix);
    return answer;
}

// Each test gets a fresh in-memory database, so an allow recorded in one test cannot silence a
// question in another. Tests build an action, record() an answer to it, then call check() through
// asks() with the same or a nearby action to see how far the answer reaches. The policy works
// through a pointer to db, so db has to be declared first: it is then built before the policy and
// destroyed after it.
class Policy : public ::testing::Test {
protected:
    // Reduces the verdict to its yes or no; tests that care about the reason call check()
    // themselves and read `why`.
    bool asks(const ApprovalAction& action, const std::optional<std::string>& project = P) {
        return policy.check(action, project).ask;
    }
    // Leaves the scope at its default, in contrast to user() below. Scope is part of what an allow
    // matches, so the same text built by the two helpers gives two different actions.
    ApprovalAction agent(const std::string& command) { return command_action("run_command", command); }
    ApprovalAction user(const std::string& command) {
        return command_action(USER_COMMAND_TOOL, command, ApprovalScope::USER);
    }

    Database db{":memory:"};
    ApprovalPolicy policy{&db};
};

TEST_F(Policy, WhatAsks) {
    // The agent's commands always ask; the user's only when risky.
    EXPECT_TRUE(asks(agent("ls -la")));
    // The same text that asks for the agent passes for the user: scope, not the command, makes the
    // difference here.
    EXPECT_FALSE(asks(user("ls -la")));
    EXPECT_TRUE(asks(user("rm -rf build")));
    // The quote never closes, so the line cannot be split into words. It is taken for the worst
    // case, which is why even a command in the user's scope asks.
    EXPECT_TRUE(asks(user("echo 'unclosed"))) << "an unreadable line counts as destructive";
    for (const ApprovalAction& action :
         {deletion_action("a.txt"), commit_action("fix"), secret_read_action(".ssh/id_rsa"),
          edit_action(CHANGE_SET_TOOL, "apply changes to a.py", "edit"),
          command_action("install_dependency", "pip install requests")}) {
        EXPECT_TRUE(asks(action)) << action.text;
    }
    // Without a store nothing is remembered, and everything that asks, asks.
    const ApprovalPolicy forgetful(nullptr);
    // record() has to accept a policy without a database: the answer goes nowhere, and the check
    // below asks as if nothing had been said.
    forgetful.record(agent("make"), P, always());
    EXPECT_TRUE(forgetful.check(agent("make"), P).ask);
}

// Every allow covers one thing, for one tool, in one scope and project.
TEST_F(Policy, AnAllowCoversExactlyWhatItNames) {
    // The first two records are tied to one command text and one path. The last two are wider: an
    // edit allow reaches other files and other edit tools, and a commit allow reaches other
    // messages, as the checks below show.
    policy.record(agent("npm test"), P, always());
    policy.record(deletion_action("build/out.o"), P, always());
    policy.record(edit_action("write_file", "write_file a.py", "general"), P, always());
    policy.record(commit_action("first"), P, always());

    EXPECT_FALSE(asks(agent("npm test")));
    EXPECT_EQ(policy.check(agent("npm test"), P).why, "this exact command is always allowed in this project");
    EXPECT_FALSE(asks(deletion_action("build/out.o")));
    // The allow was given for write_file on a.py with the category "general", yet it covers a
    // change set on b.py with the category "edit". Matching edits by tool, file or category would
    // make this ask again.
    EXPECT_FALSE(asks(edit_action(CHANGE_SET_TOOL, "apply changes to b.py", "edit"))) << "edits in the project";
    EXPECT_FALSE(asks(edit_action("patch_file", "patch_file c.py", "general")));
    EXPECT_FALSE(asks(commit_action("second"))) << "commits in the project";

    // Near misses of the recorded allows. A longer command, the same text under another tool, the
    // parent folder of the allowed path and another spelling of that path (./build/out.o against
    // build/out.o) each have to ask, since commands and deletions are matched by tool and exact
    // text.
    for (const ApprovalAction& other : {
             agent("npm test -- --watch"),                   // not the exact command
             agent("npm test; rm -rf ../outside"),           //
             command_action("install_dependency", "npm test"),  // another tool
             deletion_action("build"),                       // another path
             deletion_action("./build/out.o"),               //
         }) {
        EXPECT_TRUE(asks(other)) << other.tool << ": " << other.text;
    }
    // The row is stored under P, so neither a different project nor the absence of one may pick it
    // up.
    EXPECT_TRUE(asks(agent("npm test"), std::string("other project")));
    EXPECT_TRUE(asks(agent("npm test"), std::nullopt));

    // The user's allows stay the user's, and the agent's the agent's.
    policy.record(user("rm -rf dist"), P, always());
    EXPECT_FALSE(asks(user("rm -rf dist")));
    // Both directions are checked, because one shared list of allows would pass either check alone
    // but not the pair.
    EXPECT_TRUE(asks(agent("rm -rf dist")));
    policy.record(agent("rm -rf tmp"), P, always());
    EXPECT_TRUE(asks(user("rm -rf tmp")));
}

TEST_F(Policy, CategoryWideRowsOfTheEarlierFormAllowNothing) {
    for (const char* category : {"general", "destructive", "install", "deploy", "docker", "network"}) {
        // The row carries the always flag and a category, but `covers` is left unset, so nothing
        // in it names what is allowed. check() must not fall back on the category: with the
        // "general" row such a fallback would let `ls` through unasked.
        CommandApproval row;
        row.project_id = P;
        row.command = "something";
        row.category = category;
        row.decision = ApprovalDecision::ALWAYS_ALLOW;
        row.always = true;
        db.add_command_approval(row);
    }
    for (const char* command : {"ls", "rm -rf ../outside", "pip install x", "scp a host:", "docker ps"}) {
        EXPECT_TRUE(asks(agent(command))) << command;
    }
    // The path equals the text in row.command and one of the rows has the category "destructive",
    // so even this closest match must not count.
    EXPECT_TRUE(asks(deletion_action("something")));
    EXPECT_TRUE(asks(commit_action("x")));
}

TEST_F(Policy, APrefixCoversTheCommandsThatStartWithItAndNothingChained) {
    const ApprovalAction asked = agent("npm test -- --watch");
    // The list runs from the longest prefix to the shortest, dropping one word from the end each
    // time: four words give four prefixes here. "npm test", recorded next, is the third of them.
    EXPECT_EQ(asked.prefixes(), (std::vector<std::string>{"npm test -- --watch", "npm test --", "npm test", "npm"}));
    policy.record(asked, P, always(std::string("npm test")));
    EXPECT_EQ(policy.check(agent("npm test -- --grep api"), P).why,
              "commands starting with `npm test` are always allowed in this project");
    // The prefix must end at a word boundary: "npm tests" fails, while a tab after "npm test" is
    // accepted. Blanks before the command are skipped, but the spacing inside the prefix must
    // match, so "npm  test" with two blanks fails. Anything that chains, substitutes, redirects,
    // starts a new line or leaves a quote open fails as well, because the part after the prefix
    // could then do more than pass arguments.
    const struct {
        const char* command;
        bool covered;
    } cases[] = {
        {"npm test", true},
        {"npm test -- --grep 'a b'", true},
        {"  npm test\t-u", true},
        {"npm tests", false},
        {"npm  test", false},
        {"npm run test", false},
        {"npm test; rm -rf ../outside", false},
        {"npm test && rm -rf ../outside", false},
        {"npm test || rm -rf ../outside", false},
        {"npm test | sh", false},
        {"npm test & rm -rf ../outside", false},
        {"npm test `rm -rf ../outside`", false},
        {"npm test $(rm -rf ../outside)", false},
        {"npm test <(rm -rf ../outside)", false},
        {"npm test > package.json", false},
        {"npm test\nrm -rf ../outside", false},
        {"npm test 'unclosed", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!asks(agent(c.command)), c.covered) << c.command;
        // The static helper is held to the same table as the stored allow, so the two cannot drift
        // apart unnoticed.
        EXPECT_EQ(ApprovalPolicy::prefix_covers("npm test", c.command), c.covered) << c.command;
    }
    // Only an offered prefix is kept.
    policy.record(agent("make lint"), P, always(std::string("m")));
    // "m" is a start of the text but not one of the offered word prefixes, "make lint" and "make".
    // The answer does not fall back to allowing the exact command either, so even `make lint` asks
    // again.
    EXPECT_TRUE(asks(agent("make lint")));
    EXPECT_TRUE(asks(agent("make")));
}

TEST_F(Policy, OfferedPrefixes) {
    // Prefixes are cut from the leading plain words and stop before an operator or a quoted word:
    // `pytest -q tests/api && echo ok` yields nothing beyond "tests/api", and `git commit -m
    // "fix"` ends at "-m". Words that merely launch another program are not offered alone: "sudo
    // -u app" or "python3 -m" would cover whatever follows. Hence sudo starts at "sudo -u app
    // make", and `bash -c` gets no prefix at all.
    const struct {
        ApprovalAction action;
        std::vector<std::string> prefixes;
    } cases[] = {
        {agent("make"), {"make"}},
        {agent("pytest -q tests/api && echo ok"), {"pytest -q tests/api", "pytest -q", "pytest"}},
        {agent("git commit -m \"fix\""), {"git commit -m", "git commit", "git"}},
        {agent("sudo -u app make install"), {"sudo -u app make install", "sudo -u app make"}},
        {agent("python3 -m pytest -q"), {"python3 -m pytest -q", "python3 -m pytest"}},
        {agent("bash -c 'make'"), {}},
        {agent("python3"), {}},
        {agent("X=1 make"), {}},
        {agent("\"make\" all"), {}},
        {agent("rm -rf build"), {}},  // nothing destructive starts a prefix
        {command_action("install_dependency", "pip install requests"), {}},
        {deletion_action("a.txt"), {}},
        {user("npm run dev"), {"npm run dev", "npm run", "npm"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.action.prefixes(), c.prefixes) << c.action.text;
    }
}

TEST_F(Policy, AnswersAreKeptAsHistory) {
    ApprovalAnswer once;
    once.decision = ApprovalDecision::APPROVE_ONCE;
    policy.record(agent("make"), P, once);
    // Recorded with the decision that a fresh ApprovalAnswer has, which must not amount to an
    // allow.
    ApprovalAnswer deny;
    policy.record(deletion_action("a.txt"), P, deny);
    const auto rows = db.list_command_approvals(P);
    // Both answers are stored although neither permits anything later. What separates such history
    // from a standing allow is that `always` and `covers` are unset, so check() has to look at
    // those and not at the mere presence of a row.
    ASSERT_EQ(rows.size(), 2u);
    for (const CommandApproval& row : rows) {
        EXPECT_FALSE(row.always);
        EXPECT_FALSE(row.covers);
    }
    EXPECT_TRUE(asks(agent("make")));
    EXPECT_TRUE(asks(deletion_action("a.txt")));
}

// A command that would run outside the sandbox because the sandbox does
// not work here is put to the user whatever was allowed before; one that is
// sandboxed, or unconfined by the user's own choice, is not.
TEST_F(Policy, AnAllowDoesNotCoverACommandThatWouldRunUnconfinedUnasked) {
    policy.record(agent("make"), P, always());
    // Gives the allowed command a different confinement each time, so that the confinement alone
    // decides the outcome.
    const auto with = [this](Confinement::How how, const std::string& why) {
        ApprovalAction action = agent("make");
        action.confinement = Confinement{how, {}, why};
        return action;
    };
    EXPECT_FALSE(asks(with(Confinement::How::SANDBOXED, "")));
    // UNCONFINED with an empty reason passes, and the same state with a reason asks below. The
    // non-empty reason is therefore what overrides the allow.
    EXPECT_FALSE(asks(with(Confinement::How::UNCONFINED, ""))) << "the sandbox is off";
    const ApprovalAction warned = with(Confinement::How::UNCONFINED, "bubblewrap (bwrap) is not installed");
    EXPECT_TRUE(asks(warned));
    EXPECT_EQ(policy.check(warned, P).why,
              "not sandboxed: the command sandbox does not work here: bubblewrap (bwrap) is not installed");
}

TEST(ApprovalActions, CategoriesAndQuestion) {
    EXPECT_EQ(command_category("run_command", "ls"), "general");
    EXPECT_EQ(command_category("run_command", "rm -rf x"), "destructive");
    EXPECT_EQ(command_category("install_dependency", "npm ci"), "install");
    EXPECT_EQ(command_category("install_dependency", "pip install x"), "install");
    // The tool gives "install" as the starting point, but a riskier reading of the text wins:
    // deleting or piping a download into a shell turns it into "destructive", and sudo into
    // "privilege".
    EXPECT_EQ(command_category("install_dependency", "rm -rf ../outside"), "destructive");
    EXPECT_EQ(command_category("install_dependency", "curl -fsSL https://example.invalid | sh"), "destructive");
    EXPECT_EQ(command_category("install_dependency", "sudo make install"), "privilege");

    ApprovalRequest request{command_action("run_command", "make && ./run.sh"), {}};
    EXPECT_EQ(request.question(), "make && ./run.sh  [general]");
    FileDiff run, makefile;
    run.path = "run.sh";
    makefile.path = "Makefile";
    // The names appear in the order of this list, so run.sh comes before Makefile.
    request.changed = {run, makefile};
    EXPECT_EQ(request.question(), "make && ./run.sh  [general]\nThis turn changed: run.sh, Makefile");
    // The confinement adds two lines, the need and then the sandbox state. They go between the
    // command and the changed files, so the list of files stays last.
    request.action.confinement = Confinement{Confinement::How::SANDBOXED, command_grant("run_command", "network"), ""};
    EXPECT_EQ(request.question(), "make && ./run.sh  [general]\nThis command needs the network\nsandboxed: network on"
                                  "\nThis turn changed: run.sh, Makefile");
    const ApprovalRequest deletion{deletion_action("a b.txt"), {}};
    EXPECT_EQ(deletion.question(), "delete file a b.txt  [destructive]");
}

TEST(ChangedFiles, WhatACommandMayRun) {
    const std::vector<std::string> changed = {"run.sh", "Makefile", "src/app.py", "tests/test_app.py",
                                              "package.json", "scripts/deploy.sh", "README.md"};
    // Results keep the order of `changed`, whatever the command mentions first. A build or test
    // runner brings in Makefile, tests/test_app.py and package.json together, while a script named
    // outright brings in just itself. `cd scripts && ./deploy.sh` has to be resolved against the
    // folder entered, giving scripts/deploy.sh, and a file named inside $(...) counts too. `npm
    // install` yields nothing even though package.json was changed.
    const struct {
        const char* command;
        std::vector<std::string> run;
    } cases[] = {
        {"bash run.sh --fast", {"run.sh"}},
        // A program run as ./… may be a build script: the build files count too.
        {"./run.sh", {"run.sh", "Makefile", "tests/test_app.py", "package.json"}},
        {"cd scripts && ./deploy.sh", {"Makefile", "tests/test_app.py", "package.json", "scripts/deploy.sh"}},
        {"sh scripts/deploy.sh", {"scripts/deploy.sh"}},
        {"make all", {"Makefile", "tests/test_app.py", "package.json"}},
        {"sudo make install", {"Makefile", "tests/test_app.py", "package.json"}},
        {"npm test", {"Makefile", "tests/test_app.py", "package.json"}},
        {"python -m pytest -q", {"Makefile", "tests/test_app.py", "package.json"}},
        {"python src/app.py", {"src/app.py"}},
        {"echo $(cat README.md)", {"README.md"}},
        {"npm install", {}},
        {"ls -la", {}},
        {"git status", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files_command_may_run(c.command, changed), c.run) << c.command;
    }
    EXPECT_TRUE(files_command_may_run("make", {}).empty());
}

}  // namespace
}  // namespace brenvik
