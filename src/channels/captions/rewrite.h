#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/awaitable_fwd.h"
#include "base/stop_token.h"
#include "channels/bulk/actor_pool.h"
#include "channels/bulk/bulk_limits.h"
#include "channels/captions/caption_jobs.h"
#include "file_manager/index_access.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

// The bulk caption rewrite: each job's live message is read, its wanted caption built from the index, and
// the message edited only where the text differs. Edits are spread over the channel's bots that hold the
// edit right (a scheduler lease per edit) or made by the user's account within its rolling write window;
// each channel is paced, cooled down after floods and slowed under memory pressure. Outcomes go to the
// run's resume state, the caption sync state and the index's caption column.
// Thread: a coroutine on the user account's loop; every index write runs on the blocking runner.
namespace qv::channels::captions {

struct RewriteServices
{
    std::shared_ptr<mtproto::Client> client; // the user account
    file_manager::IndexRef index;
    BlockingRunner* runner = nullptr;
    Clock* clock = nullptr;
    identities::BotChannelServices bots; // the pool's bots: registry and scheduler (null: none)
    bulk::BulkSettings settings;
    bulk::PressureProbe* pressure = nullptr; // null: the system's tables
    /// The extra of a channel cooldown, 0.05 to 0.65 s; empty: random.
    std::function<double()> cooldown_jitter;
    /// Streams running now, for the pool's bot limit (fewer bots while a stream plays); empty: none.
    std::function<int()> active_streams;
};

struct RewriteOptions
{
    RewriteServices services;
    bool include_file_name = true;
    bool include_path = true;
    bool use_bots = true;
    std::shared_ptr<bulk::TelegramActorPool> actor_pool; // handed in by the caller; null: the run's own
    bool close_actor_pool = true;
    std::string session_key; // empty: no resume bookkeeping
};

struct RewriteSink
{
    std::function<void(const std::string&)> log;
    std::function<void(int done, int total)> progress;
};

struct RewriteResult
{
    std::string status = "done"; // or "stopped"
    int total = 0;
    int changed = 0;
    int skipped = 0; // already right, no edit sent
    int failed = 0;
    int blocked = 0; // the channel has configured bots but none with the edit right: still pending
};

/// The pause flag the run holds at its next wait; null never pauses.
using PauseFlag = std::shared_ptr<const std::atomic<bool>>;

/// One run over `jobs`; never throws but on cancellation.
[[nodiscard]] Awaitable<RewriteResult> run_caption_rewrite(std::vector<TelegramCaptionJob> jobs,
                                                           RewriteOptions options,
                                                           RewriteSink sink,
                                                           StopToken stop,
                                                           PauseFlag pause);

} // namespace qv::channels::captions
