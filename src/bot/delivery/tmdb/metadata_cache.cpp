/*
 * Keeps TMDB answers, misses included, in a SQLite table with one row per key hash. Each read,
 * write or count opens its own connection through `connect`, and the mutex guards only the state
 * shared between calls: whether the table was prepared and when it was last trimmed. Errors inside
 * these operations are logged at debug level and look like an absent entry, so the caller goes on
 * without the file.
 */
#include "bot/delivery/tmdb/metadata_cache.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "storage/data_root.h"
#include "storage/sqlite/connection.h"

namespace qv::bot::tmdb {

namespace {

auto logger()
{
    return log::get("bot.tmdb");
}

constexpr double kLockWaitSeconds = 5.0;
constexpr auto kTrimInterval = std::chrono::hours(24);

void private_mode(const std::filesystem::path& path, mode_t mode)
{
    (void)::chmod(path.c_str(), mode); // a failure is ignored: the file works all the same
}

} // namespace

// Owns the database handle for one operation; the file closes when the caller's local goes out of
// scope.
struct MetadataCache::Connection
{
    std::unique_ptr<SQLite::Database> db;
};

// The parts are written as a JSON array before hashing, which keeps their borders: "a", "bc" and
// "ab", "c" give different texts and so different keys. Changing the order or the form of the
// parts makes stored rows unreachable.
std::string cache_key_hash(const std::vector<std::string>& key)
{
    const auto text = json::write(nlohmann::json(key), json::compact());
    return crypto::to_hex(crypto::sha256(text));
}

std::optional<std::filesystem::path> cache_data_root_from_env()
{
    auto root = storage::named_data_root(storage::DataRootInputs{});
    if (!root)
        return std::nullopt;
    return storage::resolved_path(*root);
}

MetadataCache::MetadataCache(std::optional<std::filesystem::path> data_root)
{
    // Without a data root `m_file` stays empty, and every operation then ends early in `connect`.
    if (data_root)
        m_file = *data_root / "plugin" / "bot" / kMetadataCacheFileName;
}

// Returns nullopt both when there is nothing to open and when opening fails. Only a write may
// create the folder, the file and the table; a read takes them as they are.
std::optional<MetadataCache::Connection> MetadataCache::connect(bool for_write)
{
    if (!m_file)
        return std::nullopt;
    try {
        const auto folder = m_file->parent_path();
        std::error_code ec;
        if (!for_write && !std::filesystem::exists(*m_file, ec))
            return std::nullopt; // nothing stored yet: a read makes no file
        if (for_write) {
            // The folder must exist before the open, because SQLite creates a database file but
            // not its parent directories.
            if (auto made = ensure_directory(folder, kPrivateDirMode); !made.ok())
                throw std::runtime_error(made.error().message);
            private_mode(folder, 0700);
        }
        storage::sqlite::OpenOptions options;
        options.wal = true;
        options.lock_wait_seconds = kLockWaitSeconds; // busy_timeout 5000 ms
        options.no_follow = true;
        options.create = for_write;
        auto opened = storage::sqlite::open(*m_file, options);
        if (!opened.ok())
            throw std::runtime_error(opened.error().message);
        Connection connection{std::move(opened).value()};
        if (for_write) {
            // The table is prepared once per cache object. The flag is set after both statements
            // succeed, so a failure here leaves the work to the next write.
            std::lock_guard lock(m_mutex);
            if (!m_ready) {
                connection.db->exec(
                    "CREATE TABLE IF NOT EXISTS tmdb_metadata_cache ("
                    "cache_key TEXT PRIMARY KEY, fetched_at REAL NOT NULL, payload_json TEXT, "
                    "is_miss INTEGER NOT NULL DEFAULT 0, "
                    "schema_version INTEGER NOT NULL DEFAULT 1)");
                connection.db->exec("CREATE INDEX IF NOT EXISTS idx_tmdb_metadata_cache_fetched "
                                    "ON tmdb_metadata_cache(fetched_at)");
                m_ready = true;
            }
            // Done after the open, when a newly created file is there to receive the mode.
            private_mode(*m_file, 0600);
        }
        return connection;
    } catch (const std::exception& e) {
        logger()->debug("Cache metadata TMDB persistente non disponibile: {}", e.what());
        return std::nullopt;
    }
}

// Also cleans up: a row that is too old or has another schema version is deleted on sight and
// reported as absent.
std::optional<MetadataCache::Hit> MetadataCache::read(const std::string& key_hash, double now)
{
    auto connection = connect(false);
    if (!connection)
        return std::nullopt;
    try {
        SQLite::Statement row(
            *connection->db,
            "SELECT fetched_at, payload_json, is_miss, schema_version FROM tmdb_metadata_cache "
            "WHERE cache_key = ?");
        row.bind(1, key_hash);
        if (!row.executeStep())
            return std::nullopt;
        const double fetched_at = row.getColumn(0).getDouble();
        const auto payload = storage::sqlite::column_text(row.getColumn(1));
        const bool miss = row.getColumn(2).getInt64() == 1;
        const auto schema = row.getColumn(3).getInt64();
        // Ends the SELECT before the DELETE runs on the same connection; the columns have been
        // read by now.
        row.reset();
        // The limit itself counts as expired: a row exactly as old as the TTL is dropped. Raising
        // the schema constant retires every row written under the old one.
        if (schema != kPersistentCacheSchema || now - fetched_at >= kCacheTtlSeconds) {
            SQLite::Statement drop(*connection->db, "DELETE FROM tmdb_metadata_cache WHERE cache_key = ?");
            drop.bind(1, key_hash);
            drop.exec();
            return std::nullopt;
        }
        // Decided by the column before the payload is parsed, since a miss is stored without a
        // record.
        if (miss)
            return Hit{true, nullptr};
        auto value = json::parse(payload);
        // A payload that does not parse to an object is treated as absent; its row stays until a
        // write replaces it or it expires.
        if (!value || !value->is_object())
            return std::nullopt;
        return Hit{false, std::move(*value)};
    } catch (const std::exception& e) {
        logger()->debug("Lettura cache metadata TMDB fallita: {}", e.what());
        return std::nullopt;
    }
}

// A null `value` records a miss. The new row and any trimming share one transaction, so an
// exception on the way rolls back both.
void MetadataCache::write(const std::string& key_hash, double fetched_at, const nlohmann::json* value)
{
    auto connection = connect(true);
    if (!connection)
        return;
    try {
        // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here
        // and not midway through the statements.
        SQLite::Transaction transaction(*connection->db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement put(
            *connection->db,
            "INSERT OR REPLACE INTO tmdb_metadata_cache "
            "(cache_key, fetched_at, payload_json, is_miss, schema_version) VALUES (?, ?, ?, ?, ?)");
        put.bind(1, key_hash);
        put.bind(2, fetched_at);
        put.bind(3, value != nullptr ? json::write(*value, json::compact()) : std::string());
        put.bind(4, value != nullptr ? 0 : 1);
        put.bind(5, kPersistentCacheSchema);
        put.exec();
        bool trim = false;
        {
            std::lock_guard lock(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            // The first write of this object trims, later ones at most once per interval. The time
            // is set under the lock, so of several threads writing at once only one does the work.
            // The steady clock keeps the interval unaffected by changes to the system time.
            if (!m_last_trim || now - *m_last_trim >= kTrimInterval) {
                m_last_trim = now;
                trim = true;
            }
        }
        if (trim) {
            SQLite::Statement expired(*connection->db,
                                      "DELETE FROM tmdb_metadata_cache WHERE fetched_at < ?");
            // The cutoff counts back from the time of the row just written, on the same clock as
            // the stored times.
            expired.bind(1, fetched_at - kCacheTtlSeconds);
            expired.exec();
            // Keeps the newest rows up to the maximum and deletes the rest. SQLite accepts OFFSET
            // only after LIMIT, and -1 there means no limit. It runs after the expiry, so stale
            // rows are already gone from the count.
            SQLite::Statement surplus(*connection->db,
                                      "DELETE FROM tmdb_metadata_cache WHERE cache_key IN ("
                                      "SELECT cache_key FROM tmdb_metadata_cache ORDER BY fetched_at DESC "
                                      "LIMIT -1 OFFSET ?)");
            surplus.bind(1, static_cast<std::int64_t>(kPersistentCacheMaxEntries));
            surplus.exec();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        logger()->debug("Scrittura cache metadata TMDB fallita: {}", e.what());
    }
}

// Counts the rows as they stand, misses and expired ones included. Nullopt means the table could
// not be read or does not exist yet, which differs from a count of 0.
std::optional<std::int64_t> MetadataCache::row_count()
{
    auto connection = connect(false);
    if (!connection)
        return std::nullopt;
    try {
        SQLite::Statement count(*connection->db, "SELECT COUNT(*) FROM tmdb_metadata_cache");
        if (count.executeStep())
            return count.getColumn(0).getInt64();
    } catch (const std::exception& e) {
        logger()->debug("Lettura cache metadata TMDB fallita: {}", e.what());
    }
    return std::nullopt;
}

} // namespace qv::bot::tmdb
