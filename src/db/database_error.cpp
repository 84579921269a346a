/*
 * Classifies a failure by its primary result code, so every extended variant of a constraint or
 * lock error matches too.
 */
#include "db/database_error.h"

#include <sqlite3.h>

namespace brenvik {

DatabaseError::DatabaseError(const std::string& message, int extended_code)
    : Error(message), extended_code_(extended_code) {}

bool DatabaseError::is_constraint() const noexcept { return code() == SQLITE_CONSTRAINT; }

bool DatabaseError::is_busy() const noexcept { return code() == SQLITE_BUSY || code() == SQLITE_LOCKED; }

}  // namespace brenvik
