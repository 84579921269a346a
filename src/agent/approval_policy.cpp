/*
 * Settles whether an action must be put to the user, and keeps the answers that make later
 * questions unnecessary. The builders fill in an action's tool, category, subject and text;
 * cover() says what kind of lasting permission fits it; check() looks for a stored row of that
 * kind and record() writes such rows. Both rely on the same strings and on allow_tool(), so a
 * change on one side needs the other. A prefix is compared with the offered ones when stored and
 * tested again against each later command. Separately, a command is matched against the files a
 * turn changed, for the question's text.
 */
#include "agent/approval_policy.h"

#include "agent/mcp/mcp_protocol.h"
#include "agent/tool_specs.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/utf8.h"
#include "db/database.h"
#include "workspace/command_risk.h"
#include "workspace/command_runner.h"
#include "workspace/fs_util.h"
#include "workspace/secret_stores.h"
#include "workspace/shell_lexer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

namespace brenvik {

namespace {

const std::shared_ptr<spdlog::logger>& policy_log() {
    static const auto instance = logger("brenvik_studio.agent.approvals");
    return instance;
}

bool is_edit_tool(const std::string& tool) { return tool_is(tool, &ToolSpec::soft_write) || tool == CHANGE_SET_TOOL; }

bool is_command_tool(const std::string& tool) { return tool_is(tool, &ToolSpec::shell) || tool == USER_COMMAND_TOOL; }

// The tool under which an action's allows are kept: edits are allowed for
// the project as a whole, whichever edit tool makes them.
std::string allow_tool(const ApprovalAction& action) {
    // check() looks rows up under this name and record() stores them under it, so an allow given
    // for one edit tool is found for another.
    return is_edit_tool(action.tool) ? std::string(CHANGE_SET_TOOL) : action.tool;
}

bool is_risky_category(std::string_view category) {
    return std::find(CommandRunner::RISKY_CATEGORIES.begin(), CommandRunner::RISKY_CATEGORIES.end(), category) !=
           CommandRunner::RISKY_CATEGORIES.end();
}

// Characters a word of an offered prefix may hold: nothing the shell would
// read as a quote, an expansion or an operator.
bool plain_word_char(char c) {
    // '=' is let through for options such as --jobs=4; prefixes() turns down a command whose first
    // word holds one.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters of a server tool's arguments a question shows.
constexpr std::size_t MAX_SHOWN_ARGUMENTS = 300;

// A prefix is a few words that name a task; a longer one is no prefix.
constexpr std::size_t MAX_PREFIX_LENGTH = 200;

// The words at the start of a command before anything that is not a plain
// word (an operator, a quote, an expansion); a word cut off by such a
// character is left out.
std::vector<std::string> leading_plain_words(std::string_view command) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < command.size()) {
        while (i < command.size() && is_blank(command[i])) ++i;
        const std::size_t begin = i;
        while (i < command.size() && plain_word_char(command[i])) ++i;
        // In `make test>log` the word "test" ends at an operator and is kept; in `echo a"b"` the
        // "a" runs into a quote and is dropped, since it is only part of a word, which leaves
        // "echo".
        const bool ends_cleanly = i == command.size() || is_blank(command[i]) ||
                                  std::string_view(";&|<>()\n").find(command[i]) != std::string_view::npos;
        if (i > begin && ends_cleanly) words.emplace_back(command.substr(begin, i - begin));
        // Whatever stopped the word is neither blank nor plain, so nothing after it can belong to
        // a prefix: `make test && ls` gives "make" and "test".
        if (i < command.size() && !is_blank(command[i])) break;
    }
    return words;
}

std::string joined(const std::vector<std::string>& words, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ' ';
        out += words[i];
    }
    return out;
}

std::string base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A word as a path from the project root: without a leading "./".
std::string_view as_path(std::string_view word) {
    while (word.substr(0, 2) == "./") word.remove_prefix(2);
    return word;
}

// Names and suffixes of the files build and test tools read, and the
// folders whose files are tests.
constexpr std::array<std::string_view, 28> BUILD_FILES{
    "Makefile",       "makefile",          "GNUmakefile",     "CMakeLists.txt",    "CMakePresets.json", "package.json",
    "setup.py",       "setup.cfg",         "pyproject.toml",  "tox.ini",           "pytest.ini",        "noxfile.py",
    "conftest.py",    "Cargo.toml",        "build.rs",        "go.mod",            "build.gradle",      "build.gradle.kts",
    "settings.gradle", "settings.gradle.kts", "gradlew",      "pom.xml",           "meson.build",       "configure",
    "Rakefile",       "justfile",          "Justfile",        "Taskfile.yml"};
constexpr std::array<std::string_view, 3> BUILD_SUFFIXES{".mk", ".cmake", ".gradle"};
constexpr std::array<std::string_view, 5> TEST_FOLDERS{"test", "tests", "__tests__", "spec", "testdata"};

bool is_build_or_test_file(std::string_view path) {
    const std::string name = base_name(path);
    if (std::find(BUILD_FILES.begin(), BUILD_FILES.end(), name) != BUILD_FILES.end()) return true;
    for (const std::string_view suffix : BUILD_SUFFIXES) {
        // The name must be longer than the suffix, so a file called just ".mk" does not count.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    if (name.rfind("test_", 0) == 0 || name.find("_test.") != std::string::npos ||
        name.find(".test.") != std::string::npos || name.find(".spec.") != std::string::npos) {
        return true;
    }
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t slash = path.find('/', start);
        // The last part of the path is the file itself and is not tested as a folder:
        // "tests/run.sh" matches, a file named "tests" does not. Folder names are compared whole,
        // so "latest/a.c" does not match either.
        if (slash == std::string_view::npos) break;
        const std::string_view folder = path.substr(start, slash - start);
        if (std::find(TEST_FOLDERS.begin(), TEST_FOLDERS.end(), folder) != TEST_FOLDERS.end()) return true;
        start = slash + 1;
    }
    return false;
}

// Build and test tools: the program, and the words one of which must come
// next ("" for any).
struct BuildTool {
    std::string_view program;
    // A list starts and ends with a space and has one between its words, because the lookup
    // searches for the word with a space on each side.
    std::string_view next;
};
constexpr std::array<BuildTool, 17> BUILD_TOOLS{{
    {"make", ""}, {"gmake", ""}, {"cmake", ""}, {"ctest", ""}, {"ninja", ""}, {"meson", ""},
    {"npm", " run test t start "}, {"yarn", " run test start "}, {"pnpm", " run test t start "},
    {"pytest", ""}, {"tox", ""}, {"cargo", ""}, {"go", ""}, {"gradle", ""}, {"gradlew", ""}, {"mvn", ""},
    {"just", ""},
}};

bool runs_build_tool(const std::vector<std::string>& words) {
    if (words.empty()) return false;
    // A program started from the project by a relative path may read any of its files, so it
    // counts as a build tool whatever its name.
    if (words[0].rfind("./", 0) == 0) return true;
    const std::string program = base_name(words[0]);
    if ((program.rfind("python", 0) == 0 || program == "py") && words.size() > 2 && words[1] == "-m") return true;
    for (const BuildTool& tool : BUILD_TOOLS) {
        if (program != tool.program) continue;
        if (tool.next.empty()) return true;
        // The first row with the program's name decides. `npm t` finds " t " in its list; `npm
        // install` finds nothing and is no build run.
        return words.size() > 1 && tool.next.find(" " + words[1] + " ") != std::string_view::npos;
    }
    return false;
}

}  // namespace

std::string value(ApprovalScope scope) { return scope == ApprovalScope::USER ? "user" : "agent"; }

// These strings are stored in the approval rows and compared as literals in check(); after a
// change to one of them, rows already stored would no longer match.
std::string value(AllowCover cover) {
    switch (cover) {
        case AllowCover::COMMAND: return "command";
        case AllowCover::PREFIX: return "prefix";
        case AllowCover::PATH: return "path";
        case AllowCover::EDITS: return "edits";
        case AllowCover::COMMITS: return "commits";
        case AllowCover::TOOL: return "tool";
    }
    return "command";
}

// The order matters for a tool that meets more than one test: commands and delete_file are settled
// before the edit test, so they keep their narrower cover. An action without a cover can be
// approved once but leaves no standing allow.
std::optional<AllowCover> ApprovalAction::cover() const {
    if (is_command_tool(tool)) return AllowCover::COMMAND;
    if (tool == "delete_file" || tool == "read_file") return AllowCover::PATH;
    if (is_edit_tool(tool)) return AllowCover::EDITS;
    if (tool == "git_commit") return AllowCover::COMMITS;
    if (is_server_tool(tool)) return AllowCover::TOOL;
    return std::nullopt;
}

std::vector<std::string> ApprovalAction::prefixes() const {
    // Installs are allowed by their exact command only; a deletion's words
    // are no safe start for others.
    if (tool != "run_command" && tool != USER_COMMAND_TOOL) return {};
    const CommandRisk risk = assess_command(subject);
    if (!risk.readable || risk.category == std::optional<std::string>("destructive")) return {};
    const std::vector<std::string> words = leading_plain_words(subject);
    // A first word such as CC=gcc sets a variable and names no program, so nothing is offered.
    if (words.empty() || words[0].find('=') != std::string::npos) return {};
    // A prefix names the program that runs, past any wrapper (sudo -u root
    // make); after a shell or an interpreter it also names what that runs
    // ("python -m pytest", "bash run.sh"), never just "bash -c" or "python3".
    const std::vector<std::vector<std::string>> runs = commands_run(joined(words, words.size()), words.size());
    if (runs.empty() || runs.front().empty() || runs.front().size() > words.size()) return {};
    // The run without its wrapper is taken to be the tail of the words. For `sudo -u root make
    // test` that is 2 of 5 words, so shortest is 5 - 2 + 1 = 4 and the shortest prefix is "sudo -u
    // root make". The checks above keep the result between 1 and the number of words.
    std::size_t shortest = words.size() - runs.front().size() + 1;
    // For `python -m pytest tests`, shortest is 1; the loop skips "-m" and stops at index 2, so
    // shortest becomes 3 and "python -m pytest" is the least that is offered. With options only,
    // as in `bash -c`, nothing is.
    if (runs_given_commands(words[shortest - 1])) {
        std::size_t next = shortest;
        while (next < words.size() && words[next].front() == '-') ++next;
        if (next >= words.size()) return {};
        shortest = next + 1;
    }
    std::vector<std::string> offered;
    // Longest first. As shortest is at least 1, the unsigned counter stops at 0 at the latest and
    // cannot wrap round.
    for (std::size_t n = words.size(); n >= shortest; --n) {
        std::string prefix = joined(words, n);
        if (prefix.size() <= MAX_PREFIX_LENGTH) offered.push_back(std::move(prefix));
    }
    return offered;
}

std::string command_category(const std::string& tool, std::string_view command) {
    const std::optional<std::string> category = CommandRunner::classify(command);
    // For other tools the classifier's word stands, with "general" when it has none. An install
    // without a category is still an install, and one classified as network is raised to
    // destructive. The result appears in the question and decides whether a command in the user's
    // scope is risky.
    if (tool != "install_dependency") return category.value_or("general");
    if (!category || *category == "install") return "install";
    if (*category == "network") return "destructive";
    return *category;
}

ApprovalAction command_action(const std::string& tool, const std::string& command, ApprovalScope scope) {
    // The command is both subject and text, so an exact allow holds only for the identical string;
    // one more space makes it a different command.
    return ApprovalAction{tool, command_category(tool, command), command, command, scope, std::nullopt};
}

ApprovalAction deletion_action(const std::string& path, const std::string& shown) {
    // The subject stays the bare path whatever wording is shown, so a standing allow still matches
    // when the text differs.
    return ApprovalAction{"delete_file", "destructive", path, shown.empty() ? "delete file " + path : shown,
                          ApprovalScope::AGENT, std::nullopt};
}

ApprovalAction commit_action(const std::string& message, const std::vector<std::string>& hooks) {
    std::string text = "git commit: " + message;
    if (!hooks.empty()) {
        std::string names;
        // Hooks pre-commit and commit-msg give "(runs hooks: pre-commit, commit-msg)" after the
        // message.
        for (const std::string& hook : hooks) names += (names.empty() ? "" : ", ") + fs_util::printable(hook);
        text += " (runs hooks: " + names + ")";
    }
    return ApprovalAction{"git_commit", "deploy", message, text, ApprovalScope::AGENT, std::nullopt};
}

ApprovalAction secret_read_action(const std::string& path) {
    return ApprovalAction{"read_file", "secrets", path, "read " + path, ApprovalScope::AGENT, std::nullopt};
}

ApprovalAction edit_action(const std::string& tool, const std::string& text, const std::string& category) {
    return ApprovalAction{tool, category, text, text, ApprovalScope::AGENT, std::nullopt};
}

bool is_server_tool(std::string_view tool) { return tool.substr(0, mcp::TOOL_PREFIX.size()) == mcp::TOOL_PREFIX; }

ApprovalAction server_tool_action(const std::string& tool, const Json& arguments) {
    // The replace handler puts a substitute character for invalid UTF-8, where the default handler
    // would throw and lose the question.
    std::string shown = arguments.is_object() && !arguments.empty()
                            ? arguments.dump(-1, ' ', false, Json::error_handler_t::replace)
                            : std::string();
    // The limit counts characters, not bytes, so the cut does not split one; a shortened text is
    // 300 characters and the ellipsis.
    if (utf8_length(shown) > MAX_SHOWN_ARGUMENTS) shown = std::string(utf8_prefix(shown, MAX_SHOWN_ARGUMENTS)) + "\u2026";
    // The subject is the tool's name alone, so "always allow" covers later calls of this tool with
    // other arguments too.
    return ApprovalAction{tool, "mcp", tool, shown.empty() ? tool : tool + " " + shown, ApprovalScope::AGENT, std::nullopt};
}

std::string ApprovalRequest::question() const {
    std::string text = action.text + "  [" + action.category + "]";
    if (action.confinement) {
        if (action.confinement->grant.asks_network) text += "\n" + std::string(NEEDS_NETWORK_TEXT);
        text += "\n" + action.confinement->label();
    }
    if (!changed.empty()) {
        text += "\nThis turn changed: ";
        for (std::size_t i = 0; i < changed.size(); ++i) {
            if (i > 0) text += ", ";
            text += changed[i].path;
        }
    }
    return text;
}

ApprovalVerdict ApprovalPolicy::check(const ApprovalAction& action,
                                      const std::optional<std::string>& project_id) const {
    // The user's own commands are asked about only in a risky category; this comes first, so for
    // the others neither the sandbox warning nor the database plays a part.
    if (action.scope == ApprovalScope::USER && !is_risky_category(action.category)) {
        return {false, "not a risky command"};
    }
    // An agent command that would run unconfined for want of a working
    // sandbox is never run without the user seeing why.
    if (action.confinement && action.confinement->warns()) return {true, action.confinement->label()};
    const std::optional<AllowCover> cover = action.cover();
    if (db_ == nullptr || !cover) return {true, "nothing is allowed for good here"};
    std::vector<CommandApproval> allows;
    try {
        allows = db_->list_standing_allows(project_id, value(action.scope), allow_tool(action));
    } catch (const std::exception& e) {
        policy_log()->debug("list_standing_allows failed: {}", e.what());
        // A failed lookup falls back to asking; the turn goes on.
        return {true, "the stored permissions could not be read"};
    }
    for (const CommandApproval& allow : allows) {
        // A row without a cover becomes an empty string, which matches none of the kinds below.
        // The kind must agree on both sides before a subject is compared, so a path allow cannot
        // answer for a command with the same text.
        const std::string covers = allow.covers.value_or("");
        if (*cover == AllowCover::COMMAND && covers == "command" && allow.subject == action.subject) {
            return {false, "this exact command is always allowed in this project"};
        }
        if (*cover == AllowCover::COMMAND && covers == "prefix" && prefix_covers(allow.subject, action.subject)) {
            return {false, "commands starting with `" + allow.subject + "` are always allowed in this project"};
        }
        if (*cover == AllowCover::PATH && covers == "path" && allow.subject == action.subject) {
            return {false, "this path is always allowed in this project"};
        }
        // No subject is compared for edits or commits: one such row covers the whole project.
        if (*cover == AllowCover::EDITS && covers == "edits") return {false, "edits are always allowed in this project"};
        if (*cover == AllowCover::COMMITS && covers == "commits") {
            return {false, "commits are always allowed in this project"};
        }
        if (*cover == AllowCover::TOOL && covers == "tool" && allow.subject == action.subject) {
            return {false, "`" + action.tool + "` is always allowed in this project"};
        }
    }
    return {true, "no standing allow covers it"};
}

void ApprovalPolicy::record(const ApprovalAction& action, const std::optional<std::string>& project_id,
                            const ApprovalAnswer& answer) const {
    if (db_ == nullptr) return;
    // Refusals and single approvals are written too, but without a cover, so check() finds no
    // permission in them.
    CommandApproval row;
    row.project_id = project_id;
    row.command = action.text;
    row.category = action.category;
    row.decision = answer.decision;
    row.tool = allow_tool(action);
    row.scope = value(action.scope);
    row.subject = action.subject;
    const std::optional<AllowCover> cover = action.cover();
    if (answer.decision == ApprovalDecision::ALWAYS_ALLOW && cover) {
        row.always = true;
        row.covers = value(*cover);
        // The allow is for the project, so the text of the edit or the commit that prompted it is
        // not kept as its subject.
        if (*cover == AllowCover::EDITS || *cover == AllowCover::COMMITS) row.subject.clear();
        if (answer.prefix) {
            // The offer is worked out again from the action, so a prefix that came back altered,
            // or belongs to another command, is not stored as a permission. The row is then still
            // written, but as a plain record without a cover.
            const std::vector<std::string> offered = action.prefixes();
            if (std::find(offered.begin(), offered.end(), *answer.prefix) == offered.end()) {
                policy_log()->warn("a prefix the action does not offer was not stored");
                row.always = false;
                row.covers.reset();
            } else {
                row.covers = value(AllowCover::PREFIX);
                row.subject = *answer.prefix;
            }
        }
    }
    try {
        db_->add_command_approval(row);
    } catch (const std::exception& e) {
        // A failed write changes nothing for the action just answered; the permission is simply
        // not there at the next check.
        policy_log()->warn("add_command_approval failed: {}", e.what());
    }
}

bool ApprovalPolicy::prefix_covers(std::string_view prefix, std::string_view command) {
    prefix = trim_ascii(prefix);
    command = trim_ascii(command);
    // An empty prefix would match the start of every command, so it covers none.
    if (prefix.empty() || command.substr(0, prefix.size()) != prefix) return false;
    if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return plain_word_char(c) || c == ' '; })) {
        return false;
    }
    const std::string_view rest = command.substr(prefix.size());
    // The prefix must end where a word ends: "make test" covers `make test -j4` but not `make
    // tests`.
    if (!rest.empty() && !is_blank(rest.front())) return false;
    // What follows may only add arguments, not start another command or write to a file: with the
    // prefix "make test", `make test && ls` and `make test > log` are both asked about.
    if (rest.find_first_of(";&|`>\n\r") != std::string_view::npos || rest.find("$(") != std::string_view::npos ||
        rest.find("<(") != std::string_view::npos) {
        return false;
    }
    return assess_command(command).readable;
}

std::vector<std::string> files_command_may_run(std::string_view command, const std::vector<std::string>& changed) {
    if (changed.empty()) return {};
    const std::vector<std::string> words = shell::all_words(command);
    bool build = false;
    // One build run anywhere in the command is enough, so `cd app && make` counts.
    for (const std::vector<std::string>& run : commands_run(command)) build = build || runs_build_tool(run);
    std::vector<std::string> found;
    for (const std::string& path : changed) {
        const std::string name = base_name(path);
        const bool named = std::any_of(words.begin(), words.end(), [&](const std::string& word) {
            const std::string_view w = as_path(word);
            if (w.empty()) return false;
            // For "src/app/run.sh" the words "./src/app/run.sh", "run.sh" and "app/run.sh" all
            // match; "un.sh" does not, because the character before the matching tail must be a
            // slash. The size test comes first and keeps that index in range.
            return w == path || w == name || (path.size() > w.size() && path.compare(path.size() - w.size(), w.size(), w) == 0 &&
                                               path[path.size() - w.size() - 1] == '/');
        });
        // A build or test file counts without being named, as a changed Makefile does for a bare
        // `make`. The result follows the order of `changed`, with a repeated path listed once.
        if ((named || (build && is_build_or_test_file(path))) &&
            std::find(found.begin(), found.end(), path) == found.end()) {
            found.push_back(path);
        }
    }
    return found;
}

}  // namespace brenvik
