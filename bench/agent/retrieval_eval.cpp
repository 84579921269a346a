// How well the context finds the files a request is about, measured on the
// history of real repositories: each commit that changes 1-4 source files
// (tests aside) is a request (its subject and first paragraph) whose answer
// is the changed files that existed before it. The tree before the commit is
// indexed, the context built as for the first turn of a chat in an 8,192-token
// window, and the files it shows (excerpts, then one-line candidates) are
// scored: hit@1, recall@6 and MRR. Next to it: the keyword search the context
// used before (the whole request as one LIKE pattern) and a plain BM25 over
// the same trees. A second variant takes file names and paths out of the
// requests.
//
// With --scale, a project of about 50,000 files made of copies of the first
// repository's tree is indexed and the ranked query of every request timed.
//
//   build/bench/retrieval_eval [--commits N] [--scale] <bare git dir>...
//
// The repositories are not part of this tree; any clone or mirror will do.

#include "agent/context_builder.h"
#include "agent/request_budget.h"
#include "core/settings.h"
#include "db/database.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"
#include "workspace/retrieval.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace brenvik;
using Clock = std::chrono::steady_clock;

// Runs the command through the shell and gathers its standard output in blocks of up to 64 KB,
// control bytes included, which cases_of relies on. An empty string comes back when the pipe does
// not open and also when the command prints nothing; cases_of then returns no cases.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 65536> buffer{};
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

// Makes one shell word of s for the commands given to run(). A single quote inside ends the quoted
// part, adds an escaped quote and starts a new part, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last dot has to lie in the file name: in "v1.2/Makefile" a slash follows it, so the path is
// refused. The extension is compared with its case, without the dot.
bool is_source(const std::string& path) {
    static const std::set<std::string> exts = {"py", "go", "rs", "js", "mjs", "cjs", "jsx", "ts", "tsx",
                                               "c",  "h",  "cc", "cpp", "hpp", "java", "rb"};
    const auto dot = path.rfind('.');
    return dot != std::string::npos && path.find('/', dot) == std::string::npos && exts.count(path.substr(dot + 1));
}

// The slash put in front lets the directory patterns match at the root too: "tests/a.py" is
// searched as "/tests/a.py". The last condition takes every file name that starts with "test",
// such as "testutil.go".
bool is_test(const std::string& path) {
    std::string p = "/" + path;
    for (const char* part : {"/test/", "/tests/", "/testing/", "/__tests__/", "/spec/", "/testdata/", "/benches/"}) {
        if (p.find(part) != std::string::npos) return true;
    }
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return name.rfind("test_", 0) == 0 || ends_with(name, "_test.go") || ends_with(name, "_test.py") ||
           name.find(".test.") != std::string::npos || name.find(".spec.") != std::string::npos ||
           name.rfind("test", 0) == 0;
}

// The paths in expected are those on the old side of the commit, since the tree that gets indexed
// is the one of its parent.
struct Case {
    std::string commit;
    std::string request;
    std::vector<std::string> expected;
};

// Commits of the history that make cases, oldest last.
std::vector<Case> cases_of(const std::string& git_dir, std::size_t wanted) {
    // Subjects and bodies can hold line breaks, so control bytes mark the parts: \x01 opens a
    // commit, \x02 stands before the subject and before the body, \x03 ends the message. What
    // follows, up to the next \x01, is the list of changed files with their status.
    const std::string log = run("git --git-dir=" + quote(git_dir) +
                                " log --no-merges -n 4000 --format='%x01%H%x02%s%x02%b%x03' --name-status HEAD");
    std::vector<Case> all;
    std::size_t at = 0;
    while ((at = log.find('\x01', at)) != std::string::npos) {
        const std::size_t head_end = log.find('\x03', at);
        if (head_end == std::string::npos) break;
        const std::string head = log.substr(at + 1, head_end - at - 1);
        const std::size_t next = log.find('\x01', head_end);
        const std::string files = log.substr(head_end + 1, next == std::string::npos ? std::string::npos : next - head_end - 1);
        // Going on from the end mark is enough: the next search finds the \x01 of the following
        // commit, or nothing after the last one, which ends the loop.
        at = head_end;
        const std::size_t a = head.find('\x02');
        const std::size_t b = head.find('\x02', a + 1);
        Case c;
        c.commit = head.substr(0, a);
        const std::string subject = head.substr(a + 1, b - a - 1);
        std::string body = head.substr(b + 1);
        // The first paragraph of the body.
        const std::size_t gap = body.find("\n\n");
        if (gap != std::string::npos) body = body.substr(0, gap);
        c.request = subject + (body.empty() ? "" : "\n\n" + body);
        std::istringstream lines(files);
        std::size_t changed = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            std::istringstream fields(line);
            std::string status, path, renamed;
            // A rename has three fields, as in "R100 old.cpp new.cpp". The old name lands in path,
            // and that is the one present before the commit; for "M a.cpp" the third field stays
            // empty.
            fields >> status >> path >> renamed;
            if (!is_source(path) || is_test(path)) continue;
            ++changed;
            // An added file counts as changed but is no answer, because the earlier tree lacks it.
            // One modified and one added file make a case with one expected path; four modified
            // and one added make five changes, and the commit is left out.
            if (status[0] == 'M' || status[0] == 'D' || status[0] == 'R') c.expected.push_back(path);
        }
        if (changed >= 1 && changed <= 4 && !c.expected.empty()) all.push_back(std::move(c));
    }
    // Spread over the history.
    std::vector<Case> picked;
    if (all.empty()) return picked;
    // With 150 cases and 60 wanted the step is 2.5, which picks the indexes 0, 2, 5, 7 and so on
    // up to 147. With fewer cases than wanted the step is held at 1, so that none is picked twice.
    const double step = std::max(1.0, static_cast<double>(all.size()) / static_cast<double>(wanted));
    for (double i = 0; i < all.size() && picked.size() < wanted; i += step) picked.push_back(all[static_cast<std::size_t>(i)]);
    return picked;
}

// The request without the names of files and paths in it: words that name
// a file, and the names (with or without extension) of the changed files.
std::string without_names(const std::string& request, const std::vector<std::string>& expected) {
    // Holds each changed file's name and that name up to its first dot: "src/app.config.js" gives
    // "app.config.js" and "app".
    std::set<std::string> stems;
    for (const std::string& path : expected) {
        std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        stems.insert(name);
        stems.insert(name.substr(0, name.find('.')));
    }
    const RetrievalQuery q = make_retrieval_query(request);
    std::string out;
    std::string token;
    // Decides on one whitespace-delimited token. The punctuation is stripped only for the
    // comparison, so "(parser.py)," is compared as "parser.py", while a token that stays is
    // written out unchanged. Dots are stripped at the end only, which leaves a name like
    // ".gitignore" intact.
    const auto flush = [&] {
        std::string bare = token;
        while (!bare.empty() && std::string("`'\"(),:;.!?").find(bare.back()) != std::string::npos) bare.pop_back();
        while (!bare.empty() && std::string("`'\"(").find(bare.front()) != std::string::npos) bare.erase(0, 1);
        // A stem is dropped even where it is used as a plain word: if parser.py is expected, "Fix
        // parser crash" turns into "Fix  crash". Any token with a slash inside goes as well,
        // whether or not it names a changed file.
        bool drop = stems.count(bare) != 0 || bare.find('/') != std::string::npos;
        for (const std::string& name : q.names) drop = drop || bare == name;
        if (!drop) out += token;
        token.clear();
    };
    for (const char c : request) {
        if (c == ' ' || c == '\n' || c == '\t') {
            flush();
            out += c;
        } else {
            token += c;
        }
    }
    // The loop flushes only at whitespace, so a request that ends in a word would lose it without
    // this call.
    flush();
    return out;
}

// The three figures are running sums over the requests; only row() turns them into means, so more
// cases can be added at any time.
struct Scores {
    double hit1 = 0, recall6 = 0, mrr = 0;
    std::size_t n = 0;
    // Scores one request. With a and b expected and x, a, y, b shown, hit@1 gains 0, recall@6
    // gains 2/2 = 1, and MRR gains 1/2 for the first right file at position 2. The expected list
    // must not be empty, because recall divides by its size; main skips such cases beforehand.
    void add(const std::vector<std::string>& shown, const std::vector<std::string>& expected) {
        ++n;
        const std::set<std::string> want(expected.begin(), expected.end());
        if (!shown.empty() && want.count(shown[0])) hit1 += 1;
        std::size_t found = 0;
        for (std::size_t i = 0; i < shown.size() && i < 6; ++i) found += want.count(shown[i]);
        recall6 += static_cast<double>(found) / static_cast<double>(want.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (want.count(shown[i])) {
                mrr += 1.0 / static_cast<double>(i + 1);
                break;
            }
        }
    }
    std::string row() const {
        char buf[128];
        // Without any case the divisor is 1, so the row shows zeros instead of the result of 0/0.
        const double d = n == 0 ? 1 : static_cast<double>(n);
        std::snprintf(buf, sizeof buf, "%6.3f %9.3f %6.3f", hit1 / d, recall6 / d, mrr / d);
        return buf;
    }
};

// The files the context's relevant-files section shows, in order.
std::vector<std::string> shown_files(const std::string& context) {
    std::vector<std::string> out;
    const std::size_t start = context.find("## Relevant files\n");
    // A context without the section yields an empty list, which add() counts as a miss in all
    // three figures while still counting the case.
    if (start == std::string::npos) return out;
    const std::size_t end = context.find("\n## ", start + 1);
    const std::string section = context.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::istringstream lines(section);
    std::size_t fence = 0;
    for (std::string line; std::getline(lines, line);) {
        // Number of backticks the line starts with; a line made of nothing else counts in full, an
        // empty one gives 0.
        const std::size_t run = line.find_first_not_of('`') == std::string::npos ? line.size() : line.find_first_not_of('`');
        if (fence == 0 && run >= 3) {
            fence = run;
            continue;
        }
        if (fence > 0) {
            // Only a line of backticks alone, at least as many as opened the block, closes it. A
            // block opened with four therefore stays open over a line of three, and excerpt lines
            // that start with "- " or "### " are not taken for paths.
            if (run >= fence && line.find_first_not_of('`', run) == std::string::npos) fence = 0;
            continue;
        }
        std::string path;
        if (line.rfind("### ", 0) == 0) {
            path = line.substr(4);
            const std::size_t note = path.find(" (lines ");
            if (note != std::string::npos) path = path.substr(0, note);
        } else if (line.rfind("- ", 0) == 0) {
            path = line.substr(2);
            const std::size_t colon = path.find(": ");
            if (colon != std::string::npos) path = path.substr(0, colon);
        }
        if (!path.empty()) out.push_back(path);
    }
    return out;
}

// Plain BM25 over the files' paths and text heads, whole words as they stand.
class Bm25Baseline {
public:
    // The path column is stored to be returned by rank() but is not searchable; add() therefore
    // repeats the path at the head of the body, where its words count towards the score.
    Bm25Baseline() {
        sqlite3_open(":memory:", &db_);
        sqlite3_exec(db_, "CREATE VIRTUAL TABLE t USING fts5(path UNINDEXED, body)", nullptr, nullptr, nullptr);
    }
    ~Bm25Baseline() { sqlite3_close(db_); }
    void add(const fs::path& root) {
        // One transaction spans all inserts, which spares SQLite a commit for each file.
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO t (path, body) VALUES (?, ?)", -1, &insert, nullptr);
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_regular_file()) continue;
            const std::string rel = fs::relative(it->path(), root).string();
            std::ifstream in(it->path(), std::ios::binary);
            std::string text(64000, '\0');
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            // The buffer starts out full of NUL bytes, so it must shrink to what was read before
            // the check below; otherwise every file under 64,000 bytes would look binary and be
            // skipped.
            text.resize(static_cast<std::size_t>(in.gcount()));
            if (text.find('\0') != std::string::npos) continue;
            const std::string body = rel + "\n" + text;
            sqlite3_bind_text(insert, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            // The statement has to be reset before the next file's values can be bound to it.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Builds an FTS5 query that matches files with at least one of the words. "Fix the fix in a
    // parser" becomes "fix" OR "the" OR "in" OR "parser": lower case, each word once, single
    // characters dropped. Any other character, an underscore included, ends a word.
    std::vector<std::string> rank(const std::string& request) {
        std::set<std::string> seen;
        std::string match;
        std::string word;
        const auto flush = [&] {
            if (word.size() >= 2 && seen.insert(word).second) match += (match.empty() ? "\"" : " OR \"") + word + "\"";
            word.clear();
        };
        for (const char c : request) {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else {
                flush();
            }
        }
        flush();
        std::vector<std::string> out;
        // A request without a usable word gets no results, and no empty expression is handed to
        // MATCH.
        if (match.empty()) return out;
        sqlite3_stmt* q = nullptr;
        // FTS5's bm25() gives better matches smaller values, so ascending order puts the best
        // first. An expected file below the twentieth place adds nothing to the MRR.
        sqlite3_prepare_v2(db_, "SELECT path FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 20", -1, &q, nullptr);
        sqlite3_bind_text(q, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(q) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
        sqlite3_finalize(q);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// The three rankings of the same requests side by side. main keeps them in arrays of two: index 0
// for the requests as written, index 1 for those without names.
struct Variant {
    Scores before, bm25, after;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Unpacks HEAD once as copy0, duplicates it on disk until the file count is reached, indexes the
// whole as one project and then times queries against it. The database and the snapshots lie
// beside the indexed tree rather than in it, so they do not become part of what is measured.
void scale_run(const std::string& git_dir, const std::vector<Case>& cases, const fs::path& scratch) {
    const fs::path tree = scratch / "scale";
    fs::create_directories(tree / "copy0");
    run("git --git-dir=" + quote(git_dir) + " archive HEAD | tar -x -C " + quote((tree / "copy0").string()));
    std::size_t per_copy = 0;
    for (auto it = fs::recursive_directory_iterator(tree / "copy0"); it != fs::recursive_directory_iterator(); ++it) {
        per_copy += it->is_regular_file() ? 1 : 0;
    }
    // Rounds up to whole copies: 700 files per copy give 50,699 / 700 = 72 copies, or 50,400
    // files. copy0 is already there, hence the loop from 1.
    const std::size_t copies = (50000 + per_copy - 1) / std::max<std::size_t>(per_copy, 1);
    for (std::size_t i = 1; i < copies; ++i) {
        fs::copy(tree / "copy0", tree / ("copy" + std::to_string(i)), fs::copy_options::recursive);
    }
    Database db(scratch / "scale.db");
    ProjectService ps(&db, scratch / "snapshots");
    const std::string project = ps.open_project(tree.string()).id;
    Indexer indexer(ps, &db);
    const auto t0 = Clock::now();
    const int files = indexer.scan(project);
    std::printf("scale: %d files indexed in %.0f ms\n", files, ms_since(t0));
    std::vector<double> times;
    double names = 0, scoring = 0;
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            // The measured time covers both turning the request into a query and ranking it. It is
            // stored before the parts are timed, so their extra queries do not add to it.
            const auto t = Clock::now();
            const RetrievalQuery q = make_retrieval_query(c.request);
            indexer.rank(project, q, 24);
            times.push_back(ms_since(t));
            // Where the time goes: the named files, the scoring.
            auto part = Clock::now();
            // Repeats single database queries directly, outside rank(), to get a time for each
            // part; the results are thrown away.
            for (const std::string& name : q.names) db.find_file_index_names(project, name, 4);
            names += ms_since(part);
            part = Clock::now();
            if (!q.match.empty()) db.rank_file_index(project, q.match, 72);
            scoring += ms_since(part);
        }
    }
    const double queries = std::max<double>(1.0, static_cast<double>(times.size()));
    std::printf("scale: mean per query: named files %.2f ms, scoring %.2f ms\n", names / queries,
                scoring / queries);
    // The search tool's "contains": the trigram index next to the former
    // LIKE pass over every row.
    for (const char* text : {"spawn_blocking", "JoinHandle", "fn poll_read(", "zzz-nowhere"}) {
        double trigram = 0, like = 0;
        std::size_t found = 0;
        for (int round = 0; round < 5; ++round) {
            auto part = Clock::now();
            // The hit count comes from the indexer's search and is capped at 50 by the limit. Each
            // of the five rounds adds a fifth of its time, so the sums end up as means.
            found = indexer.search(project, text, 50).size();
            trigram += ms_since(part) / 5;
            part = Clock::now();
            db.search_file_index(project, text, 50);
            like += ms_since(part) / 5;
        }
        std::printf("scale: contains \"%s\" (%zu hits of at most 50): trigram %.2f ms, LIKE %.2f ms\n", text, found,
                    trigram, like);
    }
    // The percentiles are read by position and need sorted times. For 60 cases in three rounds
    // there are 180 values, with the median at index 90 and p90 at index 162.
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        std::printf("scale: ranked query over %d files: median %.2f ms, p90 %.2f ms, max %.2f ms (%zu queries)\n",
                    files, times[times.size() / 2], times[times.size() * 9 / 10], times.back(), times.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t wanted = 60;
    bool scale = false;
    std::vector<std::string> repos;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--commits" && i + 1 < argc) {
            wanted = static_cast<std::size_t>(std::atoi(argv[++i]));
        } else if (arg == "--scale") {
            scale = true;
        } else {
            repos.push_back(arg);
        }
    }
    if (repos.empty()) {
        std::cerr << "usage: retrieval_eval [--commits N] [--scale] <git dir>...\n";
        return 2;
    }
    std::string templ = (fs::temp_directory_path() / "brenvik-retrieval-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in templ, so scratch may be set only
    // after this call.
    if (::mkdtemp(templ.data()) == nullptr) return 1;
    const fs::path scratch = templ;

    Settings settings;
    const std::int64_t window = 8192;
    // The clamp comes before the conversion to an unsigned type, where a negative budget would
    // turn into a huge one. An unset max_tokens counts as 0.
    const auto budget = static_cast<std::size_t>(std::clamp<std::int64_t>(
        RequestBudget::context_chars(RequestBudget::prompt_budget(window, settings.max_tokens.value_or(0))), 0,
        static_cast<std::int64_t>(ContextBuilder::DEFAULT_MAX_CHARS)));
    std::printf("context budget: %zu characters (window of %lld tokens)\n", budget, static_cast<long long>(window));

    std::map<std::string, std::array<Variant, 2>> results;
    std::array<Variant, 2> total;
    std::vector<Case> first_cases;
    for (const std::string& repo : repos) {
        const std::vector<Case> cases = cases_of(repo, wanted);
        // Kept for scale_run: the cases of the first repository that yields any.
        if (first_cases.empty()) first_cases = cases;
        const fs::path where = fs::path(repo).lexically_normal();
        const std::string leaf = where.filename().string();
        // A last component that says nothing is replaced by its parent's name: "work/foo/.git" and
        // "work/foo/" both give "foo", while "foo.git" stays as it is. Repositories with the same
        // resulting name share one row.
        auto& mine = results[leaf == "repo" || leaf == ".git" || leaf.empty() ? where.parent_path().filename().string() : leaf];
        for (const Case& c : cases) {
            const fs::path tree = scratch / "tree";
            // All cases use the same directory, so the previous tree has to go first; its leftover
            // files would otherwise be indexed and could pass the existence check below.
            fs::remove_all(tree);
            fs::create_directories(tree);
            run("git --git-dir=" + quote(repo) + " archive " + c.commit + "^ | tar -x -C " + quote(tree.string()));
            // A file that did not exist before the commit cannot be found.
            std::vector<std::string> expected;
            for (const std::string& path : c.expected) {
                if (fs::exists(tree / path)) expected.push_back(path);
            }
            // Also skips a case whose tree could not be unpacked, as none of its paths exist then.
            // This keeps the expected list non-empty for Scores::add.
            if (expected.empty()) continue;
            // A new database in memory for each case keeps files of earlier trees out of the
            // ranking. It is declared ahead of the objects that are given its address, and so is
            // destroyed after them.
            Database db(":memory:");
            auto ps = std::make_shared<ProjectService>(&db, scratch / "snapshots");
            const std::string project = ps->open_project(tree.string()).id;
            auto indexer = std::make_shared<Indexer>(*ps, &db);
            indexer->scan(project);
            Bm25Baseline bm25;
            bm25.add(tree);
            ContextBuilder builder(ps, indexer, budget);
            for (int v = 0; v < 2; ++v) {
                const std::string request = v == 0 ? c.request : without_names(c.request, expected);
                ContextRequest r;
                r.user_request = request;
                r.project_id = project;
                const std::vector<std::string> after = shown_files(builder.build(r));
                std::vector<std::string> before;
                // Up to twelve entries are asked for, but only the first six are kept and scored.
                for (const FileIndexEntry& e : db.search_file_index(project, std::string(request), 12)) {
                    if (before.size() < 6) before.push_back(e.path);
                }
                const std::vector<std::string> plain = bm25.rank(request);
                // Setting this variable, to whatever value, prints each request with its first
                // expected file and the files shown.
                if (std::getenv("RETRIEVAL_EVAL_VERBOSE") != nullptr) {
                    std::printf("---- %s [%s]\n%s\n  shown:", c.commit.substr(0, 10).c_str(), expected.front().c_str(),
                                request.substr(0, 160).c_str());
                    for (const auto& p : after) std::printf(" %s", p.c_str());
                    std::printf("\n  bm25:");
                    for (std::size_t i = 0; i < plain.size() && i < 6; ++i) std::printf(" %s", plain[i].c_str());
                    std::printf("\n");
                }
                // Each case goes into its repository's row and into the total, so the last row is
                // a mean over cases, not over repositories: one with 60 cases weighs six times as
                // much as one with 10.
                for (Variant* target : {&mine[v], &total[v]}) {
                    target->before.add(before, expected);
                    target->bm25.add(plain, expected);
                    target->after.add(after, expected);
                }
            }
        }
    }
    for (int v = 0; v < 2; ++v) {
        std::printf("\n%s\n", v == 0 ? "requests as written" : "file names and paths removed");
        std::printf("%-22s %5s | %-24s | %-24s | %-24s\n", "repository", "cases", "before: hit@1 rec@6 MRR",
                    "BM25: hit@1 rec@6 MRR", "after: hit@1 rec@6 MRR");
        for (const auto& [name, variants] : results) {
            // The count is taken from one ranking but holds for all three, since every case is
            // added to them together.
            std::printf("%-22s %5zu | %s | %s | %s\n", name.c_str(), variants[v].after.n,
                        variants[v].before.row().c_str(), variants[v].bm25.row().c_str(),
                        variants[v].after.row().c_str());
        }
        std::printf("%-22s %5zu | %s | %s | %s\n", "all", total[v].after.n, total[v].before.row().c_str(),
                    total[v].bm25.row().c_str(), total[v].after.row().c_str());
    }
    // Has to run before the scratch directory is removed, as it builds its tree and database
    // there. Its database is closed when it returns.
    if (scale && !repos.empty()) scale_run(repos.front(), first_cases, scratch);
    fs::remove_all(scratch);
    // The scores do not affect the exit code; there is no threshold to pass.
    return 0;
}
