// qv-stream-harness: runs the local HTTP server alone on a data root, for trying it from a shell.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <QCoreApplication>

#include "base/clock.h"
#include "base/env.h"
#include "base/json_text.h"
#include "base/loop.h"
#include "bot/library/stream_event_sink.h"
#include "mtproto/sim/default_factory.h"
#include "qv-stream-harness/events_log.h"
#include "qv-stream-harness/fixture.h"
#include "qv-stream-harness/stats_log.h"
#include "shell/stream_server.h"
#include "storage/settings/settings_store.h"
#include "streaming/http/server_config.h"
#include "streaming/stream_side.h"
#include "streaming/strm/strm_folder.h"
#include "streaming/tokens/catalog_token.h"
#include "streaming/tokens/stream_identity.h"

namespace {

constexpr const char* kUsage =
    "usage: qv-stream-harness --data-root DIR [--port N] [--fixture [--bots N]] [--post FILE[=/DIR]]...\n"
    "                         [--post-parts N FILE[=/DIR]]... [--refresh-cache] [--rtt-ms R] [--cap-kib C]\n"
    "                         [--stats-log FILE | --bot-stats] [--events-log FILE] [--stream-token USER] [--catalog-link "
    "/DIR]...\n"
    "                         [--strm-sync /DIR=DEST]... [--max-stream-bots N] [--traffic-report]\n"
    "                         [--register-bots] [--webdav ALIAS=/DIR]...\n"
    "  Serves the data root's server settings; --port replaces only the bind port (0: any free port).\n"
    "  --fixture builds in <data root>/telegram-sim a signed-in user and N bots, admins of channel \"Film\"\n"
    "  (their tokens in BOT_TOKENS), and streams through them; it needs a data root without a simulator\n"
    "  store or an index. --post posts a file and indexes it in /DIR (default /Film); --post-parts posts\n"
    "  it cut into N equal parts (the last takes the rest) as an indexed multi-part group. Once the\n"
    "  server listens, one line \"link <stream link>\" follows per posted file or group, in order.\n"
    "  --refresh-cache\n"
    "  probes every bot on the channel after the warm-up; --rtt-ms and --cap-kib set the simulator's\n"
    "  latency and bandwidth per connection. --stats-log writes one JSON line per statistics call;\n"
    "  --bot-stats records them as the application does, into the data root's bot_manager.db;\n"
    "  --events-log one JSON line per stream event (started, progress, metadata, stopped);\n"
    "  --stream-token prints a stream identity token of USER per posted file; --catalog-link prints a\n"
    "  catalogue link of an index folder; --strm-sync mirrors an index folder into DEST once and prints\n"
    "  the result. --max-stream-bots raises the streamer's bot maximum (measurements only);\n"
    "  --traffic-report prints \"getfile calls=N bytes=B distinct=D\" (the simulator's answers) on exit.\n"
    "  --register-bots stores the bots' channel rights in bot_access.db as the settings' bot check does,\n"
    "  so the stream bots serve from the first range. --webdav offers the index folder /DIR as ALIAS on\n"
    "  the WebDAV share (which it switches on) and prints \"webdav <share address>\" once the server "
    "listens.\n";
// A fifth of a second: the longest the main loop waits for a signal before it looks at the server
// again. It goes into the nanosecond field of a timespec, so it has to stay below 1'000'000'000.
constexpr long kPollNanos = 200'000'000;

// The command line after parsing. The defaults stand for "not given", and main tests them as such.
// Apart from the data root, the port, the two log files and bot_stats, the options have an effect
// only together with fixture, and parse_arguments refuses them without it.
struct Arguments
{
    std::filesystem::path data_root;
    // Empty keeps the port from the settings. That differs from 0, which is a real request for any
    // free port.
    std::optional<std::int64_t> port;
    bool fixture = false;
    int bots = 0;
    std::vector<qv::harness::PostRequest> posts;
    bool refresh_cache = false;
    qv::harness::SimOptions sim;
    std::filesystem::path stats_log;
    std::filesystem::path events_log;
    std::optional<std::int64_t> stream_token_user;
    std::vector<std::string> catalog_links;
    std::vector<std::pair<std::string, std::filesystem::path>> strm_syncs;
    // 0 leaves the server's own limit in place; the parser accepts only 1 to 20, so 0 can't be
    // asked for.
    int max_stream_bots = 0;
    bool traffic_report = false;
    bool bot_stats = false;
    bool register_bots = false;
    std::vector<std::pair<std::string, std::string>> webdav_exports; // alias, index folder path
};

struct Posted
{
    std::string message_id;
    std::string channel_id;
};

// Both bounds are inclusive. Text that isn't a number and a number out of range give the same
// empty result, so callers can only fall back to the usage text: with bounds 0 and 65535, "65535"
// passes while "65536" and "abc" don't.
std::optional<std::int64_t> number_in(const std::string& text, std::int64_t low, std::int64_t high)
{
    const auto value = qv::parse_int_text(text);
    if (!value || *value < low || *value > high)
        return std::nullopt;
    return *value;
}

// Options without a value are handled first and skip to the next round; whatever gets past them
// takes the following word as its value. A new switch without a value must therefore be tested in
// that first group, or it would swallow the next argument. When an option is repeated, single
// values keep the last one, while posts, links, STRM runs and WebDAV exports add up.
std::optional<Arguments> parse_arguments(int argc, char** argv)
{
    Arguments out;
    // Remembers that a simulator figure was given at all. The number alone can't tell, because 0
    // is accepted for both figures.
    bool sim_options = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--fixture") {
            out.fixture = true;
            continue;
        }
        if (arg == "--refresh-cache") {
            out.refresh_cache = true;
            continue;
        }
        if (arg == "--traffic-report") {
            out.traffic_report = true;
            continue;
        }
        if (arg == "--register-bots") {
            out.register_bots = true;
            continue;
        }
        if (arg == "--bot-stats") {
            out.bot_stats = true;
            continue;
        }
        // Reached by an option whose value is missing, and also by an unknown last word; both end
        // in the usage text.
        if (i + 1 >= argc)
            return std::nullopt;
        // The next word is taken whatever it looks like: "--data-root --port" makes "--port" the
        // folder name.
        const std::string value = argv[++i];
        if (arg == "--data-root") {
            out.data_root = value;
        } else if (arg == "--port") {
            const auto port = number_in(value, 0, 65535);
            if (!port)
                return std::nullopt;
            out.port = *port;
        } else if (arg == "--bots") {
            const auto bots = number_in(value, 0, 20);
            if (!bots)
                return std::nullopt;
            out.bots = static_cast<int>(*bots);
        } else if (arg == "--post" || arg == "--post-parts") {
            qv::harness::PostRequest post;
            std::string spec = value;
            // This form takes two words, so value is the count and the file comes from one word
            // further on. "--post-parts 3 a.mkv=/Serie" gives parts 3, file "a.mkv" and folder
            // "/Serie".
            if (arg == "--post-parts") {
                const auto parts = number_in(value, 1, 999);
                if (!parts || i + 1 >= argc)
                    return std::nullopt;
                post.parts = static_cast<int>(*parts);
                spec = argv[++i];
            }
            // The first '=' splits the text. Without one, find returns npos, and substr(0, npos)
            // yields the whole text as the file, while the folder keeps the default of
            // PostRequest.
            const auto equals = spec.find('=');
            post.file = spec.substr(0, equals);
            if (equals != std::string::npos)
                post.folder = spec.substr(equals + 1);
            // The folder is checked only when an '=' was there. A file name with an '=' of its own
            // is refused here as a rule: "a=b.mkv" would give the folder "b.mkv", which has no
            // leading slash.
            if (post.file.empty() || (equals != std::string::npos && post.folder.rfind('/', 0) != 0))
                return std::nullopt;
            out.posts.push_back(std::move(post));
        } else if (arg == "--stats-log") {
            out.stats_log = value;
        } else if (arg == "--events-log") {
            out.events_log = value;
        } else if (arg == "--stream-token") {
            const auto user = number_in(value, 1, std::numeric_limits<std::int64_t>::max());
            if (!user)
                return std::nullopt;
            out.stream_token_user = *user;
        } else if (arg == "--catalog-link") {
            if (value.rfind('/', 0) != 0)
                return std::nullopt;
            out.catalog_links.push_back(value);
        } else if (arg == "--strm-sync") {
            const auto equals = value.find('=');
            // The last test refuses an empty destination: in "/Film=" the '=' is at index 5 and
            // the size is 6, so equals + 1 reaches the size. Later '=' signs belong to the
            // destination.
            if (value.rfind('/', 0) != 0 || equals == std::string::npos || equals + 1 >= value.size())
                return std::nullopt;
            out.strm_syncs.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (arg == "--webdav") {
            const auto equals = value.find('=');
            // npos must be ruled out before the comparison, since npos + 1 wraps round to 0. With
            // the '=' as last character the comparison starts at the end of the text, which is
            // allowed, and an empty piece differs from "/", so "film=" is refused without an
            // exception.
            if (equals == 0 || equals == std::string::npos || value.compare(equals + 1, 1, "/") != 0)
                return std::nullopt;
            out.webdav_exports.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (arg == "--max-stream-bots") {
            const auto bots = number_in(value, 1, 20);
            if (!bots)
                return std::nullopt;
            out.max_stream_bots = static_cast<int>(*bots);
        } else if (arg == "--rtt-ms" || arg == "--cap-kib") {
            const auto number = number_in(value, 0, 600000);
            if (!number)
                return std::nullopt;
            (arg == "--rtt-ms" ? out.sim.rtt_ms : out.sim.cap_kib) = *number;
            sim_options = true;
        } else {
            return std::nullopt;
        }
    }
    // Also catches an empty value given to --data-root.
    if (out.data_root.empty())
        return std::nullopt;
    // Bots, posts, probes and the simulator's figures belong to the fixture's world.
    if (!out.fixture &&
        (out.bots > 0 || !out.posts.empty() || out.refresh_cache || sim_options || out.stream_token_user ||
         !out.catalog_links.empty() || !out.strm_syncs.empty() || out.max_stream_bots > 0 ||
         out.traffic_report || out.register_bots || !out.webdav_exports.empty()))
        return std::nullopt;
    // From here on main may rely on the check above: a request for a cache refresh, for instance,
    // implies that a fixture exists.
    return out;
}

std::string url_host(const std::string& address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Whole seconds, with the fraction dropped; both kinds of token signed in this program get their
// current time from here.
std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               qv::system_clock().system_now().time_since_epoch())
        .count();
}

/// "posted <message id> <channel id> <size> <path>"
std::optional<Posted> posted_file(const std::string& line)
{
    // Reads only the first three words and leaves size and path alone, so spaces in the path do no
    // harm. "posted 12 34 2048 /tmp/a b.mkv" gives message 12 and channel 34. A line with another
    // first word, or with fewer than three words, gives an empty result.
    std::istringstream words(line);
    std::string word;
    Posted out;
    if (!(words >> word) || word != "posted" || !(words >> out.message_id >> out.channel_id))
        return std::nullopt;
    return out;
}

/// Switches the WebDAV share on with the fixture's folders as its exports.
int offer_webdav(const Arguments& arguments, const qv::harness::Fixture& fixture)
{
    // The whole list is built before anything is saved, so one unknown folder ends the run without
    // a change to the settings.
    nlohmann::json exports = nlohmann::json::array();
    for (const auto& [alias, dir] : arguments.webdav_exports) {
        const auto folder = fixture.folder_id(dir);
        if (!folder) {
            std::cerr << "qv-stream-harness: --webdav: cartella sconosciuta: " << dir << "\n";
            return 1;
        }
        exports.push_back({{"alias", alias},
                           {"folder_id", *folder},
                           {"enabled", true},
                           {"channels", nlohmann::json::array()}});
    }
    // Must happen before main calls get_config, because the server's configuration is worked out
    // from that one reading.
    const auto saved = qv::storage::settings::save_config(
        nlohmann::json{{"WEBDAV_ENABLED", true}, {"WEBDAV_EXPORTS", exports}});
    if (!saved.ok()) {
        std::cerr << "qv-stream-harness: --webdav: " << saved.error().message << "\n";
        return 1;
    }
    return 0;
}

/// What the fixture's world needs once the server listens: catalogue links and STRM runs.
int after_listening(const Arguments& arguments,
                    const qv::harness::Fixture& fixture,
                    const qv::streaming::http::Config& config,
                    std::uint16_t port)
{
    // Uses the port the server really got, so the addresses are right even after "--port 0".
    const std::string local = "http://127.0.0.1:" + std::to_string(port);
    for (const auto& dir : arguments.catalog_links) {
        const auto folder = fixture.folder_id(dir);
        if (!folder) {
            std::cerr << "qv-stream-harness: --catalog-link: cartella sconosciuta: " << dir << "\n";
            return 1;
        }
        const auto base = qv::streaming::tokens::catalog_base_url();
        const auto token =
            qv::streaming::tokens::sign_catalog_token(*folder, std::nullopt, std::nullopt, unix_now());
        if (!token.ok()) {
            std::cerr << "qv-stream-harness: --catalog-link: " << token.error().message << "\n";
            return 1;
        }
        // Signed links use the configured base address when there is one and the loopback address
        // otherwise. The endl flushes, so a script reading through a pipe gets the line while the
        // server keeps running.
        std::cout << "catalog " << dir << " "
                  << qv::streaming::tokens::catalog_link(base.ok() ? *base : local, *folder, *token, "")
                  << std::endl;
    }
    for (const auto& [dir, destination] : arguments.strm_syncs) {
        const auto folder = fixture.folder_id(dir);
        if (!folder) {
            std::cerr << "qv-stream-harness: --strm-sync: cartella sconosciuta: " << dir << "\n";
            return 1;
        }
        qv::streaming::strm::StrmFolderOptions options;
        options.bases = {config.stream_base_url(), local};
        const auto result = qv::streaming::strm::generate_strm_folder(*folder, destination, options);
        if (!result.ok()) {
            std::cerr << "qv-stream-harness: --strm-sync: " << result.error().message << "\n";
            return 1;
        }
        // Compact JSON keeps each result on a single line, for readers that work line by line.
        std::cout << "strm " << qv::json::write(result->to_json(), qv::json::compact()) << std::endl;
    }
    return 0;
}

} // namespace

// The exit status tells a caller what happened: 2 for a wrong command line or an unsuitable data
// root, 1 when a step of the set-up or the server fails, 0 after a stop by signal. The order is
// fixed: signals and paths, then the fixture's world, then the configuration read from the
// settings, then the server.
int main(int argc, char** argv)
{
    auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::cerr << kUsage;
        return 2;
    }
    std::error_code ec;
    // With the error code overload a path that doesn't exist gives false instead of an exception.
    if (!std::filesystem::is_directory(arguments->data_root, ec)) {
        std::cerr << "qv-stream-harness: not a folder: " << arguments->data_root.string() << "\n";
        return 2;
    }
    // Every thread started from here on inherits the mask, so the signals reach only sigtimedwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    QCoreApplication app(argc, argv);
    // Made absolute before the working folder changes below, since a relative path would mean
    // another place afterwards.
    const auto root = std::filesystem::absolute(arguments->data_root);
    ::setenv("QUIVERLY_DATA_DIR", root.c_str(), 1);
    ::setenv("QUIVERLY_ROOT", root.c_str(), 1);
    // The files to post are named relative to the caller's folder, so they too are resolved before
    // current_path moves to the data root.
    for (auto& post : arguments->posts)
        post.file = std::filesystem::absolute(post.file, ec);
    std::filesystem::current_path(root, ec); // as the launcher does: relative data paths start here

    // Declared first: the stream side and the server below run on its loop and services.
    std::unique_ptr<qv::harness::Fixture> fixture;
    if (arguments->fixture) {
        // Tested before Fixture::open, so an existing simulator store or index is never built
        // upon.
        if (std::filesystem::exists(mtproto::simulator_store_dir(root), ec) ||
            std::filesystem::exists(root / "database.db", ec)) {
            std::cerr
                << "qv-stream-harness: --fixture needs a data root without telegram-sim and database.db\n";
            return 2;
        }
        auto opened = qv::harness::Fixture::open(root, arguments->sim);
        if (!opened.ok()) {
            std::cerr << "qv-stream-harness: " << opened.error().message << "\n";
            return 1;
        }
        fixture = std::move(opened).value();
        // The bots and the channel come from this step, so it precedes the registration of the
        // bots' rights and the posts.
        if (auto built = fixture->build(arguments->bots); !built.ok()) {
            std::cerr << "qv-stream-harness: fixture: " << built.error().message << "\n";
            return 1;
        }
        if (arguments->register_bots) {
            if (auto registered = fixture->register_bots(); !registered.ok()) {
                std::cerr << "qv-stream-harness: --register-bots: " << registered.error().message << "\n";
                return 1;
            }
        }
        for (const auto& post : arguments->posts) {
            auto lines = fixture->post(post);
            if (!lines.ok()) {
                std::cerr << "qv-stream-harness: --post " << post.file.string() << ": "
                          << lines.error().message << "\n";
                return 1;
            }
            // A post can yield several lines. All are echoed, but only those that posted_file
            // recognises get a token, and only when --stream-token named a user.
            for (const auto& line : *lines) {
                std::cout << line << "\n";
                const auto posted = posted_file(line);
                if (!posted || !arguments->stream_token_user)
                    continue;
                const auto identity =
                    qv::streaming::tokens::single_content_identity(posted->channel_id, posted->message_id);
                // A failed identity is turned into a failed token result, so the single check
                // below covers both steps.
                auto token = identity.ok()
                                 ? qv::streaming::tokens::sign_stream_identity(
                                       *arguments->stream_token_user, *identity, unix_now())
                                 : qv::Result<qv::streaming::tokens::SignedStreamIdentity>(identity.error());
                if (!token.ok()) {
                    std::cerr << "qv-stream-harness: --stream-token: " << token.error().message << "\n";
                    return 1;
                }
                std::cout << "token " << posted->message_id << " " << posted->channel_id << " "
                          << token->token << "\n";
            }
        }
        // The lines above end in a plain newline and could stay in the buffer of a pipe; this
        // hands them over before the server is set up.
        std::cout << std::flush;
        // Comes after the posts, so that the index folders they fill can be found by path.
        if (!arguments->webdav_exports.empty() && offer_webdav(*arguments, *fixture) != 0)
            return 1;
    }

    auto values = qv::streaming::http::config_values_from_settings(
        qv::storage::settings::get_config(), qv::env_text("QUIVERLY_PUBLIC_STREAM_BASE_URL"));
    // Only the port is replaced; the address stays that of the settings. With 0 the real port is
    // known only later, from listening_port.
    if (arguments->port)
        values.BIND_PORT = *arguments->port;

    // The server as the application builds it; the fixture's world (declared first) outlives it.
    qv::shell::StreamServer::Options server_options;
    if (fixture) {
        server_options.bot_clients = fixture->client_factory();
        // The lambda keeps its own copy of the loop pointer, so a call doesn't go back through the
        // fixture.
        const auto account_loop = fixture->loop();
        server_options.account_loop = [account_loop] {
            return account_loop;
        };
    } else {
        // Without a fixture there is no account loop to offer, and the answer is a null pointer.
        server_options.account_loop = [] {
            return std::shared_ptr<qv::Loop>();
        };
    }
    server_options.config = std::make_shared<qv::streaming::http::Config>(values);
    server_options.data_root = root;
    // --bot-stats wins if a log file is named as well. With neither, the statistics option keeps
    // its default.
    if (arguments->bot_stats)
        server_options.statistics = std::make_shared<qv::bot::BotStreamEventSink>();
    else if (!arguments->stats_log.empty())
        server_options.statistics =
            std::make_shared<qv::harness::StatsLogSink>(std::filesystem::absolute(arguments->stats_log, ec));
    // The working folder is the data root by now, so a relative path for either log is resolved
    // there and not in the caller's folder, unlike the files of --post.
    if (!arguments->events_log.empty())
        server_options.events =
            std::make_shared<qv::harness::EventsLog>(std::filesystem::absolute(arguments->events_log, ec));
    // Waiting would gain nothing: both lambdas above already give their final answer, the
    // fixture's loop or null.
    server_options.bounds.account_loop_wait = std::chrono::milliseconds(0);
    if (arguments->max_stream_bots > 0)
        server_options.limits.max_stream_bots = arguments->max_stream_bots;
    qv::shell::StreamServer stream_server(std::move(server_options));
    const auto& stream_side = stream_server.side();
    if (fixture)
        (void)fixture->hand_over(stream_side);
    // The fixture is used without a null test because parse_arguments refuses this option without
    // --fixture.
    if (arguments->refresh_cache) {
        const auto message = fixture->refresh_cache(stream_side);
        if (!message.ok()) {
            std::cerr << "qv-stream-harness: --refresh-cache: " << message.error().message << "\n";
            return 1;
        }
        std::cout << *message << std::endl;
    }

    const auto services_config = stream_server.config();
    auto server_thread = stream_server.make_thread();
    auto& server = *server_thread;
    server.start();

    bool announced = false;
    const timespec poll{0, kPollNanos};
    // Each round announces the server once it has a port, then looks whether its thread has ended,
    // then waits for a signal. The wait doubles as the pause between rounds, so a start or a
    // failure is noticed about 0.2 seconds later at most.
    for (;;) {
        if (!announced) {
            if (const auto port = server.listening_port()) {
                std::cout << "listening http://" << url_host(values.BIND_ADDRESS) << ":" << *port
                          << std::endl;
                if (fixture) {
                    for (const auto& target : fixture->link_targets())
                        std::cout << "link http://127.0.0.1:" << *port << target << "\n";
                    if (!arguments->webdav_exports.empty())
                        std::cout << "webdav http://127.0.0.1:" << *port << "/webdav/\n";
                    std::cout << std::flush;
                }
                announced = true;
                // Runs on this thread while the server is already up, so a failure has to stop the
                // server before main returns.
                if (fixture && after_listening(*arguments, *fixture, *services_config, *port) != 0) {
                    server.stop();
                    return 1;
                }
            }
        }
        if (server.isFinished())
            return 1; // the set-up failed (the log says why)
        // Returns the signal's number, or -1 when the time runs out, which leads to another round.
        // A signal sent during the set-up isn't lost: being blocked, it stays pending and is taken
        // at the first wait.
        if (sigtimedwait(&stop_signals, nullptr, &poll) > 0)
            break;
    }
    // Before the stop: the players are gone, and the report must not wait for the side's shutdown.
    if (fixture && arguments->traffic_report) {
        const auto traffic = fixture->file_traffic();
        std::cout << "getfile calls=" << traffic.calls << " bytes=" << traffic.bytes
                  << " distinct=" << traffic.distinct << std::endl;
    }
    // Stops the server while everything it uses still exists. The locals then go in reverse order
    // of declaration: the thread, the stream server, and the fixture after them.
    server.stop();
    return 0;
}
