#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "shell/server_thread.h"
#include "streaming/streamer/stream_limits.h"

namespace mtproto {
class ClientFactory;
} // namespace mtproto

namespace qv {
class Loop;
} // namespace qv

namespace qv::streaming {
class StreamEventPort;
class StreamEventSink;
class StreamSide;

namespace http {
class Config;
} // namespace http
} // namespace qv::streaming

namespace qv::shell {

/// The local streaming server as every program that serves streams builds it (the application and the
/// stream harness): a worker pool for the routes' and the scheduler's blocking work, the bot scheduler on
/// the data root's bot_access.db, the stream side (stream bot pool and range streamer on the user's client
/// once it is handed over), the server's addresses, and the route groups of each server thread.
/// Thread: construct, make threads and destroy on one thread (the GUI thread in the application); the
/// stream side and the configuration follow their own rules.
class StreamServer final
{
public:
    struct Options
    {
        /// The stream bots' clients (session files under the data root); empty: no stream side is built.
        std::shared_ptr<mtproto::ClientFactory> bot_clients;
        /// The server's addresses; empty: read from the settings and the environment.
        std::shared_ptr<streaming::http::Config> config;
        /// Bot sessions and ban videos; empty: the process's data root and the working directory.
        std::filesystem::path data_root;
        /// Where the streams report that they started, progressed and stopped (the server page's cards):
        /// the range streamer, the WebDAV share and the FUSE bridge; empty: nowhere.
        std::shared_ptr<streaming::StreamEventPort> events;
        /// Where viewing statistics go; empty: none are recorded.
        std::shared_ptr<streaming::StreamEventSink> statistics;
        /// The account's loop for the server thread; empty: identities::shared_loop.
        std::function<std::shared_ptr<qv::Loop>()> account_loop;
        ServerThread::Bounds bounds;
        /// The streamer's bot counts; the application keeps the defaults (measurements may raise them).
        streaming::StreamLimits limits;
    };

    explicit StreamServer(Options options);
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    [[nodiscard]] const std::shared_ptr<streaming::StreamSide>& side() const;
    [[nodiscard]] const std::shared_ptr<streaming::http::Config>& config() const;

    /// A server thread over this side and configuration, with fresh route groups; not started. A finished
    /// thread is not started again: each start makes a new one.
    [[nodiscard]] std::unique_ptr<ServerThread> make_thread(QObject* parent = nullptr) const;

    struct Services;

private:
    std::unique_ptr<Services> m_services;
};

} // namespace qv::shell
