/*
 * Puts files, folders and symbolic links on the real disk for tests, creating missing parent
 * folders first, and reads files back byte for byte. A global test environment, registered during
 * static initialisation, supplies the Qt application object before the first test.
 */
#pragma once
// Real temporary folders for the workspace tests, and the Qt application
// object the signal tests need.

#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

namespace brenvik::test {

namespace fs = std::filesystem;

using brenvik::testing::TempDir;

inline void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void symlink_to(const std::string& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// One QCoreApplication for the whole test program.
class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (QCoreApplication::instance() == nullptr) {
            // QCoreApplication keeps referring to argc and argv after construction, so they are
            // static and outlive it.
            static int argc = 1;
            static char name[] = "workspace_test";
            static char* argv[] = {name, nullptr};
            app_ = std::make_unique<QCoreApplication>(argc, argv);
        }
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QCoreApplication> app_;
};

// GoogleTest owns and deletes the environment. As an inline variable this registers once per
// program, however many sources include the header.
inline const bool qt_app_registered = (::testing::AddGlobalTestEnvironment(new QtAppEnvironment), true);

}  // namespace brenvik::test
