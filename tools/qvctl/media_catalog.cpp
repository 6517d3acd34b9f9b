// qvctl media parse | library | folder-path: the name parser as the catalogue reads names, the media
// libraries over the index's folders, and the readable path of a folder.

#include <charconv>

#include "base/json_text.h"
#include "qvctl.h"
#include "rename_options.h"
#include "storage/index/library_tree.h"
#include "storage/media/libraries.h"
#include "storage/media/media_name_parser.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace media = storage::media;
namespace idx = storage::index;

// Reads one command word as a signed 64-bit number. std::from_chars skips no spaces and takes no
// leading plus, and it stops at the first character that doesn't fit, so the end has to be
// compared too: "12" gives 12, while "12a" stops at the "a" and is refused. An empty word and a
// number too large for 64 bits come back as an error code. Zero and negative numbers pass, so
// callers rely on the database lookup to refuse them.
std::int64_t id_word(const Context& ctx, std::size_t n, const char* what)
{
    const auto& text = ctx.cl.word(n, what);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        throw UsageError(std::string(what) + " must be a whole number");
    return value;
}

/// Prints one JSON line in both forms: these records are read by scripts either way.
int print_record(const Context& ctx, const ordered_json& value)
{
    // The two forms differ in key order: nlohmann::json sorts object keys, while the text is
    // written from the ordered value and keeps the order in which the caller listed them.
    return ctx.print(json(value), qv::json::write(value, qv::json::compact()));
}

// Keeps a field in the record when it has no value: the key is written with null instead of being
// left out, so a reader finds the same keys in each record.
template <class T> ordered_json or_null(const std::optional<T>& value)
{
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Writes the fields that the parser leaves unset by omission, not as null, so a missing
// "season_number" means that none was found. The year is the one field here that can appear as
// null.
ordered_json parsed_json(const media::ParsedMediaName& parsed)
{
    ordered_json out{{"type", parsed.type}, {"title", parsed.title}};
    if (parsed.original_title)
        out["original_title"] = *parsed.original_title;
    out["sort_title"] = parsed.sort_title;
    if (parsed.season_number)
        out["season_number"] = *parsed.season_number;
    if (parsed.episode_number)
        out["episode_number"] = *parsed.episode_number;
    if (parsed.series_title)
        out["series_title"] = *parsed.series_title;
    // Three cases: a year is written as a number, an empty year with year_set is written as null,
    // and an empty year without year_set leaves the key out.
    if (parsed.year_set || parsed.year)
        out["year"] = or_null(parsed.year);
    // The pairs hold pointers to the optional fields, so one star reaches the optional and tests
    // it, and two stars reach its text.
    for (const auto& [key, value] : {std::pair{"folder_series_title", &parsed.folder_series_title},
                                     std::pair{"folder_season_title", &parsed.folder_season_title},
                                     std::pair{"folder_movie_title", &parsed.folder_movie_title}})
        if (*value)
            out[key] = **value;
    return out;
}

// Cuts at each slash and keeps empty parts, so positions match what was typed: "a/b" gives "a" and
// "b", "a//b" gives an empty part between them, and an empty value gives one empty part, not an
// empty list.
std::vector<std::string> split_folders(const std::string& value)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes the size itself so that a trailing slash still yields its empty last
    // part. For "a/" the first pass pushes "a" and sets start to 2, the second pushes an empty
    // part and sets start to 3, which ends the loop.
    while (start <= value.size()) {
        // With no further slash, find returns npos; taking the minimum turns that into the end of
        // the text, which also keeps end + 1 from wrapping round to 0.
        const auto end = std::min(value.find('/', start), value.size());
        out.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The name to parse comes from the option itself for --clean, --album and --track, and from the
// third word otherwise. Each branch therefore sets its own word limit, and --type is required only
// in the last form.
int parse(const Context& ctx)
{
    ctx.cl.allow_only({"type", "folders", "classic", "clean", "album", "track"});
    // Counted before the branches, because they return at the first match and would silently drop
    // a second option.
    const int forms = (ctx.cl.option("clean") ? 1 : 0) + (ctx.cl.option("album") ? 1 : 0) +
                      (ctx.cl.option("track") ? 1 : 0);
    if (forms > 1)
        throw UsageError("give one of --clean, --album and --track");
    if (const auto value = ctx.cl.option("clean")) {
        ctx.max_words(2);
        return print_record(ctx,
                            {{"clean_title", media::clean_title(*value)},
                             {"normalize_catalog_key", media::normalize_catalog_key(*value)}});
    }
    if (const auto value = ctx.cl.option("album")) {
        ctx.max_words(2);
        const auto album = media::parse_music_album_folder(*value);
        return print_record(ctx,
                            {{"title", album.title},
                             {"tidal_album_id", or_null(album.tidal_album_id)},
                             {"year", or_null(album.year)},
                             {"quality_flags", album.quality_flags},
                             {"raw", album.raw}});
    }
    if (const auto value = ctx.cl.option("track")) {
        ctx.max_words(2);
        const auto track = media::parse_music_track_file(*value);
        return print_record(ctx,
                            {{"title", track.title},
                             {"artist", track.artist},
                             {"track_number", or_null(track.track_number)},
                             {"disc_number", track.disc_number}});
    }
    ctx.max_words(3);
    const auto& name = ctx.cl.word(2, "file name");
    const std::string type = ctx.cl.required("type");
    const auto folders =
        ctx.cl.option("folders") ? split_folders(*ctx.cl.option("folders")) : std::vector<std::string>();
    // The classic parser is given one folder at most, the last of the list: for "Shows/Season 1"
    // that is "Season 1". The folder tree parser below gets the whole list in the order typed.
    if (ctx.cl.flag("classic")) {
        const auto parsed = folders.empty() ? media::parse_media_name(name, type)
                                            : media::parse_media_name(name, type, folders.back());
        return print_record(ctx, parsed_json(parsed));
    }
    return print_record(ctx, parsed_json(media::parse_media_from_folder_tree(name, type, folders)));
}

// Builds the record for both `list` and `show`. Only `list` sets `listed`, which adds the bot
// state and the item count at the end. Switches are written as 0 or 1, not as true or false.
ordered_json library_json(const media::MediaLibrary& l, bool listed)
{
    ordered_json out{{"id", l.id},
                     {"name", l.name},
                     {"type", l.type},
                     {"root_folder_id", l.root_folder_id},
                     {"root_path", l.root_path},
                     {"responsible_bot_key", or_null(l.responsible_bot_key)},
                     {"responsible_bot_username", or_null(l.responsible_bot_username)},
                     {"scraper_profile_id", or_null(l.scraper_profile_id)},
                     {"enabled", l.enabled ? 1 : 0},
                     {"download_posters", l.download_posters ? 1 : 0},
                     {"download_backdrops", l.download_backdrops ? 1 : 0},
                     {"download_season_images", l.download_season_images ? 1 : 0},
                     {"download_episode_images", l.download_episode_images ? 1 : 0},
                     {"live_scraper_images", l.live_scraper_images ? 1 : 0},
                     {"created_at", l.created_at},
                     {"updated_at", l.updated_at}};
    if (listed) {
        out["bot_label"] = l.bot_label;
        out["bot_channel_status"] = l.bot_channel_status;
        out["bot_channel_error"] = l.bot_channel_error;
        out["item_count"] = l.item_count;
    }
    return out;
}

// Runs after library() has checked the option names and obtained the media database. The name,
// type and folder are required; the other fields have a fallback.
int library_add(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(3);
    media::LibraryFields fields;
    fields.name = ctx.cl.required("name");
    fields.type = ctx.cl.required("type");
    fields.root_folder_id = ctx.cl.required("folder");
    // The index is consulted only when no --root-path is given. A given path is passed on as
    // typed, without comparing it with the folder's path in the index.
    if (const auto path = ctx.cl.option("root-path"))
        fields.root_path = *path;
    else
        fields.root_path =
            checked(idx::folder_path(index_db_option(ctx), fields.root_folder_id), "media library add");
    // Without --profile the field keeps the value that LibraryFields starts with.
    if (const auto profile = ctx.cl.integer("profile"))
        fields.scraper_profile_id = *profile;
    // Each image kind is on unless its "no-" option turns it off.
    fields.download_posters = !ctx.cl.flag("no-posters");
    fields.download_backdrops = !ctx.cl.flag("no-backdrops");
    fields.download_season_images = !ctx.cl.flag("no-season-images");
    fields.download_episode_images = !ctx.cl.flag("no-episode-images");
    // This switch is reversed by an option of another name: live images are on by default, and
    // --download-images turns them off.
    fields.live_scraper_images = !ctx.cl.flag("download-images");
    const auto id = checked(media::add_library(db, fields), "media library add");
    return ctx.print(json{{"id", id}}, std::to_string(id));
}

// `add` has its own option list and leaves early. The other commands share the short list below,
// and all of them but `list` take a library id as fourth word.
int library(const Context& ctx)
{
    const auto db = media_db_option(ctx);
    const auto& command = ctx.cl.word(2, "library command (add, list, show, hide, unhide, remove, clear)");
    if (command == "add") {
        ctx.cl.allow_only({"db",
                           "media-db",
                           "name",
                           "type",
                           "folder",
                           "root-path",
                           "profile",
                           "no-posters",
                           "no-backdrops",
                           "no-season-images",
                           "no-episode-images",
                           "download-images"});
        return library_add(ctx, db);
    }
    ctx.cl.allow_only({"db", "media-db"});
    if (command == "list") {
        ctx.max_words(3);
        ordered_json out = ordered_json::array();
        std::string text;
        for (const auto& l : checked(media::list_libraries(db), "media library list")) {
            out.push_back(library_json(l, true));
            // The line break goes in front of each row but the first, so the text has no empty
            // last line and is empty when there are no libraries.
            text += (text.empty() ? "" : "\n") + std::to_string(l.id) + "\t" + l.type + "\t" + l.name + "\t" +
                    l.root_path + "\titems " + std::to_string(l.item_count);
        }
        return ctx.print(json(out), text);
    }
    ctx.max_words(4);
    const auto id = id_word(ctx, 3, "library id");
    const std::string what = "media library " + command;
    if (command == "show") {
        const auto found = checked(media::get_library(db, id), what);
        // An unknown id is a successful lookup with an empty result, so it must be turned into a
        // Failure here. UsageError is kept for a command that is typed wrongly.
        if (!found)
            throw Failure(what + ": no library " + std::to_string(id));
        return print_record(ctx, library_json(*found, false));
    }
    if (command == "hide" || command == "unhide") {
        // One call serves both commands: `unhide` passes true and `hide` passes false. A false
        // result is reported as an unknown library, and the printed "enabled" follows from the
        // command, not from a second read.
        const bool changed = checked(media::set_library_visible(db, id, command == "unhide"), what);
        if (!changed)
            throw Failure(what + ": no library " + std::to_string(id));
        return print_record(ctx, {{"library_id", id}, {"enabled", command == "unhide" ? 1 : 0}});
    }
    if (command == "remove")
        return print_record(ctx, checked(media::remove_library(db, id), what));
    if (command == "clear") {
        // The library is looked up first, so that an unknown id ends in a Failure before the
        // clearing call is made.
        if (!checked(media::get_library(db, id), what))
            throw Failure(what + ": no library " + std::to_string(id));
        return print_record(ctx, checked(media::clear_library_catalog(db, id), what));
    }
    throw UsageError("unknown library command (add, list, show, hide, unhide, remove, clear)");
}

// The folder id stays text and is not checked as a number. The call below needs its idx::
// qualifier, since this function has the same name.
int folder_path(const Context& ctx)
{
    ctx.cl.allow_only({"db"});
    ctx.max_words(3);
    const auto& folder = ctx.cl.word(2, "folder id");
    const auto path = checked(idx::folder_path(index_db_option(ctx), folder), "media folder-path");
    return ctx.print(json{{"folder_id", folder}, {"path", path}}, path);
}

} // namespace

// An empty result means that the command belongs to another group, and run_media then asks the
// next one. A command recognised here gives its exit code or throws.
std::optional<int> run_media_catalog(const Context& ctx, const std::string& command)
{
    if (command == "parse")
        return parse(ctx);
    if (command == "library")
        return library(ctx);
    if (command == "folder-path")
        return folder_path(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl
