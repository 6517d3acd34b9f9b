#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "storage/settings/settings_store.h"
#include "streaming/stream_side_ports.h"

namespace qv {
class Clock;
class Loop;
} // namespace qv

namespace qv::streaming {

class StreamStatistics;

/// The warm-up switch: QUIVERLY_STREAM_BOT_WARMUP when it is set (even empty) decides; otherwise any extra
/// bot token in BOT_TOKENS (trimmed, non-empty, not the primary BOT_TOKEN) turns it on, else
/// STREAM_BOT_WARMUP decides. Settings that cannot be read now give on: the pool's warm-up then leaves its
/// bots as they are and synchronises once the document reads again.
[[nodiscard]] bool stream_bot_warmup_enabled(const storage::settings::SettingsSource& read_settings);

/// The stream objects every stream route and several subsystems share: the user's client, its loop, the
/// range streamer and the stream bot pool, plus the pending warm-up and the statistics switch.
/// Thread: the readers from any thread (a reader must cope with an empty value); set_shared_client,
/// rebuild_if_closed and close_on_client_loop from any thread but the client loop's own;
/// close_stream_bot_pool on the client loop.
class StreamSide final
{
public:
    struct Options
    {
        std::shared_ptr<StreamSideFactory> factory;
        storage::settings::SettingsSource settings;   // empty: read_config()
        std::chrono::milliseconds close_bound{10000}; // closing a pool and streamer on the loop
        qv::Clock* clock = nullptr;                   // empty: the system clock
        /// Follows the statistics switch; its running writes get their drain when the side closes.
        std::shared_ptr<StreamStatistics> statistics;
    };

    explicit StreamSide(Options options);
    ~StreamSide(); // cancels a pending warm-up
    StreamSide(const StreamSide&) = delete;
    StreamSide& operator=(const StreamSide&) = delete;

    /// The login hand-over: statistics on, the client and its loop stored, and a fresh pool and streamer.
    /// Objects of an earlier hand-over are closed on their loop first (their warm-up cancelled before),
    /// so their bot clients free session files and leases. Starts the pool's warm-up on the client loop
    /// when the switch is on. Failures are logged, never reported to the caller.
    void set_shared_client(std::shared_ptr<mtproto::Client> client, std::shared_ptr<Loop> client_loop);

    /// The stop of the stream side: statistics off, warm-up cancelled, streamer and pool closed, pool
    /// cleared (the client, its loop and the streamer keep their values). Runs on the client loop.
    boost::asio::awaitable<void> close_stream_bot_pool();

    /// close_stream_bot_pool() on the client loop, waiting at most the close bound. Without a running
    /// client loop, only switches statistics off and lets the objects go.
    [[nodiscard]] Result<void> close_on_client_loop();

    /// After close_stream_bot_pool, builds the stream side again on the client that is still there (a server
    /// started again without a new login). True when it rebuilt.
    bool rebuild_if_closed();

    [[nodiscard]] std::shared_ptr<mtproto::Client> shared_client() const;
    [[nodiscard]] std::shared_ptr<Loop> shared_client_loop() const;
    [[nodiscard]] std::shared_ptr<RangeStreamerPort> streamer() const;
    [[nodiscard]] std::shared_ptr<BotPoolPort> stream_bot_pool() const;
    [[nodiscard]] bool warm_up_pending() const;

    /// The viewing statistics the stream routes schedule into; null when this build records none.
    [[nodiscard]] std::shared_ptr<StreamStatistics> statistics() const { return m_options.statistics; }

    /// Whether stream statistics may be scheduled (on at start, after each hand-over; off once closed).
    [[nodiscard]] bool statistics_accepting() const;

    /// The pending warm-up run on the client loop (defined in the .cpp).
    struct WarmUp;

private:
    /// What a close takes away, under the lock: the warm-up, the streamer unless closed already (it is marked
    /// closed but keeps its value), the pool (cleared) and the loop they live on.
    struct Detached
    {
        std::shared_ptr<WarmUp> warm_up;
        std::shared_ptr<RangeStreamerPort> streamer;
        std::shared_ptr<BotPoolPort> pool;
        std::shared_ptr<Loop> loop;
    };

    [[nodiscard]] Detached detach_for_close();
    void hand_over(std::shared_ptr<mtproto::Client> client, std::shared_ptr<Loop> client_loop);
    void set_statistics_accepting(bool on);
    void start_warm_up(const std::shared_ptr<BotPoolPort>& pool, const std::shared_ptr<Loop>& loop);

    const Options m_options;
    qv::Clock& m_clock;
    std::mutex m_hand_over_mutex; // one hand-over, rebuild or close at a time

    mutable std::mutex m_mutex; // the objects below
    std::shared_ptr<mtproto::Client> m_client;
    std::shared_ptr<Loop> m_loop;
    std::shared_ptr<RangeStreamerPort> m_streamer;
    bool m_streamer_closed = false;
    std::shared_ptr<BotPoolPort> m_pool;
    std::shared_ptr<WarmUp> m_warm_up;

    mutable std::mutex m_statistics_mutex; // shared with the statistics scheduling
    bool m_statistics_accepting = true;
};

} // namespace qv::streaming
