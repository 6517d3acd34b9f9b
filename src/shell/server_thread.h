#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include <QObject>
#include <QString>
#include <QThread>

#include "base/logging.h"
#include "streaming/http/app_hooks.h"
#include "streaming/http/route_group.h"

namespace qv {
class Clock;
class Loop;
} // namespace qv

namespace qv::streaming {
class StreamSide;

namespace http {
class Config;
class HttpServer;
class PublicHosts;
} // namespace http
} // namespace qv::streaming

namespace qv::shell {

/// The outcome of stopping a mount (FUSE, rclone).
struct MountStopResult
{
    bool ok = true;
    std::string message;
};

/// Brings the local HTTP server up and takes it down. The server runs on the account's event loop (the
/// loop that owns the user's client, as the stream routes call it); while that loop is not there the
/// thread serves from a loop of its own and moves the listener to the client's loop at the hand-over.
/// Stops in order: FUSE mount, rclone mount, stream side (bounded), listener and connections (bounded), then
/// the run's clean-up hooks.
/// Thread: construct, start, stop and destroy on the GUI thread; a finished thread is not started again.
class ServerThread final : public QThread
{
    Q_OBJECT
public:
    struct Bounds
    {
        std::chrono::milliseconds account_loop_wait{10000}; // for the account loop to run before set-up
        std::chrono::milliseconds set_up{10000};
        std::chrono::milliseconds stream_side_close{10000};
        std::chrono::milliseconds connections_grace{5000}; // for running responses, then they are closed
        std::chrono::milliseconds poll{500};
    };

    struct Services
    {
        std::shared_ptr<streaming::StreamSide> stream_side;
        std::shared_ptr<streaming::http::Config> config;
        streaming::http::RouteGroups route_groups;
        std::function<std::shared_ptr<qv::Loop>()> account_loop; // empty: identities::shared_loop
        std::function<MountStopResult()> stop_fuse_mount;        // empty: no mount to stop
        std::function<MountStopResult()> stop_rclone_mount;      // empty: no mount to stop
        /// Attaches start and clean-up work to each run, on the server thread before the routes are built
        /// (the WebDAV share's setup_webdav_app); empty: none.
        std::function<void(streaming::http::AppHooks&)> setup_app;
        /// The names other machines reach the server by (hosts or URLs), which requests may give as their
        /// Host; read at the start and again every few seconds. Empty: the configuration's public address
        /// and base URL and the catalogue's public base.
        std::function<std::vector<std::string>()> public_hosts;
        qv::Clock* clock = nullptr;                              // empty: the system clock
        Bounds bounds;
    };

    explicit ServerThread(Services services, QObject* parent = nullptr);
    ~ServerThread() override; // stop()

    /// Asks the thread to stop and returns when it has finished (every step of the stop is bounded).
    void stop();

    /// The port the server listens on once set up.
    [[nodiscard]] std::optional<std::uint16_t> listening_port() const;
    /// The loop that accepts connections now; null before set-up and after the stop.
    [[nodiscard]] std::shared_ptr<qv::Loop> serving_loop() const;

Q_SIGNALS:
    void log_signal(const QString& text);

protected:
    void run() override;

private:
    void report(spdlog::level::level_enum level, const std::string& text);
    [[nodiscard]] std::shared_ptr<qv::Loop> wait_for_account_loop();
    [[nodiscard]] bool stop_requested() const;
    void idle(streaming::http::HttpServer& server, streaming::http::PublicHosts& public_hosts);
    [[nodiscard]] std::vector<std::string> public_hosts() const;
    void stop_sequence(streaming::http::HttpServer& server, const streaming::http::AppHooks& hooks);
    static void run_hooks(const std::vector<std::function<void()>>& hooks, const char* failure_text);
    void stop_mount(const std::function<MountStopResult()>& stop_fn,
                    const char* done_text,
                    const char* failed_text,
                    const char* error_text);

    const Services m_services;
    qv::Clock& m_clock;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop_requested = false;
    std::shared_ptr<streaming::http::HttpServer> m_server;
    std::optional<std::uint16_t> m_port;
};

} // namespace qv::shell
