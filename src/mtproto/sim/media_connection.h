#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async_primitives.h"
#include "mtproto/client.h"
#include "mtproto/sim/detail/connection.h"
#include "mtproto/sim/server.h"

namespace mtproto::sim {

/// A connection of one account to one DC for file parts: its own key (the session's on the home DC, a fresh
/// one authorised by an exported authorisation elsewhere), its own latency lane, one request at a time, no
/// retries. Thread: the executor of the client that opened it.
class SimMediaConnection final : public MediaConnection
{
public:
    /// `caller` carries the key this connection presents; `init_timeout` bounds its first request.
    SimMediaConnection(std::shared_ptr<Server> server,
                       Caller caller,
                       DcOption endpoint,
                       std::chrono::milliseconds init_timeout);

    /// The first request: auth.importAuthorization with `exported`, or help.getConfig on the home DC.
    Task<void> open(std::optional<ExportedAuthorization> exported);

    [[nodiscard]] int dc_id() const override { return m_endpoint.id; }

    [[nodiscard]] std::string endpoint() const override;

    [[nodiscard]] bool media_only() const override { return m_endpoint.media_only; }

    /// Its connection id in the call log.
    [[nodiscard]] std::uint64_t id() const { return m_id; }

    /// A window of the blob (see Server::get_file).
    Task<SharedBytes> get_file_part(FileLocation location,
                                    std::int64_t offset,
                                    std::int32_t limit,
                                    std::chrono::milliseconds timeout,
                                    GetFileOptions options) override;
    Task<void> close() override;

private:
    std::shared_ptr<Server> m_server;
    Caller m_caller;
    DcOption m_endpoint;
    std::chrono::milliseconds m_init_timeout;
    std::uint64_t m_id;
    Wire m_wire;
    qv::AsyncMutex m_turn;
    qv::AsyncEvent m_closing; // fails the request on the wire
    bool m_closed = false;
};

} // namespace mtproto::sim
