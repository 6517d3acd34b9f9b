/*
 * Maps SQLite codes, errno values and Error codes onto a few failure kinds, and kinds back to an
 * ErrorCode. Exceptions are recognised by dynamic type, then by number. Kind to code and back
 * gives the same kind, which the busy retry relies on when it classifies an Error made by
 * to_error.
 */
#include "storage/sqlite/failure.h"

#include <system_error>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

namespace qv::storage::sqlite {

FailureKind classify_result_code(int code)
{
    // Drops the extended part: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is 5, SQLITE_BUSY.
    switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return FailureKind::damaged;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
        return FailureKind::busy;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_AUTH:
    case SQLITE_NOLFS:
        return FailureKind::access;
    default:
        return FailureKind::other;
    }
}

FailureKind classify_errno(int error_number)
{
    return error_number == 0 ? FailureKind::other : FailureKind::access;
}

FailureKind classify(const std::exception& error)
{
    if (const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&error)) {
        const int code = sqlite_error->getExtendedErrorCode();
        // Falls back to the plain code when no positive extended one exists; -1 masks to 255 and
        // ends as other.
        return classify_result_code(code > 0 ? code : sqlite_error->getErrorCode());
    }
    if (const auto* abort = dynamic_cast<const TransactionAbort*>(&error))
        return classify(abort->error());
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& ec = system->code();
        // Only these two categories carry system error numbers; a value from another category
        // would be misread as errno.
        return ec.category() == std::generic_category() || ec.category() == std::system_category()
                   ? classify_errno(ec.value())
                   : FailureKind::other;
    }
    return FailureKind::other;
}

FailureKind classify(const Error& error)
{
    switch (error.code) {
    case ErrorCode::corrupt:
        return FailureKind::damaged;
    case ErrorCode::busy:
        return FailureKind::busy;
    case ErrorCode::io:
    case ErrorCode::permission_denied:
    case ErrorCode::unavailable:
        return FailureKind::access;
    default:
        return FailureKind::other;
    }
}

ErrorCode error_code_for(FailureKind kind)
{
    switch (kind) {
    case FailureKind::damaged:
        return ErrorCode::corrupt;
    case FailureKind::busy:
        return ErrorCode::busy;
    case FailureKind::access:
        return ErrorCode::io;
    case FailureKind::other:
        break;
    }
    // Outside the switch, so a compiler can warn when a new kind has no case.
    return ErrorCode::database;
}

Error to_error(const std::exception& error)
{
    // Returned whole, so a code such as not_found is not flattened to database.
    if (const auto* abort = dynamic_cast<const TransactionAbort*>(&error))
        return abort->error();
    return Error(error_code_for(classify(error)), error.what());
}

} // namespace qv::storage::sqlite
