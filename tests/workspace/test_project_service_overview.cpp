// Project-type detection and the project overview.

#include "workspace/fs_test_util.h"
#include "workspace/project_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

namespace brenvik {
namespace {

using test::symlink_to;
using test::TempDir;
using test::write_bytes;
namespace fs = std::filesystem;

// Builds small folder trees in temporary directories and checks the type and the summary text that
// ProjectService derives from them. A table of cases drives the classification test, which asks
// three ways: for an explicit folder, for the open project, and from the stored project record.
// Separate tests cover manifests that exist but are not read, calls with nothing to inspect, and
// the exact counts in the summary. In the summary tests the files come first and open_project
// second, since summarize_project reports on the open project.
struct TypeCase {
    // Becomes the test name after punctuation is replaced, so two cases must differ in more than
    // spaces and symbols.
    const char* name;
    std::map<std::string, std::string> files;  // a name ending in "/" is a folder
    const char* expected;
};

// The import starts at offset 4001, after 4000 '#' characters and a newline, so a scan limited to
// the first 4000 characters misses it. Must stay above kTypeCases, which copies it during static
// initialization; in the reverse order it would copy a string not yet constructed.
const std::string far_import = std::string(4000, '#') + "\nimport PySide6\n";

// Most rows pit two rules against each other, so the expected value shows which wins. With both
// Cargo.toml and package.json present, for example, "rust" proves that the Rust marker is tested
// before the Node one.
const TypeCase kTypeCases[] = {
    {"own marker wins", {{"brenvik.toml", ""}, {"Cargo.toml", ""}, {"package.json", "{}"}}, "brenvik"},
    {"own marker folder", {{".brenvik/", ""}, {"go.mod", ""}}, "brenvik"},
    {"rust before node", {{"Cargo.toml", ""}, {"package.json", "{}"}}, "rust"},
    {"go before node", {{"go.mod", ""}, {"package.json", "{}"}}, "go"},
    {"react in devDependencies", {{"package.json", R"({"devDependencies": {"react": "^18"}})"}}, "react"},
    {"next alone", {{"package.json", R"({"dependencies": {"next": "14"}, "devDependencies": null})"}}, "react"},
    {"plain node", {{"package.json", R"({"dependencies": {"express": "4"}})"}}, "node"},
    {"broken package.json", {{"package.json", "{not json"}}, "node"},
    {"package.json array", {{"package.json", "[1, 2]"}}, "node"},
    {"dependencies not a map", {{"package.json", R"({"dependencies": ["react"]})"}}, "node"},
    {"fastapi checked before qt", {{"requirements.txt", "FastAPI==0.110\nPySide6\n"}}, "fastapi"},
    {"uvicorn counts as fastapi", {{"pyproject.toml", "deps = ['uvicorn-worker']"}}, "fastapi"},
    {"pyqt6 only", {{"requirements.txt", "PyQt6>=6.5\n"}}, "qt"},
    {"qt plus pyside", {{"Pipfile", "pyside2 = '*'\nqtpy = '*'\n"}}, "qt"},
    {"setup.cfg is a marker but not read", {{"setup.cfg", "fastapi"}}, "python"},
    {"source import of PySide6", {{"main.py", "from PySide6 import QtWidgets\n"}}, "qt"},
    {"import past 4000 characters", {{"main.py", far_import}}, "python"},
    {"source import of fastapi", {{"setup.py", ""}, {"app/api.py", "from fastapi import FastAPI\n"}}, "fastapi"},
    {"ignored folders are not scanned", {{"setup.py", ""}, {"venv/lib/qt.py", "import PyQt5\n"}}, "python"},
    {"top-level .py before static", {{"index.html", ""}, {"tool.py", ""}}, "python"},
    {"nested .py does not count", {{"index.html", ""}, {"sub/tool.py", ""}}, "static"},
    {"folder named x.py is not a source", {{"x.py/", ""}}, "unknown"},
    {"case matters", {{"cargo.toml", ""}, {"Main.PY", ""}}, "unknown"},
    {"nothing", {}, "unknown"},
};

class ProjectTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ProjectTypeTest, Classifies) {
    const TypeCase& c = GetParam();
    TempDir tmp;
    // The map iterates in key order, not in the order written in the table, so no case may depend
    // on which file is created first.
    for (const auto& [name, content] : c.files) {
        // back() needs a non-empty name. The slash matters for rows such as "x.py/", where a
        // folder must not pass for a source file.
        if (name.back() == '/') {
            fs::create_directories(tmp / name);
        } else {
            // Paths such as "venv/lib/qt.py" have no folder entry of their own, so this relies on
            // write_bytes creating the parents.
            write_bytes(tmp / name, content);
        }
    }
    ProjectService service;
    // Runs before open_project to show that an explicit folder can be classified with no project
    // open.
    EXPECT_EQ(service.detect_project_type(tmp.path()), c.expected);
    service.open_project(tmp.path().string());
    EXPECT_EQ(service.detect_project_type(), c.expected);
    EXPECT_EQ(service.project()->project_type, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, ProjectTypeTest, ::testing::ValuesIn(kTypeCases),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here:
                             // "top-level .py before static" becomes
                             // "top_level__py_before_static".
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 // The cast keeps a negative char out of isalnum, where it would
                                 // be undefined behaviour.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// Detection reads small regular files inside the folder only: a link out of
// it (to a device that never ends, or to another project) or a huge manifest
// is passed over.
TEST(ProjectTypeFallbacks, ManifestsAreReadOnlyWhenSmallRegularAndInside) {
    struct Row {
        const char* name;
        // Receives two sibling folders, so a link from the first to the second really leaves the
        // project.
        std::function<void(const fs::path& folder, const fs::path& outside)> setup;
        const char* expected;
    };
    const std::string react = R"({"dependencies": {"react": "18"}})";
    // The expected type tells whether the content was used: package.json merely being present
    // gives "node", while reading it would give "react". The lambdas hold the string above by
    // reference, which is valid because they run within this test.
    const std::vector<Row> rows = {
        {"link to an endless device", [](const fs::path& f, const fs::path&) { symlink_to("/dev/zero", f / "package.json"); },
         "node"},
        {"link out of the folder",
         [&](const fs::path& f, const fs::path& o) {
             write_bytes(o / "package.json", react);
             symlink_to((o / "package.json").string(), f / "package.json");
         },
         "node"},
        {"manifest over 1 MB",
         [&](const fs::path& f, const fs::path&) {
             // Leading spaces are legal JSON, so the text still parses; only its size, 1048576
             // bytes plus the object, keeps it from being read.
             write_bytes(f / "package.json", std::string(1 << 20, ' ') + react);
         },
         "node"},
        {"link inside the folder is read",
         [&](const fs::path& f, const fs::path&) {
             write_bytes(f / "real.json", react);
             // A relative target resolves from the link's own folder, so this one stays inside the
             // project.
             symlink_to("real.json", f / "package.json");
         },
         "react"},
        {"requirements linked from outside",
         [](const fs::path& f, const fs::path& o) {
             write_bytes(o / "req.txt", "fastapi\n");
             symlink_to((o / "req.txt").string(), f / "requirements.txt");
         },
         "python"},
        {"source linked from outside",
         [](const fs::path& f, const fs::path& o) {
             // Supplies the "python" result by itself; following the link to ui.py would turn it
             // into "qt".
             write_bytes(f / "setup.py", "");
             write_bytes(o / "ui.py", "import PySide6\n");
             symlink_to((o / "ui.py").string(), f / "ui.py");
         },
         "python"},
    };
    for (const Row& row : rows) {
        TempDir tmp;
        fs::create_directories(tmp / "proj");
        fs::create_directories(tmp / "outside");
        row.setup(tmp / "proj", tmp / "outside");
        ProjectService service;
        EXPECT_EQ(service.detect_project_type(tmp / "proj"), row.expected) << row.name;
    }
}

TEST(ProjectTypeFallbacks, UnknownWithoutAReadableFolder) {
    ProjectService service;
    // With no project open the call without arguments must return a value, not throw.
    EXPECT_EQ(service.detect_project_type(), "unknown");
    EXPECT_EQ(service.detect_project_type(fs::path("/nonexistent/brenvik/folder")), "unknown");
}

TEST(ProjectSummary, WithoutAProject) {
    ProjectService service;
    EXPECT_EQ(service.summarize_project(), "No project is open.");
}

TEST(ProjectSummary, EmptyProject) {
    TempDir tmp;
    ProjectService service;
    service.open_project(tmp.path().string());
    // The root itself is not counted as a folder, and the Config line is absent when no marker
    // exists. The bare "none" means no files at all, unlike "(none)", which counts files without
    // an extension.
    EXPECT_EQ(service.summarize_project(), "Project: " + tmp.path().filename().string() + "\nPath: " +
                                               tmp.path().string() +
                                               "\nType: unknown\nFiles: 0 (in 0 dirs), ~0.00 MB\nFile types: none");
}

TEST(ProjectSummary, CountsFilesFoldersExtensionsAndMarkers) {
    TempDir tmp;
    // The final counts for the listed extensions all differ, so sorting by count leaves no ties
    // among them. The single .c and .json files fall outside the six shown.
    const std::map<std::string, int> per_ext = {{".py", 7}, {".js", 5}, {".txt", 4}, {".c", 1}};
    for (const auto& [ext, n] : per_ext) {
        for (int i = 0; i < n; ++i) {
            write_bytes(tmp / ("src/f" + std::to_string(i) + ext), "x");
        }
    }
    write_bytes(tmp / "README.md", "r");
    write_bytes(tmp / "docs/README.MD", "r");
    write_bytes(tmp / "docs/more/a.md", "r");
    write_bytes(tmp / "docs/more/b.Md", "r");
    write_bytes(tmp / "docs/more/c.md", "r");
    // This file, .bashrc and "trailing." make up the three "(none)" entries: a leading dot or a
    // final dot gives no extension.
    write_bytes(tmp / "Makefile", "m");
    write_bytes(tmp / ".bashrc", "b");
    write_bytes(tmp / "trailing.", "t");
    write_bytes(tmp / "a.tar.gz", "g");
    write_bytes(tmp / "b.tar.gz", "g");
    // Comes to 3145670 bytes; the other counted files add 34, giving 3145704, which rounds to 3.00
    // MB.
    write_bytes(tmp / "package.json", std::string(3 * 1048576 - 60, ' ') + "{}");
    write_bytes(tmp / "node_modules/dep/index.js", "ignored");
    // Ignored names are matched by case: "Build" is counted and lifts .js from 5 to 6, while
    // "build" below is skipped.
    write_bytes(tmp / "Build/out.js", "counted");
    write_bytes(tmp / "src/.DS_Store", "ignored");
    fs::create_directories(tmp / "build");
    symlink_to((tmp / "docs").string(), tmp / "docs_link");  // counted as a folder, not entered

    ProjectService service;
    service.open_project(tmp.path().string());
    const std::string text = service.summarize_project();
    // The 5 folders are src, docs, docs/more, Build and docs_link. The 29 files are 17 in src, 5
    // Markdown, 3 without extension, 2 archives, package.json and Build/out.js.
    const std::string expected_tail =
        "\nType: node\nFiles: 29 (in 5 dirs), ~3.00 MB\n"
        "File types: .py (7), .js (6), .md (5), .txt (4), (none) (3), .gz (2)\n"
        "Config: package.json, README.md";
    // Without this stop, a shorter text would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(text.size(), expected_tail.size());
    EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail) << text;
}

TEST(ProjectSummary, StopsAfterTheFolderThatPassesTwentyThousandFiles) {
    TempDir tmp;
    // All 20001 files sit in one folder, so the limit is passed inside it; the folder is still
    // finished, and "sub" is counted but never entered.
    for (int i = 0; i < 20001; ++i) {
        write_bytes(tmp / ("f" + std::to_string(i)), "");
    }
    write_bytes(tmp / "sub/never_counted.txt", "x");
    ProjectService service;
    service.open_project(tmp.path().string());
    const std::string text = service.summarize_project();
    EXPECT_NE(text.find("\nFiles: 20001 (in 1 dirs), ~0.00 MB\nFile types: (none) (20001)"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace brenvik
