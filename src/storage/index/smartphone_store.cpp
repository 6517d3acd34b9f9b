#include "storage/index/smartphone_store.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "base/crypto/digest.h"
#include "base/text/unicode.h"
#include "storage/index/index_db.h"
#include "storage/sqlite/failure.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {

namespace {

namespace sq = storage::sqlite;

constexpr double kLockWaitSeconds = 60.0;
constexpr double kProbeWaitSeconds = 0.25;
constexpr int kFolderWalkDepth = 200;

const char* const kTables[] = {
    "smartphone_import_devices",
    "smartphone_import_device_peers",
    "smartphone_import_messages",
    "smartphone_import_catalog",
    "smartphone_import_collections",
    "smartphone_import_meta",
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS smartphone_import_devices (
    device_id TEXT PRIMARY KEY,
    device_name TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 1,
    interval_seconds INTEGER NOT NULL DEFAULT 0,
    cache_enabled INTEGER NOT NULL DEFAULT 1,
    last_message_id INTEGER NOT NULL DEFAULT 0,
    latest_message_id INTEGER NOT NULL DEFAULT 0,
    last_import_at INTEGER NOT NULL DEFAULT 0,
    last_result TEXT NOT NULL DEFAULT '',
    root_folder_id TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS smartphone_import_device_peers (
    peer_id TEXT NOT NULL,
    device_id TEXT NOT NULL REFERENCES smartphone_import_devices(device_id),
    last_message_id INTEGER NOT NULL DEFAULT 0,
    latest_message_id INTEGER NOT NULL DEFAULT 0,
    last_import_at INTEGER NOT NULL DEFAULT 0,
    last_result TEXT NOT NULL DEFAULT '',
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (peer_id, device_id)
);
CREATE TABLE IF NOT EXISTS smartphone_import_messages (
    message_key TEXT PRIMARY KEY,
    device_id TEXT NOT NULL REFERENCES smartphone_import_devices(device_id),
    imported_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS smartphone_import_catalog (
    message_key TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    timestamp TEXT NOT NULL DEFAULT '',
    file_name TEXT NOT NULL DEFAULT '',
    device_id TEXT NOT NULL,
    device_name TEXT NOT NULL DEFAULT '',
    desktop_path TEXT NOT NULL DEFAULT '',
    original_path TEXT NOT NULL DEFAULT '',
    stable_id TEXT NOT NULL DEFAULT '',
    media_type TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'remote',
    multipart_id TEXT NOT NULL DEFAULT '',
    part_index INTEGER NOT NULL DEFAULT 0,
    part_total INTEGER NOT NULL DEFAULT 0,
    size INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS smartphone_import_collections (
    device_id TEXT NOT NULL,
    collection_kind TEXT NOT NULL,
    collection_id TEXT NOT NULL,
    collection_name TEXT NOT NULL DEFAULT '',
    message_key TEXT NOT NULL,
    stable_id TEXT NOT NULL DEFAULT '',
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (device_id, collection_kind, collection_id, message_key)
);
CREATE TABLE IF NOT EXISTS smartphone_import_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_smartphone_import_devices_due
    ON smartphone_import_devices (enabled, interval_seconds, last_import_at);
CREATE INDEX IF NOT EXISTS idx_smartphone_import_collections_device
    ON smartphone_import_collections (device_id, collection_kind, collection_name);
CREATE INDEX IF NOT EXISTS idx_smartphone_import_device_peers_device
    ON smartphone_import_device_peers (device_id, peer_id);
CREATE INDEX IF NOT EXISTS idx_smartphone_import_catalog_page
    ON smartphone_import_catalog (message_id DESC);
CREATE INDEX IF NOT EXISTS idx_smartphone_import_catalog_peer_page
    ON smartphone_import_catalog (peer_id, message_id DESC);
CREATE INDEX IF NOT EXISTS idx_smartphone_import_catalog_device_page
    ON smartphone_import_catalog (device_id, message_id DESC);
)sql";

constexpr const char* kDeviceColumns =
    "device_id, device_name, enabled, interval_seconds, cache_enabled, last_message_id, latest_message_id,"
    " last_import_at, last_result, root_folder_id";

// Process-wide: databases whose tables are known to exist. Entries are never removed.
std::recursive_mutex& ready_mutex()
{
    static std::recursive_mutex m;
    return m;
}

std::set<std::string>& ready_set()
{
    static std::set<std::string> s;
    return s;
}

bool is_ready(const std::string& key)
{
    const std::lock_guard lock(ready_mutex());
    return ready_set().contains(key);
}

std::int64_t not_negative(const SQLite::Column& c)
{
    return c.isNull() ? 0 : std::max<std::int64_t>(0, c.getInt64());
}

std::string text_of(const SQLite::Column& c)
{
    return c.isNull() ? std::string() : c.getString();
}

std::string trimmed(std::string_view s)
{
    return text::trimmed_unicode(s);
}

/// A device from a row laid out as kDeviceColumns (starting at column `at`).
SmartphoneDevice device_of(SQLite::Statement& q, std::int64_t now, int at = 0)
{
    SmartphoneDevice d;
    d.device_id = text_of(q.getColumn(at + 0));
    d.device_name = text_of(q.getColumn(at + 1));
    if (d.device_name.empty())
        d.device_name = d.device_id;
    d.enabled = not_negative(q.getColumn(at + 2)) != 0;
    d.interval_seconds = not_negative(q.getColumn(at + 3));
    d.cache_enabled = not_negative(q.getColumn(at + 4)) != 0;
    d.last_message_id = not_negative(q.getColumn(at + 5));
    d.latest_message_id = not_negative(q.getColumn(at + 6));
    d.last_import_at = not_negative(q.getColumn(at + 7));
    d.last_result = text_of(q.getColumn(at + 8));
    d.root_folder_id = text_of(q.getColumn(at + 9));
    d.due = smartphone_device_due(d.enabled, d.interval_seconds, d.last_import_at, now);
    return d;
}

std::optional<SmartphoneDevice> device_row(sq::Database& conn, std::string_view device_id, std::int64_t now)
{
    SQLite::Statement q(conn,
                        std::string("SELECT ") + kDeviceColumns +
                            " FROM smartphone_import_devices WHERE device_id = ?");
    q.bind(1, std::string(device_id));
    if (!q.executeStep())
        return std::nullopt;
    return device_of(q, now);
}

template <class F> auto guarded(F&& body) -> Result<decltype(body())>
{
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return {};
        } else {
            return body();
        }
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

} // namespace

nlohmann::json SmartphoneDevice::to_json() const
{
    nlohmann::json out = nlohmann::json::object();
    out["device_id"] = device_id;
    out["device_name"] = device_name;
    out["enabled"] = enabled;
    out["interval_seconds"] = interval_seconds;
    out["cache_enabled"] = cache_enabled;
    out["last_message_id"] = last_message_id;
    out["latest_message_id"] = latest_message_id;
    out["last_import_at"] = last_import_at;
    out["last_result"] = last_result;
    out["root_folder_id"] = root_folder_id;
    out["due"] = due;
    if (catalog_count)
        out["catalog_count"] = *catalog_count;
    return out;
}

bool smartphone_device_due(bool enabled, std::int64_t interval, std::int64_t last_import_at, std::int64_t now)
{
    if (!enabled || interval <= 0)
        return false;
    return last_import_at <= 0 || now - last_import_at >= interval;
}

std::string smartphone_message_key(std::string_view peer_id, std::string_view message_id)
{
    const std::string text = "saved:" + trimmed(peer_id) + ":" + trimmed(message_id);
    return crypto::to_hex(crypto::sha256(text));
}

std::string smartphone_schema_key(const std::filesystem::path& db_path)
{
    std::string text = db_path.string();
    if (text.starts_with("~")) {
        const char* home = std::getenv("HOME");
        if (home != nullptr && *home != '\0')
            text = std::string(home) + text.substr(1);
    }
    std::error_code ec;
    auto absolute = std::filesystem::absolute(text, ec);
    if (ec)
        return text;
    auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : resolved.string();
}

bool smartphone_schema_available(const std::filesystem::path& db_path)
{
    const std::string key = smartphone_schema_key(db_path);
    if (is_ready(key))
        return true;
    std::error_code ec;
    if (!std::filesystem::exists(key, ec))
        return false;
    sq::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.lock_wait_seconds = kProbeWaitSeconds;
    auto db = sq::open(key, options);
    if (!db.ok())
        return false;
    std::set<std::string> found;
    try {
        (*db)->exec("PRAGMA busy_timeout=250");
        SQLite::Statement q(
            **db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'smartphone_import_%'");
        while (q.executeStep())
            found.insert(q.getColumn(0).getString());
    } catch (const std::exception&) {
        return false;
    }
    for (const char* table : kTables)
        if (!found.contains(table))
            return false;
    const std::lock_guard lock(ready_mutex());
    ready_set().insert(key);
    return true;
}

Result<std::unique_ptr<sq::Database>> smartphone_connect(const std::filesystem::path& db_path)
{
    return open_index_connection(db_path, kLockWaitSeconds);
}

Result<void> ensure_smartphone_import_schema(const std::filesystem::path& db_path)
{
    if (smartphone_schema_available(db_path))
        return {};
    const std::lock_guard lock(ready_mutex());
    const std::string key = smartphone_schema_key(db_path);
    if (ready_set().contains(key))
        return {};
    QV_TRY(auto db, smartphone_connect(db_path));
    QV_TRY_VOID(guarded([&] {
        SQLite::Transaction tx(*db);
        db->exec(kSchema);
        if (sq::has_table(*db, "files")) {
            (void)sq::add_column_if_missing(*db, "files", "additional_info", "TEXT");
            (void)sq::add_column_if_missing(*db, "files", "sha256", "TEXT");
        }
        tx.commit();
    }));
    ready_set().insert(key);
    return {};
}

std::vector<SmartphoneDevice> all_smartphone_devices(sq::Database& conn, std::int64_t now)
{
    std::vector<SmartphoneDevice> out;
    SQLite::Statement q(conn,
                        std::string("SELECT ") + kDeviceColumns +
                            " FROM smartphone_import_devices ORDER BY device_name COLLATE NOCASE, device_id");
    while (q.executeStep())
        out.push_back(device_of(q, now));
    return out;
}

Result<std::vector<SmartphoneDevice>> list_smartphone_devices(const std::filesystem::path& db_path,
                                                              std::int64_t now)
{
    if (!smartphone_schema_available(db_path))
        return std::vector<SmartphoneDevice>{};
    QV_TRY(auto db, smartphone_connect(db_path));
    return guarded([&] {
        auto devices = all_smartphone_devices(*db, now);
        const std::string peer = trimmed(smartphone_meta_value(*db, kActivePeerKey));
        std::map<std::string, std::int64_t> counts;
        {
            SQLite::Statement q(
                *db,
                peer.empty() ? "SELECT device_id, count(*) FROM smartphone_import_catalog GROUP BY device_id"
                             : "SELECT device_id, count(*) FROM smartphone_import_catalog"
                               " WHERE peer_id = ? GROUP BY device_id");
            if (!peer.empty())
                q.bind(1, peer);
            while (q.executeStep())
                counts[text_of(q.getColumn(0))] = not_negative(q.getColumn(1));
        }
        std::vector<SmartphoneDevice> out;
        if (peer.empty()) {
            for (auto& d : devices) {
                d.catalog_count = counts.contains(d.device_id) ? counts[d.device_id] : 0;
                out.push_back(std::move(d));
            }
            return out;
        }
        struct Row
        {
            std::int64_t last = 0, latest = 0, at = 0;
            std::string result;
        };
        std::map<std::string, Row> peers;
        SQLite::Statement q(
            *db,
            "SELECT device_id, last_message_id, latest_message_id, last_import_at, last_result"
            " FROM smartphone_import_device_peers WHERE peer_id = ?");
        q.bind(1, peer);
        while (q.executeStep())
            peers[text_of(q.getColumn(0))] = {not_negative(q.getColumn(1)),
                                              not_negative(q.getColumn(2)),
                                              not_negative(q.getColumn(3)),
                                              text_of(q.getColumn(4))};
        for (auto& d : devices) {
            const auto it = peers.find(d.device_id);
            if (it == peers.end())
                continue; // known only from another account
            d.last_message_id = it->second.last;
            d.latest_message_id = it->second.latest;
            d.last_import_at = it->second.at;
            d.last_result = it->second.result;
            d.due = smartphone_device_due(d.enabled, d.interval_seconds, d.last_import_at, now);
            d.catalog_count = counts.contains(d.device_id) ? counts[d.device_id] : 0;
            out.push_back(std::move(d));
        }
        return out;
    });
}

void register_smartphone_device(sq::Database& conn,
                                std::string_view device_id,
                                std::string_view device_name,
                                std::int64_t latest_message_id,
                                std::string_view root_folder_id,
                                std::int64_t now)
{
    const std::string id = trimmed(device_id);
    if (id.empty())
        return;
    std::string name = trimmed(device_name);
    if (name.empty())
        name = id;
    const std::string root = trimmed(root_folder_id);
    auto q = sq::kept_statement(
        conn,
        "INSERT INTO smartphone_import_devices (device_id, device_name, latest_message_id,"
        " root_folder_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)"
        " ON CONFLICT(device_id) DO UPDATE SET device_name = excluded.device_name,"
        " latest_message_id = max(latest_message_id, excluded.latest_message_id),"
        " root_folder_id = CASE WHEN excluded.root_folder_id <> '' THEN excluded.root_folder_id"
        " ELSE root_folder_id END, updated_at = excluded.updated_at");
    q->bind(1, id);
    q->bind(2, name);
    q->bind(3, std::max<std::int64_t>(0, latest_message_id));
    q->bind(4, root);
    q->bind(5, now);
    q->bind(6, now);
    q->exec();
}

void upsert_peer_progress(sq::Database& conn,
                          std::string_view peer_id,
                          std::string_view device_id,
                          const PeerProgress& progress,
                          std::int64_t now)
{
    const auto positive = [](const std::optional<std::int64_t>& v) {
        return std::max<std::int64_t>(0, v.value_or(0));
    };
    auto q = sq::kept_statement(
        conn,
        "INSERT INTO smartphone_import_device_peers (peer_id, device_id, last_message_id, latest_message_id,"
        " last_import_at, last_result, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
        " ON CONFLICT(peer_id, device_id) DO UPDATE SET"
        " last_message_id = CASE WHEN ?8 THEN max(last_message_id, excluded.last_message_id) ELSE "
        "last_message_id END,"
        " latest_message_id = CASE WHEN ?9 THEN max(latest_message_id, excluded.latest_message_id)"
        " ELSE latest_message_id END,"
        " last_import_at = CASE WHEN ?10 THEN excluded.last_import_at ELSE last_import_at END,"
        " last_result = CASE WHEN ?11 THEN excluded.last_result ELSE last_result END,"
        " updated_at = excluded.updated_at");
    q->bind(1, std::string(peer_id));
    q->bind(2, std::string(device_id));
    q->bind(3, positive(progress.cursor));
    q->bind(4, positive(progress.latest));
    q->bind(5, positive(progress.imported_at));
    q->bind(6, progress.result.value_or(std::string()));
    q->bind(7, now);
    q->bind(8, progress.cursor.has_value() ? 1 : 0);
    q->bind(9, progress.latest.has_value() ? 1 : 0);
    q->bind(10, progress.imported_at.has_value() ? 1 : 0);
    q->bind(11, progress.result.has_value() ? 1 : 0);
    q->exec();
}

std::int64_t peer_cursor(sq::Database& conn, std::string_view peer_id, std::string_view device_id)
{
    SQLite::Statement q(
        conn,
        "SELECT last_message_id FROM smartphone_import_device_peers WHERE peer_id = ? AND device_id = ?");
    q.bind(1, std::string(peer_id));
    q.bind(2, std::string(device_id));
    return q.executeStep() ? not_negative(q.getColumn(0)) : 0;
}

std::string smartphone_meta_value(sq::Database& conn, std::string_view key)
{
    SQLite::Statement q(conn, "SELECT value FROM smartphone_import_meta WHERE key = ?");
    q.bind(1, std::string(key));
    return q.executeStep() ? text_of(q.getColumn(0)) : std::string();
}

void set_smartphone_meta_value(sq::Database& conn, std::string_view key, std::string_view value)
{
    SQLite::Statement q(conn,
                        "INSERT INTO smartphone_import_meta (key, value) VALUES (?, ?)"
                        " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    q.bind(1, std::string(key));
    q.bind(2, std::string(value));
    q.exec();
}

Result<SmartphoneDevice> set_smartphone_device_settings(const std::filesystem::path& db_path,
                                                        std::string_view device_id,
                                                        const SmartphoneSettingsChange& change,
                                                        std::int64_t now)
{
    const std::string id = trimmed(device_id);
    if (id.empty())
        return Error{ErrorCode::invalid_argument, "device_id mancante"};
    if (change.interval_seconds && *change.interval_seconds < 0)
        return Error{ErrorCode::invalid_argument, "interval_seconds non puo' essere negativo"};
    QV_TRY_VOID(ensure_smartphone_import_schema(db_path));
    QV_TRY(auto db, smartphone_connect(db_path));
    return guarded([&] {
        SQLite::Transaction tx(*db);
        if (!device_row(*db, id, now))
            register_smartphone_device(*db, id, id, 0, "", now);
        SQLite::Statement q(
            *db,
            "UPDATE smartphone_import_devices SET updated_at = ?1,"
            " enabled = coalesce(?2, enabled), interval_seconds = coalesce(?3, interval_seconds),"
            " cache_enabled = coalesce(?4, cache_enabled) WHERE device_id = ?5");
        q.bind(1, now);
        if (change.enabled)
            q.bind(2, *change.enabled ? 1 : 0);
        if (change.interval_seconds)
            q.bind(3, *change.interval_seconds);
        if (change.cache_enabled)
            q.bind(4, *change.cache_enabled ? 1 : 0);
        q.bind(5, id);
        q.exec();
        tx.commit();
        return *device_row(*db, id, now);
    });
}

Result<std::optional<SmartphoneDevice>> smartphone_device_for_folder(const std::filesystem::path& db_path,
                                                                     std::string_view folder_id,
                                                                     std::int64_t now)
{
    const std::string folder = trimmed(folder_id);
    if (folder.empty() || !smartphone_schema_available(db_path))
        return std::optional<SmartphoneDevice>{};
    QV_TRY(auto db, smartphone_connect(db_path));
    return guarded([&]() -> std::optional<SmartphoneDevice> {
        SQLite::Statement q(*db,
                            std::string("WITH RECURSIVE up(id, depth) AS (SELECT ?1, 0"
                                        " UNION ALL SELECT f.parent_folders, up.depth + 1 FROM folders f"
                                        " JOIN up ON f.id = up.id WHERE f.parent_folders IS NOT NULL AND"
                                        " f.parent_folders <> '' AND up.depth < ?2)"
                                        " SELECT ") +
                                "d.device_id, d.device_name, d.enabled, d.interval_seconds, d.cache_enabled,"
                                " d.last_message_id, d.latest_message_id, d.last_import_at, d.last_result,"
                                " d.root_folder_id FROM up JOIN smartphone_import_devices d"
                                " ON d.root_folder_id = up.id AND d.root_folder_id <> ''"
                                " ORDER BY up.depth, d.device_id LIMIT 1");
        q.bind(1, folder);
        q.bind(2, kFolderWalkDepth);
        if (!q.executeStep())
            return std::nullopt;
        return device_of(q, now);
    });
}

Result<std::vector<SmartphoneCollection>> list_smartphone_collections(const std::filesystem::path& db_path,
                                                                      std::string_view device_id,
                                                                      std::optional<std::string> peer_id)
{
    if (!smartphone_schema_available(db_path))
        return std::vector<SmartphoneCollection>{};
    QV_TRY(auto db, smartphone_connect(db_path));
    return guarded([&] {
        std::string peer = peer_id ? trimmed(*peer_id) : std::string();
        if (peer.empty())
            peer = trimmed(smartphone_meta_value(*db, kActivePeerKey));
        std::string sql =
            "SELECT c.collection_kind, c.collection_id, max(c.collection_name), count(DISTINCT c.message_key)"
            " FROM smartphone_import_collections c WHERE c.device_id = ?1";
        if (!peer.empty())
            sql +=
                " AND EXISTS (SELECT 1 FROM smartphone_import_catalog k WHERE k.message_key = c.message_key"
                " AND k.peer_id = ?2)";
        sql += " GROUP BY c.collection_kind, c.collection_id"
               " ORDER BY c.collection_kind, max(c.collection_name) COLLATE NOCASE, c.collection_id";
        SQLite::Statement q(*db, sql);
        q.bind(1, trimmed(device_id));
        if (!peer.empty())
            q.bind(2, peer);
        std::vector<SmartphoneCollection> out;
        while (q.executeStep())
            out.push_back({text_of(q.getColumn(0)),
                           text_of(q.getColumn(1)),
                           text_of(q.getColumn(2)),
                           not_negative(q.getColumn(3))});
        return out;
    });
}

nlohmann::json SavedMessagesPage::to_json() const
{
    nlohmann::json out = nlohmann::json::object();
    out["items"] = items;
    out["next_cursor"] = next_cursor ? nlohmann::json(*next_cursor) : nlohmann::json(nullptr);
    out["has_more"] = has_more;
    if (total)
        out["total"] = *total;
    return out;
}

Result<SavedMessagesPage> list_smartphone_saved_messages(const std::filesystem::path& db_path,
                                                         const SavedMessagesQuery& query)
{
    SavedMessagesPage page;
    if (!smartphone_schema_available(db_path))
        return page;
    const std::int64_t limit = query.limit <= 0 ? 100 : std::clamp<std::int64_t>(query.limit, 1, 500);
    const std::int64_t offset = std::max<std::int64_t>(0, query.offset);
    std::set<std::string> wanted;
    for (const auto& id : query.device_ids)
        if (auto t = trimmed(id); !t.empty())
            wanted.insert(std::move(t));
    std::string peer = query.peer_id ? trimmed(*query.peer_id) : std::string();
    if (peer.empty()) {
        QV_TRY(auto meta, smartphone_connect(db_path));
        QV_TRY(peer, guarded([&] { return trimmed(smartphone_meta_value(*meta, kActivePeerKey)); }));
    }
    QV_TRY(auto db, smartphone_connect(db_path));
    return guarded([&] {
        std::string where = " WHERE 1 = 1";
        if (!peer.empty())
            where += " AND peer_id = ?";
        if (!wanted.empty())
            where += " AND device_id IN (" + sq::placeholders(wanted.size()) + ")";
        const auto bind_filters = [&](SQLite::Statement& q) {
            int i = 1;
            if (!peer.empty())
                q.bind(i++, peer);
            for (const auto& id : wanted)
                q.bind(i++, id);
            return i;
        };
        SQLite::Statement count(*db, "SELECT count(*) FROM smartphone_import_catalog" + where);
        bind_filters(count);
        count.executeStep();
        page.total = not_negative(count.getColumn(0));
        std::string sql =
            "SELECT message_id, peer_id, timestamp, file_name, device_id, device_name, desktop_path,"
            " original_path, stable_id, media_type, status, multipart_id, part_index, part_total, size"
            " FROM smartphone_import_catalog" +
            where;
        if (query.cursor)
            sql += " AND message_id < ?";
        sql += " ORDER BY message_id DESC LIMIT ?";
        if (!query.cursor)
            sql += " OFFSET ?";
        SQLite::Statement q(*db, sql);
        int i = bind_filters(q);
        if (query.cursor)
            q.bind(i++, std::max<std::int64_t>(0, *query.cursor));
        q.bind(i++, limit + 1);
        if (!query.cursor)
            q.bind(i++, offset);
        while (q.executeStep()) {
            nlohmann::json item = nlohmann::json::object();
            item["message_id"] = q.getColumn(0).getInt64();
            item["peer_id"] = text_of(q.getColumn(1));
            item["timestamp"] = text_of(q.getColumn(2));
            item["file_name"] = text_of(q.getColumn(3));
            item["device_id"] = text_of(q.getColumn(4));
            item["device_name"] = text_of(q.getColumn(5));
            item["path"] = text_of(q.getColumn(6));
            item["original_path"] = text_of(q.getColumn(7));
            item["stable_id"] = text_of(q.getColumn(8));
            item["media_type"] = text_of(q.getColumn(9));
            const std::string status = text_of(q.getColumn(10));
            item["status"] = status.empty() ? std::string("remote") : status;
            item["multipart_id"] = text_of(q.getColumn(11));
            item["part_index"] = not_negative(q.getColumn(12));
            item["part_total"] = not_negative(q.getColumn(13));
            item["size"] = not_negative(q.getColumn(14));
            page.items.push_back(std::move(item));
        }
        page.has_more = static_cast<std::int64_t>(page.items.size()) > limit;
        if (page.has_more) {
            page.items.resize(static_cast<std::size_t>(limit));
            page.next_cursor = page.items.back()["message_id"].get<std::int64_t>();
        }
        return page;
    });
}

} // namespace qv::storage::index
