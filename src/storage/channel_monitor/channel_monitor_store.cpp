#include "storage/channel_monitor/channel_monitor_store.h"

#include <system_error>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "storage/data_root.h"
#include "storage/formats/text_scan.h"
#include "storage/runtime_paths.h"
#include "storage/settings/settings_constants.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::channel_monitor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "channel_monitor.db";
constexpr std::string_view kCreateCursors = R"sql(
CREATE TABLE IF NOT EXISTS backup_cursors (
    src_channel TEXT NOT NULL,
    dst_channel TEXT NOT NULL,
    last_msg_id INTEGER NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (src_channel, dst_channel)
))sql";

constexpr std::string_view kCreatePending = R"sql(
CREATE TABLE IF NOT EXISTS backup_pending_registrations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    src_channel TEXT NOT NULL,
    dst_channel TEXT NOT NULL,
    record TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql";

fs::path resolve_db_path()
{
    if (const auto root = settings::configured_root_dir()) {
        if (auto path = db_path_under(root->string())) {
            return *path;
        }
    }
    return resolve_data_path(executable_dir() / "backend" / kFileName, PathIntent::write);
}

} // namespace

std::optional<fs::path> db_path_under(std::string_view root_dir)
{
    const auto trimmed = text::trim_unicode(root_dir);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    const auto backend = absolute_path(expand_user(trimmed)) / "backend";
    if (make_directories(backend, kPrivateDirMode)) {
        return std::nullopt;
    }
    return backend / kFileName;
}

const fs::path& DB_PATH()
{
    static const fs::path path = resolve_db_path();
    return path;
}

ChannelMonitorStore::ChannelMonitorStore(fs::path db_path)
    : m_db_path(std::move(db_path))
{}

Result<void> ChannelMonitorStore::init_db()
{
    QV_TRY(auto db, sqlite::open(m_db_path));
    try {
        db->exec(std::string(kCreateCursors));
        db->exec(std::string(kCreatePending));
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return ok_result();
}

Result<std::optional<std::int64_t>> ChannelMonitorStore::last_message_id(std::string_view src_channel,
                                                                         std::string_view dst_channel)
{
    QV_TRY(auto db, sqlite::open(m_db_path));
    try {
        SQLite::Statement query(
            *db, "SELECT last_msg_id FROM backup_cursors WHERE src_channel = ? AND dst_channel = ?");
        query.bind(1, std::string(src_channel));
        query.bind(2, std::string(dst_channel));
        if (!query.executeStep()) {
            return std::optional<std::int64_t>{};
        }
        return std::optional<std::int64_t>{query.getColumn(0).getInt64()};
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<void> ChannelMonitorStore::save_cursor(std::string_view src_channel,
                                              std::string_view dst_channel,
                                              std::int64_t last_msg_id)
{
    QV_TRY_VOID(save_cursor_owing(src_channel, dst_channel, last_msg_id, std::nullopt));
    return ok_result();
}

Result<std::int64_t> ChannelMonitorStore::save_cursor_owing(std::string_view src_channel,
                                                            std::string_view dst_channel,
                                                            std::int64_t last_msg_id,
                                                            const std::optional<std::string>& pending)
{
    QV_TRY(auto db, sqlite::open(m_db_path));
    std::int64_t owed = 0;
    QV_TRY_VOID(sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        owed = 0;
        SQLite::Statement upsert(conn,
                                 "INSERT INTO backup_cursors (src_channel, dst_channel, last_msg_id)"
                                 " VALUES (?, ?, ?) ON CONFLICT (src_channel, dst_channel) DO UPDATE SET"
                                 " last_msg_id = excluded.last_msg_id, updated_at = CURRENT_TIMESTAMP");
        upsert.bind(1, std::string(src_channel));
        upsert.bind(2, std::string(dst_channel));
        upsert.bind(3, last_msg_id);
        upsert.exec();
        if (!pending) {
            return;
        }
        conn.exec(std::string(kCreatePending));
        SQLite::Statement owe(
            conn, "INSERT INTO backup_pending_registrations (src_channel, dst_channel, record) VALUES (?, ?, ?)");
        owe.bind(1, std::string(src_channel));
        owe.bind(2, std::string(dst_channel));
        owe.bind(3, *pending);
        owe.exec();
        owed = conn.getLastInsertRowid();
    }));
    return owed;
}

Result<std::vector<PendingRegistration>> ChannelMonitorStore::pending_registrations(std::string_view src_channel,
                                                                                  std::string_view dst_channel)
{
    QV_TRY(auto db, sqlite::open(m_db_path));
    try {
        std::vector<PendingRegistration> out;
        if (!sqlite::has_table(*db, "backup_pending_registrations")) {
            return out;
        }
        SQLite::Statement query(*db,
                                "SELECT id, record FROM backup_pending_registrations"
                                " WHERE src_channel = ? AND dst_channel = ? ORDER BY id");
        query.bind(1, std::string(src_channel));
        query.bind(2, std::string(dst_channel));
        while (query.executeStep()) {
            out.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString()});
        }
        return out;
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<void> ChannelMonitorStore::drop_pending(const std::vector<std::int64_t>& ids)
{
    if (ids.empty()) {
        return ok_result();
    }
    QV_TRY(auto db, sqlite::open(m_db_path));
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        SQLite::Statement drop(conn, "DELETE FROM backup_pending_registrations WHERE id = ?");
        for (const auto id : ids) {
            drop.reset();
            drop.bind(1, id);
            drop.exec();
        }
    });
}

Result<void> init_db()
{
    return ChannelMonitorStore(DB_PATH()).init_db();
}

} // namespace qv::storage::channel_monitor
