#pragma once
// The usual stores of keys and credentials a folder may hold when it is a
// home folder (or holds a copy of one): reading them takes the user's leave,
// and the index keeps their contents out.

#include <string_view>

namespace brenvik {

// Whether a project-relative path lies in one of the usual secret stores
// (.ssh/, .gnupg/, .aws/, .config/gcloud/, .netrc, .docker/config.json,
// .kube/config), wherever it sits in the project. A project's own .env
// files are not among them.
bool is_secret_store(std::string_view relative_path);

}  // namespace brenvik
