#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/client.h"

namespace qv {
class Clock;
}

// How the main-account lane survives a dropped connection, a stalled transfer, a flood wait or a lost
// answer with the least done again: the retry loop around every send, its back-off, the reconnect, the
// lowering of part parallelism, the stall watchdog, endpoint racing, the clock check and the round-trip
// telemetry. Everything here runs on the lane's loop.
namespace qv::transfers::upload {

class UploadClient;
class UploadProgressWatchdog;
struct UploadTunables;

/// Whole seconds before the next attempt: RETRY_FLOOD_SLEEP per attempt (at most 300) for code 429 or
/// "HTTP code 429", else RETRY_SLEEP_BASE per attempt (at most 90).
[[nodiscard]] int retry_delay_for(const std::exception& error, int attempt, const UploadTunables& tunables);

/// The seconds of a FLOOD_WAIT (or FLOOD_PREMIUM_WAIT) refusal, else none.
[[nodiscard]] std::optional<int> flood_wait_seconds(const std::exception& error);

/// The longest flood wait the lane sleeps out; a longer one fails the transfer.
inline constexpr int kMaxFloodWaitSeconds = 3600;

/// The retry lines of one send path, by the kind of failure.
struct RetryLines
{
    std::string telegram; // "... dopo errore Telegram: {reason}"
    std::string data;     // "... dopo errore dati: {reason}"
    std::string net;      // "... dopo errore rete: {reason}"
};

/// The lane's state the retry machinery reads and changes. Thread: the lane's loop, except the flags.
struct LaneRetryEnv
{
    Clock* clock = nullptr;
    std::shared_ptr<UploadClient> client;
    const UploadTunables* tunables = nullptr;
    std::function<void(const std::string&)> log;
    std::function<void(const std::string&)> debug;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> pause = std::make_shared<std::atomic<bool>>(false);
    int part_blocks = 3;
    int retries = 0; // of the current job
    /// Runs a short task beside the transfer (the transport's disconnect), owned by the lane.
    std::function<void(mtproto::Task<void>)> spawn;
};

/// The retry machinery over one lane's state.
class LaneRetry
{
public:
    explicit LaneRetry(LaneRetryEnv& env)
        : m_env(env)
    {}

    /// Sleeps `duration` in slices of at most 0.25 s; UploadCanceled once the cancel flag is set.
    mtproto::Task<void> cancellable_sleep(std::chrono::milliseconds duration);
    /// Holds while the pause flag is set (0.05 s steps); UploadCanceled on a cancel.
    mtproto::Task<void> wait_while_paused();
    /// Logs the back-off line and sleeps retry_delay_for.
    mtproto::Task<void> sleep_before_retry(const std::exception& error, int attempt, const std::string& context);
    /// Lowers the client's part blocks for the next attempt: part_blocks - 1 after attempt 1, else 1.
    void stabilize_upload_parallelism_for_retry(int attempt, const std::string& context);
    /// Disconnects, waits 1 s and connects the lane's client again; the part blocks are restored.
    mtproto::Task<void> recover_client(const std::string& context);
    /// Aborts the running transfer: the client's cancel flag and a disconnect beside it.
    void interrupt_upload_transport(const std::string& context);

    /// `call` with a monitor that asks `watchdog` once a second and interrupts the transport when it
    /// fires; a fired watchdog turns the outcome into TelegramUploadDataLoss "Upload fermo su ...".
    mtproto::Task<mtproto::Message> run_with_stall_watchdog(UploadProgressWatchdog& watchdog,
                                                           const std::string& context,
                                                           std::function<mtproto::Task<mtproto::Message>()> call);
    /// The same with the texts of another lane: `lines.log` ({context}, {reason}) when the watchdog fires,
    /// `lines.error` ahead of " su <context>: <reason>" in the data-loss error.
    struct StallLines
    {
        std::string log;
        std::string error;
    };
    mtproto::Task<mtproto::Message> run_with_stall_watchdog(UploadProgressWatchdog& watchdog,
                                                           const std::string& context,
                                                           std::function<mtproto::Task<mtproto::Message>()> call,
                                                           StallLines lines);

    /// The message a failed attempt may have left in the channel: asked before a retry with the time the
    /// attempt began.
    using LandedProbe = std::function<mtproto::Task<std::optional<mtproto::Message>>(mtproto::SysTime since)>;

    /// Attempts 1..MAX_READ_RETRY of `attempt(a)` under the retry table; the message, or the error the
    /// loop stopped with. A FLOOD_WAIT is slept out (at most kMaxFloodWaitSeconds) without a reconnect.
    mtproto::Task<mtproto::Message> run_attempts(const std::string& context,
                                                const RetryLines& lines,
                                                std::function<mtproto::Task<mtproto::Message>(int)> attempt,
                                                LandedProbe landed = {});

private:
    /// The reconnect (when asked) and the landed-message check before a retry.
    mtproto::Task<std::optional<mtproto::Message>>
    prepare_retry(const std::string& context, bool reconnect, const LandedProbe& landed, mtproto::SysTime began);
    mtproto::Task<void> back_off(const std::string& class_name, int seconds, int attempt, const std::string& context);
    void log(const std::string& line) const;
    void debug(const std::string& line) const;

    LaneRetryEnv& m_env;
};

/// One endpoint of the home data centre, with its measured connect time (none: unreachable).
struct EndpointCandidate
{
    std::string ip;
    int port = 0;
    std::optional<double> millis;
};

/// Candidates from the configuration: options of `dc_id` that are not CDN, media-only or TCPO-only and
/// have an address, each with its port (443 when none) and port 80 beside it; duplicates dropped.
[[nodiscard]] std::vector<EndpointCandidate> dc_endpoint_candidates(const mtproto::ServerConfig& config, int dc_id);
/// The fastest reachable candidate (the first on a tie), unless it is the current connection; none:
/// leave the connection as it is.
[[nodiscard]] std::optional<EndpointCandidate> choose_dc_endpoint(const std::vector<EndpointCandidate>& measured,
                                                                const mtproto::ConnectionInfo& current);
/// Milliseconds to open a TCP connection, bounded by `timeout`; none on failure.
using EndpointProbe = std::function<mtproto::Task<std::optional<double>>(std::string ip, int port)>;
[[nodiscard]] EndpointProbe tcp_endpoint_probe(Clock& clock, std::chrono::milliseconds timeout);
/// Races the home data centre's endpoints and moves the client to the fastest; every failure leaves the
/// connection as it is. True when it moved.
mtproto::Task<bool> race_dc_endpoints_and_reconnect(mtproto::Client& client,
                                                   const EndpointProbe& probe,
                                                   const std::function<void(const std::string&)>& debug);

/// QUIVERLY_CLOCK_CHECK_URLS (comma-separated), else the three public endpoints.
[[nodiscard]] std::vector<std::string> clock_check_urls();
/// Remote time minus local time, from the `Date` header of the first endpoint that gives one to a HEAD
/// request (`timeout` each); none when none does. Blocking.
[[nodiscard]] std::optional<double> network_clock_skew_seconds(const std::vector<std::string>& urls,
                                                               std::chrono::milliseconds timeout,
                                                               std::chrono::system_clock::time_point local_now);
/// The warning for an offset of at least `warn_seconds`, else empty.
[[nodiscard]] std::string clock_skew_warning(std::optional<double> skew, std::int64_t warn_seconds);

/// Times a help.getConfig every PING_INTERVAL until the cancel flag is set; `line` gets the round trip.
mtproto::Task<void> ping_telemetry(LaneRetryEnv& env,
                                   std::function<void(double rtt_ms)> line);

} // namespace qv::transfers::upload
