#pragma once
// The check run after the agent changes a project's files: a linter or a
// compiler pass that reports problems without changing anything.

#include <filesystem>
#include <optional>
#include <string>

namespace brenvik {

// How long a check may run, in seconds.
inline constexpr double CHECK_TIMEOUT_SECONDS = 60.0;

// The check a project of its type gets unless the user chose one: Python
// "ruff check" or "python3 -m pyflakes ." (whichever is installed), Node
// "npm run lint --if-present", Rust "cargo check", Go "go vet ./...";
// nothing for other projects. Never throws.
std::optional<std::string> default_check_command(const std::filesystem::path& root);

}  // namespace brenvik
