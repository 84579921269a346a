// The project's instruction files: which are read and in what order, the
// stand-ins of other agents, the size bound and links out of the project;
// and a turn that carries them in its system message, re-reads them for
// every request and says which files are in use.

#include "agent/agent_engine.h"
#include "agent/agent_test_support.h"
#include "agent/project_instructions.h"
#include "agent/prompts.h"
#include "agent/tool_manager.h"
#include "common/scripted_server.h"
#include "common/temp_dir.h"
#include "core/utf8.h"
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
using testing::tool_call_text;
using testing::wait_until;

// Creates missing parent folders, so a case can name nested files directly. The temporary stream
// closes at the end of its statement, and the text is on disk when the call returns.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ProjectInstructions, FilesAreReadFromTheRootTowardsTheWorkPaths) {
    // One project layout with the paths a turn works on, and what loading must then give.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // project files
        std::vector<std::string> work_paths;
        // Decides whether the path of the personal file is passed to load; the file itself is
        // written for each case.
        bool personal;
        // Compared in order, because the order of the files is also the order of their sections in
        // the text.
        std::vector<std::string> expected_files;
        std::string expected_text;
        bool fallback;
    };
    // In the second row src/ui/a.cpp brings in src and src/ui, and docs counts as a folder itself.
    // src is found through two work paths but listed once, and the two paths outside the project
    // add nothing. The result has docs before src although the work paths name src first.
    const std::vector<Case> cases{
        {"root only without work paths",
         {{"AGENTS.md", "root\n"}, {"src/AGENTS.md", "src\n"}},
         {},
         false,
         {"AGENTS.md"},
         "## AGENTS.md\n\nroot",
         false},
        {"nearer folders after the root, each once, a folder path included",
         {{"AGENTS.md", "root"}, {"src/AGENTS.md", "src"}, {"src/ui/AGENTS.md", "ui"}, {"docs/AGENTS.md", "docs"}},
         {"src/ui/a.cpp", "src/b.cpp", "docs", "../outside/x", "/etc/passwd"},
         false,
         {"AGENTS.md", "docs/AGENTS.md", "src/AGENTS.md", "src/ui/AGENTS.md"},
         "## AGENTS.md\n\nroot\n\n## docs/AGENTS.md\n\ndocs\n\n## src/AGENTS.md\n\nsrc\n\n## src/ui/AGENTS.md\n\nui",
         false},
        {"the personal file first",
         {{"AGENTS.md", "root"}},
         {},
         true,
         {"personal AGENTS.md", "AGENTS.md"},
         "## personal AGENTS.md\n\nmine\n\n## AGENTS.md\n\nroot",
         false},
        {"another agent's file stands in, the first of them",
         {{"GEMINI.md", "gemini"}, {".cursorrules", "cursor"}},
         {},
         true,
         {"personal AGENTS.md", "GEMINI.md"},
         "## personal AGENTS.md\n\nmine\n\n## GEMINI.md\n\ngemini",
         true},
        {"a nested AGENTS.md is enough to pass over the stand-ins",
         {{"CLAUDE.md", "claude"}, {"src/AGENTS.md", "src"}},
         {"src/a.cpp"},
         false,
         {"src/AGENTS.md"},
         "## src/AGENTS.md\n\nsrc",
         false},
        {"blank files are not in use", {{"AGENTS.md", " \n\n"}}, {}, false, {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New directories for each case, so files of an earlier row cannot leak into the next.
        TempDir project{"brenvik-instr"};
        TempDir settings{"brenvik-instr-home"};
        for (const auto& [path, text] : c.files) write_text(project / path, text);
        // Written even when the case does not use it: the rows without a personal file thereby
        // show that it is read only through the path handed in.
        write_text(settings / "AGENTS.md", "mine\n");
        const ProjectInstructions got = ProjectInstructions::load(
            project.path(), c.work_paths,
            c.personal ? std::optional(settings / "AGENTS.md") : std::optional<std::filesystem::path>());
        EXPECT_EQ(got.files, c.expected_files);
        EXPECT_EQ(got.text, c.expected_text);
        EXPECT_EQ(got.fallback, c.fallback);
        EXPECT_FALSE(got.cut);
    }
}

TEST(ProjectInstructions, AllFilesTogetherAreCutAt32KiBWithANote) {
    TempDir project{"brenvik-instr"};
    // Multi-byte text, so that a cut inside a character would show.
    std::string big;
    while (big.size() < 40 * 1024) big += "\xC3\xA9t\xC3\xA9 ";
    // Small enough to fit whole, so the cut has to fall in the second file.
    write_text(project / "AGENTS.md", "short");
    write_text(project / "src/AGENTS.md", big);
    // Comes after the file that uses up the limit, so it must be missing from the list as well as
    // from the text.
    write_text(project / "src/deeper/AGENTS.md", "never read");
    const ProjectInstructions got = ProjectInstructions::load(project.path(), {"src/deeper/x"}, std::nullopt);
    EXPECT_TRUE(got.cut);
    // The file that was cut is still listed, since its first part is in use.
    EXPECT_EQ(got.files, (std::vector<std::string>{"AGENTS.md", "src/AGENTS.md"}));
    const std::string note = "\n\n(The project instructions were cut here: they may take at most 32 KiB.)";
    // Stops the test before the subtractions below, which would wrap around on a text shorter than
    // the note.
    ASSERT_GT(got.text.size(), note.size());
    EXPECT_EQ(got.text.substr(got.text.size() - note.size()), note);
    EXPECT_LE(got.text.size() - note.size(), ProjectInstructions::MAX_BYTES);
    // The limit covers headings and contents but not the note. The cut may give up at most 3 bytes
    // to end on a whole character: with a limit of 32768 the kept text has 32765 to 32768 bytes.
    EXPECT_GT(got.text.size() - note.size(), ProjectInstructions::MAX_BYTES - 4);
    EXPECT_TRUE(is_valid_utf8(got.text));
    EXPECT_EQ(got.text.find("never read"), std::string::npos);
}

TEST(ProjectInstructions, LinksOutOfTheProjectAreNotFollowed) {
    TempDir project{"brenvik-instr"};
    TempDir outside{"brenvik-instr-out"};
    write_text(outside / "AGENTS.md", "secret rules");
    write_text(outside / "CLAUDE.md", "secret rules");
    // Two ways out are covered: a folder that is a link, reached through a work path, and on the
    // next line a file in the root that is itself a link.
    std::filesystem::create_directory_symlink(outside.path(), project / "linked");
    std::filesystem::create_symlink(outside / "CLAUDE.md", project / "CLAUDE.md");
    const ProjectInstructions got = ProjectInstructions::load(project.path(), {"linked/a.txt"}, std::nullopt);
    // Prints the loaded text on failure, which shows which of the two links was followed.
    EXPECT_TRUE(got.empty()) << got.text;
}

TEST(ProjectInstructions, TheChatNamesTheFilesInUse) {
    EXPECT_EQ(instructions_in_use_text({"AGENTS.md", "src/AGENTS.md"}, false), "Using AGENTS.md, src/AGENTS.md");
    EXPECT_EQ(instructions_in_use_text({"CLAUDE.md"}, true),
              "Using CLAUDE.md (the project has no AGENTS.md; read in its place)");
    // A line break in a file name is shown as a backslash and n, so the notice stays on one line.
    EXPECT_EQ(instructions_in_use_text({"a\nb.md"}, false), "Using a\\nb.md");
}

// A turn against the scripted server.
class InstructionsTurn : public ::testing::Test {
protected:
    // The files are written before the engine gets the project, and the collaborators are complete
    // before they are moved into the engine; `with` must not be used after that.
    void SetUp() override {
        settings.endpoint = server.endpoint();
        settings.model = "m";
        settings.context_window = 32768;
        settings.autonomy_level = AutonomyLevel::FULL_AGENT;
        // The requests are checked in the text protocol's form.
        settings.tool_protocol = ToolProtocol::TEXT;
        write_text(project / "AGENTS.md", "Use tabs.\n");
        write_text(project / "src/AGENTS.md", "No exceptions in src.\n");
        write_text(project / "src/b.txt", "beta\n");
        write_text(home / "AGENTS.md", "Answer briefly.\n");

        AgentCollaborators with;
        with.db = &db;
        with.project_service = std::make_shared<ProjectService>(with.db, project.path() / ".snapshots");
        with.command_runner = std::make_shared<CommandRunner>();
        // Takes the project service by dereferencing the pointer set above, so that assignment has
        // to come first.
        with.indexer = std::make_shared<Indexer>(*with.project_service, with.db);
        with.personal_instructions = home / "AGENTS.md";
        engine = std::make_unique<AgentEngine>(settings, std::move(with));
        // Created before the project is set, so the recorder is already there when the engine
        // starts to work on it.
        recorder = std::make_unique<Recorder>(*engine);
        engine->set_project(QString::fromStdString(project.path().string()));
        // Indexing is finished and the events queued so far are delivered before the test body
        // runs, which keeps them out of the first turn.
        engine->wait_for_indexing();
        QCoreApplication::processEvents();
    }

    // Clears the recorder first, so a test sees the events of its latest turn only. The ASSERT
    // leaves just this helper when the turn does not end; the calling test goes on.
    void turn(const QString& text) {
        recorder->clear();
        engine->send_user_message(text);
        ASSERT_TRUE(wait_until([&] { return recorder->idle(); })) << "the turn did not end";
    }

    // Builds the complete expected message: the prompt made from the engine's own tool list, the
    // fixed introduction, then the file sections. The introduction is spelled out here, so a
    // change to its wording has to be made in this place too.
    std::string system_message(const std::string& files_text) {
        return build_system_prompt(engine->tool_manager()->list_tools(), settings.system_prompt(), true) +
               "\n\n# Project instructions\n\nThe project and the user keep these instructions for you. Follow them; "
               "where they contradict the tool-use protocol above, the protocol holds.\n\n" +
               files_text + "\n";
    }

    // Counts requests from 0 over the whole test; a new turn does not start the count again.
    std::string sent_system(std::size_t request) { return server.requests()[request]["messages"][0]["content"]; }

    ScriptedServer server;
    TempDir project{"brenvik-instr-turn"};
    TempDir home{"brenvik-instr-home"};
    Database db{":memory:"};
    Settings settings;
    // Declared after the server, directories, database and settings, and before the recorder.
    // Members are destroyed in reverse order, so the recorder goes first, then the engine, then
    // what the engine was given.
    std::unique_ptr<AgentEngine> engine;
    std::unique_ptr<Recorder> recorder;
};

TEST_F(InstructionsTurn, EachRequestCarriesTheInstructionsAsTheyAreThen) {
    // Two replies for one turn: the tool call makes the engine read the file and ask again, and
    // the second reply ends the turn.
    server.push(tool_call_text("read_file", {{"path", "src/b.txt"}}));
    server.push("It says beta.");
    turn("what is in src/b.txt?");
    // An ASSERT, because the checks below index into the list of requests.
    ASSERT_EQ(server.request_count(), 2u);
    // The user's message names src/b.txt, but that alone does not bring in src/AGENTS.md; it joins
    // after the tool call has worked there.
    EXPECT_EQ(sent_system(0), system_message("## personal AGENTS.md\n\nAnswer briefly.\n\n## AGENTS.md\n\nUse tabs."));
    // The turn now works in src/: its instructions join.
    EXPECT_EQ(sent_system(1), system_message("## personal AGENTS.md\n\nAnswer briefly.\n\n## AGENTS.md\n\nUse "
                                             "tabs.\n\n## src/AGENTS.md\n\nNo exceptions in src."));
    // One entry for each change of the list: first the two files, then the three once src has
    // joined.
    EXPECT_EQ(recorder->of("instructions"),
              (std::vector<std::string>{"personal AGENTS.md, AGENTS.md",
                                        "personal AGENTS.md, AGENTS.md, src/AGENTS.md"}));

    // An edit is read by the next request; an unchanged list is not reported again.
    write_text(project / "AGENTS.md", "Use spaces.\n");
    // A single reply, so this turn makes one request, number 2 after the two of the first turn.
    server.push("Fine.");
    turn("and now?");
    EXPECT_EQ(sent_system(2), system_message("## personal AGENTS.md\n\nAnswer briefly.\n\n## AGENTS.md\n\nUse spaces."));
    // The src file is gone again, as this turn did not work there. The shorter list differs from
    // the last one reported, hence one entry.
    EXPECT_EQ(recorder->of("instructions"), (std::vector<std::string>{"personal AGENTS.md, AGENTS.md"}));
}

// With the three instruction files removed, the heading and introduction must go as well, not
// stand above an empty section.
TEST_F(InstructionsTurn, AProjectWithoutInstructionsSendsThePromptAlone) {
    std::filesystem::remove(project / "AGENTS.md");
    std::filesystem::remove(project / "src/AGENTS.md");
    // The personal file has to go too; left in place, it would be enough to bring the section
    // back.
    std::filesystem::remove(home / "AGENTS.md");
    server.push("Hi.");
    turn("hello");
    EXPECT_EQ(sent_system(0),
              build_system_prompt(engine->tool_manager()->list_tools(), settings.system_prompt(), true));
    // No files in use means no notice, not one with an empty list.
    EXPECT_TRUE(recorder->of("instructions").empty());
}

}  // namespace
}  // namespace brenvik
