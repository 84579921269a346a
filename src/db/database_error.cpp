/*
 * Classifies a stored SQLite failure and words it for a person. Each answer is based on code(),
 * the low byte, so extended variants of a primary code count alike: SQLITE_IOERR_READ is 266, and
 * 266 & 0xff gives 10, SQLITE_IOERR.
 */
#include "db/database_error.h"

#include <sqlite3.h>

namespace brenvik {

DatabaseError::DatabaseError(const std::string& message, int extended_code)
    : Error(message), extended_code_(extended_code) {}

bool DatabaseError::is_constraint() const noexcept { return code() == SQLITE_CONSTRAINT; }

bool DatabaseError::is_busy() const noexcept { return code() == SQLITE_BUSY || code() == SQLITE_LOCKED; }

bool DatabaseError::is_damage() const noexcept { return code() == SQLITE_CORRUPT || code() == SQLITE_NOTADB; }

// Codes whose cause varies carry SQLite's own message in parentheses; a code without a case
// returns that message alone.
std::string DatabaseError::problem() const {
    switch (code()) {
    case SQLITE_FULL: return "the disk is full";
    case SQLITE_READONLY: return "the history database is read-only";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return "the history database is damaged (" + std::string(what()) + ")";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "the history database is locked by another program";
    case SQLITE_CANTOPEN: return "the history database cannot be opened (" + std::string(what()) + ")";
    case SQLITE_IOERR: return "the disk could not be read or written (" + std::string(what()) + ")";
    default: return what();
    }
}

}  // namespace brenvik
