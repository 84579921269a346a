/*
 * Turns a request in plain words into a full-text query and finds the lines of a file that answer
 * it best. `make_retrieval_query` first collects quoted phrases, then file names and words, and
 * builds the match expression last from what it kept. `best_window` and `best_line` score a text
 * through the same `line_hits`, which compares rough stems, while the query itself carries whole
 * words. `kind_weight` stands apart and rates a file by its path and language. Nothing is kept
 * between calls but constant tables.
 */
#include "workspace/retrieval.h"

#include "core/code_words.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

namespace brenvik {

namespace {

// Words too common in requests and code to tell files apart.
const std::unordered_set<std::string_view>& stop_words() {
    static const std::unordered_set<std::string_view> words = {
        // English
        "a", "about", "after", "again", "all", "also", "am", "an", "and", "any", "are", "as", "at", "be",
        "because", "been", "before", "being", "between", "both", "but", "by", "can", "could", "did", "do", "does",
        "doing", "done", "down", "during", "each", "either", "else", "even", "ever", "every", "few", "for", "from",
        "further", "get", "gets", "getting", "got", "had", "has", "have", "having", "he", "her", "here", "him",
        "his", "how", "however", "i", "if", "in", "into", "is", "it", "its", "itself", "just", "let", "like",
        "made", "make", "makes", "many", "may", "me", "might", "more", "most", "much", "must", "my", "need",
        "needs", "no", "nor", "not", "now", "of", "off", "often", "on", "once", "one", "only", "or", "other",
        "our", "out", "over", "own", "please", "same", "see", "she", "should", "since", "so", "some", "still",
        "such", "than", "that", "the", "their", "them", "then", "there", "these", "they", "thing", "things",
        "this", "those", "though", "through", "thus", "to", "too", "under", "until", "up", "upon", "us", "very",
        "via", "was", "way", "we", "well", "were", "what", "when", "where", "whether", "which", "while", "who",
        "whom", "why", "will", "with", "within", "without", "would", "yet", "you", "your",
        // requests about code
        "add", "added", "adds", "adding", "allow", "allows", "change", "changed", "changes", "code", "commit",
        "correct", "correctly", "file", "files", "fix", "fixed", "fixes", "fixing", "implement", "implemented",
        "improve", "improved", "instead", "issue", "issues", "new", "now", "old", "properly", "refactor",
        "remove", "removed", "removes", "support", "supports", "update", "updated", "updates", "use", "used",
        "uses", "using", "work", "works", "want", "try", "able", "ensure", "case", "cases", "bug", "bugs",
        // common in code
        "const", "def", "fn", "func", "function", "functions", "int", "let", "method", "methods", "null",
        "return", "returns", "self", "string", "true", "false", "var", "void", "class", "nil", "none",
    };
    return words;
}

// Bytes from 0x80 up count as name bytes, so a UTF-8 name is never cut inside a character. The
// parameter is unsigned because a plain char may be negative and would fail that test.
bool is_name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/' || c >= 0x80;
}

// A token that names a file: it holds a "/" between names, or ends in a
// short extension after a name ("app.py", "CMakeLists.txt").
bool looks_like_file_name(std::string_view token) {
    if (token.size() < 3 || token.find("//") != std::string_view::npos) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const std::size_t slash = token.find('/');
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < token.size()) return true;
    const std::size_t dot = token.rfind('.');
    // Without an inner slash the last dot decides: "main.cpp" gives "cpp", while ".env" and
    // "name." have nothing on one side and are refused.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= token.size()) return false;
    const std::string_view ext = token.substr(dot + 1);
    if (ext.size() > 5 || !letter(ext.front())) return false;
    // "e.g" and version numbers are not names.
    return dot >= 2 && std::all_of(ext.begin(), ext.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// FTS5 reads a double-quoted string as text to look for, not as query syntax; several words in one
// string must stand next to each other.
std::string quoted(const std::string& words) { return "\"" + words + "\""; }

// A rough stem, enough to tell that "parsing" and "parse" are one word.
std::string_view stem(std::string_view w) {
    // The first match wins, so a suffix stands before the shorter ones it ends in: with "s" first,
    // "parsers" would lose one letter and not meet "parse".
    static constexpr std::string_view suffixes[] = {"ations", "ation", "ings", "ing", "ers", "er",
                                                    "ed",     "es",    "s",    "e"};
    for (const std::string_view s : suffixes) {
        // At least three bytes must remain: "parsing" and "parse" both give "pars", but "used"
        // stays whole because dropping "ed" would leave two.
        if (w.size() >= s.size() + 3 && w.substr(w.size() - s.size()) == s) return w.substr(0, w.size() - s.size());
    }
    return w;
}

// The distinct query stems each line holds.
std::vector<std::size_t> line_hits(std::string_view text, const std::vector<std::string>& words,
                                   std::vector<std::size_t>& starts) {
    std::set<std::string_view> wanted;
    for (const std::string& w : words) wanted.insert(stem(w));
    std::vector<std::size_t> hits;
    std::size_t at = 0;
    // The `<=` gives an empty text one empty line, and a text ending in a break an empty last
    // line; `best_window` relies on there being a first line.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        starts.push_back(at);
        std::size_t count = 0;
        if (!wanted.empty()) {
            const std::string line_words = code_words(text.substr(at, end - at));
            std::set<std::string_view> seen;
            for (const std::string_view word : split_code_words(line_words)) {
                const std::string_view s = stem(word);
                if (wanted.count(s) != 0 && seen.insert(s).second) ++count;
            }
        }
        hits.push_back(count);
        if (end == text.size()) break;
        at = end + 1;
    }
    starts.push_back(text.size() + 1);  // one past the last line's break
    return hits;
}

}  // namespace

double kind_weight(std::string_view path, std::string_view language) {
    static const std::unordered_set<std::string_view> prose = {"", "markdown", "rst", "text", "json", "yaml",
                                                               "toml", "ini", "xml", "html", "css", "scss"};
    if (prose.count(language) != 0) return 0.6;
    // The added slash lets a folder at the top match: "tests/a.py" becomes "/tests/a.py". It also
    // means `rfind` below always finds a slash.
    const std::string lowered = "/" + std::string(path);
    for (const std::string_view part : {"/test/", "/tests/", "/testing/", "/__tests__/", "/spec/", "/testdata/"}) {
        if (lowered.find(part) != std::string::npos) return 0.8;
    }
    const std::size_t slash = lowered.rfind('/');
    const std::string_view name = std::string_view(lowered).substr(slash + 1);
    if (name.rfind("test_", 0) == 0 || name.find("_test.") != std::string_view::npos ||
        name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos) {
        return 0.8;
    }
    return 1.0;
}

RetrievalQuery make_retrieval_query(std::string_view request) {
    RetrievalQuery q;
    std::set<std::string> seen_words;
    std::set<std::string> seen_names;
    const auto add_word = [&](const std::string& w) {
        // Once the list is full, later words are dropped, so the order of the passes below decides
        // which words a long request keeps.
        if (w.empty() || q.words.size() >= MAX_QUERY_WORDS) return;
        // Single characters and plain numbers find everything or nothing.
        if (w.size() < 2 || std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
        if (stop_words().count(w) != 0) return;
        if (seen_words.insert(w).second) q.words.push_back(w);
    };
    const auto add_words = [&](std::string_view text) {
        const std::string words = code_words(text);
        for (const std::string_view word : split_code_words(words)) add_word(std::string(word));
    };

    // Quoted strings: "…", '…' and `…` spans on one line.
    for (std::size_t i = 0; i < request.size(); ++i) {
        const char open = request[i];
        if (open != '"' && open != '`' && open != '\'') continue;
        // An apostrophe inside a word ("don't") opens nothing.
        if (open == '\'' && i > 0 && is_name_byte(static_cast<unsigned char>(request[i - 1]))) continue;
        const std::size_t close = request.find(open, i + 1);
        if (close == std::string_view::npos) break;
        const std::string_view inner = request.substr(i + 1, close - i - 1);
        // After a refused span the scan moves on by one character only, so its closing mark may
        // open the next span.
        if (inner.find('\n') != std::string_view::npos || inner.size() > 200) continue;
        const std::string words = code_words(inner);
        std::vector<std::string> parts;
        for (const std::string_view word : split_code_words(words)) parts.emplace_back(word);
        if (parts.size() > 1 && q.phrases.size() < 8) q.phrases.push_back(parts);
        i = close;
    }

    // Names of files, then every word.
    std::size_t i = 0;
    while (i < request.size()) {
        if (!is_name_byte(static_cast<unsigned char>(request[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < request.size() && is_name_byte(static_cast<unsigned char>(request[end]))) ++end;
        std::string_view token = request.substr(i, end - i);
        i = end;
        while (!token.empty() && (token.back() == '.' || token.back() == '-' || token.back() == '/')) {
            token.remove_suffix(1);
        }
        // A leading "./" is left for the next step to take off whole. "../src/app.py" loses one
        // dot here, becomes "./src/app.py", and ends as "src/app.py".
        while (!token.empty() && (token.front() == '.' || token.front() == '/') && token.substr(0, 2) != "./") {
            token.remove_prefix(1);
        }
        if (token.substr(0, 2) == "./") token.remove_prefix(2);
        if (looks_like_file_name(token) && seen_names.insert(std::string(token)).second && q.names.size() < 8) {
            q.names.emplace_back(token);
        }
        add_words(token);
    }

    // Phrase words count as words too; the phrase adds weight when it
    // stands in a file as written.
    for (const auto& phrase : q.phrases) {
        // Coming last, phrase words cannot take the place of words met in the pass above.
        for (const std::string& w : phrase) add_word(w);
    }
    std::vector<std::string> terms;
    for (const auto& phrase : q.phrases) {
        std::string joined;
        for (const std::string& w : phrase) joined += (joined.empty() ? "" : " ") + w;
        terms.push_back(quoted(joined));
    }
    for (const std::string& w : q.words) terms.push_back(quoted(w));
    // A request of `where is "retry limit"` gives "retry limit" OR "retry" OR "limit": "where" and
    // "is" are stop words, and the phrase comes first.
    for (const std::string& t : terms) q.match += (q.match.empty() ? "" : " OR ") + t;
    return q;
}

LineWindow best_window(std::string_view text, const std::vector<std::string>& words, std::size_t max_chars) {
    std::vector<std::size_t> starts;
    const std::vector<std::size_t> hits = line_hits(text, words, starts);
    const std::size_t lines = hits.size();
    // Two pointers over whole lines: from each first line `a`, the widest
    // window that fits (at least the line itself) and what it holds.
    std::vector<std::size_t> ends(lines);
    std::vector<std::size_t> scores(lines);
    // Lines `a` to `b - 1` form the window and `score` is the sum of their hits. The limit is
    // `max_chars + 1` since the offsets include the last line's break: "ab" and "cd" start at 0
    // and 3 and end at 6, so they fit into 5 characters.
    std::size_t b = 0;
    std::size_t score = 0;
    for (std::size_t a = 0; a < lines; ++a) {
        // True for the first line and whenever the window before held one line only. Starting at
        // `a + 1` admits a line longer than `max_chars` on its own.
        if (b <= a) {
            b = a + 1;
            score = hits[a];
        }
        while (b < lines && starts[b + 1] - starts[a] <= max_chars + 1) score += hits[b++];
        ends[a] = b;
        scores[a] = score;
        // Taking out line `a` leaves the sum for the window starting one line down; `b` never has
        // to move back, which keeps the loop linear.
        score -= hits[a];
    }
    std::size_t first = 0;
    for (std::size_t a = 1; a < lines; ++a) {
        if (scores[a] > scores[first]) first = a;
    }
    // Of the windows holding the same best lines, the middle one: the
    // matches then stand with lines before and after them.
    std::size_t last = first;
    // Dropping `last` loses nothing when it has no hits, and an equal score shows that nothing new
    // came in. With windows from 3 to 7 alike, the one at 5 is taken.
    while (last + 1 < lines && scores[last + 1] == scores[first] && hits[last] == 0) {
        ++last;
    }
    const std::size_t a = scores[first] == 0 ? 0 : first + (last - first) / 2;
    LineWindow w;
    w.first_line = a;
    w.line_count = ends[a] - a;
    w.begin = starts[a];
    w.end = std::min(starts[ends[a]] - 1, text.size());
    // Lines are counted here, while the window was chosen by the sum of stems: a line with three
    // stems adds three there and one here.
    for (std::size_t i = a; i < ends[a]; ++i) w.matches += hits[i] > 0 ? 1 : 0;
    return w;
}

std::size_t best_line(std::string_view text, const std::vector<std::string>& words) {
    std::vector<std::size_t> starts;
    const std::vector<std::size_t> hits = line_hits(text, words, starts);
    std::size_t best = std::string_view::npos;
    std::size_t most = 0;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        // Starting from zero with a strict comparison, a line without hits is never taken and the
        // earliest of equals stays.
        if (hits[i] > most) {
            most = hits[i];
            best = i;
        }
    }
    return best;
}

}  // namespace brenvik
