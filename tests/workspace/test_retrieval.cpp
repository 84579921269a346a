// Ranked retrieval: queries made from requests, the index kept in step with
// the files, the ranking on a small project where the right file is known,
// and the lines of a file that match a request.

#include "db/database.h"
#include "workspace/fs_test_util.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"
#include "workspace/retrieval.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

using test::TempDir;
using test::write_bytes;
namespace fs = std::filesystem;

TEST(RetrievalQuery, WordsNamesAndPhrasesOfARequest) {
    const RetrievalQuery q = make_retrieval_query(
        "Please fix the parseHttpHeader bug in src/net/http.py when \"chunked encoding\" is used; see README.md.");
    EXPECT_EQ(q.names, (std::vector<std::string>{"src/net/http.py", "README.md"}));
    EXPECT_EQ(q.phrases, (std::vector<std::vector<std::string>>{{"chunked", "encoding"}}));
    // Stop words are gone; identifiers give their parts and their whole.
    EXPECT_EQ(q.words, (std::vector<std::string>{"parse", "http", "header", "parsehttpheader", "src", "net", "py",
                                                 "chunked", "encoding", "readme", "md"}));
    EXPECT_EQ(q.match.rfind("\"chunked encoding\" OR \"parse\" OR \"http\" OR ", 0), 0u) << q.match;

    const std::vector<std::pair<std::string, std::vector<std::string>>> names = {
        {"look at e.g. version 1.2.3 and v2.0", {}},
        {"edit ./app/main.cpp, then Makefile", {"app/main.cpp"}},
        {"`include/a.h`: (lib/b.c).", {"include/a.h", "lib/b.c"}},
        {"see https://example.com/x", {"example.com/x"}},
    };
    for (const auto& [request, expected] : names) EXPECT_EQ(make_retrieval_query(request).names, expected) << request;

    // Nothing to search for: no expression at all.
    EXPECT_TRUE(make_retrieval_query("please fix it, it should work").match.empty());
    EXPECT_TRUE(make_retrieval_query("").match.empty());
    // FTS5 syntax in a request is only words.
    EXPECT_EQ(make_retrieval_query("NEAR(ab cd) OR \"x* AND -yz^").match, "\"near\" OR \"ab\" OR \"cd\" OR \"yz\"");
}

class RetrievalTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::weakly_canonical(tmp.path()) / "proj";
        fs::create_directories(root);
    }
    void open() {
        service.open_project(root.string());
        project_id = service.project()->id;
    }
    std::vector<std::string> ranked(const std::string& request, std::int64_t limit = 6,
                                    const std::vector<std::string>& familiar = {}) {
        std::vector<std::string> out;
        for (const auto& hit : indexer.rank(project_id, make_retrieval_query(request), limit, familiar)) {
            out.push_back(hit.path);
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

// A small project where the file each request is about is known.
TEST_F(RetrievalTest, RanksTheFileARequestIsAbout) {
    write_bytes(root / "src/net/headers.py",
                "def parseHttpHeader(line):\n    name, _, value = line.partition(':')\n    return name, value\n");
    write_bytes(root / "src/net/client.py",
                "import socket\n\nclass Client:\n    def connect(self, host, port):\n        self.sock = socket.create_connection((host, port))\n");
    write_bytes(root / "src/store/cache.py",
                "class LruCache:\n    def evict_oldest(self):\n        pass\n    def get(self, key):\n        pass\n");
    write_bytes(root / "src/ui/theme.js", "function applyDarkTheme(root) { root.classList.add('dark'); }\n");
    write_bytes(root / "docs/client.md", "# Client guide\n\nThe client connects to a host: connect the client to "
                                        "the host, and the client stays connected to the host. The cache keeps "
                                        "answers. A dark theme exists.\n");
    write_bytes(root / "README.md", "A small http client with a cache and a dark theme.\n");
    write_bytes(root / "docs/retry_policy.md", "exponential backoff between attempts\n");
    write_bytes(root / "src/retry_policy.py", "exponential backoff between attempts\n");
    write_bytes(root / "src/util/percent_wild.py", "def a_b_c():\n    return '%'\n");
    open();
    indexer.scan(project_id);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http header parsing breaks on values with colons", "src/net/headers.py"},
        {"the LRU cache evicts the wrong entry", "src/store/cache.py"},
        {"Connection to the host times out in Client.connect", "src/net/client.py"},
        {"dark theme is not applied", "src/ui/theme.js"},
        // Prose that says the same words ranks below the code.
        {"how does the client connect to a host", "src/net/client.py"},
        {"exponential backoff", "src/retry_policy.py"},
        // Named files come first, whatever their words.
        {"the cache is slow, see docs/client.md", "docs/client.md"},
        {"rename applyDarkTheme", "src/ui/theme.js"},
    };
    for (const auto& [request, expected] : cases) {
        const std::vector<std::string> got = ranked(request);
        ASSERT_FALSE(got.empty()) << request;
        EXPECT_EQ(got.front(), expected) << request;
    }

    // "_" and "%" are no wildcards: "percent_wild%" is the words percent,
    // wild and percentwild (one file holds them), never every path.
    EXPECT_EQ(ranked("percent_wild%", 10), (std::vector<std::string>{"src/util/percent_wild.py"}));
    EXPECT_TRUE(ranked("%", 10).empty());
    EXPECT_TRUE(ranked("_", 10).empty());

    // A file read earlier in the chat wins a near tie.
    const std::vector<std::string> plain = ranked("client cache", 2);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(ranked("client cache", 2, {plain[1]}).front(), plain[1]);
}

TEST_F(RetrievalTest, TheWordsFollowWritesDeletionsAndRenames) {
    write_bytes(root / "a.py", "def alphaRoutine(): pass\n");
    open();
    indexer.scan(project_id);
    EXPECT_EQ(ranked("alpha routine"), (std::vector<std::string>{"a.py"}));

    // An update picks up a new file and a changed one.
    write_bytes(root / "b.go", "func betaHandler() {}\n");
    write_bytes(root / "a.py", "def gammaRoutine(): pass\n");
    fs::last_write_time(root / "a.py", fs::last_write_time(root / "a.py") + std::chrono::seconds(5));
    indexer.update(project_id);
    EXPECT_EQ(ranked("beta handler"), (std::vector<std::string>{"b.go"}));
    EXPECT_TRUE(ranked("alpha").empty());
    EXPECT_EQ(ranked("gamma"), (std::vector<std::string>{"a.py"}));

    // A tool write, then a rename and a deletion, each followed by a refresh.
    write_bytes(root / "a.py", "def deltaRoutine(): pass\n");
    indexer.refresh_path(project_id, "a.py");
    EXPECT_EQ(ranked("delta"), (std::vector<std::string>{"a.py"}));
    fs::rename(root / "a.py", root / "moved.py");
    indexer.refresh_path(project_id, "a.py");
    indexer.refresh_path(project_id, "moved.py");
    EXPECT_EQ(ranked("delta"), (std::vector<std::string>{"moved.py"}));
    fs::remove(root / "b.go");
    indexer.refresh_path(project_id, "b.go");
    EXPECT_TRUE(ranked("beta").empty());

    // A full scan after the files went leaves no words behind.
    fs::remove(root / "moved.py");
    indexer.scan(project_id);
    EXPECT_TRUE(ranked("delta").empty());
    EXPECT_EQ(db.list_file_index(project_id).size(), 0u);
}

// Each stored batch is its own transaction: a search while a scan runs
// finds the files stored so far.
TEST_F(RetrievalTest, ASearchDuringAScanSeesTheBatchesStored) {
    for (int i = 0; i < 700; ++i) {
        write_bytes(root / ("f" + std::to_string(1000 + i) + ".txt"), "zebra number " + std::to_string(i) + "\n");
    }
    open();
    std::size_t seen_midway = 0;
    indexer.scan(project_id, [&](int done, int) {
        if (done == 600) seen_midway = indexer.rank(project_id, make_retrieval_query("zebra"), 1000).size();
    });
    EXPECT_GE(seen_midway, 256u);
    EXPECT_LT(seen_midway, 700u);
    EXPECT_EQ(indexer.rank(project_id, make_retrieval_query("zebra"), 1000).size(), 700u);
}

TEST(RetrievalLines, TheWindowHoldsTheMatchingLines) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "filler line " + std::to_string(i) + "\n";
    text += "def parse_header(line):\n    return line.split(':')\n";
    for (int i = 0; i < 200; ++i) text += "more filler " + std::to_string(i) + "\n";

    const LineWindow w = best_window(text, {"parsing", "header"}, 300);
    EXPECT_LE(w.end - w.begin, 300u);
    const std::string shown = text.substr(w.begin, w.end - w.begin);
    EXPECT_NE(shown.find("def parse_header(line):"), std::string::npos);
    // The match stands with lines on both sides of it.
    EXPECT_GT(w.first_line, 190u);
    EXPECT_LT(w.first_line, 200u);
    EXPECT_EQ(w.matches, 1u);
    EXPECT_EQ(best_line(text, {"header"}), 200u);

    // Nothing matches: the head, cut at a line.
    const LineWindow head = best_window(text, {"absent"}, 41);
    EXPECT_EQ(head.begin, 0u);
    EXPECT_EQ(text.substr(0, head.end), "filler line 0\nfiller line 1\nfiller line 2");
    EXPECT_EQ(best_line(text, {"absent"}), std::string::npos);
}

}  // namespace
}  // namespace brenvik
