#pragma once
// The short overview of a project folder handed to the model and shown to
// the user: name, path, type, how many files of which kinds, and the
// configuration files at its top.

#include <filesystem>
#include <string>

namespace brenvik::project_summary {

// The overview of the project rooted at `root` (a resolved folder).
std::string describe(const std::filesystem::path& root);

}  // namespace brenvik::project_summary
