#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::bot_access {

// `bot_access.db`: the bot permission registry's table and, beside it, the bot scheduler's tables.
// Every operation runs on its thread's kept connection (storage/sqlite/reader_cache.h), whose schema is
// checked once, when it opens; every write batch is one BEGIN IMMEDIATE transaction, repeated whole on a
// busy database.

inline constexpr const char* kFileName = "bot_access.db";
inline constexpr int BOT_ACCESS_SCHEMA_VERSION = 1;

/// QUIVERLY_SQLITE_BUSY_RETRIES (default 7, at least 3); read once.
[[nodiscard]] int SQLITE_BUSY_RETRIES();
/// QUIVERLY_SQLITE_BUSY_TIMEOUT_MS (default 60000, at least 30000), as the SQLite factory applies it.
[[nodiscard]] int SQLITE_BUSY_TIMEOUT_MS();

/// The pause after the n-th (0-based) busy attempt: min(8, 0.25 x 2^n) seconds.
[[nodiscard]] std::chrono::milliseconds busy_retry_delay(int failed_attempt);

/// How a blocking busy retry waits; tests replace it.
using BlockingSleep = std::function<void(std::chrono::milliseconds)>;

/// Runs `operation` up to `attempts` times (at least once) while it fails with ErrorCode::busy, waiting
/// busy_retry_delay between attempts and logging "<label>: bot_access.db occupato, retry ..." before
/// each wait. Any other error, or a busy one on the last attempt, is returned.
[[nodiscard]] Result<void> run_with_busy_retry(std::string_view label,
                                               int attempts,
                                               const BlockingSleep& sleep,
                                               const std::function<Result<void>()>& operation);

/// Local time "%Y-%m-%d %H:%M:%S".
[[nodiscard]] std::string now_iso(const Clock& clock);

/// `<data root>/bot_access.db`: the setting ROOT_DIR, else the start-up constant ROOT_DIR, else the
/// current folder; `~` expanded, made absolute, the folder created.
[[nodiscard]] std::filesystem::path bot_access_db_path();

/// Where the registry lives and what it runs on. Cheap to copy; each call runs on its thread's kept
/// connection to the file (a call made inside another's transaction on a connection of its own), and one
/// idle connection, shared by the copies, keeps the file's log open between calls.
/// Thread: any.
class BotAccessDb
{
public:
    /// The process's file (bot_access_db_path, resolved now) on the system clock.
    BotAccessDb();
    explicit BotAccessDb(std::filesystem::path file, Clock& clock = system_clock());

    [[nodiscard]] const std::filesystem::path& file() const { return m_file; }

    [[nodiscard]] Clock& clock() const { return *m_clock; }

    /// A new connection: busy timeout, WAL, temp_store=MEMORY, foreign keys.
    [[nodiscard]] Result<std::unique_ptr<sqlite::Database>> connect_bot_access_db() const;

    /// Creates or completes the schema (tables, indexes, added columns, user_version), with busy retry.
    /// A complete schema is only read, so a current file takes no write lock here; on a connection
    /// already checked for this very file, nothing is read.
    [[nodiscard]] Result<void> init_bot_access_db() const;

    /// init, then `body` inside one BEGIN IMMEDIATE transaction on the same connection; a busy database
    /// repeats the whole transaction (body must be repeatable). `label` names the operation in logs.
    [[nodiscard]] Result<void> write(std::string_view label,
                                     const std::function<void(sqlite::Database&)>& body) const;

    /// init, then `body` on the same connection outside a transaction; repeated like write (body must be
    /// repeatable).
    [[nodiscard]] Result<void> read(std::string_view label,
                                    const std::function<void(sqlite::Database&)>& body) const;

    /// Replaces the blocking wait of the busy retry (tests).
    void set_busy_sleep(BlockingSleep sleep) { m_sleep = std::move(sleep); }

private:
    struct KeepOpen;

    /// `use` on this thread's checked connection; a failure closes it, so the next call checks afresh.
    [[nodiscard]] Result<void>
    on_checked_connection(const std::function<Result<void>(sqlite::Database&)>& use) const;

    std::filesystem::path m_file;
    Clock* m_clock;
    BlockingSleep m_sleep;
    std::shared_ptr<KeepOpen> m_keep_open;
};

} // namespace qv::storage::bot_access
