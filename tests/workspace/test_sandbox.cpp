// Opening below the project root while folders are being swapped for links,
// and the ".git" folders the file tools must never touch.

#include "workspace/fs_test_util.h"
#include "workspace/project_service.h"
#include "workspace/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace brenvik {
namespace {

using test::read_bytes;
using test::symlink_to;
using test::TempDir;
using test::write_bytes;
namespace fs = std::filesystem;

// Runs each case with openat2 and with the component walk.
class BothWays : public ::testing::TestWithParam<bool> {
protected:
    // The parameter is true for the component walk and false for openat2. Only the openat2 run can
    // be skipped, because the walk does not need that system call.
    void SetUp() override {
        if (!GetParam() && !sandbox::beneath_supported()) {
            GTEST_SKIP() << "this kernel has no openat2";
        }
        sandbox::force_component_walk(GetParam());
    }
    // The switch outlives the fixture, so it is put back for tests that run later in the same
    // process.
    void TearDown() override { sandbox::force_component_walk(false); }
};

TEST_P(BothWays, OpensNeverLeaveTheRoot) {
    TempDir tmp;
    const fs::path root = tmp / "proj";
    write_bytes(root / "d" / "f.txt", "inside");
    write_bytes(tmp / "outside" / "f.txt", "outside");
    symlink_to((tmp / "outside").string(), root / "away");
    const UniqueFd root_fd = sandbox::open_root(root);

    // Control case: if an ordinary path failed too, the refusals below would prove nothing.
    const UniqueFd inside = sandbox::open_beneath(root_fd.get(), {"d", "f.txt"}, O_RDONLY);
    EXPECT_TRUE(inside.valid());
    struct Row {
        std::vector<std::string> parts;
        int flags;
    };
    // The rows cover reading through the link, creating through it, opening the link itself as a
    // folder, and climbing with "..". The files to be read do exist outside, so an open that
    // followed the path would succeed.
    for (const Row& row : {Row{{"away", "f.txt"}, O_RDONLY}, Row{{"away", "new.txt"}, O_WRONLY | O_CREAT},
                           Row{{"away"}, O_RDONLY | O_DIRECTORY}, Row{{"..", "outside", "f.txt"}, O_RDONLY}}) {
        // Cleared so that a value left by an earlier call cannot satisfy the check.
        errno = 0;
        const UniqueFd fd = sandbox::open_beneath(root_fd.get(), row.parts, row.flags, 0644);
        // Saved at once, since the assertion code may change errno.
        const int err = errno;
        EXPECT_FALSE(fd.valid()) << row.parts.back();
        EXPECT_TRUE(err == EXDEV || err == ELOOP) << row.parts.back() << ": " << err;
    }
    EXPECT_FALSE(sandbox::open_dir(root_fd.get(), {"away", "sub"}, true).valid());
    // A refused open must also leave no trace: neither the file nor the folder may have been
    // created on the far side.
    EXPECT_FALSE(fs::exists(tmp / "outside" / "new.txt"));
    EXPECT_FALSE(fs::exists(tmp / "outside" / "sub"));
}

// A folder of the project is swapped, again and again, with a link to a
// folder outside while the file operations run on paths through it.
TEST_P(BothWays, SwappingAFolderForALinkNeverLandsOutside) {
    TempDir tmp;
    const fs::path root = tmp / "proj";
    const fs::path outside = tmp / "outside";
    fs::create_directories(root / "d");
    write_bytes(outside / "victim.txt", "keep me");
    // Both names must exist for RENAME_EXCHANGE. It swaps them in one step, so "d" is at each
    // moment either the real folder or the link, never missing.
    symlink_to(outside.string(), root / "swap");
    ProjectService service{nullptr, tmp / "snaps"};
    service.open_project(root.string());

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string a = (root / "d").string();
        const std::string b = (root / "swap").string();
        while (!stop.load()) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
    });
    // "d/victim.txt" shares its name with the outside file, so a write or delete that slipped
    // through the link would hit that file. Names with the round number keep creations from
    // colliding with earlier rounds.
    const std::vector<std::function<void(int)>> operations = {
        [&](int) { service.write_file("d/victim.txt", "written"); },
        [&](int i) { service.create_file("d/new" + std::to_string(i) + ".txt", "created"); },
        [&](int) { service.delete_file("d/victim.txt"); },
        [&](int i) { service.create_dir("d/dir" + std::to_string(i)); },
        [&](int i) { service.rename_file("d/victim.txt", "d/moved" + std::to_string(i)); },
    };
    constexpr int ROUNDS = 1500;
    for (int i = 0; i < ROUNDS; ++i) {
        for (const auto& op : operations) {
            // Whether a single call succeeds depends on timing, so nothing is asserted here; the
            // outside folder is judged after the loop.
            try {
                op(i);
            } catch (const std::exception&) {
                // Refusals and missing files are expected mid-swap.
            }
        }
    }
    stop.store(true);
    // The thread uses locals by reference and must end before they do; joining first also means
    // the folder is inspected at rest.
    swapper.join();

    // Any stray new, dir or moved entry shows up in this list, and the content check after it
    // catches an overwrite in place.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(outside)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(read_bytes(outside / "victim.txt"), "keep me");
}

INSTANTIATE_TEST_SUITE_P(Sandbox, BothWays, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

// Sets up a project with a .git folder at the top, another in a subfolder, and a link with an
// innocent name pointing to the first.
class GitFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp / "proj";
        write_bytes(root / ".git" / "config", "[core]\n");
        write_bytes(root / "sub" / ".git" / "HEAD", "ref\n");
        write_bytes(root / "a.txt", "a");
        symlink_to(".git", root / "gitlink");
        service.open_project(root.string());
    }

    // Must be declared before service, whose initializer uses it; members are also destroyed in
    // reverse, so the folder outlasts the service.
    TempDir tmp;
    fs::path root;
    ProjectService service{nullptr, tmp / "snaps"};
};

TEST_F(GitFolderTest, FileOperationsRefuseEveryPathInAGitFolder) {
    // Eight spellings times five operations give 40 refusals. They include another letter case, an
    // absolute path, a link, and "new/.git/x", where nothing exists yet and the name alone must
    // decide.
    const std::vector<std::string> paths = {
        ".git/config", ".git", "sub/.git/HEAD", ".GIT/hooks/pre-commit", "gitlink/config",
        (root / ".git" / "config").string(), "./.git/../.git/config", "new/.git/x"};
    for (const auto& path : paths) {
        const std::vector<std::pair<const char*, std::function<void()>>> ops = {
            {"write", [&] { service.write_file(path, "[core]\nfsmonitor = evil\n"); }},
            {"read", [&] { service.read_file(path); }},
            {"create", [&] { service.create_file(path, "x"); }},
            {"delete", [&] { service.delete_file(path); }},
            {"rename into", [&] { service.rename_file("a.txt", path); }},
        };
        for (const auto& [name, op] : ops) {
            try {
                op();
                // Not fatal, so the remaining combinations still run and are reported.
                ADD_FAILURE() << name << " " << path << " was allowed";
            } catch (const SandboxError& e) {
                if (std::string(e.what()).find(".git folder") == std::string::npos) {
                    // "../" is refused earlier, as a traversal.
                    EXPECT_NE(std::string(e.what()).find("traversal"), std::string::npos) << e.what();
                }
            } catch (const std::exception& e) {
                // Another kind of error, such as a missing file, counts as a failure: the refusal
                // has to come before the path is looked up.
                ADD_FAILURE() << name << " " << path << ": " << e.what();
            }
        }
    }
    EXPECT_EQ(read_bytes(root / ".git" / "config"), "[core]\n");
    // The same a.txt is the source of every rename attempt, so it survives only if all of them
    // were refused.
    EXPECT_TRUE(fs::exists(root / "a.txt"));
    // The refusal must come before parent folders are made.
    EXPECT_FALSE(fs::exists(root / "new"));

    // Names that merely look alike stay usable.
    for (const std::string path : {".github/workflows/ci.yml", "x.git", ".gitignore", "git/config"}) {
        // The match is on a whole path component: "x.git" and ".gitignore" only contain the text,
        // and "git" lacks the dot.
        EXPECT_NO_THROW(service.write_file(path, "ok")) << path;
    }
}

}  // namespace
}  // namespace brenvik
