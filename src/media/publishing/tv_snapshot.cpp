/*
 * Turns a copy of the media database into a snapshot for the TV app by removing private values,
 * cutting the content to the chosen variant and adding the app's browse tables. The last function
 * chains the steps: sanitise, validate, prune when the variant asks for it, then slim. Each step
 * opens the file anew, and the changing ones do their edits in one write transaction. Pruning and
 * slimming then compact the file on a separate connection and validate it again. Exceptions become
 * Error results at the border of each step, and counters travel in SnapshotStats.
 */
#include "media/publishing/tv_snapshot.h"

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "media/publishing/tv_app_tables.h"
#include "storage/sqlite/connection.h"

namespace qv::media::publishing {

namespace fs = std::filesystem;
using storage::sqlite::Database;

namespace {

log::Logger& logger()
{
    return *log::kept<"media_index_backup">();
}

/// Values the TV app may read: languages, scraper choices, image and music switches, the match
/// threshold and the publication choices. Anything added later stays private until it is listed here.
const std::vector<std::string_view> kPublicSettings = {
    "metadata_language",
    "metadata_country",
    "movie_scraper",
    "series_scraper",
    "music_scraper",
    "tmdb_download_posters",
    "tmdb_download_backdrops",
    "tmdb_download_season_images",
    "tmdb_download_episode_images",
    "tmdb_live_scraper_images",
    "save_images_to_telegram",
    "music_use_tidal_album_id",
    "music_use_local_tags",
    "music_use_local_cover",
    "music_only_new_or_incomplete",
    "music_skip_complete_albums",
    "music_use_genre_fallback",
    "tmdb_match_threshold",
    "media_db_remote_name",
    "media_db_publish_variants",
    "media_db_auto_backup_enabled",
    "media_db_auto_backup_frequency",
    "media_db_keep_versions",
    "encrypt_media_db",
};

/// Columns that hold a path of this machine's file system.
struct LocalPathColumn
{
    // Both names go into SQL without quotes, so they have to be plain identifiers.
    const char* table;
    const char* column;
};

// A new column that stores a local path has to be added here, or its values stay in the copy.
// Entries whose table or column the copy lacks are skipped.
constexpr LocalPathColumn kLocalPaths[] = {
    {"media_images", "local_path"},
    {"media_items", "source_path"},
    {"music_albums", "cover_local_path"},
    {"media_missing_episode_runs", "report_path"},
};

/// What one user watched, kept or saved, and where this desktop published: never in a public copy.
constexpr const char* kPerUserTables[] = {
    "media_watch_state",
    "media_playback_progress",
    "media_favorites",
    "media_remote_backups",
};

// With create off, a wrong path fails instead of leaving a new empty database behind. It throws,
// so callers need a try block around it.
std::unique_ptr<Database> open_copy(const fs::path& copy)
{
    storage::sqlite::OpenOptions options;
    options.create = false;
    return storage::sqlite::open_or_throw(copy, options);
}

/// VACUUM on a connection of its own, after the step's commit.
void vacuum(const fs::path& copy)
{
    // SQLite does not allow VACUUM inside a transaction. The temporary connection closes at the
    // end of this statement.
    open_copy(copy)->exec("VACUUM");
}

// For queries with a single number. No row gives 0, and so does a NULL value.
std::int64_t scalar(Database& db, const std::string& sql)
{
    SQLite::Statement query(db, sql);
    return query.executeStep() ? query.getColumn(0).getInt64() : 0;
}

// A table or column the schema lacks counts as 0, so callers need no existence test of their own.
std::int64_t count_non_empty(Database& db, const std::string& table, const std::string& column)
{
    if (!table_exists(db, table) || !column_exists(db, table, column))
        return 0;
    return scalar(db,
                  "SELECT COUNT(*) FROM \"" + table + "\" WHERE \"" + column + "\" IS NOT NULL AND \"" +
                      column + "\" != ''");
}

// The condition is pasted in as SQL; it must be built from constants of this file.
void delete_if_table(Database& db, const std::string& table, const std::string& condition)
{
    if (table_exists(db, table))
        db.exec("DELETE FROM \"" + table + "\" WHERE " + condition);
}

void clear_if_table(Database& db, const std::string& table)
{
    if (table_exists(db, table))
        db.exec("DELETE FROM \"" + table + "\"");
}

// Sets up empty id lists. Temporary tables belong to the connection and never become part of the
// copy; the DELETE empties a list that this connection had already created.
void temp_tables(Database& db, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        db.exec(std::string("CREATE TEMP TABLE IF NOT EXISTS ") + name + " (id INTEGER PRIMARY KEY)");
        db.exec(std::string("DELETE FROM ") + name);
    }
}

void drop_temp_tables(Database& db, std::initializer_list<const char*> names)
{
    // The temp prefix limits the drop to the connection's own tables, so a table of the same name
    // in the copy is not touched.
    for (const char* name : names)
        db.exec(std::string("DROP TABLE IF EXISTS temp.") + name);
}

// Builds the inside of an SQL IN list, so a and b give 'a', 'b'. Keys are not escaped and must not
// contain a single quote.
std::string quoted_list(const std::vector<std::string_view>& keys)
{
    std::string out;
    for (const auto key : keys) {
        if (!out.empty())
            out += ", ";
        out += "'" + std::string(key) + "'";
    }
    return out;
}

/// The rows that hang on removed items and libraries (`items`, `libraries`: the id tables), in order.
void delete_dependents(Database& db, const std::string& items, const std::string& libraries)
{
    // The deletes look ids up in the two lists, so both must be filled before the call. Callers
    // switch foreign keys off, so no cascade does this work for them.
    const std::string of_items = "item_id IN (SELECT id FROM " + items + ")";
    const std::string of_libraries = "library_id IN (SELECT id FROM " + libraries + ")";
    for (const char* table : {"media_item_parts", "media_metadata", "media_images"})
        delete_if_table(db, table, of_items);
    // A pending task can belong to an item or to a library, so either match removes it.
    delete_if_table(db, "media_pending_tasks", of_items + " OR " + of_libraries);
    for (const char* table : {"media_external_ids",
                              "media_item_people",
                              "media_playback_progress",
                              "media_watch_state",
                              "media_favorites"})
        delete_if_table(db, table, of_items);
    for (const char* table : {"media_collections", "media_scan_jobs", "media_library_bot_links"})
        delete_if_table(db, table, of_libraries);
}

Error failed(const std::exception& e)
{
    return storage::sqlite::to_error(e);
}

// Blanks values and mostly keeps the rows. Bot rows in particular have to stay, because validation
// looks up each enabled bot link there. A second run changes nothing more.
void sanitize(Database& db)
{
    if (table_exists(db, "media_library_bots")) {
        std::vector<std::string> sets;
        // Only columns this schema has may enter the statement; naming an absent one would fail
        // the whole transaction.
        for (const char* column : {"token_id", "token_hint", "last_error"})
            if (column_exists(db, "media_library_bots", column))
                sets.push_back(std::string(column) + " = ''");
        // The label becomes the username where there is one and empty text otherwise. NULLIF and
        // COALESCE together turn a NULL username into empty text too, so the label is never NULL.
        if (column_exists(db, "media_library_bots", "label"))
            sets.push_back(column_exists(db, "media_library_bots", "username")
                               ? "label = COALESCE(NULLIF(username, ''), '')"
                               : "label = ''");
        // With none of the columns present, the UPDATE would have an empty SET list, which is a
        // syntax error.
        if (!sets.empty()) {
            std::string sql = "UPDATE media_library_bots SET ";
            for (std::size_t i = 0; i < sets.size(); ++i)
                sql += (i ? ", " : "") + sets[i];
            db.exec(sql);
        }
    }
    // Works as an allow list: a setting nobody has listed is blanked. Its key stays in the table
    // with an empty value, which is what validation accepts.
    if (table_exists(db, "media_settings"))
        db.exec(
            "UPDATE media_settings SET value = '' WHERE value IS NOT NULL AND value != '' AND key NOT IN (" +
            quoted_list(kPublicSettings) + ")");
    // Removes just this entry; the rest of the cache stays.
    if (table_exists(db, "music_scrape_cache"))
        db.exec("DELETE FROM music_scrape_cache WHERE cache_key = 'oauth_token'");
    // NULL, not empty text: media_images keeps (item, type, local_path) unique.
    for (const auto& path : kLocalPaths)
        if (table_exists(db, path.table) && column_exists(db, path.table, path.column))
            db.exec(std::string("UPDATE ") + path.table + " SET " + path.column + " = NULL WHERE " +
                    path.column + " IS NOT NULL");
    // Empties the tables but keeps them, so the schema of the copy does not change.
    for (const char* table : kPerUserTables)
        clear_if_table(db, table);
}

} // namespace

// Exposes the very list that sanitising and validation use, so callers cannot drift from it. The
// reference stays valid for the life of the program.
const std::vector<std::string_view>& public_setting_keys()
{
    return kPublicSettings;
}

// Has to run before validation, which rejects a copy that still holds token references or private
// settings.
Result<void> sanitize_android_media_db_snapshot(const fs::path& copy)
{
    try {
        auto db = open_copy(copy);
        // Blanked values must not linger in freed page space.
        db->exec("PRAGMA secure_delete=ON");
        // All edits commit together or not at all. An error of the transaction is returned as it
        // is; the catch below covers what is thrown, such as a failed open.
        return storage::sqlite::write_transaction(*db, sanitize);
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Adds the snapshot's own counters to those of the general file check. It gathers all figures
// first and then reports the first rule that fails, so an error names one problem even if there
// are several.
Result<SnapshotStats> validate_android_media_db_snapshot(const fs::path& copy)
{
    QV_TRY(auto stats, validate_media_db_file(copy));
    try {
        storage::sqlite::OpenOptions options;
        options.create = false;
        // Checking must not change the copy, so the connection is read-only.
        options.read_only = true;
        options.file_mode = std::nullopt;
        auto db = storage::sqlite::open_or_throw(copy, options);
        const bool links = table_exists(*db, "media_library_bot_links");
        const bool bots = table_exists(*db, "media_library_bots");
        // A link with NULL in enabled counts as enabled, here and in the next query.
        stats["bot_links"] =
            links ? scalar(*db, "SELECT COUNT(*) FROM media_library_bot_links WHERE COALESCE(enabled, 1) = 1")
                  : 0;
        // A link is broken when no bot row has its bot_key. Disabled links are not looked at.
        stats["broken_bot_links"] =
            links && bots
                ? scalar(*db,
                         "SELECT COUNT(*) FROM media_library_bot_links l WHERE COALESCE(l.enabled, 1) = 1"
                         " AND NOT EXISTS (SELECT 1 FROM media_library_bots b WHERE b.bot_key = l.bot_key)")
                : 0;
        const auto tokens = count_non_empty(*db, "media_library_bots", "token_id") +
                            count_non_empty(*db, "media_library_bots", "token_hint");
        // One offending key is enough to refuse the copy, and the ordering makes it the same key
        // on each run. The message names the key and never shows its value.
        std::string private_setting;
        if (table_exists(*db, "media_settings")) {
            SQLite::Statement query(
                *db,
                "SELECT key FROM media_settings WHERE value IS NOT NULL AND value != '' AND key "
                "NOT IN (" +
                    quoted_list(kPublicSettings) + ") ORDER BY key LIMIT 1");
            if (query.executeStep())
                private_setting = storage::sqlite::column_text(query.getColumn(0));
        }
        const bool parts = table_exists(*db, "media_item_parts");
        // A part needs both its channel and its message; a NULL or empty text in either one counts
        // as missing.
        stats["part_missing_refs"] =
            parts ? scalar(*db,
                           "SELECT COUNT(*) FROM media_item_parts WHERE channel_id IS NULL OR channel_id = ''"
                           " OR message_id IS NULL OR message_id = ''")
                  : 0;
        // A playable item needs a file channel of its own or at least one part row. An episode
        // with no channel but two parts passes here, and the previous count judges the parts
        // themselves. Items of other types, such as series, are not tested.
        stats["item_missing_refs"] = scalar(
            *db,
            std::string("SELECT COUNT(*) FROM media_items i WHERE i.type IN ('movie', 'episode', 'track', "
                        "'video') AND (i.file_channel_id IS NULL OR i.file_channel_id = '')") +
                (parts ? " AND NOT EXISTS (SELECT 1 FROM media_item_parts p WHERE p.item_id = i.id)" : ""));
        const auto invalid = [](const std::string& why) {
            return Error(ErrorCode::invalid_argument, "Snapshot Android non valido: " + why);
        };
        // The order of these tests decides which message a copy with several problems gets.
        if (stats["broken_bot_links"] > 0)
            return invalid(std::to_string(stats["broken_bot_links"]) + " link bot senza bot configurato.");
        if (tokens > 0)
            return invalid("contiene riferimenti token bot non pubblici.");
        if (!private_setting.empty())
            return invalid("impostazione non pubblica " + private_setting + ".");
        if (stats["part_missing_refs"] > 0)
            return invalid(std::to_string(stats["part_missing_refs"]) +
                           " parti senza channel_id/message_id.");
        if (stats["item_missing_refs"] > 0)
            return invalid(std::to_string(stats["item_missing_refs"]) + " media senza riferimenti Telegram.");
        return stats;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

Result<SnapshotStats> prune_non_music_from_android_snapshot(const fs::path& copy)
{
    // Declared outside the try block because the transaction fills them and the statistics need
    // them after validation.
    std::int64_t kept = 0;
    std::int64_t libraries = 0;
    std::int64_t items = 0;
    try {
        auto db = open_copy(copy);
        // SQLite ignores this setting inside a transaction, so it comes first. With enforcement
        // off, the deletes need not follow the foreign keys.
        db->exec("PRAGMA foreign_keys=OFF");
        QV_TRY_VOID(storage::sqlite::write_transaction(*db, [&](Database& conn) {
            temp_tables(
                conn,
                {"qv_keep_music_libraries", "qv_prune_non_music_libraries", "qv_prune_non_music_items"});
            // The ids are stored before anything is deleted, so later statements do not depend on
            // rows that are already gone.
            conn.exec("INSERT INTO qv_keep_music_libraries (id) SELECT id FROM media_libraries"
                      " WHERE lower(COALESCE(type, '')) = 'music'");
            // Everything that is not music goes, including libraries whose type is NULL or empty.
            conn.exec("INSERT INTO qv_prune_non_music_libraries (id) SELECT id FROM media_libraries"
                      " WHERE id NOT IN (SELECT id FROM qv_keep_music_libraries)");
            conn.exec("INSERT INTO qv_prune_non_music_items (id) SELECT id FROM media_items"
                      " WHERE library_id IN (SELECT id FROM qv_prune_non_music_libraries)");
            // Counted while the lists are still there; they are dropped at the end of this
            // transaction.
            kept = scalar(conn, "SELECT COUNT(*) FROM qv_keep_music_libraries");
            libraries = scalar(conn, "SELECT COUNT(*) FROM qv_prune_non_music_libraries");
            items = scalar(conn, "SELECT COUNT(*) FROM qv_prune_non_music_items");
            // Dependents go first, then items, then libraries, so no step leaves rows that a later
            // one can no longer find.
            delete_dependents(conn, "qv_prune_non_music_items", "qv_prune_non_music_libraries");
            // A music-only copy carries no people.
            clear_if_table(conn, "media_item_people");
            clear_if_table(conn, "media_people");
            conn.exec("DELETE FROM media_items WHERE id IN (SELECT id FROM qv_prune_non_music_items)");
            conn.exec(
                "DELETE FROM media_libraries WHERE id IN (SELECT id FROM qv_prune_non_music_libraries)");
            drop_temp_tables(
                conn,
                {"qv_keep_music_libraries", "qv_prune_non_music_libraries", "qv_prune_non_music_items"});
        }));
        // Closes this connection before compacting, which needs the file to itself.
        db.reset();
        vacuum(copy);
    } catch (const std::exception& e) {
        return failed(e);
    }
    // Checks the pruned file again, so the result describes what is left and a copy damaged by the
    // deletes is refused.
    QV_TRY(auto stats, validate_android_media_db_snapshot(copy));
    stats["music_only"] = 1;
    stats["music_libraries_kept"] = kept;
    stats["non_music_libraries_removed"] = libraries;
    stats["non_music_items_removed"] = items;
    logger().info(
        "Snapshot Android solo musica: {} librerie musica={} librerie rimosse={} elementi rimossi={} size={}",
        copy.string(),
        kept,
        libraries,
        items,
        stats["size"]);
    return stats;
}

// The counterpart for copies without music. Unlike the music-only step, it leaves the file's
// content alone when there is nothing to remove.
Result<SnapshotStats> prune_music_from_android_snapshot(const fs::path& copy)
{
    std::int64_t libraries = 0;
    std::int64_t items = 0;
    try {
        auto db = open_copy(copy);
        db->exec("PRAGMA foreign_keys=OFF");
        QV_TRY_VOID(storage::sqlite::write_transaction(*db, [&](Database& conn) {
            temp_tables(conn, {"qv_prune_music_libraries", "qv_prune_music_items"});
            conn.exec("INSERT INTO qv_prune_music_libraries (id) SELECT id FROM media_libraries"
                      " WHERE lower(COALESCE(type, '')) = 'music'");
            // Items are chosen by their library and not by their own type, so a video kept in a
            // music library goes as well.
            conn.exec("INSERT INTO qv_prune_music_items (id) SELECT id FROM media_items"
                      " WHERE library_id IN (SELECT id FROM qv_prune_music_libraries)");
            libraries = scalar(conn, "SELECT COUNT(*) FROM qv_prune_music_libraries");
            items = scalar(conn, "SELECT COUNT(*) FROM qv_prune_music_items");
            // Without music the catalogue tables are not touched and the compaction further down
            // is skipped too.
            if (libraries > 0 || items > 0) {
                delete_dependents(conn, "qv_prune_music_items", "qv_prune_music_libraries");
                // Whole tables are emptied, with no test on the library, because no music library
                // remains after this step.
                for (const char* table : {"music_track_versions",
                                          "music_track_artists",
                                          "music_album_artists",
                                          "music_tracks",
                                          "music_albums",
                                          "music_artists",
                                          "music_scrape_cache"})
                    clear_if_table(conn, table);
                conn.exec("DELETE FROM media_items WHERE id IN (SELECT id FROM qv_prune_music_items)");
                conn.exec(
                    "DELETE FROM media_libraries WHERE id IN (SELECT id FROM qv_prune_music_libraries)");
            }
            drop_temp_tables(conn, {"qv_prune_music_libraries", "qv_prune_music_items"});
        }));
        db.reset();
        // Rewriting the file pays off only when rows were deleted.
        if (libraries > 0 || items > 0)
            vacuum(copy);
    } catch (const std::exception& e) {
        return failed(e);
    }
    QV_TRY(auto stats, validate_android_media_db_snapshot(copy));
    stats["music_libraries_removed"] = libraries;
    stats["music_items_removed"] = items;
    if (libraries > 0 || items > 0)
        logger().info("Snapshot Android senza musica: {} librerie rimosse={} elementi rimossi={} size={}",
                      copy.string(),
                      libraries,
                      items,
                      stats["size"]);
    return stats;
}

// The order inside the transaction matters: cast lists are cut first, the app tables are built
// from what remains, and the provider JSON is blanked last.
Result<SnapshotStats> slim_android_media_db_snapshot(const fs::path& copy, bool no_music)
{
    SnapshotStats slim;
    try {
        auto db = open_copy(copy);
        db->exec("PRAGMA foreign_keys=OFF");
        QV_TRY_VOID(storage::sqlite::write_transaction(*db, [&](Database& conn) {
            slim.clear();
            // Counted now because the blanking at the end would leave nothing to count.
            std::int64_t metadata_rows = 0;
            std::int64_t people_json_rows = 0;
            if (table_exists(conn, "media_metadata")) {
                metadata_rows =
                    scalar(conn,
                           "SELECT COUNT(*) FROM media_metadata WHERE COALESCE(extra_json, '') != ''"
                           " OR COALESCE(people_json, '') != ''");
                // Rows with people_json are a subset of those just counted, so a zero above makes
                // this query needless.
                if (metadata_rows > 0)
                    people_json_rows = scalar(conn,
                                              "SELECT COUNT(*) FROM media_metadata"
                                              " WHERE COALESCE(people_json, '') != ''");
            }
            std::int64_t relations_removed = 0;
            std::int64_t people_removed = 0;
            if (table_exists(conn, "media_item_people") && table_exists(conn, "media_people")) {
                const auto relations_before = scalar(conn, "SELECT COUNT(*) FROM media_item_people");
                // Keeps actors with a sort_order below 24 and directors and creators below 8,
                // whatever the case of the role. Of 40 actors numbered 0 to 39, 16 go; of 10
                // directors numbered 0 to 9, 2 go. A NULL order reads as 9999 and is removed, as
                // are all other roles.
                conn.exec(
                    "DELETE FROM media_item_people WHERE lower(COALESCE(role_type, '')) NOT IN ('actor', "
                    "'director', 'creator') OR (lower(COALESCE(role_type, '')) = 'actor' AND "
                    "COALESCE(sort_order, 9999) >= 24) OR (lower(COALESCE(role_type, '')) IN ('director', "
                    "'creator') AND COALESCE(sort_order, 9999) >= 8)");
                relations_removed = std::max<std::int64_t>(
                    0, relations_before - scalar(conn, "SELECT COUNT(*) FROM media_item_people"));
                const auto people_before = scalar(conn, "SELECT COUNT(*) FROM media_people");
                // Has to follow the cut above: only then do people whose last relation was removed
                // count as unused.
                conn.exec("DELETE FROM media_people WHERE NOT EXISTS (SELECT 1 FROM media_item_people r"
                          " WHERE r.person_id = media_people.id)");
                people_removed = std::max<std::int64_t>(
                    0, people_before - scalar(conn, "SELECT COUNT(*) FROM media_people"));
            }
            if (column_exists(conn, "media_people", "extra_json"))
                conn.exec("UPDATE media_people SET extra_json = '' WHERE COALESCE(extra_json, '') != ''");
            // The app tables read logos, videos and details from the provider JSON blanked below.
            slim = build_android_optimized_tables(conn, no_music);
            if (metadata_rows > 0)
                conn.exec("UPDATE media_metadata SET extra_json = '', people_json = ''"
                          " WHERE COALESCE(extra_json, '') != '' OR COALESCE(people_json, '') != ''");
            // Set after the build of the app tables, whose returned counters replace the whole
            // map; set earlier, these would be lost.
            slim["metadata_rows_slimmed"] = metadata_rows;
            slim["people_json_rows_slimmed"] = people_json_rows;
            slim["people_relations_removed"] = relations_removed;
            slim["people_removed"] = people_removed;
        }));
        db.reset();
        // Blanked text and deleted rows only free pages inside the file; compacting is what makes
        // the file smaller. This step does it on each run, even when no metadata was blanked.
        vacuum(copy);
    } catch (const std::exception& e) {
        return failed(e);
    }
    QV_TRY(auto stats, validate_android_media_db_snapshot(copy));
    stats["android_slimmed"] = 1;
    // Slimming counters are merged last and win over validation counters of the same name.
    for (const auto& [key, value] : slim)
        stats[key] = value;
    logger().info(
        "Snapshot Android slim: {} changed={} metadata={} people_json={} rel_removed={} people_removed={} "
        "size={}",
        copy.string(),
        "True",
        stats["metadata_rows_slimmed"],
        stats["people_json_rows_slimmed"],
        stats["people_relations_removed"],
        stats["people_removed"],
        stats["size"]);
    return stats;
}

// Changes the copy in place. Each step commits for itself, so a failure half way leaves the
// earlier changes in the file, and the copy should then be discarded.
Result<SnapshotStats> prepare_tv_snapshot(const fs::path& copy, std::string_view variant)
{
    // Tested before the file is opened, so an unknown variant leaves the copy as it was.
    if (variant != "full" && variant != "no_music" && variant != "music_only")
        return Error(ErrorCode::invalid_argument, "variante non valida: " + std::string(variant));
    QV_TRY_VOID(sanitize_android_media_db_snapshot(copy));
    // Judges the full content before pruning. A movie without any file reference therefore fails a
    // music_only copy as well, although pruning would have removed it.
    QV_TRY_VOID(validate_android_media_db_snapshot(copy));
    if (variant == "music_only") {
        QV_TRY_VOID(prune_non_music_from_android_snapshot(copy));
    } else if (variant == "no_music") {
        QV_TRY_VOID(prune_music_from_android_snapshot(copy));
    }
    // Comes last for all variants, so the app tables hold only content that survived pruning. The
    // flag is true for no_music alone.
    return slim_android_media_db_snapshot(copy, variant == "no_music");
}

} // namespace qv::media::publishing
