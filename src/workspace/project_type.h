#pragma once
// Telling what kind of project a folder holds, from the names at its top,
// the dependencies its manifests list and, for Python, what its sources import.

#include <filesystem>
#include <string>

namespace brenvik::project_type {

// One of "brenvik", "rust", "go", "react", "node", "fastapi", "qt",
// "python", "static", "unknown". Never throws.
std::string detect(const std::filesystem::path& folder);

}  // namespace brenvik::project_type
