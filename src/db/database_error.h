#pragma once
// The one error kind raised by Database: SQLite's extended result code and
// message, so callers can tell a constraint violation from a locked or
// unreadable file.

#include "core/errors.h"

#include <string>

namespace brenvik {

class DatabaseError : public Error {
public:
    DatabaseError(const std::string& message, int extended_code);
    const char* kind() const noexcept override { return "DatabaseError"; }

    // SQLite extended result code (e.g. SQLITE_CONSTRAINT_PRIMARYKEY).
    int extended_code() const noexcept { return extended_code_; }
    // Primary result code (e.g. SQLITE_CONSTRAINT, SQLITE_IOERR, SQLITE_BUSY).
    int code() const noexcept { return extended_code_ & 0xff; }
    bool is_constraint() const noexcept;
    bool is_busy() const noexcept;
    // The file is not a database, or its content is damaged.
    bool is_damage() const noexcept;
    // What went wrong, for a person: "the disk is full", "the folder of the
    // history is read-only", ... or SQLite's own message for anything else.
    std::string problem() const;

private:
    int extended_code_;
};

}  // namespace brenvik
