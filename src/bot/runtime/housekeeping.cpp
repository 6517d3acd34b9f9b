/*
 * Runs the bot's periodic upkeep: loop() awaits a pass, pauses, and repeats until told to stop. A
 * pass first expires in-memory state, then awaits the Premium events, the catalogue recovery and
 * the pruning in turn, so jobs of one loop never overlap. Guard ages are measured on the monotonic
 * clock, while user ages and job timers use the wall clock. Ordinary failures are logged and the
 * loop goes on, but a cancelled operation is passed up and ends it.
 */
#include "bot/runtime/housekeeping.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_primitives.h"
#include "base/clock.h"
#include "base/logging.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/bot_state.h"
#include "storage/bot/content_refs.h"

namespace qv::bot {
namespace {

log::Logger& hk_log()
{
    return *log::kept<"bot.hk">();
}

// Call this only inside a catch block: the bare throw passes on the exception being handled, and
// with none it would terminate the process. It returns normally for every other exception, which
// the caller then logs.
void rethrow_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    if (system != nullptr && system->code() == boost::asio::error::operation_aborted)
        throw;
}

} // namespace

std::function<int(int)> bot_database_content_ref_pruning()
{
    return [](int days) {
        auto removed = storage::bot::prune_content_refs(days);
        // Turns the error result into an exception, the form in which db_call carries a failure
        // back to the pass.
        if (!removed.ok())
            throw std::runtime_error(removed.error().message);
        return removed.value();
    };
}

Housekeeping::Housekeeping(BotState& state, Clock& clock, HousekeepingJobs jobs)
    : m_state(state)
    , m_clock(clock)
    , m_jobs(std::move(jobs))
{}

void Housekeeping::expire_memory(double mono, double wall)
{
    for (const auto& pass : m_state.expiry().passes)
        pass(mono, wall);
    auto& guards = m_state.guards();
    for (auto it = guards.user_action_guards.begin(); it != guards.user_action_guards.end();) {
        const auto& guard = it->second;
        // An active guard ages from its start, a finished one from its end. One finished at 1000
        // is kept at 1600 and removed at 1601; an inactive one with no finish time stays.
        const bool stale = guard.active
                               ? mono - guard.started_at > kActiveGuardTtlSec
                               : guard.finished_at > 0 && mono - guard.finished_at > kFinishedGuardTtlSec;
        it = stale ? guards.user_action_guards.erase(it) : std::next(it);
    }
    // The search state goes an hour after the last counted press.
    for (const auto& [user, seen] : std::vector(guards.user_last_seen.begin(), guards.user_last_seen.end()))
        if (seen > 0 && wall - seen > kSearchTtlSec)
            for (const auto& drop : m_state.expiry().search_of_user)
                drop(user);
    // Everything of a user goes six hours after the last update of any kind (a user who never presses a
    // button has no counted press, and would otherwise be kept for the life of the process).
    std::set<std::int64_t> users;
    // Collects the users of all three maps first, because the loop below erases from those maps
    // and must not be iterating over them.
    for (const auto& [user, _] : guards.user_hits)
        users.insert(user);
    for (const auto& [user, _] : guards.user_last_seen)
        users.insert(user);
    for (const auto& [user, _] : guards.user_last_activity)
        users.insert(user);
    for (const auto user : users) {
        double last = 0;
        if (const auto it = guards.user_last_seen.find(user); it != guards.user_last_seen.end())
            last = std::max(last, it->second);
        if (const auto it = guards.user_last_activity.find(user); it != guards.user_last_activity.end())
            last = std::max(last, it->second);
        // The later of the two times decides, and a user with neither is left alone. With a last
        // time of 1000 the user is kept at 22600 and dropped at 22601.
        if (last <= 0 || wall - last <= kUsersTtlSec)
            continue;
        guards.user_hits.erase(user);
        guards.user_last_seen.erase(user);
        guards.user_last_activity.erase(user);
        // Needed besides the hourly check above, which sees only users with a counted press. A
        // search callback can run for the same user on many passes, so it must tolerate having
        // nothing left to clear.
        for (const auto& drop : m_state.expiry().search_of_user)
            drop(user);
        for (const auto& drop : m_state.expiry().user)
            drop(user);
    }
}

boost::asio::awaitable<void> Housekeeping::pass()
{
    try {
        const double mono = std::chrono::duration<double>(m_clock.steady_now().time_since_epoch()).count();
        const double wall = std::chrono::duration<double>(m_clock.system_now().time_since_epoch()).count();
        expire_memory(mono, wall);
        // Stands outside the inner try blocks: if it throws, the outer catch ends this pass before
        // recovery and pruning.
        if (m_jobs.premium != nullptr && m_jobs.env != nullptr)
            co_await m_jobs.premium->process_premium_subscription_events(*m_jobs.env);
        if (m_jobs.telegraph != nullptr && wall - m_last_recovery >= kCatalogRecoverySec) {
            try {
                // The timer moves only when the call returns true; after false or an exception,
                // recovery is due again at the next pass.
                if (co_await m_jobs.telegraph->schedule_catalog_recovery())
                    m_last_recovery = wall;
            } catch (const std::exception& e) {
                // A cancellation thrown again here reaches the outer catch, which passes it on as
                // well.
                rethrow_cancel(e);
                hk_log().warn("Avvio recovery Telegraph fallito: {}", e.what());
            }
        }
        if (m_jobs.prune_content_refs && wall - m_last_prune >= kContentRefPruneSec) {
            try {
                // The job captures its own copy of the function, so what runs on the worker pool
                // does not reach into this object.
                const auto prune = m_jobs.prune_content_refs;
                std::function<int()> job = [prune] {
                    return prune(kContentRefPruneDays);
                };
                const int removed = co_await db_call<int>(m_state, std::move(job));
                // Set only after the job has returned, so a prune that throws leaves the timer as
                // it was.
                m_last_prune = wall;
                if (removed > 0)
                    hk_log().info("Riferimenti callback obsoleti rimossi: {}", removed);
            } catch (const std::exception& e) {
                rethrow_cancel(e);
                hk_log().warn("Pruning riferimenti callback fallito: {}", e.what());
            }
        }
    } catch (const std::exception& e) {
        rethrow_cancel(e);
        hk_log().error("housekeeping error: {}", e.what());
    }
}

boost::asio::awaitable<void> Housekeeping::loop(AsyncEvent& stop)
{
    const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(kHousekeepingPauseSec));
    for (;;) {
        if (stop.is_set())
            break;
        co_await pass();
        // The pause counts from the end of a pass, so passes start 60 s apart plus the time a pass
        // takes. Waiting on the event lets a stop cut the pause short.
        const bool stopped = co_await stop.wait_for(m_clock, pause);
        if (stopped)
            break;
    }
}

} // namespace qv::bot
