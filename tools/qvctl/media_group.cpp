// qvctl media ...: the media library's database (quiverly_media.db): its initialisation, its settings and
// its scraper profiles. The two service secrets are read from standard input only and never printed.

#include <iostream>
#include <iterator>

#include "base/text/unicode.h"
#include "qvctl.h"
#include "rename_options.h"
#include "storage/media/libraries.h"
#include "storage/media/media_settings.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace media = storage::media;

/// The secrets and the TIDAL client id: set from standard input only, shown only as set or empty.
bool is_credential(std::string_view key)
{
    // The client id is added by name, which gives it the same masking and the same input rule as
    // the settings that is_secret_setting picks.
    return media::is_secret_setting(key) || key == "tidal_client_id";
}

/// How a value is shown: a credential only as whether it is set.
std::string shown(std::string_view key, const std::string& value)
{
    if (!is_credential(key))
        return value;
    return value.empty() ? "<empty>" : "<set>";
}

// Has no creation step of its own: obtaining the database and asking for its status is all the
// work done here, and the counts printed come from that status.
int init(const Context& ctx)
{
    ctx.cl.allow_only({"media-db"});
    ctx.max_words(2);
    const auto status = checked(media_db_option(ctx).status(), "media init");
    const json out{{"version", status.version},
                   {"tables", status.tables},
                   {"settings", status.settings},
                   {"profiles", status.profiles},
                   {"journal", status.journal}};
    return ctx.print(out,
                     "version " + std::to_string(status.version) + " tables " +
                         std::to_string(status.tables) + " settings " + std::to_string(status.settings) +
                         " profiles " + std::to_string(status.profiles) + " journal " + status.journal);
}

// Passes each value through shown() for both output forms, so a credential is masked in the JSON
// as well as in the text. The text keeps the order of the rows; the JSON object sorts its keys.
int list_settings(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(3);
    const auto rows = checked(media::get_settings(db), "media settings list");
    json out = json::object();
    std::string text;
    for (const auto& [key, value] : rows) {
        out[key] = shown(key, value);
        text += (text.empty() ? "" : "\n") + key + ": " + shown(key, value);
    }
    return ctx.print(out, text);
}

/// The default of `key` when it has one; what get_setting gives for a key without a row.
std::string default_of(const media::MediaDb& db, std::string_view key)
{
    // The defaults are obtained through the database handle and searched in order; the first entry
    // with this name wins.
    for (const auto& [name, value] : media::DEFAULT_SETTINGS(db))
        if (name == key)
            return value;
    // A key without a default falls back to empty text, so `get` on a name with neither a row nor
    // a default prints an empty value instead of failing.
    return {};
}

int get_one(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(4);
    const auto& key = ctx.cl.word(3, "setting name");
    // The default has to be looked up first, because get_setting takes it as the fallback for a
    // key without a row.
    const auto value = checked(media::get_setting(db, key, default_of(db, key)), "media settings get");
    return ctx.print(json{{"key", key}, {"value", shown(key, value)}}, shown(key, value));
}

// Settles the value before anything is stored, so a refused credential leaves the database
// unchanged. Any setting may be read from standard input, but a credential must be.
int set_one(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(5);
    const auto& key = ctx.cl.word(3, "setting name");
    const auto& given = ctx.cl.word(4, "value (- reads it from standard input)");
    std::string value;
    // Reads standard input to its end, not just one line. Trimming drops the line break that a
    // command such as echo adds, while breaks inside the text stay. A value that is itself a
    // single dash has to be piped in, since as an argument it selects this branch.
    if (given == "-") {
        const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        value = std::string(text::trim_unicode(text));
    } else if (is_credential(key)) {
        // Arguments can show up in process listings and in the shell's history, which standard
        // input does not.
        throw UsageError("a credential is read from standard input only (VALUE -), never from arguments");
    } else {
        // A value given as an argument is taken as typed, without the trimming applied above.
        value = given;
    }
    checked(media::set_setting(db, key, value), "media settings set");
    // Shows the value that was handed to set_setting; it is not read back.
    return ctx.print(json{{"key", key}, {"value", shown(key, value)}}, key + ": " + shown(key, value));
}

// One option list covers all three commands, and each of them then sets its own word limit: three
// words for `list`, four for `get` and five for `set`.
int settings(const Context& ctx)
{
    ctx.cl.allow_only({"media-db"});
    const auto db = media_db_option(ctx);
    const auto& command = ctx.cl.word(2, "settings command (list, get, set)");
    if (command == "list")
        return list_settings(ctx, db);
    if (command == "get")
        return get_one(ctx, db);
    if (command == "set")
        return set_one(ctx, db);
    throw UsageError("unknown settings command (list, get, set)");
}

// Prints each profile as an object and as a line of tab-separated columns. The JSON keeps
// prefer_local_nfo as it is stored in the profile, while the text writes it as 1 or 0. With no
// profiles the output is an empty array or empty text.
int profiles(const Context& ctx)
{
    ctx.cl.allow_only({"media-db"});
    ctx.max_words(2);
    const auto listed = checked(media::list_scraper_profiles(media_db_option(ctx)), "media profiles");
    json out = json::array();
    std::string text;
    for (const auto& p : listed) {
        out.push_back({{"id", p.id},
                       {"name", p.name},
                       {"language", p.language},
                       {"country", p.country},
                       {"movie_provider", p.movie_provider},
                       {"series_provider", p.series_provider},
                       {"music_provider", p.music_provider},
                       {"image_provider", p.image_provider},
                       {"prefer_local_nfo", p.prefer_local_nfo},
                       {"created_at", p.created_at}});
        if (!text.empty())
            text += '\n';
        text += std::to_string(p.id) + "\t" + p.name + "\t" + p.language + "\t" +
                p.country + "\tmovie " + p.movie_provider + "\tseries " + p.series_provider + "\tmusic " +
                p.music_provider + "\timages " + p.image_provider + "\tnfo " +
                (p.prefer_local_nfo ? "1" : "0");
    }
    return ctx.print(out, text);
}

} // namespace

// Named in both refusals, in this order.
constexpr const char* kMediaCommands = "init, settings, profiles, parse, library, folder-path, tmdb, nfo, "
                                       "local-images, tidal, genres, tags, align, "
                                       "preview, sync-log, tasks, repair-multipart, items, inspect, "
                                       "inspector, music, scan, item, caption, covers, "
                                       "skip-intro, db, tv-prepare, backup-key, missing, folder-dupes, "
                                       "duplicates, snapshot, patch, preflight, publish, restore, identify, edit";

// Tries the groups with a fixed name first, then hands the command to the other groups one after
// the other until one of them accepts it. A new command name must also be added to kMediaCommands
// by hand, as nothing derives that text from the dispatch.
int run_media(const Context& ctx)
{
    // The joined text is a temporary that lives until the end of this statement, so the pointer is
    // valid for the call but must not be kept.
    const auto& command = ctx.cl.word(1, (std::string("media command (") + kMediaCommands + ")").c_str());
    if (command == "init")
        return init(ctx);
    if (command == "settings")
        return settings(ctx);
    if (command == "profiles")
        return profiles(ctx);
    if (command == "inspector")
        return run_media_inspector(ctx);
    if (command == "skip-intro")
        return run_media_skip_intro(ctx);
    if (command == "missing")
        return run_media_missing(ctx);
    if (command == "folder-dupes")
        return run_media_folder_dupes(ctx);
    if (command == "duplicates")
        return run_media_duplicates(ctx);
    // The test asks whether the optional holds a value, not whether the exit code is nonzero: an
    // exit code of 0 also counts as handled and ends the search.
    if (const auto done = run_media_catalog(ctx, command))
        return *done;
    if (const auto done = run_media_scrapers(ctx, command))
        return *done;
    if (const auto done = run_media_music(ctx, command))
        return *done;
    if (const auto done = run_media_sync(ctx, command))
        return *done;
    if (const auto done = run_media_lists(ctx, command))
        return *done;
    if (const auto done = run_media_scan(ctx, command))
        return *done;
    if (const auto done = run_media_writeback(ctx, command))
        return *done;
    if (const auto done = run_media_publish(ctx, command))
        return *done;
    if (const auto done = run_media_identify(ctx, command))
        return *done;
    // Reached only when each group has returned an empty result. A wrong word further along is
    // reported by the group that owns the command.
    throw UsageError("unknown media command (" + std::string(kMediaCommands) + ")");
}

} // namespace qv::qvctl
