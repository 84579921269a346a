/*
 * Turns errno values into typed exceptions and readable messages.
 */
#include "core/errors.h"

#include <cerrno>
#include <cstring>

namespace brenvik {

void throw_os_error(int errno_value, const std::string& message) {
    switch (errno_value) {
    case ENOENT:
        throw NotFoundError(message);
    // The subclasses set their own code, so ENOTEMPTY is reported as EEXIST and, below, EPERM as
    // EACCES. Only the default case keeps the number it was given.
    case EEXIST:
    case ENOTEMPTY:
        throw AlreadyExistsError(message);
    case EISDIR:
        throw IsADirectoryError(message);
    case ENOTDIR:
        throw NotADirectoryError(message);
    case EACCES:
    case EPERM:
        throw PermissionError(message);
    default:
        throw OsError(message, errno_value);
    }
}

std::string os_error_text(int errno_value, const std::string& path) {
    std::string text = std::strerror(errno_value);
    if (!path.empty()) {
        text += ": '" + path + "'";
    }
    return text;
}

}  // namespace brenvik
