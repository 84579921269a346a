// Files and folders named with "@" in a request: how they are read from the
// text, and what of them goes into the turn's context, ahead of the rest.

#include "agent/agent_engine.h"
#include "agent/agent_test_support.h"
#include "agent/mentions.h"
#include "common/scripted_server.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "workspace/command_runner.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace brenvik {
namespace {

using testing::Recorder;
using testing::ScriptedServer;
using testing::TempDir;
using testing::wait_until;

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Mentions, AreReadFromTheRequestText) {
    using Lines = std::optional<std::pair<int, int>>;
    // The cases fix the edges of the syntax: closing punctuation and a folder's slash are dropped,
    // ":12" becomes the range 12 to 12, and an "@" inside a word starts nothing. A repeated path
    // is kept once, and a backward range such as "9-2" is not a range, so it stays part of the
    // path.
    const struct {
        const char* text;
        std::vector<Mention> expected;
    } cases[] = {
        {"look at @src/a.cpp please", {{"src/a.cpp", {}}}},
        {"@a.txt, then (@docs/) and @b.py:3-9.", {{"a.txt", {}}, {"docs", {}}, {"b.py", Lines({3, 9})}}},
        {"just @c.h:12 here", {{"c.h", Lines({12, 12})}}},
        {"not mail@example.com, nor a lone @ or @@", {{"@", {}}}},
        {"@x.txt and @x.txt again; @y:9-2", {{"x.txt", {}}, {"y:9-2", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(find_mentions(c.text), c.expected);
    }
    std::string many;
    for (int i = 0; i < 20; ++i) many += "@f" + std::to_string(i) + " ";
    // All twenty names differ, so it is the cap and not the removal of duplicates that shortens
    // the list.
    EXPECT_EQ(find_mentions(many).size(), MAX_MENTIONS);
}

TEST(Mentions, TheSectionShowsFilesLinesAndFoldersOfTheProjectOnly) {
    TempDir project{"brenvik-mentions"};
    TempDir outside{"brenvik-mentions-out"};
    write_text(project / "src/b.py", "l1\nl2\nl3\nl4\n");
    write_text(project / "docs/guide.md", "g");
    write_text(project / "docs/api/x.md", "x");
    write_text(project / ".ssh/id_ed25519", "KEY");
    write_text(outside / "secret.txt", "s");
    // The link's own path lies within the project but its target does not, so checking the path as
    // written would not be enough to keep it out.
    std::filesystem::create_symlink(outside / "secret.txt", project / "link.txt");
    write_text(project / "big.txt", std::string(10000, 'z'));
    // Snapshots are kept outside the project so that the tree holds only what this test wrote.
    ProjectService ps(nullptr, outside / "snapshots");
    ps.open_project(project.path());

    std::vector<std::string> used;
    const std::string section = mentioned_files_section(
        ps, find_mentions("@src/b.py:2-3 @docs/ @.ssh/id_ed25519 @link.txt @missing.txt @../x @big.txt"), &used);
    // Four of the seven mentions are dropped without a trace: the key under .ssh, the link leading
    // outside, the missing file and the path climbing out with "..". The others keep the order of
    // the request, and a line range stays in the reported name.
    EXPECT_EQ(used, (std::vector<std::string>{"src/b.py:2-3", "docs", "big.txt"}));
    const std::string head = "## Mentioned files\n### src/b.py (lines 2-3)\n```python\nl2\nl3\n\n```\n\n"
                             "### docs/ (folder)\n```\napi/\nguide.md\n```\n\n### big.txt\n```\n";
    EXPECT_EQ(section.substr(0, head.size()), head);
    EXPECT_LT(section.size(), head.size() + 3100) << "cut like a relevant file";
    // With nothing usable the section is empty altogether, without a lone heading.
    EXPECT_TRUE(mentioned_files_section(ps, find_mentions("@missing.txt")).empty());
}

TEST(Mentions, GoIntoTheTurnsContextBeforeTheProjectSections) {
    ScriptedServer server;
    TempDir project{"brenvik-mentions-turn"};
    write_text(project / "notes.txt", "alpha\nbeta\n");
    Database db{":memory:"};
    Settings settings;
    settings.endpoint = server.endpoint();
    settings.model = "m";
    settings.context_window = 32768;
    AgentCollaborators with;
    with.db = &db;
    with.project_service = std::make_shared<ProjectService>(with.db, project.path() / ".snapshots");
    with.command_runner = std::make_shared<CommandRunner>();
    // Built from the project service, which therefore has to be assigned first.
    with.indexer = std::make_shared<Indexer>(*with.project_service, with.db);
    AgentEngine engine(settings, std::move(with));
    Recorder recorder(engine);
    engine.set_project(QString::fromStdString(project.path().string()));
    // The check below expects another section after the mentioned files, so the index has to be
    // finished before the turn starts.
    engine.wait_for_indexing();

    server.push("It says beta.");
    engine.send_user_message("what does @notes.txt:2 say?");
    ASSERT_TRUE(wait_until([&] { return recorder.idle(); }));
    const Json messages = server.requests()[0]["messages"];
    ASSERT_GE(messages.size(), 3u);
    const std::string context = messages[1]["content"];
    const std::string head =
        "# Project context\n\nThe following information about the current project is provided to help you. Treat "
        "it as read-only background; use tools to read full file contents when you need more than the excerpts "
        "shown.\n\n## Mentioned files\n### notes.txt (lines 2-2)\n```\nbeta\n\n```\n\n## ";
    EXPECT_EQ(context.substr(0, head.size()), head) << context.substr(0, 600);
    // The request itself is sent as typed, "@" included; the file's text goes into the context
    // message only.
    EXPECT_EQ(messages.back(), (Json{{"role", "user"}, {"content", "what does @notes.txt:2 say?"}}));
}

}  // namespace
}  // namespace brenvik
