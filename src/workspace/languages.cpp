/*
 * Turns a file name into a language label by checking two whole names first and then looking the
 * suffix up in a map that is built once, on the first lookup, and shared unchanged by later ones.
 */
#include "workspace/languages.h"

#include "workspace/fs_util.h"

#include <unordered_map>
#include <utility>
#include <vector>

namespace brenvik {

namespace {

const std::unordered_map<std::string, std::string>& by_suffix() {
    static const std::unordered_map<std::string, std::string> table = [] {
        // Grouped by label for easy editing. Suffixes are written in lower case with their dot,
        // because language_of looks them up in exactly that form.
        const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
            {"python", {".py", ".pyi"}},
            {"javascript", {".js", ".mjs", ".cjs", ".jsx"}},
            {"typescript", {".ts", ".tsx"}},
            {"rust", {".rs"}},
            {"go", {".go"}},
            {"java", {".java"}},
            {"kotlin", {".kt"}},
            {"c", {".c", ".h"}},
            {"cpp", {".cpp", ".cc", ".hpp"}},
            {"csharp", {".cs"}},
            {"ruby", {".rb"}},
            {"php", {".php"}},
            {"swift", {".swift"}},
            {"shell", {".sh", ".bash", ".zsh"}},
            {"sql", {".sql"}},
            {"html", {".html", ".htm"}},
            {"css", {".css", ".qss"}},
            {"scss", {".scss"}},
            {"json", {".json"}},
            {"yaml", {".yaml", ".yml"}},
            {"toml", {".toml"}},
            {"ini", {".ini", ".cfg"}},
            {"markdown", {".md"}},
            {"rst", {".rst"}},
            {"text", {".txt"}},
            {"xml", {".xml"}},
            {"vue", {".vue"}},
            {"svelte", {".svelte"}},
            {"dockerfile", {".dockerfile"}},
        };
        std::unordered_map<std::string, std::string> out;
        for (const auto& [label, suffixes] : rows) {
            for (const auto& suffix : suffixes) {
                // emplace keeps the first entry, so a suffix listed under two labels would stay
                // with the earlier row.
                out.emplace(suffix, label);
            }
        }
        return out;
    }();
    return table;
}

}  // namespace

std::string language_of(const std::string& rel_path) {
    // Folders are dropped before the dot is searched, so a dot in a folder name cannot pass for a
    // suffix.
    const std::string name = fs_util::to_lower(fs_util::last_component(rel_path));
    if (name == "dockerfile") {
        return "dockerfile";
    }
    if (name == "makefile") {
        return "make";
    }
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return "";
    }
    const auto& table = by_suffix();
    // "src/Main.CPP" becomes "main.cpp", the dot is at 4 and ".cpp" gives "cpp". Only the last
    // suffix counts: "a.tar.gz" looks up ".gz", which has no row, and gives "".
    const auto it = table.find(name.substr(dot));
    return it == table.end() ? std::string() : it->second;
}

}  // namespace brenvik
