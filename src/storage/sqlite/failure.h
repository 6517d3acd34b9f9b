#pragma once

#include <exception>
#include <stdexcept>

#include "base/result.h"

// The one reading of what a failed database or file operation means for the data, taken from SQLite's
// result codes and the system's error numbers, never from message text (texts vary by version and
// language, and a path can contain any word).
namespace qv::storage::sqlite {

enum class FailureKind
{
    damaged, // SQLITE_CORRUPT, SQLITE_NOTADB: the file's content is broken; the only kind that quarantines
    busy,    // SQLITE_BUSY, SQLITE_LOCKED, SQLITE_PROTOCOL: another connection holds it now; worth a retry
    access,  // cannot be opened, read or written now (rights, read-only, I/O, full disk, memory, any errno)
    other,   // anything else: a schema mismatch, a constraint, a misuse
};

/// By the primary part of a (possibly extended) SQLite result code.
[[nodiscard]] FailureKind classify_result_code(int code);
/// A system error number of a file operation: 0 is other, every other number access (never damaged:
/// an I/O error or a stale handle says nothing about the bytes of the file).
[[nodiscard]] FailureKind classify_errno(int error_number);
/// SQLite::Exception by its code, std::system_error (filesystem errors included) by its errno,
/// TransactionAbort by its Error's code; anything else is other.
[[nodiscard]] FailureKind classify(const std::exception& error);
/// An Error by its code: corrupt is damaged, busy is busy, io / permission_denied / unavailable access.
[[nodiscard]] FailureKind classify(const Error& error);

/// The ErrorCode of a failure kind, as the stores report it.
[[nodiscard]] ErrorCode error_code_for(FailureKind kind);
/// The Error of an exception: its kind's code and its text.
[[nodiscard]] Error to_error(const std::exception& error);

/// Thrown inside a write transaction's body to end it with an Error: write_transaction rolls back and
/// returns that Error as it is (and runs the body again when its code is busy).
class TransactionAbort final : public std::runtime_error
{
public:
    explicit TransactionAbort(Error error)
        : std::runtime_error(error.message)
        , m_error(std::move(error))
    {}

    [[nodiscard]] const Error& error() const { return m_error; }

private:
    Error m_error;
};

} // namespace qv::storage::sqlite
