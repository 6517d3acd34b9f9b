#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/loop.h"
#include "mtproto/client.h"
#include "transfers/upload/upload_record.h"

namespace qv {
class AsyncEvent;
class BlockingRunner;
class Clock;
class TaskGroup;
} // namespace qv

namespace boost::asio {
class cancellation_signal;
}

// The main-account lane of the upload engine: one thread and loop of its own, a client of the account
// on a connection of its own, one file at a time in queue order.

namespace qv::transfers::upload {

class UploadClient;
class UploadProgressWatchdog;
struct LaneRetryEnv;
struct SplitPart;
struct UploadTunables;

/// The one-shot outcome of one queued file, completed on the lane's thread and awaited on another.
/// The first outcome set stays (a cancel's error is kept when the transfer ends later).
class UploadCompletion
{
public:
    using Records = std::vector<UploadRecord>;

    bool set_result(Records records);
    bool set_error(std::exception_ptr error);
    [[nodiscard]] bool done() const;
    /// Blocks until done or `bound` ran out; false on the latter.
    bool wait_for(std::chrono::milliseconds bound) const;
    /// The records, or the error rethrown. Only once done.
    [[nodiscard]] Records get() const;
    /// Awaits the outcome on the awaiting coroutine's executor.
    mtproto::Task<Records> wait();

private:
    void finish(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_done = false;
    Records m_records;
    std::exception_ptr m_error;
    std::vector<std::function<void()>> m_waiters;
};

/// Media kinds the lane knows, and how each goes.
struct MediaFlags
{
    bool force_document = true;
    bool supports_streaming = false;
    bool file_name_attribute = false;
};

/// The table of how a file is sent by kind ("image", "gif", "video", "audio", none), streamable or not,
/// from memory or from its path.
[[nodiscard]] MediaFlags media_flags(const std::optional<std::string>& kind, bool streamable, bool in_memory);

/// part name, 0x1F, QVMP, 0x1F, base name, 0x1F, index, 0x1F, count.
[[nodiscard]] std::string multipart_progress_name(const std::string& part_name,
                                                  const std::string& base_name,
                                                  int index,
                                                  int count);

/// The size above which a file is split (and the size of its parts): the client's limit when the file
/// exceeds it, else the margin limit when the file is within QUIVERLY_UPLOAD_SPLIT_MARGIN_MIB of it;
/// none for a file that goes whole. `by_margin` tells which.
struct SplitDecision
{
    std::optional<std::int64_t> limit;
    bool by_margin = false;
};
[[nodiscard]] SplitDecision split_decision(std::int64_t size, std::int64_t client_limit, std::int64_t margin);

struct MainLaneOptions
{
    std::string channel_id;
    std::function<void(const std::string&)> log_cb;
    std::function<void(const std::string& name, std::int64_t sent, std::int64_t total)> progress_cb;
    std::optional<int> part_blocks;    // 0 or none: CLIENT_UPLOAD_PART_BLOCKS
    std::optional<int> upload_workers; // 0 or none: UPLOAD_WORKERS
    /// The account: its client is made from the string session on the lane's loop (never written back).
    std::shared_ptr<mtproto::ClientFactory> factory;
    std::string session_string;
    mtproto::ClientOptions client_options;
    Clock* clock = nullptr;           // none: the system clock
    BlockingRunner* runner = nullptr; // file and checkpoint work; must outlive the lane
    const UploadTunables* tunables = nullptr;
    /// The clock check's addresses; none: QUIVERLY_CLOCK_CHECK_URLS or the public ones.
    std::optional<std::vector<std::string>> clock_check_urls;
    /// How long the destructor waits for a cancelled lane to end on its own before it cuts off what is still
    /// running (a part whose answer never comes, a shutdown waiting on its clock).
    std::chrono::milliseconds stop_wait{15000};
};

/// One queued file.
struct UploadJob
{
    std::filesystem::path path;
    std::string caption_base;
    bool streamable = false;
    std::shared_ptr<UploadCompletion> fut;
    /// What the transfer itself ended with, set even after a cancel failed `fut`: a caller that gave up
    /// waiting learns whether the file landed after all.
    std::shared_ptr<UploadCompletion> sent;
    std::vector<std::string> forward_channels;
    std::shared_ptr<MultipartResumeState> multipart_state;
    /// A send of this file handed over earlier (by an earlier run) from this time on, whose answer never
    /// came: the channel is asked for the message it may have made before the file goes again (for a split
    /// file, each part without a record of its own, before that part goes).
    std::optional<std::chrono::system_clock::time_point> landed_since;
    /// The sizes those earlier sends carried, when the file may have changed since (a picture fetched
    /// again); the file's own size is always asked too.
    std::vector<std::int64_t> landed_sizes;
    /// Blocking, on the lane's runner: once an attempt saved every byte of a single file, before the
    /// message is asked for (a mark written here exists only for a send that may have landed).
    std::function<void()> before_send;
};

/// Thread: enqueue, pause, resume, cancel, close and join from any thread but the lane's.
class SyncUploader
{
public:
    explicit SyncUploader(MainLaneOptions options);
    ~SyncUploader(); // cancels and waits a bounded time for the lane's end
    SyncUploader(const SyncUploader&) = delete;
    SyncUploader& operator=(const SyncUploader&) = delete;

    void start();
    [[nodiscard]] bool is_alive() const;
    /// Waits at most `timeout` for the lane to end; true when it ended.
    bool join(std::chrono::milliseconds timeout);

    /// Queues a file; on a cancelled or ended lane its future fails at once with the lane's cancel error.
    void enqueue(UploadJob job);
    /// Queues the stop marker: the lane ends after the files queued before it.
    void close();
    void pause();
    void resume();
    /// Fails the current and every queued job with `reason` (none: "Upload canceled by user") and ends
    /// the lane; with `disconnect_client` the running transfer is aborted.
    void cancel(bool disconnect_client = true, std::exception_ptr reason = nullptr);
    [[nodiscard]] bool is_cancelled() const;

    [[nodiscard]] std::optional<double> last_rtt_ms() const;
    [[nodiscard]] double speed_bps() const { return m_speed_bps.load(); }

    struct Transfer;

private:
    mtproto::Task<void> run();
    mtproto::Task<void> start_client();
    mtproto::Task<void> process_job(UploadJob job);
    /// The lane's work between its start and its end: the client, the job loop, the shutdown.
    mtproto::Task<void> serve(std::shared_ptr<AsyncEvent> wake);
    mtproto::Task<void> shutdown();
    mtproto::Task<UploadCompletion::Records> send_single(const UploadJob& job, std::int64_t size, bool in_memory);
    mtproto::Task<UploadCompletion::Records> send_split(const UploadJob& job, std::int64_t size, std::int64_t limit, bool by_margin);
    /// The part's message when its pending mark from an earlier run (else the job's `landed_since`) shows
    /// it landed; else marks it pending (with a state).
    mtproto::Task<std::optional<UploadRecord>>
    landed_pending_part(std::shared_ptr<MultipartResumeState> state,
                        const SplitPart& part,
                        const std::string& part_name,
                        const std::string& caption,
                        int total,
                        std::optional<std::chrono::system_clock::time_point> earlier);
    mtproto::Task<UploadRecord> send_part(const UploadJob& job,
                                          const SplitPart& part,
                                          const std::string& part_name,
                                          const std::string& caption,
                                          const std::string& progress_name);
    mtproto::Progress make_progress_cb(std::string progress_name,
                                       std::string display_name,
                                       std::shared_ptr<UploadProgressWatchdog> watchdog);
    void forward_later(const std::vector<std::string>& channels, std::int64_t message_id);
    void fail_waiting(const std::exception_ptr& error);
    void log(const std::string& line) const;
    void debug(const std::string& line) const;
    std::exception_ptr cancel_error() const;

    MainLaneOptions m_options;
    const UploadTunables& m_tunables;
    Clock& m_clock;
    const int m_part_blocks;
    const int m_upload_workers;
    qv::Loop m_loop;
    std::unique_ptr<LaneRetryEnv> m_env;
    std::unique_ptr<TaskGroup> m_tasks; // the run's side tasks; loop only
    std::optional<mtproto::InputPeer> m_entity;

    mutable std::mutex m_mutex; // the queue, the current job, the state below
    std::condition_variable m_ended_cv;
    std::deque<std::optional<UploadJob>> m_queue; // none: the stop marker
    std::shared_ptr<UploadCompletion> m_current;
    std::shared_ptr<UploadClient> m_client_for_cancel;
    std::exception_ptr m_cancel_error;
    bool m_started = false, m_alive = false, m_ended = false;
    std::function<void()> m_wake; // posted to the loop: wakes the job loop
    /// Bound to run(): the destructor's terminal cancellation of a lane that did not heed its cancel.
    std::unique_ptr<boost::asio::cancellation_signal> m_stop;

    std::atomic<double> m_speed_bps{0.0};
    std::atomic<double> m_rtt_ms{-1.0};
};

} // namespace qv::transfers::upload
