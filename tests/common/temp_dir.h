#pragma once
// A fresh folder below the system's temporary directory, removed with
// everything in it when the object goes. Shared by every test folder.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace brenvik::testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "brenvik") {
        std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(templ.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + templ);
        }
        // Paths are compared after resolution; the temp folder itself may sit
        // behind a link.
        path_ = std::filesystem::canonical(templ);
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken away its own write permission.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

}  // namespace brenvik::testing
