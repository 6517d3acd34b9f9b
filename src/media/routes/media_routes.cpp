/*
 * Serves media library data as JSON over GET routes: libraries, their items, and music artists,
 * albums, tracks and search. Each route pairs a pattern with a read function; a preparation step
 * runs that function on the worker pool and parks the reply in the request, and one shared handler
 * then sends it. Reads signal bad input and database failures by throwing, which answer_of turns
 * into a 400 or a 500, while a missing record is an ordinary 404 reply. Whether the client is on
 * this machine is decided before the read and passed down to it.
 */
#include "media/routes/media_routes.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/worker_pool.h"
#include "storage/media/item_lists.h"
#include "storage/media/libraries.h"
#include "storage/media/music.h"
#include "streaming/http/error_response.h"
#include "streaming/http/request_origin.h"
#include "streaming/http/router.h"

namespace qv::media::routes {

namespace {

namespace http = streaming::http;
namespace beast_http = http::beast_http;
namespace media_db = storage::media;
using nlohmann::ordered_json;
using Options = MediaRoutes::Options;

auto logger()
{
    return log::get("media_routes");
}

/// What a route's read found: the answer to send.
struct Reply
{
    beast_http::status status = beast_http::status::ok;
    std::string body;
    // Selects how the body is sent: true as a JSON text response, false as plain text through the
    // error response builder.
    bool json = true;
};

/// A client's input that is no integer where one is required: answered 400 with its name.
struct BadParameter
{
    std::string name;
};

/// Failures of the media database: answered 500.
struct ReadFailed
{
    std::string message;
};

// Keys of a row a client beyond this machine never gets: the MTProto secrets of the items and their parts,
// and paths of this machine's file system.
constexpr std::array<std::string_view, 7> kLocalOnlyKeys = {"mtproto_access_hash",
                                                            "mtproto_file_reference",
                                                            "mtproto_channel_access_hash",
                                                            "source_path",
                                                            "local_path",
                                                            "cover_local_path",
                                                            "poster_local_path"};

// Works at every depth, so rows nested in lists or in a detail record lose the keys too. The keys
// go first and the recursion follows, which saves descending into members that are dropped anyway.
// Erasing a key that an object doesn't have does nothing.
void strip_local_only(ordered_json& value)
{
    if (value.is_object()) {
        for (const auto key : kLocalOnlyKeys)
            value.erase(std::string(key));
        for (auto& [key, member] : value.items())
            strip_local_only(member);
    } else if (value.is_array()) {
        for (auto& element : value)
            strip_local_only(element);
    }
}

// Lets the read functions use a database result as a plain value: an error leaves the function as
// ReadFailed and ends up in answer_of. It may therefore be called only beneath answer_of's try
// block.
template <class T> T value_of(Result<T> result)
{
    if (!result.ok())
        throw ReadFailed{result.error().message};
    return std::move(result).value();
}

std::optional<std::int64_t> integer_text(std::string_view text)
{
    return parse_int64(text::trim_ascii(text));
}

/// A path id: a number, else the client's mistake.
std::int64_t path_id(const http::Request& request, const std::string& name)
{
    // The name must match the placeholder in the route pattern exactly; a name the pattern lacks
    // is treated like a malformed id and answered 400.
    const auto found = request.match_info.find(name);
    const auto value = found == request.match_info.end() ? std::nullopt : integer_text(found->second);
    if (!value)
        throw BadParameter{name};
    return *value;
}

/// A query id or item limit: absent (or an empty id) gives the fallback; anything else must be a number.
std::int64_t strict_query(const http::Request& request,
                          const std::string& name,
                          std::int64_t fallback,
                          bool empty_is_absent = true)
{
    const auto given = request.query_value(name);
    // With empty_is_absent, `library_id=` counts as not given. The `limit` callers pass false, so
    // an empty limit goes to the number parser instead of silently becoming the default.
    if (!given || (empty_is_absent && given->empty()))
        return fallback;
    const auto value = integer_text(*given);
    if (!value)
        throw BadParameter{name};
    return *value;
}

/// `_int_query`: the parameter as a number, the default when missing or not a number.
std::int64_t int_query(const http::Request& request, const std::string& name, std::int64_t fallback)
{
    const auto given = request.query_value(name);
    if (!given)
        return fallback;
    // Unlike strict_query this never rejects the request: `limit=abc` with a fallback of 100 gives
    // 100.
    return integer_text(*given).value_or(fallback);
}

/// `_optional_int_query`, with none read as 0 (no filter).
std::int64_t optional_int_query(const http::Request& request, const std::string& name)
{
    const auto given = request.query_value(name);
    if (!given)
        return 0;
    return integer_text(*given).value_or(0);
}

// A missing parameter and an empty one look the same to the caller.
std::string text_query(const http::Request& request, const std::string& name)
{
    return request.query_value(name).value_or("");
}

ordered_json rows_array(media_db::Rows rows)
{
    // Starting from an explicit array makes an empty result `[]`; a default-constructed value
    // would be written as `null`.
    ordered_json list = ordered_json::array();
    for (auto& row : rows)
        list.push_back(std::move(row));
    return list;
}

// Builds the public form of a library field by field. ordered_json keeps insertion order, so the
// order of these assignments is the key order in the response. Optional values that are unset
// become JSON null, and the flags are written as the numbers 1 and 0, not as true and false.
ordered_json library_row(const media_db::MediaLibrary& library)
{
    const auto optional_text = [](const std::optional<std::string>& value) {
        return value ? ordered_json(*value) : ordered_json();
    };
    ordered_json row;
    row["id"] = library.id;
    row["name"] = library.name;
    row["type"] = library.type;
    row["root_folder_id"] = library.root_folder_id;
    row["root_path"] = library.root_path;
    row["responsible_bot_key"] = optional_text(library.responsible_bot_key);
    row["responsible_bot_username"] = optional_text(library.responsible_bot_username);
    row["scraper_profile_id"] =
        library.scraper_profile_id ? ordered_json(*library.scraper_profile_id) : ordered_json();
    row["enabled"] = library.enabled ? 1 : 0;
    row["created_at"] = library.created_at;
    row["updated_at"] = library.updated_at;
    row["download_posters"] = library.download_posters ? 1 : 0;
    row["download_backdrops"] = library.download_backdrops ? 1 : 0;
    row["download_season_images"] = library.download_season_images ? 1 : 0;
    row["download_episode_images"] = library.download_episode_images ? 1 : 0;
    row["live_scraper_images"] = library.live_scraper_images ? 1 : 0;
    row["bot_label"] = library.bot_label;
    row["bot_channel_status"] = library.bot_channel_status;
    row["bot_channel_error"] = library.bot_channel_error;
    row["item_count"] = library.item_count;
    return row;
}

// Reads a field as text whatever its JSON type: missing and null give an empty string, a string
// comes back without quotes, and another value as its JSON text, so the number 7 gives "7".
std::string text_field(const ordered_json& row, const char* key)
{
    const auto found = row.find(key);
    if (found == row.end() || found->is_null())
        return {};
    return found->is_string() ? found->get<std::string>() : found->dump();
}

Reply not_found(std::string text)
{
    return Reply{beast_http::status::not_found, std::move(text), false};
}

/// What a route reads: the answer for the request, `local` when the client is this machine.
using Read = Reply (*)(const Options&, const http::Request&, bool local);

// Asks the callback anew for each read rather than keeping a handle; without a callback a
// default-constructed MediaDb is used.
media_db::MediaDb media_of(const Options& options)
{
    return options.media ? options.media() : media_db::MediaDb();
}

// The shared way out for successful reads. The body is taken by value because the keys are removed
// in place, and this must happen before the text is written. A new read that builds its own Reply
// would skip this step.
Reply json_reply(ordered_json body, bool local)
{
    if (!local)
        strip_local_only(body);
    return Reply{beast_http::status::ok, json::write(body, json::Style{}), true};
}

Reply read_libraries(const Options& options, const http::Request&, bool local)
{
    ordered_json list = ordered_json::array();
    // value_of returns by value, so the list lives as long as the loop over it.
    for (const auto& library : value_of(media_db::list_libraries(media_of(options))))
        list.push_back(library_row(library));
    return json_reply(ordered_json{{"libraries", std::move(list)}}, local);
}

Reply read_library_items(const Options& options, const http::Request& request, bool local)
{
    // The path id is checked before the limit; if both are malformed, the 400 names library_id.
    const auto library_id = path_id(request, "library_id");
    const auto limit = strict_query(request, "limit", 500, false);
    auto rows = value_of(media_db::list_items(media_of(options), library_id, limit));
    return json_reply(ordered_json{{"items", rows_array(std::move(rows))}}, local);
}

Reply read_item(const Options& options, const http::Request& request, bool local)
{
    const auto item_id = path_id(request, "item_id");
    auto detail = value_of(media_db::get_media_item_detail(media_of(options), item_id));
    if (!detail)
        return not_found("Media item non trovato");
    return json_reply(std::move(*detail), local);
}

// Describes which bot delivers an item. Name and label are each picked through a chain of
// fallbacks, and an absent bot record is replaced by an empty object so that those lookups simply
// find nothing.
Reply read_library_bot(const Options& options, const http::Request& request, bool local)
{
    const auto item_id = path_id(request, "item_id");
    const auto package = value_of(media_db::read_media_item_delivery_package(media_of(options), item_id));
    if (!package)
        return not_found("Media item non trovato");
    const ordered_json bot = package->bot.value_or(ordered_json::object());
    // The name on the item wins over the one in the bot record. Both are trimmed, so a value of
    // blanks only counts as empty and the next source is tried.
    std::string username(text::trim_ascii(text_field(package->item, "effective_bot_username")));
    if (username.empty())
        username = std::string(text::trim_ascii(text_field(bot, "username")));
    // The order is label, token_hint, then the username found above. With no bot record and an
    // item username of "demo_bot", both bot_username and bot_label are "demo_bot".
    std::string label = text_field(bot, "label");
    if (label.empty())
        label = text_field(bot, "token_hint");
    if (label.empty())
        label = username;
    ordered_json body;
    body["item_id"] = item_id;
    // Falls back to null, so the key is present in the answer even when the item row lacks it.
    body["library_id"] = package->item.value("library_id", ordered_json());
    body["library_name"] = package->item.value("library_name", ordered_json());
    body["bot_key"] = text_field(package->item, "effective_bot_key");
    body["bot_username"] = username;
    body["bot_label"] = label;
    // Item 42 gives "/file qvitem:42"; an id of zero or below gives an empty command.
    body["bot_command"] = item_id > 0 ? "/file qvitem:" + std::to_string(item_id) : std::string();
    body["deep_link"] = "";
    body["parts"] = static_cast<std::int64_t>(package->parts.size());
    return json_reply(std::move(body), local);
}

Reply read_items(const Options& options, const http::Request& request, bool local)
{
    const auto limit = strict_query(request, "limit", 500, false);
    const auto library_id = strict_query(request, "library_id", 0);
    auto rows = value_of(media_db::list_items(media_of(options), library_id, limit));
    return json_reply(ordered_json{{"items", rows_array(std::move(rows))}}, local);
}

Reply read_artists(const Options& options, const http::Request& request, bool local)
{
    media_db::MusicArtistQuery query;
    // The ids are strict and the paging values lenient: `library_id=abc` is answered 400, while
    // `limit=abc` quietly becomes 100.
    query.library_id = strict_query(request, "library_id", 0);
    query.limit = int_query(request, "limit", 100);
    query.offset = int_query(request, "offset", 0);
    query.query = text_query(request, "q");
    query.genre = text_query(request, "genre");
    query.year = optional_int_query(request, "year");
    auto rows = value_of(media_db::list_music_artists(media_of(options), query));
    return json_reply(ordered_json{{"artists", rows_array(std::move(rows))}}, local);
}

Reply read_albums(const Options& options, const http::Request& request, bool local)
{
    media_db::MusicAlbumQuery query;
    query.library_id = strict_query(request, "library_id", 0);
    query.artist_id = strict_query(request, "artist_id", 0);
    query.limit = int_query(request, "limit", 100);
    query.offset = int_query(request, "offset", 0);
    query.query = text_query(request, "q");
    // Only a missing parameter becomes "artist"; an explicit `order=` is passed on as an empty
    // string.
    query.order = request.query_value("order").value_or("artist");
    query.genre = text_query(request, "genre");
    query.year = optional_int_query(request, "year");
    query.artist = text_query(request, "artist");
    // Tells the query itself whether local paths are wanted, in addition to the key removal in
    // json_reply.
    query.local_paths = local;
    auto rows = value_of(media_db::list_music_albums(media_of(options), query));
    return json_reply(ordered_json{{"albums", rows_array(std::move(rows))}}, local);
}

Reply read_album(const Options& options, const http::Request& request, bool local)
{
    const auto album_id = path_id(request, "album_id");
    // One handle serves both the album and the track query.
    const auto media = media_of(options);
    auto album = value_of(media_db::get_music_album(media, album_id));
    // Checked before the tracks are queried, so an unknown album costs a single query and gives a
    // 404 instead of an empty track list.
    if (!album)
        return not_found("Album musica non trovato");
    media_db::MusicTrackQuery tracks;
    tracks.album_id = album_id;
    // Fixed here because this route takes no paging parameters; the track route has limit and
    // offset.
    tracks.limit = 1000;
    tracks.local_paths = local;
    auto rows = value_of(media_db::list_music_tracks(media, tracks));
    return json_reply(ordered_json{{"album", std::move(*album)}, {"tracks", rows_array(std::move(rows))}}, local);
}

Reply read_tracks(const Options& options, const http::Request& request, bool local)
{
    media_db::MusicTrackQuery query;
    query.album_id = strict_query(request, "album_id", 0);
    query.library_id = strict_query(request, "library_id", 0);
    query.limit = int_query(request, "limit", 500);
    query.offset = int_query(request, "offset", 0);
    query.query = text_query(request, "q");
    query.artist = text_query(request, "artist");
    query.album = text_query(request, "album");
    query.genre = text_query(request, "genre");
    query.year = optional_int_query(request, "year");
    query.title = text_query(request, "title");
    query.local_paths = local;
    auto rows = value_of(media_db::list_music_tracks(media_of(options), query));
    return json_reply(ordered_json{{"tracks", rows_array(std::move(rows))}}, local);
}

Reply read_search(const Options& options, const http::Request& request, bool local)
{
    const auto library_id = strict_query(request, "library_id", 0);
    const auto limit = int_query(request, "limit", 50);
    // One search fills all three lists, and the limit and the local flag are handed over with it.
    auto found =
        value_of(media_db::search_music(media_of(options), library_id, text_query(request, "q"), limit, local));
    return json_reply(ordered_json{{"artists", rows_array(std::move(found.artists))},
                                   {"albums", rows_array(std::move(found.albums))},
                                   {"tracks", rows_array(std::move(found.tracks))}},
                      local);
}

/// The read of one request, every failure an answer.
Reply answer_of(const Options& options, Read read, const http::Request& request)
{
    try {
        // The loopback test sits inside the try block too, so a standard exception from it is also
        // turned into an answer.
        return read(options, request, http::is_loopback_request(request));
    } catch (const BadParameter& bad) {
        logger()->info("Richiesta media con parametro non valido: {}", bad.name);
        // The text carries the parameter's name, which comes from the read function, and not the
        // value the client sent.
        return Reply{beast_http::status::bad_request, "Parametro non valido: " + bad.name, false};
    } catch (const ReadFailed& failed) {
        logger()->error("Lettura media fallita ({}): {}", request.path, failed.message);
    } catch (const std::exception& e) {
        logger()->error("Lettura media fallita ({}): {}", request.path, e.what());
    }
    // Both kinds of read failure arrive here. The client gets an empty body; the reason is written
    // only to the log.
    return Reply{beast_http::status::internal_server_error, {}, false};
}

// What travels from the pool thread to the handler in the request's `prepared` slot.
struct Prepared
{
    Reply reply;
};

// Builds the step that runs before the handler, so that database work happens on a pool thread.
// The job holds the request by reference, so the request has to stay alive until `done` is called.
// The options are captured as a shared pointer and stay valid for a queued job even if the
// MediaRoutes object is gone.
http::Prepare prepare_with(std::shared_ptr<const Options> options, Read read)
{
    return [options, read](http::Request& request, std::function<void()> done) {
        const bool handed = options->pool != nullptr && options->pool->post([options, read, &request, done] {
            auto prepared = std::make_shared<Prepared>();
            prepared->reply = answer_of(*options, read, request);
            // The reply must be in place before `done`, which lets the request go on to the
            // handler that reads this slot.
            request.prepared = std::move(prepared);
            done();
        });
        // Without a pool, or when the pool refuses the job, nothing else would call `done` and the
        // request would hang. The slot stays empty, which the handler answers with 503.
        if (!handed)
            done(); // the handler answers that the server is stopping
    };
}

boost::asio::awaitable<http::Response> send_prepared(http::Request& request)
{
    // Takes the reply out and leaves the slot empty, so it is used once; the local pointer keeps
    // it alive while the response is built. The cast is unchecked: on these routes nothing but
    // prepare_with may fill the slot.
    const auto prepared = std::static_pointer_cast<Prepared>(std::exchange(request.prepared, {}));
    if (!prepared)
        co_return http::make_error_response(beast_http::status::service_unavailable, {}, &request);
    const Reply& reply = prepared->reply;
    if (!reply.json)
        co_return http::make_error_response(reply.status, reply.body, &request);
    co_return http::make_text_response(reply.status, reply.body, "application/json; charset=utf-8", &request);
}

} // namespace

// The options move into one immutable shared copy, which all route preparations then hold
// together.
MediaRoutes::MediaRoutes(Options options)
    : m_options(std::make_shared<const Options>(std::move(options)))
{}

void MediaRoutes::add_routes(http::Router& routes)
{
    // Placeholder names here have to agree with the names the read functions give to path_id. To
    // add a route, write a function with the Read signature and list it here.
    constexpr std::pair<const char*, Read> kRoutes[] = {
        {"/api/media/libraries", &read_libraries},
        {"/api/media/libraries/{library_id}/items", &read_library_items},
        {"/api/media/items/{item_id}", &read_item},
        {"/api/media/items/{item_id}/library-bot", &read_library_bot},
        {"/api/media/items", &read_items},
        {"/api/media/music/artists", &read_artists},
        {"/api/media/music/albums", &read_albums},
        {"/api/media/music/albums/{album_id}", &read_album},
        {"/api/media/music/tracks", &read_tracks},
        {"/api/media/music/search", &read_search},
    };
    for (const auto& [pattern, read] : kRoutes) {
        // Made anew for each route, since it carries that route's own read and is moved into the
        // router.
        http::RouteOptions options;
        options.prepare = prepare_with(m_options, read);
        // The handler only sends what the preparation read: the connection's own loop serves it.
        options.on_connection = true;
        routes.add("GET", pattern, send_prepared, std::move(options));
    }
}

} // namespace qv::media::routes
