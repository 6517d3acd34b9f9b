#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qv::test {

/// One HTTP response as a test sees it; status 0 when the connection ended without an answer.
struct HttpReply
{
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;

    [[nodiscard]] std::string header(const std::string& lower_name) const;
};

/// A loopback client connection to 127.0.0.1 for tests: raw bytes out, parsed responses in. It connects
/// from `from`, another loopback address (127.0.0.2 stands for a peer that is not this machine's player).
/// Every read waits at most the connection's bound.
class HttpTestConnection final
{
public:
    explicit HttpTestConnection(std::uint16_t port,
                                std::chrono::milliseconds bound = std::chrono::seconds(20),
                                std::string_view from = "127.0.0.1");
    ~HttpTestConnection();
    HttpTestConnection(const HttpTestConnection&) = delete;
    HttpTestConnection& operator=(const HttpTestConnection&) = delete;

    [[nodiscard]] bool connected() const;
    /// Writes everything it can; false once the peer stopped reading or closed.
    bool send(std::string_view bytes);
    /// Reads one response; `head` for the answer to a HEAD request (no body follows).
    [[nodiscard]] HttpReply read_reply(bool head = false);
    /// True when the server closed the connection (a read sees the end before any byte).
    [[nodiscard]] bool closed_by_peer();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// Connects, sends `raw` and reads one response.
[[nodiscard]] HttpReply http_exchange(std::uint16_t port, std::string_view raw, bool head = false);
/// A GET (or another method) of `target` with Connection: close.
[[nodiscard]] HttpReply
http_get(std::uint16_t port, std::string_view target, std::string_view method = "GET");

/// True when a TCP connection to 127.0.0.1:port is accepted (by the listener's backlog).
[[nodiscard]] bool can_connect(std::uint16_t port);

/// A client with a small receive buffer that sends `request`, reads nothing and leaves after `stay`, so most
/// of a large answer is still unsent when it goes (closing with unread bytes resets the connection).
/// False when it could not connect or send.
bool leave_without_reading(std::uint16_t port, std::string_view request, std::chrono::milliseconds stay);

} // namespace qv::test
