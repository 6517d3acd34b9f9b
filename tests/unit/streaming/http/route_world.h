#pragma once

// The byte routes on the real server over the simulated Telegram, for the route tests.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "streaming/http/http_server.h"
#include "streaming/http/route_table.h"
#include "streaming/http/stream_routes.h"
#include "streaming/stream_side.h"
#include "streaming/streamer/telegram_stream_side_factory.h"
#include "support/http_test_client.h"
#include "support/must.h"
#include "unit/streaming/streamer/stream_fixture.h"

namespace qv::streaming::http::route_test {

using namespace std::chrono_literals;
using qv::test::HttpReply;
using qv::test::HttpTestConnection;

constexpr auto kBound = 20s;
constexpr std::int64_t kMiB = 1048576;

/// The owner's client on `loop`, connected and signed in.
inline std::shared_ptr<mtproto::Client> signed_in_owner(qv::test::StreamSim& env, Loop& loop)
{
    const auto must_ok = [](auto result) {
        if (!result.ok())
            throw std::runtime_error(result.error().message);
        return std::move(result).value();
    };
    auto& sim = *env.sim;
    auto user = sim.factory()->user_client(loop.executor(), "", sim.options());
    if (auto connected = loop.submit(user->connect(), kBound); !connected.ok())
        throw std::runtime_error(connected.error().message);
    const auto sent = must_ok(loop.submit(user->send_code(qv::test::kOwner), kBound));
    const auto code = must_ok(sim.admin().last_code(qv::test::kOwner));
    if (auto signed_in =
            loop.submit(user->sign_in(qv::test::kOwner, code.code, sent.phone_code_hash), kBound);
        !signed_in.ok())
        throw std::runtime_error(signed_in.error().message);
    return user;
}

/// Closes the stream side while virtual time moves, so the close's bounded waits on the simulator's clock
/// run out.
inline void close_in_virtual_time(qv::test::StreamSim& env, StreamSide& side)
{
    std::atomic<bool> closing{true};
    std::thread pump([&env, &closing] {
        while (closing) {
            env.sim->clock.advance(500ms);
            std::this_thread::sleep_for(2ms);
        }
    });
    (void)side.close_on_client_loop();
    closing = false;
    pump.join();
}

/// Where the routes read the settings document and the identifier keys: given by the test, or from the
/// data root's files as the application reads them.
enum class SettingsSource
{
    given,
    files,
};

/// The stream side on a real loop over the simulated Telegram, the byte routes on a loopback server.
class RouteWorld
{
public:
    explicit RouteWorld(storage::index::IdentifierKeys keys = storage::index::IdentifierKeys::off(),
                        SettingsSource source = SettingsSource::given,
                        ServerOptions server_options = {},
                        std::shared_ptr<StreamEventPort> events = nullptr)
        : m_keys(std::move(keys))
    {
        env.events = std::move(events);
        m_loop->start();
        user = signed_in_owner(env, *m_loop);
        must(storage::index::create_tables(db()));

        StreamSide::Options options;
        options.factory =
            std::make_shared<TelegramStreamSideFactory>(env.pool_services(), env.streamer_services());
        options.settings = [this] {
            return env.settings;
        };
        options.clock = &env.sim->clock;
        side = std::make_shared<StreamSide>(options);
        side->set_shared_client(user, m_loop);
        auto pool = std::dynamic_pointer_cast<StreamBotPool>(side->stream_bot_pool());
        const std::vector<RefreshChannel> channels{RefreshChannel{env.chat(), "Film", ""}};
        const auto summary = must(m_loop->submit(pool->refresh_channel_cache(channels, {}), kBound));
        EXPECT_EQ(summary.ok_count, summary.rows.size());

        StreamRouteServices services;
        services.side = side;
        services.pool = &m_workers;
        services.index_db = [this] {
            return db();
        };
        if (source == SettingsSource::given) {
            services.settings = [this] {
                return settings;
            };
            services.identifier_keys = [this] {
                return m_keys;
            };
        } else {
            storage::settings::testing::reset_settings_store(
                storage::settings::settings_paths_from_environment(env.root.path()));
            storage::testing::forget_encryption_settings();
        }
        services.ban_video_dir = env.root.path();
        RouteGroups groups;
        groups.streams = std::make_shared<StreamRoutes>(services);
        m_server = std::make_unique<HttpServer>(
            build_route_table(groups, qv::system_clock()), server_options, qv::system_clock());
        port = must(m_server->listen(m_loop, "127.0.0.1", 0, kBound)).port();
    }

    ~RouteWorld()
    {
        (void)m_server->stop(0ms);
        close_in_virtual_time(env, *side);
        // What lives on the loop goes before the loop's context does.
        side.reset();
        user.reset();
        m_loop->stop();
    }

    template <class T> static T must(Result<T> result) { return qv::test::must(std::move(result)); }

    static void must(Result<void> result) { qv::test::must(std::move(result)); }

    [[nodiscard]] std::filesystem::path db() const { return env.root / "database.db"; }

    /// Posts a file and, unless asked not to, indexes it; its message id.
    std::int64_t post(const std::string& bytes, const std::string& name, bool indexed = true)
    {
        const auto message = env.post(bytes, name);
        if (indexed)
            index(std::to_string(message), name, static_cast<double>(bytes.size()));
        return message;
    }

    void index(const std::string& message_id,
               const std::string& name,
               double size,
               const std::string& type = "file")
    {
        storage::index::FileRow row;
        row.message_id = message_id;
        row.channel_id = env.chat();
        row.peso = size;
        row.file_name = name;
        row.parent_id = "0000000000";
        row.type = type;
        must(storage::index::FileRowStore(db(), m_keys).insert_file(row));
    }

    /// One request; `headers` are extra header lines.
    HttpReply
    get(const std::string& target, const std::string& headers = {}, const std::string& method = "GET")
    {
        HttpTestConnection connection(port);
        connection.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        headers + "\r\n");
        return connection.read_reply(method == "HEAD");
    }

    /// One raw request sent from a loopback address; `head` for the answer to a HEAD.
    HttpReply exchange(const std::string& raw, std::string_view from = "127.0.0.1", bool head = false)
    {
        HttpTestConnection connection(port, kBound, from);
        connection.send(raw);
        return connection.read_reply(head);
    }

    /// Remote method calls the simulated Telegram answered since `mark`.
    [[nodiscard]] std::size_t telegram_calls_since(std::size_t mark)
    {
        return env.sim->calls().since(mark).size();
    }

    qv::test::StreamSim env;
    nlohmann::json settings = nlohmann::json::object();
    std::shared_ptr<mtproto::Client> user;
    std::shared_ptr<StreamSide> side;
    std::uint16_t port = 0;

private:
    storage::index::IdentifierKeys m_keys;
    std::shared_ptr<Loop> m_loop = std::make_shared<Loop>("stream-route-test");
    WorkerPool m_workers{2};
    std::unique_ptr<HttpServer> m_server;
};

inline std::string link(std::int64_t message, const std::string& chat)
{
    return "/" + std::to_string(message) + "?chid=" + chat;
}

} // namespace qv::streaming::http::route_test
