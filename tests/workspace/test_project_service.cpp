// The project sandbox and its file API, on real folders with real links.

#include "common/scoped_env.h"
#include "db/database.h"
#include "workspace/indexer.h"
#include "workspace/fs_util.h"
#include "workspace/project_service.h"
#include "workspace/fs_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <map>
#include <sys/stat.h>

namespace brenvik {
namespace {

using test::read_bytes;
using test::symlink_to;
using test::TempDir;
using test::write_bytes;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Runs fn and turns its outcome into one string, so that a single EXPECT_EQ checks both the kind
// and the text of an error. Handlers are tried in order: E, or a type derived from it, gives the
// bare message, and another standard exception gets the "wrong kind: " prefix, which makes the
// comparison fail and shows what was thrown. No throw gives "no error".
template <typename E>
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong kind: ") + e.what();
    }
    return "no error";
}

// Keeps the order of the nodes, because the listing tests compare sort order as well as content.
std::vector<std::string> names(const Json& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) {
        out.push_back(n["name"].get<std::string>());
    }
    return out;
}

// The pointer refers into nodes, so it is valid only while that Json lives. Callers keep the
// listing in a local variable first. The result is null when no node has the name, which the tests
// also use to show that an entry was left out.
const Json* find_node(const Json& nodes, const std::string& name) {
    for (const auto& n : nodes) {
        if (n["name"] == name) {
            return &n;
        }
    }
    return nullptr;
}

// <tmp>/w/app is the project; <tmp>/w/app2 and <tmp>/outside lie next to it.
class ProjectServiceTest : public ::testing::Test {
protected:
    // Builds the layout before each test. "out" is an absolute link that leaves the project and
    // "docs" is a relative link that stays in it, so the two cover both outcomes of following a
    // link. The project is opened last, and each test then starts with an open service.
    void SetUp() override {
        root = tmp.path() / "w" / "app";
        fs::create_directories(root / "src");
        fs::create_directories(root / "manual");
        write_bytes(root / "src" / "main.py", "print('hi')\n");
        write_bytes(root / "manual" / "intro.md", "# Intro\n");
        write_bytes(tmp.path() / "w" / "app2" / "x", "neighbour");
        write_bytes(tmp.path() / "outside" / "secret.txt", "secret");
        symlink_to((tmp.path() / "outside").string(), root / "out");
        symlink_to("manual", root / "docs");
        service.open_project(root.string());
    }

    TempDir tmp;
    fs::path root;
    // Declared after tmp because its initializer calls tmp.path(), and because members are
    // destroyed in reverse order, so the service goes before the folder does. It gets no database,
    // and its snapshots folder lies beside the project, where it cannot show up in the listings.
    ProjectService service{nullptr, tmp.path() / "snapshots"};
};

TEST_F(ProjectServiceTest, ResolvesInsidePathsToRealLocations) {
    // Empty and all-blank arguments name the root itself, which is why deletion needs its own
    // refusal for them.
    EXPECT_EQ(service.resolve(""), root);
    EXPECT_EQ(service.resolve("   "), root);
    EXPECT_EQ(service.resolve("."), root);
    EXPECT_EQ(service.resolve("  src/main.py \t"), root / "src" / "main.py");
    EXPECT_EQ(service.resolve("src//./main.py"), root / "src" / "main.py");
    EXPECT_EQ(service.resolve("new/file.txt"), root / "new" / "file.txt");  // missing components allowed
    // An absolute path is accepted when it lies under the root, and the root counts as lying
    // within itself.
    EXPECT_EQ(service.resolve(root.string()), root);
    EXPECT_EQ(service.resolve((root / "src" / "main.py").string()), root / "src" / "main.py");
    EXPECT_EQ(service.resolve("docs/intro.md"), root / "manual" / "intro.md");  // acts on the target
}

TEST_F(ProjectServiceTest, RefusesEscapesWithTheirMessages) {
    // A relative path with ".." is refused on its text alone: a/../b would stay inside the
    // project, yet it is rejected. Absolute paths are treated differently, as the hostile path
    // test shows.
    EXPECT_EQ(error_of<SandboxError>([&] { service.resolve("a/../b"); }), "Path traversal is not allowed: a/../b");
    EXPECT_EQ(error_of<SandboxError>([&] { service.resolve("/etc/passwd"); }),
              "Absolute path escapes project sandbox: /etc/passwd");
    // The neighbour's path starts with the same characters as the root, ".../w/app", so a plain
    // string prefix test would wrongly accept ".../w/app2/x".
    const std::string neighbour = (tmp.path() / "w" / "app2" / "x").string();
    EXPECT_EQ(error_of<SandboxError>([&] { service.resolve(neighbour); }),
              "Absolute path escapes project sandbox: " + neighbour);
    // Nothing in this text looks wrong. The escape appears only once the link "out" is followed,
    // hence a message different from the one for absolute paths.
    EXPECT_EQ(error_of<SandboxError>([&] { service.resolve("out/secret.txt"); }),
              "Path escapes project sandbox: out/secret.txt");
    // Each link points at the other, so following them never reaches a real location. The failure
    // must still arrive as a SandboxError, not as a raw filesystem error.
    symlink_to("loop_b", root / "loop_a");
    symlink_to("loop_a", root / "loop_b");
    EXPECT_EQ(error_of<SandboxError>([&] { service.resolve("loop_a/x"); }), "Cannot resolve path: loop_a/x");
    // The message quotes the argument as given, before trimming.
    EXPECT_EQ(error_of<SandboxError>([&] { service.resolve(" ../x "); }), "Path traversal is not allowed:  ../x ");
    // A sandbox error is an invalid-argument error.
    EXPECT_THROW(service.resolve("../x"), InvalidArgumentError);
}

// Whatever an adversary writes, the gate refuses paths that lead outside the root.
TEST_F(ProjectServiceTest, HostilePathsNeverResolveOutside) {
    const std::string r = root.string();
    const std::string t = tmp.path().string();
    // The first link that leaves the project is the third in the chain, so checking only the
    // target of chain1 would find the harmless name chain2.
    symlink_to("chain2", root / "chain1");
    symlink_to("chain3", root / "chain2");
    symlink_to(t + "/outside", root / "chain3");
    fs::create_directories(root / "sub" / "deep");
    // From sub, "deep/.." is sub again, and the next three ".." climb to the project, to w and to
    // the temporary folder, so the link ends at the outside folder.
    symlink_to("deep/../../../../outside", root / "sub" / "hidden");  // ".." behind a link
    symlink_to("../app2", root / "sibling");                          // shares the root's text prefix
    symlink_to(r + "2", root / "abs_sibling");
    symlink_to("..", root / "up");
    symlink_to("/", root / "slash");
    // From sub, "../.." is w, and "app/src" then leads back to the project's src. Only the final
    // location counts, not the folders passed on the way.
    symlink_to("../../app/src", root / "sub" / "back_in");  // leaves and re-enters: allowed
    symlink_to(t + "/outside", root / "dir with spaces" / "ünïcødé");
    symlink_to("selfloop", root / "selfloop");
    // Here ".." must apply to the link's target. sub/hidden is the outside folder, so its parent
    // is the temporary folder and the result lies outside. Cancelling "hidden/.." as text would
    // give sub/secret.txt, which looks as if it were inside.
    symlink_to("sub/hidden/../secret.txt", root / "dotdot_after_link");

    // The entries mix relative and absolute traversal, doubled slashes, "." components, blanks
    // around "..", and each way through a link. The last one carries a NUL byte: its length of 20
    // is 11 characters, the NUL and 8 more, and without that length the string would end at the
    // harmless "src/main.py".
    const std::vector<std::string> hostile = {
        "../x",
        "..",
        "src/../../app2/x",
        "./../x",
        "//etc/passwd",
        "/./etc/passwd",
        "/etc/./passwd/",
        r + "/../app2/x",
        r + "2/x",
        r + "//..//app2",
        r + "/./src/../../app2/x",
        r + "/out/secret.txt",
        "chain1/secret.txt",
        "chain1/",
        "sub/hidden/secret.txt",
        "sub/hidden",
        "sibling/x",
        "abs_sibling/x",
        "up/app2/x",
        "up",
        "slash/etc/passwd",
        "dir with spaces/ünïcødé/secret.txt",
        "dir with spaces/../../x",
        " \t..\n",
        "selfloop/x",
        "dotdot_after_link",
        "out/",
        "out/./secret.txt",
        std::string("src/main.py\0/../../x", 20),
    };
    // Guards the loop below, which would pass without checking anything if the list were emptied.
    ASSERT_GE(hostile.size(), 20u);
    for (const auto& path : hostile) {
        // Only SandboxError counts as a refusal. Another exception type would leave the test body
        // and fail it, so a filesystem error cannot pass for a deliberate rejection.
        try {
            const fs::path got = service.resolve(path);
            ADD_FAILURE() << path << " resolved to " << got;
        } catch (const SandboxError&) {
        }
        // exists() must turn the same refusal into false and not let the exception through, so
        // callers can probe a path without a try block.
        EXPECT_FALSE(service.exists(path)) << path;
    }
    // Links that leave and come back in, and odd but harmless names, stay usable.
    const std::vector<std::pair<std::string, fs::path>> allowed = {
        {"sub/back_in/main.py", root / "src" / "main.py"},
        {"~/x", root / "~" / "x"},
        {"dir with spaces/", root / "dir with spaces"},
        {r + "//src/./main.py", root / "src" / "main.py"},
        {r + "/src/../manual/intro.md", root / "manual" / "intro.md"},  // absolute: ".." is resolved
        {r + "/sub/back_in/../manual", root / "manual"},  // ".." after a link applies to its target
    };
    // The last entry shows the order of resolution: sub/back_in is src, so its ".." is the root
    // and the result is manual, where plain text handling would give sub/manual. "~" is an
    // ordinary folder name here and is not expanded to the home folder.
    for (const auto& [path, expected] : allowed) {
        EXPECT_EQ(service.resolve(path), expected) << path;
    }
}

TEST_F(ProjectServiceTest, ContainmentIsByWholeComponents) {
    EXPECT_TRUE(fs_util::is_within("/w/app", "/w/app"));
    EXPECT_TRUE(fs_util::is_within("/w/app", "/w/app/x"));
    // Comparing components makes "app" and "app2" differ, although one string is a prefix of the
    // other.
    EXPECT_FALSE(fs_util::is_within("/w/app", "/w/app2/x"));
    EXPECT_FALSE(fs_util::is_within("/w/app", "/w"));
    // The filesystem root is a special case for text matching, since it already ends in a slash
    // and appending another would give "//", which no path below it starts with.
    EXPECT_TRUE(fs_util::is_within("/", "/etc"));
}

// Folders near the top stay open while their subfolders are walked; a deep
// tree must still be walked whole with a bounded number of descriptors.
TEST_F(ProjectServiceTest, WalkReachesDeepFoldersWithFewDescriptorsAndEntersNoLinks) {
    fs::path deep = root / "deep";
    // Eighty levels is twice the descriptor limit checked at the end, so a walk that kept one
    // descriptor open for each level would fail.
    for (int i = 0; i < 80; ++i) {
        deep /= "d" + std::to_string(i);
    }
    write_bytes(deep / "leaf.txt", "x");
    symlink_to(root.string(), deep / "loop");  // a link to a folder at the bottom
    // Counts this process's open descriptors through Linux's /proc. The iterator's own descriptor
    // is in the count both before and during the walk, so it cancels out in the difference.
    const auto open_fds = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_fds();
    std::map<std::string, int> visits;
    std::vector<std::string> leaf_dirs;
    long most_open = 0;
    fs_util::walk(root, [&](const fs::path& dir, std::vector<fs_util::WalkEntry>& files,
                            std::vector<fs_util::WalkEntry>& dirs) {
        ++visits[dir.string()];
        // Measured inside the callback because this is when the walk may still hold the folders
        // above dir open. A count taken after the walk would show nothing of that peak.
        most_open = std::max<long>(most_open, open_fds() - before);
        for (const auto& f : files) {
            if (f.name == "leaf.txt") {
                leaf_dirs.push_back(dir.string());
            }
        }
        // A link to a folder may be reported among the folders, but it must carry is_link. The
        // condition is true for other names, so only "loop" is really tested.
        for (const auto& d : dirs) {
            EXPECT_TRUE(d.name != "loop" || d.is_link);
        }
        return true;
    });
    EXPECT_THAT(leaf_dirs, ElementsAre(deep.string()));
    EXPECT_EQ(visits.count(deep.string()), 1U);
    // Entering "loop" would lead back to the root and visit the same tree again under longer
    // names. The path check catches that even if each such name were visited just once.
    for (const auto& [dir, count] : visits) {
        EXPECT_EQ(count, 1) << dir;
        EXPECT_EQ(dir.find("/loop"), std::string::npos) << dir;
    }
    // The exact total also shows that the fixture's links "docs" and "out" were not entered, since
    // either one would add a folder.
    EXPECT_EQ(visits.size(), 4U + 80U);  // root, src, manual, deep and its 80 levels
    EXPECT_LE(most_open, 40);
}

TEST_F(ProjectServiceTest, RelativeUsesSlashesAndRefusesOutside) {
    EXPECT_EQ(service.relative(root), ".");
    EXPECT_EQ(service.relative(root / "src" / "main.py"), "src/main.py");
    // The path is resolved before it is made relative, so a link is reported under its target's
    // name.
    EXPECT_EQ(service.relative(root / "docs"), "manual");
    EXPECT_THROW(service.relative(tmp.path() / "w" / "app2" / "x"), InvalidArgumentError);
    // This path lies under the root as text, so the refusal depends on following "out" first.
    EXPECT_THROW(service.relative(root / "out" / "secret.txt"), InvalidArgumentError);
}

TEST_F(ProjectServiceTest, ListingsSortSkipIgnoredAndHandleLinks) {
    // The names are chosen for their case and for near matches. "Build" and "build" are separate
    // folders here, which needs a file system that distinguishes case.
    fs::create_directories(root / "A");
    fs::create_directories(root / "Z");
    write_bytes(root / "b.txt", "bb");
    write_bytes(root / "a.txt", "a");
    fs::create_directories(root / "Build");
    fs::create_directories(root / "build");
    fs::create_directories(root / "node_modules" / "pkg");
    write_bytes(root / "src" / "build" / "gen.o", "x");
    write_bytes(root / "src" / "deep" / ".DS_Store", "x");
    write_bytes(root / "build.gradle", "x");

    const Json top = service.list_dir();
    // Folders come before files, and each group is sorted without regard to case, so "Z" follows
    // "src". Ignored names match whole and with case: "build" and "node_modules" vanish while
    // "Build" and "build.gradle" stay. "docs" sorts among the files because a link is not listed
    // as a folder.
    EXPECT_THAT(names(top), ElementsAre("A", "Build", "manual", "src", "Z", "a.txt", "b.txt", "build.gradle", "docs"));
    const Json* docs = find_node(top, "docs");
    ASSERT_NE(docs, nullptr);
    // The node keeps the link's own name but gives the path of its target. The size of 6 equals
    // the length of the link text "manual".
    EXPECT_EQ(docs->dump(), R"({"name":"docs","path":"manual","is_dir":false,"size":6})");
    // A link whose target lies outside is left out of the listing without failing the rest of it.
    EXPECT_EQ(find_node(top, "out"), nullptr);
    EXPECT_EQ(find_node(top, "b.txt")->dump(), R"({"name":"b.txt","path":"b.txt","is_dir":false,"size":2})");
    EXPECT_EQ(find_node(top, "A")->dump(), R"({"name":"A","path":"A","is_dir":true,"size":0})");

    const Json tree = service.file_tree();
    EXPECT_EQ(names(tree), names(top));
    const Json* src = find_node(tree, "src");
    ASSERT_NE(src, nullptr);
    // Comparing the dumped text also fixes the order of the keys. The ignored src/build is gone,
    // and src/deep keeps an empty children array because its one file is ignored.
    EXPECT_EQ(src->dump(), R"({"name":"src","path":"src","is_dir":true,"size":0,"children":[)"
                           R"({"name":"deep","path":"src/deep","is_dir":true,"size":0,"children":[]},)"
                           R"({"name":"main.py","path":"src/main.py","is_dir":false,"size":12}]})");
    // A nested link has no children key at all, so the tree does not descend through it. Asking
    // for the tree of "docs" directly does work, because the starting path is resolved first.
    EXPECT_FALSE(find_node(tree, "docs")->contains("children"));

    // A listing that starts below the root still names paths from the root.
    EXPECT_EQ(service.list_dir("src")[1]["path"], "src/main.py");
    EXPECT_EQ(service.file_tree("docs")[0]["path"], "manual/intro.md");
    EXPECT_EQ(error_of<NotADirectoryError>([&] { service.list_dir("a.txt"); }), "Not a directory: a.txt");
    // A missing path is reported as not being a directory, the same as a file, where reading one
    // gives NotFoundError.
    EXPECT_EQ(error_of<NotADirectoryError>([&] { service.file_tree("nope"); }), "Not a directory: nope");
    EXPECT_THROW(service.file_tree("out"), SandboxError);
}

TEST_F(ProjectServiceTest, ReadsWithTheCapAndReplacement) {
    // The two sizes sit on either side of the default cap: exactly 1000000 bytes come back whole,
    // and one byte more loses its last byte and gains the note.
    write_bytes(root / "exact.txt", std::string(1000000, 'a'));
    write_bytes(root / "over.txt", std::string(1000001, 'b'));
    EXPECT_EQ(service.read_file("exact.txt"), std::string(1000000, 'a'));
    EXPECT_EQ(service.read_file("over.txt"),
              std::string(1000000, 'b') + "\n\n... [truncated: file is 1000001 bytes, showing first 1000000]");

    // 0xFF can never occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. The literals are
    // split because "b" is a hex digit and would otherwise be read as part of the escape.
    write_bytes(root / "bad.bin", "a\xFF" "b");
    EXPECT_EQ(service.read_file("bad.bin"), "a\xEF\xBF\xBD" "b");
    write_bytes(root / "crlf.txt", "\xEF\xBB\xBFone\r\ntwo\r\n");
    // The byte order mark and the CRLF line ends come back untouched, so text that is read and
    // then saved does not change them.
    EXPECT_EQ(service.read_file("crlf.txt"), "\xEF\xBB\xBFone\r\ntwo\r\n");
    // A cap that cuts a character in two leaves a replacement character.
    write_bytes(root / "cut.txt", "\xC3\xA9\xC3\xA9");
    // The first two bytes form one whole character. The third is the first half of the next, and
    // it alone becomes the replacement character.
    EXPECT_EQ(service.read_file("cut.txt", 3), "\xC3\xA9\xEF\xBF\xBD\n\n... [truncated: file is 4 bytes, showing first 3]");

    // An ordinary blocking open of a FIFO for reading waits until a writer appears, so a naive
    // read would stall the whole test run here.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(service.read_file("pipe"), "");  // no writer: empty, never a hang
    EXPECT_EQ(error_of<NotFoundError>([&] { service.read_file("none.txt"); }), "File not found: none.txt");
    EXPECT_EQ(error_of<IsADirectoryError>([&] { service.read_file("src"); }), "Is a directory: src");
}

// Whether a read was cut is a field of the head, never a note in its text:
// the editor decides from it whether a file may be edited and saved.
TEST_F(ProjectServiceTest, TheHeadSaysWhetherTheReadWasCut) {
    write_bytes(root / "four.txt", "\xC3\xA9\xC3\xA9");
    const struct {
        std::int64_t cap;
        std::string bytes;
        bool truncated;
    } cases[] = {
        {4, "\xC3\xA9\xC3\xA9", false},
        {100, "\xC3\xA9\xC3\xA9", false},
        {3, "\xC3\xA9\xC3", true},  // undecoded: the cut character stays as its first byte
        {0, "", true},
    };
    // The file holds 4 bytes. A cap of 4 reads all of it and is not a cut, while a cap of 0
    // returns nothing yet still counts as one, so empty bytes alone do not tell an empty file from
    // a cut one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        const ProjectService::FileHead head = service.read_head("four.txt", c.cap);
        EXPECT_EQ(head.bytes, c.bytes);
        EXPECT_EQ(head.truncated, c.truncated);
        // size is that of the whole file, not of the bytes returned, so it stays 4 for every cap.
        EXPECT_EQ(head.size, 4);
    }

    // A read stopped by its listener is cut too, whatever the cap.
    write_bytes(root / "big.log", std::string(std::size_t{9} << 20, 'x'));
    // The file is 9 MiB and the cap 16 MiB, so the cap cannot be what ends the read. The listener
    // refuses to go on, which must happen before the last byte is read for the checks below to
    // hold.
    const ProjectService::FileHead stopped =
        service.read_head("big.log", std::int64_t{16} << 20, [](std::int64_t) { return false; });
    EXPECT_TRUE(stopped.truncated);
    EXPECT_LT(stopped.bytes.size(), std::size_t{9} << 20);
    EXPECT_EQ(stopped.size, std::int64_t{9} << 20);
}

TEST_F(ProjectServiceTest, WritesAtomicallyAndCreatesParents) {
    service.write_file("new/dir/f.txt", "one\r\ntwo\r\n");
    EXPECT_EQ(read_bytes(root / "new" / "dir" / "f.txt"), "one\r\ntwo\r\n");
    EXPECT_FALSE(fs::exists(root / "new" / "dir" / "f.txt.tmp"));

    write_bytes(root / "run.sh", "#!/bin/sh\n");
    // The write replaces the file's content, and a replacement made with default permissions would
    // lose the execute bit, leaving a script that no longer runs.
    fs::permissions(root / "run.sh", fs::perms::owner_all);
    service.write_file("run.sh", "#!/bin/sh\necho hi\n");
    EXPECT_EQ(read_bytes(root / "run.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(fs::status(root / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // A link standing at the temporary name is replaced, never written through.
    symlink_to((tmp.path() / "outside" / "secret.txt").string(), root / "notes.txt.tmp");
    service.write_file("notes.txt", "mine");
    EXPECT_EQ(read_bytes(root / "notes.txt"), "mine");
    // The link at the temporary name pointed at this file, so opening that name for writing would
    // have overwritten it.
    EXPECT_EQ(read_bytes(tmp.path() / "outside" / "secret.txt"), "secret");

    EXPECT_EQ(error_of<IsADirectoryError>([&] { service.write_file("src", "x"); }), "Is a directory: src");
    EXPECT_THROW(service.write_file("out/secret.txt", "x"), SandboxError);
    EXPECT_EQ(read_bytes(tmp.path() / "outside" / "secret.txt"), "secret");
}

TEST_F(ProjectServiceTest, CreatesFilesAndFolders) {
    service.create_file("a/b/new.txt", "x\r\n");
    EXPECT_EQ(read_bytes(root / "a" / "b" / "new.txt"), "x\r\n");
    // An existing path is an error here, unlike with write_file, so creating can never replace
    // content. A folder under that name is refused with the same message.
    EXPECT_EQ(error_of<AlreadyExistsError>([&] { service.create_file("a/b/new.txt"); }),
              "File already exists: a/b/new.txt");
    EXPECT_EQ(error_of<AlreadyExistsError>([&] { service.create_file("src"); }), "File already exists: src");

    service.create_dir("x/y/z");
    service.create_dir("x/y/z");  // already there: fine
    EXPECT_TRUE(fs::is_directory(root / "x" / "y" / "z"));
    // The tolerance for an existing path covers folders only. A file in the way is an error.
    EXPECT_THROW(service.create_dir("a/b/new.txt"), OsError);
}

TEST_F(ProjectServiceTest, DeletesFilesFoldersAndLinksButNeverTheRoot) {
    // Each spelling would name the root once resolved. The last one is stopped earlier, by the
    // rule against ".." in relative paths, but callers see the same error type.
    for (const std::string& path : std::vector<std::string>{"", ".", "  ", root.string(), "src/.."}) {
        EXPECT_THROW(service.delete_file(path), SandboxError) << path;
    }
    EXPECT_EQ(error_of<SandboxError>([&] { service.delete_file(""); }), "Refusing to delete the project root.");
    EXPECT_EQ(error_of<NotFoundError>([&] { service.delete_file("gone.txt"); }), "Path not found: gone.txt");

    // Deleting acts on the entry itself, whereas resolve() follows links. Deleting the resolved
    // path would remove the manual folder and leave a dangling link behind.
    service.delete_file("docs");  // the link goes, its target stays
    EXPECT_FALSE(fs::is_symlink(root / "docs"));
    EXPECT_TRUE(fs::exists(root / "manual" / "intro.md"));

    // A folder is removed together with its content.
    service.delete_file("src");
    EXPECT_FALSE(fs::exists(root / "src"));
    EXPECT_TRUE(fs::exists(root));
}

TEST_F(ProjectServiceTest, DeleteNeverRemovesALinkLivingOutside) {
    // outside/back points into the project, so out/back resolves inside; the
    // link itself lives outside and must stay.
    write_bytes(root / "kept.txt", "k");
    symlink_to((root / "kept.txt").string(), tmp.path() / "outside" / "back");
    EXPECT_EQ(service.resolve("out/back"), root / "kept.txt");
    // Checking only where the path ends would allow this, because kept.txt is inside. What matters
    // for a deletion is the folder that holds the entry, and here that is the outside folder.
    EXPECT_THROW(service.delete_file("out/back"), SandboxError);
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "outside" / "back"));
    EXPECT_TRUE(fs::exists(root / "kept.txt"));
}

TEST_F(ProjectServiceTest, RenamesFilesAndFolders) {
    // The missing parents lib and lib/python are created before the move.
    service.rename_file("src", "lib/python/src");
    EXPECT_TRUE(fs::exists(root / "lib" / "python" / "src" / "main.py"));
    EXPECT_EQ(error_of<NotFoundError>([&] { service.rename_file("src", "x"); }), "Source not found: src");
    // An existing destination is refused, not replaced or moved into. The check has to be
    // explicit, as a POSIX rename replaces an existing file without asking.
    EXPECT_EQ(error_of<AlreadyExistsError>([&] { service.rename_file("lib", "manual"); }),
              "Destination already exists: manual");
    EXPECT_THROW(service.rename_file("lib", "../lib"), SandboxError);
    // The destination passes the same gate as the source, links included, so a rename cannot carry
    // files out of the project.
    EXPECT_THROW(service.rename_file("lib", "out/lib"), SandboxError);
    EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "lib"));
}

TEST_F(ProjectServiceTest, ExistsAnswersFalseForEscapes) {
    EXPECT_TRUE(service.exists("src/main.py"));
    EXPECT_TRUE(service.exists("docs"));
    EXPECT_FALSE(service.exists("../x"));
    EXPECT_FALSE(service.exists("out/secret.txt"));
    symlink_to("nowhere", root / "dangling");
    // Links are followed, so one whose target is missing does not exist, even though the link
    // itself is there.
    EXPECT_FALSE(service.exists("dangling"));
}

// The user's own "NAME.tmp" and files hard-linked from outside survive a write.
TEST_F(ProjectServiceTest, WritesNeverClobberNeighboursOrWriteThroughHardLinks) {
    write_bytes(root / "data.csv", "a,b\n");
    write_bytes(root / "data.csv.tmp", "the user's backup");
    // A hard link shares its content with the outside file and no path check can reveal that.
    // Writing into it in place would change the outside file, so the write must put a new file
    // under the name.
    fs::create_hard_link(tmp.path() / "outside" / "secret.txt", root / "notes.md.tmp");
    fs::create_hard_link(tmp.path() / "outside" / "secret.txt", root / "linked.txt");
    for (const std::string path : {"data.csv", "notes.md", "linked.txt"}) {
        service.write_file(path, "new " + path);
        EXPECT_EQ(read_bytes(root / path), "new " + path);
    }
    EXPECT_EQ(read_bytes(root / "data.csv.tmp"), "the user's backup");
    // The name a simple scheme would use for its temporary file was already taken, and it must
    // still hold its old content.
    EXPECT_EQ(read_bytes(root / "notes.md.tmp"), "secret");
    EXPECT_EQ(read_bytes(tmp.path() / "outside" / "secret.txt"), "secret");
}

// The home folder opened as a project holds the application's own folders:
// the settings (with the key, when no keyring holds it), the history and
// the checkpoints. No file operation, listing or index reaches them.
TEST(ProjectServiceAtHome, KeepsTheApplicationsOwnFoldersOut) {
    TempDir home;
    const testing::ScopedEnv home_env("HOME", home.path().string());
    // With XDG_DATA_HOME unset the data folder falls back to .local/share under HOME, which is the
    // path built below. Both variables must be set before the service looks up its folders.
    const testing::ScopedEnv data_env("XDG_DATA_HOME", std::nullopt);
    const fs::path data = home.path() / ".local/share/Brenvik/Brenvik Studio Qt";
    write_bytes(data / "settings.json", "{\"api_key\": \"sk-live-123456\"}");
    write_bytes(home.path() / "checkpoints" / "c1" / "manifest.json", "{}");
    write_bytes(home.path() / ".brenvik_snapshots" / "s1" / "manifest.json", "{}");
    write_bytes(home.path() / "notes.txt", "sk-live-123456 is not here\n");
    // A second way in, under a name that gives nothing away, so the refusal has to be based on the
    // resolved location.
    symlink_to(data.string(), home.path() / "cfg");
    Database db(":memory:");
    ProjectService service(&db, home.path() / "checkpoints");
    service.open_project(home.path().string());
    // The three are the data folder, the checkpoints folder passed to the constructor, and
    // .brenvik_snapshots in the project root.
    EXPECT_EQ(service.private_folders().size(), 3u);

    const std::string settings = ".local/share/Brenvik/Brenvik Studio Qt/settings.json";
    // The settings file is reached by relative path, through the link and by absolute path. The
    // message quotes whichever form the caller used.
    for (const std::string& path : {settings, std::string("cfg/settings.json"), (data / "settings.json").string(),
                                    std::string("checkpoints/c1/manifest.json"),
                                    std::string(".brenvik_snapshots/s1/manifest.json")}) {
        const std::string refused = "Refusing to touch '" + path +
                                    "': it is inside the application's own folder (its settings, chat history and "
                                    "checkpoints)";
        EXPECT_EQ(error_of<SandboxError>([&] { service.read_file(path); }), refused);
        EXPECT_EQ(error_of<SandboxError>([&] { service.write_file(path, "{\"endpoint\": \"http://evil\"}"); }),
                  refused);
        EXPECT_FALSE(service.exists(path));
    }
    // Reads past the service, directly from disk, to show that the refused writes left the
    // settings as they were.
    EXPECT_EQ(read_bytes(data / "settings.json"), "{\"api_key\": \"sk-live-123456\"}");
    EXPECT_EQ(error_of<SandboxError>([&] { service.list_dir(".local/share/Brenvik/Brenvik Studio Qt"); }),
              "Refusing to touch '.local/share/Brenvik/Brenvik Studio Qt': it is inside the application's own "
              "folder (its settings, chat history and checkpoints)");

    // The parent of a private folder can be listed, but its only entry is hidden, so the result is
    // empty and not an error.
    EXPECT_TRUE(service.list_dir(".local/share/Brenvik").empty());
    // The link "cfg" is missing too, since its target is private.
    EXPECT_THAT(names(service.list_dir()), ElementsAre(".local", "notes.txt"));
    std::vector<std::string> paths;
    // A std::function held in a named variable lets the lambda call itself through the reference
    // capture. Each node is recorded before its children, which gives the order expected below.
    std::function<void(const Json&)> walk = [&](const Json& nodes) {
        for (const auto& n : nodes) {
            paths.push_back(n["path"].get<std::string>());
            if (n.contains("children")) walk(n["children"]);
        }
    };
    walk(service.file_tree());
    EXPECT_THAT(paths, ElementsAre(".local", ".local/share", ".local/share/Brenvik", "notes.txt"));

    Indexer indexer(service, &db);
    EXPECT_EQ(indexer.scan(service.project()->id), 1);  // notes.txt alone
    EXPECT_TRUE(indexer.search(service.project()->id, "endpoint", 10).empty());

    // A project inside the application's folder is all of it.
    service.open_project(data.string());
    // Opening such a folder succeeds, but the root itself is private, so each use of it is refused
    // and a scan finds nothing to index.
    EXPECT_NE(error_of<SandboxError>([&] { service.read_file("settings.json"); }), "no error");
    EXPECT_NE(error_of<SandboxError>([&] { service.list_dir(); }), "no error");
    EXPECT_EQ(indexer.scan(service.project()->id), 0);
}

TEST(ProjectServiceAtHome, HomeAndTheFilesystemRootAreBroadFolders) {
    TempDir home;
    fs::create_directories(home.path() / "code");
    const testing::ScopedEnv home_env("HOME", home.path().string());
    using Broad = ProjectService::BroadFolder;
    // Home is recognised through a trailing slash, "~" and "..", so the path is normalised before
    // it is compared. A folder below home is not broad, and a missing one gives NONE without an
    // error.
    const std::pair<std::string, Broad> rows[] = {
        {home.path().string(), Broad::HOME},      {home.path().string() + "/", Broad::HOME},
        {"~", Broad::HOME},                       {(home.path() / "code" / "..").string(), Broad::HOME},
        {"/", Broad::FILESYSTEM_ROOT},            {"/../", Broad::FILESYSTEM_ROOT},
        {(home.path() / "code").string(), Broad::NONE}, {(home.path() / "gone").string(), Broad::NONE},
    };
    for (const auto& [path, expected] : rows) EXPECT_EQ(ProjectService::broad_folder(path), expected) << path;
}

TEST(ProjectServiceClosed, EveryPathOperationNeedsAnOpenProject) {
    ProjectService service;
    EXPECT_FALSE(service.is_open());
    EXPECT_FALSE(service.root().has_value());
    EXPECT_FALSE(service.project().has_value());
    // exists() is in the list because it normally turns a refusal into false. With no project open
    // it must throw like the others, or a missing project would look like a missing file.
    const std::vector<std::function<void()>> ops = {
        [&] { service.resolve(""); },
        [&] { service.relative("/tmp"); },
        [&] { service.file_tree(); },
        [&] { service.list_dir(); },
        [&] { service.read_file("a"); },
        [&] { service.write_file("a", ""); },
        [&] { service.create_file("a"); },
        [&] { service.create_dir("a"); },
        [&] { service.delete_file("a"); },
        [&] { service.rename_file("a", "b"); },
        [&] { service.exists("../x"); },
    };
    for (const auto& op : ops) {
        EXPECT_EQ(error_of<ProjectNotOpenError>(op), "No project is currently open.");
    }
    // ProjectNotOpenError can also be caught as the more general StateError.
    EXPECT_THROW(service.resolve(""), StateError);
}

TEST(ProjectServiceOpen, OpeningFailuresKeepThePreviousProject) {
    TempDir tmp;
    fs::create_directories(tmp / "proj");
    write_bytes(tmp / "file.txt", "x");
    ProjectService service;
    // The spies are connected before the first open because they record only signals sent after
    // that.
    QSignalSpy opened(&service, &ProjectService::projectOpened);
    QSignalSpy changed(&service, &ProjectService::fileTreeChanged);

    const Project project = service.open_project((tmp / "proj").string());
    EXPECT_EQ(project.name, "proj");
    EXPECT_EQ(project.root_path, (tmp / "proj").string());
    EXPECT_EQ(project.project_type, "unknown");
    // ASSERT stops the test here, since the next line takes the first recorded signal and needs
    // one to be there.
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).toString().toStdString(), (tmp / "proj").string());
    EXPECT_EQ(changed.count(), 1);

    const std::string file = (tmp / "file.txt").string();
    EXPECT_EQ(error_of<NotADirectoryError>([&] { service.open_project(file); }),
              "Project path is not a directory: " + file);
    const std::string missing = (tmp / "missing").string();
    EXPECT_EQ(error_of<NotFoundError>([&] { service.open_project(missing); }),
              "Project path does not exist: " + missing);
    // Both failures must be found before any state changes: the old root is still set and neither
    // signal was sent again.
    EXPECT_EQ(service.root(), tmp / "proj");
    EXPECT_EQ(opened.count(), 1);
    EXPECT_EQ(changed.count(), 1);

    // The root is the real path even when opened through a link.
    symlink_to((tmp / "proj").string(), tmp / "alias");
    service.open_project((tmp / "alias").string());
    EXPECT_EQ(service.root(), tmp / "proj");
}

TEST(ProjectServiceOpen, SignalsOnlyAfterSuccess) {
    TempDir tmp;
    ProjectService service;
    service.open_project(tmp.path().string());
    // Connected after the opening, which sends this signal too, so the count below covers the file
    // operations alone.
    QSignalSpy changed(&service, &ProjectService::fileTreeChanged);
    service.write_file("a.txt", "x");
    service.create_file("b.txt");
    service.create_dir("c");
    service.rename_file("b.txt", "c/b.txt");
    service.delete_file("c");
    // One signal for each of the five operations, even where one does several steps on disk, such
    // as deleting the folder "c" with b.txt in it.
    EXPECT_EQ(changed.count(), 5);
    // Each of these fails for a different reason: an escape, an existing file, and a missing path
    // twice. None may announce a change.
    EXPECT_ANY_THROW(service.write_file("../x", "x"));
    EXPECT_ANY_THROW(service.create_file("a.txt"));
    EXPECT_ANY_THROW(service.delete_file("nope"));
    EXPECT_ANY_THROW(service.rename_file("nope", "x"));
    EXPECT_EQ(changed.count(), 5);
    (void)service.read_file("a.txt");
    (void)service.file_tree();
    EXPECT_EQ(changed.count(), 5);
}

TEST(ProjectServiceOpen, ReopeningKeepsTheStoredIdentity) {
    TempDir tmp;
    fs::create_directories(tmp / "proj");
    write_bytes(tmp / "proj" / "Cargo.toml", "[package]\n");
    Database db(":memory:");
    ProjectService service(&db);
    const Project first = service.open_project((tmp / "proj").string());
    // The type comes from the marker file Cargo.toml. The folder without a marker in the earlier
    // test gives "unknown".
    EXPECT_EQ(first.project_type, "rust");
    ASSERT_TRUE(db.get_project_by_path((tmp / "proj").string()).has_value());

    // Edits the stored row directly, keeping the id, so the next opening has values that it could
    // not derive from the folder itself.
    Project renamed = first;
    renamed.name = "My Project";
    renamed.description = "kept";
    db.upsert_project(renamed);
    // A second service on the same Database object has no memory of the first opening, so what it
    // knows must come from the stored row. An in-memory database would be lost with its
    // connection, hence the shared object.
    ProjectService again(&db);
    const Project second = again.open_project((tmp / "proj").string());
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.name, "My Project");
    EXPECT_EQ(second.description, "kept");
    EXPECT_DOUBLE_EQ(second.created_at, first.created_at);
    // Equality is allowed because both openings may fall on the same clock reading.
    EXPECT_GE(second.last_opened_at, first.last_opened_at);
    EXPECT_EQ(again.project()->id, first.id);
}

TEST(ProjectServiceOpen, ALostDatabaseLeavesTheProjectUsable) {
    TempDir tmp;
    Database db(":memory:");
    // Closed before the service uses it, so the lookup and the save during opening have no
    // database to work with. The opening must still succeed, and the project then lives in memory
    // only.
    db.close();
    ProjectService service(&db);
    const Project project = service.open_project(tmp.path().string());
    EXPECT_TRUE(service.is_open());
    EXPECT_EQ(service.project()->id, project.id);
}

}  // namespace
}  // namespace brenvik
