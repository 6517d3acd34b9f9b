#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/download_queue/download_queue_store.h"
#include "transfers/download/download_engine.h"

namespace qv {
class Loop;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

// The one runner of the persistent download queue, shared by the Download page and `qvctl download
// queue run`. Its own thread does every store call (never the loop, never the GUI thread); downloads run
// with download_with_pool on the account's loop. At most three jobs run at once: a lone job gets the bots
// it asked for, while others run each gets one, so only a lone file is striped.
namespace qv::transfers {

class DownloadBotPool;

struct QueueRunnerOptions
{
    int max_parallel = 3;
    std::chrono::milliseconds progress_interval{500};
};

/// How a job asked for its bots (-1: the runner's default) and how many others run with it.
struct BotChoice
{
    int bot_limit = 0;
    bool use_bots = false;
};
[[nodiscard]] BotChoice bot_choice_for(std::int64_t requested_bot_limit, int default_bot_limit, bool alone);

class QueueRunner
{
public:
    using Job = storage::download_queue::DownloadJob;
    /// Called on the runner's thread with the whole list after each change.
    using JobsListener = std::function<void(const std::vector<Job>& jobs)>;
    /// Called on the runner's thread when a job ends (done, error, paused or canceled).
    using FinishedListener = std::function<void(const Job& job)>;

    QueueRunner(storage::download_queue::DownloadQueueStore store,
                DownloadEnv env,
                QueueRunnerOptions options = {});
    /// Stops running downloads (they stay `running`, so the next start resumes them) and joins the thread
    /// after a bounded wait.
    ~QueueRunner();
    QueueRunner(const QueueRunner&) = delete;
    QueueRunner& operator=(const QueueRunner&) = delete;

    void set_jobs_listener(JobsListener listener);
    void set_finished_listener(FinishedListener listener);

    /// The client and loop downloads run on, and the bots that may help (none: the account alone).
    void set_account(std::shared_ptr<mtproto::Client> client,
                     std::shared_ptr<Loop> loop,
                     std::shared_ptr<DownloadBotPool> pool);
    /// Bots for jobs that recorded no choice, and whether they may help at all.
    void set_default_bots(int bot_limit, bool use_bots);

    /// Starts the thread: interrupted jobs go back to the queue first. `scheduling` starts queued jobs.
    void start(bool scheduling);
    void enable_scheduling(const std::string& reason);
    [[nodiscard]] bool scheduling() const;

    /// Each runs on the runner's thread in the order given.
    void add(storage::download_queue::NewJob job, bool auto_start);
    void pause(std::vector<std::int64_t> ids);
    void resume(std::vector<std::int64_t> ids);
    void cancel(std::vector<std::int64_t> ids);
    void retry(std::vector<std::int64_t> ids, bool keep_partial);
    void clear_finished();
    /// Reads the list again and publishes it.
    void reload();
    /// A schedule pass now.
    void schedule();

    /// Blocks until no job is queued or running (and none of this runner's is still ending) or `timeout`
    /// passed; false on the timeout. Not for the GUI thread.
    bool wait_until_idle(std::chrono::milliseconds timeout);
    /// Blocks until every command given before this call has been carried out, or `timeout` passed; false
    /// on the timeout. Not for the runner's own thread.
    bool wait_until_handled(std::chrono::milliseconds timeout);
    [[nodiscard]] int running_count() const;

    /// The last error of a store call, logged; empty when none.
    [[nodiscard]] std::string last_store_error() const;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

} // namespace qv::transfers
