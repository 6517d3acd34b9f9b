/*
 * Reads and writes single settings as text, with both calls going through one helper that makes
 * the folder and the table before handing over a fresh connection. Since that preparation runs
 * each time, neither call depends on the other having run first. SQLite exceptions from the table
 * creation and the read leave as error results.
 */
#include "storage/media/media_settings_store.h"

#include <SQLiteCpp/Statement.h>

#include "base/atomic_file.h"

namespace qv::storage::media {

namespace {

Result<std::unique_ptr<sqlite::Database>> open_settings_table(const MediaDb& media)
{
    // A bare file name has no parent path, so there is no folder to make.
    if (media.file().has_parent_path())
        QV_TRY_VOID(ensure_directory(media.file().parent_path(), kPrivateDirMode));
    QV_TRY(auto db, media.connect_media_db());
    try {
        db->exec("CREATE TABLE IF NOT EXISTS media_settings (key TEXT PRIMARY KEY, value TEXT)");
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return db;
}

} // namespace

Result<std::string> get_setting(const MediaDb& media, std::string_view key, std::string_view fallback)
{
    QV_TRY(auto db, open_settings_table(media));
    try {
        SQLite::Statement query(*db, "SELECT value FROM media_settings WHERE key = ?");
        query.bind(1, std::string(key));
        // A missing row and a NULL value both give the fallback; a stored empty text is returned
        // as it is.
        if (query.executeStep() && !query.getColumn(0).isNull())
            return query.getColumn(0).getString();
        return std::string(fallback);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<void> set_setting(const MediaDb& media, std::string_view key, std::string_view value)
{
    QV_TRY(auto db, open_settings_table(media));
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        SQLite::Statement upsert(conn,
                                 "INSERT INTO media_settings (key, value) VALUES (?, ?)"
                                 " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        upsert.bind(1, std::string(key));
        upsert.bind(2, std::string(value));
        upsert.exec();
    });
}

} // namespace qv::storage::media
