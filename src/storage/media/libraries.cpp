/*
 * Reads and writes library rows, scraper profiles, scan jobs and the list of pending library
 * removals, and deletes a library or its catalogue. Most functions run one short body on a
 * connection from on_media_db. Deletion is table-driven: the ids to remove are first gathered into
 * temp tables, then run_steps walks an ordered list of statements over them and counts rows per
 * table in a JSON object. A staged removal starts with begin_library_removal, which hides the
 * library and lists its id. remove_library then deletes the rows, and finish_library_removal or
 * abandon_library_removal takes the id off the list.
 */
#include "storage/media/libraries.h"

#include <algorithm>
#include <array>
#include <span>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "storage/media/media_call.h"

namespace qv::storage::media {

namespace {

using nlohmann::ordered_json;

auto logger()
{
    return log::get("media_db");
}

// The tables whose rows hang on an item, in the order a removal deletes them.
constexpr std::array<const char*, 8> kItemTables = {"media_item_parts",
                                                    "media_metadata",
                                                    "media_images",
                                                    "media_external_ids",
                                                    "media_item_people",
                                                    "media_playback_progress",
                                                    "media_watch_state",
                                                    "media_favorites"};

// Reads the current row by position, so the order of these calls must stay the column order of
// kProfileColumns. Adding a column means changing both at the same place, otherwise each later
// field takes its neighbour's value.
ScraperProfile profile_of(SQLite::Statement& query)
{
    ScraperProfile profile;
    int i = 0;
    profile.id = query.getColumn(i++).getInt64();
    profile.name = sqlite::column_text(query.getColumn(i++));
    profile.language = sqlite::column_text(query.getColumn(i++));
    profile.country = sqlite::column_text(query.getColumn(i++));
    profile.movie_provider = sqlite::column_text(query.getColumn(i++));
    profile.series_provider = sqlite::column_text(query.getColumn(i++));
    profile.music_provider = sqlite::column_text(query.getColumn(i++));
    profile.image_provider = sqlite::column_text(query.getColumn(i++));
    profile.prefer_local_nfo = query.getColumn(i++).getInt() != 0;
    profile.created_at = sqlite::column_text(query.getColumn(i++));
    return profile;
}

// Ends with a blank after the table name because callers append their own WHERE or ORDER BY clause
// directly.
constexpr const char* kProfileColumns =
    "SELECT id, name, language, country, movie_provider, series_provider, "
    "music_provider, image_provider, prefer_local_nfo, created_at "
    "FROM scraper_profiles ";

// NULL counts as switched on and only a stored 0 is off, so a row that never had a value for the
// switch behaves as enabled.
bool flag(const SQLite::Column& column)
{
    return column.isNull() || column.getInt64() != 0;
}

// Reads columns by name, which lets it serve both the plain `SELECT *` of get_library and the
// joined query of list_libraries. The query must deliver every column named here. The bot label,
// channel state and item count are not set here; list_libraries adds them.
MediaLibrary library_of(SQLite::Statement& query)
{
    MediaLibrary out;
    out.id = query.getColumn("id").getInt64();
    out.name = sqlite::column_text(query.getColumn("name"));
    out.type = sqlite::column_text(query.getColumn("type"));
    out.root_folder_id = sqlite::column_text(query.getColumn("root_folder_id"));
    out.root_path = sqlite::column_text(query.getColumn("root_path"));
    out.responsible_bot_key = sqlite::column_optional_text(query.getColumn("responsible_bot_key"));
    out.responsible_bot_username = sqlite::column_optional_text(query.getColumn("responsible_bot_username"));
    // NULL leaves the optional without a value, which keeps "no profile" apart from a profile with
    // id 0.
    if (const auto profile = query.getColumn("scraper_profile_id"); !profile.isNull())
        out.scraper_profile_id = profile.getInt64();
    out.enabled = flag(query.getColumn("enabled"));
    out.download_posters = flag(query.getColumn("download_posters"));
    out.download_backdrops = flag(query.getColumn("download_backdrops"));
    out.download_season_images = flag(query.getColumn("download_season_images"));
    out.download_episode_images = flag(query.getColumn("download_episode_images"));
    out.live_scraper_images = flag(query.getColumn("live_scraper_images"));
    out.created_at = sqlite::column_text(query.getColumn("created_at"));
    out.updated_at = sqlite::column_text(query.getColumn("updated_at"));
    return out;
}

// `sql` must take the library id as its first parameter and give the count in its first column.
std::int64_t count(sqlite::Database& db, const std::string& sql, std::int64_t library_id)
{
    SQLite::Statement query(db, sql);
    query.bind(1, library_id);
    return query.executeStep() ? query.getColumn(0).getInt64() : 0;
}

// Counts what a user would call a title in this kind of library, so the rule depends on the type.
// Unknown types fall through to the last query.
std::int64_t item_count(sqlite::Database& db, const MediaLibrary& library)
{
    // Only the series rows count; their seasons and episodes are stored in the same table under
    // other types and are left out.
    if (library.type == "series")
        return count(
            db, "SELECT COUNT(*) FROM media_items WHERE library_id = ? AND type = 'series'", library.id);
    // The year is part of the key in both cases. Without a series key, the sort titles "Heat " and
    // "heat" with year 1995 both give "heat|1995" and count once, while the same title from 1986
    // gives "heat|1986" and counts again. A missing year is written as 0.
    if (library.type == "movie")
        // One title per series key, else per lower-cased title and year: two files of one film count once.
        return count(db,
                     "SELECT COUNT(DISTINCT COALESCE(NULLIF(series_key, ''), "
                     "LOWER(TRIM(COALESCE(sort_title, title, file_name, '')))) || '|' || COALESCE(year, 0)) "
                     "FROM media_items WHERE library_id = ? AND type IN ('movie', 'video')",
                     library.id);
    // Music is counted in albums from its own table, not in media items, so tracks do not raise
    // the number.
    if (library.type == "music")
        return count(db, "SELECT COUNT(*) FROM music_albums WHERE library_id = ?", library.id);
    // Seasons and albums are containers for other items, so they are not counted beside their
    // contents.
    return count(db,
                 "SELECT COUNT(*) FROM media_items WHERE library_id = ? AND type NOT IN ('season', 'album')",
                 library.id);
}

// Fills parameters 1 to 11, which add_library and update_library must both number the same way.
// `enabled` is not among them: the insert writes it as 1 and the update leaves it alone, so
// editing a hidden library does not show it again.
void bind_library_fields(SQLite::Statement& query, const LibraryFields& fields, const std::string& now)
{
    // The name is stored without surrounding blanks, Unicode ones included; the other texts are
    // stored as given.
    query.bind(1, std::string(text::trim_unicode(fields.name)));
    query.bind(2, fields.type);
    query.bind(3, fields.root_folder_id);
    query.bind(4, fields.root_path);
    // Binding the index without a value stores NULL, which library_of reads back as no profile.
    if (fields.scraper_profile_id)
        query.bind(5, *fields.scraper_profile_id);
    else
        query.bind(5);
    query.bind(6, fields.download_posters ? 1 : 0);
    query.bind(7, fields.download_backdrops ? 1 : 0);
    query.bind(8, fields.download_season_images ? 1 : 0);
    query.bind(9, fields.download_episode_images ? 1 : 0);
    query.bind(10, fields.live_scraper_images ? 1 : 0);
    query.bind(11, now);
}

/// Runs `sql` with the library id as ?1 and `now` as ?2, where it has them; the rows it changed, never
/// negative.
std::int64_t
run(sqlite::Database& db, const std::string& sql, std::int64_t library_id, const std::string& now = {})
{
    SQLite::Statement statement(db, sql);
    // Binding an index the statement does not have is an error in SQLite, so the parameter count
    // decides what is bound. The count is the highest number used: a statement with ?2 reports 2
    // and gets both values.
    if (statement.getBindParameterCount() > 0)
        statement.bind(1, library_id);
    if (statement.getBindParameterCount() > 1)
        statement.bind(2, now);
    // SQLite reports only the rows the statement changed itself. Rows deleted by a foreign key
    // cascade are not in this number, which is why the removal deletes dependent tables one by
    // one.
    return std::max(0, statement.exec());
}

// Makes `table` hold exactly the ids `select` gives. The select may read temp tables filled
// earlier, so the order of the calls matters.
void fill_temp(sqlite::Database& db, const char* table, const std::string& select, std::int64_t library_id)
{
    // A temp table belongs to the connection and can outlive the transaction, so it may exist
    // already and still hold ids of an earlier run. Without the DELETE those ids would be removed
    // along with the new ones.
    db.exec(std::string("CREATE TEMP TABLE IF NOT EXISTS ") + table + " (id INTEGER PRIMARY KEY)");
    db.exec(std::string("DELETE FROM temp.") + table);
    run(db, std::string("INSERT OR IGNORE INTO temp.") + table + " (id) " + select, library_id);
}

std::int64_t temp_size(sqlite::Database& db, const char* table)
{
    return db.execAndGet(std::string("SELECT COUNT(*) FROM temp.") + table).getInt64();
}

// A missing key starts at 0, so steps that share a key are summed: 3 pending tasks deleted by
// library and 2 by item are reported as 5.
void add(ordered_json& out, const std::string& key, std::int64_t rows)
{
    out[key] = out.value(key, std::int64_t{0}) + rows;
}

// Totals the per-table counts. Keys such as "media_items", which tell how many rows were
// collected, lack the prefix and stay out. The total itself is skipped because its key carries the
// prefix too and would otherwise be added to the new sum.
void sum_deleted(ordered_json& out)
{
    std::int64_t total = 0;
    for (const auto& [key, value] : out.items())
        if (key.starts_with("deleted_") && key != "deleted_rows")
            total += value.get<std::int64_t>();
    out["deleted_rows"] = total;
}

/// One statement of a removal: its rows are added to `key` (none: not counted). ?1 is the library, ?2 now.
/// A step without SQL deletes the rows of every table that hangs on the collected items.
struct Step
{
    const char* key;
    const char* sql;
};

// Marks the step that stands for the tables in kItemTables. run_steps compares against this null
// pointer before it uses `sql` or `key`, so the empty key of such a step is not read.
constexpr const char* kItemRows = nullptr;

// The order carries meaning: link rows and versions go before tracks, tracks before albums, the
// rows of items before the items, and the library row last. The statements read the temp tables
// rm_items, rm_artists, rm_albums, rm_tracks and rm_versions, so remove_in must have filled all
// five.
constexpr Step kRemovalSteps[] = {
    {"deleted_media_pending_tasks", "DELETE FROM media_pending_tasks WHERE library_id = ?1"},
    {"deleted_media_pending_tasks",
     "DELETE FROM media_pending_tasks WHERE item_id IN (SELECT id FROM temp.rm_items)"},
    {"deleted_media_scan_jobs", "DELETE FROM media_scan_jobs WHERE library_id = ?1"},
    {"deleted_media_collections", "DELETE FROM media_collections WHERE library_id = ?1"},
    {"deleted_music_track_artists",
     "DELETE FROM music_track_artists WHERE track_id IN (SELECT id FROM temp.rm_tracks)"},
    {"deleted_music_album_artists",
     "DELETE FROM music_album_artists WHERE album_id IN (SELECT id FROM temp.rm_albums)"},
    {"deleted_music_track_versions",
     "DELETE FROM music_track_versions WHERE id IN (SELECT id FROM temp.rm_versions)"},
    {"deleted_music_tracks", "DELETE FROM music_tracks WHERE id IN (SELECT id FROM temp.rm_tracks)"},
    {"deleted_music_albums",
     "DELETE FROM music_albums WHERE id IN (SELECT id FROM temp.rm_albums) OR item_id IN (SELECT id FROM "
     "temp.rm_items) OR artist_id IN (SELECT id FROM temp.rm_artists)"},
    // Items of other libraries under a collected item stay, without that parent.
    {nullptr,
     "UPDATE media_items SET parent_id = NULL, updated_at = ?2 WHERE library_id <> ?1 AND parent_id IN "
     "(SELECT "
     "id FROM temp.rm_items)"},
    {"", kItemRows},
    // Children a parent's cascade deleted would escape the statement's count.
    {nullptr, "UPDATE media_items SET parent_id = NULL WHERE library_id = ?1 AND parent_id IS NOT NULL"},
    {"deleted_media_items", "DELETE FROM media_items WHERE library_id = ?1"},
    {"deleted_music_artists", "DELETE FROM music_artists WHERE library_id = ?1"},
    {"deleted_media_libraries", "DELETE FROM media_libraries WHERE id = ?1"},
};

// Empties the catalogue but keeps the library row, its scan jobs and its collections, which have
// no step here. These statements may use only rm_items, rm_albums and rm_tracks, since clear_in
// does not fill the tables for artists and versions.
constexpr Step kClearingSteps[] = {
    {"deleted_media_pending_tasks", "DELETE FROM media_pending_tasks WHERE library_id = ?1"},
    {"deleted_media_pending_tasks_by_item",
     "DELETE FROM media_pending_tasks WHERE item_id IN (SELECT id FROM temp.rm_items)"},
    {"deleted_music_track_artists",
     "DELETE FROM music_track_artists WHERE track_id IN (SELECT id FROM temp.rm_tracks)"},
    {"deleted_music_album_artists",
     "DELETE FROM music_album_artists WHERE album_id IN (SELECT id FROM temp.rm_albums)"},
    {"deleted_music_track_versions", "DELETE FROM music_track_versions WHERE library_id = ?1"},
    {"deleted_music_tracks",
     "DELETE FROM music_tracks WHERE id IN (SELECT id FROM temp.rm_tracks) OR library_id = ?1"},
    {"deleted_music_albums",
     "DELETE FROM music_albums WHERE id IN (SELECT id FROM temp.rm_albums) OR library_id = ?1"},
    {"deleted_music_artists", "DELETE FROM music_artists WHERE library_id = ?1"},
    {"", kItemRows},
    // Every item under a collected one, in any library, stays without that parent.
    {nullptr,
     "UPDATE media_items SET parent_id = NULL, updated_at = ?2 WHERE parent_id IN (SELECT id FROM "
     "temp.rm_items)"},
    {"deleted_media_items", "DELETE FROM media_items WHERE library_id = ?1"},
};

// Runs the steps in their given order inside the caller's transaction and finishes with the total.
// A statement that throws leaves the loop, so the caller's transaction decides what becomes of the
// steps already done.
void run_steps(sqlite::Database& tx, ordered_json& out, std::span<const Step> steps, std::int64_t library_id)
{
    // Taken once, so the items detached from a parent by this run all carry the same time.
    const std::string now = now_iso();
    for (const auto& step : steps) {
        // One step becomes a delete for each dependent table, each counted under its own key, for
        // example "deleted_media_images". The item ids must still be in rm_items, while the rows
        // of media_items themselves go in a later step.
        if (step.sql == kItemRows) {
            for (const char* table : kItemTables)
                add(out,
                    std::string("deleted_") + table,
                    run(tx,
                        std::string("DELETE FROM ") + table +
                            " WHERE item_id IN (SELECT id FROM temp.rm_items)",
                        library_id));
            continue;
        }
        const auto rows = run(tx, step.sql, library_id, now);
        // A step without a key is an update that only detaches children; its rows are not
        // deletions and must not reach the total.
        if (step.key)
            add(out, step.key, rows);
    }
    sum_deleted(out);
}

// Fills rm_items, then rm_albums, then rm_tracks, because each later select may read the earlier
// tables. `albums_select` may also name rm_artists, but only if the caller has filled it before.
// Tracks are collected by library, by album or by item, so a track of another library on a
// collected album is included.
void collect_items_albums_tracks(sqlite::Database& tx, std::int64_t library_id, const char* albums_select)
{
    fill_temp(tx, "rm_items", "SELECT id FROM media_items WHERE library_id = ?1", library_id);
    fill_temp(tx, "rm_albums", albums_select, library_id);
    fill_temp(
        tx,
        "rm_tracks",
        "SELECT id FROM music_tracks WHERE library_id = ?1 OR album_id IN (SELECT id FROM temp.rm_albums) OR "
        "item_id IN (SELECT id FROM temp.rm_items)",
        library_id);
}

std::int64_t count_of(sqlite::Database& tx, const char* sql)
{
    return tx.execAndGet(sql).getInt64();
}

// Does the whole removal of an existing library in one transaction and returns its statistics.
// `name` and `type` serve only the log line; the caller reads them beforehand because the row is
// gone afterwards.
ordered_json
remove_in(sqlite::Database& db, std::int64_t library_id, const std::string& name, const std::string& type)
{
    ordered_json out;
    immediate_transaction(db, [&](sqlite::Database& tx) {
        // Assigned inside the body, so the statistics start empty whenever the body runs and hold
        // no counts from an earlier run.
        out = ordered_json::object();
        out["library_id"] = library_id;
        // Foreign keys are then checked at commit instead of after each statement, so a step may
        // leave a reference dangling until a later step removes it. SQLite switches this off again
        // at the end of a transaction, hence it is set inside each one.
        tx.exec("PRAGMA defer_foreign_keys = ON");
        // Artists come first because the album select below reads rm_artists, and the tracks in
        // turn depend on the albums.
        fill_temp(tx, "rm_artists", "SELECT id FROM music_artists WHERE library_id = ?1", library_id);
        collect_items_albums_tracks(
            tx,
            library_id,
            "SELECT id FROM music_albums WHERE library_id = ?1 OR item_id IN (SELECT id "
            "FROM temp.rm_items) OR artist_id IN (SELECT id FROM temp.rm_artists)");
        // Versions need rm_tracks and rm_items, so they are collected last.
        fill_temp(tx,
                  "rm_versions",
                  "SELECT id FROM music_track_versions WHERE library_id = ?1 OR track_id IN (SELECT id FROM "
                  "temp.rm_tracks) OR item_id IN (SELECT id FROM temp.rm_items)",
                  library_id);
        // These counts describe what was found and have to be taken before the steps delete
        // anything; the two link tables have no temp table and are counted directly.
        out["media_items"] = temp_size(tx, "rm_items");
        out["music_artists"] = temp_size(tx, "rm_artists");
        out["music_albums"] = temp_size(tx, "rm_albums");
        out["music_tracks"] = temp_size(tx, "rm_tracks");
        out["music_album_artists"] = count_of(
            tx, "SELECT COUNT(*) FROM music_album_artists WHERE album_id IN (SELECT id FROM temp.rm_albums)");
        out["music_track_artists"] = count_of(
            tx, "SELECT COUNT(*) FROM music_track_artists WHERE track_id IN (SELECT id FROM temp.rm_tracks)");
        out["music_track_versions"] = temp_size(tx, "rm_versions");
        // The JSON object keeps insertion order, so writing 0 here places the total ahead of the
        // per-table counts. sum_deleted later replaces the value in the same position.
        out["deleted_rows"] = 0;
        run_steps(tx, out, kRemovalSteps, library_id);
    });
    // Logged after the transaction has returned, so a removal that throws leaves no line saying
    // the library was removed.
    logger()->info("Libreria media rimossa: id={} name={} type={} stats={}",
                   library_id,
                   name,
                   type,
                   json::write(out, json::compact()));
    return out;
}

// The same scheme as remove_in with a shorter list of steps. Albums are collected by library
// alone, so the artist table is not needed, and an unknown library id simply gives zero counts.
ordered_json clear_in(sqlite::Database& db, std::int64_t library_id)
{
    ordered_json out;
    immediate_transaction(db, [&](sqlite::Database& tx) {
        out = ordered_json::object();
        tx.exec("PRAGMA defer_foreign_keys = ON");
        collect_items_albums_tracks(tx, library_id, "SELECT id FROM music_albums WHERE library_id = ?1");
        out["media_items"] = temp_size(tx, "rm_items");
        out["deleted_rows"] = 0;
        run_steps(tx, out, kClearingSteps, library_id);
    });
    return out;
}

} // namespace

Result<std::vector<ScraperProfile>> list_scraper_profiles(const MediaDb& media)
{
    return on_media_db(media, [](sqlite::Database& db) {
        SQLite::Statement query(db, std::string(kProfileColumns) + "ORDER BY name");
        std::vector<ScraperProfile> profiles;
        while (query.executeStep())
            profiles.push_back(profile_of(query));
        return profiles;
    });
}

// Id 0 means no profile and is answered without touching the database; an id that is not found
// gives the same empty optional, not an error.
Result<std::optional<ScraperProfile>> get_scraper_profile(const MediaDb& media, std::int64_t profile_id)
{
    if (profile_id == 0)
        return std::optional<ScraperProfile>();
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement query(db, std::string(kProfileColumns) + "WHERE id = ?");
        query.bind(1, profile_id);
        return query.executeStep() ? std::optional<ScraperProfile>(profile_of(query)) : std::nullopt;
    });
}

// Lists visible libraries, most recently changed first, with bot details and item counts. A NULL
// `enabled` counts as visible, in line with flag(). A library whose removal has begun has 0 there
// and drops out.
Result<std::vector<MediaLibrary>> list_libraries(const MediaDb& media)
{
    return on_media_db(media, [](sqlite::Database& db) {
        // The bot label is the first of these that is present: the library's own username unless
        // empty, the bot's username, its label, its key, and last an empty text. The left joins
        // keep libraries that have no bot or no link to it; their channel status reads "unknown".
        SQLite::Statement query(
            db,
            "SELECT l.*, COALESCE(NULLIF(l.responsible_bot_username, ''), b.username, b.label, "
            "l.responsible_bot_key, '') AS bot_label, COALESCE(k.channel_status, 'unknown') AS "
            "bot_channel_status, "
            "COALESCE(k.channel_error, '') AS bot_channel_error FROM media_libraries l "
            "LEFT JOIN media_library_bots b ON b.bot_key = l.responsible_bot_key "
            "LEFT JOIN media_library_bot_links k ON k.library_id = l.id AND k.bot_key = "
            "l.responsible_bot_key "
            "WHERE COALESCE(l.enabled, 1) = 1 ORDER BY l.updated_at DESC, l.name");
        std::vector<MediaLibrary> out;
        while (query.executeStep()) {
            auto library = library_of(query);
            library.bot_label = sqlite::column_text(query.getColumn("bot_label"));
            library.bot_channel_status = sqlite::column_text(query.getColumn("bot_channel_status"));
            library.bot_channel_error = sqlite::column_text(query.getColumn("bot_channel_error"));
            out.push_back(std::move(library));
        }
        // Needs a further query for each library, which runs once the rows have all been read.
        for (auto& library : out)
            library.item_count = item_count(db, library);
        return out;
    });
}

// Finds hidden libraries too, unlike list_libraries, and does not fill in the bot details or the
// item count. An unknown id gives an empty optional.
Result<std::optional<MediaLibrary>> get_library(const MediaDb& media, std::int64_t library_id)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement query(db, "SELECT * FROM media_libraries WHERE id = ?");
        query.bind(1, library_id);
        return query.executeStep() ? std::optional<MediaLibrary>(library_of(query)) : std::nullopt;
    });
}

// Creates the library visible, with the same time as creation and update time because ?11 is used
// twice. Returns the new id.
Result<std::int64_t> add_library(const MediaDb& media, const LibraryFields& fields)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement insert(
            db,
            "INSERT INTO media_libraries (name, type, root_folder_id, root_path, "
            "scraper_profile_id, download_posters, download_backdrops, "
            "download_season_images, download_episode_images, live_scraper_images, enabled, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, "
            "?11, ?11)");
        bind_library_fields(insert, fields, now_iso());
        insert.exec();
        // The last row id belongs to the connection, so it has to be read on the one that did the
        // insert.
        return static_cast<std::int64_t>(db.getLastInsertRowid());
    });
}

// Overwrites all the editable fields, so the caller must pass the complete set, not just the
// changed ones. An unknown id changes no row and still counts as success.
Result<void> update_library(const MediaDb& media, std::int64_t library_id, const LibraryFields& fields)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement update(db,
                                 "UPDATE media_libraries SET name = ?1, type = ?2, root_folder_id = ?3, "
                                 "root_path = ?4, scraper_profile_id = ?5, download_posters = ?6, "
                                 "download_backdrops = ?7, download_season_images = ?8, "
                                 "download_episode_images = ?9, live_scraper_images = ?10, updated_at = ?11 "
                                 "WHERE id = ?12");
        bind_library_fields(update, fields, now_iso());
        // Comes after the eleven shared parameters; a new shared field would have to move this
        // number as well.
        update.bind(12, library_id);
        update.exec();
    });
}

// Switches the stored TMDB images of the library's items between their remote address and their
// local file and returns the number of image rows changed. The library's own setting is not
// written here; set_library_live_scraper_images does that.
Result<int>
set_library_image_source_mode(const MediaDb& media, std::int64_t library_id, bool live_scraper_images)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        // Each direction touches only rows that have the source it switches to: going live needs
        // an original URL, going local needs a local path. An image without it keeps its current
        // source. Only the live direction also sets the upload status. Both texts number their
        // parameters alike, so the binding below serves either.
        SQLite::Statement update(db,
                                 live_scraper_images ? "UPDATE media_images SET source_type = 'remote_url', "
                                                       "upload_status = 'uploaded', updated_at = ?2 "
                                                       "WHERE provider = 'tmdb' AND COALESCE(url_original, "
                                                       "'') <> '' AND item_id IN (SELECT id FROM "
                                                       "media_items WHERE library_id = ?1)"
                                                     : "UPDATE media_images SET source_type = 'local', "
                                                       "updated_at = ?2 WHERE provider = 'tmdb' AND "
                                                       "COALESCE(local_path, '') <> '' AND item_id IN "
                                                       "(SELECT id FROM media_items WHERE library_id = "
                                                       "?1)");
        update.bind(1, library_id);
        update.bind(2, now_iso());
        return update.exec();
    });
}

Result<void> set_library_download_episode_images(const MediaDb& media, std::int64_t library_id, bool enabled)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement update(
            db, "UPDATE media_libraries SET download_episode_images = ?1, updated_at = ?2 WHERE id = ?3");
        update.bind(1, enabled ? 1 : 0);
        update.bind(2, now_iso());
        update.bind(3, library_id);
        update.exec();
    });
}

namespace {

// `sql` must use ?1 for the switch, ?2 for the update time and ?3 for the library id. The result
// does not tell whether the library exists.
Result<void> set_library_switch(const MediaDb& media, std::int64_t library_id, const char* sql, bool value)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement update(db, sql);
        update.bind(1, value ? 1 : 0);
        update.bind(2, now_iso());
        update.bind(3, library_id);
        update.exec();
    });
}

} // namespace

Result<void> set_library_download_season_images(const MediaDb& media, std::int64_t library_id, bool enabled)
{
    return set_library_switch(
        media,
        library_id,
        "UPDATE media_libraries SET download_season_images = ?1, updated_at = ?2 WHERE id = ?3",
        enabled);
}

Result<void> set_library_live_scraper_images(const MediaDb& media, std::int64_t library_id, bool live)
{
    return set_library_switch(
        media,
        library_id,
        "UPDATE media_libraries SET live_scraper_images = ?1, updated_at = ?2 WHERE id = ?3",
        live);
}

// True means the library exists, not that its visibility changed: SQLite counts a matched row even
// when the new value equals the old one.
Result<bool> set_library_visible(const MediaDb& media, std::int64_t library_id, bool visible)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement update(db,
                                 "UPDATE media_libraries SET enabled = ?1, updated_at = ?2 WHERE id = ?3");
        update.bind(1, visible ? 1 : 0);
        update.bind(2, now_iso());
        update.bind(3, library_id);
        return update.exec() > 0;
    });
}

namespace {

// Parses the comma-separated ids in the settings table, keeping their order. Only positive whole
// numbers are kept, each once: "7, 12,7,3a,x" gives 7 and 12. A missing setting gives an empty
// list.
std::vector<std::int64_t> read_pending_removals(sqlite::Database& db)
{
    SQLite::Statement query(db, "SELECT value FROM media_settings WHERE key = ?");
    query.bind(1, std::string(kPendingRemovalsKey));
    std::vector<std::int64_t> out;
    if (!query.executeStep())
        return out;
    const std::string text = sqlite::column_text(query.getColumn(0));
    std::size_t from = 0;
    // With no further comma the piece runs to the end of the text, and `from` then becomes size +
    // 1, which ends the loop. An empty text passes once with an empty piece, which yields 0 and is
    // not kept.
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string piece(text::trim_unicode(std::string_view(text).substr(from, comma - from)));
        try {
            std::size_t used = 0;
            const std::int64_t id = piece.empty() ? 0 : std::stoll(piece, &used);
            // std::stoll stops at the first character it cannot use, so "3a" parses as 3 with one
            // character used out of two; comparing the lengths rejects it. Text without a number,
            // or one too large, throws and is caught below.
            if (id > 0 && used == piece.size() && std::find(out.begin(), out.end(), id) == out.end())
                out.push_back(id);
        } catch (const std::exception&) {
            // A piece that is not an id is dropped with the next write.
        }
        from = comma + 1;
    }
    return out;
}

// Replaces the whole list, so callers read it, change it and write it back inside one transaction;
// otherwise a concurrent change could be lost. The ids 7 and 12 are stored as "7,12", and an empty
// list as an empty text in a row that stays.
void write_pending_removals(sqlite::Database& db, const std::vector<std::int64_t>& ids)
{
    std::string text;
    for (const auto id : ids)
        text += (text.empty() ? "" : ",") + std::to_string(id);
    SQLite::Statement upsert(db,
                             "INSERT INTO media_settings (key, value) VALUES (?1, ?2) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    upsert.bind(1, std::string(kPendingRemovalsKey));
    upsert.bind(2, text);
    upsert.exec();
}

// Takes the id off the pending list and, with `show_again`, makes the library visible in the same
// transaction, so the two changes cannot come apart. An id that is not listed is no error, nor is
// a library that no longer exists, which is the normal case after a completed removal.
Result<void> forget_removal(const MediaDb& media, std::int64_t library_id, bool show_again)
{
    QV_TRY_VOID(media.init_media_db());
    QV_TRY(auto db, media.connect_media_db());
    return sqlite::write_transaction(*db, [&](sqlite::Database& tx) {
        if (show_again) {
            SQLite::Statement update(tx,
                                     "UPDATE media_libraries SET enabled = 1, updated_at = ?1 WHERE id = ?2");
            update.bind(1, now_iso());
            update.bind(2, library_id);
            update.exec();
        }
        auto ids = read_pending_removals(tx);
        std::erase(ids, library_id);
        write_pending_removals(tx, ids);
    });
}

} // namespace

// Hides the library and records its id in one transaction, so an interrupted removal can still be
// found through pending_library_removals. Deletes nothing itself. False means there is no such
// library.
Result<bool> begin_library_removal(const MediaDb& media, std::int64_t library_id)
{
    QV_TRY_VOID(media.init_media_db());
    QV_TRY(auto db, media.connect_media_db());
    bool changed = false;
    QV_TRY_VOID(sqlite::write_transaction(*db, [&](sqlite::Database& tx) {
        SQLite::Statement update(tx, "UPDATE media_libraries SET enabled = 0, updated_at = ?1 WHERE id = ?2");
        update.bind(1, now_iso());
        update.bind(2, library_id);
        changed = update.exec() > 0;
        // Without a matching row the pending list stays as it was, so an unknown id is not
        // recorded.
        if (!changed)
            return;
        auto ids = read_pending_removals(tx);
        // Beginning a removal twice keeps a single entry; the second call still returns true
        // because the row matched.
        if (std::find(ids.begin(), ids.end(), library_id) == ids.end())
            ids.push_back(library_id);
        write_pending_removals(tx, ids);
    }));
    // Reached only when the transaction succeeded; a failure has already been returned as an error
    // above.
    return changed;
}

// To be called once remove_library has succeeded, since that function does not touch the pending
// list and the id would stay on it.
Result<void> finish_library_removal(const MediaDb& media, std::int64_t library_id)
{
    return forget_removal(media, library_id, false);
}

// Undoes begin_library_removal: the library becomes visible again and its id leaves the list. Rows
// already deleted do not come back.
Result<void> abandon_library_removal(const MediaDb& media, std::int64_t library_id)
{
    return forget_removal(media, library_id, true);
}

Result<std::vector<std::int64_t>> pending_library_removals(const MediaDb& media)
{
    return on_media_db(media, [](sqlite::Database& db) { return read_pending_removals(db); });
}

// Deletes the library with everything collected for it and returns the counts. An unknown id is
// reported as "not_found" in the result rather than as an error, so repeating a completed removal
// does no harm.
Result<ordered_json> remove_library(const MediaDb& media, std::int64_t library_id)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        ensure_library_delete_indexes(db); // outside the removal's transaction, each index by itself
        SQLite::Statement query(db, "SELECT name, type FROM media_libraries WHERE id = ?");
        query.bind(1, library_id);
        if (!query.executeStep())
            return ordered_json{{"library_id", library_id}, {"not_found", 1}};
        const std::string name = sqlite::column_text(query.getColumn(0));
        const std::string type = sqlite::column_text(query.getColumn(1));
        // Only one row was stepped, so the SELECT is still open; resetting it ends its read before
        // the removal starts its own transaction.
        query.reset();
        return remove_in(db, library_id, name, type);
    });
}

Result<ordered_json> clear_library_catalog(const MediaDb& media, std::int64_t library_id)
{
    return on_media_db(media, [&](sqlite::Database& db) { return clear_in(db, library_id); });
}

// Removes albums, tracks and artists of a music library but keeps the media items of its tracks,
// which lose their album parent. An exception before the commit rolls everything back when the
// transaction object is destroyed.
Result<void> clear_music_catalog(const MediaDb& media, std::int64_t library_id)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Transaction transaction(db);
        // The item ids are read up front because the album rows that hold them are deleted further
        // down. The inner block ends the query before the first delete.
        std::vector<std::int64_t> albums;
        {
            SQLite::Statement query(
                db, "SELECT item_id FROM music_albums WHERE library_id = ? AND item_id IS NOT NULL");
            query.bind(1, library_id);
            while (query.executeStep())
                albums.push_back(query.getColumn(0).getInt64());
        }
        // SQLite limits the parameters of a statement, so the ids go in slices: 1200 albums make
        // batches of 500, 500 and 200, each run against both tables.
        constexpr std::size_t kBatch = 500;
        for (std::size_t from = 0; from < albums.size(); from += kBatch) {
            const std::size_t n = std::min(kBatch, albums.size() - from);
            for (const char* table : {"media_images", "media_metadata"}) {
                SQLite::Statement del(db,
                                      std::string("DELETE FROM ") + table + " WHERE item_id IN (" +
                                          sqlite::placeholders(n) + ")");
                for (std::size_t i = 0; i < n; ++i)
                    del.bind(static_cast<int>(i + 1), albums[from + i]);
                del.exec();
            }
        }
        // Has to come before the album items are deleted, because the deletion of a parent
        // cascades to its children and would take the track items with it.
        run(db,
            "UPDATE media_items SET parent_id = NULL WHERE library_id = ?1 AND type = 'track'",
            library_id);
        run(db, "DELETE FROM media_items WHERE library_id = ?1 AND type = 'album'", library_id);
        // Rows that point at others go first: links, then tracks, then albums, then artists.
        // Foreign keys are not deferred in this transaction, so the order matters here.
        for (const char* table :
             {"music_track_artists", "music_album_artists", "music_tracks", "music_albums", "music_artists"})
            run(db, std::string("DELETE FROM ") + table + " WHERE library_id = ?1", library_id);
        transaction.commit();
    });
}

// Starts the job as running at 0 percent and returns its id, which update_scan_job needs for later
// reports.
Result<std::int64_t> create_scan_job(const MediaDb& media, std::int64_t library_id)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement insert(
            db,
            "INSERT INTO media_scan_jobs (library_id, status, progress, message, started_at) "
            "VALUES (?, 'running', 0, 'Avvio scansione', ?)");
        insert.bind(1, library_id);
        insert.bind(2, now_iso());
        insert.exec();
        return static_cast<std::int64_t>(db.getLastInsertRowid());
    });
}

// Writes into whatever transaction the caller holds. Status, progress and message are replaced on
// every call, while the end time and the extras change only under the conditions below. The
// progress is stored as given, and an unknown job id changes nothing.
void update_scan_job(sqlite::Database& conn,
                     std::int64_t job_id,
                     std::string_view status,
                     int progress,
                     std::string_view message,
                     const nlohmann::json& extra)
{
    // Only these three statuses set the end time. A report of "running" at 40 leaves `finished_at`
    // as it is.
    const bool ended = status == "failed" || status == "canceled" || status == "completed";
    // An empty object or a value that is not an object keeps the stored extras, so a plain
    // progress report does not wipe them. A non-empty object replaces them entirely; keys are not
    // merged.
    const bool replaces_extra = extra.is_object() && !extra.empty();
    json::Style style;
    style.ensure_ascii = false;
    const std::string extra_text = replaces_extra ? json::write(extra, style) : std::string();
    SQLite::Statement update(conn,
                             "UPDATE media_scan_jobs SET status = ?1, progress = ?2, message = ?3, "
                             "finished_at = CASE WHEN ?4 THEN ?5 ELSE finished_at END, "
                             "extra_json = CASE WHEN ?6 THEN ?7 ELSE extra_json END WHERE id = ?8");
    update.bind(1, std::string(status));
    update.bind(2, progress);
    update.bind(3, std::string(message));
    // The flags in ?4 and ?6 choose between new and stored value inside the statement, so one text
    // serves every case; the time in ?5 and the text in ?7 are bound regardless and ignored when
    // their flag is 0.
    update.bind(4, ended ? 1 : 0);
    update.bind(5, now_iso());
    update.bind(6, replaces_extra ? 1 : 0);
    update.bind(7, extra_text);
    update.bind(8, job_id);
    update.exec();
}

// For callers without an open connection; SQL failures come back as a value here, whereas the
// connection form throws.
Result<void> update_scan_job(const MediaDb& media,
                             std::int64_t job_id,
                             std::string_view status,
                             int progress,
                             std::string_view message,
                             const nlohmann::json& extra)
{
    return on_media_db(media,
                       [&](sqlite::Database& db) { update_scan_job(db, job_id, status, progress, message, extra); });
}

} // namespace qv::storage::media
