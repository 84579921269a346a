// Replacing files: never through a name or a link that is not the target.

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/unique_fd.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Opens with truncation and writes in place, so a hard link or a symlink at `p` passes the bytes
// on to the file behind it. The temporary stream closes at the end of the statement, so the
// content can be read back at once.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts direct children only, but dot names and dangling links too, so a leftover hidden
// temporary shows up as one entry too many.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Follows links, so for a symlink this is the target's mode. The mask drops the file type bits and
// keeps the permission, set-id and sticky bits; a failed stat leaves the zeroed struct and gives
// 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Whatever stands next to the target, under the names a writer might pick
// for its temporary file, stays as it was.
TEST(AtomicFile, NeighboursAndOtherLinksAreNeverTouched) {
    TempDir tmp;
    fs::create_directories(tmp / "outside");
    put(tmp / "outside" / "secret", "secret");
    put(tmp / "data.csv", "old");
    put(tmp / "data.csv.tmp", "the user's own file");
    fs::create_hard_link(tmp / "outside" / "secret", tmp / ".data.csv.tmp");
    fs::create_symlink(tmp / "outside" / "secret", tmp / "data.json.tmp");
    // The target itself is a hard link to a file outside: replaced, not written into.
    fs::create_hard_link(tmp / "outside" / "secret", tmp / "linked.txt");

    atomic_file::write(tmp / "data.csv", "new");
    // `data.json` does not exist yet, so this write creates it; opening `data.json.tmp` for
    // writing instead would go through the link into `secret`.
    atomic_file::write(tmp / "data.json", "{}");
    atomic_file::write(tmp / "linked.txt", "mine");

    EXPECT_EQ(get(tmp / "data.csv"), "new");
    EXPECT_EQ(get(tmp / "data.csv.tmp"), "the user's own file");
    EXPECT_EQ(get(tmp / "data.json"), "{}");
    EXPECT_EQ(get(tmp / "linked.txt"), "mine");
    // `secret` shares its inode with `.data.csv.tmp` and `linked.txt`, so this one read shows an
    // in-place write through any of the three names.
    EXPECT_EQ(get(tmp / "outside" / "secret"), "secret");
    EXPECT_TRUE(fs::is_symlink(tmp / "data.json.tmp"));
    // The six names set up at the top level, `outside` among them, plus the new `data.json`.
    EXPECT_EQ(entries(tmp.path()), 7u);  // no temporary file left behind
}

TEST(AtomicFile, ALinkedTargetIsWrittenThroughAndStaysALink) {
    TempDir tmp;
    fs::create_directories(tmp / "real");
    put(tmp / "real" / "settings.json", "{}");
    // A relative link resolves against the folder that holds it, while the next one is absolute:
    // the chain settings.json -> hop -> real/settings.json covers both kinds.
    fs::create_symlink("real/settings.json", tmp / "hop");
    fs::create_symlink(tmp / "hop", tmp / "settings.json");
    atomic_file::Options owner_only;
    owner_only.mode = 0600;
    owner_only.exact_mode = true;
    atomic_file::write(tmp / "settings.json", "{\"a\": 1}", owner_only);
    EXPECT_TRUE(fs::is_symlink(tmp / "settings.json"));
    EXPECT_TRUE(fs::is_symlink(tmp / "hop"));
    EXPECT_EQ(get(tmp / "real" / "settings.json"), "{\"a\": 1}");
    EXPECT_EQ(mode_of(tmp / "real" / "settings.json"), 0600u);
    // The temporary must be gone from the folder of the final target too, not just from beside the
    // link.
    EXPECT_EQ(entries(tmp / "real"), 1u);
}

TEST(AtomicFile, ModesKeptOrSetAsAsked) {
    TempDir tmp;
    put(tmp / "run.sh", "#!/bin/sh\n");
    fs::permissions(tmp / "run.sh", static_cast<fs::perms>(0750));
    atomic_file::write(tmp / "run.sh", "#!/bin/sh\necho\n");
    // Default options carry the old file's mode over to the new content, including the execute
    // bits.
    EXPECT_EQ(mode_of(tmp / "run.sh"), 0750u);

    put(tmp / "key", "x");
    fs::permissions(tmp / "key", static_cast<fs::perms>(0644));
    atomic_file::Options exact;
    exact.mode = 0600;
    exact.exact_mode = true;
    atomic_file::write(tmp / "key", "y", exact);
    // With `exact_mode` the requested 0600 wins over the 0644 the old file had.
    EXPECT_EQ(mode_of(tmp / "key"), 0600u);
}

TEST(AtomicFile, CreateOnlyRefusesAnExistingName) {
    TempDir tmp;
    put(tmp / "taken", "first");
    const UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
    atomic_file::Options create;
    create.no_replace = true;
    EXPECT_THROW(atomic_file::replace_at(dir.get(), "taken", "second", create, "taken"), AlreadyExistsError);
    atomic_file::replace_at(dir.get(), "fresh", "new", create, "fresh");
    EXPECT_EQ(get(tmp / "taken"), "first");
    EXPECT_EQ(get(tmp / "fresh"), "new");
    // Just `taken` and `fresh`: the refused creation must clean up its temporary as well.
    EXPECT_EQ(entries(tmp.path()), 2u);
}

TEST(AtomicFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir tmp;
    put(tmp / "f", "old");
    const UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
    // The content can also come from a callback that fills the descriptor it is given. Four bytes
    // go out before the throw, so there is partial content to discard.
    const auto failing = [](int fd) {
        ASSERT_EQ(::write(fd, "half", 4), 4);
        throw OsError("disk full", ENOSPC);
    };
    EXPECT_THROW(atomic_file::replace_at(dir.get(), "f", failing, {}, "f"), OsError);
    // None of these names a plain entry of the folder: empty, the folder itself, its parent, and a
    // path with a separator.
    for (const std::string name : {"", ".", "..", "a/b"}) {
        EXPECT_THROW(atomic_file::replace_at(dir.get(), name, "x", {}, name), OsError) << name;
    }
    EXPECT_EQ(get(tmp / "f"), "old");
    EXPECT_EQ(entries(tmp.path()), 1u);
}

// A writer killed while it fills the new content: the folder holds the old
// file and nothing else, for a replacement and for a creation alike.
TEST(AtomicFile, AWriterKilledMidWriteLeavesNothingBehind) {
    for (const bool create : {false, true}) {
        SCOPED_TRACE(create ? "create" : "replace");
        TempDir tmp;
        if (!create) put(tmp / "big.txt", "old");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves by `_exit` or SIGKILL, neither of which runs destructors, so its copy
        // of `tmp` does not remove the folder that the parent still has to inspect.
        if (child == 0) {
            const UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
            atomic_file::Options options;
            options.no_replace = create;
            const auto half_then_wait = [&](int fd) {
                const std::string half(1 << 20, 'x');
                // 1 << 20 is 1 MiB, written in full before the byte on the pipe tells the parent
                // that it may kill.
                if (atomic_file::write_all(fd, half) != 0) ::_exit(2);
                const char byte = 1;
                if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
                for (;;) ::pause();  // killed here, half written
            };
            atomic_file::replace_at(dir.get(), "big.txt", half_then_wait, options, "big.txt");
            ::_exit(4);
        }
        ::close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the writer never reached the middle of its write";
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(ready[0]);
        // SIGKILL gives the writer no chance to clean up, so a temporary that had a name in the
        // folder would be counted here. The child has been reaped by now, so nothing can still
        // change.
        EXPECT_EQ(entries(tmp.path()), create ? 0u : 1u);
        if (!create) {
            EXPECT_EQ(get(tmp / "big.txt"), "old");
        }
    }
}

TEST(AtomicFile, OnlyOurStaleTemporariesAreTakenAway) {
    TempDir tmp;
    // Sets both access and modification time. Without AT_SYMLINK_NOFOLLOW, ageing a link would
    // change its target's times instead.
    const auto age = [&](const std::string& name, int seconds_ago) {
        const struct timespec when{std::time(nullptr) - seconds_ago, 0};
        const struct timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    };
    // Removal takes both the right age and the full name shape: a dot, a non-empty name, a dot,
    // twelve lowercase hex digits, then `.tmp` at the end. Most rows break one of these
    // conditions.
    const struct {
        std::string name;
        bool stale;  // made long before this test started
        bool removed;
    } cases[] = {
        {".big.txt.ffa630f0574d.tmp", true, true},
        {".x.000000000000.tmp", true, true},
        {".big.txt.ffa630f0574d.tmp", false, false},  // a live writer's (made after the start)
        {".big.txt.FFA630F0574D.tmp", true, false},
        {".big.txt.ffa630f0574.tmp", true, false},
        {"big.txt.ffa630f0574d.tmp", true, false},
        {".big.txt.ffa630f0574d.tmp.bak", true, false},
        {"..ffa630f0574d.tmp", true, false},
        {"notes.txt.tmp", true, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // One folder per case, since cases 0 and 2 share a file name and differ only in age; it
        // also keeps each returned count down to a single file.
        fs::create_directories(tmp / std::to_string(i));
        put(tmp / std::to_string(i) / c.name, "partial");
        if (c.stale) age(std::to_string(i) + "/" + c.name, 3600);
    }
    // A folder or a link of that name is never ours.
    fs::create_directories(tmp / "d" / ".dir.ffa630f0574d.tmp");
    fs::create_symlink("/etc/hostname", tmp / "d" / ".link.ffa630f0574d.tmp");
    // Aged by an hour so that being a link, not being recent, is what must spare it.
    age("d/.link.ffa630f0574d.tmp", 3600);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const UniqueFd dir(::open((tmp / std::to_string(i)).c_str(), O_RDONLY | O_DIRECTORY));
        EXPECT_EQ(atomic_file::remove_stale_temporaries(dir.get()), c.removed ? 1 : 0) << c.name;
        EXPECT_EQ(fs::exists(tmp / std::to_string(i) / c.name), !c.removed) << c.name;
    }
    const UniqueFd d(::open((tmp / "d").c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(atomic_file::remove_stale_temporaries(d.get()), 0);
    // Counts the link itself, whether or not its target exists on this machine.
    EXPECT_EQ(entries(tmp / "d"), 2u);
}

}  // namespace
}  // namespace brenvik
