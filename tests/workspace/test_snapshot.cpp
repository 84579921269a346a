// File snapshots of the open project and putting them back.

#include "core/json.h"
#include "workspace/fs_test_util.h"
#include "workspace/project_service.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;
namespace fs = std::filesystem;

// Each test gets its own temporary directory with the project in "proj" and the snapshot store in
// "snaps" beside it, outside the project root. The tests take a snapshot, change the tree through
// the service or directly on disk, restore by the returned id, then compare bytes, metadata and
// the number of fileTreeChanged signals. A snapshot is a directory named by its id, with
// manifest.json and the saved copies under "files".
class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path() / "proj";
        // The CRLF ending makes any newline translation show up in the byte comparisons.
        write_bytes(root / "src" / "a.txt", "original\r\n");
        fs::create_directories(root / "folder");
        service.open_project(root.string());
    }

    fs::path snap_dir(const std::string& id) const { return tmp.path() / "snaps" / id; }

    // Members initialize in declaration order: service is built from tmp.path(), so tmp must stay
    // above it.
    TempDir tmp;
    fs::path root;
    ProjectService service{nullptr, tmp.path() / "snaps"};
};

TEST_F(SnapshotTest, RestorePutsBackContentAndMetadataAndRemovesNewFiles) {
    fs::permissions(root / "src" / "a.txt", fs::perms::owner_all);
    // An hour back, so the fresh time of a rewritten file cannot pass for the restored one.
    const auto old_time = fs::last_write_time(root / "src" / "a.txt") - std::chrono::hours(1);
    fs::last_write_time(root / "src" / "a.txt", old_time);

    QSignalSpy changed(&service, &ProjectService::fileTreeChanged);
    // Covers three cases: an existing file, a path that does not exist yet and a directory.
    const std::string id = service.snapshot({"src/a.txt", "new/b.txt", "folder"});
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(read_bytes(snap_dir(id) / "files" / "src" / "a.txt"), "original\r\n");

    service.write_file("src/a.txt", "changed");
    service.write_file("new/b.txt", "created later");
    write_bytes(root / "folder" / "inside.txt", "x");
    // Drops the signals of the writes above, so the count below belongs to the restore alone.
    changed.clear();

    service.restore_snapshot(id);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(read_bytes(root / "src" / "a.txt"), "original\r\n");
    EXPECT_EQ(fs::last_write_time(root / "src" / "a.txt"), old_time);
    EXPECT_EQ(fs::status(root / "src" / "a.txt").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(root / "new" / "b.txt"));
    EXPECT_TRUE(fs::exists(root / "folder" / "inside.txt"));  // a folder is left alone
}

TEST_F(SnapshotTest, ManifestFormat) {
    write_bytes(root / "ü.txt", "u");
    const std::string id = service.snapshot({"ü.txt", "missing.txt"});
    const std::string text = read_bytes(snap_dir(id) / "manifest.json");
    const auto manifest = json_parse(text);
    ASSERT_TRUE(manifest.has_value());
    std::vector<std::string> keys;
    for (const auto& item : manifest->items()) {
        keys.push_back(item.key());
    }
    // Comparing vectors pins the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "root", "created_at", "entries"}));
    EXPECT_EQ((*manifest)["id"], id);
    EXPECT_EQ((*manifest)["root"], root.string());
    EXPECT_TRUE((*manifest)["created_at"].is_number_float());
    EXPECT_NE(text.find("\n  \"entries\": [\n    {\n      \"path\": \"\\u00fc.txt\",\n      \"existed\": true\n"),
              std::string::npos)
        << text;
    EXPECT_EQ((*manifest)["entries"][1], Json::parse(R"({"path": "missing.txt", "existed": false})"));
    EXPECT_TRUE(fs::exists(snap_dir(id) / "files" / "ü.txt"));
}

TEST_F(SnapshotTest, AbsolutePathsInsideTheRootStayBelowFiles) {
    // Joining an absolute path with operator/ discards the left side, so the service has to make
    // it relative to the root before placing the copy under "files".
    const std::string abs = (root / "src" / "a.txt").string();
    const std::string id = service.snapshot({abs});
    EXPECT_EQ(read_bytes(snap_dir(id) / "files" / "src" / "a.txt"), "original\r\n");
    service.write_file("src/a.txt", "changed");
    service.restore_snapshot(id);
    EXPECT_EQ(read_bytes(root / "src" / "a.txt"), "original\r\n");
}

TEST_F(SnapshotTest, UnknownOrMalformedIdentifiersAreNotFound) {
    const std::string id = service.snapshot({"src/a.txt"});
    // The first id has the right length but names no snapshot. The last three embed a real id, and
    // "../snaps/" + id even leads back to an existing snapshot directory, so finding a directory
    // is not enough to accept an id.
    const std::vector<std::string> bad_ids = {"0123456789abcdef0123456789abcdef", "", ".", "..",
                                              "../snaps/" + id, id + "/", "x/" + id};
    for (const auto& bad : bad_ids) {
        try {
            service.restore_snapshot(bad);
            ADD_FAILURE() << "restored " << bad;
        } catch (const NotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), "Snapshot not found: " + bad);
        }
    }
}

TEST_F(SnapshotTest, AFailedSnapshotCannotBeRestored) {
    QSignalSpy changed(&service, &ProjectService::fileTreeChanged);
    // The valid path comes first, so the call fails even though part of the request was
    // acceptable.
    EXPECT_THROW(service.snapshot({"src/a.txt", "../escape"}), SandboxError);
    // directory_iterator throws on a missing directory, hence the fatal check before the loop.
    ASSERT_TRUE(fs::exists(tmp.path() / "snaps"));
    for (const auto& dir : fs::directory_iterator(tmp.path() / "snaps")) {
        EXPECT_FALSE(fs::exists(dir.path() / "manifest.json"));
        EXPECT_THROW(service.restore_snapshot(dir.path().filename().string()), NotFoundError);
    }
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(SnapshotTest, ASnapshotOfAnotherProjectIsRefused) {
    // later.txt is recorded as absent, so restoring would delete it. The other project has files
    // at both paths, which would expose an overwrite or a removal.
    const std::string id = service.snapshot({"src/a.txt", "later.txt"});
    const fs::path other = tmp.path() / "other";
    write_bytes(other / "src" / "a.txt", "other project");
    write_bytes(other / "later.txt", "must survive");
    service.open_project(other.string());
    // Created after open_project, so only signals from the refused restore could be counted.
    QSignalSpy changed(&service, &ProjectService::fileTreeChanged);
    EXPECT_THROW(service.restore_snapshot(id), InvalidArgumentError);
    EXPECT_EQ(read_bytes(other / "src" / "a.txt"), "other project");
    EXPECT_EQ(read_bytes(other / "later.txt"), "must survive");
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(SnapshotTest, AMissingSavedCopyIsSkipped) {
    const std::string id = service.snapshot({"src/a.txt"});
    // The manifest still lists the file as existing, but its copy is gone; restoring neither
    // throws nor deletes the current file.
    fs::remove(snap_dir(id) / "files" / "src" / "a.txt");
    service.write_file("src/a.txt", "changed");
    service.restore_snapshot(id);
    EXPECT_EQ(read_bytes(root / "src" / "a.txt"), "changed");
}

// A sparse file is saved and put back with its holes: a huge, mostly empty
// file costs only its data.
TEST_F(SnapshotTest, SparseFilesKeepTheirHoles) {
    constexpr off_t size = off_t{1} << 28;  // 256 MiB, all hole but two blocks
    {
        const int fd = ::open((root / "big.img").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        // Writing the last four bytes at size - 4 extends the file to exactly size and leaves the
        // gap unwritten.
        ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
        ::close(fd);
    }
    struct stat before {};
    ASSERT_EQ(::stat((root / "big.img").c_str(), &before), 0);
    // st_blocks counts 512-byte units. The limit is 16 MiB, or 32768 blocks, while a fully
    // allocated file would need 524288.
    if (before.st_blocks * 512 > (off_t{1} << 24)) {
        GTEST_SKIP() << "this file system does not keep holes";
    }
    const std::string id = service.snapshot({"big.img"});
    struct stat saved {};
    ASSERT_EQ(::stat((snap_dir(id) / "files" / "big.img").c_str(), &saved), 0);
    EXPECT_EQ(saved.st_size, size);
    EXPECT_LT(saved.st_blocks * 512, off_t{1} << 24);

    // Shrinks the file to eight bytes, so the restore has to rebuild both its length and its
    // holes.
    service.write_file("big.img", "replaced");
    service.restore_snapshot(id);
    struct stat after {};
    ASSERT_EQ(::stat((root / "big.img").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, size);
    EXPECT_LT(after.st_blocks * 512, off_t{1} << 24);
    char buf[4];
    const int fd = ::open((root / "big.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, buf, 4, size - 4), 4);
    EXPECT_EQ(std::string(buf, 4), "tail");
    ::close(fd);
}

}  // namespace
}  // namespace brenvik
