#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace qv {
class AsyncEvent;
class Clock;
} // namespace qv

// Once a minute the bot tidies the state it keeps in memory and drives its periodic jobs: the Premium
// expiry notices, the recovery of Telegraph catalogues, and once a day the pruning of old content
// references.
namespace qv::bot {

class BotState;
struct BotEnv;
class PremiumServices;
class TelegraphServices;

inline constexpr double kActiveGuardTtlSec = 21600;
inline constexpr double kFinishedGuardTtlSec = 600;
inline constexpr double kSearchTtlSec = 3600;
inline constexpr double kUsersTtlSec = 21600;
inline constexpr double kCatalogRecoverySec = 60;
inline constexpr double kContentRefPruneSec = 86400;
inline constexpr double kHousekeepingPauseSec = 60;
inline constexpr int kContentRefPruneDays = 180;

struct HousekeepingJobs
{
    PremiumServices* premium = nullptr;
    /// The bot the Premium events send through; none: no Premium events.
    BotEnv* env = nullptr;
    TelegraphServices* telegraph = nullptr;
    /// prune_content_refs(days) of the bot database, blocking (run through db_call); none: not in this
    /// build.
    std::function<int(int)> prune_content_refs;
};

/// The pruning job over the bot database (prune_content_refs of storage/bot/content_refs.h); a failure
/// throws, so the pass logs it and tries again the next day.
[[nodiscard]] std::function<int(int)> bot_database_content_ref_pruning();

/// One run's housekeeping; its two job timers start at 0, so the first pass recovers and prunes at once.
/// Thread: the bot loop only.
class Housekeeping
{
public:
    Housekeeping(BotState& state, Clock& clock, HousekeepingJobs jobs);

    boost::asio::awaitable<void> pass();
    /// Passes 60 s apart until `stop` is set.
    boost::asio::awaitable<void> loop(AsyncEvent& stop);

private:
    void expire_memory(double mono, double wall);

    BotState& m_state;
    Clock& m_clock;
    HousekeepingJobs m_jobs;
    double m_last_recovery = 0;
    double m_last_prune = 0;
};

} // namespace qv::bot
