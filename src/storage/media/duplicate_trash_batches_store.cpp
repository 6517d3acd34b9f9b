#include "storage/media/duplicate_trash_batches_store.h"

#include <SQLiteCpp/Statement.h>

#include "storage/media/media_call.h"

namespace qv::storage::media {

namespace {

constexpr const char* kTable = R"(CREATE TABLE IF NOT EXISTS media_duplicate_trash_batches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    batch_folder_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    finalized_at TEXT
))";

constexpr const char* kOpenIndex = "CREATE INDEX IF NOT EXISTS idx_duplicate_trash_batches_open ON "
                                   "media_duplicate_trash_batches(finalized_at, batch_folder_id)";

} // namespace

void ensure_duplicate_trash_batch_schema(sqlite::Database& conn)
{
    conn.exec(kTable);
    conn.exec(kOpenIndex);
}

Result<void> note_duplicate_trash_batch(const MediaDb& media, std::string_view folder_id)
{
    return immediate_write(media, "note_duplicate_trash_batch", [&](sqlite::Database& db) {
        ensure_duplicate_trash_batch_schema(db);
        SQLite::Statement open(db,
                               "SELECT 1 FROM media_duplicate_trash_batches WHERE batch_folder_id = ? AND "
                               "finalized_at IS NULL");
        open.bind(1, std::string(folder_id));
        if (open.executeStep())
            return;
        SQLite::Statement insert(
            db, "INSERT INTO media_duplicate_trash_batches (batch_folder_id, created_at) VALUES (?, ?)");
        insert.bind(1, std::string(folder_id));
        insert.bind(2, now_iso());
        insert.exec();
    });
}

Result<void> close_duplicate_trash_batch(const MediaDb& media, std::string_view folder_id)
{
    return immediate_write(media, "close_duplicate_trash_batch", [&](sqlite::Database& db) {
        ensure_duplicate_trash_batch_schema(db);
        SQLite::Statement update(db,
                                 "UPDATE media_duplicate_trash_batches SET finalized_at = ? WHERE "
                                 "batch_folder_id = ? AND finalized_at IS NULL");
        update.bind(1, now_iso());
        update.bind(2, std::string(folder_id));
        update.exec();
    });
}

Result<std::vector<std::string>> open_duplicate_trash_batches(const MediaDb& media)
{
    return on_media_db(media, [](sqlite::Database& db) {
        ensure_duplicate_trash_batch_schema(db);
        std::vector<std::string> out;
        SQLite::Statement q(db,
                            "SELECT batch_folder_id FROM media_duplicate_trash_batches WHERE finalized_at "
                            "IS NULL GROUP BY batch_folder_id ORDER BY MIN(id)");
        while (q.executeStep())
            out.push_back(q.getColumn(0).getString());
        return out;
    });
}

} // namespace qv::storage::media
