#pragma once
// The error kinds used inside the services. Boundaries (tool manager, engine,
// window) turn them into values; nothing is thrown into the Qt event loop.

#include <cerrno>
#include <stdexcept>
#include <string>

namespace brenvik {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // Short kind name used where an error is reported as "Kind: message".
    virtual const char* kind() const noexcept { return "Error"; }
};

class InvalidArgumentError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "InvalidArgumentError"; }
};

class TypeError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "TypeError"; }
};

class StateError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "StateError"; }
};

// Errors of the operating system / file system; `code` is the errno value
// when one is known, 0 otherwise.
class OsError : public Error {
public:
    explicit OsError(const std::string& message, int code = 0) : Error(message), code_(code) {}
    const char* kind() const noexcept override { return "OSError"; }
    int code() const noexcept { return code_; }

private:
    int code_;
};

class NotFoundError : public OsError {
public:
    explicit NotFoundError(const std::string& message) : OsError(message, ENOENT) {}
    const char* kind() const noexcept override { return "NotFoundError"; }
};

class AlreadyExistsError : public OsError {
public:
    explicit AlreadyExistsError(const std::string& message) : OsError(message, EEXIST) {}
    const char* kind() const noexcept override { return "AlreadyExistsError"; }
};

class IsADirectoryError : public OsError {
public:
    explicit IsADirectoryError(const std::string& message) : OsError(message, EISDIR) {}
    const char* kind() const noexcept override { return "IsADirectoryError"; }
};

class NotADirectoryError : public OsError {
public:
    explicit NotADirectoryError(const std::string& message) : OsError(message, ENOTDIR) {}
    const char* kind() const noexcept override { return "NotADirectoryError"; }
};

class PermissionError : public OsError {
public:
    explicit PermissionError(const std::string& message) : OsError(message, EACCES) {}
    const char* kind() const noexcept override { return "PermissionError"; }
};

// Throws the OsError subclass that matches `errno_value` (ENOENT gives
// NotFoundError, EACCES/EPERM PermissionError, ...), with `message`.
[[noreturn]] void throw_os_error(int errno_value, const std::string& message);

// "strerror text: path" in the usual form of file-system errors.
std::string os_error_text(int errno_value, const std::string& path);

}  // namespace brenvik
