#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "mtproto/net/client_session.h"
#include "mtproto/net/server.h"

namespace qv::test {

/// The server half of MTProto on 127.0.0.1 with a scripted handler, and the client options that reach it.
/// Everything runs on one io_context driven by run(). Thread: the test's thread only.
class MtLoopback final
{
public:
    using Handle = std::function<boost::asio::awaitable<mtproto::net::ServerAnswer>(
        const mtproto::net::ServerRequest&, std::shared_ptr<mtproto::net::ServerSession>)>;

    explicit MtLoopback(mtproto::net::ServerOptions options = {});
    ~MtLoopback();

    /// The server's RSA key: made once per test program.
    [[nodiscard]] static const mtproto::net::RsaPrivateKey& server_key();

    [[nodiscard]] boost::asio::io_context& context() { return m_ioc; }

    [[nodiscard]] mtproto::net::MtprotoServer& server() { return *m_server; }

    [[nodiscard]] mtproto::net::MemoryAuthKeyStore& keys() { return m_keys; }

    [[nodiscard]] std::uint16_t port() const;

    /// Options of a client of this server (short time-outs, fast retries).
    [[nodiscard]] mtproto::net::ClientSessionOptions
    client_options(mtproto::net::Framing framing = mtproto::net::Framing::padded_intermediate,
                   bool obfuscated = true) const;

    /// Replaces the handler. By default help.getNearestDc answers nearestDc{"IT", this DC, this DC} and
    /// every other call METHOD_INVALID.
    void set_handler(Handle handle);
    /// Every request the handler saw, in order.
    [[nodiscard]] const std::vector<mtproto::net::ServerRequest>& requests() const;
    [[nodiscard]] std::size_t calls(std::string_view name) const;

    /// Stops the server and starts a new one with the same options, key store and handler (on a new port),
    /// as a restarted server process would. From inside `run`.
    boost::asio::awaitable<void> restart();

    /// Runs `body` on the loop until it ends (at most `bound` of real time; then the test fails), then
    /// stops the server. Rethrows what the body threw.
    void run(std::function<boost::asio::awaitable<void>()> body,
             std::chrono::seconds bound = std::chrono::seconds(60));

private:
    struct Handler;
    boost::asio::io_context m_ioc;
    mtproto::net::MemoryAuthKeyStore m_keys;
    const mtproto::net::ServerOptions m_options;
    const std::unique_ptr<Handler> m_handler;
    std::unique_ptr<mtproto::net::MtprotoServer> m_server;
};

/// help.getNearestDc, the call the loopback tests make.
[[nodiscard]] mtproto::tl::Object nearest_dc_call();

} // namespace qv::test
