#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "channels/copy/copy_index.h"
#include "channels/copy/copy_rules.h"
#include "mtproto/client.h"

namespace qv::identities::scheduler {
class AsyncBotRuntime;
}

// The whole-channel copy: every media message of a source channel sent again into a destination, oldest
// first, by reference to its stored media (nothing is downloaded), spread over backup bots and the user
// account at a live rate. It resumes from a cursor per (source, destination) pair, or by recognising the
// newest media already in the destination. Runs on the account's loop; index and cursor work run on the
// blocking runner.
namespace qv::channels::copy {

/// Registrations are written as the copy goes, this many at a time.
inline constexpr std::size_t kRegistrationBatch = 50;

struct BackupRequest
{
    std::int64_t src_channel_id = 0; // bare ids
    std::int64_t dst_channel_id = 0;
    std::int64_t start_from = 1;
    int msg_per_minute = DEFAULT_MSG_PER_MINUTE;
    std::string filemanager_folder_id; // empty: copies are not registered
};

/// Called on the loop.
struct BackupEvents
{
    std::function<void(const std::string&)> log;
    std::function<void(std::int64_t id, std::int64_t scanned, std::int64_t total, std::int64_t copied)> progress;
    std::function<void(std::int64_t first, std::int64_t last, std::int64_t total)> progress_init;
    std::function<void(int rate)> rate_changed;
};

/// Pause, stop and the live rate: written from any thread, read by the run at its checkpoints.
class BackupControl
{
public:
    explicit BackupControl(int rate = DEFAULT_MSG_PER_MINUTE);

    void request_stop() { m_stop.store(true); }
    [[nodiscard]] bool stop_requested() const { return m_stop.load(); }
    /// Returns the new state: true when now paused.
    bool toggle_pause();
    [[nodiscard]] bool paused() const { return m_paused.load(); }

    /// Clamps, applies at once and asks the run to rebalance its bots; returns the rate now in force.
    int set_rate(std::int64_t value);
    [[nodiscard]] int rate() const;
    /// True once per rate change.
    bool take_rebalance() { return m_rebalance.exchange(false); }

private:
    std::atomic<bool> m_stop{false}, m_paused{false}, m_rebalance{false};
    mutable std::recursive_mutex m_mutex;
    int m_rate;
};

struct BackupServices
{
    std::shared_ptr<mtproto::Client> main_client;   // connected, on the run's loop
    std::shared_ptr<mtproto::ClientFactory> factory; // backup bot clients; null: the account alone
    std::vector<std::string> tokens;                 // usable backup bot tokens (backup_tokens)
    std::filesystem::path sessions_dir;              // plugin/server/backup_bots
    std::filesystem::path cursor_db;                 // backend/channel_monitor.db
    std::shared_ptr<CopyIndex> index;                // null: nothing is registered
    identities::scheduler::AsyncBotRuntime* scheduler = nullptr; // null: every identity may send
    BlockingRunner* runner = nullptr;
    Clock* clock = nullptr;
    /// Tests: true makes the cursor write after the send of that source message fail.
    std::function<bool(std::int64_t)> fail_cursor_write;
};

struct BackupResult
{
    std::int64_t copied = 0;
    std::int64_t gone = 0; // listed, then no longer there when a bot read it again
    std::int64_t registered = 0;
    std::int64_t errors = 0; // failed sends of the account and failed registrations
    bool failed = false;     // the run ended on a failure (a channel out of reach, the account refused)
    std::string error;
};

/// The whole run. A failure that ends it early is in the result (failed, error), after the copies made
/// so far were registered; it throws only on cancellation.
mtproto::Task<BackupResult> run_channel_backup(BackupServices services,
                                               BackupRequest request,
                                               BackupEvents events,
                                               std::shared_ptr<BackupControl> control);

/// The backup bots' session folder under a data root (created 0700 by the run).
[[nodiscard]] std::filesystem::path backup_sessions_dir(const std::filesystem::path& root_dir);

} // namespace qv::channels::copy
