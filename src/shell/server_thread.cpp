/*
 * Runs the HTTP server under a QThread that prepares it, watches over it and takes it down again.
 * run() picks a loop, readies the stream side, runs the start hooks, binds the listener and stays
 * in idle() until stop() is called. The server works on a qv::Loop, either the shared client's or
 * a temporary one, and idle() moves it when the client's loop turns out to be another. m_mutex
 * guards the stop flag, the server pointer and the port, while m_wake cuts the waits short.
 */
#include "shell/server_thread.h"

#include <algorithm>
#include <exception>

#include "base/clock.h"
#include "base/crypto/thread_state.h"
#include "base/logging.h"
#include "base/loop.h"
#include "identities/shared_loop.h"
#include "streaming/http/host_policy.h"
#include "streaming/http/http_server.h"
#include "streaming/http/route_table.h"
#include "streaming/http/server_config.h"
#include "streaming/stream_side.h"
#include "streaming/tokens/catalog_token.h"

namespace qv::shell {

namespace {

using log::level::err;
using log::level::info;
using log::level::warn;

// Longest sleep between two looks for the account loop; stop() ends it early through m_wake.
constexpr auto kAccountLoopPoll = std::chrono::milliseconds(50);
// Tested once per pass of idle(), so the real interval runs on to the next poll.
constexpr auto kPublicHostsRefresh = std::chrono::seconds(5);
constexpr std::int64_t kMaxPort = 65535;

auto logger()
{
    return qv::log::get("server");
}

} // namespace

// The clock is taken from m_services because the parameter has been moved from by then, so
// m_services must be declared before m_clock.
ServerThread::ServerThread(Services services, QObject* parent)
    : QThread(parent)
    , m_services(std::move(services))
    , m_clock(m_services.clock != nullptr ? *m_services.clock : qv::system_clock())
{
    setObjectName(QStringLiteral("ServerThread"));
}

// Waits for run() to end, so the thread cannot touch members that are already destroyed.
ServerThread::~ServerThread()
{
    stop();
}

void ServerThread::report(spdlog::level::level_enum level, const std::string& text)
{
    logger()->write(level, text);
    Q_EMIT log_signal(QString::fromStdString(text));
}

bool ServerThread::stop_requested() const
{
    std::lock_guard lock(m_mutex);
    return m_stop_requested;
}

// Returns null on a stop request as well as on the deadline. run() then starts its own loop in
// both cases, and a requested stop ends idle() at its first wait. The lookup comes before the
// deadline test, so even a wait of zero gets one try.
std::shared_ptr<qv::Loop> ServerThread::wait_for_account_loop()
{
    const auto accessor = m_services.account_loop ? m_services.account_loop : identities::shared_loop;
    const auto deadline = std::chrono::steady_clock::now() + m_services.bounds.account_loop_wait;
    for (;;) {
        // Called without the mutex held, so a slow accessor does not hold up stop().
        if (auto loop = accessor(); loop && loop->running())
            return loop;
        std::unique_lock lock(m_mutex);
        if (m_stop_requested || std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        // No predicate is needed: an early wake only leads to another round of the same tests.
        m_wake.wait_for(lock, kAccountLoopPoll);
    }
}

void ServerThread::run()
{
    // Declared first, so it runs last: the owner's wait() returns before this thread's exit handlers.
    struct ReleaseCryptoState
    {
        ~ReleaseCryptoState() { crypto::release_thread_state(); }
    } release_crypto_state;
    // Declared outside the try block, so the teardown after the catch can still reach them when
    // something has thrown.
    std::shared_ptr<qv::Loop> own_loop;
    std::shared_ptr<streaming::http::HttpServer> server;
    streaming::http::AppHooks hooks;
    try {
        auto loop = wait_for_account_loop();
        if (!loop) {
            // No account loop yet: serve from a loop of our own until the client's loop is handed over.
            own_loop = std::make_shared<qv::Loop>("http-server");
            own_loop->start();
            loop = own_loop;
        }
        // A start after a stop finds the stream side closed while the client is still there: make it ready
        // before the first request can arrive.
        if (m_services.stream_side->rebuild_if_closed())
            logger()->info("Lato streaming ricostruito sul client condiviso.");
        if (m_services.setup_app) {
            // A failed setup is only logged, and the server still starts.
            try {
                m_services.setup_app(hooks);
            } catch (const std::exception& e) {
                logger()->debug("Setup dei moduli del server non riuscito: {}", e.what());
            }
        }
        run_hooks(hooks.on_start, "Avvio di un modulo del server non riuscito");
        auto routes = streaming::http::build_route_table(m_services.route_groups, m_clock);
        // One object shared by the server's options and idle(), so refreshed names can reach the
        // running server without a restart.
        auto hosts = std::make_shared<streaming::http::PublicHosts>();
        hosts->set(public_hosts());
        streaming::http::ServerOptions options;
        options.public_hosts = hosts;
        server = std::make_shared<streaming::http::HttpServer>(routes, options, m_clock);
        const auto values = m_services.config->values();
        // Clamped before the cast, which would otherwise turn 70000 into 4464; it becomes 65535.
        // With port 0 the system picks a free port, which is why the bound port is read back
        // below.
        const auto port = static_cast<std::uint16_t>(std::clamp<std::int64_t>(values.BIND_PORT, 0, kMaxPort));
        auto bound = server->listen(loop, values.BIND_ADDRESS, port, m_services.bounds.set_up);
        if (!bound.ok()) {
            report(err, "Setup server error: " + bound.error().message);
            server.reset();
            if (own_loop)
                own_loop->stop();
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_server = server;
            m_port = bound.value().port();
        }
        report(info,
               "Server started on " + values.BIND_ADDRESS + ":" + std::to_string(bound.value().port()) +
                   " (public " + m_services.config->stream_base_url() + ")");
        idle(*server, *hosts);
    } catch (const std::exception& e) {
        report(err, std::string("Server error: ") + e.what());
    }
    // Also reached after an exception, as long as the server had been created.
    if (server)
        stop_sequence(*server, hooks);
    {
        // Cleared only after the stop sequence, so serving_loop() can still answer during it. The
        // local reference goes next, before the temporary loop is stopped.
        std::lock_guard lock(m_mutex);
        m_server.reset();
    }
    server.reset();
    if (own_loop)
        own_loop->stop();
}

std::vector<std::string> ServerThread::public_hosts() const
{
    // A supplied callback replaces the whole list. Otherwise the configuration is read anew at
    // each call, which is how the refresh in idle() sees changes.
    if (m_services.public_hosts)
        return m_services.public_hosts();
    const auto values = m_services.config->values();
    std::vector<std::string> hosts{values.ADDRESS, values.PUBLIC_STREAM_BASE_URL};
    if (auto catalogue = streaming::tokens::catalog_base_url(); catalogue.ok())
        hosts.push_back(*catalogue);
    return hosts;
}

void ServerThread::idle(streaming::http::HttpServer& server, streaming::http::PublicHosts& public_hosts)
{
    auto hosts_read = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // True only for a stop request, including one made before the wait began; a timeout
            // goes on to the periodic work.
            if (m_wake.wait_for(lock, m_services.bounds.poll, [this] { return m_stop_requested; }))
                return;
        }
        // The server page and the bot configuration change the public names while the server runs.
        if (std::chrono::steady_clock::now() - hosts_read >= kPublicHostsRefresh) {
            public_hosts.set(this->public_hosts());
            hosts_read = std::chrono::steady_clock::now();
        }
        // Requests must run where the user's client lives: follow the client's loop.
        const auto client_loop = m_services.stream_side->shared_client_loop();
        // Nothing to do while the client has no running loop or the server is already on it. After
        // a move the temporary loop keeps running until run() ends.
        if (!client_loop || !client_loop->running() || client_loop == server.loop())
            continue;
        if (auto moved = server.move_to(client_loop, m_services.bounds.set_up); moved.ok())
            logger()->info("Server spostato sul loop del client condiviso.");
        else
            report(err, "Server error: " + moved.error().message);
    }
}

// An unset function means there is nothing to stop. A refusal is logged as a warning and an
// exception as an error, and the teardown goes on after either.
void ServerThread::stop_mount(const std::function<MountStopResult()>& stop_fn,
                              const char* done_text,
                              const char* failed_text,
                              const char* error_text)
{
    if (!stop_fn)
        return;
    try {
        const auto result = stop_fn();
        if (result.ok)
            logger()->info("{}: {}", done_text, result.message);
        else
            logger()->warn("{}: {}", failed_text, result.message);
    } catch (const std::exception& e) {
        logger()->error("{}: {}", error_text, e.what());
    }
}

void ServerThread::run_hooks(const std::vector<std::function<void()>>& hooks, const char* failure_text)
{
    // Each hook has its own try block, so a failing one does not keep the rest from running.
    for (const auto& hook : hooks) {
        try {
            hook();
        } catch (const std::exception& e) {
            logger()->debug("{}: {}", failure_text, e.what());
        }
    }
}

void ServerThread::stop_sequence(streaming::http::HttpServer& server, const streaming::http::AppHooks& hooks)
{
    // The mounts read the drive through this server, so they go before the listener.
    stop_mount(m_services.stop_fuse_mount,
               "Cleanup mount FUSE",
               "Cleanup mount FUSE non completato",
               "Error during FUSE mount cleanup");
    stop_mount(m_services.stop_rclone_mount,
               "Cleanup mount WebDAV",
               "Cleanup mount WebDAV non completato",
               "Error during WebDAV mount cleanup");
    try {
        if (auto closed = m_services.stream_side->close_on_client_loop(); !closed.ok())
            logger()->error("Error during stream bot pool cleanup: {}", closed.error().message);
    } catch (const std::exception& e) {
        logger()->error("Error during stream bot pool cleanup: {}", e.what());
    }
    try {
        if (auto stopped = server.stop(m_services.bounds.connections_grace); !stopped.ok())
            logger()->error("Error during runner cleanup: {}", stopped.error().message);
    } catch (const std::exception& e) {
        logger()->error("Error during runner cleanup: {}", e.what());
    }
    // Comes after the listener's stop, so the modules are still in place while it winds down.
    run_hooks(hooks.on_cleanup, "Chiusura di un modulo del server non riuscita");
    report(info, "Server stopped");
}

// Blocks until run() has returned, so it must be called from another thread. Calling it again, or
// before a start, returns without waiting.
void ServerThread::stop()
{
    // Said before the thread is woken, so it always precedes the thread's own "Server stopped".
    if (isRunning()) {
        logger()->info("Stopping HTTP server...");
        Q_EMIT log_signal(QStringLiteral("Stopping HTTP server..."));
    }
    {
        // Setting the flag under the mutex keeps the wake-up from falling between a waiter's test
        // and its sleep, where it would be lost.
        std::lock_guard lock(m_mutex);
        m_stop_requested = true;
    }
    m_wake.notify_all();
    wait();
}

std::optional<std::uint16_t> ServerThread::listening_port() const
{
    std::lock_guard lock(m_mutex);
    return m_port;
}

std::shared_ptr<qv::Loop> ServerThread::serving_loop() const
{
    std::shared_ptr<streaming::http::HttpServer> server;
    {
        std::lock_guard lock(m_mutex);
        // The copy keeps the server alive if run() lets go of it meanwhile, and loop() is called
        // without holding the mutex.
        server = m_server;
    }
    return server ? server->loop() : nullptr;
}

} // namespace qv::shell
