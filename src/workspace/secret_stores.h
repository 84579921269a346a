#pragma once
// The usual stores of keys and credentials a folder may hold when it is a
// home folder (or holds a copy of one): reading them takes the user's leave,
// and the index keeps their contents out.

#include <array>
#include <string_view>

namespace brenvik {

// Whether a project-relative path lies in one of the usual secret stores
// (.ssh/, .gnupg/, .aws/, .config/gcloud/, .netrc, .docker/config.json,
// .kube/config), wherever it sits in the project. A project's own .env
// files are not among them.
bool is_secret_store(std::string_view relative_path);

// Those stores as they sit in a home folder, with the desktop keyring's
// folder: what a confined command must not read.
inline constexpr std::array<std::string_view, 8> HOME_SECRET_STORES{
    ".ssh", ".gnupg", ".aws", ".config/gcloud", ".netrc", ".docker", ".kube", ".local/share/keyrings"};

}  // namespace brenvik
