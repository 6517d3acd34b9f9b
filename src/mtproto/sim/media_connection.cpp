/*
 * Runs one extra connection of an account to a simulated DC, used to fetch file parts. open()
 * sends the connection's first request through call_once(); after that, get_file_part() calls
 * queue on m_turn and reach fetch_file_part() one at a time. m_closed and m_closing carry the
 * shutdown between them: the flag turns away new and queued calls, the event reaches the request
 * that is already running.
 */
#include "mtproto/sim/media_connection.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace mtproto::sim {

// m_wire is built from m_server, not from the moved-from parameter, so m_server must stay declared
// before m_wire in the class.
SimMediaConnection::SimMediaConnection(std::shared_ptr<Server> server,
                                       Caller caller,
                                       DcOption endpoint,
                                       std::chrono::milliseconds init_timeout)
    : m_server(std::move(server))
    , m_caller(std::move(caller))
    , m_endpoint(std::move(endpoint))
    , m_init_timeout(init_timeout)
    , m_id(next_connection_id())
    , m_wire(m_server->options().latency, m_server->clock())
{}

std::string SimMediaConnection::endpoint() const
{
    return m_endpoint.ip + ":" + std::to_string(m_endpoint.port);
}

Task<void> SimMediaConnection::open(std::optional<ExportedAuthorization> exported)
{
    // The handlers capture this copy of the shared pointer, so they keep the server alive by
    // themselves and don't reach through the connection object.
    auto server = m_server;
    const std::optional<int> no_part;
    if (exported) {
        auto handler = [server, auth = *exported](const Caller& c) {
            return server->import_authorization(c, auth.id, auth.bytes);
        };
        (void)co_await call_once(*server,
                                 m_wire,
                                 m_caller,
                                 m_id,
                                 "auth.importAuthorization",
                                 std::nullopt,
                                 handler,
                                 m_init_timeout,
                                 no_part);
    } else {
        auto handler = [server](const Caller& c) {
            return server->get_config(c);
        };
        (void)co_await call_once(
            *server, m_wire, m_caller, m_id, "help.getConfig", std::nullopt, handler, m_init_timeout, no_part);
    }
}

Task<SharedBytes> SimMediaConnection::get_file_part(FileLocation location,
                                                    std::int64_t offset,
                                                    std::int32_t limit,
                                                    std::chrono::milliseconds timeout,
                                                    GetFileOptions options)
{
    FilePartRequest request{std::move(location), offset, limit, options};
    if (m_closed)
        throw ClientError::disconnected();
    auto turn = co_await m_turn.lock();
    // Checked again because close() or a lost connection may have come while this call waited for
    // its turn.
    if (m_closed)
        throw ClientError::disconnected();
    try {
        auto answer = co_await fetch_file_part(
            m_server, m_wire, m_caller, m_id, std::move(request), timeout, &m_closing);
        if (!answer)
            throw ClientError::disconnected(); // closed while the request was on the wire
        co_return std::move(*answer);
    } catch (const ClientError& e) {
        // A dropped connection stays dropped: its owner opens a new one.
        if (e.errc() == ClientErrc::connection_lost || e.errc() == ClientErrc::connection_reset)
            m_closed = true;
        throw;
    }
}

Task<void> SimMediaConnection::close()
{
    // The flag is set before the event: when the running request ends and passes the turn on, the
    // next waiter finds m_closed set and leaves without a request.
    m_closed = true;
    m_closing.set();
    co_return;
}

} // namespace mtproto::sim
