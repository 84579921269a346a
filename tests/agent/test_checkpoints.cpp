// Undo of agent turns over a real project folder: tool calls go through the
// ToolManager with the capture hook, as in a turn, and undo must bring every
// file back exactly, without touching work done after the turn.

#include "agent/checkpoints.h"
#include "agent/tool_manager.h"
#include "db/database.h"
#include "workspace/fs_test_util.h"
#include "workspace/project_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using Tree = std::map<std::string, std::string>;

// Everything below `root` as it stands, links not followed: folders with
// their modes, files with their modes and content, links with their targets.
Tree entries_of(const fs::path& root) {
    Tree out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // lstat() describes a link itself and not its target, so it also works for a link that
        // points nowhere.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        const std::string rel = fs::relative(it->path(), root).string();
        if (S_ISLNK(st.st_mode)) {
            out[rel] = "link " + fs::read_symlink(it->path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            // Masking with 0777 keeps the permission bits and drops the file type. The number is
            // written in decimal, so mode 0711 appears as 457.
            out[rel] = "folder " + std::to_string(st.st_mode & 0777);
        } else {
            out[rel] = "file " + std::to_string(st.st_mode & 0777) + " " + read_bytes(it->path());
        }
    }
    return out;
}

// Every regular file below `root` with its content (and its mode, as "#mode").
Tree tree_of(const fs::path& root) {
    // Folders get no entry, so comparing two of these maps speaks about files alone; entries_of()
    // is the one that also looks at folders.
    Tree out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        // The mode joins the content, so a file restored with the right bytes but the wrong
        // permissions counts as different. It is in decimal: 0750 is 7 * 64 + 5 * 8 = 488, so
        // src/b.py ends in "#488".
        out[fs::relative(entry.path(), root).string()] =
            read_bytes(entry.path()) + "#" + std::to_string(st.st_mode & 0777);
    }
    return out;
}

// The fixture joins a project folder, the tools that change it and the checkpoints that can
// reverse them. Before a tool changes a path it calls hooks.before_change, which hands the path to
// Checkpoints::capture(), so the old state is stored while it still exists. begin_turn() has to
// come before those calls and end_turn() after them; the id from end_turn() is then what preview()
// and undo() work on.
class CheckpointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_bytes(project / "a.txt", "alpha\n");
        // This file gets mode 0750 on the next line, so a restore that forgets permissions makes
        // the trees differ.
        write_bytes(project / "src/b.py", "print('b')\n");
        ::chmod((project / "src/b.py").c_str(), 0750);
        ps.open_project(project.path().string());
        ToolContext context;
        context.project_service = &ps;
        // The hook looks up `checkpoints` through `this` at each call. Tests that need another
        // store assign a hook of their own over this one.
        hooks.before_change = [this](const std::string& path) { checkpoints.capture(ps, path); };
        tools = std::make_unique<ToolManager>(context);
    }

    // One agent turn: the calls run as the tools would run them.
    std::int64_t turn(const std::vector<std::pair<std::string, Json>>& calls) {
        checkpoints.begin_turn(session, project.path());
        for (const auto& [name, args] : calls) {
            // EXPECT is used because gtest's ASSERT macros return without a value and do not
            // compile in a function that returns an id.
            const ToolResult result = tools->call(name, args, hooks);
            EXPECT_TRUE(result.ok) << name << ": " << result.error.value_or("");
        }
        const auto closed = checkpoints.end_turn(std::nullopt);
        // end_turn() gives nothing when the turn changed nothing. That becomes 0, which tests tell
        // apart from a real id by checking for a value above 0.
        return closed ? closed->id : 0;
    }

    TempDir project;
    // Holds the saved states outside the project, so that capturing a file does not itself alter
    // the tree that the tests compare.
    TempDir store_dir;
    // Both ps and checkpoints take a pointer to this database, so it has to be declared before
    // them and outlive them.
    Database db{":memory:"};
    ProjectService ps{&db, store_dir.path()};
    Checkpoints checkpoints{&db, store_dir.path()};
    std::unique_ptr<ToolManager> tools;
    ToolHooks hooks;  // what the executor of a turn gives with each call
    std::string session = "s1";
};

TEST_F(CheckpointsTest, UndoPutsEveryKindOfChangeBack) {
    // The cases share one project, so each starts from what the previous undo left behind. "mixed"
    // writes a.txt twice and then moves it, so undo has to go back to "alpha", not to the "1" in
    // between. It also deletes src/b.py and moves another file to that name, so the path is
    // occupied when the original has to return.
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, Json>>>> cases = {
        {"write", {{"write_file", {{"path", "a.txt"}, {"content", "changed\n"}}}}},
        {"patch", {{"patch_file", {{"path", "a.txt"}, {"search", "alpha"}, {"replace", "omega"}}}}},
        {"create", {{"create_file", {{"path", "new/dir/c.txt"}, {"content", "new\n"}}}}},
        {"rename", {{"rename_file", {{"src", "src/b.py"}, {"dst", "src/renamed.py"}}}}},
        {"delete", {{"delete_file", {{"path", "src/b.py"}}}}},
        {"mixed",
         {{"write_file", {{"path", "a.txt"}, {"content", "1\n"}}},
          {"write_file", {{"path", "a.txt"}, {"content", "2\n"}}},
          {"rename_file", {{"src", "a.txt"}, {"dst", "z.txt"}}},
          {"create_file", {{"path", "src/b2.py"}, {"content", "x"}}},
          {"delete_file", {{"path", "src/b.py"}}},
          {"rename_file", {{"src", "src/b2.py"}, {"dst", "src/b.py"}}}}},
    };
    for (const auto& [label, calls] : cases) {
        SCOPED_TRACE(label);
        const Tree before = tree_of(project.path());
        const std::int64_t id = turn(calls);
        ASSERT_GT(id, 0);
        // Makes sure that the turn really changed something; otherwise the comparison after undo
        // would pass without proving anything.
        ASSERT_NE(tree_of(project.path()), before);

        const UndoPlan plan = checkpoints.preview(id, ps);
        for (const UndoFile& f : plan.files) EXPECT_FALSE(f.changed_after) << f.path;
        const auto outcomes = checkpoints.undo(id, ps);
        for (const UndoOutcome& o : outcomes) {
            // UNCHANGED is acceptable for a path that needs no work, such as src/b2.py in "mixed",
            // which is absent both before the turn and after it. Kept, failed or unsaved files are
            // not acceptable here.
            EXPECT_TRUE(o.status == UndoStatus::RESTORED || o.status == UndoStatus::REMOVED ||
                        o.status == UndoStatus::UNCHANGED)
                << undo_outcome_text(o);
        }
        EXPECT_EQ(tree_of(project.path()), before);
        EXPECT_TRUE(db.get_checkpoint(id)->undone_at.has_value());
        // An undone turn is no longer offered, and the turns of the earlier cases were undone as
        // well, so none is left.
        EXPECT_EQ(checkpoints.last_turn(session), std::nullopt);
    }
}

// A folder deleted or renamed comes back whole: its files with their modes,
// its empty folders, its links as links; a renamed or deleted link comes back
// as the link it was.
TEST_F(CheckpointsTest, UndoBringsFoldersAndLinksBack) {
    write_bytes(project / "src/deep/x.txt", "deep\n");
    // An empty folder cannot come back as a side effect of restoring files in it. It also gets the
    // unusual mode 0711, so creating it anew with default permissions would not be enough.
    fs::create_directories(project / "src/empty");
    ::chmod((project / "src/empty").c_str(), 0711);
    fs::create_symlink("deep/x.txt", project / "src/to_x");
    // The target does not exist, so code that follows the link to read or copy it would fail.
    fs::create_symlink("/nowhere/at/all", project / "src/dangling");
    fs::create_symlink("src", project / "docs");
    fs::create_symlink("a.txt", project / "to_a");
    std::vector<std::string> asked;
    // Agrees to everything and keeps the question, so that the wording and the number of questions
    // can be checked after the loop.
    hooks.approve = [&](const ApprovalAction& action) {
        asked.push_back(action.text);
        return true;
    };
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, Json>>>> cases = {
        {"delete a folder", {{"delete_file", {{"path", "src"}}}}},
        {"rename a folder", {{"rename_file", {{"src", "src"}, {"dst", "lib/src"}}}}},
        {"rename, then delete, a folder",
         {{"rename_file", {{"src", "src/deep"}, {"dst", "deeper"}}}, {"delete_file", {{"path", "src"}}}}},
        {"delete a link to a folder", {{"delete_file", {{"path", "docs"}}}}},
        {"rename a link", {{"rename_file", {{"src", "to_a"}, {"dst", "renamed"}}}}},
    };
    for (const auto& [label, calls] : cases) {
        SCOPED_TRACE(label);
        const Tree before = entries_of(project.path());
        const std::int64_t id = turn(calls);
        ASSERT_GT(id, 0);
        ASSERT_NE(entries_of(project.path()), before);
        for (const UndoOutcome& o : checkpoints.undo(id, ps)) {
            EXPECT_TRUE(o.status == UndoStatus::RESTORED || o.status == UndoStatus::REMOVED ||
                        o.status == UndoStatus::UNCHANGED)
                << undo_outcome_text(o);
        }
        EXPECT_EQ(entries_of(project.path()), before);
        EXPECT_TRUE(db.get_checkpoint(id)->undone_at.has_value());
    }
    // The questions come from the three deletions: src in the first and third cases, and docs in
    // the fourth. The renames add none.
    ASSERT_EQ(asked.size(), 3u);
    // The four files are src/b.py, src/deep/x.txt and the two links in src. The bytes come from
    // the regular files alone: 11 for b.py and 5 for x.txt make 16.
    EXPECT_EQ(asked[0], "delete folder src (4 files, 16 bytes)");
    EXPECT_EQ(asked[2], "delete file docs") << "a link goes alone";
}

// A folder that undo could not keep is refused before anything changes, with the reason.
TEST_F(CheckpointsTest, AFolderOverTheLimitIsNotChanged) {
    // Each file is below the limit of 1000 bytes set for this turn, but together they hold 1200,
    // so the folder's total is what refuses them.
    write_bytes(project / "big/one.bin", std::string(600, 'x'));
    write_bytes(project / "big/two.bin", std::string(600, 'y'));
    const Tree before = tree_of(project.path());
    checkpoints.begin_turn(session, project.path(), /*folder_bytes=*/1000);
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"delete_file", {{"path", "big"}}}, {"rename_file", {{"src", "big"}, {"dst", "small"}}}}) {
        const ToolResult result = tools->call(name, args, hooks);
        // The capture runs before the tool acts, so when it cannot save the folder the call fails
        // with nothing moved or deleted. Renaming needs the same saved state as deleting and is
        // refused alike.
        EXPECT_FALSE(result.ok) << name;
        EXPECT_NE(result.error.value_or("").find(
                      "The state of 'big' could not be saved for undo, so it was not changed: big holds 2 files in 0 "
                      "folders (1.2 KB); undo can keep a folder of at most 20000 entries and 1000 bytes (the "
                      "checkpoint size limit in Settings)"),
                  std::string::npos)
            << result.error.value_or("");
    }
    EXPECT_EQ(tree_of(project.path()), before);
    // A refused capture leaves no entry, so the turn closes as one without changes.
    EXPECT_EQ(checkpoints.end_turn(std::nullopt), std::nullopt) << "nothing to undo";
    EXPECT_EQ(db.list_checkpoints().size(), 0u);
}

TEST_F(CheckpointsTest, AFileChangedAfterTheTurnIsKeptUnlessChosen) {
    const std::int64_t id = turn({{"write_file", {{"path", "a.txt"}, {"content", "agent\n"}}},
                                  {"create_file", {{"path", "made.txt"}, {"content", "agent\n"}}},
                                  {"write_file", {{"path", "src/b.py"}, {"content", "agent\n"}}}});
    write_bytes(project / "a.txt", "user edit\n");
    write_bytes(project / "made.txt", "user kept this\n");

    const UndoPlan plan = checkpoints.preview(id, ps);
    std::map<std::string, bool> changed;
    // changed_after compares the file with what the turn left behind, not with what was there
    // before it. src/b.py still holds "agent", so it counts as untouched although the turn changed
    // it.
    for (const UndoFile& f : plan.files) changed[f.path] = f.changed_after;
    EXPECT_EQ(changed, (std::map<std::string, bool>{{"a.txt", true}, {"made.txt", true}, {"src/b.py", false}}));

    auto outcomes = checkpoints.undo(id, ps);
    // No file is named in this undo, so the two edited since the turn stay as the user left them
    // and just src/b.py is put back.
    std::map<std::string, UndoStatus> status;
    for (const auto& o : outcomes) status[o.path] = o.status;
    EXPECT_EQ(status["a.txt"], UndoStatus::KEPT_CHANGED);
    EXPECT_EQ(status["made.txt"], UndoStatus::KEPT_CHANGED);
    EXPECT_EQ(status["src/b.py"], UndoStatus::RESTORED);
    EXPECT_EQ(read_bytes(project / "a.txt"), "user edit\n");
    EXPECT_EQ(read_bytes(project / "made.txt"), "user kept this\n");
    EXPECT_EQ(read_bytes(project / "src/b.py"), "print('b')\n");
    EXPECT_FALSE(db.get_checkpoint(id)->undone_at.has_value()) << "files were left; the turn stays undoable";

    // Asked again, choosing one file: the restored file is not touched twice.
    outcomes = checkpoints.undo(id, ps, {"a.txt"});
    // Clears the first undo's results, so a path missing from the second list cannot pass on an
    // old status.
    status.clear();
    for (const auto& o : outcomes) status[o.path] = o.status;
    // Naming a.txt gives leave to overwrite the later edit. made.txt was changed as well but not
    // named, so it has to survive.
    EXPECT_EQ(status["a.txt"], UndoStatus::RESTORED);
    EXPECT_EQ(status["src/b.py"], UndoStatus::UNCHANGED);
    EXPECT_EQ(read_bytes(project / "a.txt"), "alpha\n");
    EXPECT_TRUE(fs::exists(project / "made.txt"));
}

TEST_F(CheckpointsTest, LaterTurnsOnTheSameFilesAreOfferedNewestFirst) {
    const std::int64_t t1 = turn({{"write_file", {{"path", "a.txt"}, {"content", "one\n"}}}});
    const std::int64_t other = turn({{"write_file", {{"path", "src/b.py"}, {"content", "other\n"}}}});
    const std::int64_t t2 = turn({{"write_file", {{"path", "a.txt"}, {"content", "two\n"}}}});
    const std::int64_t t3 = turn({{"rename_file", {{"src", "a.txt"}, {"dst", "moved.txt"}}}});
    EXPECT_EQ(checkpoints.last_turn(session), t3);

    const UndoPlan plan = checkpoints.preview(t1, ps);
    // t3 and t2 are listed because they touched a.txt after t1; the turn on src/b.py is not,
    // although it is also later. The order matters: undoing t3 moves the file back as "two", which
    // is what t2 left, and undoing t2 gives "one", which is what t1 left. In another order a file
    // would not match the state its turn left and would be kept as changed.
    EXPECT_EQ(plan.later_turns, (std::vector<std::int64_t>{t3, t2}));
    for (const std::int64_t id : plan.later_turns) {
        for (const auto& o : checkpoints.undo(id, ps)) EXPECT_NE(o.status, UndoStatus::KEPT_CHANGED) << o.path;
    }
    for (const auto& o : checkpoints.undo(t1, ps)) EXPECT_EQ(o.status, UndoStatus::RESTORED) << o.path;
    EXPECT_EQ(read_bytes(project / "a.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(project / "moved.txt"));
    EXPECT_EQ(read_bytes(project / "src/b.py"), "other\n") << "an unrelated turn stays";
    // The three undone turns no longer count, so the newest one still standing is the unrelated
    // turn.
    EXPECT_EQ(checkpoints.last_turn(session), other);
}

TEST_F(CheckpointsTest, AFileOverTheLimitIsRecordedButNotSaved) {
    {
        // Creates the file empty; the inner scope closes the stream before the file is resized.
        std::ofstream big(project / "big.bin");
    }
    // One byte over the limit is the smallest size that must not be saved.
    fs::resize_file(project / "big.bin", Checkpoints::MAX_CAPTURE_BYTES + 1);  // sparse: cheap to make
    const std::int64_t id = turn({{"write_file", {{"path", "big.bin"}, {"content", "small now"}}},
                                  {"write_file", {{"path", "a.txt"}, {"content", "x"}}}});
    const auto files = db.list_checkpoint_files(id);
    ASSERT_EQ(files.size(), 2u);
    // The entries follow the order of the calls, so files[0] is big.bin. A single file over the
    // limit does not stop the tool, unlike a folder: the change goes ahead and the entry notes
    // that the file existed but was not saved.
    EXPECT_TRUE(files[0].existed);
    EXPECT_FALSE(files[0].saved);

    const UndoPlan plan = checkpoints.preview(id, ps);
    EXPECT_FALSE(plan.files[0].restorable);
    EXPECT_EQ(plan.files[0].note, "over 20 MB, not saved");
    const auto outcomes = checkpoints.undo(id, ps);
    EXPECT_EQ(outcomes[0].status, UndoStatus::NOT_SAVED);
    EXPECT_EQ(undo_outcome_text(outcomes[0]), "not restored big.bin (over 20 MB, not saved)");
    // What undo cannot restore it leaves alone, so the agent's text stays, while a.txt from the
    // same turn is still put back.
    EXPECT_EQ(read_bytes(project / "big.bin"), "small now");
    EXPECT_EQ(read_bytes(project / "a.txt"), "alpha\n");
}

TEST_F(CheckpointsTest, NothingIsCapturedOutsideATurnOrIntoTheProject) {
    // The hook runs here too, but no turn is open: capture() must let the change through and
    // record nothing.
    EXPECT_TRUE(tools->call("write_file", {{"path", "a.txt"}, {"content", "no turn"}}, hooks).ok);
    EXPECT_EQ(db.list_checkpoints().size(), 0u);
    EXPECT_EQ(turn({{"read_file", {{"path", "a.txt"}}}}), 0) << "a turn without changes leaves no checkpoint";
    turn({{"write_file", {{"path", "a.txt"}, {"content", "y"}}}});
    // The two files are a.txt and src/b.py from the setup.
    EXPECT_EQ(tree_of(project.path()).size(), 2u) << "nothing of the checkpoint lands in the project";
}

TEST_F(CheckpointsTest, PruningRemovesOldCheckpointsThenTheOldestOverTheCap) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        // Each file holds 64 KiB before its turn, so every one of the three checkpoints has at
        // least 65536 bytes to store. What the agent writes is a single character.
        write_bytes(project / ("f" + std::to_string(i)), std::string(64 * 1024, char('a' + i)));
        ids.push_back(turn({{"write_file", {{"path", "f" + std::to_string(i)}, {"content", "x"}}}}));
    }
    const auto stored = [&] {
        std::vector<std::int64_t> out;
        for (const auto& c : db.list_checkpoints()) out.push_back(c.id);
        return out;
    };
    const std::int64_t each = db.get_checkpoint(ids[0])->bytes;
    ASSERT_GE(each, 64 * 1024);
    const double now = now_ts();
    const std::string oldest_snapshot = db.get_checkpoint(ids[0])->snapshot_id;

    // The cap has room for two of the three checkpoints, so the oldest must go. The age limit of
    // 3600 seconds plays no part, since all of them were made moments ago.
    auto result = checkpoints.prune(2 * each, 3600, now);
    EXPECT_EQ(result.removed, 1);
    EXPECT_EQ(stored(), (std::vector<std::int64_t>{ids[2], ids[1]}));
    // The stored copy has to go along with its database row, or the space would not be freed.
    EXPECT_FALSE(fs::exists(store_dir.path() / oldest_snapshot));
    EXPECT_THROW(checkpoints.preview(ids[0], ps), NotFoundError);

    // Now the cap is far out of reach and the clock is moved on by two hours, so the age limit of
    // one hour removes both that remain.
    result = checkpoints.prune(1LL << 40, 3600, now + 7200);
    EXPECT_EQ(result.removed, 2);
    EXPECT_EQ(stored(), std::vector<std::int64_t>{});
}

// A restore killed part-way: every file is whole, before or after, and a
// second undo finishes the job.
TEST_F(CheckpointsTest, ACrashInTheMiddleOfARestoreLeavesNoHalfWrittenFile) {
    // The restore runs in a second process, which needs a database file that it can open for
    // itself; the fixture's in-memory one would not do.
    TempDir db_dir;
    const fs::path db_file = db_dir.path() / "studio.db";
    constexpr int FILES = 40;
    // The letters repeat after 26 files, so f0 and f26 are both filled with "A"; the number at the
    // end keeps them apart. At 256 KiB a file, a write takes long enough that a kill can fall into
    // the middle of one.
    const auto before_of = [](int i) { return std::string(256 * 1024, char('A' + i % 26)) + std::to_string(i); };
    const auto after_of = [](int i) { return "after " + std::to_string(i); };
    std::vector<std::pair<std::string, Json>> calls;
    for (int i = 0; i < FILES; ++i) {
        write_bytes(project / ("f" + std::to_string(i)), before_of(i));
        calls.push_back({"write_file", {{"path", "f" + std::to_string(i)}, {"content", after_of(i)}}});
    }
    std::int64_t id = 0;
    {
        // The block closes this database before the fork. The hook refers to file_checkpoints by
        // reference, so no tool may be called with these hooks once the block has ended.
        Database file_db(db_file);
        Checkpoints file_checkpoints(&file_db, store_dir.path());
        hooks.before_change = [&](const std::string& p) { file_checkpoints.capture(ps, p); };
        file_checkpoints.begin_turn(session, project.path());
        for (const auto& [name, args] : calls) ASSERT_TRUE(tools->call(name, args, hooks).ok);
        id = file_checkpoints.end_turn(std::nullopt)->id;
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has to leave through _exit(): returning would carry on with the test in a second
    // process and run the destructors that remove the shared temporary folders.
    if (child == 0) {
        Database child_db(db_file);
        Checkpoints child_checkpoints(&child_db, store_dir.path());
        child_checkpoints.undo(id, ps);
        ::_exit(0);
    }
    // Kill it once the first file is back, while the rest are under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // f0 back in its old form shows that the restore has begun. The deadline of 20 seconds stops
    // the loop if that never happens.
    while (read_bytes(project / "f0") != before_of(0) && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(child, nullptr, WNOHANG) == child) break;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    for (const auto& entry : fs::directory_iterator(project.path())) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name == "a.txt") continue;
        const std::string content = read_bytes(entry.path());
        bool whole = false;
        // The content may match either version of any of the files, not just the one that the name
        // suggests. The loop also looks at other regular files in the project folder, so an
        // incomplete temporary file left there by the kill would fail the test too.
        for (int i = 0; i < FILES; ++i) whole = whole || content == before_of(i) || content == after_of(i);
        EXPECT_TRUE(whole) << name << " holds " << content.size() << " bytes of neither version";
    }
    Database again_db(db_file);
    Checkpoints again(&again_db, store_dir.path());
    // Some files are already back and some still hold the agent's text; undo has to cope with both
    // without a failure.
    for (const auto& o : again.undo(id, ps)) EXPECT_NE(o.status, UndoStatus::FAILED) << undo_outcome_text(o);
    for (int i = 0; i < FILES; ++i) EXPECT_EQ(read_bytes(project / ("f" + std::to_string(i))), before_of(i)) << i;
}

// A program killed in the middle of a turn: while it lives its checkpoint
// stays open; once it is gone the turn is closed as interrupted, under the
// last reply of that turn, and undone like any other.
TEST_F(CheckpointsTest, ATurnCutOffByAKillIsClosedAndUndoable) {
    TempDir db_dir;
    const fs::path db_file = db_dir.path() / "studio.db";
    Database file_db(db_file);
    const Session chat = file_db.create_session();
    // The chat begins with the user's request, and the child adds the reply later. The recovered
    // checkpoint must be tied to that reply and not to this message.
    Message request;
    request.session_id = chat.id;
    request.role = MessageRole::USER;
    request.content = "change a.txt";
    file_db.add_message(request);
    // The child writes one byte once its change is on disk, so the parent does not look at the
    // turn too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Database child_db(db_file);
        Message reply;
        // A fixed id lets the parent recognise the reply afterwards, since nothing else comes back
        // from the child.
        reply.id = "reply-of-the-turn";
        reply.session_id = chat.id;
        reply.role = MessageRole::ASSISTANT;
        reply.content = "Changing it.";
        child_db.add_message(reply);
        Checkpoints child_checkpoints(&child_db, store_dir.path());
        hooks.before_change = [&](const std::string& p) { child_checkpoints.capture(ps, p); };
        child_checkpoints.begin_turn(chat.id, project.path());
        // The child reports trouble through its exit code, because a gtest failure recorded there
        // would not reach the parent's results.
        if (!tools->call("write_file", {{"path", "a.txt"}, {"content", "changed\n"}}, hooks).ok) ::_exit(2);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
        // Waits for the kill with end_turn() never called, so the checkpoint is left open, as
        // after a real crash.
        for (;;) ::pause();  // killed here, with the turn open
    }
    ::close(ready[1]);
    // The wait is limited to 20 seconds, so a child that hangs makes the test fail instead of
    // blocking it.
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the child never changed the file";
    ::close(ready[0]);

    Checkpoints here(&file_db, store_dir.path());
    EXPECT_EQ(here.recover_interrupted(), 0) << "a turn whose program still runs stays open";
    // While open, the turn is not offered for undo either, since its program may still be changing
    // files.
    EXPECT_EQ(here.last_turn(chat.id), std::nullopt);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // Given a chat, recovery touches the turns of that chat alone, so this call closes nothing
    // although the child is dead by now.
    EXPECT_EQ(here.recover_interrupted(std::string("another chat")), 0);
    EXPECT_EQ(here.recover_interrupted(chat.id), 1);
    const std::optional<std::int64_t> id = here.last_turn(chat.id);
    ASSERT_TRUE(id.has_value());
    const Checkpoint closed = *file_db.get_checkpoint(*id);
    // The flag is what later makes the plan explain that the turn was cut short.
    EXPECT_TRUE(closed.interrupted);
    EXPECT_EQ(closed.message_id, "reply-of-the-turn");
    EXPECT_EQ(here.recover_interrupted(), 0) << "closed once";

    const UndoPlan plan = here.preview(*id, ps);
    EXPECT_EQ(undo_plan_notes(plan),
              std::vector<std::string>{"This is an interrupted turn: the program stopped before the turn ended."});
    const auto outcomes = here.undo(*id, ps);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(undo_outcome_text(outcomes[0]), "restored a.txt");
    EXPECT_EQ(read_bytes(project / "a.txt"), "alpha\n");
}

// The project's folder moved: its turns are undone where it is now, and the
// plan says so. A folder that merely holds a copy is another project.
TEST(CheckpointsMove, UndoFollowsTheProjectToItsNewFolder) {
    // The project lives in a folder inside this one, so its copy and its new place can sit beside
    // it.
    TempDir parent;
    TempDir store_dir;
    Database db{":memory:"};
    ProjectService ps{&db, store_dir.path()};
    Checkpoints checkpoints{&db, store_dir.path()};
    write_bytes(parent / "app/a.txt", "alpha\n");
    const std::string id_before = ps.open_project((parent / "app").string()).id;
    ToolContext context;
    context.project_service = &ps;
    ToolHooks hooks;
    hooks.before_change = [&](const std::string& path) { checkpoints.capture(ps, path); };
    ToolManager tools(context);
    checkpoints.begin_turn("s1", parent / "app");
    ASSERT_TRUE(tools.call("write_file", {{"path", "a.txt"}, {"content", "agent\n"}}, hooks).ok);
    const std::int64_t turn = checkpoints.end_turn(std::nullopt)->id;

    // The copy is made while the original still exists, so it has to get an id of its own.
    fs::copy(parent / "app", parent / "copy", fs::copy_options::recursive);
    EXPECT_NE(ps.open_project((parent / "copy").string()).id, id_before);
    // The copy is the open project at this point and the turn belongs to another one. preview()
    // must refuse, or undo would write into the wrong folder.
    EXPECT_THROW(checkpoints.preview(turn, ps), InvalidArgumentError);

    fs::rename(parent / "app", parent / "moved");
    const Project moved = ps.open_project((parent / "moved").string());
    // The old folder is gone now, and the moved one is recognised as the same project. The id
    // stays, which keeps the turn attached to it, while the name follows the new folder.
    EXPECT_EQ(moved.id, id_before);
    EXPECT_EQ(moved.name, "moved");
    EXPECT_EQ(db.get_project_by_path((parent / "app").string()), std::nullopt);
    const UndoPlan plan = checkpoints.preview(turn, ps);
    EXPECT_TRUE(plan.moved());
    EXPECT_EQ(undo_plan_notes(plan), std::vector<std::string>{"The project has moved from " + (parent / "app").string() +
                                                              " to " + (parent / "moved").string() +
                                                              "; the files are put back there."});
    for (const auto& o : checkpoints.undo(turn, ps)) EXPECT_EQ(o.status, UndoStatus::RESTORED) << o.path;
    EXPECT_EQ(read_bytes(parent / "moved/a.txt"), "alpha\n");
    // The copy still has the agent's text, which shows that undo wrote to the moved project and
    // nowhere else.
    EXPECT_EQ(read_bytes(parent / "copy/a.txt"), "agent\n");
}

}  // namespace
}  // namespace brenvik
