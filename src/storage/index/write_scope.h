#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::index {

/// One attempt, no back-off: for callers that retry the whole job themselves.
[[nodiscard]] inline sqlite::RetryPolicy single_attempt_policy()
{
    sqlite::RetryPolicy policy;
    policy.attempts = 1;
    return policy;
}

/// True while the connection holds an open transaction (SQLite's autocommit is off).
[[nodiscard]] bool in_transaction(sqlite::Database& db);

/// Runs `body` as one write: inside a savepoint "quiverly_<label>_<n>" when the caller already holds a
/// transaction (the caller's transaction is never committed or rolled back from here), else inside
/// BEGIN IMMEDIATE ... COMMIT with `retry` on a busy database. A failing body rolls back only its own writes.
[[nodiscard]] Result<void> write_scope(sqlite::Database& db,
                                       std::string_view label,
                                       const std::function<void(sqlite::Database&)>& body,
                                       const sqlite::RetryPolicy& retry = single_attempt_policy());

} // namespace qv::storage::index
