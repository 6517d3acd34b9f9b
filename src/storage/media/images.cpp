#include "storage/media/images.h"

#include <vector>

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "base/crypto/digest.h"
#include "base/text/utf8.h"
#include "storage/media/media_call.h"
#include "storage/media/tasks.h"

namespace qv::storage::media {

namespace {

constexpr std::int64_t kSyncImagePriority = 50;

void bind_text_or_null(SQLite::Statement& statement, int index, std::string_view value)
{
    if (value.empty())
        statement.bind(index);
    else
        statement.bind(index, std::string(value));
}

std::optional<std::int64_t> library_of(sqlite::Database& conn, std::int64_t item_id)
{
    SQLite::Statement q(conn, "SELECT library_id FROM media_items WHERE id = ?");
    q.bind(1, item_id);
    if (!q.executeStep() || q.getColumn(0).isNull())
        return std::nullopt;
    return q.getColumn(0).getInt64();
}

/// A pending image: selected, not a remote address, not uploaded (null statuses count as pending).
constexpr const char* kPendingWhere =
    "img.selected = 1 AND COALESCE(img.source_type, 'local') <> 'remote_url' "
    "AND COALESCE(img.upload_status, 'pending') <> 'uploaded'";

constexpr const char* kPendingColumns =
    "SELECT img.id, img.item_id, img.type, COALESCE(img.source_type, 'local'), img.provider, img.url_original, "
    "img.local_path, img.desired_file_name, COALESCE(img.upload_status, 'pending'), img.filemanager_channel_id, "
    "img.filemanager_message_id, i.title, i.file_channel_id, i.file_message_id, i.folder_id, i.file_name, i.path, "
    "i.year FROM media_images img JOIN media_items i ON i.id = img.item_id ";

std::vector<PendingImage> pending_rows(SQLite::Statement& q)
{
    std::vector<PendingImage> out;
    while (q.executeStep()) {
        const auto text = [&](int i) { return sqlite::column_text(q.getColumn(i)); };
        PendingImage row;
        row.id = q.getColumn(0).getInt64();
        row.item_id = q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64();
        row.type = text(2);
        row.source_type = text(3);
        row.provider = text(4);
        row.url_original = text(5);
        row.local_path = text(6);
        row.desired_file_name = text(7);
        row.upload_status = text(8);
        row.filemanager_channel_id = text(9);
        row.filemanager_message_id = text(10);
        row.title = text(11);
        row.file_channel_id = text(12);
        row.file_message_id = text(13);
        row.folder_id = text(14);
        row.file_name = text(15);
        row.path = text(16);
        if (!q.getColumn(17).isNull())
            row.year = q.getColumn(17).getInt64();
        out.push_back(std::move(row));
    }
    return out;
}

/// Ids as a JSON array, for json_each.
std::string id_list(const std::vector<std::int64_t>& ids)
{
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

} // namespace

std::string image_cache_key(std::string_view image_type, std::string_view url, std::string_view local_path)
{
    std::string text(image_type);
    text += '|';
    text += url.empty() ? local_path : url;
    return crypto::to_hex(crypto::sha1(text));
}

void upsert_image(sqlite::Database& conn, std::int64_t item_id, const ImageRegistration& image)
{
    if (image.local_path.empty() && image.url_original.empty())
        return;
    const std::string source = !image.source_type.empty() ? image.source_type
                               : !image.local_path.empty() ? "local"
                                                           : "remote_url";
    const bool remote = source == "remote_url";
    const std::string key = image_cache_key(image.image_type, image.url_original, image.local_path);
    const std::string now = now_iso();

    SQLite::Statement find(conn,
                           "SELECT id FROM media_images WHERE item_id = ?1 AND type = ?2 AND COALESCE(provider, '') "
                           "= ?3 AND ((COALESCE(url_original, '') <> '' AND url_original = ?4) OR "
                           "(COALESCE(local_path, '') <> '' AND local_path = ?5) OR "
                           "(COALESCE(desired_file_name, '') <> '' AND desired_file_name = ?6)) ORDER BY id LIMIT 1");
    find.bind(1, item_id);
    find.bind(2, image.image_type);
    find.bind(3, image.provider);
    find.bind(4, image.url_original);
    find.bind(5, image.local_path);
    find.bind(6, image.desired_file_name);
    if (find.executeStep()) {
        const auto id = find.getColumn(0).getInt64();
        find.reset();
        // A changed local file of an image already in the drive keeps pointing at the drive's copy, and the
        // row keeps the source it was uploaded from.
        SQLite::Statement update(
            conn,
            "UPDATE OR IGNORE media_images SET source_type = CASE WHEN upload_status = 'uploaded' AND "
            "COALESCE(filemanager_message_id, '') <> '' THEN source_type ELSE COALESCE(?1, source_type) END, "
            "remote_url = COALESCE(?2, remote_url), url_original = COALESCE(?2, url_original), "
            "local_path = COALESCE(?3, local_path), desired_file_name = COALESCE(?4, desired_file_name), "
            "provider = COALESCE(?5, provider), cache_key = ?6, upload_status = CASE WHEN ?7 THEN 'uploaded' "
            "WHEN upload_status = 'uploaded' AND COALESCE(filemanager_message_id, '') <> '' THEN 'uploaded' "
            "ELSE 'pending' END, upload_error = NULL, updated_at = ?8 WHERE id = ?9");
        bind_text_or_null(update, 1, source);
        bind_text_or_null(update, 2, image.url_original);
        bind_text_or_null(update, 3, image.local_path);
        bind_text_or_null(update, 4, image.desired_file_name);
        bind_text_or_null(update, 5, image.provider);
        update.bind(6, key);
        update.bind(7, remote ? 1 : 0);
        update.bind(8, now);
        update.bind(9, id);
        update.exec();
    } else {
        find.reset();
        // An empty local path is stored as NULL: only real files take part in the (item, type, path) key,
        // so remote images of several providers live side by side.
        SQLite::Statement insert(
            conn,
            "INSERT OR IGNORE INTO media_images (item_id, type, source_type, provider, remote_url, url_original, "
            "local_path, cache_key, desired_file_name, upload_status, selected, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9, 1, ?10, ?10)");
        insert.bind(1, item_id);
        insert.bind(2, image.image_type);
        insert.bind(3, source);
        bind_text_or_null(insert, 4, image.provider);
        bind_text_or_null(insert, 5, image.url_original);
        bind_text_or_null(insert, 6, image.local_path);
        insert.bind(7, key);
        bind_text_or_null(insert, 8, image.desired_file_name);
        insert.bind(9, remote ? "uploaded" : "pending");
        insert.bind(10, now);
        insert.exec();
    }
    if (remote)
        return;
    const nlohmann::json payload{{"type", image.image_type},
                                 {"local_path", image.local_path},
                                 {"url", image.url_original},
                                 {"desired_file_name", image.desired_file_name}};
    (void)enqueue_media_task(conn, "sync_image", library_of(conn, item_id), item_id, payload, kSyncImagePriority);
}

Result<void> upsert_image(const MediaDb& media, std::int64_t item_id, const ImageRegistration& image)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        immediate_transaction(db, [&](sqlite::Database& conn) { upsert_image(conn, item_id, image); });
    });
}

void register_existing_image_file(sqlite::Database& conn,
                                  std::int64_t item_id,
                                  std::string_view image_type,
                                  std::string_view channel_id,
                                  std::string_view message_id,
                                  std::string_view file_name,
                                  std::string_view provider)
{
    const std::string now = now_iso();
    SQLite::Statement find(conn,
                           "SELECT id FROM media_images WHERE item_id = ?1 AND type = ?2 AND "
                           "((filemanager_channel_id = ?3 AND filemanager_message_id = ?4) OR "
                           "(?5 <> '' AND desired_file_name = ?5)) ORDER BY id LIMIT 1");
    find.bind(1, item_id);
    find.bind(2, std::string(image_type));
    find.bind(3, std::string(channel_id));
    find.bind(4, std::string(message_id));
    find.bind(5, std::string(file_name));
    if (find.executeStep()) {
        const auto id = find.getColumn(0).getInt64();
        find.reset();
        SQLite::Statement update(
            conn,
            // A row already uploaded keeps the provider it came from.
            "UPDATE media_images SET provider = CASE WHEN upload_status = 'uploaded' AND "
            "COALESCE(telegram_message_id, '') <> '' THEN provider ELSE ?1 END, desired_file_name = "
            "COALESCE(?2, desired_file_name), "
            "telegram_channel_id = ?3, telegram_message_id = ?4, filemanager_channel_id = ?3, "
            "filemanager_message_id = ?4, upload_status = 'uploaded', upload_error = NULL, last_attempt_at = "
            "?5, "
            "updated_at = ?5 WHERE id = ?6");
        update.bind(1, std::string(provider));
        bind_text_or_null(update, 2, file_name);
        update.bind(3, std::string(channel_id));
        update.bind(4, std::string(message_id));
        update.bind(5, now);
        update.bind(6, id);
        update.exec();
        return;
    }
    find.reset();
    SQLite::Statement insert(
        conn,
        "INSERT INTO media_images (item_id, type, source_type, provider, desired_file_name, telegram_channel_id, "
        "telegram_message_id, filemanager_channel_id, filemanager_message_id, upload_status, selected, "
        "created_at, updated_at, last_attempt_at) VALUES (?1, ?2, 'telegram', ?3, ?4, ?5, ?6, ?5, ?6, "
        "'uploaded', 1, ?7, ?7, ?7)");
    insert.bind(1, item_id);
    insert.bind(2, std::string(image_type));
    insert.bind(3, std::string(provider));
    bind_text_or_null(insert, 4, file_name);
    insert.bind(5, std::string(channel_id));
    insert.bind(6, std::string(message_id));
    insert.bind(7, now);
    insert.exec();
}

Result<void> register_existing_image_file(const MediaDb& media,
                                          std::int64_t item_id,
                                          std::string_view image_type,
                                          std::string_view channel_id,
                                          std::string_view message_id,
                                          std::string_view file_name,
                                          std::string_view provider)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        immediate_transaction(db, [&](sqlite::Database& conn) {
            register_existing_image_file(conn, item_id, image_type, channel_id, message_id, file_name, provider);
        });
    });
}

std::optional<SeriesImage> find_series_image(sqlite::Database& conn,
                                             std::int64_t library_id,
                                             std::string_view series_key,
                                             std::string_view image_type)
{
    if (series_key.empty())
        return std::nullopt;
    SQLite::Statement q(conn,
                        "SELECT i.id, i.item_id, COALESCE(i.local_path, ''), COALESCE(i.url_original, ''), "
                        "COALESCE(i.desired_file_name, '') FROM media_images i JOIN media_items m ON m.id = "
                        "i.item_id WHERE m.library_id = ? AND m.series_key = ? AND i.type = ? AND i.selected = 1 "
                        "ORDER BY i.id LIMIT 1");
    q.bind(1, library_id);
    q.bind(2, std::string(series_key));
    q.bind(3, std::string(image_type));
    if (!q.executeStep())
        return std::nullopt;
    return SeriesImage{q.getColumn(0).getInt64(),
                       q.getColumn(1).getInt64(),
                       q.getColumn(2).getString(),
                       q.getColumn(3).getString(),
                       q.getColumn(4).getString()};
}

Result<std::optional<SeriesImage>> find_series_image(const MediaDb& media,
                                                     std::int64_t library_id,
                                                     std::string_view series_key,
                                                     std::string_view image_type)
{
    return on_media_db(media,
                       [&](sqlite::Database& db) { return find_series_image(db, library_id, series_key, image_type); });
}

std::int64_t prune_duplicate_series_images(sqlite::Database& conn, std::int64_t library_id)
{
    SQLite::Statement q(conn,
                        "SELECT i.id, m.series_key, i.type FROM media_images i JOIN media_items m ON m.id = i.item_id "
                        "WHERE m.library_id = ? AND COALESCE(m.series_key, '') <> '' AND i.selected = 1 AND "
                        "i.type IN ('poster', 'backdrop') AND i.provider IN ('tmdb', 'tmdb-series') ORDER BY "
                        "m.series_key, i.type, CASE WHEN i.upload_status = 'uploaded' AND "
                        "COALESCE(i.filemanager_message_id, '') <> '' THEN 0 ELSE 1 END, i.id");
    q.bind(1, library_id);
    std::vector<std::int64_t> doomed;
    std::string last_key;
    std::string last_type;
    bool first = true;
    while (q.executeStep()) {
        const auto id = q.getColumn(0).getInt64();
        std::string key = q.getColumn(1).getString();
        std::string type = q.getColumn(2).getString();
        if (!first && key == last_key && type == last_type) {
            doomed.push_back(id);
            continue;
        }
        first = false;
        last_key = std::move(key);
        last_type = std::move(type);
    }
    q.reset();
    for (std::size_t start = 0; start < doomed.size(); start += kImagePruneBatch) {
        const std::size_t end = std::min(doomed.size(), start + kImagePruneBatch);
        std::string sql = "DELETE FROM media_images WHERE id IN (";
        for (std::size_t i = start; i < end; ++i)
            sql += i == start ? "?" : ", ?";
        sql += ")";
        SQLite::Statement del(conn, sql);
        for (std::size_t i = start; i < end; ++i)
            del.bind(static_cast<int>(i - start + 1), doomed[i]);
        del.exec();
    }
    return static_cast<std::int64_t>(doomed.size());
}

Result<std::int64_t> prune_duplicate_series_images(const MediaDb& media, std::int64_t library_id)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        std::int64_t removed = 0;
        immediate_transaction(db, [&](sqlite::Database& conn) { removed = prune_duplicate_series_images(conn, library_id); });
        return removed;
    });
}

Result<std::vector<PendingImage>> list_pending_images(const MediaDb& media,
                                                     std::int64_t library_id,
                                                     std::int64_t limit,
                                                     const std::vector<std::int64_t>& exclude_ids)
{
    return on_media_db(media, [&](sqlite::Database& conn) {
        SQLite::Statement q(conn,
                            fmt::format("{}WHERE i.library_id = ? AND {} AND img.id NOT IN (SELECT value FROM "
                                        "json_each(?)) ORDER BY img.id LIMIT ?",
                                        kPendingColumns,
                                        kPendingWhere));
        q.bind(1, library_id);
        q.bind(2, id_list(exclude_ids));
        q.bind(3, limit > 0 ? limit : std::int64_t{-1});
        return pending_rows(q);
    });
}

Result<std::vector<PendingImage>> list_pending_images_for_items(const MediaDb& media,
                                                               const std::vector<std::int64_t>& item_ids)
{
    if (item_ids.empty())
        return std::vector<PendingImage>{};
    return on_media_db(media, [&](sqlite::Database& conn) {
        SQLite::Statement q(conn,
                            fmt::format("{}WHERE img.item_id IN (SELECT value FROM json_each(?)) AND {} ORDER BY img.id",
                                        kPendingColumns,
                                        kPendingWhere));
        q.bind(1, id_list(item_ids));
        return pending_rows(q);
    });
}

Result<std::int64_t> count_pending_images(const MediaDb& media, std::int64_t library_id)
{
    return on_media_db(media, [&](sqlite::Database& conn) {
        SQLite::Statement q(conn,
                            fmt::format("SELECT COUNT(*) FROM media_images img JOIN media_items i ON i.id = img.item_id "
                                        "WHERE i.library_id = ? AND {}",
                                        kPendingWhere));
        q.bind(1, library_id);
        (void)q.executeStep();
        return q.getColumn(0).getInt64();
    });
}

Result<std::int64_t> normalize_image_upload_queue(const MediaDb& media, std::int64_t library_id)
{
    return on_media_db(media, [&](sqlite::Database& conn) {
        SQLite::Statement q(conn,
                            "UPDATE media_images SET upload_status = 'pending', upload_error = NULL, updated_at = ?2 "
                            "WHERE item_id IN (SELECT id FROM media_items WHERE library_id = ?1) AND selected = 1 "
                            "AND COALESCE(source_type, 'local') <> 'remote_url' AND upload_status = 'uploaded' "
                            "AND COALESCE(filemanager_message_id, '') = '' AND (COALESCE(local_path, '') <> '' "
                            "OR COALESCE(url_original, '') <> '' OR COALESCE(desired_file_name, '') <> '')");
        q.bind(1, library_id);
        q.bind(2, now_iso());
        return static_cast<std::int64_t>(q.exec());
    });
}

Result<void> mark_image_uploaded(const MediaDb& media,
                                 std::int64_t image_id,
                                 std::string_view channel_id,
                                 std::string_view message_id,
                                 std::string_view local_path)
{
    return on_media_db(media, [&](sqlite::Database& conn) {
        SQLite::Statement q(conn,
                            "UPDATE media_images SET telegram_channel_id = ?1, telegram_message_id = ?2, "
                            "filemanager_channel_id = ?1, filemanager_message_id = ?2, source_type = 'telegram', "
                            "local_path = COALESCE(?3, local_path), upload_status = 'uploaded', upload_error = NULL, "
                            "updated_at = ?4, last_attempt_at = ?4 WHERE id = ?5");
        q.bind(1, std::string(channel_id));
        q.bind(2, std::string(message_id));
        bind_text_or_null(q, 3, local_path);
        q.bind(4, now_iso());
        q.bind(5, image_id);
        // Another image with the same (item, type, path) keeps its row; this one keeps its own path.
        try {
            q.exec();
        } catch (const SQLite::Exception& e) {
            if ((e.getErrorCode() & 0xff) != SQLITE_CONSTRAINT)
                throw;
            q.reset();
            q.bind(3);
            q.exec();
        }
    });
}

Result<void> mark_image_failed(const MediaDb& media, std::int64_t image_id, std::string_view error)
{
    return on_media_db(media, [&](sqlite::Database& conn) {
        SQLite::Statement q(conn,
                            "UPDATE media_images SET upload_status = 'failed', upload_error = ?1, last_attempt_at = ?2 "
                            "WHERE id = ?3");
        q.bind(1, text::first_code_points(error, kImageErrorLimit));
        q.bind(2, now_iso());
        q.bind(3, image_id);
        q.exec();
    });
}

Result<std::optional<UploadedImageRef>> find_uploaded_image_by_source(const MediaDb& media,
                                                                      std::int64_t library_id,
                                                                      std::string_view image_type,
                                                                      std::string_view url_original,
                                                                      std::string_view local_path)
{
    if (url_original.empty() && local_path.empty())
        return std::optional<UploadedImageRef>{};
    return on_media_db(media, [&](sqlite::Database& conn) -> std::optional<UploadedImageRef> {
        SQLite::Statement q(conn,
                            "SELECT img.filemanager_channel_id, img.filemanager_message_id, img.local_path "
                            "FROM media_images img JOIN media_items i ON i.id = img.item_id WHERE i.library_id = ?1 "
                            "AND img.type = ?2 AND img.selected = 1 AND img.upload_status = 'uploaded' "
                            "AND COALESCE(img.filemanager_channel_id, '') <> '' "
                            "AND COALESCE(img.filemanager_message_id, '') <> '' "
                            "AND ((?3 <> '' AND img.url_original = ?3) OR (?4 <> '' AND img.local_path = ?4)) "
                            "ORDER BY img.id LIMIT 1");
        q.bind(1, library_id);
        q.bind(2, std::string(image_type));
        q.bind(3, std::string(url_original));
        q.bind(4, std::string(local_path));
        if (!q.executeStep())
            return std::nullopt;
        return UploadedImageRef{sqlite::column_text(q.getColumn(0)),
                                sqlite::column_text(q.getColumn(1)),
                                sqlite::column_text(q.getColumn(2))};
    });
}

} // namespace qv::storage::media
