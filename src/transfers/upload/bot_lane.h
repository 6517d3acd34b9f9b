#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async_primitives.h"
#include "base/loop.h"
#include "mtproto/client.h"
#include "transfers/upload/bot_choice.h"
#include "transfers/upload/main_lane.h"

namespace qv {
class BlockingRunner;
class Clock;
class TaskGroup;
} // namespace qv
namespace qv::identities::scheduler {
class AsyncBotRuntime;
}

// The bot lane of the upload engine: a thread and loop of its own that sends whole files to one channel
// through several upload bots at once, each file through the best free bot, each attempt under a
// scheduler lease, paced per bot, watched for stalls, with failing bots rested and the parallelism and
// part blocks following what it measures. A file it fails goes back to its owner, who falls back to the
// account's lane.
namespace qv::transfers::upload {

class UploadBotClientPool;
struct UploadTunables;

/// A sent file whose answer was lost may be in the channel already: asked before the next attempt.
struct LandedQuery
{
    std::string channel_id;
    std::string file_name;
    std::int64_t size = 0;
    std::string caption;
    mtproto::SysTime since;
};
/// Reads the channel as the account (a bot cannot read history). Blocking: the lane calls it on its runner.
using LandedCheck = std::function<std::optional<mtproto::Message>(const LandedQuery&)>;

struct BotLaneOptions
{
    std::string channel_id; // as stored: bare or "-100…"
    std::vector<nlohmann::json> bot_records;
    std::function<void(const std::string&)> log_cb;
    std::function<void(const std::string& name, std::int64_t sent, std::int64_t total)> progress_cb;
    std::optional<int> max_parallel, start_parallel, part_blocks, upload_workers;
    std::shared_ptr<mtproto::ClientFactory> factory; // bots come from its file_client
    mtproto::ClientOptions client_options;           // the account's: API pair, device
    std::filesystem::path data_root;                 // bot sessions under plugin/upload/upload_bots
    Clock* clock = nullptr;                          // none: the system clock
    BlockingRunner* runner = nullptr;                // files, sessions, the landed check; outlives the lane
    const UploadTunables* tunables = nullptr;
    identities::scheduler::AsyncBotRuntime* scheduler = nullptr; // leases and choices; outlives the lane
    LandedCheck landed;
    /// How long the destructor waits for the run before it logs that the run is still ending (it then
    /// waits on: a task may be in a blocking call that answers on the lane's loop).
    std::chrono::milliseconds shutdown_grace{15000};
};

/// Thread: enqueue, close, cancel, update_scheduler_limits and join from any thread but the lane's.
class BotUploadBackend
{
public:
    explicit BotUploadBackend(BotLaneOptions options);
    ~BotUploadBackend(); // cancels and joins
    BotUploadBackend(const BotUploadBackend&) = delete;
    BotUploadBackend& operator=(const BotUploadBackend&) = delete;

    void start();
    [[nodiscard]] bool is_alive() const;
    bool join(std::chrono::milliseconds timeout);

    /// Queues a file; on a cancelled or ended lane its future fails at once.
    void enqueue(UploadJob job);
    /// The stop marker: the lane ends after the files queued before it.
    void close();
    /// Fails every waiting, queued and active file with "Upload canceled by user" and ends the lane; with
    /// `disconnect_client` the bots' running uploads are aborted and every task of the lane is cancelled
    /// where it waits, so the lane ends without waiting out a request or a rest.
    void cancel(bool disconnect_client = true);
    [[nodiscard]] bool is_cancelled() const { return m_cancel->load(); }

    void update_scheduler_limits(std::optional<int> max_parallel, std::optional<int> start_parallel, std::optional<int> part_blocks);
    [[nodiscard]] BotLaneLimits limits() const;
    /// Bots started (after the start) and workers serving.
    [[nodiscard]] int started_bots() const { return m_started_bots.load(); }
    [[nodiscard]] const std::string& operation_id() const { return m_operation_id; }

    struct AttemptOutcome;

private:
    mtproto::Task<void> run();
    mtproto::Task<void> recover_leases();
    mtproto::Task<void> start_clients();
    mtproto::Task<std::shared_ptr<UploadBotState>> start_one(nlohmann::json record);
    mtproto::Task<bool> revive_bots();
    mtproto::Task<void> worker(int index);
    mtproto::Task<void> process_job(UploadJob job);
    mtproto::Task<UploadRecord> send_job(const UploadJob& job);
    mtproto::Task<void> attempt(const UploadJob& job,
                                std::shared_ptr<UploadBotState> bot,
                                int number,
                                std::int64_t size,
                                std::shared_ptr<AttemptOutcome> outcome);
    mtproto::Task<void> forward(const UploadJob& job, std::shared_ptr<UploadBotState> bot, mtproto::MessageId id);
    mtproto::Task<void> sleep_cancellable(double seconds);
    mtproto::Progress make_progress_cb(const std::string& name,
                                       std::shared_ptr<UploadBotState> bot,
                                       std::shared_ptr<UploadProgressWatchdog> watchdog);
    void configure_client(UploadBotState& bot);
    /// Terminal cancellation to the bot starts, the workers and the side tasks. On the loop.
    void cancel_tasks();
    /// The futures of the queued and active files, the queue left with its stop marker. Under m_mutex.
    std::vector<std::shared_ptr<UploadCompletion>> take_waiting();
    void fail_waiting(const std::exception_ptr& error);
    void log(const std::string& line) const;

    BotLaneOptions m_options;
    const UploadTunables& m_tunables;
    Clock& m_clock;
    const std::string m_operation_id;
    const int m_upload_workers;
    // Before everything that holds the loop's clients or timers: destroyed after them.
    qv::Loop m_loop;
    std::unique_ptr<BotChoiceScheduler> m_choice_scheduler;
    std::unique_ptr<BotChoice> m_choice;
    std::unique_ptr<TaskGroup> m_tasks;   // the run's side tasks; loop only
    std::unique_ptr<TaskGroup> m_starts;  // while the bots start; loop only
    std::unique_ptr<TaskGroup> m_workers; // while the workers run; loop only
    std::shared_ptr<UploadBotClientPool> m_pool;
    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> m_started_bots{0};

    mutable std::mutex m_mutex; // the queue, the active futures, the clients, the state below
    std::condition_variable m_ended_cv;
    std::deque<std::optional<UploadJob>> m_queue; // none: the stop marker
    std::vector<std::shared_ptr<UploadCompletion>> m_active;
    std::vector<std::shared_ptr<UploadClient>> m_clients;
    bool m_started = false, m_alive = false, m_ended = false;
    std::function<void()> m_wake;
    std::shared_ptr<AsyncEvent> m_wake_event = std::make_shared<AsyncEvent>();
};

} // namespace qv::transfers::upload
