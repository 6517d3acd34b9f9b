/*
 * Stores albums, tracks and artists from loosely typed JSON records in the music tables and reads
 * them back as lists, lookups and a search; it also keeps a cache of provider responses. A save
 * runs through write_album: artists are found or created first, then the album row is matched and
 * written, then its links and tracks are dropped and inserted again. Rows are matched by tidal id
 * or by keys from normalize_text_key, which also prepares the search terms, so stored and searched
 * text must pass through the same function. Functions taking a MediaDb go through on_media_db,
 * while those taking a Database work on the caller's connection, where a save or a backfill uses a
 * savepoint.
 */
#include "storage/media/music.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "base/json_text.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "storage/media/media_call.h"
#include "storage/media/media_name_parser.h"
#include "storage/media/media_rows.h"
#include "storage/sqlite/like_pattern.h"
#include "storage/sqlite/row_json.h"

namespace qv::storage::media {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// These placeholders are written to the database like real names and get keys like them. Nameless
// artists of one library with no tidal id therefore meet in one artist row, and changing a text
// here would start a second row beside the stored one.
constexpr const char* kUnknownArtist = "Artista sconosciuto";
constexpr const char* kUntitledAlbum = "Album senza titolo";
constexpr const char* kUntitledTrack = "Traccia";
// Both are seconds and are applied by music_cache_set: a lifetime of 0 or less becomes 86400, one
// of 10 is raised to 60.
constexpr std::int64_t kDefaultTtl = 86400;
constexpr std::int64_t kMinimumTtl = 60;

// ---- value coercions of the input records

std::string trimmed(const json& value)
{
    return std::string(text::trim_unicode(text_of(value)));
}

/// The first of the fields whose trimmed text is not empty.
std::string first_text(const json& object, std::initializer_list<std::string_view> names)
{
    for (const auto name : names)
        if (auto value = trimmed(field(object, name)); !value.empty())
            return value;
    return {};
}

// A boolean is turned into 1 or 0 before whole_number sees it. An empty result means the record
// gives no usable number; callers then bind NULL or choose a default, so it must stay distinct
// from 0.
std::optional<std::int64_t> whole(const json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    return qv::json::whole_number(value);
}

// The fallback serves only a value that gives no number: a 0 in the record stays 0.
std::int64_t whole_or(const json& value, std::int64_t fallback)
{
    return whole(value).value_or(fallback);
}

// Any number other than zero is true, so 0.5 counts as set. Text goes through parse_bool, and text
// it does not recognise is false, as are null, lists and objects.
bool flag_of(const json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string()) {
        return text::parse_bool(value.get_ref<const std::string&>()).value_or(false);
    }
    return false;
}

// The full match comes first because std::stod alone would accept a numeric beginning and ignore
// the rest, reading "12abc" as 12, and would also take "inf" and "nan". The catch covers text that
// has the right form but does not fit a double, such as "1e999".
std::optional<double> number_text(std::string_view text)
{
    const auto& pattern = text::cached_regex(R"([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)");
    if (!pattern.full_match(text))
        return std::nullopt;
    try {
        return std::stod(std::string(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// Seconds from a number, numeric text or an ISO 8601 duration (P, days, then T with hours, minutes,
/// seconds); none otherwise.
std::optional<double> duration_of(const json& value)
{
    // A number is returned unchanged, negative ones included; a caller that needs a positive
    // duration has to test for it, as track_identity does.
    if (value.is_number())
        return value.get<double>();
    if (!value.is_string())
        return std::nullopt;
    const std::string text(text::trim_unicode(value.get_ref<const std::string&>()));
    if (text.empty())
        return std::nullopt;
    // Plain numeric text is tried before the ISO form, so "215" means 215 seconds.
    if (const auto number = number_text(text))
        return number;
    // Every part after the P is optional, so "P1D", "PT3M35S" and "PT45S" all match, and a bare
    // "P" gives 0 seconds. M is accepted only after the T and so can only mean minutes; years,
    // months and weeks do not match, and such text gives no duration.
    constexpr const char* kIso = R"(P(?:([0-9]+(?:\.[0-9]+)?)D)?(?:T(?:([0-9]+(?:\.[0-9]+)?)H)?)"
                                 R"((?:([0-9]+(?:\.[0-9]+)?)M)?(?:([0-9]+(?:\.[0-9]+)?)S)?)?)";
    const auto found = text::cached_regex(kIso, text::kRegexCaseless).full_match(text);
    if (!found)
        return std::nullopt;
    // The factors stand in the order of the pattern's capture groups: days, hours, minutes,
    // seconds. "PT3M35S" fills groups 3 and 4 and gives 3 * 60 + 35 = 215; "P1DT2H" gives 86400 +
    // 7200 = 93600. A group added to the pattern needs its factor at the same place here.
    constexpr double kUnits[] = {86400.0, 3600.0, 60.0, 1.0};
    double seconds = 0;
    for (std::size_t i = 0; i < 4; ++i)
        if (found->matched(i + 1))
            seconds += std::stod(std::string(found->group(i + 1))) * kUnits[i];
    return seconds;
}

/// Blanks collapsed to one, trimmed.
std::string clean_name(std::string_view text)
{
    // Collapsing comes before trimming, so a run of blanks at either end is first reduced to one
    // and then removed: "  Daft   Punk " becomes "Daft Punk".
    const std::string collapsed = text::replace_all_literal(text::cached_regex(R"(\s+)"), text, " ");
    return std::string(text::trim_unicode(collapsed));
}

// Binding a name without a value binds NULL. On insert the column is then empty; in an update that
// wraps the parameter in COALESCE(:year, year) the stored value survives.
void bind_optional(SQLite::Statement& q, const char* name, const std::optional<std::int64_t>& value)
{
    if (value)
        q.bind(name, *value);
    else
        q.bind(name);
}

void bind_optional(SQLite::Statement& q, const char* name, const std::optional<double>& value)
{
    if (value)
        q.bind(name, *value);
    else
        q.bind(name);
}

/// Empty text binds NULL: the update keeps the stored value.
void bind_kept_if_empty(SQLite::Statement& q, const char* name, const std::string& value)
{
    // This works only for parameters the statement wraps in COALESCE(:x, column). Used on a plain
    // assignment it would clear the column.
    if (value.empty())
        q.bind(name);
    else
        q.bind(name, value);
}

// SQLite reports the row of the latest insert on this connection, so the id must be read right
// after exec, before another insert replaces it.
std::int64_t last_id(sqlite::Database& db)
{
    return db.getLastInsertRowid();
}

// ---- names

/// Names from a label or list; when that gives one name or none, the label split at its commas; when
/// still none, the unknown artist.
std::vector<std::string> names_with_fallback(const json& value, std::string_view label)
{
    // A list element is not split at its commas, which is why a single name is checked against the
    // label: ["A, B"] gives one name, the label "A, B" gives two. The label wins whenever it
    // yields a name, even just one, so the list ["X"] with the label "Y" gives "Y". The result has
    // at least one element, and write_album relies on that.
    auto names = split_music_artist_names(value);
    if (names.size() <= 1) {
        auto from_label = split_music_artist_names(json(std::string(label)));
        if (!from_label.empty())
            names = std::move(from_label);
    }
    if (names.empty())
        names.emplace_back(kUnknownArtist);
    return names;
}

/// The stored names of a catalogue row: its JSON list of artists, else the fallback label.
std::vector<std::string> names_from_catalog(const std::optional<std::string>& stored, std::string_view label)
{
    // Text that does not parse, or parses to something other than a list, is treated as an empty
    // list, so the label supplies the names. A damaged row thus still gets links.
    json value;
    if (stored && !text::trim_unicode(*stored).empty())
        value = qv::json::parse(*stored).value_or(json());
    if (!value.is_array())
        value = json::array();
    return names_with_fallback(value, label);
}

// The role follows from the position alone: the first name is the primary artist. Any step that
// reorders names also changes who is primary.
std::string role_of(std::size_t position)
{
    return position == 0 ? "primary" : "collaborator";
}

// ---- the album upsert

struct ArtistRef
{
    // An artist as links and JSON lists need it: the row's id, the cleaned name and the key of
    // that name. The id is 0 until a row has been found or inserted, so a link may be written only
    // after that.
    std::int64_t id = 0;
    std::string name;
    std::string key;
};

/// Everything an artist row of the album is made from.
struct AlbumContext
{
    // Built once by write_album and passed on read-only; the label and genres must be set before
    // the first upsert_artist, which reads them.
    std::int64_t library_id = 0;
    // Points at the caller's album record and does not own it, so the context must not outlive the
    // call that made it.
    const json* album = nullptr;
    std::string label;
    json artist_genres;
    // One time for all rows of a save, so artists, album, links, tracks and versions written
    // together carry the same stamp.
    std::string stamp;
    /// Track artists written once per album: the same name gives the same row and the same update.
    mutable std::map<std::string, ArtistRef, std::less<>> track_artists;
};

// Finds the entry of the album's artist list that describes an artist: first by the key of its
// name, then, if a position is given, by its place. The pointer leads into the album record; null
// means there is no entry to take an id or pictures from.
const json* source_record(const AlbumContext& ctx, const std::string& key, std::optional<std::size_t> position)
{
    const auto& artists = field(*ctx.album, "artists");
    if (!artists.is_array())
        return nullptr;
    for (const auto& record : artists)
        if (record.is_object() && normalize_text_key(clean_name(trimmed(field(record, "name")))) == key)
            return &record;
    // The place helps when the label has replaced the listed name. With the list [{"name": "X",
    // "id": "7"}] and the label "Y", the artist is called "Y" and no name matches, but position 0
    // still leads to id 7. Track artists come without a position, so a guest is not given the id
    // of whoever happens to be listed at that place.
    if (position && *position < artists.size() && artists[*position].is_object())
        return &artists[*position];
    return nullptr;
}

// Finds or creates the artist's row in the library and returns it with its id. Details come from
// the artist's own entry in the album record, then from the album's general artist fields. An
// existing row keeps whatever the new record leaves empty, so a sparse record does not wipe a
// picture or biography stored earlier.
ArtistRef upsert_artist(sqlite::Database& db,
                        const AlbumContext& ctx,
                        std::string_view given,
                        std::optional<std::size_t> album_position)
{
    ArtistRef out;
    out.name = clean_name(given);
    if (out.name.empty())
        out.name = kUnknownArtist;
    // The key is made from the cleaned name, after the placeholder has been applied, so even a
    // nameless artist has a name and a key made the same way.
    out.key = normalize_text_key(out.name);
    // An empty object stands in when no entry was found, so the field reads below need no null
    // check. It is static because src refers to it instead of copying.
    static const json kNone = json::object();
    const json* source = source_record(ctx, out.key, album_position);
    const json& src = source != nullptr ? *source : kNone;
    const std::string tidal_id = trimmed(field(src, "id"));
    std::string picture = first_text(src, {"picture_url", "image_url"});
    if (picture.empty())
        picture = trimmed(field(*ctx.album, "artist_picture_url"));
    std::string background = first_text(src, {"background_url"});
    if (background.empty())
        background = trimmed(field(*ctx.album, "artist_background_url"));
    std::string biography = first_text(src, {"biography"});
    if (biography.empty())
        biography = trimmed(field(*ctx.album, "artist_biography"));
    const json genres = ctx.artist_genres.is_array() ? ctx.artist_genres : json::array();
    ordered_json extra;
    // The list and label as they were given are kept beside the row; unlike the other details,
    // this column is replaced at each update.
    extra["source_artists"] = field(*ctx.album, "artists");
    extra["catalog_artist_name"] = ctx.label;

    std::optional<std::int64_t> existing;
    {
        // With a tidal id the search goes by the id alone, so two artists of the same name with
        // different ids are not taken for each other. Without one the key of the name decides. The
        // lowest id wins if several rows match, which makes repeated saves hit the same row. The
        // block finishes the query before the table is written.
        SQLite::Statement find(db,
                               tidal_id.empty() ? "SELECT id FROM music_artists WHERE library_id = ? AND "
                                                  "normalized_name = ? ORDER BY id LIMIT 1"
                                                : "SELECT id FROM music_artists WHERE library_id = ? AND "
                                                  "tidal_artist_id = ? ORDER BY id LIMIT 1");
        find.bind(1, ctx.library_id);
        find.bind(2, tidal_id.empty() ? out.key : tidal_id);
        if (find.executeStep())
            existing = find.getColumn(0).getInt64();
    }
    if (existing) {
        // COALESCE takes the new value unless it is NULL, so each parameter wrapped this way must
        // be bound as NULL, not as empty text, when there is nothing new.
        SQLite::Statement update(db,
                                 "UPDATE music_artists SET name = :name, sort_name = :name, "
                                 "tidal_artist_id = COALESCE(:tidal, tidal_artist_id), "
                                 "picture_url = COALESCE(:picture, picture_url), "
                                 "background_url = COALESCE(:background, background_url), "
                                 "biography = COALESCE(:biography, biography), "
                                 "genres_json = COALESCE(:genres, genres_json), extra_json = :extra, "
                                 "updated_at = :now WHERE id = :id");
        update.bind(":name", out.name);
        bind_kept_if_empty(update, ":tidal", tidal_id);
        bind_kept_if_empty(update, ":picture", picture);
        bind_kept_if_empty(update, ":background", background);
        bind_kept_if_empty(update, ":biography", biography);
        // An empty list would be written as "[]", which is not NULL and would replace the stored
        // genres. Passing empty text makes the binding NULL and keeps them.
        bind_kept_if_empty(update, ":genres", genres.empty() ? std::string() : json_column(genres));
        update.bind(":extra", json_column(extra));
        update.bind(":now", ctx.stamp);
        update.bind(":id", *existing);
        update.exec();
        out.id = *existing;
        return out;
    }
    // With no earlier value to keep, missing details are stored as empty text instead of NULL.
    // Lookups by tidal id must therefore never search for an empty id.
    SQLite::Statement insert(db,
                             "INSERT INTO music_artists (library_id, name, sort_name, normalized_name, "
                             "tidal_artist_id, picture_url, background_url, genres_json, biography, extra_json, "
                             "created_at, updated_at) VALUES (:lib, :name, :name, :key, :tidal, :picture, "
                             ":background, :genres, :biography, :extra, :now, :now)");
    insert.bind(":lib", ctx.library_id);
    insert.bind(":name", out.name);
    insert.bind(":key", out.key);
    insert.bind(":tidal", tidal_id);
    insert.bind(":picture", picture);
    insert.bind(":background", background);
    insert.bind(":genres", json_column(genres));
    insert.bind(":biography", biography);
    insert.bind(":extra", json_column(extra));
    insert.bind(":now", ctx.stamp);
    insert.exec();
    out.id = last_id(db);
    return out;
}

// Builds the artists_json column of albums and tracks. The list's order gives position and role,
// and the "name" entries are what names_from_catalog reads back when links have to be rebuilt.
ordered_json artists_json(const std::vector<ArtistRef>& artists)
{
    ordered_json list = ordered_json::array();
    for (std::size_t i = 0; i < artists.size(); ++i)
        list.push_back(ordered_json{{"id", artists[i].id},
                                    {"name", artists[i].name},
                                    {"normalized_name", artists[i].key},
                                    {"role", role_of(i)},
                                    {"position", static_cast<std::int64_t>(i)}});
    return list;
}

// Ranks the files of one track; the highest score becomes the default version. A flac with bitrate
// 1411000, sample rate 96000 and quality "hires" gets 30 + 22 + 12 + 45 = 109; an aac with bitrate
// 256000 gets 15 + 4 = 19. An Atmos aac with bitrate 768000 gets 15 + 12 + 60 = 87 and so ranks
// above a plain flac.
int quality_score(const json& record)
{
    const std::string format = text::to_lower_ascii(trimmed(field(record, "format")));
    const std::string quality = text::to_lower_ascii(trimmed(field(record, "audio_quality")));
    const auto contains = [&quality](std::string_view part) { return quality.find(part) != std::string::npos; };
    int score = 0;
    if (format == "wav" || format == "alac" || format == "flac")
        score += 30;
    else if (format == "aac" || format == "m4a" || format == "mp4")
        score += 15;
    // One point for each full 64000, at most 25, which is reached at 1600000. The limit stops a
    // huge bitrate from outweighing the format and quality marks, and since it is applied before
    // the cast, the value fits an int.
    if (const auto bitrate = whole(field(record, "bitrate")); bitrate && *bitrate > 0)
        score += static_cast<int>(std::min<std::int64_t>(25, *bitrate / 64000));
    if (whole_or(field(record, "sample_rate"), 0) >= 88200)
        score += 12;
    // The flag and the quality text lead to the same single bonus, so a record carrying both is
    // not counted twice; the master bonus below works the same way.
    if (flag_of(field(record, "is_atmos")) || contains("atmos"))
        score += 60;
    if (flag_of(field(record, "is_master")) || contains("master") || contains("hires") || contains("hi-res"))
        score += 45;
    // A single point decides between versions that are otherwise equal.
    if (flag_of(field(record, "explicit")) || flag_of(field(record, "is_explicit")))
        score += 1;
    return score;
}

// The file name serves as title before the placeholder does, so untitled files of an album can
// still be told apart by their keys.
std::string track_title(const json& record)
{
    std::string title = first_text(record, {"title", "file_name"});
    return title.empty() ? std::string(kUntitledTrack) : title;
}

// Builds the text by which files are recognised as versions of one track, from the strongest
// evidence available: tidal id, ISRC, disc and number with title, and last artist, title and
// duration. The prefix keeps the kinds apart, so two records join only when they are identified in
// the same way and by the same value.
std::string track_identity(const json& record, const std::string& album_label)
{
    if (auto tidal = trimmed(field(record, "tidal_track_id")); !tidal.empty())
        return "tidal:" + tidal;
    // Upper case makes the same code match however it was typed.
    if (auto isrc = trimmed(field(record, "isrc")); !isrc.empty())
        return "isrc:" + text::to_upper(isrc);
    const std::string title_key = normalize_text_key(track_title(record));
    // The title stays in the key because numbers alone may clash: two different songs both tagged
    // as track 3 remain two tracks. A missing, zero or negative disc counts as disc 1, so track 3
    // of an untagged disc gives "order:1:3:" followed by the title key.
    if (const auto number = whole(field(record, "track_number")); number && *number > 0) {
        const auto disc = whole(field(record, "disc_number")).value_or(1);
        return "order:" + std::to_string(disc > 0 ? disc : 1) + ":" + std::to_string(*number) + ":" +
               title_key;
    }
    std::string label = trimmed(field(record, "artist_name"));
    if (label.empty())
        label = album_label;
    const auto duration = duration_of(field(record, "duration"));
    // Integer division puts durations into steps of three seconds, so small differences between
    // files of one song do not separate them: 213.4 and 215.9 both give 71, while 216 gives 72. An
    // unknown duration gives 0.
    const std::int64_t bucket =
        duration && *duration > 0 ? static_cast<std::int64_t>(std::floor(*duration)) / 3 : 0;
    return "fuzzy:" + normalize_text_key(label) + ":" + title_key + ":" + std::to_string(bucket);
}

// One track with its files. The pointers lead into the caller's vector of records, which must stay
// unchanged for as long as the groups are used.
struct LogicalTrack
{
    std::string identity;
    std::vector<const json*> versions; // best first
};

// Joins the records that share an identity, puts the best file of each group first and orders the
// groups as they will be inserted. Each group is created together with its first record, so
// versions is never empty and its front can be read without a check.
std::vector<LogicalTrack> group_tracks(const std::vector<json>& records, const std::string& album_label)
{
    std::vector<LogicalTrack> groups;
    for (const auto& record : records) {
        const auto identity = track_identity(record, album_label);
        // The search is linear over the groups found so far, which keeps them in the order of the
        // input; the stable sorts below fall back on that order for equals.
        auto found = std::find_if(
            groups.begin(), groups.end(), [&](const LogicalTrack& g) { return g.identity == identity; });
        if (found == groups.end()) {
            groups.push_back({identity, {}});
            // Adding a group may move the vector's storage, so the iterator is taken again before
            // it is used.
            found = std::prev(groups.end());
        }
        found->versions.push_back(&record);
    }
    // The sort is stable: among files with equal scores the one given first stays first and
    // becomes the default, so the same input gives the same choice.
    for (auto& group : groups)
        std::stable_sort(group.versions.begin(), group.versions.end(), [](const json* a, const json* b) {
            return quality_score(*a) > quality_score(*b);
        });
    std::stable_sort(groups.begin(), groups.end(), [](const LogicalTrack& a, const LogicalTrack& b) {
        const json& x = *a.versions.front();
        const json& y = *b.versions.front();
        // A record without a disc belongs to disc 1, and one without a number goes behind the
        // numbered tracks of its disc, where the title decides. With numbers 2, none and 1 the
        // order is 1, 2, none.
        const auto disc_x = whole(field(x, "disc_number")).value_or(1);
        const auto disc_y = whole(field(y, "disc_number")).value_or(1);
        if (disc_x != disc_y)
            return disc_x < disc_y;
        const auto number_x = whole(field(x, "track_number")).value_or(999999);
        const auto number_y = whole(field(y, "track_number")).value_or(999999);
        if (number_x != number_y)
            return number_x < number_y;
        return track_title(x) < track_title(y);
    });
    return groups;
}

// Runs one of the link statements for an album or a track; the owner is the album's id or the
// track's id according to the SQL passed in. Every parameter bound here must occur in that SQL.
void insert_link(sqlite::Database& db,
                 const char* sql,
                 std::int64_t library_id,
                 std::int64_t owner_id,
                 std::optional<std::int64_t> album_id,
                 const ArtistRef& artist,
                 std::size_t position,
                 const std::string& stamp)
{
    SQLite::Statement insert(db, sql);
    insert.bind(":lib", library_id);
    insert.bind(":owner", owner_id);
    // Only the track statements contain :album, and binding a name the statement does not have
    // throws, so album links pass no album id.
    if (album_id)
        insert.bind(":album", *album_id);
    insert.bind(":artist", artist.id);
    insert.bind(":name", artist.name);
    insert.bind(":key", artist.key);
    insert.bind(":position", static_cast<std::int64_t>(position));
    insert.bind(":role", role_of(position));
    insert.bind(":now", stamp);
    insert.exec();
}

// The old links of the album are deleted before these are written, so a conflict arises only when
// two names of one save lead to the same artist row. The row is then updated to the later name and
// position instead of failing the save. The clause needs a unique constraint on album_id and
// artist_id.
constexpr const char* kAlbumLinkUpsert =
    "INSERT INTO music_album_artists (library_id, album_id, artist_id, artist_name, normalized_name, position, "
    "role, created_at, updated_at) VALUES (:lib, :owner, :artist, :name, :key, :position, :role, :now, :now) "
    "ON CONFLICT (album_id, artist_id) DO UPDATE SET artist_name = excluded.artist_name, "
    "normalized_name = excluded.normalized_name, position = excluded.position, role = excluded.role, "
    "updated_at = excluded.updated_at";

// The same rule for tracks, with the pair of track and artist as the unique key. The album id is
// stored as well, and write_album uses it to delete the links of all of an album's tracks at once.
constexpr const char* kTrackLinkUpsert =
    "INSERT INTO music_track_artists (library_id, track_id, album_id, artist_id, artist_name, normalized_name, "
    "position, role, created_at, updated_at) VALUES (:lib, :owner, :album, :artist, :name, :key, :position, "
    ":role, :now, :now) ON CONFLICT (track_id, artist_id) DO UPDATE SET artist_name = excluded.artist_name, "
    "normalized_name = excluded.normalized_name, position = excluded.position, role = excluded.role, "
    "updated_at = excluded.updated_at";

// Writes one file of a track. It is a plain insert because write_album has already removed the
// versions of the earlier save.
void insert_version(sqlite::Database& db,
                    std::int64_t library_id,
                    std::int64_t track_id,
                    const json& record,
                    const std::string& album_source,
                    bool is_default,
                    const std::string& stamp)
{
    SQLite::Statement insert(
        db,
        "INSERT INTO music_track_versions (library_id, track_id, item_id, file_channel_id, file_message_id, "
        "file_id, file_name, path, format, audio_quality, codec, bitrate, sample_rate, bit_depth, is_master, "
        "is_atmos, is_explicit, file_size, source, is_default, raw_json, created_at, updated_at) VALUES "
        "(:lib, :track, :item, :channel, :message, :file_id, :file_name, :path, :format, :quality, :codec, "
        ":bitrate, :rate, :depth, :master, :atmos, :explicit, :size, :source, :default, :raw, :now, :now)");
    // The file's own source comes first, then the album's, then "music", so the column is never
    // empty.
    std::string source = trimmed(field(record, "source"));
    if (source.empty())
        source = album_source.empty() ? "music" : album_source;
    insert.bind(":lib", library_id);
    insert.bind(":track", track_id);
    bind_optional(insert, ":item", whole(field(record, "item_id")));
    insert.bind(":channel", trimmed(field(record, "file_channel_id")));
    insert.bind(":message", trimmed(field(record, "file_message_id")));
    insert.bind(":file_id", trimmed(field(record, "file_id")));
    insert.bind(":file_name", text_of(field(record, "file_name")));
    insert.bind(":path", text_of(field(record, "path")));
    insert.bind(":format", text_of(field(record, "format")));
    insert.bind(":quality", text_of(field(record, "audio_quality")));
    insert.bind(":codec", text_of(field(record, "codec")));
    insert.bind(":bitrate", whole_or(field(record, "bitrate"), 0));
    insert.bind(":rate", whole_or(field(record, "sample_rate"), 0));
    insert.bind(":depth", whole_or(field(record, "bit_depth"), 0));
    insert.bind(":master", flag_of(field(record, "is_master")) ? 1 : 0);
    insert.bind(":atmos", flag_of(field(record, "is_atmos")) ? 1 : 0);
    insert.bind(":explicit", flag_of(field(record, "explicit")) || flag_of(field(record, "is_explicit")) ? 1 : 0);
    insert.bind(":size", whole_or(field(record, "size"), 0));
    insert.bind(":source", source);
    insert.bind(":default", is_default ? 1 : 0);
    // A record without raw data stores "{}", so the column holds an object and not the text null.
    insert.bind(":raw", json_column(field(record, "raw").is_null() ? json::object() : field(record, "raw")));
    insert.bind(":now", stamp);
    insert.exec();
}

// Writes a track in the order its ids allow: artists first, because the JSON list and the links
// need their ids, then the track row, then links and versions, which need the track's id.
void insert_track(sqlite::Database& db,
                  const AlbumContext& ctx,
                  std::int64_t album_id,
                  const std::vector<std::string>& album_names,
                  const std::string& album_source,
                  const LogicalTrack& track)
{
    // The best version stands for the whole track: title, artists, duration and file columns of
    // the row all come from it. The other files appear only in music_track_versions.
    const json& record = *track.versions.front();
    const std::string title = track_title(record);
    std::string label = trimmed(field(record, "artist_name"));
    if (label.empty())
        label = ctx.label;
    // The same choice between list and label as names_with_fallback, with another last resort: a
    // track that names nobody takes the album's artists and not the unknown artist, which is why
    // that function is not used here.
    auto names = split_music_artist_names(field(record, "artists"));
    if (names.size() <= 1) {
        auto from_label = split_music_artist_names(json(label));
        if (!from_label.empty())
            names = std::move(from_label);
    }
    if (names.empty())
        names = album_names;
    std::vector<ArtistRef> artists;
    for (const auto& name : names) {
        // Each distinct spelling is written once per album: twelve tracks by one artist cost one
        // upsert, and the other eleven take the stored reference. The cache belongs to the context
        // and so ends with the save.
        auto known = ctx.track_artists.find(name);
        if (known == ctx.track_artists.end())
            known = ctx.track_artists.emplace(name, upsert_artist(db, ctx, name, std::nullopt)).first;
        artists.push_back(known->second);
    }

    std::string catalog_key = trimmed(field(record, "catalog_key"));
    // The grouping identity serves as key when the record has none, so both kinds of key share
    // this column.
    if (catalog_key.empty())
        catalog_key = track.identity;
    const auto disc = whole(field(record, "disc_number"));
    const auto number = whole(field(record, "track_number"));
    SQLite::Statement insert(
        db,
        "INSERT INTO music_tracks (library_id, album_id, item_id, title, normalized_title, artist_name, "
        "artists_json, disc_number, track_number, duration, year, genre, tidal_track_id, isrc, explicit, "
        "audio_quality, is_master, is_atmos, codec, bitrate, sample_rate, format, size, file_channel_id, "
        "file_message_id, file_id, file_name, path, catalog_key, version_count, raw_json, created_at, "
        "updated_at) VALUES (:lib, :album, :item, :title, :key, :artist, :artists, :disc, :number, :duration, "
        ":year, :genre, :tidal, :isrc, :explicit, :quality, :master, :atmos, :codec, :bitrate, :rate, :format, "
        ":size, :channel, :message, :file_id, :file_name, :path, :catalog, :versions, :raw, :now, :now)");
    insert.bind(":lib", ctx.library_id);
    insert.bind(":album", album_id);
    bind_optional(insert, ":item", whole(field(record, "item_id")));
    insert.bind(":title", title);
    insert.bind(":key", normalize_text_key(title));
    insert.bind(":artist", label);
    insert.bind(":artists", json_column(artists_json(artists)));
    // A disc that is missing or not above 0 becomes 1, as in track_identity. The track number is
    // bound as it is and stays NULL when missing.
    insert.bind(":disc", disc && *disc > 0 ? *disc : 1);
    bind_optional(insert, ":number", number);
    bind_optional(insert, ":duration", duration_of(field(record, "duration")));
    bind_optional(insert, ":year", whole(field(record, "year")));
    insert.bind(":genre", trimmed(field(record, "genre")));
    insert.bind(":tidal", trimmed(field(record, "tidal_track_id")));
    insert.bind(":isrc", trimmed(field(record, "isrc")));
    insert.bind(":explicit", flag_of(field(record, "explicit")) || flag_of(field(record, "is_explicit")) ? 1 : 0);
    insert.bind(":quality", text_of(field(record, "audio_quality")));
    insert.bind(":master", flag_of(field(record, "is_master")) ? 1 : 0);
    insert.bind(":atmos", flag_of(field(record, "is_atmos")) ? 1 : 0);
    insert.bind(":codec", text_of(field(record, "codec")));
    insert.bind(":bitrate", whole_or(field(record, "bitrate"), 0));
    insert.bind(":rate", whole_or(field(record, "sample_rate"), 0));
    insert.bind(":format", text_of(field(record, "format")));
    insert.bind(":size", whole_or(field(record, "size"), 0));
    insert.bind(":channel", trimmed(field(record, "file_channel_id")));
    insert.bind(":message", trimmed(field(record, "file_message_id")));
    insert.bind(":file_id", trimmed(field(record, "file_id")));
    insert.bind(":file_name", text_of(field(record, "file_name")));
    insert.bind(":path", text_of(field(record, "path")));
    insert.bind(":catalog", catalog_key);
    insert.bind(":versions", static_cast<std::int64_t>(track.versions.size()));
    insert.bind(":raw", json_column(field(record, "raw").is_null() ? json::object() : field(record, "raw")));
    insert.bind(":now", ctx.stamp);
    insert.exec();
    // The id must be taken before the links and versions are inserted, because those inserts
    // change what last_id returns.
    const std::int64_t track_id = last_id(db);
    for (std::size_t i = 0; i < artists.size(); ++i)
        insert_link(db, kTrackLinkUpsert, ctx.library_id, track_id, album_id, artists[i], i, ctx.stamp);
    // The versions are sorted best first, so index 0, and only that one, is marked as the default.
    for (std::size_t i = 0; i < track.versions.size(); ++i)
        insert_version(db, ctx.library_id, track_id, *track.versions[i], album_source, i == 0, ctx.stamp);
}

// Looks for the row a record should update. A tidal id decides alone: if no row has it, the answer
// is none and the caller inserts, even when an album of the same title exists. Without an id, the
// title key, artist key, artist label and year must all agree.
std::optional<std::int64_t> find_album(sqlite::Database& db,
                                       std::int64_t library_id,
                                       const std::string& tidal_id,
                                       const std::string& title_key,
                                       const std::string& artist_key,
                                       const std::string& label,
                                       std::optional<std::int64_t> year)
{
    if (!tidal_id.empty()) {
        SQLite::Statement find(
            db, "SELECT id FROM music_albums WHERE library_id = ? AND tidal_album_id = ? ORDER BY id LIMIT 1");
        find.bind(1, library_id);
        find.bind(2, tidal_id);
        if (find.executeStep())
            return find.getColumn(0).getInt64();
        return std::nullopt;
    }
    // Missing values are compared as empty text or 0, since NULL = NULL is not true in SQL. A
    // record without a year therefore finds an album stored without one, while the same title with
    // the year 2013 is another album. The LEFT JOIN keeps albums whose artist row is missing in
    // the comparison.
    SQLite::Statement find(db,
                           "SELECT a.id FROM music_albums a LEFT JOIN music_artists ar ON ar.id = a.artist_id "
                           "WHERE a.library_id = ? AND a.normalized_title = ? AND "
                           "COALESCE(ar.normalized_name, '') = ? AND COALESCE(a.artist_name, '') = ? AND "
                           "COALESCE(a.year, 0) = ? ORDER BY a.id LIMIT 1");
    find.bind(1, library_id);
    find.bind(2, title_key);
    find.bind(3, artist_key);
    find.bind(4, label);
    find.bind(5, year.value_or(0));
    if (find.executeStep())
        return find.getColumn(0).getInt64();
    return std::nullopt;
}

// Saves one album completely and returns its id. It opens no transaction itself although it
// deletes the old tracks before inserting the new ones, so a caller must wrap it in a transaction
// or savepoint; otherwise a failure halfway would leave the album without its tracks.
std::int64_t write_album(sqlite::Database& db,
                         std::int64_t library_id,
                         const json& album,
                         const std::vector<json>& tracks)
{
    AlbumContext ctx;
    ctx.library_id = library_id;
    ctx.album = &album;
    ctx.stamp = now_iso();
    ctx.label = first_text(album, {"artist_name", "artist"});
    if (ctx.label.empty())
        ctx.label = kUnknownArtist;
    const json& given_artists = field(album, "artists");
    // Without a list, one is made from the label so that the code below handles a single shape. A
    // label "A, B" still becomes two artists, because names_with_fallback splits it at the comma.
    const json artists_value = given_artists.is_null() ? json::array({json{{"name", ctx.label}}}) : given_artists;
    const auto names = names_with_fallback(artists_value, ctx.label);
    const json genres = field(album, "genres").is_array() ? field(album, "genres") : json::array();
    // Artists take the album's genres when the record has none meant for them.
    ctx.artist_genres = field(album, "artist_genres").is_array() ? field(album, "artist_genres") : genres;
    std::string title = trimmed(field(album, "title"));
    if (title.empty())
        title = kUntitledAlbum;
    const std::string title_key = normalize_text_key(title);
    const std::string tidal_id = first_text(album, {"tidal_album_id", "provider_id"});
    const auto year = whole(field(album, "year"));
    // The groups point into tracks, which the caller keeps alive for the whole call.
    const auto groups = group_tracks(tracks, ctx.label);
    std::int64_t track_count = whole_or(field(album, "track_count"), 0);
    // The fallback counts songs and not files: twelve records that are two versions each of six
    // songs give 6. A count given in the record is kept even if fewer tracks came along.
    if (track_count == 0)
        track_count = static_cast<std::int64_t>(groups.size());

    std::vector<ArtistRef> artists;
    // Artists are written before the album because the album row stores the id of the first one.
    // The index is handed over so that an artist renamed by the label can still be matched to its
    // entry.
    for (std::size_t i = 0; i < names.size(); ++i)
        artists.push_back(upsert_artist(db, ctx, names[i], i));
    // There is always a first artist, since names_with_fallback never returns an empty list. The
    // vector is not changed afterwards, so the reference stays valid.
    const ArtistRef& primary = artists.front();

    std::string catalog_key = trimmed(field(album, "catalog_key"));
    // With a tidal id the key is "tidal:" and the id. Otherwise it is built from the label key,
    // the title key and the year, ending in ":2013" for that year or in a bare colon when the year
    // is unknown.
    if (catalog_key.empty())
        catalog_key = !tidal_id.empty() ? "tidal:" + tidal_id
                                        : "album:" + normalize_text_key(ctx.label) + ":" + title_key + ":" +
                                              (year ? std::to_string(*year) : std::string());
    std::string sort_title = trimmed(field(album, "sort_title"));
    if (sort_title.empty())
        sort_title = title;
    const std::string source = trimmed(field(album, "source"));
    const json& raw = field(album, "raw");
    // Null, {} and [] all count as nothing given, so on an update they leave the stored raw data
    // alone.
    const bool raw_empty = raw.is_null() || (raw.is_object() && raw.empty()) || (raw.is_array() && raw.empty());

    const auto existing = find_album(db, library_id, tidal_id, title_key, primary.key, ctx.label, year);
    // Both statements use the same parameter names, so one list of bindings serves the two; only
    // :id and :lib differ. In the update, title, artist, track count, explicit, source and
    // complete are replaced at each save, so a record without "complete" sets it back to 0.
    // Columns inside COALESCE keep their value when NULL is bound. A new column needs its place in
    // both texts.
    const char* sql =
        existing
            ? "UPDATE music_albums SET artist_id = :artist, title = :title, sort_title = :sort, "
              "normalized_title = :key, artist_name = :label, artists_json = :artists, "
              "track_count = :count, explicit = :explicit, source = :source, complete = :complete, "
              "updated_at = :now, item_id = COALESCE(:item, item_id), year = COALESCE(:year, year), "
              "duration = COALESCE(:duration, duration), "
              "release_date = COALESCE(:release, release_date), "
              "tidal_album_id = COALESCE(:tidal, tidal_album_id), label = COALESCE(:rlabel, label), "
              "copyright = COALESCE(:copyright, copyright), cover_url = COALESCE(:cover, cover_url), "
              "background_url = COALESCE(:background, background_url), "
              "cover_local_path = COALESCE(:cover_path, cover_local_path), "
              "cover_file_channel_id = COALESCE(:cover_channel, cover_file_channel_id), "
              "cover_file_message_id = COALESCE(:cover_message, cover_file_message_id), "
              "tidal_url = COALESCE(:tidal_url, tidal_url), catalog_key = COALESCE(:catalog, catalog_key), "
              "source_container = COALESCE(:container, source_container), "
              "genres_json = COALESCE(:genres, genres_json), raw_json = COALESCE(:raw, raw_json) "
              "WHERE id = :id"
            : "INSERT INTO music_albums (library_id, artist_id, item_id, title, sort_title, normalized_title, "
              "artist_name, artists_json, year, release_date, tidal_album_id, track_count, duration, label, "
              "copyright, explicit, cover_url, background_url, genres_json, cover_local_path, "
              "cover_file_channel_id, cover_file_message_id, tidal_url, source, catalog_key, "
              "source_container, complete, raw_json, created_at, updated_at) VALUES (:lib, :artist, :item, "
              ":title, :sort, :key, :label, :artists, :year, :release, :tidal, :count, :duration, :rlabel, "
              ":copyright, :explicit, :cover, :background, :genres, :cover_path, :cover_channel, "
              ":cover_message, :tidal_url, :source, :catalog, :container, :complete, :raw, :now, :now)";
    SQLite::Statement write(db, sql);
    if (existing)
        write.bind(":id", *existing);
    else
        write.bind(":lib", library_id);
    write.bind(":artist", primary.id);
    bind_optional(write, ":item", whole(field(album, "item_id")));
    write.bind(":title", title);
    write.bind(":sort", sort_title);
    write.bind(":key", title_key);
    write.bind(":label", ctx.label);
    write.bind(":artists", json_column(artists_json(artists)));
    bind_optional(write, ":year", year);
    write.bind(":count", track_count);
    bind_optional(write, ":duration", duration_of(field(album, "duration")));
    write.bind(":explicit", flag_of(field(album, "explicit")) ? 1 : 0);
    write.bind(":source", source);
    write.bind(":complete", flag_of(field(album, "complete")) ? 1 : 0);
    write.bind(":now", ctx.stamp);
    // Texts that keep the stored value when empty on an update; an insert stores them as empty text.
    const std::pair<const char*, std::string> kept[] = {
        {":release", trimmed(field(album, "release_date"))},
        {":tidal", tidal_id},
        {":rlabel", trimmed(field(album, "label"))},
        {":copyright", trimmed(field(album, "copyright"))},
        {":cover", trimmed(field(album, "cover_url"))},
        {":background", trimmed(field(album, "background_url"))},
        {":cover_path", trimmed(field(album, "cover_local_path"))},
        {":cover_channel", trimmed(field(album, "cover_file_channel_id"))},
        {":cover_message", trimmed(field(album, "cover_file_message_id"))},
        {":tidal_url", trimmed(field(album, "tidal_url"))},
        {":catalog", catalog_key},
        {":container", trimmed(field(album, "source_container"))},
    };
    // One loop handles both cases: for a stored album an empty text becomes NULL and keeps the old
    // value, for a new one it is stored as it is.
    for (const auto& [name, value] : kept) {
        if (existing)
            bind_kept_if_empty(write, name, value);
        else
            write.bind(name, value);
    }
    // "[]" and "{}" are not NULL and would replace good data through COALESCE, so empty genres and
    // raw data are bound as NULL on an update. An insert has nothing to keep and stores the empty
    // forms.
    if (existing) {
        bind_kept_if_empty(write, ":genres", genres.empty() ? std::string() : json_column(genres));
        bind_kept_if_empty(write, ":raw", raw_empty ? std::string() : json_column(raw));
    } else {
        write.bind(":genres", json_column(genres));
        write.bind(":raw", json_column(raw.is_null() ? json::object() : raw));
    }
    write.exec();
    // For a new album the id is read here, before the link inserts below change the last inserted
    // row.
    const std::int64_t album_id = existing ? *existing : last_id(db);

    {
        // Old links go first, so an artist the new record no longer names loses the link; the
        // upsert alone would only add or change.
        SQLite::Statement drop(db, "DELETE FROM music_album_artists WHERE album_id = ?");
        drop.bind(1, album_id);
        drop.exec();
    }
    for (std::size_t i = 0; i < artists.size(); ++i)
        insert_link(db, kAlbumLinkUpsert, library_id, album_id, std::nullopt, artists[i], i, ctx.stamp);

    // The order matters: versions are found through music_tracks, so they must go while the tracks
    // still exist, and the tracks go last. All tracks are inserted anew at each save, so a track's
    // id should not be relied on beyond it.
    for (const char* drop_sql :
         {"DELETE FROM music_track_versions WHERE track_id IN (SELECT id FROM music_tracks WHERE album_id = ?)",
          "DELETE FROM music_track_artists WHERE album_id = ?",
          "DELETE FROM music_tracks WHERE album_id = ?"}) {
        SQLite::Statement drop(db, drop_sql);
        drop.bind(1, album_id);
        drop.exec();
    }
    for (const auto& track : groups)
        insert_track(db, ctx, album_id, names, source, track);
    return album_id;
}

// ---- the backfill

std::int64_t find_or_add_bare_artist(sqlite::Database& db,
                                     std::int64_t library_id,
                                     const std::string& name,
                                     const std::string& key,
                                     const std::string& stamp)
{
    // Used by the backfill, which knows only a name. A row that exists is returned untouched, so
    // details saved earlier stay; a new row gets the name and key with empty details, which a
    // later save matching it by name can fill.
    SQLite::Statement find(
        db, "SELECT id FROM music_artists WHERE library_id = ? AND normalized_name = ? ORDER BY id LIMIT 1");
    find.bind(1, library_id);
    find.bind(2, key);
    if (find.executeStep())
        return find.getColumn(0).getInt64();
    SQLite::Statement insert(db,
                             "INSERT INTO music_artists (library_id, name, sort_name, normalized_name, "
                             "tidal_artist_id, picture_url, background_url, genres_json, biography, extra_json, "
                             "created_at, updated_at) VALUES (?, ?, ?, ?, '', '', '', '[]', '', '{}', ?, ?)");
    insert.bind(1, library_id);
    insert.bind(2, name);
    insert.bind(3, name);
    insert.bind(4, key);
    insert.bind(5, stamp);
    insert.bind(6, stamp);
    insert.exec();
    return db.getLastInsertRowid();
}

// What the backfill needs to know about one album or one track: where it belongs, the stored list
// of names and a label to fall back on. For an album, id and album_id are the same.
struct StoredOwner
{
    std::int64_t id = 0;
    std::int64_t library_id = 0;
    std::int64_t album_id = 0;
    std::optional<std::string> artists_json;
    std::string label;
};

// The query must deliver id, library, album, names and label in this order, as the columns are
// read by number. All rows are collected before returning, so the reading statement is finished
// before the caller starts inserting links.
std::vector<StoredOwner> stored_owners(sqlite::Database& db, const char* sql)
{
    SQLite::Statement query(db, sql);
    std::vector<StoredOwner> out;
    while (query.executeStep())
        out.push_back({query.getColumn(0).getInt64(),
                       query.getColumn(1).getInt64(),
                       query.getColumn(2).getInt64(),
                       sqlite::column_optional_text(query.getColumn(3)),
                       sqlite::column_text(query.getColumn(4))});
    return out;
}

// Links one album or track to the artists named in its stored row. INSERT OR IGNORE keeps a link
// that is already there, so if two names lead to the same artist row the earlier position stays.
void link_stored_names(sqlite::Database& db, const StoredOwner& owner, bool track, const std::string& stamp)
{
    const auto names = names_from_catalog(owner.artists_json, owner.label);
    for (std::size_t i = 0; i < names.size(); ++i) {
        ArtistRef artist;
        artist.name = names[i];
        artist.key = normalize_text_key(artist.name);
        artist.id = find_or_add_bare_artist(db, owner.library_id, artist.name, artist.key, stamp);
        insert_link(db,
                    track ? "INSERT OR IGNORE INTO music_track_artists (library_id, track_id, album_id, "
                            "artist_id, artist_name, normalized_name, position, role, created_at, updated_at) "
                            "VALUES (:lib, :owner, :album, :artist, :name, :key, :position, :role, :now, :now)"
                          : "INSERT OR IGNORE INTO music_album_artists (library_id, album_id, artist_id, "
                            "artist_name, normalized_name, position, role, created_at, updated_at) VALUES "
                            "(:lib, :owner, :artist, :name, :key, :position, :role, :now, :now)",
                    owner.library_id,
                    owner.id,
                    track ? std::optional<std::int64_t>(owner.album_id) : std::nullopt,
                    artist,
                    i,
                    stamp);
    }
}

// ---- the lists

/// "%<text escaped>%": a literal substring for LIKE ... ESCAPE '\'.
std::string contains_pattern(std::string_view text)
{
    // Escaping makes the wildcards of LIKE ordinary characters: a search for "50%" becomes
    // "%50\%%" and finds the percent sign itself. Each LIKE that uses the result must carry the
    // ESCAPE clause.
    return "%" + sqlite::escape_like(text) + "%";
}

/// Binds `:<name>` (the filter, empty: none) and `:<name>_p` (its pattern).
void bind_filter(SQLite::Statement& q, const std::string& name, const std::string& value)
{
    // The statement needs both parameters: the plain value lets :q = '' switch the filter off, the
    // pattern does the matching.
    q.bind(":" + name, value);
    q.bind(":" + name + "_p", contains_pattern(value));
}

// Only artists with at least one link are listed, so a catalogue without link rows shows none
// until backfill_music_artist_links has run. A library or year of 0 and an empty text each switch
// their filter off. Genre is matched as a substring in the artist, its albums or its tracks, so
// "rock" also finds "Punk Rock". The id ends the sort order, so pages do not overlap when names
// are equal.
constexpr const char* kArtistList =
    "SELECT ar.*, "
    "(SELECT COUNT(DISTINCT l.album_id) FROM music_album_artists l WHERE l.artist_id = ar.id) AS album_count, "
    "(SELECT COUNT(DISTINCT l.track_id) FROM music_track_artists l "
    "WHERE l.artist_id = ar.id AND l.library_id = ar.library_id) AS track_count "
    "FROM music_artists ar "
    "WHERE (EXISTS (SELECT 1 FROM music_album_artists l WHERE l.artist_id = ar.id) "
    "OR EXISTS (SELECT 1 FROM music_track_artists l WHERE l.artist_id = ar.id)) "
    "AND (:lib = 0 OR ar.library_id = :lib) "
    "AND (:q = '' OR ar.normalized_name LIKE :q_p ESCAPE '\\') "
    "AND (:genre = '' OR COALESCE(ar.genres_json, '') LIKE :genre_p ESCAPE '\\' "
    "OR EXISTS (SELECT 1 FROM music_album_artists l JOIN music_albums al ON al.id = l.album_id "
    "WHERE l.artist_id = ar.id AND COALESCE(al.genres_json, '') LIKE :genre_p ESCAPE '\\') "
    "OR EXISTS (SELECT 1 FROM music_track_artists l JOIN music_tracks t ON t.id = l.track_id "
    "WHERE l.artist_id = ar.id AND COALESCE(t.genre, '') LIKE :genre_p ESCAPE '\\')) "
    "AND (:year = 0 OR EXISTS (SELECT 1 FROM music_album_artists l JOIN music_albums al ON al.id = l.album_id "
    "WHERE l.artist_id = ar.id AND COALESCE(al.year, 0) = :year) "
    "OR EXISTS (SELECT 1 FROM music_track_artists l JOIN music_tracks t ON t.id = l.track_id "
    "WHERE l.artist_id = ar.id AND COALESCE(t.year, 0) = :year)) "
    "ORDER BY ar.sort_name COLLATE NOCASE, ar.name COLLATE NOCASE, ar.id LIMIT :limit OFFSET :offset";

// The order word only selects one of the fixed clauses and is never copied into the SQL, so an
// unknown word simply sorts by artist. The album id follows as last criterion to keep pages
// stable.
std::string album_list_sql(std::string_view order, bool local_paths)
{
    const std::string word = text::to_lower_ascii(text::trim_unicode(order));
    std::string by;
    if (word == "recent")
        by = "a.updated_at DESC, a.year DESC, a.title COLLATE NOCASE";
    else if (word == "year")
        by = "COALESCE(a.year, 0) DESC, a.title COLLATE NOCASE";
    else if (word == "title")
        by = "a.title COLLATE NOCASE, ar.name COLLATE NOCASE";
    else
        by = "ar.name COLLATE NOCASE, COALESCE(a.year, 0) DESC, a.title COLLATE NOCASE";
    // The poster comes from the first selected image of the album's item, taking the first of its
    // addresses that is not empty: original, remote, local path if allowed, then the channel and
    // message ids joined by a colon. NULLIF turns empty text into NULL so that COALESCE moves on
    // to the next. With local_paths off, a path on this machine is never used as poster_url; the
    // a.* columns are returned either way.
    return std::string("SELECT a.*, ar.name AS artist_display_name, "
                       "COALESCE((SELECT COALESCE(NULLIF(i.url_original, ''), NULLIF(i.remote_url, ''), ") +
           (local_paths ? "NULLIF(i.local_path, ''), " : "") +
           "CASE WHEN COALESCE(i.filemanager_channel_id, '') <> '' AND COALESCE(i.filemanager_message_id, '') "
           "<> '' THEN i.filemanager_channel_id || ':' || i.filemanager_message_id END) "
           "FROM media_images i WHERE i.item_id = a.item_id AND i.type IN ('poster', 'cover', 'thumb') "
           "AND COALESCE(i.selected, 1) = 1 ORDER BY i.id LIMIT 1), '') AS poster_url "
           "FROM music_albums a LEFT JOIN music_artists ar ON ar.id = a.artist_id "
           "WHERE (:lib = 0 OR a.library_id = :lib) "
           "AND (:artist_id = 0 OR EXISTS (SELECT 1 FROM music_album_artists l WHERE l.album_id = a.id "
           "AND l.artist_id = :artist_id)) "
           "AND (:q = '' OR a.normalized_title LIKE :q_p ESCAPE '\\' "
           "OR COALESCE(ar.normalized_name, '') LIKE :q_p ESCAPE '\\' "
           "OR EXISTS (SELECT 1 FROM music_album_artists l WHERE l.album_id = a.id "
           "AND l.normalized_name LIKE :q_p ESCAPE '\\')) "
           "AND (:artist = '' OR COALESCE(ar.normalized_name, '') LIKE :artist_p ESCAPE '\\' "
           "OR EXISTS (SELECT 1 FROM music_album_artists l WHERE l.album_id = a.id "
           "AND l.normalized_name LIKE :artist_p ESCAPE '\\')) "
           "AND (:genre = '' OR COALESCE(a.genres_json, '') LIKE :genre_p ESCAPE '\\' "
           "OR EXISTS (SELECT 1 FROM music_tracks t WHERE t.album_id = a.id "
           "AND COALESCE(t.genre, '') LIKE :genre_p ESCAPE '\\')) "
           "AND (:year = 0 OR a.year = :year) "
           "ORDER BY " +
           by + ", a.id LIMIT :limit OFFSET :offset";
}

// The album must exist for a track to be listed, its artist need not. A track without a year is
// filtered by its album's year, and album_cover uses the local path only when local_paths allows
// it. The artist filter looks at the keys of the album's artist and the track's links, and also at
// the track's artist text as stored.
std::string track_list_sql(bool local_paths)
{
    return std::string("SELECT t.*, al.title AS album_title, al.year AS album_year, al.item_id AS album_item_id, "
                       "ar.name AS album_artist, CASE WHEN COALESCE(al.cover_url, '') <> '' THEN al.cover_url ") +
           (local_paths ? "WHEN COALESCE(al.cover_local_path, '') <> '' THEN al.cover_local_path " : "") +
           "ELSE '' END AS album_cover "
           "FROM music_tracks t JOIN music_albums al ON al.id = t.album_id "
           "LEFT JOIN music_artists ar ON ar.id = al.artist_id "
           "WHERE (:album_id = 0 OR t.album_id = :album_id) AND (:lib = 0 OR t.library_id = :lib) "
           "AND (:q = '' OR t.normalized_title LIKE :q_p ESCAPE '\\' OR al.normalized_title LIKE :q_p ESCAPE '\\' "
           "OR COALESCE(ar.normalized_name, '') LIKE :q_p ESCAPE '\\' "
           "OR EXISTS (SELECT 1 FROM music_track_artists l WHERE l.track_id = t.id "
           "AND l.normalized_name LIKE :q_p ESCAPE '\\')) "
           "AND (:title = '' OR t.normalized_title LIKE :title_p ESCAPE '\\') "
           "AND (:artist = '' OR COALESCE(ar.normalized_name, '') LIKE :artist_p ESCAPE '\\' "
           "OR EXISTS (SELECT 1 FROM music_track_artists l WHERE l.track_id = t.id "
           "AND l.normalized_name LIKE :artist_p ESCAPE '\\') "
           "OR COALESCE(t.artist_name, '') LIKE :artist_text_p ESCAPE '\\') "
           "AND (:album = '' OR al.normalized_title LIKE :album_p ESCAPE '\\') "
           "AND (:genre = '' OR COALESCE(t.genre, '') LIKE :genre_p ESCAPE '\\') "
           "AND (:year = 0 OR COALESCE(t.year, al.year) = :year) "
           "ORDER BY al.title COLLATE NOCASE, t.disc_number, t.track_number, t.title COLLATE NOCASE, t.id "
           "LIMIT :limit OFFSET :offset";
}

Rows artists_on(sqlite::Database& db, const MusicArtistQuery& query)
{
    SQLite::Statement q(db, kArtistList);
    q.bind(":lib", query.library_id);
    // The search text gets the same key form as the column it is compared with. Genre is only
    // trimmed, because genres are stored as given and not as keys. Text whose key turns out empty
    // acts like no filter.
    bind_filter(q, "q", normalize_text_key(query.query));
    bind_filter(q, "genre", std::string(text::trim_unicode(query.genre)));
    q.bind(":year", query.year);
    q.bind(":limit", page_limit(query.limit));
    q.bind(":offset", page_offset(query.offset));
    return all_rows(q);
}

Rows albums_on(sqlite::Database& db, const MusicAlbumQuery& query)
{
    SQLite::Statement q(db, album_list_sql(query.order, query.local_paths));
    q.bind(":lib", query.library_id);
    q.bind(":artist_id", query.artist_id);
    bind_filter(q, "q", normalize_text_key(query.query));
    bind_filter(q, "artist", normalize_text_key(query.artist));
    bind_filter(q, "genre", std::string(text::trim_unicode(query.genre)));
    q.bind(":year", query.year);
    q.bind(":limit", page_limit(query.limit));
    q.bind(":offset", page_offset(query.offset));
    return all_rows(q);
}

Rows tracks_on(sqlite::Database& db, const MusicTrackQuery& query)
{
    SQLite::Statement q(db, track_list_sql(query.local_paths));
    q.bind(":album_id", query.album_id);
    q.bind(":lib", query.library_id);
    bind_filter(q, "q", normalize_text_key(query.query));
    bind_filter(q, "title", normalize_text_key(query.title));
    bind_filter(q, "artist", normalize_text_key(query.artist));
    // t.artist_name is not stored as a key, so it is searched with the trimmed text itself. It has
    // no plain partner parameter, because the :artist test already covers the empty case; that is
    // why bind_filter is not used.
    q.bind(":artist_text_p", contains_pattern(text::trim_unicode(query.artist)));
    bind_filter(q, "album", normalize_text_key(query.album));
    bind_filter(q, "genre", std::string(text::trim_unicode(query.genre)));
    q.bind(":year", query.year);
    q.bind(":limit", page_limit(query.limit));
    q.bind(":offset", page_offset(query.offset));
    return all_rows(q);
}

} // namespace

// The single source of keys for titles, artists and search terms. If its result changes, rows
// stored earlier no longer match new records or searches until their keys are rewritten.
std::string normalize_text_key(std::string_view text)
{
    return normalize_catalog_key(text);
}

// Turns a list or a text into distinct names in their given order; the order matters because the
// first one becomes the primary artist. Only text is split at commas: "Earth, Wind & Fire" as a
// list element stays one name, as plain text it becomes two.
std::vector<std::string> split_music_artist_names(const json& value)
{
    std::vector<std::string> parts;
    if (value.is_array()) {
        for (const auto& element : value) {
            if (element.is_object()) {
                // List entries may be objects with a "name" or plain values. Objects without a
                // name and null entries are passed over.
                if (const auto& name = field(element, "name"); !name.is_null())
                    parts.push_back(text_of(name));
            } else if (!element.is_null()) {
                parts.push_back(text_of(element));
            }
        }
    } else {
        const std::string text = text_of(value);
        parts = text::cached_regex(R"(\s*,\s*)").split(text);
    }
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& part : parts) {
        std::string name = clean_name(part);
        if (name.empty())
            continue;
        std::string key = normalize_text_key(name);
        // Names are compared by key, and the first spelling of each is kept. A name whose key is
        // empty is dropped, since it could not be found or linked by that key.
        if (key.empty() || !seen.insert(key).second)
            continue;
        names.push_back(std::move(name));
    }
    return names;
}

// Returns the cached response, or an empty object when there is no entry, it has expired, its text
// does not parse or the database fails. A caller cannot tell these apart and treats them all as a
// miss. An expired row stays in the table until music_cache_set overwrites it.
json music_cache_get(const MediaDb& media, std::string_view provider, std::string_view cache_key)
{
    const auto read = on_media_db(media, [&](sqlite::Database& db) -> json {
        SQLite::Statement q(
            db, "SELECT response_json, expires_at FROM music_scrape_cache WHERE provider = ? AND cache_key = ?");
        q.bind(1, std::string(provider));
        q.bind(2, std::string(cache_key));
        if (!q.executeStep())
            return json::object();
        // NULL and 0 both mean that the entry does not expire.
        const std::int64_t expires = q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64();
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // The entry is still valid in the second it expires: stored at 1000 with a lifetime of 60,
        // it is returned at 1060 and missed from 1061 on.
        if (expires != 0 && expires < now)
            return json::object();
        const auto text = sqlite::column_optional_text(q.getColumn(0));
        if (!text)
            return json::object();
        return qv::json::parse(*text).value_or(json::object());
    });
    return read.ok() ? *read : json::object();
}

Result<void> music_cache_set(const MediaDb& media,
                             std::string_view provider,
                             std::string_view cache_key,
                             const json& response,
                             std::int64_t ttl_seconds)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        // Zero and negative lifetimes mean the default; after that the minimum applies. So 0 gives
        // 86400, 10 gives 60 and 3600 stays.
        const std::int64_t ttl = std::max(kMinimumTtl, ttl_seconds <= 0 ? kDefaultTtl : ttl_seconds);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const std::string stamp = now_iso();
        // An entry that exists is replaced in place and keeps its created_at. The clause needs a
        // unique constraint on provider and cache_key.
        SQLite::Statement q(db,
                            "INSERT INTO music_scrape_cache (provider, cache_key, response_json, expires_at, "
                            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (provider, cache_key) "
                            "DO UPDATE SET response_json = excluded.response_json, "
                            "expires_at = excluded.expires_at, updated_at = excluded.updated_at");
        q.bind(1, std::string(provider));
        q.bind(2, std::string(cache_key));
        q.bind(3, json_column(response));
        q.bind(4, now + ttl);
        q.bind(5, stamp);
        q.bind(6, stamp);
        q.exec();
    });
}

// Tells whether the library already holds this album marked complete and with some picture, either
// of the album or of its artist. A cover stored as a file counts only when channel and message ids
// are both there. With a tidal id nothing else is compared; otherwise title, year and artist
// decide.
bool music_album_is_complete(sqlite::Database& db, std::int64_t library_id, const CompleteAlbumQuery& query)
{
    const std::string tidal_id(text::trim_unicode(query.tidal_album_id));
    json keys = json::array();
    for (const auto& name : split_music_artist_names(json(query.artist_name)))
        keys.push_back(normalize_text_key(name));
    // When splitting leaves no name, the key of the whole text is tried. If that is empty too, the
    // query below has no artist condition.
    if (keys.empty())
        if (auto key = normalize_text_key(query.artist_name); !key.empty())
            keys.push_back(key);
    std::string sql =
        "SELECT 1 FROM music_albums a LEFT JOIN music_artists ar ON ar.id = a.artist_id "
        "AND ar.library_id = a.library_id WHERE a.library_id = :lib AND a.complete = 1 "
        "AND (COALESCE(a.cover_url, '') <> '' OR COALESCE(a.background_url, '') <> '' "
        "OR COALESCE(a.cover_local_path, '') <> '' OR (COALESCE(a.cover_file_channel_id, '') <> '' "
        "AND COALESCE(a.cover_file_message_id, '') <> '') OR COALESCE(ar.picture_url, '') <> '' "
        "OR COALESCE(ar.background_url, '') <> '') ";
    if (!tidal_id.empty()) {
        sql += "AND a.tidal_album_id = :tidal";
    } else {
        // Each condition is added only when the query has a value for it: the year 0 accepts any
        // year. Of several names one match is enough, as the album's artist or in its links. The
        // keys travel as one JSON list through json_each, so the SQL does not depend on how many
        // there are.
        sql += "AND a.normalized_title = :title AND COALESCE(a.artist_name, '') <> '' ";
        if (query.year != 0)
            sql += "AND COALESCE(a.year, 0) = :year ";
        if (!keys.empty())
            sql += "AND (ar.normalized_name IN (SELECT value FROM json_each(:keys)) OR EXISTS (SELECT 1 "
                   "FROM music_album_artists l WHERE l.album_id = a.id AND l.normalized_name IN "
                   "(SELECT value FROM json_each(:keys))))";
    }
    // The leading space is needed, because the tidal branch ends directly after its parameter.
    sql += " LIMIT 1";
    SQLite::Statement q(db, sql);
    q.bind(":lib", library_id);
    // The branches must mirror those that built the text: binding a parameter the statement lacks
    // throws, and one left unbound would be NULL and match nothing.
    if (!tidal_id.empty()) {
        q.bind(":tidal", tidal_id);
    } else {
        q.bind(":title", normalize_text_key(query.title));
        if (query.year != 0)
            q.bind(":year", query.year);
        if (!keys.empty())
            q.bind(":keys", keys.dump());
    }
    return q.executeStep();
}

Result<bool>
music_album_is_complete(const MediaDb& media, std::int64_t library_id, const CompleteAlbumQuery& query)
{
    return on_media_db(media, [&](sqlite::Database& db) { return music_album_is_complete(db, library_id, query); });
}

Result<std::int64_t> upsert_music_album_catalog(const MediaDb& media,
                                                std::int64_t library_id,
                                                const json& album,
                                                const std::vector<json>& tracks)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        std::int64_t album_id = 0;
        // The whole save runs in one transaction, so a failure leaves the previous tracks and
        // links in place. The id leaves through the captured variable.
        immediate_transaction(db, [&](sqlite::Database& conn) { album_id = write_album(conn, library_id, album, tracks); });
        return album_id;
    });
}

std::int64_t upsert_music_album_catalog(sqlite::Database& conn,
                                        std::int64_t library_id,
                                        const json& album,
                                        const std::vector<json>& tracks)
{
    // For callers that may already be inside a transaction, where a second BEGIN would fail; a
    // savepoint can be nested. The caller's own transaction stays open and decides about the final
    // commit.
    conn.exec("SAVEPOINT qv_music_album");
    try {
        const auto album_id = write_album(conn, library_id, album, tracks);
        conn.exec("RELEASE qv_music_album");
        return album_id;
    } catch (...) {
        // ROLLBACK TO undoes the album's changes but leaves the savepoint on the stack, so it must
        // also be released. The exception goes on to the caller, whose earlier work is untouched
        // by this.
        conn.exec("ROLLBACK TO qv_music_album");
        conn.exec("RELEASE qv_music_album");
        throw;
    }
}

namespace {

// Expects the columns id, item_id and source in this order. An album without an item reports 0 as
// its item.
std::optional<StoredMusicAlbum> stored_album(SQLite::Statement& q)
{
    if (!q.executeStep())
        return std::nullopt;
    return StoredMusicAlbum{q.getColumn(0).getInt64(),
                            q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64(),
                            sqlite::column_text(q.getColumn(2))};
}

/// A temporary table of ids, emptied first.
void fill_ids(sqlite::Database& conn, const char* table, const std::vector<std::int64_t>& ids)
{
    // The table lives as long as the connection, so a second call finds it there; it is emptied so
    // that ids of an earlier run do not count. Its name is joined into the SQL because a table
    // name cannot be bound, so pass constants only.
    conn.exec(std::string("CREATE TEMP TABLE IF NOT EXISTS ") + table + " (id INTEGER PRIMARY KEY)");
    conn.exec(std::string("DELETE FROM temp.") + table);
    // OR IGNORE lets the list contain an id twice without an error from the primary key.
    SQLite::Statement insert(conn, std::string("INSERT OR IGNORE INTO temp.") + table + " (id) VALUES (?)");
    for (const auto id : ids) {
        insert.bind(1, id);
        insert.exec();
        // A statement that has run must be reset before it can be bound and run again.
        insert.reset();
    }
}

// Returns the number of rows the statement itself changed. Rows that disappear through a foreign
// key cascade are not included in SQLite's count.
std::int64_t run_counted(sqlite::Database& conn, const char* sql, std::int64_t library_id)
{
    SQLite::Statement q(conn, sql);
    q.bind(1, library_id);
    return q.exec();
}

} // namespace

std::optional<StoredMusicAlbum>
find_music_album_by_tidal_id(sqlite::Database& conn, std::int64_t library_id, std::string_view tidal_album_id)
{
    const std::string id(text::trim_unicode(tidal_album_id));
    // New albums without a tidal id store empty text in that column, so a search for an empty id
    // would return some unrelated album.
    if (id.empty())
        return std::nullopt;
    SQLite::Statement q(conn,
                        "SELECT id, item_id, source FROM music_albums WHERE library_id = ? AND tidal_album_id = ? "
                        "ORDER BY id LIMIT 1");
    q.bind(1, library_id);
    q.bind(2, id);
    return stored_album(q);
}

// If several albums share the item, the one with the lowest id is returned, so repeated calls
// agree.
std::optional<StoredMusicAlbum>
find_music_album_by_item(sqlite::Database& conn, std::int64_t library_id, std::int64_t item_id)
{
    SQLite::Statement q(conn,
                        "SELECT id, item_id, source FROM music_albums WHERE library_id = ? AND item_id = ? "
                        "ORDER BY id LIMIT 1");
    q.bind(1, library_id);
    q.bind(2, item_id);
    return stored_album(q);
}

// Deletes what a run did not confirm: every album and item of the library whose id is not in the
// lists, then the artists nobody refers to any more. An empty list keeps nothing of its kind, so
// call this only after a run that really collected all ids. There is no savepoint here; a caller
// that wants all or nothing must provide the transaction.
std::int64_t remove_unconfirmed_music_rows(sqlite::Database& conn,
                                           std::int64_t library_id,
                                           const std::vector<std::int64_t>& kept_items,
                                           const std::vector<std::int64_t>& kept_albums)
{
    fill_ids(conn, "qv_kept_items", kept_items);
    fill_ids(conn, "qv_kept_albums", kept_albums);
    std::int64_t removed = 0;
    // A kept item under a removed parent would go by the cascade: it is detached first.
    (void)run_counted(conn,
                      "UPDATE media_items SET parent_id = NULL WHERE library_id = ?1 AND id IN "
                      "(SELECT id FROM temp.qv_kept_items) AND parent_id IS NOT NULL AND parent_id NOT IN "
                      "(SELECT id FROM temp.qv_kept_items)",
                      library_id);
    removed += run_counted(conn,
                           "DELETE FROM music_albums WHERE library_id = ?1 AND id NOT IN "
                           "(SELECT id FROM temp.qv_kept_albums)",
                           library_id);
    // The type of the item is not looked at: whatever belongs to this library and is not in the
    // kept list goes.
    removed += run_counted(conn,
                           "DELETE FROM media_items WHERE library_id = ?1 AND id NOT IN "
                           "(SELECT id FROM temp.qv_kept_items)",
                           library_id);
    // Artists come last, because removing albums is what leaves them without references. One that
    // is still named by an album, an album link or a track link stays.
    removed += run_counted(conn,
                           "DELETE FROM music_artists WHERE library_id = ?1 AND NOT EXISTS (SELECT 1 FROM "
                           "music_albums a WHERE a.artist_id = music_artists.id) AND NOT EXISTS (SELECT 1 FROM "
                           "music_album_artists l WHERE l.artist_id = music_artists.id) AND NOT EXISTS (SELECT 1 "
                           "FROM music_track_artists t WHERE t.artist_id = music_artists.id)",
                           library_id);
    // The tables are emptied but not dropped, and fill_ids uses them again on the next call.
    conn.exec("DELETE FROM temp.qv_kept_items");
    conn.exec("DELETE FROM temp.qv_kept_albums");
    return removed;
}

// Creates artist links from the names stored in albums and tracks, for catalogues whose link
// tables are still empty. The counts double as a test that the tables exist: if one is missing the
// query throws and there is nothing to do. Without links, list_music_artists would return nobody.
void backfill_music_artist_links(sqlite::Database& conn)
{
    std::int64_t album_links = 0;
    std::int64_t track_links = 0;
    try {
        album_links = conn.execAndGet("SELECT COUNT(*) FROM music_album_artists").getInt64();
        track_links = conn.execAndGet("SELECT COUNT(*) FROM music_track_artists").getInt64();
        // A file whose catalogue tables are missing has no names to link either.
        (void)conn.execAndGet("SELECT COUNT(*) FROM music_albums");
        (void)conn.execAndGet("SELECT COUNT(*) FROM music_tracks");
        (void)conn.execAndGet("SELECT COUNT(*) FROM music_artists");
    } catch (const std::exception&) {
        return;
    }
    // Each link table is judged by itself and only filled when completely empty, so with both in
    // use a call costs just the counts. If only track links are missing, the album links are left
    // alone.
    if (album_links > 0 && track_links > 0)
        return;
    const std::string stamp = now_iso();
    conn.exec("SAVEPOINT qv_music_backfill");
    try {
        // The fallback label is the album's own artist text, then the name of its artist row.
        // NULLIF is needed because empty text would otherwise stop COALESCE from going on.
        if (album_links == 0)
            for (const auto& owner : stored_owners(
                     conn, "SELECT a.id, a.library_id, a.id, a.artists_json, "
                           "COALESCE(NULLIF(a.artist_name, ''), ar.name, '') FROM music_albums a "
                           "LEFT JOIN music_artists ar ON ar.id = a.artist_id ORDER BY a.id"))
                link_stored_names(conn, owner, false, stamp);
        // A track has one step more: its own artist text, then the album's, then the name of the
        // album's artist row.
        if (track_links == 0)
            for (const auto& owner : stored_owners(
                     conn, "SELECT t.id, t.library_id, t.album_id, t.artists_json, "
                           "COALESCE(NULLIF(t.artist_name, ''), NULLIF(al.artist_name, ''), ar.name, '') "
                           "FROM music_tracks t JOIN music_albums al ON al.id = t.album_id "
                           "LEFT JOIN music_artists ar ON ar.id = al.artist_id ORDER BY t.id"))
                link_stored_names(conn, owner, true, stamp);
        conn.exec("RELEASE qv_music_backfill");
    } catch (...) {
        // A failure takes back the links and bare artists of both passes, so the tables are empty
        // again where they were empty before and the next call can start over.
        conn.exec("ROLLBACK TO qv_music_backfill");
        conn.exec("RELEASE qv_music_backfill");
        throw;
    }
}

Result<Rows> list_music_artists(const MediaDb& media, const MusicArtistQuery& query)
{
    return on_media_db(media, [&](sqlite::Database& db) { return artists_on(db, query); });
}

Result<Rows> list_music_albums(const MediaDb& media, const MusicAlbumQuery& query)
{
    return on_media_db(media, [&](sqlite::Database& db) { return albums_on(db, query); });
}

Result<Rows> list_music_tracks(const MediaDb& media, const MusicTrackQuery& query)
{
    return on_media_db(media, [&](sqlite::Database& db) { return tracks_on(db, query); });
}

Result<std::optional<ordered_json>> get_music_album(const MediaDb& media, std::int64_t album_id)
{
    return on_media_db(media, [&](sqlite::Database& db) -> std::optional<ordered_json> {
        SQLite::Statement q(db,
                            "SELECT a.*, ar.name AS artist_display_name FROM music_albums a "
                            "LEFT JOIN music_artists ar ON ar.id = a.artist_id WHERE a.id = ?");
        q.bind(1, album_id);
        // An unknown id is a successful result holding no album, which the caller must check apart
        // from a database error.
        if (!q.executeStep())
            return std::nullopt;
        return sqlite::row_ordered_json(q);
    });
}

Result<MusicSearch> search_music(const MediaDb& media,
                                 std::int64_t library_id,
                                 std::string_view query,
                                 std::int64_t limit,
                                 bool local_paths)
{
    // The three lists are read within one on_media_db call and use the same queries as the list
    // functions, so a search and a filtered list agree. The limit applies to each list by itself,
    // so a limit of 20 can return 60 rows. An empty query matches everything in the library.
    return on_media_db(media, [&](sqlite::Database& db) {
        MusicSearch out;
        MusicArtistQuery artists;
        artists.library_id = library_id;
        artists.limit = limit;
        artists.query = std::string(query);
        out.artists = artists_on(db, artists);
        MusicAlbumQuery albums;
        albums.library_id = library_id;
        albums.limit = limit;
        albums.query = std::string(query);
        albums.local_paths = local_paths;
        out.albums = albums_on(db, albums);
        MusicTrackQuery tracks;
        tracks.library_id = library_id;
        tracks.limit = limit;
        tracks.query = std::string(query);
        tracks.local_paths = local_paths;
        out.tracks = tracks_on(db, tracks);
        return out;
    });
}

} // namespace qv::storage::media
