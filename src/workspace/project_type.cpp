/*
 * Tells a folder's project type by a ladder of checks that go from names at the top to manifest
 * contents to Python sources. detect() lists the folder once and returns at the first match, so
 * the order of its checks decides for folders that fit several types. classify_node() and
 * classify_python() refine the two types that need file contents, which they read with size limits
 * through a descriptor of the folder. A file that cannot be read leads to a more general answer,
 * not to an error.
 */
#include "workspace/project_type.h"

#include "core/json.h"
#include "core/read_file.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "workspace/fs_util.h"
#include "workspace/ignored_names.h"
#include "workspace/sandbox.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace brenvik::project_type {

namespace fs = std::filesystem;

namespace {

// Project files read to tell the project's type: small by nature.
constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

// Case matters: "a.py" matches and "A.PY" does not. The length test keeps the subtraction from
// wrapping around for shorter names.
bool is_python_source(const std::string& name) {
    return name.size() >= 3 && name.compare(name.size() - 3, 3, ".py") == 0;
}

bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

UniqueFd open_folder(const fs::path& folder) {
    return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Reads a regular file below `folder_fd` (never through a link out of it,
// never a device or a FIFO): whole when it holds at most `max_bytes`, or
// with `prefix` its first `max_bytes` whatever its size.
bool read_regular_below(int folder_fd, const std::vector<std::string>& parts, std::size_t max_bytes,
                        std::string& out, bool prefix = false) {
    // Cleared before anything can fail, because scan_python_imports() reuses one buffer and must
    // not see the previous file's text.
    out.clear();
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is
    // then checked on the descriptor, so what was checked is also what gets read.
    const UniqueFd fd = sandbox::open_beneath(folder_fd, parts, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    if (prefix) {
        return read_prefix_fd(fd.get(), max_bytes, out) == 0;
    }
    // The file may grow after fstat, so one byte beyond the limit is requested: with a limit of
    // 1,048,576, getting 1,048,577 bytes shows that it no longer fits, and it is refused.
    return static_cast<std::uint64_t>(st.st_size) <= max_bytes &&
           read_prefix_fd(fd.get(), max_bytes + 1, out) == 0 && out.size() <= max_bytes;
}

// "react" when package.json lists React or Next among its dependencies.
std::string classify_node(const fs::path& folder) {
    std::string text;
    const UniqueFd folder_fd = open_folder(folder);
    // From here on each failure answers "node", because the name package.json has already settled
    // that much.
    if (!folder_fd.valid() || !read_regular_below(folder_fd.get(), {"package.json"}, MAX_MANIFEST_BYTES, text) ||
        !is_valid_utf8(text)) {
        return "node";
    }
    const auto data = json_parse(text);
    if (!data || !data->is_object()) {
        return "node";
    }
    for (const char* section : {"dependencies", "devDependencies"}) {
        const auto it = data->find(section);
        if (it == data->end() || !it->is_object()) {
            continue;
        }
        for (const char* name : {"react", "next", "react-dom"}) {
            // Keys must match exactly, so "react-native" alone does not count. The version given
            // as the value is not looked at.
            if (it->contains(name)) {
                return "react";
            }
        }
    }
    return "node";
}

// True when one of the first Python sources below `folder` names a needle
// near its top.
bool scan_python_imports(const fs::path& folder, const std::vector<std::string>& needles) {
    constexpr int MAX_FILES = 200;
    constexpr std::size_t MAX_CHARS = 4000;
    int count = 0;
    bool found = false;
    std::string bytes;
    const UniqueFd folder_fd = open_folder(folder);
    if (!folder_fd.valid()) {
        return false;
    }
    fs_util::walk(folder, [&](const fs::path& dir, std::vector<fs_util::WalkEntry>& files,
                              std::vector<fs_util::WalkEntry>& dirs) {
        drop_ignored(dirs, listing_ignored_names());
        for (const auto& f : files) {
            if (!is_python_source(f.name)) {
                continue;
            }
            // Counts Python files met, including ones that cannot be opened. The 201st ends the
            // whole walk unread.
            if (++count > MAX_FILES) {
                return false;
            }
            // open_beneath() wants components below the folder: for folder /p and dir /p/a/b, the
            // file c.py becomes {"a", "b", "c.py"}.
            auto parts = fs_util::split_components(fs_util::relative_components(folder, dir));
            parts.push_back(f.name);
            // A UTF-8 character takes at most 4 bytes, so 16,000 bytes are enough for 4,000
            // characters of valid text. A character cut at the end is dropped as invalid below.
            if (!read_regular_below(folder_fd.get(), parts, MAX_CHARS * 4, bytes, true)) {
                continue;
            }
            const std::string text = utf8_drop_invalid(bytes);
            const std::string_view head = utf8_prefix(text, MAX_CHARS);
            for (const auto& needle : needles) {
                // A plain, case-sensitive text search: a mention in a comment counts just like an
                // import.
                if (head.find(needle) != std::string_view::npos) {
                    found = true;
                    return false;
                }
            }
        }
        return true;
    });
    return found;
}

// A web service, a Qt application or plain Python: from the manifests'
// dependencies first, then from the imports.
std::string classify_python(const fs::path& folder) {
    std::string joined;
    bool first = true;
    const UniqueFd folder_fd = open_folder(folder);
    for (const char* manifest : {"pyproject.toml", "requirements.txt", "setup.py", "Pipfile"}) {
        std::string bytes;
        // An unopenable folder skips all manifests; the import scans then find nothing either, and
        // the answer is "python".
        if (!folder_fd.valid() || !read_regular_below(folder_fd.get(), {manifest}, MAX_MANIFEST_BYTES, bytes)) {
            continue;
        }
        if (!first) {
            // The newline keeps the end of one manifest and the start of the next from forming a
            // needle together.
            joined += '\n';
        }
        first = false;
        joined += fs_util::to_lower(utf8_drop_invalid(bytes));
    }
    auto contains = [&](const char* needle) { return joined.find(needle) != std::string::npos; };
    // In the manifests the web names win over Qt, so a project listing both is "fastapi". The
    // import scans further down ask in the opposite order. Needles here are lower case because the
    // joined text is.
    if (contains("fastapi") || contains("uvicorn") || contains("starlette")) {
        return "fastapi";
    }
    // "pyside2" alone is not enough; it needs "qt" somewhere else in the joined manifests.
    if (contains("pyside6") || contains("pyqt") || (contains("qt") && contains("pyside"))) {
        return "qt";
    }
    if (scan_python_imports(folder, {"PySide6", "PyQt5", "PyQt6"})) {
        return "qt";
    }
    if (scan_python_imports(folder, {"fastapi"})) {
        return "fastapi";
    }
    return "python";
}

}  // namespace

std::string detect(const fs::path& folder) {
    try {
        std::vector<fs_util::DirEntry> entries;
        // A listing that failed partway but delivered some entries is still used.
        if (fs_util::list_dir(folder, entries) != 0 && entries.empty()) {
            return "unknown";
        }
        // Compares names only, so a folder called "go.mod" matches as well as a file.
        auto has = [&](const char* name) {
            return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
        };
        if (has("brenvik.toml") || has(".brenvik") || has("brenvik_agent.py")) {
            return "brenvik";
        }
        if (has("Cargo.toml")) {
            return "rust";
        }
        if (has("go.mod")) {
            return "go";
        }
        if (has("package.json")) {
            return classify_node(folder);
        }
        bool python = has("setup.cfg") || has("Pipfile") || has("setup.py") || has("pyproject.toml") ||
                      has("requirements.txt");
        // Runs only when no manifest was found and stops at the first hit. The name is tested
        // first, so stat is called just for likely sources.
        for (std::size_t i = 0; !python && i < entries.size(); ++i) {
            python = is_python_source(entries[i].name) && !entries[i].is_dir && is_regular(folder / entries[i].name);
        }
        if (python) {
            return classify_python(folder);
        }
        if (has("index.html")) {
            return "static";
        }
        return "unknown";
    } catch (const std::exception&) {
        return "unknown";
    }
}

}  // namespace brenvik::project_type
