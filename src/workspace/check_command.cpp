/*
 * Chooses a check command from the detected project type and only returns it, without running it.
 * For the Python group the choice also depends on which linter is found, ruff being preferred;
 * with neither there is no check.
 */
#include "workspace/check_command.h"

#include "workspace/child_process.h"
#include "workspace/project_type.h"

namespace brenvik {

std::optional<std::string> default_check_command(const std::filesystem::path& root) {
    const std::string type = project_type::detect(root);
    if (type == "python" || type == "fastapi" || type == "qt" || type == "brenvik") {
        if (find_executable("ruff")) return "ruff check";
        if (find_executable("pyflakes")) return "python3 -m pyflakes .";
        return std::nullopt;
    }
    if (type == "node" || type == "react") return "npm run lint --if-present";
    if (type == "rust") return "cargo check";
    if (type == "go") return "go vet ./...";
    return std::nullopt;
}

}  // namespace brenvik
