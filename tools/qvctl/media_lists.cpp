// qvctl media items | inspect | music ...: the media library's read side as the HTTP routes and the
// inspector see it, and `media music upsert`, which puts an album of the music catalogue in place.

#include <iostream>
#include <iterator>

#include "base/json_text.h"
#include "qvctl.h"
#include "rename_options.h"
#include "storage/media/item_lists.h"
#include "storage/media/music.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace media = storage::media;

// The fallback covers absence alone: --limit 0 is passed on as 0 and does not become the default.
std::int64_t integer_or(const Context& ctx, const char* name, std::int64_t fallback)
{
    const auto value = ctx.cl.integer(name);
    return value ? static_cast<std::int64_t>(*value) : fallback;
}

// A missing key and a null both give empty text. Strings come out without quotes and other values
// as compact JSON, so a year 1999 prints as 1999 and a boolean as true or false.
std::string text_of(const ordered_json& row, const char* key)
{
    const auto found = row.find(key);
    if (found == row.end() || found->is_null())
        return {};
    return found->is_string() ? found->get<std::string>() : qv::json::write(*found, qv::json::compact());
}

/// Rows as one JSON list, or one line each of the named columns separated by tabs.
int print_rows(const Context& ctx, const media::Rows& rows, std::initializer_list<const char*> columns)
{
    // JSON output carries the whole rows; the column list matters to the text form alone.
    if (ctx.json) {
        ordered_json list = ordered_json::array();
        for (const auto& row : rows)
            list.push_back(row);
        print_compact_json(ctx, list);
        return 0;
    }
    for (const auto& row : rows) {
        std::string line;
        for (const char* column : columns) {
            if (!line.empty())
                line += '\t';
            line += text_of(row, column);
        }
        ctx.out << line << '\n';
    }
    ctx.out.flush();
    return 0;
}

// Without options this asks for library 0, limit 500 and offset 0. The numbers are not clamped
// here.
int items(const Context& ctx)
{
    ctx.cl.allow_only({"media-db", "library", "limit", "offset"});
    ctx.max_words(2);
    const auto rows = checked(media::list_items(media_db_option(ctx),
                                                integer_or(ctx, "library", 0),
                                                integer_or(ctx, "limit", 500),
                                                integer_or(ctx, "offset", 0)),
                              "media items");
    return print_rows(ctx, rows, {"id", "library_id", "type", "title", "year", "file_name"});
}

// Two modes share the command, and --stats chooses between them. The permitted options are
// declared after that choice, so that --status or --media is not accepted next to --stats.
int inspect(const Context& ctx)
{
    ctx.max_words(2);
    const auto db = media_db_option(ctx);
    if (ctx.cl.flag("stats")) {
        ctx.cl.allow_only({"media-db", "library", "stats"});
        const auto stats = checked(media::inspection_stats(db, integer_or(ctx, "library", 0)), "media inspect");
        if (ctx.json) {
            print_compact_json(ctx, stats);
            return 0;
        }
        // Each statistic must be a number, because get would throw on text. A new statistic of
        // another kind needs its own handling here.
        for (const auto& [key, value] : stats.items())
            ctx.out << key << ' ' << value.get<std::int64_t>() << '\n';
        ctx.out.flush();
        return 0;
    }
    ctx.cl.allow_only({"media-db", "library", "status", "media", "limit"});
    media::InspectionQuery query;
    // As in items, an absent --library becomes 0; the two text filters fall back to "all" and are
    // not checked here.
    query.library_id = integer_or(ctx, "library", 0);
    query.status_filter = ctx.cl.option("status").value_or("all");
    query.media_filter = ctx.cl.option("media").value_or("all");
    query.limit = integer_or(ctx, "limit", 500);
    const auto rows = checked(media::list_items_for_inspection(db, query), "media inspect");
    return print_rows(ctx,
                      rows,
                      {"id", "type", "inspect_sort", "has_metadata", "has_poster", "has_backdrop", "manual_task"});
}

/// {"album": {...}, "tracks": [...]} on standard input.
int upsert(const Context& ctx, const media::MediaDb& db)
{
    ctx.cl.allow_only({"media-db", "library"});
    ctx.max_words(3);
    // The listings turn a missing library into 0, but this command writes, so the library must be
    // named.
    const auto library = ctx.cl.integer("library");
    if (!library)
        throw UsageError("--library ID is required");
    // Reads to the end of standard input, so at a terminal it waits for the end-of-file key. The
    // options are checked first, and a wrong command line fails without waiting.
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const auto input = qv::json::parse(text);
    // The order of the tests matters: the parse result is checked before it is dereferenced, and
    // the object test comes before value(), which throws on any other kind of JSON. A missing
    // album reads as null and is refused as well.
    if (!input || !input->is_object() || !input->value("album", json()).is_object())
        throw UsageError("standard input must hold {\"album\": {...}, \"tracks\": [...]}");
    std::vector<json> tracks;
    // A missing "tracks" becomes an empty list and the album is written with no track records. A
    // "tracks" that is present but no list, null included, is refused.
    if (const auto given = input->value("tracks", json::array()); given.is_array())
        tracks.assign(given.begin(), given.end());
    else
        throw UsageError("\"tracks\" must be a list of track records");
    // at() cannot fail on the key, since the album was found to be an object above.
    const auto album_id = checked(
        media::upsert_music_album_catalog(db, *library, input->at("album"), tracks), "media music upsert");
    return ctx.print(json{{"album_id", album_id}}, std::to_string(album_id));
}

// upsert and album declare their own options and return early. The four remaining commands share
// one option list and one set of defaults, read once before the branches.
int music(const Context& ctx)
{
    const auto db = media_db_option(ctx);
    const auto& what = ctx.cl.word(2, "music command (artists, albums, tracks, search, album, upsert)");
    if (what == "upsert")
        return upsert(ctx, db);
    if (what == "album") {
        ctx.cl.allow_only({"media-db"});
        ctx.max_words(4);
        const auto& word = ctx.cl.word(3, "album id");
        const auto id = parse_int64(word);
        if (!id)
            throw UsageError("album id must be a number");
        const auto album = checked(media::get_music_album(db, *id), "media music album");
        // A failed query has already been handled by checked, so an empty optional here means that
        // no album has this id.
        if (!album)
            throw Failure("media music album: no album " + word);
        media::MusicTrackQuery tracks;
        tracks.album_id = *id;
        // Asks for up to 1000 tracks, above the 500 that the tracks command uses by default, and
        // no option changes it.
        tracks.limit = 1000;
        const auto rows = checked(media::list_music_tracks(db, tracks), "media music album");
        // The list is created up front so that an album without tracks still prints "tracks": [].
        ordered_json out{{"album", *album}, {"tracks", ordered_json::array()}};
        for (const auto& row : rows)
            out["tracks"].push_back(row);
        if (ctx.json) {
            print_compact_json(ctx, out);
            return 0;
        }
        // The album's own line comes first and its tracks follow through print_rows, which takes
        // its text branch because ctx.json was handled just above.
        ctx.out << text_of(*album, "id") << '\t' << text_of(*album, "artist_display_name") << '\t'
                << text_of(*album, "title") << '\t' << text_of(*album, "year") << '\n';
        return print_rows(ctx, rows, {"id", "disc_number", "track_number", "title", "version_count"});
    }
    // One option list serves artists, albums, tracks and search, and each branch picks from it
    // what its query takes: --order, for example, is read by albums.
    ctx.cl.allow_only({"media-db", "library", "q", "genre", "year", "order", "limit", "offset"});
    ctx.max_words(3);
    const auto library = integer_or(ctx, "library", 0);
    const auto query = ctx.cl.option("q").value_or("");
    const auto genre = ctx.cl.option("genre").value_or("");
    const auto year = integer_or(ctx, "year", 0);
    const auto offset = integer_or(ctx, "offset", 0);
    if (what == "artists") {
        // The values are given by position, so they must follow the order MusicArtistQuery
        // expects. The album and track queries below set their fields by name and do not depend on
        // it.
        media::MusicArtistQuery q{library, integer_or(ctx, "limit", 100), offset, query, genre, year};
        return print_rows(ctx,
                          checked(media::list_music_artists(db, q), "media music artists"),
                          {"id", "name", "album_count", "track_count"});
    }
    if (what == "albums") {
        media::MusicAlbumQuery q;
        q.library_id = library;
        // The default limit differs by command: 100 for artists and albums, 500 for tracks and 50
        // for search.
        q.limit = integer_or(ctx, "limit", 100);
        q.offset = offset;
        q.query = query;
        q.order = ctx.cl.option("order").value_or("artist");
        q.genre = genre;
        q.year = year;
        return print_rows(ctx,
                          checked(media::list_music_albums(db, q), "media music albums"),
                          {"id", "artist_display_name", "title", "year", "track_count"});
    }
    if (what == "tracks") {
        media::MusicTrackQuery q;
        q.library_id = library;
        q.limit = integer_or(ctx, "limit", 500);
        q.offset = offset;
        q.query = query;
        q.genre = genre;
        q.year = year;
        return print_rows(ctx,
                          checked(media::list_music_tracks(db, q), "media music tracks"),
                          {"id", "album_title", "disc_number", "track_number", "title"});
    }
    if (what == "search") {
        // Search takes the library, the text and the limit; --offset, --genre and --year play no
        // part in it.
        const auto found =
            checked(media::search_music(db, library, query, integer_or(ctx, "limit", 50)), "media music search");
        if (ctx.json) {
            // All three keys exist from the start, so a kind without matches is an empty list and
            // not a missing key.
            ordered_json out{{"artists", ordered_json::array()},
                             {"albums", ordered_json::array()},
                             {"tracks", ordered_json::array()}};
            for (const auto& row : found.artists)
                out["artists"].push_back(row);
            for (const auto& row : found.albums)
                out["albums"].push_back(row);
            for (const auto& row : found.tracks)
                out["tracks"].push_back(row);
            print_compact_json(ctx, out);
            return 0;
        }
        // The first column names the kind of row, because three lists with separate ids share one
        // output.
        for (const auto& row : found.artists)
            ctx.out << "artist\t" << text_of(row, "id") << '\t' << text_of(row, "name") << '\n';
        for (const auto& row : found.albums)
            ctx.out << "album\t" << text_of(row, "id") << '\t' << text_of(row, "title") << '\n';
        for (const auto& row : found.tracks)
            ctx.out << "track\t" << text_of(row, "id") << '\t' << text_of(row, "title") << '\n';
        ctx.out.flush();
        return 0;
    }
    // Reached after the shared options and the word count have been checked, so an error in those
    // is reported before the unknown command is.
    throw UsageError("unknown music command (artists, albums, tracks, search, album, upsert)");
}

} // namespace

// Maps the command word to its function and returns an empty optional for any word it does not
// handle, so the caller can go on looking.
std::optional<int> run_media_lists(const Context& ctx, const std::string& command)
{
    if (command == "items")
        return items(ctx);
    if (command == "inspect")
        return inspect(ctx);
    if (command == "music")
        return music(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl
