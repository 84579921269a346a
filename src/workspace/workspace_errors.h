#pragma once
// Error kinds of the project sandbox.

#include "core/errors.h"

namespace brenvik {

// A path escapes, or an operation would damage, the project sandbox.
class SandboxError : public InvalidArgumentError {
public:
    using InvalidArgumentError::InvalidArgumentError;
    const char* kind() const noexcept override { return "SandboxError"; }
};

// An operation needs an open project and none is open.
class ProjectNotOpenError : public StateError {
public:
    ProjectNotOpenError() : StateError("No project is currently open.") {}
    const char* kind() const noexcept override { return "ProjectNotOpenError"; }
};

}  // namespace brenvik
