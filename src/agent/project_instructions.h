#pragma once
// The instruction files a project keeps for coding agents: AGENTS.md at the
// project root and in each folder on the way to the files a turn works in,
// plus the user's own AGENTS.md in the settings folder. Where a project has
// no AGENTS.md at all, the first of the files other agents read for the same
// purpose is used instead. Read afresh on each call, so that an edit made
// during a turn is in the next request.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brenvik {

struct ProjectInstructions {
    // All instructions together are cut to this many bytes.
    static constexpr std::size_t MAX_BYTES = 32 * 1024;
    static constexpr const char* FILE_NAME = "AGENTS.md";
    // Read at the root, in this order, when no AGENTS.md exists.
    static const std::vector<std::string>& fallback_names();
    // How the user's own file is named in the list of files.
    static constexpr const char* PERSONAL_LABEL = "personal AGENTS.md";

    // The files in use, in the order they were joined: the personal file,
    // then the project's from the root down ("AGENTS.md", "src/AGENTS.md").
    std::vector<std::string> files;
    // One "## <file>" part per file, each followed by the file's text.
    std::string text;
    // The text reached MAX_BYTES and ends with a note saying so.
    bool cut = false;
    // The project's file is another agent's (CLAUDE.md, ...), not AGENTS.md.
    bool fallback = false;

    bool empty() const { return files.empty(); }

    // `work_paths` are project-relative files or folders the turn works in;
    // their folders are searched between the root and them. Paths outside
    // the project, links out of it and files that are not regular are
    // passed over.
    static ProjectInstructions load(const std::optional<std::filesystem::path>& root,
                                    const std::vector<std::string>& work_paths,
                                    const std::optional<std::filesystem::path>& personal_file);
};

// What the chat says about the files in use: "Using AGENTS.md, src/AGENTS.md",
// with "(no AGENTS.md; read in its place)" after another agent's file.
std::string instructions_in_use_text(const std::vector<std::string>& files, bool fallback);

}  // namespace brenvik
