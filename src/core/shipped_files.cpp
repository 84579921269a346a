/*
 * Locates installed read-only folders by walking from the running executable's own path; a failed
 * link read travels on as an empty path and ends as nullopt.
 */
#include "core/shipped_files.h"

#include <system_error>

namespace brenvik {

namespace fs = std::filesystem;

fs::path running_program() {
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : program;
}

fs::path shipped_root(const fs::path& program) {
    if (program.empty()) return {};
    return program.parent_path().parent_path() / "share" / SHIPPED_FOLDER_NAME;
}

std::optional<fs::path> shipped_dir(const std::string& name, const fs::path& program) {
    const fs::path root = shipped_root(program);
    if (root.empty()) return std::nullopt;
    std::error_code ec;
    fs::path dir = root / name;
    // With ec passed, a missing or unreadable folder yields false rather than an exception.
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

}  // namespace brenvik
