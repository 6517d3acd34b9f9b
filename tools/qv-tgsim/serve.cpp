/*
 * Runs the simulated Telegram as a process that stays up: on MTProto ports, with the Bot API face
 * beside them if asked, or with that face alone. Both entry points open an existing store, start
 * their listeners, print where clients connect, flush, and then give the thread to one io_context
 * until SIGINT or SIGTERM. A start that fails before this prints one error and returns 1. The
 * signal handlers stop the listeners first and the loop last, because nothing asynchronous can
 * finish once the loop has ended. Garbage collection goes to a worker pool, so the loop thread
 * stays free for connections.
 */
#include "serve.h"

#include <csignal>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "mtproto/sim/botapi/bot_api_face.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "mtproto/sim/wire/server_key.h"
#include "mtproto/sim/wire/wire_server.h"

namespace qv::tgsim {

namespace asio = boost::asio;
namespace sim = ::mtproto::sim;
namespace wire = ::mtproto::sim::wire;
using nlohmann::json;

namespace {

/// The face on 127.0.0.1 (or `listen`), with <store>/botapi.port kept while it serves.
class BotApiRun
{
public:
    // Throws when `listen` is not an IP address or the face cannot be opened; both callers catch
    // this and report LISTEN_FAILED. A port file that cannot be written is only logged, since the
    // face itself already works.
    BotApiRun(asio::io_context& ioc, const std::shared_ptr<sim::Server>& server, const ServeOptions& options)
        : m_file(options.store / "botapi.port")
    {
        const auto address = asio::ip::make_address(options.listen);
        m_face = server->serve_bot_api(
            ioc.get_executor(),
            asio::ip::tcp::endpoint(address, static_cast<unsigned short>(options.botapi_port)));
        // Asks the face for its port instead of using the option: with botapi_port 0 the real
        // number is known only now.
        if (auto written = qv::write_file_atomic(m_file, std::to_string(m_face->port()) + "\n");
            !written.ok())
            qv::log::get("mtproto.sim.botapi")
                ->warn("qv-tgsim: {} cannot be written: {}", m_file.string(), written.error().message);
    }

    ~BotApiRun() { stop(); }

    BotApiRun(const BotApiRun&) = delete;
    BotApiRun& operator=(const BotApiRun&) = delete;

    // Runs from the signal handler and again from the destructor, so a second call must do no
    // harm. The error code overload of remove() keeps an already deleted file from throwing inside
    // the destructor.
    void stop()
    {
        if (!m_face)
            return;
        m_face->stop();
        std::error_code ignored;
        std::filesystem::remove(m_file, ignored);
    }

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_face->port()); }

private:
    std::filesystem::path m_file;
    std::unique_ptr<sim::BotApiFace> m_face;
};

} // namespace

// Throws when the key cannot be had, but a PEM that cannot be built only leaves "pem" empty. The
// fingerprint is text so that JSON readers which hold numbers as doubles do not lose its last
// digits.
json server_key_json(const std::filesystem::path& store)
{
    auto key = wire::ensure_server_key(store);
    if (!key.ok())
        throw std::runtime_error("the server key cannot be read: " + key.error().message);
    const auto& pub = key->public_key();
    auto pem = qv::mtproto::net::rsa_public_pem(pub);
    return json{{"fingerprint", std::to_string(pub.fingerprint)},
                {"n", qv::crypto::to_hex(pub.n)},
                {"e", qv::crypto::to_hex(pub.e)},
                {"pem", pem.ok() ? *pem : std::string()},
                {"file", (store / wire::kPublicKeyFile).string()}};
}

int run_serve(const ServeOptions& options, std::ostream& out, std::ostream& err)
{
    const auto fail = [&](const std::string& name, const std::string& message) {
        if (options.json)
            err << qv::json::write(json{{"error", name}, {"message", message}}, qv::json::compact()) << '\n';
        else
            err << "qv-tgsim: " << message << '\n';
        return 1;
    };
    // Opened without the right to create, so a mistyped folder is refused instead of being served
    // as a new empty store.
    auto store = sim::Store::open(options.store, false);
    if (!store.ok())
        return fail("NOT_FOUND", store.error().message);
    auto key = wire::ensure_server_key(options.store);
    if (!key.ok())
        return fail("SERVER_KEY", "the server key cannot be read: " + key.error().message);
    auto server = std::make_shared<sim::Server>(std::move(store).value(), sim::ServerOptions{});
    // What earlier runs left behind: uploads never sent and keys never signed in with, a day old.
    (void)server->collect_garbage(std::chrono::hours(24), std::chrono::hours(24));

    asio::io_context ioc(1);
    qv::WorkerPool pool(4);
    qv::WorkerPoolRunner runner(pool);
    wire::WireOptions wire_options;
    wire_options.address = options.listen;
    wire_options.first_port = options.port;
    {
        // The built-in older layers always; a folder given adds to them or replaces one.
        auto layers = options.layers.empty() ? wire::Layers::builtin() : wire::Layers::load(options.layers);
        if (!layers.ok())
            return fail("LAYERS", layers.error().message);
        wire_options.layers = std::move(layers).value();
    }
    wire::WireServer wire(ioc.get_executor(), server, *key, runner, wire_options);
    if (auto started = wire.start(); !started.ok())
        return fail("LISTEN_FAILED", started.error().message);
    std::unique_ptr<BotApiRun> botapi;
    if (options.botapi_port >= 0) {
        try {
            botapi = std::make_unique<BotApiRun>(ioc, server, options);
        } catch (const std::exception& e) {
            return fail("LISTEN_FAILED", e.what());
        }
    }

    json table = json::array();
    std::string text;
    for (const auto& dc : wire.table()) {
        table.push_back({{"dc_id", dc.dc_id}, {"ip", dc.ip}, {"port", dc.port}});
        // A colon marks an IPv6 address, which needs brackets to keep the port apart: "::1" with
        // port 24002 on DC 2 gives "DC 2 [::1]:24002".
        const bool v6 = dc.ip.find(':') != std::string::npos;
        text += "DC " + std::to_string(dc.dc_id) + " " + (v6 ? "[" + dc.ip + "]" : dc.ip) + ":" +
                std::to_string(dc.port) + "\n";
    }
    const json key_info = server_key_json(options.store);
    const json settings{{"QUIVERLY_MTPROTO_DC_ADDRESSES", wire.dc_addresses_setting()},
                        {"QUIVERLY_MTPROTO_SERVER_KEYS", key_info["file"]}};
    if (options.json) {
        json printed{{"dcs", table}, {"server_key", key_info}, {"settings", settings}};
        if (botapi)
            printed["botapi"] = botapi->url();
        out << qv::json::write(printed, qv::json::compact()) << '\n';
    } else {
        if (botapi)
            text += "botapi " + botapi->url() + "\n";
        out << text << "server key fingerprint " << key_info["fingerprint"].get<std::string>() << "\n"
            << "QUIVERLY_MTPROTO_DC_ADDRESSES="
            << settings["QUIVERLY_MTPROTO_DC_ADDRESSES"].get<std::string>()
            << "\nQUIVERLY_MTPROTO_SERVER_KEYS="
            << settings["QUIVERLY_MTPROTO_SERVER_KEYS"].get<std::string>() << '\n';
    }
    // The loop below blocks until a signal, so without this flush a script waiting on a pipe would
    // not see the ports.
    out.flush();

    // Hourly while it serves, so keys of clients that never signed in do not outlive their day.
    asio::steady_timer sweep(ioc);
    // The timer fires once per wait, so the handler calls this function again to set up the next
    // hour. It is a std::function because a lambda held by `auto` could not name itself. The
    // handlers keep references to these locals, which stay alive while ioc.run() is on the stack.
    std::function<void()> schedule_sweep = [&] {
        sweep.expires_after(std::chrono::hours(1));
        sweep.async_wait([&](const boost::system::error_code& ec) {
            if (ec)
                return;
            // Copies the shared_ptr, so the server lives as long as the job does. The catch keeps
            // a failed cleaning from ending the service; the next hour tries again.
            runner.post([server] {
                try {
                    (void)server->collect_garbage(std::chrono::hours(24), std::chrono::hours(24));
                } catch (const std::exception& e) {
                    qv::log::get("mtproto.sim.wire")->warn("qv-tgsim serve: cleaning up failed: {}", e.what());
                }
            });
            schedule_sweep();
        });
    };
    schedule_sweep();

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // Cancelling the timer ends the sweep chain through its `ec` check. The wire server's stop is
    // a coroutine that needs the running loop, so ioc.stop() waits in its completion handler,
    // which also runs when the coroutine threw.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec)
            return;
        sweep.cancel();
        if (botapi)
            botapi->stop();
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> { co_await wire.stop(); },
            [&](std::exception_ptr) { ioc.stop(); });
    });
    ioc.run();
    pool.stop();
    return 0;
}

int run_serve_botapi(const ServeOptions& options, std::ostream& out, std::ostream& err)
{
    const auto fail = [&](const std::string& name, const std::string& message) {
        if (options.json)
            err << qv::json::write(json{{"error", name}, {"message", message}}, qv::json::compact()) << '\n';
        else
            err << "qv-tgsim: " << message << '\n';
        return 1;
    };
    auto store = sim::Store::open(options.store, false);
    if (!store.ok())
        return fail("NOT_FOUND", store.error().message);
    auto server = std::make_shared<sim::Server>(std::move(store).value(), sim::ServerOptions{});
    asio::io_context ioc(1);
    std::unique_ptr<BotApiRun> botapi;
    try {
        botapi = std::make_unique<BotApiRun>(ioc, server, options);
    } catch (const std::exception& e) {
        return fail("LISTEN_FAILED", e.what());
    }
    if (options.json)
        out << qv::json::write(json{{"botapi", botapi->url()}}, qv::json::compact()) << '\n';
    else
        out << "botapi " << botapi->url() << '\n';
    out.flush();
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec)
            return;
        botapi->stop();
        // Posted instead of called directly, so that handlers already queued by the face's stop
        // can run before the loop ends.
        asio::post(ioc, [&] { ioc.stop(); });
    });
    ioc.run();
    botapi.reset();
    return 0;
}

} // namespace qv::tgsim
