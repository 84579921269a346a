#pragma once
// Names skipped when a project folder is walked: version control, dependency
// folders, virtual environments, build outputs, tool caches and editor
// settings. A name is matched exactly and case-sensitively against one path
// component (these are not patterns): "build" is skipped at every depth, file
// or folder, while "Build" and "build.gradle" are not.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// The names every walker of a project skips (the indexer uses exactly these).
const std::vector<std::string>& base_ignored_names();

// The base names plus ".DS_Store", the folder metadata a Mac leaves in every
// folder: left out of listings and walks of the project service and of the
// files copied from a template.
const std::vector<std::string>& listing_ignored_names();

// True when `name` is one of `names`.
bool is_ignored_name(std::string_view name, const std::vector<std::string>& names);

// Removes the entries (anything with a `name`) whose name is one of `names`,
// such as the folders a walk is not to enter.
template <class Entry>
void drop_ignored(std::vector<Entry>& entries, const std::vector<std::string>& names) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&names](const Entry& e) { return is_ignored_name(e.name, names); }),
                  entries.end());
}

}  // namespace brenvik
