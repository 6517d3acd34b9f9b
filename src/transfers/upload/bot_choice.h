#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/async_primitives.h"
#include "base/result.h"
#include "mtproto/client.h"

namespace qv {
class Clock;
}
namespace qv::identities::scheduler {
class AsyncBotRuntime;
class Candidate;
struct CandidateQuery;
struct SuccessReport;
struct ExceptionReport;
struct ExceptionRecord;
} // namespace qv::identities::scheduler

// How a bot upload lane picks the bot of each attempt (speed, then failures, then successes, then round
// robin, among the bots the scheduler allows now), books outcomes on the bot and with the scheduler,
// rests failing bots, spaces retries, and moves its parallelism and part blocks with what it measures.
// Thread: the lane's loop, except update_scheduler_limits and limits (any thread).
namespace qv::transfers::upload {

class UploadBotPoolEntry;
class UploadClient;
struct UploadTunables;

/// "Nessun bot valido per il canale di destinazione": the lane has no bot that can send.
inline constexpr const char* kNoUploadBotText = "Nessun bot valido per il canale di destinazione";

/// One started bot of a lane.
struct UploadBotState
{
    std::shared_ptr<UploadClient> client;
    std::optional<mtproto::InputPeer> dest;
    std::shared_ptr<UploadBotPoolEntry> pool_entry; // none: counts as ready
    std::shared_ptr<nlohmann::json> record;         // identity and names, as the scheduler reads them
    std::string label;
    std::string bot_key;
    std::size_t position = 0; // in start order
    double cooldown_until = 0; // steady seconds
    bool busy = false;         // one file at a time
    int failures = 0, successes = 0, slow_strikes = 0;
    double last_speed_bps = 0;
    double last_progress_at = 0;
    std::string last_error;
    bool revived = false; // started again once since its last sent file

    /// Its pool entry is ready (not paused, connected); true without an entry.
    [[nodiscard]] bool entry_ready() const;
};

/// What the choice needs of the bot scheduler; the lane hands the real one, tests a fake.
class BotChoiceScheduler
{
public:
    virtual ~BotChoiceScheduler() = default;
    virtual mtproto::Task<Result<std::vector<identities::scheduler::Candidate>>>
    filter_candidates(identities::scheduler::CandidateQuery query) = 0;
    virtual mtproto::Task<Result<void>> record_success(identities::scheduler::SuccessReport report) = 0;
    virtual mtproto::Task<Result<identities::scheduler::ExceptionRecord>>
    record_exception(identities::scheduler::ExceptionReport report) = 0;
};

/// The bot scheduler on bot_access.db, through its coroutine face.
[[nodiscard]] std::unique_ptr<BotChoiceScheduler> runtime_choice_scheduler(identities::scheduler::AsyncBotRuntime& runtime);

struct BotLaneLimits
{
    int active_limit = 1;
    int max_parallel = 1;
    int start_parallel = 1;
    int part_blocks = 1;
    int max_part_blocks = 1;
    bool operator==(const BotLaneLimits&) const = default;
};

class BotChoice
{
public:
    using Log = std::function<void(const std::string&)>;
    /// Starts the bots that the watchdog left disconnected once more; true when any came back.
    using Reviver = std::function<mtproto::Task<bool>()>;

    BotChoice(Clock& clock,
              const UploadTunables& tunables,
              BotChoiceScheduler* scheduler,
              std::string channel_id,
              std::string operation_id,
              Log log,
              BotLaneLimits limits);

    /// The started bots, in start order (positions set by add_bot).
    [[nodiscard]] const std::vector<std::shared_ptr<UploadBotState>>& bots() const { return m_bots; }
    void add_bot(std::shared_ptr<UploadBotState> bot);
    /// Bots update_scheduler_limits caps max parallel at (the records' count until bots are started).
    void set_capacity(int bots);

    /// A free bot, marked busy for the caller (release() it after the attempt). UploadCanceled once
    /// `cancelled`; a runtime_error kNoUploadBotText when every bot is disconnected and `revive` brings
    /// none back. `excluded` is the caller's and may be cleared here.
    mtproto::Task<std::shared_ptr<UploadBotState>>
    acquire_bot(std::set<std::string>& excluded, const std::atomic<bool>& cancelled, Reviver revive);
    static void release(UploadBotState& bot) { bot.busy = false; }

    [[nodiscard]] static std::string bot_identity_key(const UploadBotState& bot);
    /// Bots whose rest has passed, busy or not.
    [[nodiscard]] int ready_bot_count() const;

    mtproto::Task<void> note_success(std::shared_ptr<UploadBotState> bot, std::int64_t size, double duration);
    mtproto::Task<void> note_failure(std::shared_ptr<UploadBotState> bot, std::exception_ptr error);
    /// Seconds before the next attempt.
    [[nodiscard]] double retry_wait_after_bot_error(const std::exception& error, int attempt) const;

    void reduce_pressure(const std::string& reason);
    void increase_pressure(const std::string& reason);
    /// Live limits from any thread; each argument optional.
    void update_scheduler_limits(std::optional<int> max_parallel, std::optional<int> start_parallel, std::optional<int> part_blocks);
    [[nodiscard]] BotLaneLimits limits() const;
    void set_limits(const BotLaneLimits& limits);

    [[nodiscard]] double now() const;

private:
    void log(const std::string& line) const;
    [[nodiscard]] identities::scheduler::Candidate candidate_of(const UploadBotState& bot) const;

    Clock& m_clock;
    const UploadTunables& m_tunables;
    BotChoiceScheduler* m_scheduler;
    const std::string m_channel_id;
    const std::string m_operation_id;
    Log m_log;
    std::vector<std::shared_ptr<UploadBotState>> m_bots;
    AsyncMutex m_selection;
    std::size_t m_round_robin = 0;
    int m_success_streak = 0, m_failure_streak = 0;

    mutable std::mutex m_active; // the limits below
    BotLaneLimits m_limits;
    int m_capacity = 1;
};

} // namespace qv::transfers::upload
