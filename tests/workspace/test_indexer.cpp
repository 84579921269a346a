// The keyword index: language, binary test, summaries, symbols, entries,
// full scans and the database round trip.

#include "db/database.h"
#include "workspace/fs_test_util.h"
#include "workspace/indexer.h"
#include "workspace/indexer_p.h"
#include "workspace/project_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fcntl.h>

#include <sys/stat.h>

namespace brenvik {
namespace {

using test::symlink_to;
using test::TempDir;
using test::write_bytes;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// The whole file name is tried before the suffix, and letter case is ignored in both. The last
// suffix decides, so "a.tar.gz" gets no label, and neither a leading dot, a trailing dot nor a dot
// in a folder name makes a suffix.
TEST(IndexerLanguage, ByWholeNameThenSuffix) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Dockerfile", "dockerfile"}, {"sub/DOCKERFILE", "dockerfile"}, {"Makefile", "make"},
        {"x/Main.PY", "python"},      {"theme.qss", "css"},             {"app.tsx", "typescript"},
        {"a.tar.gz", ""},             {".bashrc", ""},                  {"README", ""},
        {"trailing.", ""},            {"dir.d/noext", ""},              {"base.dockerfile", "dockerfile"},
        {"lib.hpp", "cpp"},           {"conf.cfg", "ini"},
    };
    for (const auto& [path, label] : cases) {
        EXPECT_EQ(Indexer::detect_language(path), label) << path;
    }
}

TEST(IndexerBinary, ZeroBytesAndTheThirtyPercentRule) {
    EXPECT_FALSE(detail::_is_binary(""));
    EXPECT_TRUE(detail::_is_binary(std::string("text\0more", 9)));
    EXPECT_FALSE(detail::_is_binary("line\r\n\ttab\f\b"));
    EXPECT_FALSE(detail::_is_binary(std::string(7, 'a') + std::string(3, '\x01')));  // exactly 30 %
    EXPECT_TRUE(detail::_is_binary(std::string(6, 'a') + std::string(4, '\x01')));
    EXPECT_TRUE(detail::_is_binary("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"));  // Cyrillic text
    // Long samples, with the odd bytes spread across and between words.
    std::string zero = std::string(1000, 'a') + std::string(1, '\0') + std::string(1047, 'a');
    EXPECT_TRUE(detail::_is_binary(zero));
    std::string dense(2000, 'a');
    const std::string odd = "\x80\x01\x7F\x1B\xFF";
    for (std::size_t i = 0; i < 600; ++i) {
        dense[i * 3 + 1] = odd[i % odd.size()];
        dense[i * 3 + 2] = i % 2 == 0 ? '\t' : '\n';
    }
    EXPECT_FALSE(detail::_is_binary(dense));  // exactly 30 percent
    dense[1999] = '\x80';
    EXPECT_TRUE(detail::_is_binary(dense));
}

// The sample is read sixteen bytes at a time with a byte-wise tail: random
// mixes of every byte class, at every length around those steps, decide as
// a byte-by-byte count does.
TEST(IndexerBinary, AgreesWithAByteByByteCount) {
    const auto reference = [](const std::string& s) {
        std::size_t odd = 0;
        for (const char c : s) {
            const auto b = static_cast<unsigned char>(c);
            if (b == 0) return true;
            const bool text = (b >= 32 && b <= 126) || b == 8 || b == 9 || b == 10 || b == 12 || b == 13;
            odd += text ? 0 : 1;
        }
        return odd * 10 > s.size() * 3;
    };
    const std::string pool = std::string("aZ ~\t\n\r\f\b\x01\x1F\x7F\x80\xC3\xFF\x0B\x07\x0E", 18) + std::string(1, '\0');
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (std::size_t length = 0; length <= 70; ++length) {
        for (int round = 0; round < 40; ++round) {
            // Mostly text with a varying share of the other classes; a zero byte in a few.
            const std::uint32_t odd_share = next() % 60;
            std::string sample;
            for (std::size_t i = 0; i < length; ++i) {
                const bool odd = next() % 100 < odd_share;
                sample += odd ? pool[4 + next() % (pool.size() - (round % 4 == 0 ? 4 : 5))] : pool[next() % 4];
            }
            ASSERT_EQ(detail::_is_binary(sample), reference(sample)) << "length " << length << " round " << round;
        }
    }
}

TEST(IndexerSummary, TakesTheFirstMeaningfulLines) {
    EXPECT_EQ(detail::_summarize_text("#!/usr/bin/env python\n# The tool.\n\n", "a/tool.py"), "The tool.");
    EXPECT_EQ(detail::_summarize_text("/** Parser\r\n * for configs\r\n */\r\n-- four\n", "p.c"),
              "Parser for configs four");
    EXPECT_EQ(detail::_summarize_text("  > 'quoted'\n;;; lisp\n\"doc\" string\nfour", "x"), "quoted' lisp doc\" string");
    EXPECT_EQ(detail::_summarize_text("####\n//\n\n", "dir/empty.txt"), "empty.txt");
    EXPECT_EQ(detail::_summarize_text("", "dir/empty.txt"), "empty.txt");
    const std::string long_line(300, 'x');
    EXPECT_EQ(detail::_summarize_text(long_line, "f"), std::string(240, 'x'));
    // Cut by characters, never inside one.
    std::string wide;
    for (int i = 0; i < 300; ++i) {
        wide += "\xC3\xA9";
    }
    EXPECT_EQ(detail::_summarize_text(wide, "f").size(), 480u);
}

// Long lines, so that breaks fall at every place within a 16-byte block,
// among tabs and multi-byte characters that start like a break.
TEST(IndexerSummary, FindsEveryBreakInLongLines) {
    const std::string breaks[] = {"\n", "\r\n", "\r", "\v", "\f", "\x1C", "\x1D", "\x1E",
                                  "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    const std::string filler = "ab\tc\xC3\xA9" "d\xE2\x80\xA6" "e\xC2\xA9" "f";  // tab, é, ellipsis, copyright sign
    for (const std::string& brk : breaks) {
        for (std::size_t pad = 0; pad < 17; ++pad) {
            const std::string one = std::string(pad, 'x') + filler + "1";
            const std::string two = filler + std::string(pad, 'y') + "2";
            const std::string three = "3" + std::string(16 - pad, 'z');
            const std::string text = one + brk + two + brk + three + brk + "four";
            ASSERT_EQ(detail::_summarize_text(text, "f"), one + " " + two + " " + three)
                << "break " << ::testing::PrintToString(brk) << " pad " << pad;
        }
    }
}

TEST(IndexerSymbols, PatternsPerLanguage) {
    EXPECT_THAT(detail::_extract_symbols("class A:\n    def run(self):\n        pass\n"
                                          "async def fetch():\n    pass\ndef run():\n    pass\n"
                                          "def héllo():\n    pass\n",
                                          "python"),
                ElementsAre("run", "héllo", "A"));
    EXPECT_THAT(detail::_extract_symbols("pub struct Point;\nenum Kind {}\nfn main() {}\ntrait Shape {}", "rust"),
                ElementsAre("main", "Point", "Kind", "Shape"));
    EXPECT_THAT(detail::_extract_symbols("func (s *Server) Serve() {}\nfunc main() {}\ntype Server struct{}", "go"),
                ElementsAre("Serve", "main", "Server"));
    EXPECT_THAT(detail::_extract_symbols("function $init() {}\nclass Widget {}\nconst API_URL = 1;", "javascript"),
                ElementsAre("$init", "Widget", "API_URL"));
    EXPECT_THAT(detail::_extract_symbols("interface Props {}\ntype Id = string;\nclass View {}", "tsx"),
                ElementsAre("View", "Props", "Id"));
    // A path stands in for its language; languages without patterns give nothing.
    EXPECT_THAT(detail::_extract_symbols("def f():\n", "src/x.py"), ElementsAre("f"));
    EXPECT_TRUE(detail::_extract_symbols("int main(void) { return 0; }", "c").empty());
}

TEST(IndexerSymbols, StopsAtFortyNames) {
    std::string text;
    for (int i = 0; i < 50; ++i) {
        text += "def f" + std::to_string(i) + "():\n    pass\n";
    }
    text += "class Late:\n    pass\n";
    const auto names = detail::_extract_symbols(text, "python");
    ASSERT_EQ(names.size(), 40u);
    EXPECT_EQ(names.front(), "f0");
    EXPECT_EQ(names.back(), "f39");
}

class IndexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path() / "proj";
        fs::create_directories(root);
        service.open_project(root.string());
        project_id = service.project()->id;
    }

    std::optional<FileIndexEntry> entry(const std::string& rel) {
        return detail::_build_entry(project_id, root / rel, rel);
    }

    // Keeps the order in which the database returns the rows; the tests that compare whole lists
    // count on that being sorted by path.
    std::vector<std::string> stored_paths() {
        std::vector<std::string> out;
        for (const auto& e : db.list_file_index(project_id)) {
            out.push_back(e.path);
        }
        return out;
    }

    TempDir tmp;
    fs::path root;
    Database db{":memory:"};
    ProjectService service{&db};
    Indexer indexer{service, &db};
    std::string project_id;
};

TEST_F(IndexerTest, EntriesRespectTheSizeLimitAndBinarySample) {
    // The first line is 11 bytes, so the file has exactly 512000, the largest size whose content
    // is still read.
    write_bytes(root / "exact.py", "def big():\n" + std::string(512000 - 11, '#'));
    // One byte over the limit, the summary is made from language and size alone. The .blob file
    // below has no known language and gets the "binary/large" wording instead.
    write_bytes(root / "over.py", std::string(512001, 'a'));
    write_bytes(root / "over.blob", std::string(512001, 'a'));
    const auto exact = entry("exact.py");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size, 512000);
    EXPECT_THAT(exact->symbols, ElementsAre("big"));
    EXPECT_EQ(exact->content_excerpt.size(), 2000u);
    EXPECT_EQ(entry("over.py")->summary, "python file (512001 bytes)");
    const auto blob = entry("over.blob");
    EXPECT_EQ(blob->summary, "binary/large file (512001 bytes)");
    EXPECT_TRUE(blob->content_excerpt.empty());
    EXPECT_TRUE(blob->symbols.empty());

    write_bytes(root / "empty.txt", "");
    // An empty file gets an entry with an empty summary, whereas summarize() answers with a fixed
    // text and the size; the two are not interchangeable.
    const auto empty = entry("empty.txt");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->summary, "");
    EXPECT_EQ(empty->content_excerpt, "");
    EXPECT_EQ(indexer.summarize("empty.txt"), "binary file (0 bytes)");

    // The binary test sees the first 2048 bytes. A zero byte at offset 2047 is the last it can
    // notice; at offset 2048 it is missed and the file is indexed as text.
    write_bytes(root / "early_zero.txt", std::string(2047, 'a') + std::string(1, '\0') + "tail");
    write_bytes(root / "late_zero.txt", std::string(2048, 'a') + std::string(1, '\0') + "tail");
    EXPECT_EQ(entry("early_zero.txt")->content_excerpt, "");
    EXPECT_EQ(entry("late_zero.txt")->content_excerpt, std::string(2000, 'a'));
    EXPECT_EQ(indexer.summarize("early_zero.txt"), "binary file (2052 bytes)");

    // The excerpt counts characters, and bad bytes become U+FFFD.
    std::string wide = "\xFF";
    // Together with the bad byte these make 201 bytes above 0x7F, under 30 percent of the
    // 2048-byte sample, so the file still passes as text.
    for (int i = 0; i < 100; ++i) {
        wide += "\xC3\xA9";
    }
    wide += std::string(3000, 'a');
    write_bytes(root / "wide.txt", wide);
    const auto w = entry("wide.txt");
    EXPECT_EQ(w->content_excerpt.substr(0, 3), "\xEF\xBF\xBD");
    // 2000 characters in all: one replacement of three bytes, a hundred of two bytes and 1899 of
    // one.
    EXPECT_EQ(w->content_excerpt.size(), 3u + 200u + 1899u);
    EXPECT_EQ(w->language, "text");
    EXPECT_GT(w->mtime, 1.0e9);
    EXPECT_EQ(w->project_id, project_id);

    EXPECT_FALSE(entry("missing.txt").has_value());
}

TEST_F(IndexerTest, ScanReportsProgressEveryTwentyFiveAndAtTheEnd) {
    for (int i = 0; i < 60; ++i) {
        write_bytes(root / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".txt"), "x");
    }
    std::vector<std::pair<int, int>> reports;
    const int count = indexer.scan(project_id, [&](int done, int total) {
        reports.emplace_back(done, total);
        // The report is recorded before the throw, so the list shows that calls keep coming after
        // the first one has failed.
        throw std::runtime_error("a failing observer is ignored");
    });
    EXPECT_EQ(count, 60);
    // The total is known from the first report on, and the last report comes although 60 is no
    // multiple of 25.
    EXPECT_THAT(reports, ElementsAre(std::make_pair(25, 60), std::make_pair(50, 60), std::make_pair(60, 60)));
    EXPECT_EQ(stored_paths().size(), 60u);
}

// Entries are stored 4,096 to a transaction: one more file than that needs a
// second batch, and neither the full batch nor the one-entry rest may be lost.
TEST_F(IndexerTest, ScanAndUpdateStoreEveryEntryAcrossTheBatchBoundary) {
    constexpr int count = 4096 + 1;
    // Two folders of long names: each takes several reads to list.
    const std::string padding(40, 'n');
    for (int i = 0; i < count; ++i) {
        write_bytes(root / ("d" + std::to_string(i % 2)) / (std::to_string(i) + padding + ".txt"), "x");
    }
    EXPECT_EQ(indexer.scan(project_id), count);
    // A bound of twice the count leaves room for surplus rows to show up instead of being cut off.
    EXPECT_EQ(db.list_file_index(project_id, 2 * count).size(), static_cast<std::size_t>(count));

    write_bytes(root / "one-more.txt", "y");
    const auto result = indexer.update(project_id);
    // Files from both stored batches must be recognised as unchanged, or this count would exceed
    // one.
    EXPECT_EQ(result.indexed, 1);
    EXPECT_EQ(result.kept, count);
    EXPECT_EQ(db.list_file_index(project_id, 2 * count).size(), static_cast<std::size_t>(count) + 1);
}

TEST_F(IndexerTest, ScanSkipsIgnoredNamesAndOutsideLinks) {
    write_bytes(root / "main.py", "def main():\n    pass\n");
    // Names are compared with their letter case, so "Build" is indexed while "deep/build" is not.
    write_bytes(root / "Build" / "kept.txt", "kept");
    write_bytes(root / "deep" / "er" / "note.md", "# Notes\n");
    write_bytes(root / "deep" / "build" / "gen.c", "x");
    // An ignored name applies to a plain file as well as to a folder.
    write_bytes(root / "deep" / "dist", "a file named dist");
    write_bytes(root / "deep" / "target" / "x.rs", "fn x() {}");
    write_bytes(root / "node_modules" / "m.js", "x");
    write_bytes(root / ".git" / "HEAD", "ref");
    write_bytes(root / "deep" / ".DS_Store", "only the project service skips this name");
    write_bytes(tmp.path() / "outside.txt", "outside");
    symlink_to((tmp.path() / "outside.txt").string(), root / "out_link.txt");
    symlink_to("main.py", root / "alias.py");
    // This link leads to the folder that holds the project; entering it would bring in outside.txt
    // and the project's own files again.
    symlink_to(tmp.path().string(), root / "dir_link");

    // main, kept, note, .DS_Store and the alias (stored under main.py).
    EXPECT_EQ(indexer.scan(project_id), 5);
    // One row fewer than the count, because the alias and its target share a path.
    EXPECT_THAT(stored_paths(), ElementsAre("Build/kept.txt", "deep/.DS_Store", "deep/er/note.md", "main.py"));
    const auto main_rows = indexer.search(project_id, "main.py");
    ASSERT_EQ(main_rows.size(), 1u);
    EXPECT_THAT(main_rows[0].symbols, ElementsAre("main"));

    // A second scan replaces the index: rows of removed files disappear.
    fs::remove_all(root / "deep");
    // The three are main.py, kept.txt and the alias, which is again counted but shares its row.
    EXPECT_EQ(indexer.scan(project_id), 3);
    EXPECT_THAT(stored_paths(), ElementsAre("Build/kept.txt", "main.py"));
}

// A home folder opened as a project: its keys are listed by name, but
// nothing of what they hold reaches the index, which search and the
// agent's context read without asking.
TEST_F(IndexerTest, SecretStoresAreIndexedByNameOnly) {
    write_bytes(root / ".ssh" / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n");
    write_bytes(root / ".aws" / "credentials", "aws_secret_access_key = wJalrXUtnFEMI\n");
    write_bytes(root / ".env", "TOKEN=kept-readable\n");
    EXPECT_EQ(indexer.scan(project_id), 3);
    for (const char* word : {"OPENSSH", "b3BlbnNzaC1rZXktdjE", "wJalrXUtnFEMI"}) {
        EXPECT_TRUE(indexer.search(project_id, word).empty()) << word;
    }
    for (const auto& row : db.list_file_index(project_id)) {
        if (row.path == ".env") {
            EXPECT_NE(row.content_excerpt.find("kept-readable"), std::string::npos);
        } else {
            EXPECT_EQ(row.content_excerpt, "") << row.path;
            EXPECT_TRUE(row.symbols.empty()) << row.path;
        }
    }
    EXPECT_EQ(indexer.search(project_id, "id_rsa").size(), 1u);
}

TEST_F(IndexerTest, ASpecialFileNeverBlocksTheScan) {
    write_bytes(root / "a.txt", "a");
    // Opening a named pipe for reading normally waits for a writer, and none comes here, so a
    // plain open would hang the scan.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(indexer.scan(project_id), 2);
    const auto rows = db.list_file_index(project_id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].path, "pipe");
    EXPECT_EQ(rows[1].content_excerpt, "");
    // The scan gives the pipe a row without content, but asking for it by name yields no entry.
    EXPECT_FALSE(indexer.index_file(project_id, "pipe").has_value());
    EXPECT_EQ(indexer.summarize("pipe"), "");
}

TEST_F(IndexerTest, IndexFileSearchAndSummarize) {
    write_bytes(root / "src" / "server.py", "\"\"\"HTTP server.\"\"\"\nclass RequestRouter:\n    pass\n");
    const auto first = indexer.index_file(project_id, "src/server.py");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "src/server.py");
    EXPECT_EQ(first->summary, "HTTP server.\"\"\" class RequestRouter: pass");
    // The query is trimmed and compared without regard to letter case.
    const auto found = indexer.search(project_id, "  requestrouter ");
    ASSERT_EQ(found.size(), 1u);
    const std::string stored_id = found[0].id;
    write_bytes(root / "src" / "server.py", "class RequestRouter:\n    pass\ndef serve():\n    pass\n");
    // Indexing a path again must update its row and keep the id, which is compared below with the
    // one stored first.
    indexer.index_file(project_id, "src/server.py");
    const auto again = indexer.search(project_id, "serve");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, stored_id);
    EXPECT_THAT(again[0].symbols, ElementsAre("serve", "RequestRouter"));

    EXPECT_FALSE(indexer.index_file(project_id, "src").has_value());
    EXPECT_FALSE(indexer.index_file(project_id, "nope.py").has_value());
    // A path that leaves the project throws, unlike the folder and the missing file above;
    // summarize() answers the same kind of path with an empty string.
    EXPECT_THROW(indexer.index_file(project_id, "../x.py"), SandboxError);

    EXPECT_TRUE(indexer.search(project_id, " \t ").empty());
    // Three lines fill the summary, so the second "pass" is dropped.
    EXPECT_EQ(indexer.summarize("src/server.py"), "class RequestRouter: pass def serve():");
    EXPECT_EQ(indexer.summarize("src"), "");
    EXPECT_EQ(indexer.summarize("../etc/passwd"), "");
}

// Stored id and indexed time by path: an entry that was kept has both unchanged.
std::map<std::string, std::pair<std::string, double>> stamps(Database& db, const std::string& project_id) {
    std::map<std::string, std::pair<std::string, double>> out;
    for (const auto& e : db.list_file_index(project_id)) out[e.path] = {e.id, e.indexed_at};
    return out;
}

TEST_F(IndexerTest, UpdateKeepsUnchangedEntriesAndFollowsChanges) {
    write_bytes(root / "keep.py", "def keep(): pass\n");
    write_bytes(root / "grow.py", "def a(): pass\n");
    write_bytes(root / "touched.py", "def t(): pass\n");
    write_bytes(root / "sub" / "gone.py", "def gone(): pass\n");
    const auto first = indexer.update(project_id);
    EXPECT_EQ(first.indexed, 4);
    EXPECT_EQ(first.kept, 0);
    const auto before = stamps(db, project_id);

    write_bytes(root / "grow.py", "def a(): pass\ndef grown(): pass\n");
    // Same size, new time: indexed again.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    // UTIME_OMIT leaves the access time alone. The content stays the same too, so the modification
    // time by itself must cause the new indexing.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "touched.py").c_str(), times, 0), 0);
    fs::remove(root / "sub" / "gone.py");
    write_bytes(root / "new.py", "def new(): pass\n");

    std::vector<std::pair<int, int>> progress;
    const auto second = indexer.update(project_id, [&](int done, int total) { progress.emplace_back(done, total); });
    // grow.py, touched.py and new.py are indexed again or for the first time, keep.py is kept and
    // gone.py is removed.
    EXPECT_EQ(second.indexed, 3);
    EXPECT_EQ(second.kept, 1);
    EXPECT_EQ(second.removed, 1);
    EXPECT_FALSE(second.cancelled);
    // The total counts the files present, so kept files move the progress on as well.
    EXPECT_EQ(progress.back(), std::make_pair(4, 4));

    const auto after = stamps(db, project_id);
    EXPECT_THAT(stored_paths(), ElementsAre("grow.py", "keep.py", "new.py", "touched.py"));
    EXPECT_EQ(after.at("keep.py"), before.at("keep.py")) << "kept untouched";
    EXPECT_NE(after.at("touched.py").second, before.at("touched.py").second);
    EXPECT_EQ(indexer.search(project_id, "grown").size(), 1u);

    // Nothing changed: nothing indexed, nothing removed.
    const auto third = indexer.update(project_id);
    EXPECT_EQ(third.indexed, 0);
    EXPECT_EQ(third.kept, 4);
    EXPECT_EQ(third.removed, 0);
}

TEST_F(IndexerTest, CancelledUpdateKeepsWhatItHadAndRemovesNothing) {
    for (int i = 0; i < 10; ++i) write_bytes(root / ("f" + std::to_string(i) + ".txt"), "x");
    indexer.update(project_id);
    fs::remove(root / "f0.txt");
    write_bytes(root / "late.txt", "late");
    int asked = 0;
    // The answer turns true at the fourth call, so the pass stops part of the way. A null progress
    // function is accepted.
    const auto result = indexer.update(project_id, nullptr, [&] { return ++asked > 3; });
    EXPECT_TRUE(result.cancelled);
    // After an early stop, files not yet reached look just like deleted ones; removing rows on
    // that evidence would drop good entries.
    EXPECT_EQ(result.removed, 0);
    EXPECT_EQ(stored_paths().size(), 10u) << "the vanished entry stays until a full pass";
    EXPECT_EQ(indexer.update(project_id).removed, 1);
}

TEST_F(IndexerTest, RefreshPathFollowsOneFile) {
    write_bytes(root / "a.py", "def one(): pass\n");
    indexer.refresh_path(project_id, "a.py");
    EXPECT_EQ(indexer.search(project_id, "one").size(), 1u);
    write_bytes(root / "a.py", "def two(): pass\n");
    // "./a.py" must lead to the same row as "a.py", or the old entry would survive and "one" would
    // still be found.
    indexer.refresh_path(project_id, "./a.py");
    EXPECT_TRUE(indexer.search(project_id, "one").empty());
    EXPECT_EQ(indexer.search(project_id, "two").size(), 1u);
    fs::remove(root / "a.py");
    indexer.refresh_path(project_id, "a.py");
    // Refreshing a file that is gone deletes its row and is not an error.
    EXPECT_TRUE(stored_paths().empty());
    indexer.refresh_path(project_id, "../outside.py");  // refused quietly
    EXPECT_TRUE(stored_paths().empty());
}

TEST(IndexerWithoutCollaborators, NoProjectOrNoDatabase) {
    ProjectService service;
    Indexer indexer(service);
    // Written out as a try block so that the message can be checked too; the failure line runs if
    // nothing is thrown.
    try {
        indexer.scan("p");
        ADD_FAILURE() << "scan without a project";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "No project is open; cannot scan.");
    }
    EXPECT_THROW(indexer.index_file("p", "a.py"), ProjectNotOpenError);
    EXPECT_EQ(indexer.summarize("a.py"), "");

    TempDir tmp;
    write_bytes(tmp / "a.py", "def a(): pass\n");
    write_bytes(tmp / "b.txt", "b");
    service.open_project(tmp.path().string());
    EXPECT_EQ(indexer.scan("p"), 2);  // entries are built, nothing is stored
    EXPECT_TRUE(indexer.search("p", "a").empty());
}

TEST(IndexerDatabaseFailures, AreLoggedAndNotCounted) {
    TempDir tmp;
    write_bytes(tmp / "a.py", "def a(): pass\n");
    Database db(":memory:");
    ProjectService service(&db);
    service.open_project(tmp.path().string());
    Indexer indexer(service, &db);
    // Closed once the project is open, so the failures below come from storing and not from
    // opening.
    db.close();
    // The count drops to zero when storing fails, whereas the test above gets 2 with no database
    // at all.
    EXPECT_EQ(indexer.scan("p"), 0);
    // The caller still gets the entry that was built, even though it could not be stored.
    EXPECT_TRUE(indexer.index_file("p", "a.py").has_value());
    // A blank query never reaches the (closed) database.
    EXPECT_TRUE(indexer.search("p", "   ").empty());
}

}  // namespace
}  // namespace brenvik
