#pragma once
// The platform's per-user secret store, holding the one API-key entry of the
// application. Availability is decided quickly: no answering service means
// "unavailable", never a long wait.

#include <memory>
#include <optional>
#include <string>

namespace brenvik {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual bool available() = 0;
    // nullopt when there is no entry or the store cannot be read.
    virtual std::optional<std::string> get_api_key() = 0;
    // Returns false when the store could not take the secret.
    virtual bool set_api_key(const std::string& key) = 0;
    virtual bool erase_api_key() = 0;
};

// The store used by Settings::load/save (the system's Secret Service store by
// default). Tests install their own.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

// The Secret Service implementation on libsecret.
std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace brenvik
