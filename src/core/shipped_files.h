#pragma once
// Where the program's own read-only files (assets/, templates/) lie. They are
// installed in <prefix>/share/brenvik-studio/ beside <prefix>/bin/, and found
// from the running program's own file, so a prefix works wherever it is
// installed or moved to. A build tree mirrors the layout: <build>/share/
// brenvik-studio/ links to the source tree's folders.

#include <filesystem>
#include <optional>
#include <string>

namespace brenvik {

// The folder name under <prefix>/share.
inline const std::string SHIPPED_FOLDER_NAME = "brenvik-studio";

// The running program's file with links resolved; empty when the system does
// not say.
std::filesystem::path running_program();

// <prefix>/share/brenvik-studio for a program in <prefix>/<any>/ (bin/ when
// installed, bin/ or tests/ in a build tree); empty for an empty program.
std::filesystem::path shipped_root(const std::filesystem::path& program = running_program());

// shipped_root()/<name> when it is a folder, else nullopt.
std::optional<std::filesystem::path> shipped_dir(const std::string& name,
                                                 const std::filesystem::path& program = running_program());

}  // namespace brenvik
