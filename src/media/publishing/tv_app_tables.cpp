/*
 * Turns a copy of the media database into the flat qv_app_* tables that a TV app can read without
 * joins or JSON parsing. The build runs in one direction: missing clear logos are first added to
 * media_images, then one wide card row is made per item of an enabled library, and the detail,
 * episode, search, latest and summary tables are derived from those cards. Provider JSON is
 * unpacked into detail columns, and image sources become ready URLs in a low and a high size. The
 * steps share nothing but the open connection and the tables already written, so their order
 * matters. Calls write straight to the given database, and none of them begins or commits a
 * transaction here.
 */
#include "media/publishing/tv_app_tables.h"

#include <array>
#include <map>
#include <optional>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/text/ascii.h"
#include "media/catalog/artwork.h"
#include "media/publishing/tv_music_nav.h"
#include "media/scrapers/base_scraper.h"
#include "media/scrapers/json_fields.h"
#include "storage/media/media_db.h"

namespace qv::media::publishing {

using nlohmann::json;
using storage::sqlite::Database;

namespace {

// The image types treated as a logo, shared by the SQL lists and by image_variant_sizes. Entries
// must stay lower case, because they are compared with lowered text, and free of quotes, because
// logo_type_list puts them into SQL as they are.
constexpr std::array<std::string_view, 7> kLogoTypes = {
    "logo", "title", "clearlogo", "clear_logo", "title_logo", "titleimage", "title_image"};

// Tables dropped before each build. The CREATE TABLE statements below have no IF NOT EXISTS, so a
// table added to the build must be listed here too, or a second run on the same file fails on the
// existing table.
constexpr const char* kAppTables[] = {
    "qv_app_media_cards",
    "qv_app_detail_payload",
    "qv_app_episode_cards",
    "qv_app_image_variants",
    "qv_app_search",
    "qv_app_home_latest",
    "qv_app_series_summary",
    "qv_app_season_summary",
};

// An index name and the "table(columns)" text that follows ON; both are pasted into the SQL
// unescaped, so they have to be constants.
struct IndexSpec
{
    const char* name;
    const char* on;
};

// Dropping a table in SQLite drops its indexes as well, so this whole list is created again on
// each build, after the rows are in place.
constexpr IndexSpec kIndexes[] = {
    {"idx_qv_app_search_text", "qv_app_search(search_text)"},
    {"idx_qv_app_search_letter", "qv_app_search(first_letter, sort_title)"},
    {"idx_qv_app_cards_item", "qv_app_media_cards(item_id)"},
    {"idx_qv_app_cards_library_type", "qv_app_media_cards(library_id, type, sort_title)"},
    {"idx_qv_app_cards_series", "qv_app_media_cards(library_id, series_key, season_number, episode_number)"},
    {"idx_qv_app_detail_item", "qv_app_detail_payload(item_id)"},
    {"idx_qv_app_detail_provider", "qv_app_detail_payload(provider, provider_id)"},
    {"idx_qv_app_episode_key", "qv_app_episode_cards(library_id, series_key, season_number, episode_number)"},
    {"idx_qv_app_image_item_type", "qv_app_image_variants(item_id, image_type)"},
    {"idx_qv_app_latest_rank", "qv_app_home_latest(rank)"},
    {"idx_qv_app_series_summary_key", "qv_app_series_summary(library_id, series_key)"},
    {"idx_qv_app_season_summary_key", "qv_app_season_summary(library_id, series_key, season_number)"},
};

// Gives the types as a quoted SQL list, 'logo', 'title' and so on, ready to go between the
// parentheses of an IN.
std::string logo_type_list()
{
    std::string out;
    for (const auto type : kLogoTypes)
        out += (out.empty() ? "'" : ", '") + std::string(type) + "'";
    return out;
}

std::int64_t count_rows(Database& db, const char* table)
{
    SQLite::Statement query(db, std::string("SELECT COUNT(*) FROM ") + table);
    return query.executeStep() ? query.getColumn(0).getInt64() : 0;
}

// The language preferred when a logo is backfilled. A missing settings table, a missing row and an
// empty value all give "it".
std::string logo_language(Database& db)
{
    if (!table_exists(db, "app_settings"))
        return "it";
    SQLite::Statement query(db, "SELECT value FROM app_settings WHERE key = 'metadata_language'");
    if (!query.executeStep())
        return "it";
    const auto value = storage::sqlite::column_text(query.getColumn(0));
    return value.empty() ? "it" : value;
}

/// Stand-ins for the optional source tables, so that one set of statements serves every copy.
void stand_in_tables(Database& db, std::vector<std::string>& made)
{
    if (!table_exists(db, "media_metadata")) {
        db.exec("CREATE TEMP TABLE media_metadata (id INTEGER PRIMARY KEY, item_id INTEGER, provider TEXT, "
                "provider_id TEXT, overview TEXT, tagline TEXT, genres_json TEXT, studios_json TEXT, "
                "people_json TEXT, rating REAL, release_date TEXT, runtime INTEGER, extra_json TEXT, "
                "updated_at TEXT)");
        // Only names recorded here are dropped at the end of the build.
        made.emplace_back("media_metadata");
    }
    if (!table_exists(db, "media_images")) {
        db.exec("CREATE TEMP TABLE media_images (id INTEGER PRIMARY KEY, item_id INTEGER, type TEXT, "
                "provider TEXT, "
                "remote_url TEXT, url_original TEXT, local_path TEXT, selected INTEGER)");
        made.emplace_back("media_images");
    }
}

/// The first selected image of the item with a source, among `types`, in `order`.
std::string main_image(std::string_view types, std::string_view order)
{
    // The text is a correlated subquery that needs the outer query to call media_items "i". A NULL
    // in selected counts as selected, and the result is NULL, not an empty string, when no image
    // qualifies.
    const std::string source = image_source_expr("im");
    return "(SELECT " + source + " FROM media_images im WHERE im.item_id = i.id AND im.type IN (" +
           std::string(types) + ") AND COALESCE(im.selected, 1) = 1 AND " + source + " != '' ORDER BY " +
           std::string(order) + " LIMIT 1)";
}

// Everything else is selected from this table, so its WHERE clause is where disabled libraries are
// left out; an item whose library row is missing disappears through the inner join. NULL numbers
// become 0 and most NULL texts become '', which lets later statements compare them without NULL
// handling.
void build_cards(Database& db)
{
    // Used for both title_normalized and first_letter, so the two agree. For "  alien" they are
    // "alien" and "A"; a name that is blank after trimming gives '#'. SQLite's built-in upper and
    // lower change ASCII letters only.
    const std::string name = "COALESCE(i.sort_title, i.title, i.original_title, i.file_name, '')";
    db.exec(
        "CREATE TABLE qv_app_media_cards AS SELECT i.id AS item_id, i.library_id AS library_id, i.type AS "
        "type,"
        " COALESCE(i.title, i.file_name, '') AS title, COALESCE(i.original_title, '') AS original_title,"
        " COALESCE(i.sort_title, i.title, i.file_name, '') AS sort_title,"
        " lower(trim(" +
        name +
        ")) AS title_normalized,"
        " COALESCE(NULLIF(upper(substr(trim(" +
        name +
        "), 1, 1)), ''), '#') AS first_letter,"
        " lower(trim(COALESCE(i.title, '') || ' ' || COALESCE(i.original_title, '') || ' ' ||"
        " COALESCE(i.file_name, ''))) AS search_text,"
        " COALESCE(i.year, 0) AS year, COALESCE(i.season_number, 0) AS season_number,"
        " COALESCE(i.episode_number, 0) AS episode_number, COALESCE(i.size, 0) AS size,"
        " COALESCE(i.duration, 0) AS duration, COALESCE(i.series_key, '') AS series_key,"
        " COALESCE(i.updated_at, i.created_at, '') AS updated_at, COALESCE(i.created_at, '') AS created_at,"
        " COALESCE(l.name, '') AS library_name, COALESCE(l.type, '') AS library_type,"
        " " +
        main_image("'poster'", "im.id") +
        " AS main_poster,"
        " " +
        main_image("'backdrop'", "im.id") +
        " AS main_backdrop,"
        " " +
        main_image(logo_type_list(),
                   "CASE im.type WHEN 'clearlogo' THEN 0 WHEN 'clear_logo' THEN 1 WHEN 'logo' THEN 2 ELSE 3 "
                   "END, im.id") +
        " AS main_logo"
        " FROM media_items i JOIN media_libraries l ON l.id = i.library_id"
        " WHERE l.enabled IS NULL OR l.enabled = 1");
}

// Creates one row per movie, series or season card, with or without metadata. Of several metadata
// rows a single one is used: a tmdb row first, then the lowest id. The columns the INSERT leaves
// out, such as status and the trailer and theme fields, stay NULL until fill_detail_extras sets
// them.
void build_detail_payload(Database& db)
{
    db.exec("CREATE TABLE qv_app_detail_payload (item_id INTEGER PRIMARY KEY, library_id INTEGER, type TEXT,"
            " provider TEXT, provider_id TEXT, original_title TEXT, overview TEXT, tagline TEXT, genres_json "
            "TEXT,"
            " studios_json TEXT, release_date TEXT, rating REAL, runtime INTEGER, content_rating TEXT,"
            " original_language TEXT, status TEXT, homepage TEXT, imdb_id TEXT, tmdb_popularity REAL,"
            " vote_count INTEGER, trailer_youtube_key TEXT, trailer_name TEXT, theme_youtube_key TEXT,"
            " theme_name TEXT, theme_audio_url TEXT, updated_at TEXT)");
    db.exec(
        "INSERT INTO qv_app_detail_payload (item_id, library_id, type, provider, provider_id, original_title,"
        " overview, tagline, genres_json, studios_json, release_date, rating, runtime, updated_at)"
        " SELECT c.item_id, c.library_id, c.type, COALESCE(m.provider, ''), COALESCE(m.provider_id, ''),"
        " COALESCE(i.original_title, ''), COALESCE(m.overview, ''), COALESCE(m.tagline, ''),"
        " COALESCE(m.genres_json, ''), COALESCE(m.studios_json, ''), COALESCE(m.release_date, ''),"
        " COALESCE(m.rating, 0), COALESCE(m.runtime, 0), COALESCE(m.updated_at, i.updated_at, i.created_at, "
        "'')"
        " FROM qv_app_media_cards c JOIN media_items i ON i.id = c.item_id"
        " LEFT JOIN media_metadata m ON m.id = (SELECT m2.id FROM media_metadata m2 WHERE m2.item_id = "
        "c.item_id"
        " ORDER BY CASE WHEN lower(m2.provider) = 'tmdb' THEN 0 ELSE 1 END, m2.id LIMIT 1)"
        " WHERE c.type IN ('movie', 'series', 'season')");
}

/// The detail fields the provider JSON gives, later providers' non-empty values winning.
struct DetailExtra
{
    // Keyed by column name of qv_app_detail_payload; the keys become part of the UPDATE text, so
    // they must come from constants and never from the JSON.
    std::map<std::string, std::string> texts;
    // Unset means that no provider gave a value, which leaves the column NULL; a given 0 is
    // written as 0.
    std::optional<double> popularity;
    std::optional<std::int64_t> vote_count;
};

// Providers may send one field as a string or as a number: 123 becomes "123" and true becomes
// "true". Null, arrays and objects give an empty string, which callers treat as absent.
std::string text_value(const json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    if (value.is_number() || value.is_boolean())
        return value.dump();
    return {};
}

// Merges one provider's JSON into what earlier rows of the same item gave. The argument must be an
// object, as json_dict guarantees, because value() throws on other JSON types. An empty text never
// erases an earlier one.
void read_extra(const json& extra, DetailExtra& into)
{
    for (const char* key : {"content_rating", "original_language", "status", "homepage", "imdb_id"})
        if (auto value = text_value(extra.value(key, json())); !value.empty())
            into.texts[key] = std::move(value);
    if (extra.contains("tmdb_popularity") && !extra["tmdb_popularity"].is_null())
        into.popularity = scrapers::number_of(extra, "tmdb_popularity");
    if (extra.contains("vote_count") && !extra["vote_count"].is_null())
        into.vote_count = static_cast<std::int64_t>(scrapers::number_of(extra, "vote_count"));
    const auto trailer = choose_tmdb_video(extra, false);
    const auto theme = choose_tmdb_video(extra, true);
    const auto take = [&](const json& video, const char* key_column, const char* name_column) {
        if (auto key = scrapers::text_of(video, "key"); !key.empty())
            into.texts[key_column] = std::move(key);
        if (auto name = scrapers::text_of(video, "name"); !name.empty())
            into.texts[name_column] = std::move(name);
    };
    take(trailer, "trailer_youtube_key", "trailer_name");
    take(theme, "theme_youtube_key", "theme_name");
    // Four spellings feed one column. The first non-empty one in this order wins and ends the
    // loop, so theme_path counts only when the three URL keys are empty.
    for (const char* key : {"theme_audio_url", "theme_url", "audio_theme_url", "theme_path"})
        if (auto value = scrapers::text_of(extra, key); !value.empty()) {
            into.texts["theme_audio_url"] = std::move(value);
            break;
        }
}

// Gathers the extras of all metadata rows per item first and then writes each item once. Unlike
// the base detail row, which takes one metadata row, this merges all of them.
void fill_detail_extras(Database& db)
{
    std::map<std::int64_t, DetailExtra> extras;
    // The sort decides who wins, since later rows overwrite earlier ones: tmdb is read first, nfo
    // second, others last. If tmdb says status "Released" and nfo says "Ended", "Ended" is stored.
    // The join skips items without a detail row.
    SQLite::Statement rows(
        db,
        "SELECT m.item_id, m.extra_json FROM media_metadata m"
        " JOIN qv_app_detail_payload p ON p.item_id = m.item_id"
        " WHERE COALESCE(m.extra_json, '') != ''"
        " ORDER BY CASE lower(COALESCE(m.provider, '')) WHEN 'tmdb' THEN 0 WHEN 'nfo' THEN 1"
        " ELSE 2 END, m.id");
    while (rows.executeStep()) {
        const auto extra = json_dict(storage::sqlite::column_text(rows.getColumn(1)));
        read_extra(extra, extras[rows.getColumn(0).getInt64()]);
    }
    for (const auto& [item, extra] : extras) {
        // The assignment of item_id to itself changes nothing; it lets each real column start with
        // a comma and keeps the statement valid when an item yielded no extras.
        std::string sql = "UPDATE qv_app_detail_payload SET item_id = item_id";
        for (const auto& [column, value] : extra.texts)
            sql += ", " + column + " = ?"; // columns are this file's own names
        if (extra.popularity)
            sql += ", tmdb_popularity = ?";
        if (extra.vote_count)
            sql += ", vote_count = ?";
        sql += " WHERE item_id = ?";
        SQLite::Statement update(db, sql);
        // Binding must follow the order in which the placeholders were added: the texts in map
        // order, which is the same in both loops, then popularity, vote count and finally the item
        // id.
        int index = 1;
        for (const auto& entry : extra.texts)
            update.bind(index++, entry.second);
        if (extra.popularity)
            update.bind(index++, *extra.popularity);
        if (extra.vote_count)
            update.bind(index++, static_cast<std::int64_t>(*extra.vote_count));
        update.bind(index, static_cast<std::int64_t>(item));
        update.exec();
    }
}

// Writes one row per selected image that has a source, in media_images id order, and returns the
// number written. Here the image type is lowered, so "Poster" is stored as "poster", and
// source_image_id keeps the link back to the original row.
std::int64_t build_image_variants(Database& db)
{
    db.exec(
        "CREATE TABLE qv_app_image_variants (id INTEGER PRIMARY KEY AUTOINCREMENT, item_id INTEGER NOT NULL,"
        " item_type TEXT, image_type TEXT NOT NULL, provider TEXT, local_path TEXT, original_url TEXT,"
        " low_url TEXT, high_url TEXT, selected INTEGER NOT NULL DEFAULT 1, source_image_id INTEGER,"
        " sort_order INTEGER NOT NULL DEFAULT 0)");
    const std::string source = image_source_expr("im");
    SQLite::Statement rows(db,
                           "SELECT im.id, im.item_id, COALESCE(i.type, ''), lower(COALESCE(im.type, '')),"
                           " COALESCE(im.provider, ''), COALESCE(im.local_path, ''), " +
                               source +
                               " FROM media_images im JOIN media_items i ON i.id = im.item_id"
                               " JOIN media_libraries l ON l.id = i.library_id"
                               " WHERE (l.enabled IS NULL OR l.enabled = 1) AND COALESCE(im.selected, 1) = 1"
                               " AND " +
                               source + " != '' ORDER BY im.id");
    SQLite::Statement insert(db,
                             "INSERT INTO qv_app_image_variants (item_id, item_type, image_type, provider,"
                             " local_path, original_url, low_url, high_url, selected, source_image_id,"
                             " sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?, 0)");
    // Resolved once and passed on, so that the three URLs of each row don't look the endpoint up
    // again.
    const std::string base = tmdb_image_base();
    std::int64_t inserted = 0;
    while (rows.executeStep()) {
        const auto item_type = storage::sqlite::column_text(rows.getColumn(2));
        const auto image_type = storage::sqlite::column_text(rows.getColumn(3));
        const auto src = storage::sqlite::column_text(rows.getColumn(6));
        // For a movie poster this gives w342 and w500, so the row carries an original, a w342 and
        // a w500 address of the same picture.
        const auto [low, high] = image_variant_sizes(item_type, image_type);
        insert.bind(1, rows.getColumn(1).getInt64());
        insert.bind(2, item_type);
        insert.bind(3, image_type);
        insert.bind(4, storage::sqlite::column_text(rows.getColumn(4)));
        insert.bind(5, storage::sqlite::column_text(rows.getColumn(5)));
        insert.bind(6, tmdb_image_url(src, "original", base));
        insert.bind(7, tmdb_image_url(src, low, base));
        insert.bind(8, tmdb_image_url(src, high, base));
        insert.bind(9, rows.getColumn(0).getInt64());
        insert.exec();
        // A finished statement has to be reset before its parameters can be bound for the next
        // row.
        insert.reset();
        ++inserted;
    }
    return inserted;
}

// Must run before build_search_and_summaries, which reads the episode table for both summaries.
void build_lists(Database& db)
{
    db.exec("CREATE TABLE qv_app_episode_cards AS SELECT item_id, library_id, title, sort_title, series_key,"
            " season_number, episode_number, duration, updated_at, main_backdrop FROM qv_app_media_cards"
            " WHERE type = 'episode'");
}

void build_search_and_summaries(Database& db)
{
    db.exec(
        "CREATE TABLE qv_app_search AS SELECT item_id, library_id, type, title, sort_title, title_normalized,"
        " first_letter, search_text, main_poster, main_backdrop, main_logo, year, updated_at"
        " FROM qv_app_media_cards WHERE type IN ('movie', 'series')");
    // A library of type 'series' contributes only its series cards, so a batch of new episodes
    // does not fill the list; other libraries contribute every card. The rank and the LIMIT use
    // the same order, with item_id breaking ties, so the ranks run from 1 without gaps to at most
    // 500.
    db.exec(
        "CREATE TABLE qv_app_home_latest AS SELECT ROW_NUMBER() OVER (ORDER BY updated_at DESC, item_id DESC)"
        " AS rank, item_id, library_id, type, title, sort_title, main_poster, main_backdrop, main_logo,"
        " updated_at FROM qv_app_media_cards WHERE library_type != 'series' OR type = 'series'"
        " ORDER BY updated_at DESC, item_id DESC LIMIT 500");
    // The LEFT JOIN keeps a series without episodes, with counts of 0, NULL episode ids and an
    // empty date. First and latest mean the lowest and highest item id, not the episode numbering.
    db.exec(
        "CREATE TABLE qv_app_series_summary AS SELECT s.item_id AS series_item_id, s.library_id AS "
        "library_id,"
        " s.series_key AS series_key, COUNT(DISTINCT e.season_number) AS season_count,"
        " COUNT(e.item_id) AS episode_count, MIN(e.item_id) AS first_episode_id,"
        " MAX(e.item_id) AS latest_episode_id, COALESCE(MAX(e.updated_at), '') AS latest_episode_updated_at"
        " FROM qv_app_media_cards s LEFT JOIN qv_app_episode_cards e"
        " ON e.library_id = s.library_id AND e.series_key = s.series_key"
        " WHERE s.type = 'series' GROUP BY s.rowid ORDER BY s.rowid");
    // Built from episodes alone, so a season without any has no row here. Episodes without a
    // season number were given 0 in the cards and are grouped under season 0.
    db.exec("CREATE TABLE qv_app_season_summary AS SELECT library_id, series_key, season_number,"
            " COUNT(*) AS episode_count, MIN(item_id) AS first_episode_id, MAX(item_id) AS latest_episode_id,"
            " SUM(duration) AS total_duration, MAX(updated_at) AS latest_updated_at FROM qv_app_episode_cards"
            " GROUP BY library_id, series_key, season_number");
}

/// The title part of a backfilled logo's file name.
std::string safe_title(std::string_view title, std::int64_t item_id)
{
    // Each run of other bytes becomes one underscore, and the ends are then stripped of dots,
    // underscores and dashes: "Amélie: Part 2!" becomes "Am_lie_Part_2". The bytes of a non-ASCII
    // letter form one run, so the text is pure ASCII and the cut at 80 cannot split a character. A
    // title with nothing left falls back to the item id.
    std::string out;
    bool in_run = false;
    for (const char c : title) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-';
        if (keep) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    out = std::string(text::strip_chars(out, "._-"));
    if (out.size() > 80)
        out.resize(80);
    return out.empty() ? std::to_string(item_id) : out;
}

std::string logo_suffix(std::string_view path)
{
    // The query goes first, so that a dot inside it is not taken for the extension: "/x.svg?v=2.1"
    // gives ".svg".
    path = path.substr(0, path.find('?'));
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder name, so "/a.b/logo" has no extension and
    // gets ".png".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return ".png";
    return std::string(path.substr(dot));
}

} // namespace

// The original URL is preferred, then the remote URL, then the local path. Empty strings are
// skipped like NULL, and the result is never NULL, so callers can filter with a plain comparison
// against ''.
std::string image_source_expr(std::string_view alias)
{
    const std::string a(alias);
    return "COALESCE(NULLIF(" + a + ".url_original, ''), NULLIF(" + a + ".remote_url, ''), NULLIF(" + a +
           ".local_path, ''), '')";
}

// Accepts an object or a string holding one, and returns an object in every case: empty text,
// broken JSON and other JSON types give {}. Callers can therefore look keys up without checking
// the type.
json json_dict(const json& value)
{
    if (value.is_object())
        return value;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty())
            return json::object();
        if (auto parsed = ::qv::json::parse(text); parsed && parsed->is_object())
            return *parsed;
    }
    return json::object();
}

std::string tmdb_image_base()
{
    return scrapers::service_endpoint("QUIVERLY_TMDB_IMAGE_URL", "https://image.tmdb.org");
}

std::string tmdb_image_url(std::string_view value, std::string_view size)
{
    return tmdb_image_url(value, size, tmdb_image_base());
}

std::string tmdb_image_url(std::string_view value, std::string_view size, std::string_view base)
{
    std::string text(text::trim_ascii(value));
    if (text.empty())
        return {};
    // A scheme-relative address becomes https here, ahead of the leading-slash test below, which
    // would otherwise take it for a TMDB file path.
    if (text.starts_with("//"))
        text = "https:" + text;
    if (text.starts_with("http://") || text.starts_with("https://")) {
        const auto scheme_end = base.find("://");
        const std::string_view authority =
            scheme_end == std::string_view::npos ? base : base.substr(scheme_end + 3);
        // With the default base the marker is "image.tmdb.org/t/p/". The scheme is left out, so
        // http and https addresses both match and keep their own scheme.
        const std::string marker = std::string(authority.substr(0, authority.find('/'))) + "/t/p/";
        const auto at = text.find(marker);
        if (at == std::string::npos)
            return text;
        // Only the segment after the marker is replaced: ".../t/p/w500/abc.jpg" asked for in w342
        // becomes ".../t/p/w342/abc.jpg". Addresses on other hosts, or with no file after the
        // size, are returned unchanged.
        const auto segment = at + marker.size();
        const auto segment_end = text.find('/', segment);
        if (segment_end == std::string::npos)
            return text;
        return text.substr(0, segment) + std::string(size) + text.substr(segment_end);
    }
    // A bare path such as "/abc.jpg" is completed with the base and the size; text without a
    // leading slash comes back trimmed but otherwise as it was.
    if (text.starts_with("/"))
        return std::string(base) + "/t/p/" + std::string(size) + text;
    return text;
}

// Returns the low size first and the high size second. The order of the tests matters: logos,
// posters and people are settled before the episode test, so an episode's poster gets w342 and
// w500, while its still gets w300 and w500 instead of w780 and w1280.
std::pair<std::string, std::string> image_variant_sizes(std::string_view item_type,
                                                        std::string_view image_type)
{
    const auto image = text::to_lower_ascii(image_type);
    const auto item = text::to_lower_ascii(item_type);
    for (const auto logo : kLogoTypes)
        if (image == logo)
            return {"w500", "w780"};
    if (image == "poster")
        return {"w342", "w500"};
    if (image == "actor" || image == "person" || image == "profile")
        return {"w185", "h632"};
    if (item == "episode")
        return {"w300", "w500"};
    if (image == "still" || image == "thumb" || image == "backdrop" || image == "thumbnail")
        return {"w780", "w1280"};
    return {"w342", "w780"};
}

// Picks the best YouTube video from "videos" as a trailer or as a theme, or returns {} when none
// fits. Entries without a usable key are passed over.
json choose_tmdb_video(const json& extra, bool theme)
{
    const auto it = extra.is_object() ? extra.find("videos") : extra.end();
    if (!extra.is_object() || it == extra.end() || !it->is_array())
        return json::object();
    const json* best = nullptr;
    std::array<std::int64_t, 4> best_score{};
    for (const auto& video : *it) {
        if (!video.is_object() || text_value(video.value("key", json())).empty())
            continue;
        // Scores compare from left to right: kind, official flag, language, size. An unofficial
        // 720 trailer without a language, {4, 0, 0, 720}, beats an official Italian 1080 teaser,
        // {3, 1, 2, 1080}. The -100 stands for a site other than YouTube and is rejected at the
        // end.
        std::array<std::int64_t, 4> score{-100, 0, 0, 0};
        if (text::to_lower_ascii(scrapers::text_of(video, "site")) == "youtube") {
            const auto type = text::to_lower_ascii(scrapers::text_of(video, "type"));
            std::int64_t kind = 0;
            if (theme) {
                const auto name = text::to_lower_ascii(scrapers::text_of(video, "name"));
                bool named = false;
                for (const char* word :
                     {"theme", "opening", "intro", "main title", "title sequence", "sigla"})
                    named = named || name.find(word) != std::string::npos;
                // A theme needs a telling word in its name, or at least the type clip or
                // featurette; anything else scores 0 and is never returned. For a trailer, by
                // contrast, any YouTube video scores at least 1.
                kind = named ? 4 : (type == "clip" || type == "featurette") ? 1 : 0;
            } else {
                kind = type == "trailer" ? 4 : type == "teaser" ? 3 : 1;
            }
            const auto official = video.value("official", json());
            const auto language = text::to_lower_ascii(scrapers::text_of(video, "iso_639_1"));
            score = {kind,
                     official.is_boolean() && official.get<bool>() ? 1 : 0,
                     language == "it"   ? 2
                     : language == "en" ? 1
                                        : 0,
                     static_cast<std::int64_t>(scrapers::number_of(video, "size"))};
        }
        // The strict comparison keeps the earlier of two equal videos, so the provider's order
        // decides ties.
        if (!best || score > best_score) {
            best = &video;
            best_score = score;
        }
    }
    if (!best || best_score[0] <= 0)
        return json::object();
    // Works on a copy because the key may be numeric, and callers are to find it as a string.
    json chosen = *best;
    if (!chosen["key"].is_string())
        chosen["key"] = text_value(chosen["key"]);
    return chosen;
}

// Adds a 'clearlogo' image to movies and series that have no logo with a source, using the logo
// paths in their metadata JSON. Returns the number of rows really inserted, and 0 when either
// table is missing.
std::int64_t backfill_clearlogos_from_metadata(Database& db, std::string_view language)
{
    if (!table_exists(db, "media_metadata") || !table_exists(db, "media_images"))
        return 0;
    SQLite::Statement rows(
        db,
        "SELECT m.item_id, m.extra_json, COALESCE(i.title, i.original_title, i.file_name, '')"
        " FROM media_metadata m JOIN media_items i ON i.id = m.item_id"
        " WHERE COALESCE(m.extra_json, '') != '' AND i.type IN ('movie', 'series')"
        " ORDER BY m.id");
    // Asked anew for each metadata row, so it also sees logos inserted earlier in this loop: an
    // item with two metadata rows gets one logo, from the lower id that has a path. Deselected
    // logos count as present.
    SQLite::Statement has_logo(
        db,
        "SELECT 1 FROM media_images im WHERE im.item_id = ? AND lower(COALESCE(im.type,"
        " '')) IN (" +
            logo_type_list() + ") AND " + image_source_expr("im") + " != '' LIMIT 1");
    SQLite::Statement insert(
        db,
        "INSERT OR IGNORE INTO media_images (item_id, type, source_type, provider,"
        " remote_url, url_original, local_path, desired_file_name, cache_key,"
        " upload_status, selected, created_at, updated_at)"
        " VALUES (?, 'clearlogo', 'remote_url', 'tmdb', ?, ?, '', ?, ?, 'uploaded', 1, ?, ?)");
    const std::string base = tmdb_image_base();
    const std::string stamp = storage::media::now_iso();
    std::int64_t inserted = 0;
    while (rows.executeStep()) {
        const auto item = rows.getColumn(0).getInt64();
        const auto extra = json_dict(storage::sqlite::column_text(rows.getColumn(1)));
        std::string path = catalog::best_tmdb_logo_path(scrapers::list_at(extra, "logo_images"), language);
        if (path.empty())
            path = catalog::best_tmdb_logo_path(scrapers::list_at(extra, "logos"), language);
        if (path.empty())
            continue;
        has_logo.bind(1, static_cast<std::int64_t>(item));
        const bool present = has_logo.executeStep();
        has_logo.reset();
        if (present)
            continue;
        // The full-size address is stored as both remote and original URL; tmdb_image_url can
        // later swap its size segment for the low and high variants.
        const std::string address = tmdb_image_url(path, "original", base);
        const std::string title = storage::sqlite::column_text(rows.getColumn(2));
        insert.bind(1, static_cast<std::int64_t>(item));
        insert.bind(2, address);
        insert.bind(3, address);
        insert.bind(4, safe_title(title, item) + ".clearlogo" + logo_suffix(path));
        // The key depends on the address alone, so the same logo gives the same key on every run
        // and for every item.
        insert.bind(5, crypto::to_hex(crypto::sha1("clearlogo|" + address)));
        insert.bind(6, stamp);
        insert.bind(7, stamp);
        // exec returns the number of changed rows, so an insert that OR IGNORE skips because of a
        // constraint adds 0.
        inserted += insert.exec();
        insert.reset();
    }
    return inserted;
}

// Runs the whole build and returns its figures. Without the items or libraries table it writes
// nothing and reports 0 optimized tables. The no_music flag is only recorded in the figures; it
// filters no rows here.
SnapshotStats build_android_optimized_tables(Database& db, bool no_music)
{
    if (!table_exists(db, "media_items") || !table_exists(db, "media_libraries"))
        return {{"optimized_tables", 0}};
    const std::string language = logo_language(db);
    SnapshotStats stats;
    stats["clearlogos_backfilled"] = backfill_clearlogos_from_metadata(db, language);
    for (const char* table : kAppTables)
        db.exec(std::string("DROP TABLE IF EXISTS ") + table);
    drop_android_music_navigation_tables(db);
    std::vector<std::string> stand_ins;
    stand_in_tables(db, stand_ins);
    build_cards(db);
    build_detail_payload(db);
    fill_detail_extras(db);
    build_lists(db);
    stats["image_variant_rows"] = build_image_variants(db);
    build_search_and_summaries(db);
    for (const auto& [key, value] : build_android_music_navigation_tables(db))
        stats[key] = value;
    for (const auto& index : kIndexes)
        db.exec(std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON " + index.on);
    // The temp. prefix limits the drop to the connection's own tables, so a table of the same name
    // in the file cannot be hit.
    for (const auto& table : stand_ins)
        db.exec("DROP TABLE IF EXISTS temp." + table);
    // A fixed figure, not a count taken from the database, so it does not follow by itself when
    // tables are added or removed.
    stats["optimized_tables"] = 13;
    stats["android_tv_compact_schema"] = 1;
    stats["media_card_rows"] = count_rows(db, "qv_app_media_cards");
    stats["search_rows"] = count_rows(db, "qv_app_search");
    stats["latest_rows"] = count_rows(db, "qv_app_home_latest");
    stats["detail_payload_rows"] = count_rows(db, "qv_app_detail_payload");
    stats["episode_card_rows"] = count_rows(db, "qv_app_episode_cards");
    stats["no_music_optimized"] = no_music ? 1 : 0;
    return stats;
}

} // namespace qv::media::publishing
