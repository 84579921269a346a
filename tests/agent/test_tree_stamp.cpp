// TreeStamp over real folders: which changes it sees, which it may not, and
// that a tree changed moments ago is never taken as settled.

#include "agent/tree_stamp.h"
#include "workspace/fs_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_bytes;

// a/b/c/deep.txt, a/x.txt, top.txt and an ignored node_modules/m/i.js, with
// every folder's times an hour in the past.
void make_settled_tree(const fs::path& root) {
    write_bytes(root / "a" / "b" / "c" / "deep.txt", "x");
    write_bytes(root / "a" / "x.txt", "x");
    write_bytes(root / "top.txt", "x");
    write_bytes(root / "node_modules" / "m" / "i.js", "x");
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const fs::path& dir : {root / "a" / "b" / "c", root / "a" / "b", root / "a", root / "node_modules" / "m",
                                root / "node_modules", root}) {
        fs::last_write_time(dir, past);
    }
}

TEST(TreeStamp, SeesEntriesChangedAnywhereInTheWalkedTree) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        bool seen;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, false},
        {"file added deep", [](const fs::path& r) { write_bytes(r / "a" / "b" / "c" / "new.txt", "x"); }, true},
        {"file removed", [](const fs::path& r) { fs::remove(r / "a" / "x.txt"); }, true},
        {"folder renamed", [](const fs::path& r) { fs::rename(r / "a" / "b", r / "a" / "B"); }, true},
        {"folder replaced by a new one",
         [](const fs::path& r) {
             fs::remove_all(r / "a" / "b" / "c");
             fs::create_directory(r / "a" / "b" / "c");
             fs::last_write_time(r / "a" / "b", fs::file_time_type::clock::now() - std::chrono::hours(1));
         },
         true},
        {"file rewritten in place", [](const fs::path& r) { write_bytes(r / "a" / "x.txt", "longer"); }, false},
        {"inside an ignored folder", [](const fs::path& r) { write_bytes(r / "node_modules" / "m" / "j.js", "x"); },
         false},
    };
    for (const Case& c : cases) {
        TempDir root;
        make_settled_tree(root.path());
        const TreeStamp stamp = TreeStamp::take(root.path());
        EXPECT_EQ(stamp.folders(), 4u) << c.what;  // root, a, a/b, a/b/c
        ASSERT_TRUE(stamp.unchanged()) << c.what;
        c.change(root.path());
        EXPECT_EQ(stamp.unchanged(), !c.seen) << c.what;
    }
}

TEST(TreeStamp, UntrustedWhenJustChangedMissingOrCapped) {
    TempDir fresh;
    write_bytes(fresh / "a" / "f.txt", "x");
    EXPECT_FALSE(TreeStamp::take(fresh.path()).unchanged());  // a change in the same tick could follow unseen

    TempDir settled;
    make_settled_tree(settled.path());
    EXPECT_FALSE(TreeStamp::take(settled / "missing").unchanged());
    EXPECT_FALSE(TreeStamp().unchanged());

    // Breadth first: a cap keeps the upper levels.
    const TreeStamp capped = TreeStamp::take(settled.path(), 2);
    EXPECT_EQ(capped.folders(), 2u);
    EXPECT_TRUE(capped.unchanged());
    write_bytes(settled / "a" / "b" / "c" / "new.txt", "x");  // below the cap: not seen
    EXPECT_TRUE(capped.unchanged());
    write_bytes(settled / "a" / "new.txt", "x");
    EXPECT_FALSE(capped.unchanged());
}

TEST(TreeStamp, TakenFromTheLastOneListsOnlyTheFoldersThatChanged) {
    TempDir root;
    make_settled_tree(root.path());
    const TreeStamp first = TreeStamp::take(root.path());
    EXPECT_EQ(first.listed(), 4u);
    const TreeStamp again = TreeStamp::take(root.path(), TreeStamp::MAX_FOLDERS, &first);
    EXPECT_EQ(again.listed(), 0u);
    EXPECT_EQ(again.folders(), 4u);
    EXPECT_TRUE(again.unchanged());

    // A folder made deep down (its parent's time set back, but not to what
    // it was) is found: the parent is listed again, and so is the new one.
    fs::create_directory(root / "a" / "b" / "new");
    fs::last_write_time(root / "a" / "b", fs::file_time_type::clock::now() - std::chrono::hours(2));
    const TreeStamp after = TreeStamp::take(root.path(), TreeStamp::MAX_FOLDERS, &again);
    EXPECT_EQ(after.folders(), 5u);
    EXPECT_EQ(after.listed(), 2u);
    EXPECT_FALSE(after.unchanged());  // the new folder has just changed
}

}  // namespace
}  // namespace brenvik
