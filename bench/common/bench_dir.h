#pragma once
// A fresh folder for a benchmark's files, below BRENVIK_BENCH_DIR when set
// (to measure another disk), else below the system's temporary folder. The
// caller removes it.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <stdlib.h>

inline std::filesystem::path make_bench_dir() {
    const char* env = std::getenv("BRENVIK_BENCH_DIR");
    const std::filesystem::path parent =
        env != nullptr && *env != '\0' ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
    std::string templ = (parent / "brenvik-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::canonical(templ);
}
