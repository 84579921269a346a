/*
 * Checks which relative paths is_secret_store accepts as credential files, both at the top level
 * and below other folders.
 */
#include "workspace/secret_stores.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

TEST(SecretStores, UsualPlacesWhereverTheyLie) {
    for (const char* path : {".ssh/id_rsa", ".ssh/config", "home/me/.ssh/known_hosts", ".gnupg/pubring.kbx",
                             ".aws/credentials", ".config/gcloud/application_default_credentials.json", ".netrc",
                             "backup/.netrc", ".docker/config.json", ".kube/config", "./.ssh/id_ed25519"}) {
        EXPECT_TRUE(is_secret_store(path)) << path;
    }
    // Near misses: a bare directory such as .ssh is refused, and so is .kube/config.d/x, which
    // merely begins like .kube/config.
    for (const char* path : {".env", ".env.local", "src/ssh.py", "docs/.ssh.md", ".ssh", ".config/app.json",
                             ".docker/Dockerfile", ".kube/config.d/x", "netrc", ".config/gcloud"}) {
        EXPECT_FALSE(is_secret_store(path)) << path;
    }
}

}  // namespace
}  // namespace brenvik
