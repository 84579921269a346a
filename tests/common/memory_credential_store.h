#pragma once
// An in-memory credential store, so that tests never touch a keyring; it can
// be told to be unavailable or to refuse the key.

#include "core/credential_store.h"

#include <optional>
#include <string>

namespace brenvik::testing {

class MemoryCredentialStore : public CredentialStore {
public:
    bool is_available = true;
    bool refuses = false;
    std::optional<std::string> entry;

    bool available() override { return is_available; }
    std::optional<std::string> get_api_key() override { return entry; }
    bool set_api_key(const std::string& key) override {
        if (refuses) return false;
        entry = key;
        return true;
    }
    bool erase_api_key() override {
        entry.reset();
        return true;
    }
};

}  // namespace brenvik::testing
