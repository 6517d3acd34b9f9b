#include "support/mt_loopback.h"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "mtproto/tl/layer.h"

namespace qv::test {

namespace asio = boost::asio;
namespace net = mtproto::net;

struct MtLoopback::Handler final : net::RequestHandler
{
    Handle handle_fn;
    std::vector<net::ServerRequest> seen;

    asio::awaitable<net::ServerAnswer> handle(const net::ServerRequest& request,
                                              std::shared_ptr<net::ServerSession> session) override
    {
        seen.push_back(request);
        if (handle_fn)
            co_return co_await handle_fn(request, std::move(session));
        co_return default_answer(request, *session);
    }

    static net::ServerAnswer default_answer(const net::ServerRequest& request,
                                            const net::ServerSession& session)
    {
        if (!request.query.is("help.getNearestDc"))
            return net::ServerAnswer::error(400, "METHOD_INVALID");
        mtproto::tl::Object dc = mtproto::tl::layer().make("nearestDc");
        dc.set("country", "IT").set("this_dc", session.dc_id()).set("nearest_dc", session.dc_id());
        return net::ServerAnswer::value(std::move(dc));
    }
};

MtLoopback::MtLoopback(net::ServerOptions options)
    : m_options(std::move(options))
    , m_handler(std::make_unique<Handler>())
    , m_server(std::make_unique<net::MtprotoServer>(
          m_ioc.get_executor(), m_options, server_key(), m_keys, *m_handler, system_clock()))
{
    const auto started = m_server->start();
    if (!started.ok())
        ADD_FAILURE() << started.error().message;
}

asio::awaitable<void> MtLoopback::restart()
{
    co_await m_server->stop();
    m_server = std::make_unique<net::MtprotoServer>(
        m_ioc.get_executor(), m_options, server_key(), m_keys, *m_handler, system_clock());
    const auto started = m_server->start();
    if (!started.ok())
        ADD_FAILURE() << started.error().message;
}

MtLoopback::~MtLoopback() = default;

const net::RsaPrivateKey& MtLoopback::server_key()
{
    static const net::RsaPrivateKey key = net::RsaPrivateKey::generate(2048).value();
    return key;
}

std::uint16_t MtLoopback::port() const
{
    return m_server->port();
}

net::ClientSessionOptions MtLoopback::client_options(net::Framing framing, bool obfuscated) const
{
    net::ClientSessionOptions o;
    o.host = "127.0.0.1";
    o.port = port();
    o.framing = framing;
    o.obfuscated = obfuscated;
    o.server_keys = {server_key().public_key()};
    o.profile = {12345, "Quiverly Desktop", "Linux 6.1", "Quiverly Desktop 1.3", "it", "", "it"};
    o.request_timeout = std::chrono::seconds(10);
    o.connect_timeout = std::chrono::seconds(10);
    o.retry_delay = std::chrono::milliseconds(50);
    o.label = "loopback";
    return o;
}

void MtLoopback::set_handler(Handle handle)
{
    m_handler->handle_fn = std::move(handle);
}

const std::vector<net::ServerRequest>& MtLoopback::requests() const
{
    return m_handler->seen;
}

std::size_t MtLoopback::calls(std::string_view name) const
{
    std::size_t n = 0;
    for (const auto& r : m_handler->seen)
        n += r.query.name() == name ? 1 : 0;
    return n;
}

void MtLoopback::run(std::function<asio::awaitable<void>()> body, std::chrono::seconds bound)
{
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(
        m_ioc,
        [this, body = std::move(body)]() -> asio::awaitable<void> {
            std::exception_ptr inner;
            try {
                co_await body();
            } catch (...) {
                inner = std::current_exception();
            }
            co_await m_server->stop();
            if (inner)
                std::rethrow_exception(inner);
        },
        [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done && std::chrono::steady_clock::now() < deadline)
        m_ioc.run_for(std::chrono::milliseconds(100));
    if (!done)
        ADD_FAILURE() << "the loopback run did not finish within " << bound.count() << " s";
    m_ioc.restart();
    if (failure)
        std::rethrow_exception(failure);
}

mtproto::tl::Object nearest_dc_call()
{
    return mtproto::tl::layer().make("help.getNearestDc");
}

} // namespace qv::test
