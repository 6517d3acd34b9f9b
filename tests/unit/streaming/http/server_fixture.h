#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>

#include "base/clock.h"
#include "base/loop.h"
#include "streaming/http/http_server.h"

namespace qv::streaming::http {

/// A server on a loop of its own, listening on a free loopback port.
class ServerFixture
{
public:
    explicit ServerFixture(std::shared_ptr<const Router> router, ServerOptions options = {})
        : m_server(std::move(router), options, qv::system_clock())
    {
        m_loop->start();
        auto bound = m_server.listen(m_loop, "127.0.0.1", 0, std::chrono::seconds(10));
        if (!bound.ok())
            throw std::runtime_error(bound.error().message);
        port = bound.value().port();
    }

    ~ServerFixture() { (void)m_server.stop(std::chrono::milliseconds(0)); }

    HttpServer& server() { return m_server; }

    std::shared_ptr<Loop> loop() { return m_loop; }

    std::uint16_t port = 0;

private:
    std::shared_ptr<Loop> m_loop = std::make_shared<Loop>("http-test");
    HttpServer m_server;
};

} // namespace qv::streaming::http
