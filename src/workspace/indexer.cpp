#include "workspace/indexer.h"

#include "workspace/indexer_p.h"

#include "core/code_words.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/read_file.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "db/database.h"
#include "workspace/fs_util.h"
#include "workspace/ignored_names.h"
#include "workspace/languages.h"
#include "workspace/project_service.h"
#include "workspace/retrieval.h"
#include "workspace/secret_stores.h"
#include "workspace/workspace_errors.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <cerrno>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brenvik {

namespace fs = std::filesystem;

namespace {

// Entries stored per database transaction during a scan or update. Each
// batch is visible to searches once committed, so a turn that starts while
// a large project is indexed finds the files done so far. A batch is stored
// once it holds STORE_BATCH entries, the first at once and the others when
// STORE_INTERVAL has passed since the last (each commit waits for the disk),
// or when it reaches STORE_BATCH_MAX entries or STORE_BATCH_BYTES of words,
// which bound its memory.
constexpr std::size_t STORE_BATCH = 256;
constexpr std::size_t STORE_BATCH_MAX = 8192;
constexpr std::size_t STORE_BATCH_BYTES = std::size_t{32} << 20;
constexpr std::chrono::milliseconds STORE_INTERVAL{250};

const auto& log() {
    static const auto instance = logger("brenvik_studio.services.indexer");
    return instance;
}

using PatternList = std::vector<Regex>;

// Per-language symbol patterns, applied in order; the name is the last
// group that took part in a match.
const std::map<std::string, PatternList>& symbol_patterns() {
    static const std::map<std::string, PatternList> table = [] {
        auto compile = [](std::initializer_list<const char*> patterns) {
            PatternList list;
            for (const char* p : patterns) {
                list.emplace_back(p, Regex::MULTILINE);
            }
            return list;
        };
        const std::initializer_list<const char*> js = {R"(\bfunction\s+([A-Za-z_$]\w*))",
                                                       R"(\bclass\s+([A-Za-z_$]\w*))",
                                                       R"(\bconst\s+([A-Za-z_$]\w*)\s*=)"};
        const std::initializer_list<const char*> ts = {
            R"(\bfunction\s+([A-Za-z_$]\w*))", R"(\bclass\s+([A-Za-z_$]\w*))",
            R"(\binterface\s+([A-Za-z_$]\w*))", R"(\btype\s+([A-Za-z_$]\w*)\s*=)"};
        std::map<std::string, PatternList> out;
        out.emplace("python", compile({R"(^\s*def\s+([A-Za-z_]\w*))", R"(^\s*class\s+([A-Za-z_]\w*))"}));
        out.emplace("javascript", compile(js));
        out.emplace("typescript", compile(ts));
        out.emplace("rust", compile({R"(\bfn\s+([A-Za-z_]\w*))", R"(\b(struct|enum|trait)\s+([A-Za-z_]\w*))"}));
        out.emplace("go", compile({R"(\bfunc\s+(?:\([^)]*\)\s*)?([A-Za-z_]\w*))", R"(\btype\s+([A-Za-z_]\w*))"}));
        out.emplace("jsx", compile(js));
        out.emplace("tsx", compile(ts));
        return out;
    }();
    return table;
}

// Line breaks as a text's line splitting knows them; returns the length of
// the break at `i` (0 when there is none).
std::size_t line_break_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
        case '\r':
            return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
        case '\n': case '\v': case '\f': case 0x1C: case 0x1D: case 0x1E:
            return 1;
        case 0xC2:
            return i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85 ? 2 : 0;
        case 0xE2:
            return i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(s[i + 2]) == 0xA9)
                       ? 3
                       : 0;
        default:
            return 0;
    }
}

// Where the next line break at or after `i` starts (the text's size when
// there is none); its length goes to `brk`.
std::size_t next_line_break(std::string_view s, std::size_t i, std::size_t& brk) {
#if defined(__SSE2__)
    // Every break starts with a control byte or a byte from 0x80 up (signed,
    // both are below the space); tabs, common in code, never do. Sixteen
    // bytes at a time are passed over until one of those turns up.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i tab = _mm_set1_epi8(0x09);
    while (i + 16 <= s.size()) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const int mask = _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(v, tab), _mm_cmplt_epi8(v, space)));
        if (mask == 0) {
            i += 16;
            continue;
        }
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        if ((brk = line_break_at(s, i)) != 0) {
            return i;
        }
        ++i;
    }
#endif
    for (; i < s.size(); ++i) {
        if ((brk = line_break_at(s, i)) != 0) {
            return i;
        }
    }
    brk = 0;
    return s.size();
}

std::string decode_head(std::string_view bytes) { return utf8_replace_invalid(bytes); }

// The stored modification time; update compares it with the same value.
double mtime_of(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Reads up to `max` bytes, stopping once `expected` (the size the status
// reported) arrived; a read error counts as no bytes.
std::size_t read_up_to(int fd, char* buf, std::size_t max, std::size_t expected) {
    if (expected > 0 && expected < max) {
        max = expected;
    }
    std::size_t got = 0;
    while (got < max) {
        const ssize_t n = ::read(fd, buf + got, max - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

Indexer::Indexer(ProjectService& projects, Database* db) : projects_(projects), db_(db) {}

bool Indexer::is_ignored(const std::string& name) { return is_ignored_name(name, base_ignored_names()); }

std::string Indexer::detect_language(const std::string& rel_path) { return language_of(rel_path); }

bool detail::_is_binary(std::string_view sample) {
    static const auto is_text = [] {
        std::array<bool, 256> table{};
        for (int b = 32; b <= 126; ++b) {
            table[static_cast<std::size_t>(b)] = true;
        }
        for (const int b : {10, 13, 9, 12, 8}) {
            table[static_cast<std::size_t>(b)] = true;
        }
        return table;
    }();
    const char* data = sample.data();
    const std::size_t n = sample.size();
    std::size_t non_text = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at once: source text has a line break or tab in most
    // words, so a test for plain printable words alone falls back too often.
    // Each byte lane counts its odd bytes (up to 255 rounds), then the lanes
    // are summed.
    const __m128i space = _mm_set1_epi8(32);
    const __m128i del = _mm_set1_epi8(127);
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        __m128i lanes = zero;
        __m128i zeros = zero;  // a zero byte anywhere in the round
        for (int round = 0; round < 255 && i + 16 <= n; ++round, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            zeros = _mm_or_si128(zeros, _mm_cmpeq_epi8(v, zero));
            // Signed: bytes from 128 up are below 32 too, and none of them is text.
            const __m128i below_space = _mm_cmplt_epi8(v, space);
            // The allowed control bytes are 8 to 13 except 11.
            const __m128i allowed =
                _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(11)),
                                 _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(7)), _mm_cmplt_epi8(v, _mm_set1_epi8(14))));
            const __m128i odd = _mm_or_si128(_mm_andnot_si128(allowed, below_space), _mm_cmpeq_epi8(v, del));
            lanes = _mm_sub_epi8(lanes, odd);  // an odd byte is -1
        }
        if (_mm_movemask_epi8(zeros) != 0) {
            return true;
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        non_text += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                    static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#endif
    for (; i < n; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b == 0) {
            return true;
        }
        non_text += is_text[b] ? 0 : 1;
    }
    // Exactly 30 percent is still text (an empty sample is text).
    return non_text * 10 > n * 3;
}

std::string detail::_summarize_text(std::string_view text, const std::string& rel_path) {
    static constexpr std::string_view COMMENT_CHARS = "#/*-;> \t\"'";
    std::string out;
    std::size_t kept = 0;
    std::size_t start = 0;
    while (start < text.size() && kept < Indexer::SUMMARY_LINES) {
        std::size_t brk = 0;
        const std::size_t end = next_line_break(text, start, brk);
        std::string_view line = trim_unicode(text.substr(start, end - start));
        start = end + brk;
        if (line.empty() || line.substr(0, 2) == "#!") {
            continue;
        }
        const auto first = line.find_first_not_of(COMMENT_CHARS);
        if (first == std::string_view::npos) {
            continue;
        }
        if (kept > 0) {
            out += ' ';
        }
        out.append(line.substr(first));
        ++kept;
    }
    out = std::string(utf8_prefix(out, Indexer::SUMMARY_CHARS));
    return out.empty() ? fs_util::last_component(rel_path) : out;
}

std::vector<std::string> detail::_extract_symbols(std::string_view text, const std::string& language_or_path) {
    const auto& table = symbol_patterns();
    auto it = table.find(language_or_path);
    if (it == table.end()) {
        it = table.find(Indexer::detect_language(language_or_path));
    }
    std::vector<std::string> names;
    if (it == table.end()) {
        return names;
    }
    std::unordered_set<std::string> seen;
    for (const Regex& pattern : it->second) {
        std::size_t offset = 0;
        while (offset <= text.size()) {
            std::optional<Regex::Match> match;
            try {
                match = pattern.find(text, offset);
            } catch (const RegexMatchError&) {
                // Symbols are a search aid: the ones found so far will do.
            }
            if (!match) {
                break;
            }
            std::size_t group = match->groups.size();
            while (group > 1 && !match->has(group - 1)) {
                --group;
            }
            if (group > 1) {
                std::string name = match->str(text, group - 1);
                if (!name.empty() && seen.insert(name).second) {
                    names.push_back(std::move(name));
                    if (names.size() >= Indexer::MAX_SYMBOLS) {
                        return names;
                    }
                }
            }
            // Every pattern consumes at least one character.
            offset = std::max(match->end(), match->start() + 1);
        }
    }
    return names;
}

namespace {

// The entry of `name`, opened relative to the folder `dir_fd` (or AT_FDCWD).
std::optional<FileIndexEntry> build_entry(const std::string& project_id, int dir_fd, const char* name,
                                          const std::string& rel_path) {
    // One open serves the status and the read. O_NONBLOCK keeps a FIFO or
    // device standing in the project from blocking the scan; only regular
    // files are read.
    struct stat st {};
    const UniqueFd file(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int fd = file.get();
    if (fd >= 0 ? ::fstat(fd, &st) != 0 : ::fstatat(dir_fd, name, &st, 0) != 0) {
        return std::nullopt;
    }
    FileIndexEntry entry;
    entry.project_id = project_id;
    entry.path = rel_path;
    entry.language = Indexer::detect_language(rel_path);
    entry.size = static_cast<std::int64_t>(st.st_size);
    entry.mtime = mtime_of(st);
    if (is_secret_store(rel_path)) {
        // Found by its name only: search and the agent's context read the
        // index, and a key must not reach either without the user's leave.
        entry.summary = "secret store, kept out of the index";
    } else if (entry.size <= Indexer::MAX_INDEX_BYTES) {
        thread_local const std::unique_ptr<char[]> buffer(new char[Indexer::READ_BYTES]);
        const std::size_t got =
            fd >= 0 && S_ISREG(st.st_mode)
                ? read_up_to(fd, buffer.get(), Indexer::READ_BYTES, static_cast<std::size_t>(st.st_size))
                : 0;
        const std::string_view bytes(buffer.get(), got);
        if (!bytes.empty() && !detail::_is_binary(bytes.substr(0, Indexer::BINARY_SAMPLE_BYTES))) {
            std::string fixed;
            std::string_view text = bytes;
            if (!is_valid_utf8(bytes)) {
                fixed = utf8_replace_invalid(bytes);
                text = fixed;
            }
            entry.content_excerpt = std::string(utf8_prefix(text, Indexer::EXCERPT_CHARS));
            entry.summary = detail::_summarize_text(text, rel_path);
            entry.symbols = detail::_extract_symbols(text, entry.language.empty() ? rel_path : entry.language);
            entry.body_words = code_words(text);
        }
    } else {
        entry.summary = (entry.language.empty() ? std::string("binary/large") : entry.language) + " file (" +
                        std::to_string(entry.size) + " bytes)";
    }
    entry.indexed_at = now_ts();
    return entry;
}

}  // namespace

std::optional<FileIndexEntry> detail::_build_entry(const std::string& project_id, const fs::path& abs_path,
                                                   const std::string& rel_path) {
    return build_entry(project_id, AT_FDCWD, abs_path.c_str(), rel_path);
}

std::size_t Indexer::store(std::vector<FileIndexEntry>& batch) const {
    if (batch.empty()) {
        return 0;
    }
    std::size_t stored = batch.size();
    try {
        for (const auto& failure : db_->upsert_file_index_many(batch)) {
            log()->warn("upsert_file_index failed for {}: {}", failure.path, failure.error);
            --stored;
        }
    } catch (const std::exception& e) {
        // The transaction itself failed: nothing of this batch was stored.
        for (const auto& entry : batch) {
            log()->warn("upsert_file_index failed for {}: {}", entry.path, e.what());
        }
        stored = 0;
    }
    batch.clear();
    return stored;
}

namespace {

// Asked between folders and files; an observer that fails does not stop the work.
bool asked_to_stop(const Indexer::Cancel& cancel) {
    if (!cancel) {
        return false;
    }
    try {
        return cancel();
    } catch (...) {
        return false;
    }
}

}  // namespace

// Files to examine: a folder's files are contiguous, so each folder is
// opened once and its files are opened relative to it. The paths come from
// one arena: a walk makes one per file, and they all go together.
struct Indexer::Candidates {
    struct File {
        File(std::size_t dir, std::pmr::memory_resource* arena) : dir(dir), rel(arena), link_name(arena) {}

        std::size_t dir;
        std::pmr::string rel;  // for a link, empty until it is resolved
        std::pmr::string link_name;  // a link's name in its folder
        std::size_t name_size = 0;  // otherwise the name ends `rel`
        bool is_link = false;
        bool stat_ok = false;  // size and mtime below are read
        bool compared = false;  // with its stored stamp, which `unchanged` tells
        bool unchanged = false;
        std::int64_t size = 0;
        double mtime = 0.0;

        const char* name() const { return is_link ? link_name.c_str() : rel.c_str() + (rel.size() - name_size); }
    };
    std::pmr::monotonic_buffer_resource arena;
    std::vector<std::string> dirs;
    std::deque<File> files;  // a file keeps its place while more are added
    // The application's own folders in the project: never walked, and no
    // link into them is followed.
    std::vector<fs::path> hidden;
    int skipped = 0;  // files found unchanged
    bool cancelled = false;
};

// The stored stamps by path, each with a mark for "still there". Tens of
// thousands of paths are looked up once each, so the table is one flat array
// probed in place (a node-based map spent most of its time chasing nodes
// that were not in the cache).
class Indexer::StoredStamps {
public:
    struct Stored {
        std::int64_t size;
        double mtime;
        bool seen;
    };

    explicit StoredStamps(FileIndexStamps stamps) : stamps_(std::move(stamps)) {
        const std::size_t count = stamps_.stamps.size();
        std::size_t capacity = 16;
        while (capacity < 2 * count) {
            capacity *= 2;
        }
        mask_ = capacity - 1;
        slots_.assign(capacity, Slot{});
        stored_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const FileIndexStamps::Stamp& stamp = stamps_.stamps[i];
            stored_.push_back(Stored{stamp.size, stamp.mtime, false});
            const std::size_t hash = hash_of(stamps_.path(stamp));
            std::size_t at = hash & mask_;
            while (slots_[at].number != 0) {
                at = (at + 1) & mask_;
            }
            slots_[at] = Slot{static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32), static_cast<std::uint32_t>(i + 1)};
        }
    }
    // The stamp stored for `rel`, now marked seen; nullptr when there is none.
    Stored* see(std::string_view rel) {
        const std::size_t hash = hash_of(rel);
        const auto tag = static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
        for (std::size_t at = hash & mask_; slots_[at].number != 0; at = (at + 1) & mask_) {
            const std::size_t i = slots_[at].number - 1;
            if (slots_[at].tag == tag && stamps_.path(stamps_.stamps[i]) == rel) {
                stored_[i].seen = true;
                return &stored_[i];
            }
        }
        return nullptr;
    }
    // Marks the file's stamp seen; true when the file's status, read, equals it.
    bool unchanged(const Candidates::File& file) {
        const Stored* was = see(file.rel);
        return was != nullptr && file.stat_ok && file.size == was->size && file.mtime == was->mtime;
    }
    std::vector<std::string> unseen() const {
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < stored_.size(); ++i) {
            if (!stored_[i].seen) {
                paths.emplace_back(stamps_.path(stamps_.stamps[i]));
            }
        }
        return paths;
    }

private:
    struct Slot {
        std::uint32_t tag = 0;  // the hash's high half
        std::uint32_t number = 0;  // the stamp's index + 1; 0 when free
    };

    static std::size_t hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }

    FileIndexStamps stamps_;
    std::vector<Stored> stored_;  // by the stamps' index
    std::vector<Slot> slots_;  // at least half free
    std::size_t mask_ = 0;
};

// Folders whose files wait for their status calls, handed over by the
// walk as it lists them to the threads that make the calls.
class Indexer::StatJobs {
public:
    using File = Candidates::File;

    // `dir_fd` is the folder, open for the walk: a copy of the descriptor
    // spares resolving its path again, while few folders wait.
    void push(std::string dir, int dir_fd, std::vector<File*> files) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            UniqueFd copy;
            if (pending_.size() < MAX_HELD_FDS) {
                copy.reset(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
            }
            pending_.push_back(Job{std::move(dir), std::move(copy), std::move(files)});
        }
        ready_.notify_one();
    }
    // From now on each file is also compared with its stored stamp as soon
    // as its status is read, on whichever thread reads it.
    void compare_with(StoredStamps* stored) {
        const std::lock_guard<std::mutex> lock(mutex_);
        stored_ = stored;
    }
    // No more folders come.
    void finish() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            walk_done_ = true;
        }
        ready_.notify_all();
    }
    // Makes status calls until the walk is done and no folder waits. A
    // file left without them (stat_ok false) counts as changed.
    void work() {
        for (;;) {
            Job job;
            StoredStamps* stored = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !pending_.empty() || walk_done_; });
                if (pending_.empty()) {
                    return;
                }
                job = std::move(pending_.front());
                pending_.pop_front();
                stored = stored_;
            }
            if (!job.dir_fd.valid()) {
                job.dir_fd.reset(::open(job.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            }
            for (File* f : job.files) {
                struct stat st {};
                const int rc = job.dir_fd.valid() ? ::fstatat(job.dir_fd.get(), f->name(), &st, 0)
                                                  : ::stat((job.dir + "/" + f->name()).c_str(), &st);
                if (rc == 0) {
                    f->size = static_cast<std::int64_t>(st.st_size);
                    f->mtime = mtime_of(st);
                    f->stat_ok = true;
                }
                if (stored != nullptr) {
                    // Paths are unique, so the two threads mark different entries.
                    f->unchanged = stored->unchanged(*f);
                    f->compared = true;
                }
            }
        }
    }

private:
    static constexpr std::size_t MAX_HELD_FDS = 64;
    struct Job {
        std::string dir;
        UniqueFd dir_fd;  // or invalid: opened from `dir`
        std::vector<File*> files;
    };

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> pending_;
    StoredStamps* stored_ = nullptr;
    bool walk_done_ = false;
};

void Indexer::collect(const fs::path& root, const Cancel& cancel, Candidates& found, StatJobs* stat_jobs) const {
    found.hidden = projects_.private_folders();
    for (const fs::path& folder : found.hidden) {
        if (fs_util::is_within(folder, root)) return;  // the whole project is the application's own
    }
    fs_util::walk_at(root, [&](const fs::path& dir, int dir_fd, std::vector<fs_util::WalkEntry>& files,
                               std::vector<fs_util::WalkEntry>& dirs) {
        if (asked_to_stop(cancel)) {
            found.cancelled = true;
            return false;
        }
        dirs.erase(std::remove_if(dirs.begin(), dirs.end(),
                                  [&](const auto& d) {
                                      return is_ignored(d.name) ||
                                             (!found.hidden.empty() &&
                                              std::find(found.hidden.begin(), found.hidden.end(), dir / d.name) !=
                                                  found.hidden.end());
                                  }),
                   dirs.end());
        const std::string dir_rel = fs_util::relative_components(root, dir);
        bool listed = false;
        for (auto& f : files) {
            if (is_ignored(f.name)) {
                continue;
            }
            if (asked_to_stop(cancel)) {
                found.cancelled = true;
                return false;
            }
            if (!listed) {
                found.dirs.push_back(dir.native());
                listed = true;
            }
            // Walked folders are real (links are not entered), so only a
            // linked file needs resolving.
            Candidates::File& file = found.files.emplace_back(found.dirs.size() - 1, &found.arena);
            if (f.is_link) {
                file.is_link = true;
                file.link_name.assign(f.name);
            } else {
                if (dir_rel != ".") {
                    file.rel.reserve(dir_rel.size() + 1 + f.name.size());
                    file.rel.append(dir_rel).append(1, '/');
                }
                file.rel.append(f.name);
                file.name_size = f.name.size();
            }
        }
        if (listed && stat_jobs != nullptr) {
            std::vector<Candidates::File*> these;
            for (auto it = found.files.rbegin(); it != found.files.rend() && it->dir == found.dirs.size() - 1;
                 ++it) {
                if (!it->is_link) {
                    these.push_back(&*it);
                }
            }
            stat_jobs->push(dir.native(), dir_fd, std::move(these));
        }
        return true;
    });
}

std::optional<std::string> Indexer::resolve_link(const fs::path& root, const std::string& dir_path,
                                                 const std::string& name) {
    try {
        const fs::path resolved = fs_util::real_path(dir_path + "/" + name, false);
        if (!fs_util::is_within(root, resolved)) {
            return std::nullopt;
        }
        return fs_util::relative_components(root, resolved);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void Indexer::report(const Progress& progress, int done, int total) {
    if (!progress || (done % PROGRESS_STEP != 0 && done != total)) {
        return;
    }
    try {
        progress(done, total);
    } catch (...) {
        // A failing observer must not stop the scan.
    }
}

std::size_t Indexer::index_candidates(const std::string& project_id, const fs::path& root, Candidates& found,
                                      const Progress& progress, const Cancel& cancel, const Unchanged& unchanged,
                                      std::vector<std::string_view>* built) const {
    const int total = found.skipped + static_cast<int>(found.files.size());
    std::size_t count = 0;
    std::vector<FileIndexEntry> batch;
    std::size_t batch_bytes = 0;
    auto last_store = std::chrono::steady_clock::now();
    bool stored_once = false;  // the first batch goes at once: a turn may be waiting
    std::size_t open_dir = SIZE_MAX;
    UniqueFd dir_fd;
    for (std::size_t i = 0; i < found.files.size(); ++i) {
        if (asked_to_stop(cancel)) {
            found.cancelled = true;
            break;
        }
        const int number = found.skipped + static_cast<int>(i) + 1;
        Candidates::File& c = found.files[i];
        const std::string& dir_path = found.dirs[c.dir];
        if (c.is_link && c.rel.empty()) {
            std::optional<std::string> rel = resolve_link(root, dir_path, c.link_name.c_str());
            if (!rel || std::any_of(found.hidden.begin(), found.hidden.end(),
                                    [&](const fs::path& folder) { return fs_util::is_within(folder, root / *rel); })) {
                continue;
            }
            c.rel = *rel;
        }
        if (c.dir != open_dir) {
            dir_fd.reset(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            open_dir = c.dir;
        }
        const int at = dir_fd.valid() ? dir_fd.get() : AT_FDCWD;
        const std::string full = dir_fd.valid() ? std::string() : dir_path + "/" + c.name();
        const char* name = dir_fd.valid() ? c.name() : full.c_str();
        // Files that are not links were compared when their status was read.
        if (!c.is_link || !unchanged || !unchanged(at, name, c.rel)) {
            if (auto entry = build_entry(project_id, at, name, std::string(c.rel))) {
                if (built != nullptr) {
                    built->push_back(c.rel);
                }
                if (db_ != nullptr) {
                    batch_bytes += entry->body_words.size() + entry->content_excerpt.size();
                    batch.push_back(std::move(*entry));
                    if ((batch.size() >= STORE_BATCH &&
                         (!stored_once || std::chrono::steady_clock::now() - last_store >= STORE_INTERVAL)) ||
                        batch.size() >= STORE_BATCH_MAX || batch_bytes >= STORE_BATCH_BYTES) {
                        count += store(batch);
                        batch_bytes = 0;
                        last_store = std::chrono::steady_clock::now();
                        stored_once = true;
                    }
                } else {
                    ++count;
                }
            }
        }
        report(progress, number, total);
    }
    if (db_ != nullptr) {
        count += store(batch);
    }
    return count;
}

FileIndexStamps Indexer::stored_stamps(const std::string& project_id) const {
    if (db_ == nullptr) {
        return {};
    }
    try {
        return db_->list_file_index_stamps(project_id);
    } catch (const std::exception& e) {
        log()->warn("list_file_index_stamps failed: {}", e.what());
        return {};
    }
}

fs::path Indexer::project_root() const {
    const auto root = projects_.root();
    if (!root) {
        throw ProjectNotOpenError("No project is open; cannot scan.");
    }
    return *root;
}

int Indexer::scan(const std::string& project_id, const Progress& progress) {
    const fs::path root = project_root();
    // Entries are written over the stored ones, and only the rest is removed
    // afterwards: clearing first would rewrite every page of the index twice.
    StoredStamps stored(stored_stamps(project_id));
    Candidates found;
    collect(root, nullptr, found);
    std::vector<std::string_view> built;  // paths held by `found`
    const std::size_t count = index_candidates(project_id, root, found, progress, nullptr, nullptr, &built);
    for (const std::string_view rel : built) {
        stored.see(rel);
    }
    const std::vector<std::string> vanished = stored.unseen();
    if (!vanished.empty()) {
        remove_paths(project_id, vanished);
    }
    return static_cast<int>(count);
}

int Indexer::remove_paths(const std::string& project_id, const std::vector<std::string>& paths) const {
    try {
        db_->delete_file_index_paths(project_id, paths);
        return static_cast<int>(paths.size());
    } catch (const std::exception& e) {
        log()->warn("removing vanished index entries failed: {}", e.what());
        return 0;
    }
}

Indexer::UpdateResult Indexer::update(const std::string& project_id, const Progress& progress, const Cancel& cancel) {
    const fs::path root = project_root();
    // An update of an unchanged tree is the walk, the stored stamps and a
    // status call per file. A second thread reads the stamps while the tree
    // is walked, then shares the status calls of the folders walked so far.
    StatJobs jobs;
    std::optional<StoredStamps> stored;
    std::thread helper;
    try {
        helper = std::thread([&] {
            try {
                stored.emplace(stored_stamps(project_id));
                jobs.compare_with(&*stored);
                jobs.work();
            } catch (...) {
                // what is left is done by the walking thread
            }
        });
    } catch (const std::system_error& e) {
        log()->debug("no second thread for the update: {}", e.what());
    }
    struct Joined {
        StatJobs& jobs;
        std::thread& helper;
        ~Joined() {
            jobs.finish();
            if (helper.joinable()) {
                helper.join();
            }
        }
    };
    Candidates found;
    {
        const Joined joined{jobs, helper};
        collect(root, cancel, found, &jobs);
        jobs.finish();
        jobs.work();
    }
    if (!stored) {
        stored.emplace(stored_stamps(project_id));
    }
    UpdateResult result;
    if (found.cancelled) {
        result.cancelled = true;
        return result;
    }

    // Unchanged files leave the candidates; the rest are known to be changed.
    std::size_t left = 0;
    for (std::size_t i = 0; i < found.files.size(); ++i) {
        Candidates::File& f = found.files[i];
        if (!f.is_link) {
            if (f.compared ? f.unchanged : stored->unchanged(f)) {
                ++found.skipped;
                continue;
            }
        }
        if (left != i) {
            found.files[left] = std::move(f);
        }
        ++left;
    }
    found.files.erase(found.files.begin() + static_cast<std::ptrdiff_t>(left), found.files.end());

    // Linked files are resolved, and compared, only now.
    int kept_links = 0;
    const Unchanged unchanged = [&](int dir_fd, const char* name, std::string_view rel) {
        const StoredStamps::Stored* was = stored->see(rel);
        if (was == nullptr) {
            return false;
        }
        struct stat st {};
        if (::fstatat(dir_fd, name, &st, 0) != 0 || st.st_size != was->size || mtime_of(st) != was->mtime) {
            return false;
        }
        ++kept_links;
        return true;
    };
    result.indexed =
        static_cast<int>(index_candidates(project_id, root, found, progress, cancel, unchanged, nullptr));
    result.kept = found.skipped + kept_links;
    result.cancelled = found.cancelled;
    if (result.cancelled || db_ == nullptr) {
        return result;
    }
    const std::vector<std::string> vanished = stored->unseen();
    result.removed = vanished.empty() ? 0 : remove_paths(project_id, vanished);
    return result;
}

void Indexer::refresh_path(const std::string& project_id, const std::string& rel_path) {
    std::string rel;
    try {
        rel = projects_.relative(projects_.resolve(rel_path));
        if (index_file(project_id, rel)) {
            return;
        }
    } catch (const std::exception& e) {
        log()->debug("refresh of {} not indexed: {}", rel_path, e.what());
        if (rel.empty()) {
            return;
        }
    }
    if (db_ == nullptr) {
        return;
    }
    try {
        db_->delete_file_index_paths(project_id, {rel});
    } catch (const std::exception& e) {
        log()->warn("removing the index entry of {} failed: {}", rel, e.what());
    }
}

std::optional<FileIndexEntry> Indexer::index_file(const std::string& project_id, const std::string& rel_path) {
    const fs::path resolved = projects_.resolve(rel_path);
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    auto entry = detail::_build_entry(project_id, resolved, projects_.relative(resolved));
    if (entry && db_ != nullptr) {
        try {
            db_->upsert_file_index(*entry);
        } catch (const std::exception& e) {
            log()->warn("upsert_file_index failed for {}: {}", entry->path, e.what());
        }
    }
    return entry;
}

std::vector<FileIndexEntry> Indexer::search(const std::string& project_id, const std::string& query,
                                            std::int64_t limit) const {
    const std::string_view trimmed = trim_unicode(query);
    if (db_ == nullptr || trimmed.empty()) {
        return {};
    }
    return db_->find_file_index_text(project_id, std::string(trimmed), limit);
}

std::vector<RankedFileEntry> Indexer::rank(const std::string& project_id, const RetrievalQuery& query,
                                           std::int64_t limit, const std::vector<std::string>& familiar) const {
    std::vector<RankedFileEntry> out;
    if (db_ == nullptr || limit <= 0) return out;
    std::unordered_set<std::string> listed;
    try {
        for (const std::string& name : query.names) {
            // A bare name held by many files names none of them.
            const std::vector<std::string> found = db_->find_file_index_names(project_id, name, 4);
            if (found.empty() || found.size() > 3) continue;
            for (const std::string& path : found) {
                if (!listed.insert(path).second) continue;
                RankedFileEntry hit;
                hit.path = path;
                hit.named = true;
                out.push_back(std::move(hit));
            }
        }
    } catch (const std::exception& e) {
        log()->warn("looking up named files failed: {}", e.what());
    }
    if (query.match.empty()) {
        if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
        return out;
    }
    // The named files' symbols and scores come from the ranking when it
    // finds them; a few more than asked leave room for the familiar ones.
    std::vector<RankedFileEntry> ranked;
    try {
        ranked = db_->rank_file_index(project_id, query.match, limit * 3 + static_cast<std::int64_t>(out.size()));
    } catch (const std::exception& e) {
        log()->warn("ranked search failed: {}", e.what());
    }
    const std::unordered_set<std::string> known(familiar.begin(), familiar.end());
    for (RankedFileEntry& hit : ranked) {
        // Scores are negative: a quarter more is a little better.
        if (known.count(hit.path) != 0) hit.score *= 1.25;
        hit.score *= kind_weight(hit.path, hit.language);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const RankedFileEntry& a, const RankedFileEntry& b) { return a.score < b.score; });
    for (RankedFileEntry& hit : ranked) {
        if (!listed.insert(hit.path).second) {
            for (RankedFileEntry& named : out) {
                if (named.path == hit.path) {
                    named.symbols = std::move(hit.symbols);
                    named.summary = std::move(hit.summary);
                    named.score = hit.score;
                }
            }
            continue;
        }
        out.push_back(std::move(hit));
    }
    if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
    return out;
}

std::string Indexer::summarize(const std::string& rel_path) const {
    fs::path resolved;
    try {
        resolved = projects_.resolve(rel_path);
    } catch (const std::exception&) {
        return "";
    }
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return "";
    }
    std::string bytes;
    if (read_prefix(resolved, READ_BYTES, bytes) != 0) {
        return "";
    }
    if (bytes.empty() || detail::_is_binary(std::string_view(bytes).substr(0, BINARY_SAMPLE_BYTES))) {
        return "binary file (" + std::to_string(st.st_size) + " bytes)";
    }
    return detail::_summarize_text(decode_head(bytes), rel_path);
}

}  // namespace brenvik
