#pragma once
// Names skipped when a project folder is walked: version control, dependency
// folders, virtual environments, build outputs, tool caches and editor
// settings. A name is matched exactly and case-sensitively against one path
// component (these are not patterns): "build" is skipped at every depth, file
// or folder, while "Build" and "build.gradle" are not.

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

}  // namespace brenvik
