#pragma once
// Internals of the context builder, open to its tests and benchmarks.

#include "agent/context_builder.h"
#include "core/json.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::detail {

inline constexpr std::size_t TRUNCATION_RESERVE = 40;
// Characters of one file shown in the context.
inline constexpr std::size_t FILE_EXCERPT_CHARS = 3000;
inline constexpr std::size_t TREE_ENTRIES = 80;
inline constexpr int TREE_DEPTH = 3;  // depths 0, 1 and 2

// The text unchanged when it has at most `limit` characters; otherwise its
// first (limit - 40) characters, a line feed and "… [truncated N chars]".
std::string truncate_chars(std::string_view text, std::size_t limit);

// The tree lines of depths 0-2 (at most 80, then "… (+N more)") from a
// nested node list as file_tree returns it.
std::string flatten_tree(const Json& nodes);

// Which tree a build reads for its file-tree section: only the three listed
// levels, or the whole file_tree("") (same text, for comparison).
enum class TreeWalk { Shallow, Full };

// The file-tree section body of the open project; `listings` as outline's.
std::string tree_text(const ProjectService& project_service, TreeWalk walk = TreeWalk::Shallow,
                      ListingMemo* listings = nullptr);

// Files the ranking is asked for: enough one-line candidates for the largest budget.
inline constexpr std::int64_t RANKED_CANDIDATES = 24;
// What a one-line candidate costs at most, for the space kept for them.
inline constexpr std::size_t ONE_LINE_CHARS = 100;
// Below this an excerpt shows too little: fewer files get longer ones.
inline constexpr std::size_t MIN_EXCERPT_CHARS = 1200;
inline constexpr std::string_view MORE_FILES_TITLE = "Other files that may matter:";
inline constexpr std::string_view INDEX_INCOMPLETE_NOTE =
    "(The project is still being indexed: files not indexed yet are missing here.)";

// A fence of backticks longer than any run of them in `text` (three at least).
std::string fence_for(std::string_view text);

// One file's block: a "### " header with its path (and the lines shown when
// they are not the head), then the lines of `text` that best match `words`
// in a fence that nothing inside can close, at most `max_chars` of them.
std::string excerpt_block(const std::string& path, std::string_view text, const std::vector<std::string>& words,
                          std::size_t max_chars);

// "python" for "App.PY"; empty for a path without a known extension.
std::string language_tag(std::string_view path);

// With `known` the overview and tree are taken from it instead of the
// project; `made` receives the ones read from the project; `counts` and
// `listings` are the memos the overview and the tree are made with.
std::string build_context(const ContextBuilder::Fields& fields, const ContextRequest& request,
                          TreeWalk walk = TreeWalk::Shallow, const ContextBuilder::ProjectView* known = nullptr,
                          ContextBuilder::ProjectView* made = nullptr, project_summary::CountMemo* counts = nullptr,
                          ListingMemo* listings = nullptr);

}  // namespace brenvik::detail
