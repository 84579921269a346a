// The editor and file tree panels on large inputs, offscreen:
//   EditorOpen10MB  opening a 10 MB source file (120-byte lines) in a new editor panel
//                   and painting it once; over the read cap, so it opens read-only
//   FileTreeOpen50k building the tree panel of a 50,000-file project (100 folders of
//                   500 files at the top level), painted once
//   FileTreeFilter50k the first filter over the same project (reads the whole tree),
//                   without the typing pause the panel waits for
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_panels

#include "common/temp_dir.h"
#include "ui/panels/editor/editor_panel.h"
#include "ui/panels/file_tree/file_tree_panel.h"
#include "workspace/project_service.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

using brenvik::EditorPanel;
using brenvik::FileTreePanel;
using brenvik::ProjectService;
using brenvik::testing::TempDir;

struct Project {
    TempDir dir{"bench-panels"};
    ProjectService service{nullptr, dir.path() / ".snapshots"};
};

Project& ten_megabytes() {
    static Project& project = [&]() -> Project& {
        static Project p;
        std::ofstream out(p.dir / "big.cpp", std::ios::binary);
        const std::string line = "    int value_" + std::string(90, 'x') + " = compute(alpha, beta); // note\n";
        for (std::size_t written = 0; written < 10'000'000; written += line.size()) {
            out << line;
        }
        return p;
    }();
    project.service.open_project(project.dir.path().string());
    return project;
}

Project& fifty_thousand() {
    static Project& project = [&]() -> Project& {
        static Project p;
        for (int d = 0; d < 100; ++d) {
            const auto folder = p.dir / ("module" + std::to_string(d));
            std::filesystem::create_directories(folder);
            for (int f = 0; f < 500; ++f) {
                std::ofstream(folder / ("file" + std::to_string(f) + ".py")) << "x = 1\n";
            }
        }
        return p;
    }();
    project.service.open_project(project.dir.path().string());
    return project;
}

void EditorOpen10MB(benchmark::State& state) {
    Project& project = ten_megabytes();
    for (auto _ : state) {
        EditorPanel panel(&project.service);
        panel.resize(1000, 700);
        panel.show();
        panel.open_file("big.cpp");
        panel.repaint();
        benchmark::DoNotOptimize(panel.open_paths());
    }
}
BENCHMARK(EditorOpen10MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void FileTreeOpen50k(benchmark::State& state) {
    Project& project = fifty_thousand();
    for (auto _ : state) {
        FileTreePanel panel(&project.service);
        panel.resize(320, 700);
        panel.show();
        panel.repaint();
    }
}
BENCHMARK(FileTreeOpen50k)->Unit(benchmark::kMillisecond)->Iterations(10);

void FileTreeFilter50k(benchmark::State& state) {
    Project& project = fifty_thousand();
    for (auto _ : state) {
        FileTreePanel panel(&project.service);
        panel.show();
        panel.filter_edit()->setText("file42");
        panel.apply_filter();
        benchmark::DoNotOptimize(panel.filter_view());
    }
}
BENCHMARK(FileTreeFilter50k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
