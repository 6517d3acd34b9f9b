/*
 * Makes a body's writes stand or fall together, whether or not the connection is already in a
 * transaction. Outside one, the body and `retry` go to sqlite::write_transaction; inside one, a
 * savepoint wraps the body and `retry` is not used.
 */
#include "storage/index/write_scope.h"

#include <atomic>
#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

namespace qv::storage::index {

namespace {

std::atomic<unsigned long> g_savepoint_serial{0};

// Savepoint names are built from our own labels only; anything else becomes '_'.
std::string savepoint_name(std::string_view label)
{
    std::string name = "quiverly_";
    for (const char c : label) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        name.push_back(plain ? c : '_');
    }
    // The process-wide serial gives nested scopes with one label different names: the label
    // "add-row" on the first call becomes quiverly_add_row_1.
    name += fmt::format("_{}", ++g_savepoint_serial);
    return name;
}

} // namespace

bool in_transaction(sqlite::Database& db)
{
    return sqlite3_get_autocommit(db.getHandle()) == 0;
}

Result<void> write_scope(sqlite::Database& db,
                         std::string_view label,
                         const std::function<void(sqlite::Database&)>& body,
                         const sqlite::RetryPolicy& retry)
{
    if (!in_transaction(db)) {
        return sqlite::write_transaction(db, body, retry);
    }
    const std::string name = savepoint_name(label);
    try {
        db.exec("SAVEPOINT " + name);
    } catch (const std::exception& e) {
        return Error{ErrorCode::database, e.what()};
    }
    try {
        body(db);
        db.exec("RELEASE " + name);
        return ok_result();
    } catch (const std::exception& e) {
        const Error error = sqlite::to_error(e);
        try {
            // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE must follow
            // to remove it from the caller's transaction.
            db.exec("ROLLBACK TO " + name);
            db.exec("RELEASE " + name);
        } catch (...) {
            // The outer transaction may already be gone (SQLite rolls back on some errors); nothing to undo.
        }
        return error;
    }
}

} // namespace qv::storage::index
