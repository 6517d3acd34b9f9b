#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace mtproto::sim {

class Server;

/// The simulated Telegram's Bot API: plain HTTP on loopback, /bot<token>/<method>, for the same bots as
/// MTProto. getUpdates long-polls on the server's clock; the store's switches turn drafts and rich
/// messages on for every running face at once.
/// Thread: made, started and stopped on any thread; its connections run on the executor handed in.
class BotApiFace
{
public:
    BotApiFace(boost::asio::any_io_executor executor,
               std::shared_ptr<Server> server,
               boost::asio::ip::tcp::endpoint endpoint);
    ~BotApiFace();
    BotApiFace(const BotApiFace&) = delete;
    BotApiFace& operator=(const BotApiFace&) = delete;

    /// Binds and starts accepting; an error names the address that could not be bound.
    [[nodiscard]] qv::Result<void> start();
    /// Closes the listener and every connection; a long poll ends unanswered.
    void stop();

    [[nodiscard]] std::uint16_t port() const;
    /// How many requests for `method` reached the face (any token, any answer).
    [[nodiscard]] std::size_t requests(std::string_view method) const;
    /// "http://127.0.0.1:<port>", the base URL of botapi::Config.
    [[nodiscard]] std::string base_url() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace mtproto::sim
