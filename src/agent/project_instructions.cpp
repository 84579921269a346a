/*
 * Gathers instruction texts from the user's own file and from the project's folders and joins them
 * into one size-limited text. load() resolves the root, folders_towards() lists the folders
 * between it and the work paths, and read_inside() reads each folder's file only if its resolved
 * path stays within the root. Other agents' files are tried only after that search has found
 * nothing. A second pass over the collected pairs drops blank texts, adds headings and cuts at the
 * limit. A file that does not resolve, is not regular or fails to read counts as absent.
 */
#include "agent/project_instructions.h"

#include "core/read_file.h"
#include "core/text.h"
#include "core/utf8.h"
#include "workspace/fs_util.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

namespace brenvik {

namespace stdfs = std::filesystem;

namespace {

// The folder's path from the root ("" for the root) sorts before the folders
// below it: fewer components first, then by name.
struct RootFirst {
    // With this order the set yields the root, "src", "test", then "src/ui": depth decides first
    // and names only break ties, so load() reads general instructions before those of deeper
    // folders.
    bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// The text of a regular file below `root` (links followed only while they
// stay inside), or nothing.
std::optional<std::string> read_inside(const stdfs::path& root, const std::string& relative) {
    try {
        // Links are resolved before the containment test, so a link that leads out of the project
        // is judged by its target. `root` must itself be resolved already, as load() does.
        const stdfs::path real = fs_util::real_path(root / relative, true);
        if (!fs_util::is_within(root, real)) return std::nullopt;
        std::error_code ec;
        if (!stdfs::is_regular_file(real, ec)) return std::nullopt;
        std::string text;
        // Asking for at most one byte over the limit bounds the memory per file, and is already
        // more than the joined text can hold.
        if (read_prefix(real, ProjectInstructions::MAX_BYTES + 1, text) != 0) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> read_personal(const stdfs::path& file) {
    std::error_code ec;
    if (!stdfs::is_regular_file(file, ec)) return std::nullopt;
    std::string text;
    if (read_prefix(file, ProjectInstructions::MAX_BYTES + 1, text) != 0) return std::nullopt;
    return text;
}

// The folders from the root down to each work path (the path itself when it
// is a folder), root first.
std::set<std::vector<std::string>, RootFirst> folders_towards(const stdfs::path& root,
                                                              const std::vector<std::string>& work_paths) {
    // The empty component list stands for the root, so the root is searched even when there are no
    // work paths.
    std::set<std::vector<std::string>, RootFirst> folders{{}};
    for (const std::string& path : work_paths) {
        std::vector<std::string> parts = fs_util::split_components(path);
        if (parts.empty() || path.front() == '/' ||
            std::find(parts.begin(), parts.end(), "..") != parts.end()) {
            continue;
        }
        std::error_code ec;
        // A path that is not a folder, including a file yet to be created, loses its last
        // component: "src/ui/a.cpp" leads to "src/ui".
        if (!stdfs::is_directory(root / path, ec)) parts.pop_back();
        // Adds "src" and then "src/ui"; the set merges the folders that several work paths share.
        for (std::size_t depth = 1; depth <= parts.size(); ++depth) {
            folders.emplace(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(depth));
        }
    }
    return folders;
}

}  // namespace

const std::vector<std::string>& ProjectInstructions::fallback_names() {
    static const std::vector<std::string> names{"CLAUDE.md", "GEMINI.md", ".github/copilot-instructions.md",
                                                ".cursorrules"};
    return names;
}

ProjectInstructions ProjectInstructions::load(const std::optional<stdfs::path>& root,
                                              const std::vector<std::string>& work_paths,
                                              const std::optional<stdfs::path>& personal_file) {
    std::vector<std::pair<std::string, std::string>> found;  // label, text
    if (personal_file) {
        if (auto text = read_personal(*personal_file)) found.emplace_back(PERSONAL_LABEL, std::move(*text));
    }
    bool fallback = false;
    if (root) {
        stdfs::path real_root;
        // A root that cannot be resolved leaves real_root empty: the project part is skipped and
        // the personal file still counts.
        try {
            real_root = fs_util::real_path(*root, true);
        } catch (const std::exception&) {
        }
        if (!real_root.empty()) {
            // Marks where the project's entries begin, so that a personal file alone does not keep
            // the fallback names from being tried. A blank AGENTS.md does, though it is dropped
            // later.
            const std::size_t personal = found.size();
            for (const std::vector<std::string>& folder : folders_towards(real_root, work_paths)) {
                const std::string relative = folder.empty() ? FILE_NAME : joined(folder) + "/" + FILE_NAME;
                if (auto text = read_inside(real_root, relative)) found.emplace_back(relative, std::move(*text));
            }
            if (found.size() == personal) {
                for (const std::string& name : fallback_names()) {
                    if (auto text = read_inside(real_root, name)) {
                        found.emplace_back(name, std::move(*text));
                        fallback = true;
                        break;
                    }
                }
            }
        }
    }

    ProjectInstructions out;
    out.fallback = fallback;
    for (auto& [label, text] : found) {
        if (is_blank(text)) continue;
        std::string part = (out.text.empty() ? "## " : "\n\n## ") + label + "\n\n" + std::string(trim_ascii(text));
        out.files.push_back(label);
        // With 32,000 bytes joined and a part of 1,000, room is 768. The part is cut there at a
        // whole UTF-8 character, later files are not listed, and the note comes on top of the
        // limit. The subtraction cannot wrap, since earlier parts were added only while they
        // fitted.
        if (out.text.size() + part.size() > MAX_BYTES) {
            const std::size_t room = MAX_BYTES - out.text.size();
            part.resize(utf8_complete_prefix(std::string_view(part).substr(0, room)));
            out.text += part;
            out.text += "\n\n(The project instructions were cut here: they may take at most 32 KiB.)";
            out.cut = true;
            break;
        }
        out.text += part;
    }
    return out;
}

std::string instructions_in_use_text(const std::vector<std::string>& files, bool fallback) {
    if (files.empty()) return {};
    std::string text = "Using ";
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) text += ", ";
        text += fs_util::printable(files[i]);
    }
    if (fallback) text += " (the project has no AGENTS.md; read in its place)";
    return text;
}

}  // namespace brenvik
