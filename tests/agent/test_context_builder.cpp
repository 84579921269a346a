// The context builder over real project folders and an in-memory index:
// sections, the file tree, relevant files, history, the budget and secrets.

#include "agent/context_builder.h"
#include "agent/context_builder_p.h"
#include "db/database.h"
#include "workspace/fs_test_util.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_bytes;

// U+2026 spelled as its three UTF-8 bytes, so the expected strings don't depend on how the
// compiler reads the source. It counts as one character in the limits below.
const std::string ELLIPSIS = "\xE2\x80\xA6";

// std::getline drops the newline and yields no extra entry for a trailing one, so "a\n" gives one
// line and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

Message message(MessageRole role, std::string content) {
    Message m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// Gives each test its own folders and a fresh in-memory database. The helpers share project_id:
// open() sets it and index() reads it, so open() has to come first. Services get the address of db
// and therefore must not outlive the fixture.
class ContextTest : public ::testing::Test {
protected:
    // Opens root as a project in the shared database and keeps its id. A second call overwrites
    // project_id, so later index() calls go to the project opened last.
    std::shared_ptr<ProjectService> open(const fs::path& root) {
        auto ps = std::make_shared<ProjectService>(&db, snapshots.path());
        project_id = ps->open_project(root.string()).id;
        return ps;
    }

    // Writes the index row straight to the database, without running the Indexer, so a test
    // decides exactly which summaries a search can hit.
    void index(const std::string& path, const std::string& summary) {
        FileIndexEntry entry;
        entry.project_id = project_id;
        entry.path = path;
        entry.summary = summary;
        db.upsert_file_index(entry);
    }

    TempDir dir;
    TempDir snapshots;
    Database db{":memory:"};
    std::string project_id;
};

// A user request adds no section of its own, and errors or tool outputs that are empty or only
// whitespace add none either, not even a heading.
TEST(ContextBuilder, EmptyWithoutAnything) {
    EXPECT_EQ(ContextBuilder().build(), "");
    ContextRequest request;
    request.user_request = "hello";
    request.recent_errors = {"", ""};
    request.recent_tool_outputs = {" \n "};
    EXPECT_EQ(ContextBuilder().build(request), "");
}

// Limits and counts are in characters, not bytes: 50 two-byte letters fit a limit of 50 although
// they take 100 bytes.
TEST(ContextBuilder, TruncationMarkerCountsCharacters) {
    const std::string e = "\xC3\xA9";
    std::string accents;
    for (int i = 0; i < 50; ++i) accents += e;
    std::string kept;
    for (int i = 0; i < 5; ++i) kept += e;
    struct Row {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // A text over its limit keeps limit - 40 characters, which leaves room for the marker, and the
    // marker reports how many were removed. With limit 41, 42 letters keep 1 and lose 41; with
    // limit 45, 50 accents keep 5 and lose 45. A text exactly at the limit is returned unchanged.
    const std::vector<Row> rows = {
        {std::string(41, 'a'), 41, std::string(41, 'a')},
        {std::string(42, 'a'), 41, "a\n" + ELLIPSIS + " [truncated 41 chars]"},
        {std::string(3001, 'x'), 3000, std::string(2960, 'x') + "\n" + ELLIPSIS + " [truncated 41 chars]"},
        {accents, 50, accents},
        {accents, 45, kept + "\n" + ELLIPSIS + " [truncated 45 chars]"},
    };
    for (const Row& row : rows) EXPECT_EQ(detail::truncate_chars(row.text, row.limit), row.expected) << row.limit;
}

TEST_F(ContextTest, FileTreeListsThreeLevelsAndEighty) {
    // 10 top folders, each with 7 files and folder s, each s with folder t:
    // 100 entries on the three levels shown; t's contents are never listed.
    for (int i = 0; i < 10; ++i) {
        const fs::path top = dir / ("d0" + std::to_string(i));
        for (int f = 0; f < 7; ++f) write_bytes(top / ("f" + std::to_string(f)), "x");
        for (int x = 0; x < 3; ++x) write_bytes(top / "s" / "t" / ("x" + std::to_string(x)), "x");
        write_bytes(top / "s" / "t" / "u" / "v" / "deep.txt", "x");
    }
    const auto ps = open(dir.path());
    const std::string tree = detail::tree_text(*ps);
    const auto lines = lines_of(tree);
    // Eighty entries plus the line that counts the rest.
    ASSERT_EQ(lines.size(), 81u);
    EXPECT_EQ(lines[0], "d00/");
    EXPECT_EQ(lines[1], "  s/");
    EXPECT_EQ(lines[2], "    t/");
    EXPECT_EQ(lines[3], "  f0");
    // Each top folder fills ten lines: itself, s, t and seven files. The second one therefore
    // starts at index 10.
    EXPECT_EQ(lines[10], "d01/");
    // 100 entries on the three levels less the 80 listed leaves 20.
    EXPECT_EQ(lines[80], ELLIPSIS + " (+20 more)");
    // Indentation is two spaces a level, so six leading spaces would mean an entry from a fourth
    // level, such as the contents of t.
    for (const auto& line : lines) EXPECT_NE(line.rfind("      ", 0), 0u) << line;
    // The text must equal what flattening the complete tree gives, so any shortcut in the walk has
    // to keep order, depth and the final count.
    EXPECT_EQ(tree, detail::flatten_tree(ps->file_tree("")));

    ContextBuilder builder(ps);
    EXPECT_NE(builder.build().find("## File tree (top-level, truncated)\n" + tree), std::string::npos);
}

TEST_F(ContextTest, ShallowWalkMatchesTheFullTree) {
    // Mixed case, ignored folders, links, empty folders, names that are not
    // UTF-8, the application's own folder inside the project, and depth;
    // once under the cap and once over it.
    for (const int copies : {1, 12}) {
        TempDir root;
        for (int c = 0; c < copies; ++c) {
            const fs::path base = root / ("Pkg" + std::to_string(c));
            write_bytes(base / "b.txt", "x");
            write_bytes(base / "A.txt", "x");
            write_bytes(base / "src" / "Main.cpp", "x");
            write_bytes(base / "src" / "lib" / "deep" / "er" / "x.h", "x");
            write_bytes(base / "node_modules" / "m" / "i.js", "x");
            fs::create_directories(base / "empty");
            fs::create_directory_symlink(base / "src", base / "link_to_src");
            test::symlink_to("/etc", base / "outside");
        }
        write_bytes(root / "Pkg0" / "caf\xe9" / "menu\xff.txt", "x");
        write_bytes(root / "checkpoints" / "turn" / "a.txt", "x");
        write_bytes(root / ".git" / "HEAD", "x");
        write_bytes(root / "README.md", "x");
        auto ps = std::make_shared<ProjectService>(&db, root / "checkpoints");
        ps->open_project(root.path().string());
        const std::string full = detail::flatten_tree(ps->file_tree(""));
        ASSERT_EQ(full.find("checkpoints"), std::string::npos);
        ASSERT_NE(full.find("caf\xEF\xBF\xBD/"), std::string::npos);
        EXPECT_EQ(detail::tree_text(*ps, detail::TreeWalk::Shallow), full) << copies;
        EXPECT_EQ(detail::tree_text(*ps, detail::TreeWalk::Full), full) << copies;
    }
}

TEST_F(ContextTest, ProjectViewReusedUntilTheTreeChanges) {
    write_bytes(dir / "src" / "deep" / "a.py", "x");
    write_bytes(dir / "top.txt", "x");
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const fs::path& folder : {dir / "src" / "deep", dir / "src", dir.path()}) fs::last_write_time(folder, past);
    ContextBuilder builder(open(dir.path()));
    const auto overview = [&] {
        const std::string text = builder.build();
        return text.substr(0, text.find("## File tree"));
    };
    EXPECT_NE(overview().find("Files: 2 (in 2 dirs), ~0.00 MB"), std::string::npos);

    // Rewritten in place, no folder changes: the view stays until forgotten.
    write_bytes(dir / "top.txt", std::string(1572864, 'x'));
    EXPECT_NE(overview().find("~0.00 MB"), std::string::npos);
    builder.forget_project_view();
    EXPECT_NE(overview().find("Files: 2 (in 2 dirs), ~1.50 MB"), std::string::npos);
    // The same further down, with the file named: its folder is counted again.
    write_bytes(dir / "src" / "deep" / "a.py", std::string(1572864, 'x'));
    EXPECT_NE(overview().find("~1.50 MB"), std::string::npos);
    builder.forget_files({"src/deep/a.py"});
    EXPECT_NE(overview().find("Files: 2 (in 2 dirs), ~3.00 MB"), std::string::npos);

    // A new file deep down is seen at once, in the overview and the tree.
    write_bytes(dir / "src" / "deep" / "b.py", "x");
    const std::string text = builder.build();
    EXPECT_NE(text.find("Files: 3 (in 2 dirs)"), std::string::npos);
    EXPECT_NE(text.find("    b.py"), std::string::npos);

    // Another project's folder is never shown from this one's view.
    TempDir other;
    write_bytes(other / "only_here.txt", "x");
    builder.set_project_service(open(other.path()));
    EXPECT_NE(builder.build().find("only_here.txt"), std::string::npos);
}

TEST_F(ContextTest, RelevantFilesSelectedFirstThenIndexHitsAtMostSix) {
    write_bytes(dir / "a.py", "print('a')\n");
    fs::create_directories(dir / "docs");
    for (const char* name : {"b.md", "c.rs", "d.go", "e.c", "f.h", "g.py"}) write_bytes(dir / name, name);
    const auto ps = open(dir.path());
    for (const char* name : {"a.py", "b.md", "c.rs", "d.go", "e.c", "f.h", "g.py"}) index(name, "about QUERY");
    ContextBuilder builder(ps, std::make_shared<Indexer>(*ps, &db));

    ContextRequest request;
    request.user_request = "QUERY";
    request.selected_files = {"a.py", "", "a.py", "docs"};
    request.project_id = project_id;
    const std::string context = builder.build(request);
    std::vector<std::string> headers;
    for (const auto& line : lines_of(context)) {
        if (line.rfind("### ", 0) == 0 || line.rfind("```", 0) == 0) headers.push_back(line);
    }
    // "docs" is a folder: it gives no block. Six files get excerpts, the
    // seventh a line of its own.
    EXPECT_EQ(headers, (std::vector<std::string>{"### a.py", "```python", "```", "### b.md", "```markdown", "```",
                                                 "### c.rs", "```rust", "```", "### d.go", "```go", "```", "### e.c",
                                                 "```c", "```", "### f.h", "```c", "```"}));
    EXPECT_NE(context.find("## Relevant files\n### a.py\n```python\nprint('a')\n\n```\n\n### b.md"), std::string::npos);
    EXPECT_NE(context.find("\nOther files that may matter:\n- g.py"), std::string::npos);
    EXPECT_EQ(context.find("- docs"), std::string::npos);

    // While the index is built the section says that it may miss files.
    request.index_incomplete = true;
    EXPECT_NE(builder.build(request).find("## Relevant files\n(The project is still being indexed: files not "
                                          "indexed yet are missing here.)\n\n### a.py"),
              std::string::npos);
    request.index_incomplete = false;

    request.project_id.reset();  // no project id: no index hits
    request.selected_files = {"g.py"};
    const std::string only_selected = builder.build(request);
    EXPECT_NE(only_selected.find("### g.py"), std::string::npos);
    EXPECT_EQ(only_selected.find("### a.py"), std::string::npos);
}

// The headers of a context as a Markdown reader sees them: "### " lines
// outside fenced blocks, where a fence closes only on a run of at least as
// many backticks as opened it.
std::vector<std::string> file_headers(const std::string& context) {
    std::vector<std::string> headers;
    std::size_t open_fence = 0;
    for (const std::string& line : lines_of(context)) {
        const std::size_t run = line.find_first_not_of('`') == std::string::npos ? line.size() : line.find_first_not_of('`');
        if (open_fence == 0 && run >= 3) {
            open_fence = run;
        } else if (open_fence > 0 && run >= open_fence && line.find_first_not_of('`', run) == std::string::npos) {
            open_fence = 0;
        } else if (open_fence == 0 && line.rfind("### ", 0) == 0) {
            headers.push_back(line);
        }
    }
    EXPECT_EQ(open_fence, 0u) << "a fence stays open";
    return headers;
}

TEST_F(ContextTest, ExcerptsShowTheMatchingLinesInAFenceNothingCloses) {
    std::string readme = "# Notes\n\n```sh\nmake\n```\n\n### other/file.py\n\n";
    for (int i = 0; i < 300; ++i) readme += "unrelated prose line " + std::to_string(i) + "\n";
    readme += "The ````retry```` knob of parseHttpHeader is documented here.\n";
    for (int i = 0; i < 300; ++i) readme += "closing prose line " + std::to_string(i) + "\n";
    write_bytes(dir / "README.md", readme);
    write_bytes(dir / "other" / "file.py", "x = 1\n");
    const auto ps = open(dir.path());
    const auto indexer = std::make_shared<Indexer>(*ps, &db);
    indexer->scan(project_id);
    ContextBuilder builder(ps, indexer);
    ContextRequest request;
    request.user_request = "how is the http header parsing retry configured";
    request.project_id = project_id;
    const std::string context = builder.build(request);

    // One header per file: the fence of the excerpt is longer than the four
    // backticks inside, and the header-like line inside stays content.
    const std::vector<std::string> headers = file_headers(context);
    ASSERT_EQ(headers.size(), 1u) << context;
    EXPECT_EQ(headers[0].rfind("### README.md (lines ", 0), 0u) << headers[0];
    EXPECT_NE(context.find("\n`````markdown\n"), std::string::npos);
    // The excerpt is about the matching line, not the file's head.
    EXPECT_NE(context.find("knob of parseHttpHeader"), std::string::npos);
    EXPECT_EQ(context.find("unrelated prose line 3\n"), std::string::npos);

    // The fence rule itself.
    const std::vector<std::pair<std::string, std::string>> fences = {
        {"plain", "```"}, {"a ``` b", "````"}, {"``````", "```````"}, {"`x` ``y``", "```"}};
    for (const auto& [text, fence] : fences) EXPECT_EQ(detail::fence_for(text), fence) << text;
}

// The tag comes from the last extension of the file name, ignoring case. A dot in a folder name
// does not count, and an extension that is unknown or empty, as in a.tar.gz and "noext.", gives an
// empty tag.
TEST(ContextBuilder, LanguageTags) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Dockerfile", ""},  {"docs.old/README", ""}, {"App.PY", "python"}, {"x.yml", "yaml"},
        {"a/b.cc", "cpp"},   {"k.h", "c"},            {"a.tar.gz", ""},     {"s.SH", "bash"},
        {"web/i.tsx", "tsx"}, {"noext.", ""}};
    for (const auto& [path, tag] : rows) EXPECT_EQ(detail::language_tag(path), tag) << path;
}

// The last three messages keep their line breaks and are cut at 400 characters: 401 keep 360 and
// lose 41. Older ones are joined onto one line and cut at 120: 200 keep 80 and lose 120. The blank
// tool message is left out.
TEST(ContextBuilder, HistorySummary) {
    ContextRequest request;
    request.history = {
        message(MessageRole::USER, "first\nline"),
        message(MessageRole::ASSISTANT, std::string(200, 'o')),
        message(MessageRole::TOOL, " \n "),
        message(MessageRole::USER, "recent\nkept"),
        message(MessageRole::ASSISTANT, std::string(401, 'r')),
        message(MessageRole::USER, "last"),
    };
    EXPECT_EQ(ContextBuilder().build(request),
              "## Conversation so far (summary)\n"
              "- user: first line\n"
              "- assistant: " + std::string(80, 'o') + "\n" + ELLIPSIS + " [truncated 120 chars]\n"
              "- user:\nrecent\nkept\n"
              "- assistant:\n" + std::string(360, 'r') + "\n" + ELLIPSIS + " [truncated 41 chars]\n"
              "- user:\nlast");
}

TEST(ContextBuilder, FittingToTheBudget) {
    const auto errors_section = [](std::size_t n) { return "## Recent errors\n" + std::string(n, 'e'); };
    const auto outputs_section = [](const std::string& body) { return "## Recent tool outputs\n" + body; };
    struct Row {
        const char* label;
        std::size_t error_chars;
        std::size_t output_chars;
        std::size_t max_chars;
        std::string expected;
    };
    // At 50 characters this section would fit in the 281 left by the 700-character errors, yet
    // those rows expect it gone: once a section has been cut or dropped, the ones after it are not
    // tried.
    const std::string history = "## Conversation so far (summary)\n- user:\nafter all";
    // 317 + 2 used, 681 left: the 1123-character section is cut to 641.
    const std::string cut_outputs =
        "## Recent tool outputs\n" + std::string(578, 'o') + "\n" + ELLIPSIS + " [truncated 522 chars]";
    // In the second row, the cut to 641 is the 681 left less 40. Truncation then keeps 601
    // characters, the 23 of the heading line and 578 of the body, and 1123 - 601 gives the 522 in
    // the marker.
    const std::vector<Row> rows = {
        {"first section is kept whole", 1400, 10, 1000, errors_section(1400)},
        {"a later section is cut when enough remains", 300, 1100, 1000, errors_section(300) + "\n\n" + cut_outputs},
        {"dropped when 400 or less remain", 700, 300, 1000, errors_section(700)},
        {"500 behaves as 1000", 700, 300, 500, errors_section(700)},
        {"everything fits", 100, 100, 12000,
         errors_section(100) + "\n\n" + outputs_section(std::string(100, 'o')) + "\n\n" + history},
    };
    for (const Row& row : rows) {
        ContextRequest request;
        request.recent_errors = {std::string(row.error_chars, 'e')};
        request.recent_tool_outputs = {std::string(row.output_chars, 'o')};
        request.history = {message(MessageRole::USER, "after all")};
        // Without a project service or an indexer only errors, outputs and history can yield
        // sections, so the lengths depend on the row alone.
        EXPECT_EQ(ContextBuilder(nullptr, nullptr, row.max_chars).build(request), row.expected) << row.label;
    }
}

// Covers two ways of masking: the token in config.py is recognised by its form and is not
// registered, while the key in the history is masked because set_secrets() was given its exact
// value.
TEST_F(ContextTest, SecretsNeverReachTheModel) {
    write_bytes(dir / "config.py", "token = abcdef1234567890\nname = 'demo'\n");
    ContextBuilder builder(open(dir.path()));
    builder.set_secrets({"sk-live-key-42"});
    ContextRequest request;
    request.selected_files = {"config.py"};
    request.history = {message(MessageRole::USER, "my key is sk-live-key-42, keep it")};
    const std::string context = builder.build(request);
    EXPECT_EQ(context.find("abcdef1234567890"), std::string::npos);
    EXPECT_EQ(context.find("sk-live-key-42"), std::string::npos);
    // The text around the masks must survive, which shows that the values were replaced and not
    // that their sections were missing.
    EXPECT_NE(context.find("token=***"), std::string::npos);
    EXPECT_NE(context.find("my key is ***, keep it"), std::string::npos);
}

// A request that names a key finds it in the index by its name; what the key
// holds is read only through read_file, which asks first. A link to the key
// under an innocent name is the key too.
TEST_F(ContextTest, SecretStoresGiveNoExcerpt) {
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n";
    write_bytes(dir / ".ssh" / "id_rsa", key);
    write_bytes(dir / "notes.md", "deploy notes\n");
    fs::create_symlink(".ssh/id_rsa", dir / "key.txt");
    const auto ps = open(dir.path());
    for (const char* path : {".ssh/id_rsa", "notes.md"}) index(path, "about id_rsa");
    ContextBuilder builder(ps, std::make_shared<Indexer>(*ps, &db));
    ContextRequest request;
    request.user_request = "id_rsa";
    request.project_id = project_id;
    request.selected_files = {"key.txt"};
    const std::string context = builder.build(request);
    EXPECT_NE(context.find("### notes.md"), std::string::npos);
    EXPECT_EQ(context.find("b3BlbnNzaC1rZXktdjE"), std::string::npos);
    EXPECT_EQ(context.find("### .ssh/id_rsa"), std::string::npos);
    EXPECT_EQ(context.find("### key.txt"), std::string::npos);
}

// The results fit one token per four characters, rounded down, with at least one. Ten characters
// give 2, and eight accented letters also give 2 where their 16 bytes would give 4.
TEST(ContextBuilder, EstimateTokens) {
    EXPECT_EQ(ContextBuilder::estimate_tokens(""), 1u);
    EXPECT_EQ(ContextBuilder::estimate_tokens("0123456789"), 2u);
    EXPECT_EQ(ContextBuilder::estimate_tokens("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), 2u);
}

// One thread builds while the other replaces the project service, the indexer and the secrets. A
// build must keep what it uses alive until it is done, even when its service is replaced halfway.
TEST_F(ContextTest, CollaboratorsReplacedDuringBuilds) {
    TempDir other;
    write_bytes(dir / "a.txt", "a");
    write_bytes(other / "b.txt", "b");
    // The overview heading holds neither the letter "a" nor a digit, so masking this secret or the
    // numbers set below cannot alter the prefix that the worker checks.
    ContextBuilder builder(open(dir.path()), nullptr, ContextBuilder::DEFAULT_MAX_CHARS, {"a"});
    std::atomic<int> built{0};
    std::atomic<int> bad{0};
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            if (builder.build().rfind("## Project overview\n", 0) != 0) ++bad;
            ++built;
        }
    });
    // Each replacement drops the only other owner of the previous service.
    const auto kept = open(dir.path());
    const auto indexer = std::make_shared<Indexer>(*kept, &db);
    // Runs until the worker has finished its builds, so replacements go on during all of them. The
    // remainders by 2 and 3 pair both folders with an indexer present and absent.
    for (int i = 0; built.load() < 200; ++i) {
        builder.set_project_service(open(i % 2 == 0 ? other.path() : dir.path()));
        builder.set_indexer(i % 3 == 0 ? nullptr : indexer);
        builder.set_secrets({std::to_string(i)});
    }
    worker.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace brenvik
