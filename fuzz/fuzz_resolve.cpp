// The sandbox gate on arbitrary relative paths in a small tree with links
// that point inside, outside and in a circle: no path ever resolves outside
// the project root.

#include "fuzz_check.h"
#include "workspace/project_service.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace brenvik;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    fs::path outside;
    fs::path root;
    std::unique_ptr<ProjectService> service;
};

Fixture make_fixture() {
    char pattern[] = "/tmp/brenvik-fuzz-resolve-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) std::abort();
    Fixture f;
    f.outside = fs::path(dir);
    f.root = f.outside / "project";
    fs::create_directories(f.root / "src" / "deep");
    fs::create_directories(f.outside / "secret");
    std::ofstream(f.root / "src" / "main.py") << "print('hi')\n";
    std::ofstream(f.outside / "secret" / "key.txt") << "secret\n";
    fs::create_directory_symlink("deep", f.root / "src" / "inside_link");
    fs::create_directory_symlink("../../secret", f.root / "src" / "escape_link");
    fs::create_directory_symlink("/etc", f.root / "etc_link");
    fs::create_symlink("loop_b", f.root / "loop_a");
    fs::create_symlink("loop_a", f.root / "loop_b");
    f.service = std::make_unique<ProjectService>(nullptr, f.outside / "snapshots");
    f.service->open_project(f.root.string());
    f.root = fs::canonical(f.root);
    return f;
}

bool inside(const fs::path& root, const fs::path& path) {
    const std::string r = root.string(), p = path.lexically_normal().string();
    return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture = make_fixture();
    const std::string rel(reinterpret_cast<const char*>(data), size);
    fs::path resolved;
    try {
        resolved = fixture.service->resolve(rel);
    } catch (const std::exception&) {
        return 0;  // refused: fine
    }
    FUZZ_CHECK(inside(fixture.root, resolved));
    // Where the path exists, what it really names is inside too.
    std::error_code ec;
    const fs::path real = fs::canonical(resolved, ec);
    FUZZ_CHECK(ec || inside(fixture.root, real));
    return 0;
}
