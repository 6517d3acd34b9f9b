#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace qv {
class Clock;
class Loop;
} // namespace qv

namespace qv::streaming::http {

class PublicHosts;
class Router;

inline constexpr std::size_t kHeaderLimit = 32768;        // request line and header fields together
inline constexpr std::uint64_t kDefaultBodyLimit = 65536; // bodies of routes that declare no limit
inline constexpr std::uint64_t kBodyLimit = 30000000;     // the largest body a route may declare
inline constexpr std::size_t kIoThreads = 4;
inline constexpr std::size_t kMaxConnections = 4096;      // also bounded by the descriptors we may open
inline constexpr std::size_t kMaxConnectionsPerPeer = 64; // of each address other than loopback
inline constexpr std::size_t kLoopbackReserve = 64;       // of the total, kept for this machine's players
/// Connections of one address (loopback included) that have begun a request whose head is not complete:
/// a client that sends heads a byte at a time holds no more places than this.
inline constexpr std::size_t kMaxHeadsPerPeer = 32;

struct ServerOptions
{
    std::size_t header_limit = kHeaderLimit;
    /// Bodies of routes that declare no limit of their own (Router::add); a larger declared or sent body
    /// gets 413 before its handler runs, and the connection closes.
    std::uint64_t body_limit = kDefaultBodyLimit;
    std::chrono::seconds head_timeout{5};        // from a request's first byte (a new connection's accept)
                                                 // to the end of its head; at most header_timeout
    std::chrono::seconds header_timeout{15};     // from the end of the head to the end of the body
    std::chrono::seconds keep_alive_timeout{75}; // waiting for the first byte of the next request
    std::chrono::seconds write_timeout{60};      // one response write
    /// Loops of the server's own that do the connections' socket work (reading requests, writing
    /// answers), so the bytes of many players are not all copied by the loop the handlers run on.
    /// 0: everything on that loop.
    std::size_t io_threads = kIoThreads;
    /// Open connections at most, in total (further bounded by the process's descriptor limit), per
    /// address other than loopback, and how many of the total only loopback peers may take. A connection
    /// beyond them first makes room by closing the longest-waiting connection that has no request under
    /// way, else the oldest one still sending a request's head; when there is none it is answered 503
    /// and closed.
    std::size_t max_connections = kMaxConnections;
    std::size_t max_connections_per_peer = kMaxConnectionsPerPeer;
    std::size_t loopback_reserve = kLoopbackReserve;
    /// Beyond this many connections of one address sending a head at once, the oldest of them is closed.
    std::size_t max_heads_per_peer = kMaxHeadsPerPeer;
    /// The public names requests may give as their Host besides this machine's own; null: none.
    std::shared_ptr<const PublicHosts> public_hosts;
};

/// The local HTTP server: keep-alive, limits answered before routing (431 header, 413 body, 400 malformed
/// or smuggling-shaped framing, 421 a Host that is not this server's), then the router. The listener and
/// every route handler run on the event loop it listens from (the user client's loop); each accepted
/// connection is served by one of the server's I/O loops in turn
/// (`ServerOptions::io_threads`), which reads its requests and writes its answers, the handlers' streamed
/// writes included. The listener can move to another loop without closing the port; connections accepted
/// before the move finish the response they are writing and close.
/// Thread: call listen, move_to and stop from a thread that runs none of the loops involved.
/// Owns: its I/O loops (started by the first listen, joined by stop).
class HttpServer final
{
public:
    /// The first server of the process raises its soft descriptor limit to the hard one; the connection
    /// limit follows what the process may open.
    HttpServer(std::shared_ptr<const Router> router, ServerOptions options, Clock& clock);
    ~HttpServer(); // stop() with no grace
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds `address`:`port` (0: any free port) and starts accepting on `loop`. Waits at most `bound`.
    /// Logs a WARNING when the address is not a loopback one.
    [[nodiscard]] Result<boost::asio::ip::tcp::endpoint> listen(std::shared_ptr<Loop> loop,
                                                                const std::string& address,
                                                                std::uint16_t port,
                                                                std::chrono::milliseconds bound);

    /// Hands the listening socket to `loop`; no effect when it already listens there or is not listening.
    [[nodiscard]] Result<void> move_to(std::shared_ptr<Loop> loop, std::chrono::milliseconds bound);

    /// Closes the listener; connections still writing a response get `grace`, then they are closed.
    /// Idempotent. An error when a loop did not finish the clean-up within its bound.
    Result<void> stop(std::chrono::milliseconds grace);

    /// The loop that accepts connections now; null when not listening.
    [[nodiscard]] std::shared_ptr<Loop> loop() const;
    [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> local_endpoint() const;

    struct Shared;
    struct Site;

private:
    struct Placement
    {
        std::shared_ptr<Site> site;
        std::shared_ptr<Loop> loop;
    };

    const std::shared_ptr<Shared> m_shared;
    mutable std::mutex m_mutex;
    std::vector<Placement> m_sites; // the last one listens; earlier ones only finish their connections
    std::vector<std::shared_ptr<Loop>> m_io_loops;
    std::optional<boost::asio::ip::tcp::endpoint> m_endpoint;
};

} // namespace qv::streaming::http
