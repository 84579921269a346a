#pragma once
// A cheap keyword index of the open project's files: language, size, a
// one-line summary, symbol names and an excerpt per text file, stored in the
// database's file index; found by what they contain, or ranked by the words
// of a request.

#include "core/records.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

class Database;
struct FileIndexStamps;
struct RankedFileEntry;
struct RetrievalQuery;
class ProjectService;

class Indexer {
public:
    static constexpr std::int64_t MAX_INDEX_BYTES = 512000;
    static constexpr std::size_t READ_BYTES = 64000;
    static constexpr std::size_t BINARY_SAMPLE_BYTES = 2048;
    static constexpr std::size_t EXCERPT_CHARS = 2000;
    static constexpr std::size_t SUMMARY_CHARS = 240;
    static constexpr std::size_t SUMMARY_LINES = 3;
    static constexpr std::size_t MAX_SYMBOLS = 40;
    static constexpr int PROGRESS_STEP = 25;

    // Receives (done, total) while a scan runs, on the scanning thread.
    using Progress = std::function<void(int done, int total)>;
    // Asked between files; true stops the update early.
    using Cancel = std::function<bool()>;

    struct UpdateResult {
        int indexed = 0;  // new or changed files (re)indexed
        int kept = 0;     // unchanged files whose entry stayed
        int removed = 0;  // entries of vanished files
        bool cancelled = false;
    };

    // `projects` must outlive the indexer; `db` is optional and not owned.
    explicit Indexer(ProjectService& projects, Database* db = nullptr);

    static std::string detect_language(const std::string& rel_path);
    // Directory and file names that are never indexed: the base ignored names.
    static bool is_ignored(const std::string& name);

    // Rebuilds the project's whole index; returns the number of files indexed.
    // Throws StateError when no project is open.
    int scan(const std::string& project_id, const Progress& progress = nullptr);
    // Brings the stored index up to date: a file whose size and mtime equal
    // its entry keeps it, other files are (re)indexed, entries of vanished
    // files are removed. After a cancellation what was indexed so far stays
    // and nothing is removed. Throws StateError when no project is open.
    UpdateResult update(const std::string& project_id, const Progress& progress = nullptr,
                        const Cancel& cancel = nullptr);
    // After one file changed (or went): its entry is rebuilt, or removed.
    void refresh_path(const std::string& project_id, const std::string& rel_path);
    // Indexes one file; nullopt when the path is not an existing regular file.
    std::optional<FileIndexEntry> index_file(const std::string& project_id, const std::string& rel_path);

    // The files whose path, summary, symbols or excerpt contain the trimmed
    // query (as written: no wildcards), by path.
    std::vector<FileIndexEntry> search(const std::string& project_id, const std::string& query,
                                       std::int64_t limit = 50) const;
    // The files a request is about, best first: the files it names, then
    // the full-text ranking of its words, where `familiar` paths (read or
    // changed earlier in the chat) rank a little higher. Empty without a
    // database or words to search; a failing query is logged and gives
    // what was found by name.
    std::vector<RankedFileEntry> rank(const std::string& project_id, const RetrievalQuery& query,
                                      std::int64_t limit, const std::vector<std::string>& familiar = {}) const;
    // Summary line of one file read from disk ("" when it cannot be read).
    std::string summarize(const std::string& rel_path) const;

private:
    struct Candidates;
    class StatJobs;
    class StoredStamps;
    // True when the file (`name` in the folder `dir_fd`, stored as `rel`)
    // needs no new entry.
    using Unchanged = std::function<bool(int dir_fd, const char* name, std::string_view rel)>;

    std::filesystem::path project_root() const;
    FileIndexStamps stored_stamps(const std::string& project_id) const;
    // One walk of the tree: the files to index. With `stat_jobs`, each
    // folder's files (links aside) are handed to it for their status calls.
    void collect(const std::filesystem::path& root, const Cancel& cancel, Candidates& found,
                 StatJobs* stat_jobs = nullptr) const;
    // Indexes the candidates, skipping linked files that `unchanged` passes;
    // returns how many were indexed. `built` receives every path given a
    // fresh entry.
    std::size_t index_candidates(const std::string& project_id, const std::filesystem::path& root,
                                 Candidates& found, const Progress& progress, const Cancel& cancel,
                                 const Unchanged& unchanged, std::vector<std::string_view>* built) const;
    // The project-relative path of a linked file, or nullopt when it leads
    // out of the project or cannot be resolved.
    static std::optional<std::string> resolve_link(const std::filesystem::path& root, const std::string& dir_path,
                                                   const std::string& name);
    static void report(const Progress& progress, int done, int total);
    // Removes the entries of `paths`; returns how many (0 when that failed).
    int remove_paths(const std::string& project_id, const std::vector<std::string>& paths) const;

    std::size_t store(std::vector<FileIndexEntry>& batch) const;

    ProjectService& projects_;
    Database* db_;
};

}  // namespace brenvik
