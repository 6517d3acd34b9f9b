#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "mtproto/net/rsa.h"
#include "mtproto/net/server.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/wire/handler.h"
#include "mtproto/sim/wire/layers.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv

namespace mtproto::sim::wire {

struct WireOptions
{
    std::string address = "127.0.0.1"; // loopback unless the caller names another address
    int first_port = 24001;            // DC n listens on first_port + n - 1; 0: any free ports
    int dc_count = 5;
    qv::mtproto::net::ServerOptions
        engine; // time-outs and caps of every listener (address, port, DC set here)
    /// API layers spoken besides the front end's own (null: its own for every client).
    std::shared_ptr<const Layers> layers;
};

/// The simulated Telegram on the wire: one MTProto listener per simulated DC, each answering with the
/// sim::Server operations, and the agreed keys kept in the store. Thread: its executor (start and stop
/// there); the server, key and runner must outlive it.
class WireServer final
{
public:
    WireServer(boost::asio::any_io_executor executor,
               std::shared_ptr<Server> server,
               const qv::mtproto::net::RsaPrivateKey& key,
               qv::BlockingRunner& runner,
               WireOptions options);
    ~WireServer();
    WireServer(const WireServer&) = delete;
    WireServer& operator=(const WireServer&) = delete;

    /// Binds every DC; an error names the address that could not be bound (and nothing stays bound).
    [[nodiscard]] qv::Result<void> start();
    boost::asio::awaitable<void> stop();

    /// Where each DC listens, DC 1 first.
    [[nodiscard]] const std::vector<DcAddress>& table() const { return m_table; }

    /// QUIVERLY_MTPROTO_DC_ADDRESSES for this table: "1=127.0.0.1:24001,2=127.0.0.1:24002,...".
    [[nodiscard]] std::string dc_addresses_setting() const;

    /// The engine of one DC, for its fault hooks (drop after packets, bad salt).
    [[nodiscard]] qv::mtproto::net::MtprotoServer& dc(int dc_id);

    /// Forgets a key and closes its connections: its client's next packet meets -404.
    boost::asio::awaitable<bool> revoke_key(std::int64_t wire_id);

private:
    struct Dc;
    boost::asio::any_io_executor m_executor;
    std::shared_ptr<Server> m_server;
    const qv::mtproto::net::RsaPrivateKey& m_key;
    qv::BlockingRunner& m_runner;
    WireOptions m_options;
    std::vector<DcAddress> m_table;
    std::vector<std::unique_ptr<Dc>> m_dcs;
};

} // namespace mtproto::sim::wire
