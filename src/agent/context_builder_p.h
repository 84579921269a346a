#pragma once
// Internals of the context builder, open to its tests and benchmarks.

#include "agent/context_builder.h"
#include "core/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik::detail {

inline constexpr std::size_t TRUNCATION_RESERVE = 40;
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
