// The history at start-up: a damaged file is kept aside (with its -wal and
// -shm) and a new one started, or left alone for the runner; a disk that
// cannot be written leaves the program without history, saying why.

#include "db/history_open.h"

#include "common/faulty_vfs.h"
#include "db/db_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

using namespace brenvik;
using brenvik::testing::FaultyVfs;
using brenvik::testing::TempDir;

namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Every file of the folder with a hash of its content (of the -shm index,
// which readers rebuild, only that it is there).
std::map<std::string, std::size_t> files_in(const fs::path& dir) {
    std::map<std::string, std::size_t> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const bool index = name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0;
        out[name] = index ? 0 : std::hash<std::string>{}(bytes_of(entry.path()));
    }
    return out;
}

// A history with some chats in it as a killed writer leaves it (the last
// writes only in its -wal), then damaged by `damage`.
void make_damaged(const fs::path& file, const std::function<void(std::string&)>& damage) {
    {
        Database db(file);
        db.create_session();
    }
    std::map<std::string, std::string> crashed;
    {
        brenvik::testing::RawDb raw(file);
        raw.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
        for (int i = 0; i < 50; ++i) {
            raw.exec("INSERT INTO sessions (id, title) VALUES ('s" + std::to_string(i) + "', '" + std::string(400, 'x') + "')");
        }
        for (const char* suffix : {"", "-wal", "-shm"}) crashed[suffix] = bytes_of(file.string() + suffix);
    }
    for (const auto& [suffix, bytes] : crashed) put(file.string() + suffix, bytes);
    std::string bytes = crashed[""];
    damage(bytes);
    put(file, bytes);
}

TEST(HistoryOpen, ADamagedFileIsKeptAsideWithItsCompanionsOrLeftAlone) {
    const struct {
        const char* name;
        std::function<void(std::string&)> damage;
    } kinds[] = {
        {"garbage", [](std::string& b) { b = std::string(5000, '\x5a'); }},
        {"truncated", [](std::string& b) { b.resize(b.size() / 3); }},
    };
    for (const auto& kind : kinds) {
        for (const bool set_aside : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (set_aside ? ", window" : ", runner"));
            TempDir dir;
            const fs::path file = dir.path() / "studio.db";
            make_damaged(file, kind.damage);
            const auto before = files_in(dir.path());
            ASSERT_EQ(before.size(), 3u);

            const HistoryOpen opened = open_history(file, set_aside);
            EXPECT_EQ(opened.problem, HistoryOpen::Problem::DAMAGED) << opened.reason;
            EXPECT_EQ(opened.reason.rfind("the history database is damaged (", 0), 0u) << opened.reason;
            if (!set_aside) {
                EXPECT_EQ(opened.db, nullptr);
                EXPECT_EQ(files_in(dir.path()), before) << "the runner moves nothing";
                EXPECT_NE(history_problem_text(opened, file, false).find("It was left as it is"), std::string::npos);
                continue;
            }
            ASSERT_NE(opened.db, nullptr) << opened.new_reason;
            ASSERT_TRUE(opened.kept_as.has_value());
            const std::string kept = opened.kept_as->filename().string();
            EXPECT_EQ(kept.rfind("studio.db.damaged-", 0), 0u) << kept;
            EXPECT_EQ(std::hash<std::string>{}(bytes_of(*opened.kept_as)), before.at("studio.db"));
            EXPECT_EQ(std::hash<std::string>{}(bytes_of(opened.kept_as->string() + "-wal")), before.at("studio.db-wal"));
            EXPECT_TRUE(fs::exists(opened.kept_as->string() + "-shm"));
            EXPECT_TRUE(opened.db->list_sessions().empty()) << "a new, empty history";
            const std::string text = history_problem_text(opened, file, true);
            EXPECT_EQ(text, "The history database " + file.string() + " is damaged (" + opened.detail +
                                "). It was kept as " + kept +
                                " in the same folder, with its -wal and -shm files where there were any, and a new, "
                                "empty history was started.");
        }
    }
}

// A disk that takes no writes: nothing is moved, and the window goes on
// without history while saying why.
TEST(HistoryOpen, AFullOrReadOnlyDiskLeavesNoHistory) {
    const struct {
        FaultyVfs::Fault fault;
        const char* reason;
    } cases[] = {
        {FaultyVfs::Fault::FULL, "the disk is full"},
        {FaultyVfs::Fault::READONLY, "the history database is read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TempDir dir;
        const fs::path file = dir.path() / "studio.db";
        FaultyVfs vfs;
        vfs.set(c.fault);
        const HistoryOpen opened = open_history(file, true);
        EXPECT_EQ(opened.problem, HistoryOpen::Problem::UNUSABLE);
        EXPECT_EQ(opened.db, nullptr);
        EXPECT_EQ(opened.reason, c.reason);
        EXPECT_FALSE(opened.kept_as.has_value());
        EXPECT_EQ(history_problem_text(opened, file, true),
                  "The history database " + file.string() + " cannot be used: " + c.reason +
                      ". The window runs without history: chats, projects and undo are not saved until this is "
                      "fixed and the window is started again.");
    }
}

}  // namespace
