#pragma once
// The one secret filter: every text that goes to a log, an error message or
// the model passes through redact first.

#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// Masks each given secret (empty ones skipped) as "***", then every
// keyword/value secret pair as "<keyword>=***", then credentials still
// visible after an HTTP authorization scheme word or in a quoted JSON-style
// key/value pair.
std::string redact(std::string_view text, const std::vector<std::string>& secrets = {});

// Only the given secrets (empty ones skipped), each occurrence as "***":
// for texts whose keyword/value pairs must stay as they are, such as the
// content of a file.
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace brenvik
