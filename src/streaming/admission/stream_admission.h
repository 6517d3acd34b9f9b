#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/async_primitives.h"

namespace qv {
class Clock;
}

namespace qv::streaming::http {
struct Request;
}

namespace qv::streaming::admission {

/// The limits of admission control. None is a known settings key, so the defaults always apply.
struct AdmissionParameters
{
    bool disabled = false;
    int probe_max_active_idle = 8;
    int probe_max_active_playback = 3;
    int probe_max_per_client_idle = 8;
    int probe_max_per_client_playback = 3;
    int probe_max_per_channel_idle = 8;
    int probe_max_per_channel_playback = 3;
    std::chrono::milliseconds probe_wait{2000};
    double retry_after_seconds = 2.0;
    std::chrono::milliseconds promote_after{8000};
    int promote_max_client_active = 1;
    int promote_max_global_active = 2;
    int scanner_short_requests = 6;
    std::chrono::milliseconds scanner_window{90000};
    std::chrono::milliseconds short_request{12000};
    std::int64_t sniff_max_bytes = 8388608;
    std::int64_t scanner_file_max_bytes = std::int64_t{512} * 1048576;
};

enum class StreamKind
{
    playback,
    probe,
};

[[nodiscard]] const char* stream_kind_name(StreamKind kind);

/// What admission reads of a request.
struct AdmissionRequest
{
    std::string client_key = "unknown";
    std::string user_agent;
    bool explicit_probe = false; // X-Quiverly-Probe / X-QV-Probe, or ?qv_probe= / ?probe=, holds a true word
    bool loopback = false;
};

[[nodiscard]] AdmissionRequest admission_request(const http::Request& request);
/// The remote address, or "unknown".
[[nodiscard]] std::string client_key_from_request(const http::Request& request);
/// A loopback request whose user agent (lower-cased) holds "ffmpeg" or "lavf": the server's own tools.
[[nodiscard]] bool is_internal_ffmpeg_request(const AdmissionRequest& request);

/// The stream a caller asks admission for; `start` and `end` are the inclusive byte range to be sent.
struct StreamRequest
{
    std::string source; // "strm", "strm-multipart", "webdav", "fuse"; empty: "stream"
    std::string channel_id;
    std::string message_id;
    std::string file_name;
    std::string mime_type;
    std::optional<std::int64_t> file_size;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

/// The task that writes a stream, as preemption needs it.
struct StreamTaskHandle
{
    std::function<bool()> running;
    std::function<void()> cancel;
};

struct StreamAdmissionLease
{
    std::int64_t lease_id = 0;
    StreamKind kind = StreamKind::playback;
    StreamKind original_kind = StreamKind::playback;
    std::string source;
    std::string client_key;
    std::string channel_key;
    std::string file_key;
    std::string file_name;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::optional<std::int64_t> file_size;
    std::int64_t requested_size = 0;
    std::string user_agent;
    bool media_server = false;
    std::chrono::steady_clock::time_point created_at;
    bool promoted = false;
    bool released = false;
    bool cancel_requested = false;
    /// What serves the stream: the stream session it belongs to (empty: none, a probe) and the readers
    /// (bot labels, "main-user") in the order they joined; several leases may name the same shared bot.
    std::string session_key;
    std::vector<std::string> readers;

    // The pending promotion and the attached stream task.
    std::shared_ptr<boost::asio::cancellation_signal> promotion;
    bool promotion_pending = false;
    std::optional<StreamTaskHandle> task;
};

using LeasePtr = std::shared_ptr<StreamAdmissionLease>;

class StreamAdmissionRejected final : public std::runtime_error
{
public:
    explicit StreamAdmissionRejected(const std::string& message, double retry_after = 2.0);

    /// Seconds, at least 1.0.
    [[nodiscard]] double retry_after() const { return m_retry_after; }

private:
    double m_retry_after;
};

/// Keeps media servers that scan the drive from starving playback: playback is admitted at once, probes
/// (header and tail sniffs by scanning clients) are limited per client, per channel and in total, wait a
/// short while for a slot and are then refused with a retry delay; long-lived probes become playback and
/// surplus probes are cancelled when playback starts. Counters in memory only.
/// Thread: every operation on the controller's executor (one thread), so no lock is needed around the
/// counters; waiting probes sleep on an event that every release and promotion pulses.
class StreamAdmissionController final
{
public:
    StreamAdmissionController(boost::asio::any_io_executor executor,
                              Clock& clock,
                              AdmissionParameters parameters = {});
    ~StreamAdmissionController();
    StreamAdmissionController(const StreamAdmissionController&) = delete;
    StreamAdmissionController& operator=(const StreamAdmissionController&) = delete;

    /// A lease, or StreamAdmissionRejected once a probe found no slot within the probe wait.
    boost::asio::awaitable<LeasePtr> acquire(AdmissionRequest request, StreamRequest stream);
    /// Gives the lease back; a null or released lease is ignored.
    void release(const LeasePtr& lease);
    /// Ties the stream's task to the lease so preemption can cancel it.
    void attach_task(const LeasePtr& lease, StreamTaskHandle task);
    /// Records on the lease the session its stream serves and a reader that joined it.
    void note_reader(const LeasePtr& lease, const std::string& session_key, const std::string& reader);

    /// The kind the request would get now.
    [[nodiscard]] StreamKind classify(const AdmissionRequest& request, const StreamRequest& stream);
    [[nodiscard]] bool should_emit_events(const AdmissionRequest& request) const;

    struct Snapshot
    {
        int active_total = 0;
        int playback_total = 0;
        int probe_total = 0;
    };

    [[nodiscard]] Snapshot snapshot() const;
    [[nodiscard]] std::vector<LeasePtr> active_for_client(const std::string& client_key) const;

private:
    struct Counters
    {
        int active_total = 0;
        int probe_total = 0;
        int playback_total = 0;
        std::map<std::string, int> active_by_client;
        std::map<std::string, int> probes_by_client;
        std::map<std::string, int> probes_by_channel;
        std::map<std::string, int> playbacks_by_client;
    };

    [[nodiscard]] bool is_scanner(const std::string& client_key);
    [[nodiscard]] bool probe_slot_free(const std::string& client_key, const std::string& channel_key) const;
    LeasePtr register_lease(const AdmissionRequest& request, const StreamRequest& stream, StreamKind kind);
    void start_promotion(const LeasePtr& lease);
    void promote(const LeasePtr& lease);
    void preempt_for(const LeasePtr& playback);
    void wake_waiters();

    boost::asio::any_io_executor m_executor;
    Clock& m_clock;
    const AdmissionParameters m_parameters;
    std::map<std::int64_t, LeasePtr> m_active; // by lease id: oldest first
    Counters m_counters;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> m_short_starts;
    AsyncEvent m_changed;
    std::int64_t m_next_lease_id = 1;
    std::shared_ptr<bool> m_alive; // promotion tasks test it before touching the controller
};

/// One admission controller per serving loop, shared by every byte route of a server (the stream routes,
/// WebDAV reads and the FUSE bridge), so that preemption and the probe limits see all of their streams.
/// The listener follows the user client's loop: a new loop gets a fresh controller.
/// Thread: any; a controller it hands out follows its own rule (its executor only).
class AdmissionDesk final
{
public:
    explicit AdmissionDesk(Clock& clock)
        : m_clock(clock)
    {}

    [[nodiscard]] std::shared_ptr<StreamAdmissionController> for_executor(const boost::asio::any_io_executor& executor);
    /// Gives the lease back to the current controller; failures are logged, never thrown.
    void release(const LeasePtr& lease);

private:
    Clock& m_clock;
    std::mutex m_mutex;
    boost::asio::any_io_executor m_executor;
    std::shared_ptr<StreamAdmissionController> m_controller;
};

} // namespace qv::streaming::admission
