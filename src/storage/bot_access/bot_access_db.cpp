#include "storage/bot_access/bot_access_db.h"

#include <algorithm>
#include <mutex>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/time_format.h"
#include "storage/bot_access/channel_access_table.h"
#include "storage/bot_access/scheduler_schema.h"
#include "storage/data_root.h"
#include "storage/settings/settings_constants.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/busy_policy.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::bot_access {

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultBusyRetries = 7;
constexpr int kMinBusyRetries = 3;
constexpr int kMaxBusyRetries = 1000;
constexpr auto kFirstBusyDelay = std::chrono::milliseconds(250);
constexpr auto kMaxBusyDelay = std::chrono::milliseconds(8000);

/// One part of the file's schema: whether it is complete, and how to complete it (idempotent).
struct SchemaPart
{
    bool (*complete)(sqlite::Database&);
    void (*apply)(sqlite::Database&, const Clock&);
};

constexpr SchemaPart kSchemaParts[] = {
    {channel_access_schema_complete,
     [](sqlite::Database& db, const Clock&) {
         apply_channel_access_schema(db);
     }},
    {scheduler_schema_complete, apply_scheduler_schema},
};

auto logger()
{
    return qv::log::get("bot_access_db");
}

bool schema_complete(sqlite::Database& db)
{
    if (db.execAndGet("PRAGMA user_version").getInt() < BOT_ACCESS_SCHEMA_VERSION)
        return false;
    return std::all_of(std::begin(kSchemaParts), std::end(kSchemaParts), [&](const SchemaPart& part) {
        return part.complete(db);
    });
}

/// Completes the schema on an open connection; reads only when nothing is missing.
Result<void> ensure_schema(sqlite::Database& db, const Clock& clock)
{
    try {
        if (schema_complete(db))
            return ok_result();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    sqlite::RetryPolicy once;
    once.attempts = 1; // the caller's busy retry repeats the whole operation
    return sqlite::write_transaction(
        db,
        [&clock](sqlite::Database& tx) {
            for (const auto& part : kSchemaParts)
                part.apply(tx, clock);
            if (tx.execAndGet("PRAGMA user_version").getInt() < BOT_ACCESS_SCHEMA_VERSION)
                tx.exec("PRAGMA user_version = " + std::to_string(BOT_ACCESS_SCHEMA_VERSION));
        },
        once);
}

} // namespace

int SQLITE_BUSY_RETRIES()
{
    static const int retries = static_cast<int>(
        env_int("QUIVERLY_SQLITE_BUSY_RETRIES", kDefaultBusyRetries, kMinBusyRetries, kMaxBusyRetries));
    return retries;
}

int SQLITE_BUSY_TIMEOUT_MS()
{
    return sqlite::default_busy_timeout_ms();
}

namespace {

sqlite::RetryPolicy bot_access_retry(std::string_view label, int attempts, const BlockingSleep& sleep)
{
    sqlite::RetryPolicy retry;
    retry.attempts = std::max(1, attempts);
    retry.first_delay = kFirstBusyDelay;
    retry.max_delay = kMaxBusyDelay;
    retry.sleep = sleep;
    retry.on_busy = [label = std::string(label), policy = retry](int attempt, const std::string& message) {
        if (attempt >= policy.attempts)
            return;
        logger()->warn("{}: bot_access.db occupato, retry {}/{} tra {:.2f}s ({})",
                       label,
                       attempt + 1,
                       policy.attempts,
                       std::chrono::duration<double>(policy.delay_after(attempt)).count(),
                       message);
    };
    return retry;
}

} // namespace

std::chrono::milliseconds busy_retry_delay(int failed_attempt)
{
    return bot_access_retry({}, 1, {}).delay_after(failed_attempt + 1);
}

Result<void> run_with_busy_retry(std::string_view label,
                                 int attempts,
                                 const BlockingSleep& sleep,
                                 const std::function<Result<void>()>& operation)
{
    return sqlite::retry_while_busy<void>(bot_access_retry(label, attempts, sleep), operation);
}

std::string now_iso(const Clock& clock)
{
    return format_local_time(clock.system_now(), "%Y-%m-%d %H:%M:%S");
}

fs::path bot_access_db_path()
{
    return settings::root_dir_folder(kFileName) / kFileName;
}

BotAccessDb::BotAccessDb()
    : BotAccessDb(bot_access_db_path())
{}

struct BotAccessDb::KeepOpen
{
    std::mutex mutex;
    sqlite::KeepOpen db;
};

BotAccessDb::BotAccessDb(fs::path file, Clock& clock)
    : m_file(std::move(file))
    , m_clock(&clock)
    , m_keep_open(std::make_shared<KeepOpen>())
{}

namespace {

sqlite::OpenOptions access_options()
{
    sqlite::OpenOptions options;
    options.wal = true;
    options.foreign_keys = true;
    // With the log, NORMAL never corrupts the file; a power cut may only drop the last commits (leases and
    // cooldowns of processes that died with it). FULL would sync the log at every lease.
    options.synchronous = "NORMAL";
    return options;
}

} // namespace

Result<std::unique_ptr<sqlite::Database>> BotAccessDb::connect_bot_access_db() const
{
    const auto options = access_options();
    QV_TRY(auto db, sqlite::open(m_file, options));
    {
        // One idle connection stays open for the life of this handle and its copies: otherwise the close
        // of each operation's connection, being the last one, checkpoints and deletes the log, and the next
        // open rebuilds its index, which costs a lease many times a bare transaction.
        std::lock_guard lock(m_keep_open->mutex);
        if (!m_keep_open->db.held())
            if (auto keeper = sqlite::KeepOpen::open(m_file, options); keeper.ok())
                m_keep_open->db = std::move(*keeper);
    }
    try {
        db->exec("PRAGMA temp_store=MEMORY");
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return db;
}

Result<void> BotAccessDb::init_bot_access_db() const
{
    return run_with_busy_retry("init_bot_access_db", SQLITE_BUSY_RETRIES(), m_sleep, [&]() -> Result<void> {
        return on_checked_connection([](sqlite::Database&) { return ok_result(); });
    });
}

Result<void> BotAccessDb::write(std::string_view label,
                                const std::function<void(sqlite::Database&)>& body) const
{
    return run_with_busy_retry(label, SQLITE_BUSY_RETRIES(), m_sleep, [&]() -> Result<void> {
        return on_checked_connection([&](sqlite::Database& db) {
            sqlite::RetryPolicy once;
            once.attempts = 1;
            return sqlite::write_transaction(db, body, once);
        });
    });
}

Result<void> BotAccessDb::read(std::string_view label,
                               const std::function<void(sqlite::Database&)>& body) const
{
    return run_with_busy_retry(label, SQLITE_BUSY_RETRIES(), m_sleep, [&]() -> Result<void> {
        return on_checked_connection([&](sqlite::Database& db) {
            body(db);
            return ok_result();
        });
    });
}

Result<void>
BotAccessDb::on_checked_connection(const std::function<Result<void>(sqlite::Database&)>& use) const
{
    // Scheduler calls come with every streamed chunk: the thread's kept connection spares the open, the
    // schema parse and the schema check of a fresh one.
    QV_TRY(const auto kept, sqlite::thread_reader(m_file, access_options()));
    auto& db = *kept.db;
    if (!kept.opened_now && sqlite3_get_autocommit(db.getHandle()) == 0) {
        // An outer operation of this thread is inside its transaction on the kept connection (a call made
        // from a body): this one gets a connection of its own, as it would from another thread.
        QV_TRY(auto own, connect_bot_access_db());
        QV_TRY_VOID(ensure_schema(*own, *m_clock));
        try {
            return use(*own);
        } catch (const std::exception& e) {
            return sqlite::to_error(e);
        }
    }
    Result<void> outcome = ok_result();
    try {
        // Schema changes are additive and made through this store, so a connection checked once stays good
        // while the path names its file. A replaced, moved or removed file gets a new connection, checked
        // again: the kept one holds its file open, so no new file can take over its device and inode.
        if (kept.opened_now) {
            db.exec("PRAGMA temp_store=MEMORY");
            outcome = ensure_schema(db, *m_clock);
        }
        if (outcome.ok())
            outcome = use(db);
    } catch (const std::exception& e) {
        outcome = sqlite::to_error(e);
    }
    if (!outcome.ok())
        sqlite::drop_thread_reader(m_file); // the next try opens afresh and checks again
    return outcome;
}

} // namespace qv::storage::bot_access
