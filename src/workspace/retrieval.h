#pragma once
// Ranked retrieval over the file index: what a request asks for, in terms
// the full-text index knows, and the lines of a file that match it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

struct RetrievalQuery {
    // Distinct lower-case words of the request (identifiers split, stop
    // words left out), in the order they came.
    std::vector<std::string> words;
    // Quoted strings of the request, as their words.
    std::vector<std::vector<std::string>> phrases;
    // Paths and file names the request mentions ("src/app.py", "Makefile").
    std::vector<std::string> names;
    // The FTS5 expression: every word and phrase quoted, joined by OR. Empty
    // when the request holds nothing to search for.
    std::string match;
};

// How much a file's kind weighs in the ranking, given its path and language:
// 1 for source code, less for tests and least for prose and data files.
// A request is most often about the code.
double kind_weight(std::string_view path, std::string_view language);

// At most this many words go into one query; a long request keeps its first.
inline constexpr std::size_t MAX_QUERY_WORDS = 40;

RetrievalQuery make_retrieval_query(std::string_view request);

// Where a text best matches the query's words: the first line and the
// number of lines of the window of at most `max_chars` characters holding
// the most matching lines (the text's head when nothing matches).
struct LineWindow {
    std::size_t first_line = 0;  // 0-based
    std::size_t line_count = 0;
    std::size_t begin = 0;  // byte offsets into the text
    std::size_t end = 0;
    std::size_t matches = 0;  // matching lines inside
};
LineWindow best_window(std::string_view text, const std::vector<std::string>& words, std::size_t max_chars);

// The 0-based number of the first line matching most of the words, or
// npos when none matches.
std::size_t best_line(std::string_view text, const std::vector<std::string>& words);

}  // namespace brenvik
