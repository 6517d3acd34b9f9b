/*
 * Condenses the albums, tracks and artists of a music catalogue into six small browse tables. The
 * build first loads per-album track genre and track year counts into memory, then walks the albums
 * once in id order and merges each album into six sorted maps. Only after the walk are the maps
 * written out, one insert per entry, and indexed. Genres and years come from the album first and
 * from its tracks second, while normalised text keys decide which spellings share a row. Catalogue
 * tables and columns that are absent narrow the result instead of failing the build.
 */
#include "media/publishing/tv_music_nav.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "media/publishing/tv_app_tables.h"

namespace qv::media::publishing {

using nlohmann::json;
using storage::sqlite::Database;

namespace {

// The inserts below use VALUES without column names, so the column order here must match their
// bind numbers. Each primary key has the same parts as the key of the map that fills the table,
// which is why no insert can meet a duplicate.
constexpr const char* kTables[] = {
    "CREATE TABLE qv_app_music_artists (library_id INTEGER NOT NULL, artist_key TEXT NOT NULL, artist_id "
    "INTEGER "
    "NOT NULL DEFAULT 0, name TEXT NOT NULL, sort_label TEXT NOT NULL, album_count INTEGER NOT NULL DEFAULT "
    "0, "
    "track_count INTEGER NOT NULL DEFAULT 0, image_url TEXT, library_name TEXT, library_type TEXT, "
    "PRIMARY KEY (library_id, artist_key))",
    "CREATE TABLE qv_app_music_genres (library_id INTEGER NOT NULL, genre_key TEXT NOT NULL, genre TEXT NOT "
    "NULL, "
    "album_count INTEGER NOT NULL DEFAULT 0, track_count INTEGER NOT NULL DEFAULT 0, image_url TEXT, "
    "library_name TEXT, library_type TEXT, PRIMARY KEY (library_id, genre_key))",
    "CREATE TABLE qv_app_music_genre_albums (library_id INTEGER NOT NULL, genre_key TEXT NOT NULL, album_id "
    "INTEGER NOT NULL, track_count INTEGER NOT NULL DEFAULT 0, image_url TEXT, "
    "PRIMARY KEY (library_id, genre_key, album_id))",
    "CREATE TABLE qv_app_music_artist_genres (library_id INTEGER NOT NULL, genre_key TEXT NOT NULL, "
    "artist_key "
    "TEXT NOT NULL, artist_id INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL, sort_label TEXT NOT NULL, "
    "album_count INTEGER NOT NULL DEFAULT 0, track_count INTEGER NOT NULL DEFAULT 0, image_url TEXT, "
    "PRIMARY KEY (library_id, genre_key, artist_key))",
    "CREATE TABLE qv_app_music_years (library_id INTEGER NOT NULL, year INTEGER NOT NULL, album_count "
    "INTEGER NOT "
    "NULL DEFAULT 0, track_count INTEGER NOT NULL DEFAULT 0, image_url TEXT, library_name TEXT, library_type "
    "TEXT, PRIMARY KEY (library_id, year))",
    "CREATE TABLE qv_app_music_artist_years (library_id INTEGER NOT NULL, year INTEGER NOT NULL, artist_key "
    "TEXT "
    "NOT NULL, artist_id INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL, sort_label TEXT NOT NULL, "
    "album_count "
    "INTEGER NOT NULL DEFAULT 0, track_count INTEGER NOT NULL DEFAULT 0, image_url TEXT, "
    "PRIMARY KEY (library_id, year, artist_key))",
};

// Must name each table created above: the CREATE statements have no IF NOT EXISTS, so a table left
// out here would make a second build on the same copy fail.
constexpr const char* kTableNames[] = {"qv_app_music_artists",
                                       "qv_app_music_genres",
                                       "qv_app_music_genre_albums",
                                       "qv_app_music_artist_genres",
                                       "qv_app_music_years",
                                       "qv_app_music_artist_years"};

// Run only after the rows are in. They need no drop statements of their own, since SQLite removes
// a table's indexes along with the table.
constexpr const char* kIndexes[] = {
    "CREATE INDEX idx_qv_app_music_artists_sort ON qv_app_music_artists(library_id, sort_label)",
    "CREATE INDEX idx_qv_app_music_genres_sort ON qv_app_music_genres(library_id, genre)",
    "CREATE INDEX idx_qv_app_music_genre_albums_album ON qv_app_music_genre_albums(library_id, album_id)",
    "CREATE INDEX idx_qv_app_music_genre_albums_genre ON qv_app_music_genre_albums(library_id, genre_key, "
    "album_id)",
    "CREATE INDEX idx_qv_app_music_artist_genres_sort ON qv_app_music_artist_genres(library_id, genre_key, "
    "sort_label)",
    "CREATE INDEX idx_qv_app_music_years_sort ON qv_app_music_years(library_id, year DESC)",
    "CREATE INDEX idx_qv_app_music_artist_years_sort ON qv_app_music_artist_years(library_id, year DESC, "
    "sort_label)",
};

// Set to zero at the start of a build, so a caller finds each name even when the copy has no album
// table.
constexpr const char* kCounters[] = {"music_nav_artist_rows",
                                     "music_nav_genre_rows",
                                     "music_nav_genre_album_rows",
                                     "music_nav_artist_genre_rows",
                                     "music_nav_year_rows",
                                     "music_nav_artist_year_rows"};

/// One aggregate row: filled by the first album that reaches its key.
struct Row
{
    // Taken from the first album of the row. Artists with different ids but the same key share one
    // row, and the id of the lowest album id stays.
    std::int64_t artist_id = 0;
    std::string name;
    std::string sort_label;
    // Stays empty in artist and year rows, whose calls to add pass no label.
    std::string label; // the genre label of genre rows
    // The first non-empty image among the row's albums in id order; it stays empty when none has
    // one and is then stored as NULL.
    std::string image;
    std::string library_name;
    std::string library_type;
    // A set, so its size is the album count however often an album arrives. Being empty also marks
    // a row the map has just created, which add relies on.
    std::set<std::int64_t> albums;
    // Sum of the contributions. An album counts in each of its genres, so adding up the genre rows
    // can give more than the library's number of tracks.
    std::int64_t tracks = 0;
};

// One album as read from the query, with its artist name, sort label and key already settled, so
// that all six maps group it alike.
struct Album
{
    std::int64_t id = 0;
    std::int64_t library_id = 0;
    std::int64_t artist_id = 0;
    std::string name;
    std::string sort_label;
    // Never empty once the album reaches the maps; albums without a key are skipped before that.
    std::string artist_key;
    // Zero or less means unknown and gives no year row.
    std::int64_t year = 0;
    // The count stored on the album, not a count of its track rows. It is the contribution
    // wherever the album's own genre or year applies.
    std::int64_t tracks = 0;
    std::vector<std::string> genres;
    std::string image;
    std::string library_name;
    std::string library_type;
};

/// (label, tracks) by genre key, in first-seen order.
using GenreCounts = std::vector<std::tuple<std::string, std::string, std::int64_t>>;

// Merges one album into an aggregate row. Two albums contributing 10 and 8 tracks leave a row with
// 2 albums and 18 tracks, described by the first of them.
void add(Row& row, const Album& album, std::int64_t contribution, std::string_view label = {})
{
    // An empty set means the row is new, so this test has to come before the insert below. Later
    // albums may only fill in a missing image.
    if (row.albums.empty()) {
        row.artist_id = album.artist_id;
        row.name = album.name;
        row.sort_label = album.sort_label;
        row.label = std::string(label);
        row.image = album.image;
        row.library_name = album.library_name;
        row.library_type = album.library_type;
    } else if (row.image.empty()) {
        row.image = album.image;
    }
    row.albums.insert(album.id);
    // A negative stored count adds nothing instead of lowering the total.
    row.tracks += std::max<std::int64_t>(0, contribution);
}

// Text made only of blanks counts as empty, and the result comes back trimmed: "  " followed by "
// Duo " gives "Duo". With no usable value the result is empty.
std::string first_non_empty(std::initializer_list<std::string_view> values)
{
    for (const auto value : values)
        if (const auto trimmed = text::trim_unicode(value); !trimmed.empty())
            return std::string(trimmed);
    return {};
}

// The bind without a value sets NULL. Statements are reused and keep their bindings, so this call
// also clears the image of the row before.
void bind_text_or_null(SQLite::Statement& statement, int index, const std::string& value)
{
    if (value.empty())
        statement.bind(index);
    else
        statement.bind(index, value);
}

// A string is taken without its JSON quotes, other values as their JSON text, so the number 80
// becomes "80". Null becomes empty text, which json_list drops.
std::string element_text(const json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

} // namespace

// IF EXISTS lets the first build on a copy, where none of the tables exist, take the same path as
// a rebuild.
void drop_android_music_navigation_tables(Database& db)
{
    for (const char* table : kTableNames)
        db.exec(std::string("DROP TABLE IF EXISTS ") + table);
}

// Labels with equal keys share a row: "Hip_Hop" and " hip  hop " both give "hip hop", while
// "Hip-Hop" gives "hip-hop" and stays apart. A label of nothing but blanks and listed marks, such
// as "***", gives an empty key, which callers must skip.
std::string nav_key(std::string_view value)
{
    std::string spaced;
    spaced.reserve(value.size());
    for (const char c : value) {
        // Comparing single bytes is enough for UTF-8 text: these are all ASCII, and no byte of a
        // multi-byte character has an ASCII value.
        const bool blank = c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ' ' ||
                           c == '*' || c == '\'' || c == '.' || c == '\\' || c == ']' || c == '^' || c == '_';
        if (blank) {
            if (spaced.empty() || spaced.back() != ' ')
                spaced += ' ';
        } else {
            spaced += c;
        }
    }
    return text::casefold(text::trim_unicode(spaced));
}

// Collects raw pieces by the kind of value, then trims and filters them in one place, so arrays,
// JSON text and plain text obey the same rules.
std::vector<std::string> json_list(const json& value)
{
    std::vector<std::string> raw;
    if (value.is_array()) {
        for (const auto& element : value)
            raw.push_back(element_text(element));
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text::trim_ascii(text).empty())
            return {};
        // Parsing comes before splitting, so the commas of a JSON array are not taken for
        // separators. Text that parses to something other than an array, such as {"a":1}, gives no
        // labels.
        if (const auto parsed = ::qv::json::parse(text)) {
            if (!parsed->is_array())
                return {};
            for (const auto& element : *parsed)
                raw.push_back(element_text(element));
        } else {
            std::size_t start = 0;
            // The extra pass at i == size emits the last piece, which has no separator after it.
            // "Rock/Pop; Jazz" gives "Rock", "Pop" and " Jazz"; the blank goes in the loop below.
            for (std::size_t i = 0; i <= text.size(); ++i)
                if (i == text.size() || text[i] == ',' || text[i] == ';' || text[i] == '/') {
                    raw.push_back(text.substr(start, i - start));
                    start = i + 1;
                }
        }
    } else if (!value.is_null()) {
        return {};
    }
    std::vector<std::string> labels;
    for (auto& item : raw) {
        std::string trimmed(text::trim_unicode(item));
        // Repeats are compared exactly, so "Rock" and "rock" both stay in the list. They meet only
        // later, when the builder turns them into keys.
        if (!trimmed.empty() && std::find(labels.begin(), labels.end(), trimmed) == labels.end())
            labels.push_back(std::move(trimmed));
    }
    return labels;
}

// Expects to run inside the caller's transaction, as it opens none itself; an SQL failure part way
// leaves the undoing to that transaction.
SnapshotStats build_android_music_navigation_tables(Database& db)
{
    drop_android_music_navigation_tables(db);
    for (const char* sql : kTables)
        db.exec(sql);
    SnapshotStats stats;
    for (const char* counter : kCounters)
        stats[counter] = 0;
    // Without albums there is nothing to aggregate: the tables exist but stay empty, the counters
    // stay zero and no index is made.
    if (!table_exists(db, "music_albums"))
        return stats;

    const bool tracks = table_exists(db, "music_tracks");
    // Track genres per album: key -> (label, tracks); the label of the last group read for a key.
    std::map<std::int64_t, std::map<std::string, std::pair<std::string, std::int64_t>>> track_genres;
    // Keeps the order in which the keys were first read, because the inner map above sorts them by
    // key.
    std::map<std::int64_t, std::vector<std::string>> track_genre_order;
    if (tracks && column_exists(db, "music_tracks", "genre")) {
        // Groups by the raw genre text, so one group may hold several labels and one key may
        // gather several groups.
        SQLite::Statement groups(
            db,
            "SELECT album_id, genre, COUNT(*) FROM music_tracks WHERE COALESCE(genre, '') != ''"
            " GROUP BY album_id, genre ORDER BY album_id, genre");
        while (groups.executeStep()) {
            const auto album = groups.getColumn(0).getInt64();
            const std::string genre = storage::sqlite::column_text(groups.getColumn(1));
            const auto count = groups.getColumn(2).getInt64();
            auto labels = json_list(json(genre));
            // Text that yields no label, such as a JSON object or a lone separator, is kept whole
            // as one label.
            if (labels.empty())
                labels.emplace_back(text::trim_unicode(genre));
            for (const auto& label : labels) {
                const auto key = nav_key(label);
                if (key.empty())
                    continue;
                // Each label of a group gets the group's full count: 5 tracks tagged "Rock/Pop"
                // add 5 to rock and 5 to pop. Groups of 3 "Rock" and 2 "rock" tracks meet under
                // one key with 5.
                auto& counts = track_genres[album];
                if (counts.find(key) == counts.end())
                    track_genre_order[album].push_back(key);
                auto& entry = counts[key];
                entry.first = std::string(text::trim_unicode(label));
                entry.second += count;
            }
        }
    }
    // Pairs of (year, tracks) by album. The grouping makes each year appear once per album, and
    // years of zero or less never enter.
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> track_years;
    if (tracks && column_exists(db, "music_tracks", "year")) {
        SQLite::Statement groups(db,
                                 "SELECT album_id, year, COUNT(*) FROM music_tracks WHERE year > 0"
                                 " GROUP BY album_id, year ORDER BY album_id, year");
        while (groups.executeStep())
            track_years[groups.getColumn(0).getInt64()].emplace_back(groups.getColumn(1).getInt64(),
                                                                     groups.getColumn(2).getInt64());
    }

    // Each absent table or column is replaced by constants in the select list, so the column
    // numbers 0 to 13 read below hold for any schema. Without an artist table, column 7 is NULL
    // and each album counts as unlinked.
    const bool artists = table_exists(db, "music_artists");
    const bool genres_column = column_exists(db, "music_albums", "genres_json");
    const bool images = table_exists(db, "media_images");
    const std::string source = image_source_expr("im");
    // The inner join leaves out albums whose library row is gone; a NULL in enabled or selected
    // counts as yes. Among posters, the lowest image id with a non-empty source wins. The order by
    // album id matters, because add takes a row's names and first image from the earliest album.
    const std::string sql =
        std::string("SELECT a.id, a.library_id, COALESCE(a.artist_id, 0), COALESCE(a.artist_name, ''),"
                    " COALESCE(a.year, 0), COALESCE(a.track_count, 0), ") +
        (genres_column ? "a.genres_json" : "NULL") + ", " +
        (artists
             ? "ar.id, COALESCE(ar.name, ''), COALESCE(ar.sort_name, ''), COALESCE(ar.normalized_name, '')"
             : "NULL, '', '', ''") +
        ", " +
        (images ? "COALESCE((SELECT " + source +
                      " FROM media_images im WHERE im.item_id = a.item_id AND"
                      " im.type = 'poster' AND COALESCE(im.selected, 1) = 1 AND " +
                      source + " != '' ORDER BY im.id LIMIT 1), '')"
                : std::string("''")) +
        ", COALESCE(l.name, ''), COALESCE(l.type, '') FROM music_albums a JOIN media_libraries l ON l.id = "
        "a.library_id" +
        (artists ? " LEFT JOIN music_artists ar ON ar.id = a.artist_id" : "") +
        " WHERE (l.enabled IS NULL OR l.enabled = 1) AND lower(COALESCE(l.type, '')) = 'music' ORDER BY a.id";

    using Key2 = std::pair<std::int64_t, std::string>;
    // Sorted maps keyed like the tables' primary keys, so rows are also inserted in key order.
    std::map<Key2, Row> artist_rows;
    std::map<Key2, Row> genre_rows;
    // The album id is part of the key, so each row holds exactly one album and its table needs no
    // album count.
    std::map<std::tuple<std::int64_t, std::string, std::int64_t>, Row> genre_album_rows;
    std::map<std::tuple<std::int64_t, std::string, std::string>, Row> artist_genre_rows;
    std::map<std::pair<std::int64_t, std::int64_t>, Row> year_rows;
    std::map<std::tuple<std::int64_t, std::int64_t, std::string>, Row> artist_year_rows;

    SQLite::Statement albums(db, sql);
    while (albums.executeStep()) {
        Album album;
        album.id = albums.getColumn(0).getInt64();
        album.library_id = albums.getColumn(1).getInt64();
        const auto album_artist_id = albums.getColumn(2).getInt64();
        const std::string artist_name = storage::sqlite::column_text(albums.getColumn(3));
        album.year = albums.getColumn(4).getInt64();
        album.tracks = albums.getColumn(5).getInt64();
        // Reads from the statement's current row, so it has to be used before the next
        // executeStep.
        const auto genres_value = albums.getColumn(6);
        // True when the left join found an artist row; an artist id on the album alone is not
        // enough.
        const bool linked = !albums.getColumn(7).isNull();
        const std::string linked_name = storage::sqlite::column_text(albums.getColumn(8));
        const std::string linked_sort = storage::sqlite::column_text(albums.getColumn(9));
        const std::string normalized = storage::sqlite::column_text(albums.getColumn(10));
        album.image = storage::sqlite::column_text(albums.getColumn(11));
        album.library_name = storage::sqlite::column_text(albums.getColumn(12));
        album.library_type = storage::sqlite::column_text(albums.getColumn(13));
        album.artist_id = linked ? albums.getColumn(7).getInt64() : album_artist_id;
        // The display name prefers the album's own text, the sort label the linked sort name. An
        // album by "The Larks" linked to "Larks, The" is shown under the first and sorted under
        // the second.
        album.name = first_non_empty({artist_name, linked_name, linked_sort});
        album.sort_label = first_non_empty({linked_sort, linked_name, artist_name});
        if (album.sort_label.empty())
            album.sort_label = album.name;
        // A linked artist is grouped by the catalogue's normalised name, otherwise by the key of
        // the display name. Linked and unlinked albums therefore share a row only when both texts
        // are equal.
        album.artist_key = artists && linked ? std::string(text::trim_unicode(normalized)) : std::string();
        if (album.artist_key.empty())
            album.artist_key = nav_key(album.name);
        // An album without any artist key enters none of the tables, not even the genre and year
        // ones.
        if (album.artist_key.empty())
            continue;
        album.genres = genres_value.isNull() ? std::vector<std::string>()
                                             : json_list(json(storage::sqlite::column_text(genres_value)));

        add(artist_rows[{album.library_id, album.artist_key}], album, album.tracks);

        GenreCounts genres;
        const auto has = [&](const std::string& key) {
            return std::any_of(
                genres.begin(), genres.end(), [&](const auto& g) { return std::get<0>(g) == key; });
        };
        // The album's own genres come first and are credited with all its tracks. For 12 tracks,
        // genres ["Rock"], 8 tracks tagged "rock" and 4 tagged "Jazz", rock gets 12 and jazz 4.
        for (const auto& label : album.genres)
            if (auto key = nav_key(label); !key.empty() && !has(key))
                genres.emplace_back(key, label, album.tracks);
        // Track genres only add keys the album lacks, so no track is counted twice under one key.
        if (const auto found = track_genres.find(album.id); found != track_genres.end())
            for (const auto& key : track_genre_order[album.id])
                if (!has(key))
                    genres.emplace_back(key, found->second[key].first, found->second[key].second);
        // Keeps albums without any genre reachable through a shared row, which an album really
        // tagged with this text would join.
        if (genres.empty())
            genres.emplace_back(nav_key("Senza genere"), "Senza genere", album.tracks);
        // One list feeds all three tables, which keeps them in step: a genre's album count equals
        // the number of its genre-album rows.
        for (const auto& [key, label, contribution] : genres) {
            add(genre_rows[{album.library_id, key}], album, contribution, label);
            add(genre_album_rows[{album.library_id, key, album.id}], album, contribution, label);
            add(artist_genre_rows[{album.library_id, key, album.artist_key}], album, contribution, label);
        }

        // Same precedence as for genres. An album of 1999 with 10 tracks, 7 dated 1999 and 3 dated
        // 2001, adds 10 to 1999 and 3 to 2001.
        std::vector<std::pair<std::int64_t, std::int64_t>> years;
        if (album.year > 0)
            years.emplace_back(album.year, album.tracks);
        for (const auto& [year, count] : track_years[album.id])
            if (std::none_of(years.begin(), years.end(), [&](const auto& y) { return y.first == year; }))
                years.emplace_back(year, count);
        // There is no fallback row here: an album with no known year is absent from the year
        // tables.
        for (const auto& [year, contribution] : years) {
            add(year_rows[{album.library_id, year}], album, contribution);
            add(artist_year_rows[{album.library_id, year, album.artist_key}], album, contribution);
        }
    }

    const auto count = [](const Row& row) {
        return static_cast<std::int64_t>(row.albums.size());
    };
    // Prepared once and run for each entry. The pattern of bind, exec and reset repeats for the
    // other five tables.
    SQLite::Statement artist_insert(db,
                                    "INSERT INTO qv_app_music_artists VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& [key, row] : artist_rows) {
        artist_insert.bind(1, static_cast<std::int64_t>(key.first));
        artist_insert.bind(2, key.second);
        artist_insert.bind(3, static_cast<std::int64_t>(row.artist_id));
        artist_insert.bind(4, row.name);
        artist_insert.bind(5, row.sort_label);
        artist_insert.bind(6, count(row));
        artist_insert.bind(7, static_cast<std::int64_t>(row.tracks));
        bind_text_or_null(artist_insert, 8, row.image);
        artist_insert.bind(9, row.library_name);
        artist_insert.bind(10, row.library_type);
        artist_insert.exec();
        // SQLite refuses new bindings on a statement that has been run and not reset, so the next
        // row depends on this call.
        artist_insert.reset();
    }
    SQLite::Statement genre_insert(db, "INSERT INTO qv_app_music_genres VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& [key, row] : genre_rows) {
        genre_insert.bind(1, static_cast<std::int64_t>(key.first));
        genre_insert.bind(2, key.second);
        // The spelling shown is that of the first album to reach the key: "Rock" stays even if a
        // later album says "ROCK".
        genre_insert.bind(3, std::string(text::trim_unicode(row.label)));
        genre_insert.bind(4, count(row));
        genre_insert.bind(5, static_cast<std::int64_t>(row.tracks));
        bind_text_or_null(genre_insert, 6, row.image);
        genre_insert.bind(7, row.library_name);
        genre_insert.bind(8, row.library_type);
        genre_insert.exec();
        genre_insert.reset();
    }
    SQLite::Statement genre_album_insert(db, "INSERT INTO qv_app_music_genre_albums VALUES (?, ?, ?, ?, ?)");
    for (const auto& [key, row] : genre_album_rows) {
        genre_album_insert.bind(1, static_cast<std::int64_t>(std::get<0>(key)));
        genre_album_insert.bind(2, std::get<1>(key));
        genre_album_insert.bind(3, static_cast<std::int64_t>(std::get<2>(key)));
        // The tracks this one album contributes to the genre, which may be fewer than the album
        // has.
        genre_album_insert.bind(4, static_cast<std::int64_t>(row.tracks));
        bind_text_or_null(genre_album_insert, 5, row.image);
        genre_album_insert.exec();
        genre_album_insert.reset();
    }
    SQLite::Statement artist_genre_insert(
        db, "INSERT INTO qv_app_music_artist_genres VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& [key, row] : artist_genre_rows) {
        artist_genre_insert.bind(1, static_cast<std::int64_t>(std::get<0>(key)));
        artist_genre_insert.bind(2, std::get<1>(key));
        artist_genre_insert.bind(3, std::get<2>(key));
        artist_genre_insert.bind(4, static_cast<std::int64_t>(row.artist_id));
        artist_genre_insert.bind(5, row.name);
        artist_genre_insert.bind(6, row.sort_label);
        artist_genre_insert.bind(7, count(row));
        artist_genre_insert.bind(8, static_cast<std::int64_t>(row.tracks));
        bind_text_or_null(artist_genre_insert, 9, row.image);
        artist_genre_insert.exec();
        artist_genre_insert.reset();
    }
    SQLite::Statement year_insert(db, "INSERT INTO qv_app_music_years VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (const auto& [key, row] : year_rows) {
        year_insert.bind(1, static_cast<std::int64_t>(key.first));
        year_insert.bind(2, static_cast<std::int64_t>(key.second));
        year_insert.bind(3, count(row));
        year_insert.bind(4, static_cast<std::int64_t>(row.tracks));
        bind_text_or_null(year_insert, 5, row.image);
        year_insert.bind(6, row.library_name);
        year_insert.bind(7, row.library_type);
        year_insert.exec();
        year_insert.reset();
    }
    SQLite::Statement artist_year_insert(
        db, "INSERT INTO qv_app_music_artist_years VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& [key, row] : artist_year_rows) {
        artist_year_insert.bind(1, static_cast<std::int64_t>(std::get<0>(key)));
        artist_year_insert.bind(2, static_cast<std::int64_t>(std::get<1>(key)));
        artist_year_insert.bind(3, std::get<2>(key));
        artist_year_insert.bind(4, static_cast<std::int64_t>(row.artist_id));
        artist_year_insert.bind(5, row.name);
        artist_year_insert.bind(6, row.sort_label);
        artist_year_insert.bind(7, count(row));
        artist_year_insert.bind(8, static_cast<std::int64_t>(row.tracks));
        bind_text_or_null(artist_year_insert, 9, row.image);
        artist_year_insert.exec();
        artist_year_insert.reset();
    }
    // Indexing filled tables builds each index once instead of updating it on each insert.
    for (const char* index : kIndexes)
        db.exec(index);
    // Each map entry was one insert, so the map sizes are the row counts and need no query.
    stats["music_nav_artist_rows"] = static_cast<std::int64_t>(artist_rows.size());
    stats["music_nav_genre_rows"] = static_cast<std::int64_t>(genre_rows.size());
    stats["music_nav_genre_album_rows"] = static_cast<std::int64_t>(genre_album_rows.size());
    stats["music_nav_artist_genre_rows"] = static_cast<std::int64_t>(artist_genre_rows.size());
    stats["music_nav_year_rows"] = static_cast<std::int64_t>(year_rows.size());
    stats["music_nav_artist_year_rows"] = static_cast<std::int64_t>(artist_year_rows.size());
    return stats;
}

} // namespace qv::media::publishing
