#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sqlite3.h>

namespace qv::file_manager::test {

/// The statement's text with its values bound; nullopt when SQLite cannot expand it.
inline std::optional<std::string> expanded_sql(sqlite3_stmt* statement)
{
    char* sql = sqlite3_expanded_sql(statement);
    if (sql == nullptr)
        return std::nullopt;
    std::string text(sql);
    sqlite3_free(sql);
    return text;
}

/// Hands every statement that any connection opened while it lives starts to `on_statement` (under one
/// lock), through an automatic extension that installs SQLite's statement trace on each new connection.
class StatementTrace
{
public:
    using Callback = std::function<void(sqlite3_stmt* statement, const char* sql)>;

    explicit StatementTrace(Callback on_statement)
    {
        std::lock_guard lock(mutex());
        callback() = std::move(on_statement);
        sqlite3_auto_extension(extension());
    }

    ~StatementTrace()
    {
        sqlite3_cancel_auto_extension(extension());
        std::lock_guard lock(mutex());
        callback() = nullptr;
    }

    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }

    static Callback& callback()
    {
        static Callback c;
        return c;
    }

    static int on_statement(unsigned, void*, void* statement, void* sql)
    {
        std::lock_guard lock(mutex());
        if (callback())
            callback()(static_cast<sqlite3_stmt*>(statement), static_cast<const char*>(sql));
        return 0;
    }

    static int install(sqlite3* db, const char**, const sqlite3_api_routines*)
    {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
        return SQLITE_OK;
    }

    static void (*extension())()
    {
        return reinterpret_cast<void (*)()>(&install); // SQLite's own signature for automatic extensions
    }
};

} // namespace qv::file_manager::test
