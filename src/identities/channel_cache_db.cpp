#include "identities/channel_cache_db.h"

#include <SQLiteCpp/Statement.h>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "storage/data_root.h"
#include "storage/settings/settings_constants.h"

namespace qv::identities {

namespace {

constexpr const char* kFileName = "cache_channels.db";

auto logger()
{
    return qv::log::get("profile_utils");
}

void create_tables(storage::sqlite::Database& db)
{
    db.exec("CREATE TABLE IF NOT EXISTS channels_cache (user_id TEXT, title TEXT, channel_id INTEGER, "
            "PRIMARY KEY (user_id, channel_id))");
    db.exec("CREATE TABLE IF NOT EXISTS channels_meta (user_id TEXT PRIMARY KEY, last_count INTEGER)");
}

} // namespace

std::unique_ptr<ChannelCacheDb> ChannelCacheDb::open(const std::filesystem::path& file,
                                                     const std::filesystem::path& fallback)
{
    // The fallback gets its tables too: without them every read and save would fail on it.
    for (const bool is_fallback : {false, true}) {
        const auto& path = is_fallback ? fallback : file;
        std::string failure;
        try {
            if (!is_fallback)
                (void)ensure_directory(path.parent_path(), kPrivateDirMode); // a failure shows when it opens
            auto db = storage::sqlite::open(path);
            if (db.ok()) {
                create_tables(**db);
                return std::unique_ptr<ChannelCacheDb>(new ChannelCacheDb(std::move(db).value()));
            }
            failure = db.error().message;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (is_fallback)
            logger()->error("[profile_utils] Fallback DB init failed: {}", failure);
        else
            logger()->error("[profile_utils] DB init failed: {}", failure);
    }
    return nullptr;
}

std::vector<ChannelEntry> ChannelCacheDb::rows(UserId user)
{
    std::lock_guard lock(m_mutex);
    std::vector<ChannelEntry> out;
    try {
        SQLite::Statement q(*m_db,
                            "SELECT title, channel_id FROM channels_cache WHERE user_id = ? "
                            "ORDER BY lower(title), title");
        q.bind(1, format_user_id(user));
        while (q.executeStep())
            out.push_back({q.getColumn(0).getString(), q.getColumn(1).getInt64()});
    } catch (const std::exception& e) {
        logger()->error("[profile_utils] lettura cache canali fallita: {}", e.what());
        out.clear();
    }
    return out;
}

Result<void> ChannelCacheDb::replace(UserId user_id, const std::vector<ChannelEntry>& selected)
{
    std::lock_guard lock(m_mutex);
    const std::string user = format_user_id(user_id);
    return storage::sqlite::write_transaction(*m_db, [&](storage::sqlite::Database& db) {
        SQLite::Statement wipe(db, "DELETE FROM channels_cache WHERE user_id = ?");
        wipe.bind(1, user);
        wipe.exec();
        // The same channel twice in one selection keeps the last title instead of failing the save.
        SQLite::Statement insert(db,
                                 "INSERT OR REPLACE INTO channels_cache (user_id, title, channel_id) "
                                 "VALUES (?, ?, ?)");
        for (const auto& entry : selected) {
            insert.reset();
            insert.bind(1, user);
            insert.bind(2, entry.title);
            insert.bind(3, entry.channel_id);
            insert.exec();
        }
        SQLite::Statement meta(db,
                               "INSERT INTO channels_meta (user_id, last_count) VALUES (?, ?) "
                               "ON CONFLICT(user_id) DO UPDATE SET last_count = excluded.last_count");
        meta.bind(1, user);
        meta.bind(2, static_cast<std::int64_t>(selected.size()));
        meta.exec();
    });
}

std::string channel_title_from_cache(const std::filesystem::path& index_db_path,
                                     const std::string& bare_channel_id)
{
    if (bare_channel_id.empty())
        return {};
    for (const auto& file : {index_db_path.parent_path() / kFileName, std::filesystem::path(kFileName)}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec))
            continue;
        storage::sqlite::OpenOptions options;
        options.create = false;
        options.read_only = true;
        options.lock_wait_seconds = 5.0;
        auto db = storage::sqlite::open(file, options);
        if (!db.ok())
            continue;
        try {
            SQLite::Statement q(
                **db, "SELECT title FROM channels_cache WHERE CAST(channel_id AS TEXT) = ? LIMIT 1");
            q.bind(1, bare_channel_id);
            if (q.executeStep() && !q.getColumn(0).isNull() && !q.getColumn(0).getString().empty())
                return q.getColumn(0).getString();
        } catch (const std::exception&) {
            // the next file may know it
        }
    }
    return {};
}

std::filesystem::path channel_cache_path()
{
    return storage::settings::configured_root_dir().value_or(storage::executable_dir()) / kFileName;
}

ChannelCacheDb* process_channel_cache()
{
    static const std::unique_ptr<ChannelCacheDb> cache =
        ChannelCacheDb::open(channel_cache_path(), kFileName);
    return cache.get();
}

} // namespace qv::identities
