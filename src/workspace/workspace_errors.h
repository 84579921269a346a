#pragma once
// Error kinds of the project sandbox.

#include "core/errors.h"

#include <cstdint>
#include <string>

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
    explicit ProjectNotOpenError(const std::string& message = "No project is currently open.")
        : StateError(message) {}
    const char* kind() const noexcept override { return "ProjectNotOpenError"; }
};

// A file is bigger than an operation allows; nothing was read.
class FileTooLargeError : public InvalidArgumentError {
public:
    FileTooLargeError(const std::string& path, std::int64_t size, std::int64_t limit)
        : InvalidArgumentError("File too large: " + path + " is " + std::to_string(size) + " bytes, the limit is " +
                               std::to_string(limit) + " bytes"),
          size_(size),
          limit_(limit) {}
    const char* kind() const noexcept override { return "FileTooLargeError"; }
    std::int64_t size() const { return size_; }
    std::int64_t limit() const { return limit_; }

private:
    std::int64_t size_;
    std::int64_t limit_;
};

}  // namespace brenvik
