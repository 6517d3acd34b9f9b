#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/blocking_check.h"
#include "base/python_forms.h"
#include "base/result.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/reader_cache.h"

// What every bot-database operation of the user, payment and notice stores shares: the bootstrap, the
// process lock held while its connection is in use, failures as Results, rows as dictionaries.
namespace qv::storage::bot::detail {

/// A refusal of the operation with its own text (a bad argument, a missing admin): thrown inside a body,
/// returned as its Error.
class StoreRefusal final : public std::runtime_error
{
public:
    StoreRefusal(ErrorCode code, const std::string& message)
        : std::runtime_error(message)
        , m_code(code)
    {}

    [[nodiscard]] ErrorCode code() const { return m_code; }

private:
    ErrorCode m_code;
};

[[nodiscard]] inline Error error_of(const std::exception& e)
{
    if (const auto* refusal = dynamic_cast<const StoreRefusal*>(&e))
        return {refusal->code(), refusal->what()};
    if (const auto* abort = dynamic_cast<const ErrorException*>(&e))
        return abort->error();
    if (sqlite::is_busy_error(e))
        return {ErrorCode::busy, e.what()};
    if (dynamic_cast<const SQLite::Exception*>(&e) != nullptr)
        return {ErrorCode::database, e.what()};
    return {ErrorCode::unknown, e.what()};
}

enum class Lock
{
    process, // DB_LOCK from before the connection opens until it is closed
    none,
};

/// The connection of one operation: this thread's kept connection to the bot database
/// (storage/sqlite/reader_cache.h), which spares each call the open, the schema parse and the checkpoint
/// of the last close; a new one for an operation called while another of this thread uses the kept one.
/// When the use ends nothing stays open on the kept connection: a transaction left open is rolled back,
/// as closing would have discarded it, and a connection whose operation failed is closed.
class OperationDb final
{
public:
    [[nodiscard]] static Result<OperationDb> open();

    OperationDb(OperationDb&& other) noexcept;
    OperationDb& operator=(OperationDb&&) = delete;
    OperationDb(const OperationDb&) = delete;
    OperationDb& operator=(const OperationDb&) = delete;
    ~OperationDb();

    [[nodiscard]] sqlite::Database& db() const { return *m_db; }

    [[nodiscard]] const std::shared_ptr<sqlite::Database>& shared() const { return m_db; }

    /// The operation failed on it: the kept connection is closed when the use ends.
    void failed() { m_failed = true; }

private:
    OperationDb() = default;

    std::shared_ptr<sqlite::Database> m_db;
    std::filesystem::path m_file; // the kept connection's file; empty for a connection of its own
    bool m_failed = false;
};

/// Runs body(db) on the operation's bootstrapped connection; any exception becomes the Result's Error.
template <class F>
auto store_call(const char* what, F&& body, Lock lock = Lock::process)
    -> Result<std::invoke_result_t<F, sqlite::Database&>>
{
    using T = std::invoke_result_t<F, sqlite::Database&>;
    assert_may_block(what);
    try {
        if (auto ready = create_tables(); !ready.ok())
            return ready.error();
        std::unique_lock<std::recursive_mutex> guard(DB_LOCK, std::defer_lock);
        if (lock == Lock::process)
            guard.lock();
        auto opened = OperationDb::open();
        if (!opened.ok())
            return opened.error();
        auto use = std::move(opened).value();
        try {
            if constexpr (std::is_void_v<T>) {
                body(use.db());
                return ok_result();
            } else {
                return body(use.db());
            }
        } catch (...) {
            use.failed();
            throw;
        }
    } catch (const std::exception& e) {
        return error_of(e);
    }
}

/// The current row, every column under its name, with its stored type (NULL as null).
[[nodiscard]] inline nlohmann::ordered_json row_json(SQLite::Statement& query)
{
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    for (int i = 0; i < query.getColumnCount(); ++i) {
        const auto column = query.getColumn(i);
        const std::string name = query.getColumnName(i);
        if (column.isNull())
            row[name] = nullptr;
        else if (column.isInteger())
            row[name] = column.getInt64();
        else if (column.isFloat())
            row[name] = column.getDouble();
        else
            row[name] = column.getString();
    }
    return row;
}

/// Binds a JSON value (null, integer, number, text) to a parameter.
inline void bind_json(SQLite::Statement& query, int index, const nlohmann::ordered_json& value)
{
    if (value.is_null())
        query.bind(index);
    else if (value.is_boolean())
        query.bind(index, value.get<bool>() ? 1 : 0);
    else if (value.is_number_integer())
        query.bind(index, value.get<std::int64_t>());
    else if (value.is_number())
        query.bind(index, value.get<double>());
    else
        query.bind(index, value.get<std::string>());
}

/// UTC now as the stores write it: naive ISO text with six fraction digits.
[[nodiscard]] inline std::string now_micro()
{
    return pyforms::iso_micro(std::chrono::system_clock::now());
}

[[nodiscard]] inline std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

/// BEGIN IMMEDIATE ... COMMIT, rolled back when the scope ends first.
class ImmediateTransaction final
{
public:
    /// Inside a transaction already open (in_one_commit), a savepoint of it.
    explicit ImmediateTransaction(sqlite::Database& db)
        : m_db(db)
        , m_nested(sqlite3_get_autocommit(db.getHandle()) == 0)
    {
        m_db.exec(m_nested ? "SAVEPOINT qv_operation" : "BEGIN IMMEDIATE");
    }

    ~ImmediateTransaction()
    {
        if (!m_done) {
            try {
                m_db.exec(m_nested ? "ROLLBACK TO qv_operation; RELEASE qv_operation" : "ROLLBACK");
            } catch (...) { // NOLINT(bugprone-empty-catch): the failure that ended the scope is reported
            }
        }
    }

    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;

    void commit()
    {
        m_db.exec(m_nested ? "RELEASE qv_operation" : "COMMIT");
        m_done = true;
    }

private:
    sqlite::Database& m_db;
    bool m_nested;
    bool m_done = false;
};

} // namespace qv::storage::bot::detail
