#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/net/server.h"
#include "mtproto/sim/server.h"

namespace qv {
class BlockingRunner;
}

namespace mtproto::sim::wire {

/// Where a DC of the wire front end listens (its entry in the address table and in help.getConfig).
struct DcAddress
{
    int dc_id = 0;
    std::string ip;
    int port = 0;
};

/// Answers the TL calls of one simulated DC with the sim::Server operations the in-process client calls,
/// so both faces meet one set of rules. Store work runs on `runner`, never on the server's executor; the
/// simulator's faults and call log apply as they do in process. A method the simulator does not serve gets
/// 400 METHOD_INVALID.
class WireHandler final : public qv::mtproto::net::RequestHandler
{
public:
    /// `table` (every DC's address, for help.getConfig) must outlive the handler.
    WireHandler(std::shared_ptr<Server> server,
                qv::BlockingRunner& runner,
                int dc_id,
                const std::vector<DcAddress>& table);
    ~WireHandler() override;

    boost::asio::awaitable<qv::mtproto::net::ServerAnswer>
    handle(const qv::mtproto::net::ServerRequest& request,
           std::shared_ptr<qv::mtproto::net::ServerSession> session) override;
    void session_closed(qv::mtproto::net::ServerSession& session) override;

    /// The methods served, by TL name.
    [[nodiscard]] static std::vector<std::string> methods();

    struct Call;
    struct Feed;

private:
    struct Peer;
    boost::asio::awaitable<void> start_feed(Peer& peer,
                                            const Caller& caller,
                                            std::int64_t account_id,
                                            const std::shared_ptr<qv::mtproto::net::ServerSession>& session);
    boost::asio::awaitable<Caller> caller_for(const qv::mtproto::net::ServerRequest& request,
                                              qv::mtproto::net::ServerSession& session);
    /// Acts out a fault on the wire: the answer it stands for (an RPC error, or one that no client will
    /// read once the connection is gone), or nullopt when the call goes on (a delay).
    boost::asio::awaitable<std::optional<qv::mtproto::net::ServerAnswer>>
    act_out(const Action& action, const std::string& method, qv::mtproto::net::ServerSession& session);

    std::shared_ptr<Server> m_server;
    qv::BlockingRunner& m_runner;
    const int m_dc_id;
    const std::vector<DcAddress>& m_table;
    std::map<const qv::mtproto::net::ServerSession*, std::unique_ptr<Peer>> m_peers;
};

} // namespace mtproto::sim::wire
