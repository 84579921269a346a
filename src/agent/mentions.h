#pragma once
// Files and folders the user names in a request with "@": "@src/app.cpp",
// "@src/app.cpp:10-20" for some lines of it, "@docs/" for a folder. What
// they name goes into the turn's context ahead of the files found by search.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

class ProjectService;

struct Mention {
    std::string path;  // project-relative, as written (a final "/" dropped)
    // The first and last line (from 1), when the mention names lines.
    std::optional<std::pair<int, int>> lines;

    bool operator==(const Mention& other) const { return path == other.path && lines == other.lines; }
};

// The mentions of a request, each once, in order: an "@" at the start or
// after white space or an opening bracket, then the path up to white space,
// without closing punctuation. At most MAX_MENTIONS.
inline constexpr std::size_t MAX_MENTIONS = 10;
std::vector<Mention> find_mentions(std::string_view text);

// "src/app.cpp:10-20" for a mention with lines, else the path.
std::string mention_text(const Mention& mention);

// The context section of the mentions that name a file or folder of the
// project ("" when none does): each file's text (or its lines) cut like a
// relevant file, each folder's listing. Secret stores, paths outside the
// project and missing ones are passed over. `used` receives the mentions shown.
std::string mentioned_files_section(const ProjectService& project, const std::vector<Mention>& mentions,
                                    std::vector<std::string>* used = nullptr);

}  // namespace brenvik
