// The check a project gets by default, from its type and what is installed.

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "workspace/check_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace brenvik {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The stub only has to exist and be executable. The temporary stream closes at the end of its
// statement, so the file is on disk before its mode is set.
void make_tool(const std::filesystem::path& dir, const char* name) {
    const std::filesystem::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(CheckCommand, DefaultsFollowTheProjectTypeAndTheInstalledTools) {
    const struct {
        const char* name;
        const char* file;
        // Stubs put on PATH for the case. With both ruff and pyflakes present, ruff is expected to
        // win; node, rust and go expect their command with no stub at all.
        std::vector<const char*> tools;
        // Empty when no check is expected, as for notes.txt even with ruff installed.
        std::optional<std::string> expected;
    } cases[] = {
        {"python with ruff", "main.py", {"ruff", "pyflakes"}, "ruff check"},
        {"python with pyflakes", "main.py", {"pyflakes"}, "python3 -m pyflakes ."},
        {"python with neither", "main.py", {}, std::nullopt},
        {"node", "package.json", {}, "npm run lint --if-present"},
        {"rust", "Cargo.toml", {}, "cargo check"},
        {"go", "go.mod", {}, "go vet ./..."},
        {"anything else", "notes.txt", {"ruff"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir project{"brenvik-check"};
        TempDir bin{"brenvik-check-bin"};
        std::ofstream(project / c.file) << (std::string(c.file) == "package.json" ? "{}" : "");
        for (const char* tool : c.tools) make_tool(bin.path(), tool);
        // PATH holds nothing but the stub directory, so linters installed on the host cannot
        // change the result.
        const ScopedEnv path("PATH", bin.path().string());
        EXPECT_EQ(default_check_command(project.path()), c.expected);
    }
}

}  // namespace
}  // namespace brenvik
