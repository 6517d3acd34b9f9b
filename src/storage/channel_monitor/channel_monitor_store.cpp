#include "storage/channel_monitor/channel_monitor_store.h"

#include <system_error>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/logging.h"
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

Error db_error(const std::exception& e)
{
    return Error{sqlite::is_busy_error(e) ? ErrorCode::busy : ErrorCode::database, e.what()};
}

std::string setting_root_dir()
{
    try {
        const nlohmann::json config = settings::get_config();
        if (const auto it = config.find("ROOT_DIR"); it != config.end() && it->is_string()) {
            return it->get<std::string>();
        }
    } catch (const std::exception& e) {
        log::get("quiverly.channel_monitor")->warn("ROOT_DIR non leggibile: {}", e.what());
    }
    return {};
}

fs::path resolve_db_path()
{
    if (auto path = db_path_under(setting_root_dir())) {
        return *path;
    }
    if (auto path = db_path_under(settings::settings_constants().ROOT_DIR())) {
        return *path;
    }
    return resolve_data_path(executable_dir() / "backend" / kFileName, PathIntent::write);
}

} // namespace

std::optional<fs::path> db_path_under(std::string_view root_dir)
{
    const auto trimmed = formats::trim_space(root_dir);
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
    } catch (const std::exception& e) {
        return db_error(e);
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
        return db_error(e);
    }
}

Result<void> ChannelMonitorStore::save_cursor(std::string_view src_channel,
                                              std::string_view dst_channel,
                                              std::int64_t last_msg_id)
{
    QV_TRY(auto db, sqlite::open(m_db_path));
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        SQLite::Statement upsert(conn,
                                 "INSERT INTO backup_cursors (src_channel, dst_channel, last_msg_id)"
                                 " VALUES (?, ?, ?) ON CONFLICT (src_channel, dst_channel) DO UPDATE SET"
                                 " last_msg_id = excluded.last_msg_id, updated_at = CURRENT_TIMESTAMP");
        upsert.bind(1, std::string(src_channel));
        upsert.bind(2, std::string(dst_channel));
        upsert.bind(3, last_msg_id);
        upsert.exec();
    });
}

Result<void> init_db()
{
    return ChannelMonitorStore(DB_PATH()).init_db();
}

} // namespace qv::storage::channel_monitor
