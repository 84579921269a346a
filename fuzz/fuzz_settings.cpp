// Loading settings from an arbitrary settings.json: loading never throws, and
// whatever it gives survives its own save form unchanged.

#include "core/credential_store.h"
#include "core/json.h"
#include "core/settings.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace brenvik;
namespace fs = std::filesystem;

namespace {

// No secret store: loading must not reach the session bus from a fuzz loop.
class NoStore final : public CredentialStore {
public:
    bool available() override { return false; }
    std::optional<std::string> get_api_key() override { return std::nullopt; }
    bool set_api_key(const std::string&) override { return false; }
    bool erase_api_key() override { return false; }
};

const Paths& fuzz_paths() {
    static const Paths paths = [] {
        // Memory-backed where possible: loading copies damaged files with fsync.
        std::string pattern = fs::is_directory("/dev/shm") ? "/dev/shm/brenvik-fuzz-settings-XXXXXX"
                                                            : "/tmp/brenvik-fuzz-settings-XXXXXX";
        const char* dir = ::mkdtemp(pattern.data());
        if (dir == nullptr) std::abort();
        Paths p;
        p.app_data_dir = dir;
        return p;
    }();
    return paths;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_credential_store(std::make_shared<NoStore>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Paths& paths = fuzz_paths();
    {
        std::ofstream out(paths.config_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    SettingsLoadReport report;
    const Settings loaded = Settings::load(paths, &report);
    const Json saved = loaded.to_dict();
    FUZZ_CHECK(Settings::from_dict(saved).to_dict() == saved);

    // Damaged copies pile up otherwise.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(paths.app_data_dir, ec)) {
        if (entry.path() != paths.config_path()) fs::remove(entry.path(), ec);
    }
    return 0;
}
