#pragma once
// Internals of the command sandbox that its tests reach.

#include <optional>
#include <string>

namespace brenvik::detail {

// What the machine says about user namespaces when a trial sandbox failed.
struct SandboxHostFacts {
    std::optional<long> unprivileged_userns_clone;  // kernel.unprivileged_userns_clone
    std::optional<long> max_user_namespaces;        // user.max_user_namespaces
    std::optional<long> apparmor_restrict;          // kernel.apparmor_restrict_unprivileged_userns
    bool in_container = false;
    std::string bwrap_error;  // the first line bwrap wrote, or how it ended
};

// Why the trial failed, in the user's words.
std::string sandbox_failure_reason(const SandboxHostFacts& facts);

}  // namespace brenvik::detail
