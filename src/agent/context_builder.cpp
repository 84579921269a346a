/*
 * Turns project state, chat history and recent failures into one Markdown text that fits a
 * character budget. ContextBuilder::build takes a snapshot of the fields, decides whether the
 * cached overview and tree still hold, and hands over to detail::build_context. That function
 * makes each section, gives the relevant files the room the others leave, drops or cuts sections
 * from the end and filters the result through redact. Helpers report failure or absence as an
 * empty string, and an empty section gets no title. Three mutexes split the shared state: one for
 * the fields, one for the cached view and one for the memos.
 */
#include "agent/context_builder.h"

#include "agent/context_builder_p.h"
#include "agent/patch.h"
#include "core/redact.h"
#include "db/database.h"
#include "core/text.h"
#include "core/utf8.h"
#include "workspace/fs_util.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"
#include "workspace/retrieval.h"
#include "workspace/secret_stores.h"

#include <algorithm>
#include <exception>
#include <future>
#include <map>
#include <set>
#include <system_error>
#include <utility>

namespace brenvik {

namespace {

// Floor of the budget: a max_chars of 0 or 10 still builds with 1000.
constexpr std::size_t MIN_CHARS = 1000;
constexpr std::size_t OVERVIEW_CHARS = 2000;
// Enough of a file to find the lines a request is about past its head.
constexpr std::int64_t FILE_READ_BYTES = 64000;
constexpr std::size_t RELEVANT_FILES = 6;
constexpr std::size_t TOOL_OUTPUT_CHARS = 1200;
constexpr std::size_t ERROR_CHARS = 1500;
// The newest messages keep their line breaks and get the larger cap, but they too are cut at
// RECENT_MESSAGE_CHARS.
constexpr std::size_t VERBATIM_HISTORY = 4;
constexpr std::size_t OLDER_MESSAGE_CHARS = 120;
constexpr std::size_t RECENT_MESSAGE_CHARS = 400;
// Serves twice: fit drops an overflowing section when no more than this is left, and build_context
// never offers the relevant files less. Keep it above TRUNCATION_RESERVE, because fit subtracts
// that from an unsigned remainder.
constexpr std::size_t LAST_SECTION_MIN = 400;

const std::string ELLIPSIS = "\xE2\x80\xA6";  // U+2026

bool blank(std::string_view text) { return trim_unicode(text).empty(); }

// The separator is written only once the output holds text, so an empty part at the front leaves
// no gap, while one in the middle leaves two separators in a row.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// The lines of the file tree, counting the entries past the cap.
class TreeLines {
public:
    void add(std::string_view name, bool is_dir, int depth) {
        // The count goes up even when the entry is not written, because finish needs the full
        // number for its "more" line.
        if (count_++ >= detail::TREE_ENTRIES) return;
        if (!text_.empty()) text_ += '\n';
        text_.append(static_cast<std::size_t>(2 * depth), ' ');
        text_ += name;
        if (is_dir) text_ += '/';
    }
    void add(const Json& node, int depth) {
        const auto name = node.is_object() ? node.find("name") : node.end();
        // A node that is not an object, or has no name, still takes a line, shown as "?".
        add((!node.is_object() || name == node.end()) ? std::string("?") : text_or_json(*name), is_dir(node), depth);
    }
    // `total`: the entries there are, when more than were added.
    std::string finish(std::size_t total = 0) && {
        // Callers that add every entry leave total at 0 and rely on count_; callers whose list was
        // already capped pass the real total. With a cap of 3 and a total of 5, the text ends in
        // "(+2 more)".
        const std::size_t count = std::max(count_, total);
        if (count > detail::TREE_ENTRIES) {
            text_ += "\n" + ELLIPSIS + " (+" + std::to_string(count - detail::TREE_ENTRIES) + " more)";
        }
        // text_ is a member, so without the move it would be copied; the object is spent
        // afterwards, which the && on this method makes callers spell out.
        return std::move(text_);
    }
    static bool is_dir(const Json& node) {
        if (!node.is_object()) return false;
        const auto it = node.find("is_dir");
        return it != node.end() && it->is_boolean() && it->get<bool>();
    }

private:
    std::string text_;
    std::size_t count_ = 0;
};

// Walks depth first, so a folder's children follow its own line. Depth starts at 0 and stops below
// TREE_DEPTH; deeper entries are neither shown nor counted.
void flatten_nodes(const Json& nodes, int depth, TreeLines& lines) {
    if (!nodes.is_array()) return;
    for (const Json& node : nodes) {
        lines.add(node, depth);
        if (depth + 1 < detail::TREE_DEPTH && node.is_object()) {
            if (const auto children = node.find("children"); children != node.end()) {
                flatten_nodes(*children, depth + 1, lines);
            }
        }
    }
}

// Catches everything, since it may run on another thread, where an exception would be kept in the
// future and thrown again at get(). An empty result also tells ContextBuilder::build not to cache
// the view.
std::string overview_section(const ProjectService* ps, project_summary::CountMemo* counts) {
    if (ps == nullptr) return {};
    try {
        if (!ps->is_open()) return {};
        return detail::truncate_chars(ps->summarize_project(counts), OVERVIEW_CHARS);
    } catch (...) {
        return {};
    }
}

std::string tree_section(const ProjectService* ps, detail::TreeWalk walk, ListingMemo* listings) {
    if (ps == nullptr) return {};
    try {
        if (!ps->is_open()) return {};
        return detail::tree_text(*ps, walk, listings);
    } catch (const std::exception&) {
        return {};
    }
}

// Paths the chat's tools read or changed, newest first.
std::vector<std::string> familiar_paths(const std::vector<Message>& history) {
    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->role != MessageRole::TOOL || !it->metadata.is_object()) continue;
        const auto args = it->metadata.find("arguments");
        if (args == it->metadata.end() || !args->is_object()) continue;
        // Within one message the order is path, src, dst. A path seen again in an older message
        // keeps its newer place.
        for (const char* key : {"path", "src", "dst"}) {
            const auto p = args->find(key);
            if (p != args->end() && p->is_string() && !p->get<std::string>().empty() &&
                seen.insert(p->get<std::string>()).second) {
                paths.push_back(p->get<std::string>());
            }
        }
    }
    return paths;
}

// One listed file: the one-line form names its main symbols.
struct Candidate {
    std::string path;
    std::vector<std::string> symbols;
};

std::string one_line(const Candidate& c) {
    std::string line = "- " + fs_util::printable(c.path);
    std::string names;
    for (const std::string& symbol : c.symbols) {
        // Stops at the first symbol that does not fit, counting bytes and not the separator about
        // to be added. Symbols of 50, 20 and 15 bytes: 50 fits, 50 + 20 fits and makes 72 with the
        // comma and space, 72 + 15 is over 80, so two are named.
        if (names.size() + symbol.size() > 80) break;
        names += (names.empty() ? "" : ", ") + symbol;
    }
    if (!names.empty()) line += ": " + fs_util::printable(names);
    return line;
}

// Gathers candidates (the selected files first, then the index hits in rank order), shows the
// leading ones as excerpts and lists the rest on one line each. The allowance counts characters,
// including the blank lines between parts.
std::string relevant_files_section(const ContextBuilder::Fields& fields, const ContextRequest& request,
                                   std::size_t allowance) {
    const ProjectService* ps = fields.project_service.get();
    if (ps == nullptr) return {};
    std::vector<Candidate> candidates;
    std::set<std::string> listed;
    const auto add = [&](const std::string& path, std::vector<std::string> symbols) {
        // The first mention wins: a selected file that the index also finds keeps its early place
        // and its empty symbol list.
        if (!path.empty() && listed.insert(path).second) candidates.push_back({path, std::move(symbols)});
    };
    for (const std::string& path : request.selected_files) add(path, {});
    RetrievalQuery query;
    // Without an indexer, a project id or a request text there is no search; the selected files
    // are still shown, with no words to steer their excerpts.
    if (fields.indexer && request.project_id && !blank(request.user_request)) {
        query = make_retrieval_query(request.user_request);
        try {
            for (RankedFileEntry& hit : fields.indexer->rank(*request.project_id, query, detail::RANKED_CANDIDATES,
                                                             familiar_paths(request.history))) {
                add(hit.path, std::move(hit.symbols));
            }
        } catch (const std::exception&) {
            // A failing search only means no index hits.
        }
    }
    std::vector<std::string> words = query.words;
    for (const auto& phrase : query.phrases) words.insert(words.end(), phrase.begin(), phrase.end());

    std::vector<std::string> parts;
    std::size_t used = 0;
    if (request.index_incomplete) {
        parts.emplace_back(detail::INDEX_INCOMPLETE_NOTE);
        used += detail::INDEX_INCOMPLETE_NOTE.size() + 2;
    }
    // Excerpts take what the one-line list of the other candidates leaves:
    // up to six of them, fewer on a tight budget (each of at least
    // MIN_EXCERPT_CHARS where the budget allows, at most FILE_EXCERPT_CHARS).
    const std::size_t lines_reserve = std::min(allowance * 2 / 5, candidates.size() * detail::ONE_LINE_CHARS);
    // The comparison comes first because the sizes are unsigned and a plain subtraction could wrap
    // round.
    const std::size_t excerpt_space = allowance > used + lines_reserve ? allowance - used - lines_reserve : 0;
    // With room for four minimum excerpts and ten candidates this gives min(6, 10, 4) = 4. The
    // inner max keeps one excerpt possible on a tight budget; no candidates give 0, which the next
    // statement must test before dividing.
    const std::size_t excerpt_files =
        std::min({RELEVANT_FILES, candidates.size(), std::max<std::size_t>(1, excerpt_space / detail::MIN_EXCERPT_CHARS)});
    const std::size_t excerpt_cap =
        excerpt_files == 0 ? 0 : std::min(detail::FILE_EXCERPT_CHARS, excerpt_space / excerpt_files);
    std::size_t shown = 0;
    std::size_t next = 0;
    // `next` moves past every candidate tried, `shown` counts only those printed, so a skipped
    // file does not use up an excerpt place. Skipped files do not come back in the one-line list
    // either. When the cap is under half of MIN_EXCERPT_CHARS no excerpt is tried and all
    // candidates go to that list.
    for (; next < candidates.size() && shown < excerpt_files && excerpt_cap >= detail::MIN_EXCERPT_CHARS / 2; ++next) {
        const std::string& path = candidates[next].path;
        std::string text;
        try {
            // A key found by its name is read only through read_file, which
            // asks first; the path as resolved, so that a link to it is it too.
            if (is_secret_store(ps->relative(ps->resolve(path)))) continue;
            text = ps->read_file(path, FILE_READ_BYTES);
        } catch (const std::exception&) {
            continue;
        }
        std::string block = detail::excerpt_block(path, text, words, excerpt_cap);
        const std::size_t cost = utf8_length(block) + 2;
        // The first excerpt is taken even if it overruns the allowance. Leaving by break skips
        // ++next, so the file that did not fit becomes the first of the one-line list.
        if (used + cost > allowance && shown > 0) break;
        parts.push_back(std::move(block));
        used += cost;
        ++shown;
    }
    // The rest as one line each, while the allowance lasts.
    std::vector<std::string> lines;
    for (; next < candidates.size(); ++next) {
        if (is_secret_store(candidates[next].path)) continue;
        std::string line = one_line(candidates[next]);
        // The first line also pays for the title above the list, so a title is never added without
        // room for at least one line.
        const std::size_t cost = utf8_length(line) + 1 + (lines.empty() ? detail::MORE_FILES_TITLE.size() + 2 : 0);
        // Stops instead of trying shorter lines further down, which keeps the list a straight run
        // of the ranking.
        if (used + cost > allowance) break;
        used += cost;
        lines.push_back(std::move(line));
    }
    if (!lines.empty()) parts.push_back(std::string(detail::MORE_FILES_TITLE) + "\n" + join(lines, "\n"));
    return join(parts, "\n\n");
}

// The limit applies to each item, not to the list, so the total grows with the number of items;
// fit handles that later.
std::string capped_list(const std::vector<std::string>& items, std::size_t limit) {
    std::vector<std::string> parts;
    for (const std::string& item : items) {
        if (!item.empty()) parts.push_back(detail::truncate_chars(item, limit));
    }
    std::string joined = join(parts, "\n\n");
    return blank(joined) ? std::string() : joined;
}

std::string history_section(const std::vector<Message>& history) {
    // With six messages this is 2: messages 0 and 1 become short snippets with line breaks turned
    // to spaces, 2 to 5 keep theirs. With four or fewer all count as recent.
    const std::size_t first_recent = history.size() > VERBATIM_HISTORY ? history.size() - VERBATIM_HISTORY : 0;
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < history.size(); ++i) {
        const Message& message = history[i];
        if (i < first_recent) {
            std::string flat = message.content;
            std::replace(flat.begin(), flat.end(), '\n', ' ');
            std::string snippet = detail::truncate_chars(flat, OLDER_MESSAGE_CHARS);
            if (!blank(snippet)) entries.push_back("- " + value(message.role) + ": " + snippet);
        } else {
            std::string snippet = detail::truncate_chars(message.content, RECENT_MESSAGE_CHARS);
            if (!blank(snippet)) entries.push_back("- " + value(message.role) + ":\n" + snippet);
        }
    }
    return join(entries, "\n");
}

// Keeps whole sections while they fit; the first one always. The section
// that overflows is cut down when enough budget remains, and nothing follows.
std::vector<std::string> fit(std::vector<std::string> sections, std::size_t budget) {
    std::vector<std::string> kept;
    std::size_t used = 0;
    for (std::string& section : sections) {
        const std::size_t cost = utf8_length(section) + 2;
        // With a budget of 1000 and a first section of 500 characters, 502 are used. A second of
        // 700 overflows and 498 remain, more than LAST_SECTION_MIN, so it is cut down. With 400 or
        // less remaining it would be dropped, along with everything after it.
        if (used + cost > budget && !kept.empty()) {
            const std::size_t remaining = budget > used ? budget - used : 0;
            if (remaining > LAST_SECTION_MIN) {
                kept.push_back(detail::truncate_chars(section, remaining - detail::TRUNCATION_RESERVE));
            }
            break;
        }
        kept.push_back(std::move(section));
        used += cost;
    }
    return kept;
}

}  // namespace

namespace detail {

// Counts code points, not bytes. Text within the limit comes back unchanged; otherwise
// TRUNCATION_RESERVE is held back for the marker, whose number is the characters left out. A limit
// no larger than the reserve leaves the marker alone.
std::string truncate_chars(std::string_view text, std::size_t limit) {
    const std::size_t length = utf8_length(text);
    if (length <= limit) return std::string(text);
    const std::size_t keep = limit > TRUNCATION_RESERVE ? limit - TRUNCATION_RESERVE : 0;
    return std::string(utf8_prefix(text, keep)) + "\n" + ELLIPSIS + " [truncated " + std::to_string(length - keep) +
           " chars]";
}

std::string flatten_tree(const Json& nodes) {
    TreeLines lines;
    flatten_nodes(nodes, 0, lines);
    return std::move(lines).finish();
}

// The full walk fetches the whole tree and lets TreeLines cap it. The shallow one asks for an
// outline already limited in depth and entries, so the outline's own total has to reach finish for
// the "more" line to be right.
std::string tree_text(const ProjectService& project_service, TreeWalk walk, ListingMemo* listings) {
    if (walk == TreeWalk::Full) return flatten_tree(project_service.file_tree(""));
    const ProjectService::Outline outline = project_service.outline(TREE_DEPTH, TREE_ENTRIES, listings);
    TreeLines lines;
    for (const ProjectService::Outline::Entry& entry : outline.entries) lines.add(entry.name, entry.is_dir, entry.depth);
    return std::move(lines).finish(outline.total);
}

// A Markdown code block ends at a fence at least as long as its opening one, so the fence must be
// longer than any run of backticks inside. A longest run of 4 gives 5; none, or a run of 2, gives
// the usual 3.
std::string fence_for(std::string_view text) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

std::string excerpt_block(const std::string& path, std::string_view text, const std::vector<std::string>& words,
                          std::size_t max_chars) {
    const LineWindow window = best_window(text, words, max_chars);
    std::string header = "### " + fs_util::printable(path);
    const bool whole = window.begin == 0 && window.end >= text.size();
    if (!whole && window.first_line > 0) {
        header += " (lines " + std::to_string(window.first_line + 1) + "-" +
                  std::to_string(window.first_line + window.line_count) + ")";
    }
    const std::string excerpt = truncate_chars(text.substr(window.begin, window.end - window.begin), max_chars);
    // Measured on the cut excerpt, the text that really stands between the fences.
    const std::string fence = fence_for(excerpt);
    return header + "\n" + fence + language_tag(path) + "\n" + excerpt + "\n" + fence;
}

std::string language_tag(std::string_view path) {
    static const std::map<std::string, std::string, std::less<>> tags = {
        {"py", "python"}, {"js", "javascript"}, {"ts", "typescript"}, {"tsx", "tsx"},   {"jsx", "jsx"},
        {"rs", "rust"},   {"go", "go"},         {"java", "java"},     {"rb", "ruby"},   {"c", "c"},
        {"h", "c"},       {"cpp", "cpp"},       {"cc", "cpp"},        {"cs", "csharp"}, {"sh", "bash"},
        {"json", "json"}, {"toml", "toml"},     {"yaml", "yaml"},     {"yml", "yaml"},  {"md", "markdown"},
        {"html", "html"}, {"css", "css"},       {"sql", "sql"}};
    // Takes the last dot of the whole path, so a dot in a folder name followed by a file without
    // extension yields an unknown key and an empty tag. Only ASCII letters are lowered: "Main.CPP"
    // gives "cpp" in any locale.
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    const auto it = tags.find(ext);
    return it == tags.end() ? std::string() : it->second;
}

std::string build_context(const ContextBuilder::Fields& fields, const ContextRequest& request, TreeWalk walk,
                          const ContextBuilder::ProjectView* known, ContextBuilder::ProjectView* made,
                          project_summary::CountMemo* counts, ListingMemo* listings) {
    // With a known view the service is left null here, so neither overview nor tree is made; the
    // relevant files still read through fields.project_service.
    const ProjectService* ps = known != nullptr ? nullptr : fields.project_service.get();
    // The overview walks the project; it runs beside the other sections
    // (the index search above all) instead of before them.
    std::future<std::string> overview;
    try {
        // The lambda holds its own reference to the service but only a raw pointer to counts. That
        // is enough because the future's destructor waits for the task, so counts is not used
        // after this function ends, even by an exception.
        if (ps != nullptr) overview = std::async(std::launch::async, [service = fields.project_service, counts] {
            return overview_section(service.get(), counts);
        });
    } catch (const std::system_error&) {
        // No thread to spare: the overview is made in line below.
    }
    ContextBuilder::ProjectView view;
    if (known == nullptr) view.tree = tree_section(ps, walk, listings);
    if (known == nullptr) {
        // Waits for the overview, whose length the allowance below needs; the tree was made
        // meanwhile on this thread. Hence counts belongs to the task and listings to this thread.
        view.overview = overview.valid() ? overview.get() : overview_section(ps, counts);
        // Has to be copied out before the bodies below move the strings away.
        if (made != nullptr) *made = view;
    } else {
        view = *known;
    }
    const std::size_t budget = std::max(fields.max_chars, MIN_CHARS);
    std::string errors = capped_list(request.recent_errors, ERROR_CHARS);
    std::string outputs = capped_list(request.recent_tool_outputs, TOOL_OUTPUT_CHARS);
    std::string history = history_section(request.history);
    // The relevant files take what the other sections leave (each costs its
    // title line and the blank line after it).
    std::size_t others = 0;
    for (const std::string* body : {&view.overview, &view.tree, &errors, &outputs, &history}) {
        // 40 covers the longest heading: "## ", a title of 32 characters, its line break and the
        // blank line make 38.
        if (!blank(*body)) others += utf8_length(*body) + 40;
    }
    // A budget of 12000 with 5000 taken by the others leaves 6960. When nothing is left, the
    // relevant files still get LAST_SECTION_MIN, and fit settles the overrun.
    const std::size_t allowance = budget > others + 40 ? budget - others - 40 : 0;
    std::string relevant = relevant_files_section(fields, request, std::max(allowance, LAST_SECTION_MIN));
    // The order is also the priority: fit gives up sections from the end, the conversation first.
    const std::pair<const char*, std::string> bodies[] = {
        {"Project overview", std::move(view.overview)},
        {"File tree (top-level, truncated)", std::move(view.tree)},
        {"Relevant files", std::move(relevant)},
        {"Recent errors", std::move(errors)},
        {"Recent tool outputs", std::move(outputs)},
        {"Conversation so far (summary)", std::move(history)},
    };
    std::vector<std::string> sections;
    for (const auto& [title, body] : bodies) {
        const std::string_view trimmed = trim_unicode(body);
        if (!trimmed.empty()) sections.push_back("## " + std::string(title) + "\n" + std::string(trimmed));
    }
    // The filter runs once over the joined text, so it covers every section; the budget was
    // measured before it.
    return redact(join(fit(std::move(sections), budget), "\n\n"), fields.secrets);
}

}  // namespace detail

ContextBuilder::ContextBuilder(std::shared_ptr<const ProjectService> project_service,
                               std::shared_ptr<const Indexer> indexer, std::size_t max_chars,
                               std::vector<std::string> secrets)
    : fields_{std::move(project_service), std::move(indexer), max_chars, std::move(secrets)},
      listings_(std::make_unique<ListingMemo>()) {}

// Defined here because destroying the unique_ptr needs the complete ListingMemo, which the header
// only declares.
ContextBuilder::~ContextBuilder() = default;

// Does not touch the cached view: build compares roots, so a service with another root misses the
// cache by itself. A build already running keeps the old service alive through its snapshot.
void ContextBuilder::set_project_service(std::shared_ptr<const ProjectService> project_service) {
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.project_service = std::move(project_service);
}

void ContextBuilder::set_indexer(std::shared_ptr<const Indexer> indexer) {
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.indexer = std::move(indexer);
}

void ContextBuilder::set_max_chars(std::size_t max_chars) {
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.max_chars = max_chars;
}

void ContextBuilder::set_secrets(std::vector<std::string> secrets) {
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.secrets = std::move(secrets);
}

std::shared_ptr<const ProjectService> ContextBuilder::project_service() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields_.project_service;
}

std::shared_ptr<const Indexer> ContextBuilder::indexer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields_.indexer;
}

std::size_t ContextBuilder::max_chars() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields_.max_chars;
}

std::vector<std::string> ContextBuilder::secrets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields_.secrets;
}

// One lock for all four copies; calling the getters in turn could mix values from before and after
// a setter.
ContextBuilder::Fields ContextBuilder::fields() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields_;
}

std::string ContextBuilder::build(const ContextRequest& request) const {
    const Fields snapshot = fields();
    std::optional<std::filesystem::path> root;
    try {
        if (snapshot.project_service) root = snapshot.project_service->root();
    } catch (const std::exception&) {
        // No root: nothing to reuse.
    }
    // Without a root there is nothing to key the cache by, so such a build neither reads nor
    // stores a view.
    if (!root) return detail::build_context(snapshot, request);

    std::uint64_t generation = 0;
    std::optional<ProjectView> known;
    std::shared_ptr<const TreeStamp> previous;
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        generation = view_generation_;
        // The stamp check stands last so that it runs only when root and generation already match.
        if (cached_view_ && cached_view_->root == *root && cached_view_->generation == generation &&
            cached_view_->stamp->unchanged()) {
            // Copied, so that the build below runs without view_mutex_.
            known = cached_view_->view;
        }
        previous = last_stamp_;
    }
    if (known) return detail::build_context(snapshot, request, detail::TreeWalk::Shallow, &*known);
    // Taken before the walks, so that a change during them is seen next time.
    auto stamp = std::make_shared<const TreeStamp>(TreeStamp::take(*root, TreeStamp::MAX_FOLDERS, previous.get()));
    ProjectView made;
    // A second build at the same time counts without the memo.
    std::unique_lock<std::mutex> counting(counts_mutex_, std::try_to_lock);
    // Only the build that owns the memos applies the pending forgets; otherwise they stay recorded
    // for the next owner. counts_mutex_ is taken before view_mutex_, and the forget methods take
    // only the latter, so they never wait for a walk to end.
    if (counting.owns_lock()) {
        std::lock_guard<std::mutex> lock(view_mutex_);
        // The listings stay: a change of entries always shows in a folder's times.
        if (forget_counts_) counts_.folders.clear();
        for (const std::filesystem::path& folder : forgotten_folders_) counts_.forget(folder);
        forget_counts_ = false;
        forgotten_folders_.clear();
    }
    std::string text = detail::build_context(snapshot, request, detail::TreeWalk::Shallow, nullptr, &made,
                                             counting.owns_lock() ? &counts_ : nullptr,
                                             counting.owns_lock() ? listings_.get() : nullptr);
    if (counting.owns_lock()) counting.unlock();
    std::lock_guard<std::mutex> lock(view_mutex_);
    // Must come before the next statement, which moves stamp away.
    last_stamp_ = stamp;
    // Stored under the generation read at the start. If that was 3 and a forget call made it 4
    // during the walk, the next build finds 3 against 4 and makes the view again. An empty
    // overview is not stored, so it is tried again next time.
    if (!made.overview.empty()) cached_view_ = CachedView{*root, generation, std::move(stamp), std::move(made)};
    return text;
}

void ContextBuilder::forget_project_view() {
    std::lock_guard<std::mutex> lock(view_mutex_);
    ++view_generation_;
    cached_view_.reset();
    // Only a flag, because counts_ may be in use by a build that holds counts_mutex_.
    forget_counts_ = true;
}

void ContextBuilder::forget_files(const std::vector<std::string>& paths) {
    // The folders as the overview walks them: resolved, links followed.
    std::vector<std::filesystem::path> folders;
    const std::shared_ptr<const ProjectService> ps = project_service();
    // No paths, or no service to resolve them with, means counting everything again.
    bool all = paths.empty() || !ps;
    if (!all) {
        for (const std::string& path : paths) {
            try {
                folders.push_back(ps->resolve(std::filesystem::path(path).parent_path().generic_string()));
            } catch (const std::exception&) {
                all = true;  // a folder not known by its path: count everything again
            }
        }
    }
    std::lock_guard<std::mutex> lock(view_mutex_);
    ++view_generation_;
    cached_view_.reset();
    if (all) forget_counts_ = true;
    // If `all` is set these folders are redundant, since the next owning build clears the counts
    // before it goes through them.
    forgotten_folders_.insert(forgotten_folders_.end(), folders.begin(), folders.end());
}

std::size_t ContextBuilder::estimate_tokens(std::string_view text) {
    // 10 characters give 2, 3 give 0 raised to 1, and so does empty text.
    return std::max<std::size_t>(1, utf8_length(text) / CHARS_PER_TOKEN);
}

}  // namespace brenvik
