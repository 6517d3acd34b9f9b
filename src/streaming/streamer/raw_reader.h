#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/async_primitives.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "streaming/streamer/fair_turns.h"
#include "streaming/streamer/raw_plan.h"

namespace qv {
class Clock;
}

namespace qv::identities::scheduler {
class AsyncBotRuntime;
}

namespace qv::streaming {

/// Called after a slow request with (elapsed seconds, offset, limit).
using RawSlowCallback = std::function<void(double elapsed, std::int64_t offset, std::int64_t limit)>;

struct RawReaderOptions
{
    std::string label = "client";  // logs and runtime records
    int tcp_connections = 2;       // accepted, not used: always MAX_INFLIGHT_REQUESTS_PER_BOT
    double request_timeout = 18.0; // seconds on the wire; 0: 18.0; at least 3.0
    double slow_log_seconds = 2.0; // 0: 2.0; at least 0.5
    RawSlowCallback slow_callback;
    /// Requests of the client on the wire at once (its turns), 1..8; 0: MAX_INFLIGHT_REQUESTS_PER_BOT.
    int inflight_requests = 0;
    /// The longest a request waits for its turn before it is answered StreamBusy; 0: 10 s.
    double turn_wait_seconds = 0;
};

/// Who a request is for, so the client's turns go round its askers (a stream session's key, or a range of
/// its own), and whether a flood wait goes back to the caller at once instead of being slept: a caller
/// with other bots at hand moves the request to one of them (the wait is still kept for the client's
/// later requests, and reported).
struct RawTurn
{
    std::string owner;
    bool hand_off_floods = false;
    /// The first request of a range the player waits on (a seek, a new file): it goes first in the turns
    /// even when the owner's earlier range ended a moment ago.
    bool starts = false;
};

struct RawReaderServices
{
    qv::Clock* clock = nullptr; // empty: the system clock
    /// Where flood waits are reported (record_exception, on its runner): the scheduler turns each into a
    /// flood event and a cooldown of the identity. Empty: nothing is reported.
    std::shared_ptr<identities::scheduler::AsyncBotRuntime> scheduler;
    /// Shared with the other clients' readers of the same players (FairTurns); empty: this reader's own.
    std::shared_ptr<TurnLedger> turn_ledger;
};

class RawRangeCursor;

/// Fast reads of a Telegram document for one client (a bot or the user account): aligned upload.getFile
/// requests on a media connection of the document's DC, a bounded number of the client's requests on the
/// wire at a time, taken in fair turns by their owners (FairTurns),
/// flood waits kept for every range of the client and reported, transient failures retried on a new
/// connection; a cancelled request leaves its connection to the next one. The client is not owned and
/// never disconnected here; it must outlive the reader.
/// Thread: the client's executor. Shared by every range of the client, so it is held by shared_ptr
/// (iter_range's requests keep it alive).
class TelegramRawGetFileReader final : public std::enable_shared_from_this<TelegramRawGetFileReader>
{
public:
    explicit TelegramRawGetFileReader(mtproto::Client& client);
    TelegramRawGetFileReader(mtproto::Client& client, RawReaderOptions options, RawReaderServices services);
    TelegramRawGetFileReader(const TelegramRawGetFileReader&) = delete;
    TelegramRawGetFileReader& operator=(const TelegramRawGetFileReader&) = delete;

    [[nodiscard]] const std::string& label() const { return m_label; }

    /// The client's executor, where the reader runs.
    [[nodiscard]] boost::asio::any_io_executor executor() const { return m_client.executor(); }

    [[nodiscard]] int tcp_connections() const { return MAX_INFLIGHT_REQUESTS_PER_BOT; }

    /// The client's request turns (tests, metrics).
    [[nodiscard]] const FairTurns& turns() const { return m_turns; }

    /// A caller that will send a request through this reader says so before its request reaches the
    /// turns, and again once it ended: ranges choosing a bot at the same moment then see each other.
    void claim() { ++m_claims; }

    void unclaim() { m_claims = m_claims > 0 ? m_claims - 1 : 0; }

    /// The requests given to this client and not yet answered: the larger of the claims and what its
    /// turns hold or queue (requests that made no claim included).
    [[nodiscard]] std::size_t load() const
    {
        return std::max(m_claims, m_turns.in_use() + m_turns.waiting());
    }

    [[nodiscard]] double request_timeout() const { return m_request_timeout; }

    [[nodiscard]] double slow_log_seconds() const { return m_slow_log_seconds; }

    /// The channel of the range being read, for runtime records only; the last writer wins.
    void set_channel_id(std::string channel_id) { m_channel_id = std::move(channel_id); }

    [[nodiscard]] const std::string& channel_id() const { return m_channel_id; }

    /// The bytes of the inclusive range [start, end] in order (the hybrid plan with the default sizes), the
    /// next request on the wire while the consumer handles a block. `chunk_size` and `read_ahead` are
    /// accepted and not used. Throws RawGetFileUnavailable for an invalid range.
    [[nodiscard]] std::unique_ptr<RawRangeCursor> iter_range(mtproto::FileLocation location,
                                                             int dc_id,
                                                             std::int64_t file_size,
                                                             std::int64_t start,
                                                             std::int64_t end,
                                                             std::int64_t chunk_size,
                                                             int read_ahead);
    [[nodiscard]] std::unique_ptr<RawRangeCursor> iter_range(mtproto::FileLocation location,
                                                             int dc_id,
                                                             std::int64_t file_size,
                                                             std::int64_t start,
                                                             std::int64_t end);

    /// The raw answer of one request on `dc_id` (0: the session's home DC), with up to 4 attempts. Its turn
    /// waits at most the turn wait (then StreamBusy); with `turn.hand_off_floods` a flood wait is thrown
    /// at once (FLOOD_WAIT with the seconds left), else slept once: a second flood wait of the same request
    /// is thrown.
    mtproto::Task<mtproto::SharedBytes>
    get_file_chunk(mtproto::FileLocation location, int dc_id, std::int64_t offset, std::int64_t limit);
    mtproto::Task<mtproto::SharedBytes> get_file_chunk(
        mtproto::FileLocation location, int dc_id, std::int64_t offset, std::int64_t limit, RawTurn turn);
    /// The range's bytes of one planned request.
    mtproto::Task<mtproto::SharedBytes>
    fetch_trimmed(mtproto::FileLocation location, int dc_id, RawChunkRequest request);
    /// Disconnects every media connection; the next request opens new ones.
    mtproto::Task<void> close();

private:
    using Sender = std::shared_ptr<mtproto::MediaConnection>;

    mtproto::Task<Sender> lease_media_sender(int dc_id);
    mtproto::Task<Sender> build_media_sender(int dc_id);
    mtproto::Task<void> discard_sender(int dc_id, Sender sender);
    [[nodiscard]] nlohmann::json runtime_actor() const;
    /// FLOOD_WAIT with the seconds left of the client's flood deadline.
    [[nodiscard]] mtproto::RpcError flood_left() const;
    mtproto::Task<void> record_runtime_exception(
        mtproto::RpcError error, int dc_id, std::int64_t offset, std::int64_t limit, int attempt);
    void after_slow_request(double elapsed, int dc_id, std::int64_t offset, std::int64_t limit);

    mtproto::Client& m_client;
    qv::Clock& m_clock;
    std::string m_label;
    double m_request_timeout, m_slow_log_seconds;
    RawSlowCallback m_slow_callback;
    RawReaderServices m_services;
    std::map<int, std::vector<Sender>> m_senders;
    std::map<int, std::size_t> m_round_robin;
    qv::AsyncMutex m_media_lock;
    FairTurns m_turns;
    std::size_t m_claims = 0;
    std::chrono::steady_clock::duration m_turn_wait;
    std::chrono::steady_clock::time_point m_flood_deadline{};
    std::string m_channel_id;
};

/// A range being read: next() gives its blocks in order (empty ones are skipped), nullopt at the end; a
/// failure ends it with that error. Closing (or destroying) it cancels the request still outstanding.
/// Thread: the client's executor.
class RawRangeCursor final : public mtproto::ByteCursor
{
public:
    RawRangeCursor(std::shared_ptr<TelegramRawGetFileReader> reader,
                   mtproto::FileLocation location,
                   int dc_id,
                   RawStreamPlan plan);
    ~RawRangeCursor() override;
    RawRangeCursor(const RawRangeCursor&) = delete;
    RawRangeCursor& operator=(const RawRangeCursor&) = delete;

    [[nodiscard]] const RawStreamPlan& plan() const { return m_plan; }

    mtproto::Task<std::optional<mtproto::Bytes>> next() override;
    /// Cancels the outstanding request and waits for it to end.
    mtproto::Task<void> close();

    struct Pending;

private:
    void start(std::size_t index);

    std::shared_ptr<TelegramRawGetFileReader> m_reader;
    mtproto::FileLocation m_location;
    int m_dc_id;
    RawStreamPlan m_plan;
    std::size_t m_next = 0; // the plan position next() yields
    std::shared_ptr<Pending> m_pending;
    bool m_done = false;
};

} // namespace qv::streaming
