/*
 * Picks a bot for an upload attempt and turns each outcome into rests, speed scores and limits. A
 * caller takes a bot with acquire_bot, which narrows the usable ones through the optional
 * scheduler, ranks them and marks one busy. After the send, note_success or note_failure books the
 * result on that bot, and this changes what the next acquire_bot sees. Rests are seconds on the
 * steady clock read by now(), so they must be set and compared on that clock. The limits sit
 * behind their own mutex because other threads read and change them, while bots and streaks belong
 * to the lane's loop.
 */
#include "transfers/upload/bot_choice.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/errors.h"
#include "transfers/upload/bot_pool.h"
#include "transfers/upload/lane_retry.h"
#include "transfers/upload/upload_errors.h"
#include "transfers/upload/upload_text.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload {

namespace scheduler = identities::scheduler;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Floor, in seconds, of the sleep between two selection rounds, so acquire_bot doesn't spin when a
// rest is about to end or the scheduler turned down bots that are already rested.
constexpr double kLeastWait = 0.2;
// Bounds in seconds for the rest after a failure: a computed delay of 2 becomes 5, and a flood
// wait of 7200 becomes 3600.
constexpr double kLeastCooldown = 5;
constexpr double kMostCooldown = 3600;

auto logger()
{
    return log::get("upload.bot");
}

// Adapter that lets BotChoice talk to the runtime through the small interface. It holds a plain
// reference, so the runtime must outlive it.
class RuntimeChoiceScheduler final : public BotChoiceScheduler
{
public:
    explicit RuntimeChoiceScheduler(scheduler::AsyncBotRuntime& runtime)
        : m_runtime(runtime)
    {}

    mtproto::Task<Result<std::vector<scheduler::Candidate>>> filter_candidates(scheduler::CandidateQuery query) override
    {
        co_return co_await m_runtime.filter_candidates(std::move(query));
    }
    mtproto::Task<Result<void>> record_success(scheduler::SuccessReport report) override
    {
        co_return co_await m_runtime.record_success(std::move(report));
    }
    mtproto::Task<Result<scheduler::ExceptionRecord>> record_exception(scheduler::ExceptionReport report) override
    {
        co_return co_await m_runtime.record_exception(std::move(report));
    }

private:
    scheduler::AsyncBotRuntime& m_runtime;
};

std::string lower(std::string text)
{
    return text::to_lower_ascii(text);
}

} // namespace

bool UploadBotState::entry_ready() const
{
    return !pool_entry || pool_entry->ready();
}

std::unique_ptr<BotChoiceScheduler> runtime_choice_scheduler(scheduler::AsyncBotRuntime& runtime)
{
    return std::make_unique<RuntimeChoiceScheduler>(runtime);
}

BotChoice::BotChoice(Clock& clock,
                     const UploadTunables& tunables,
                     BotChoiceScheduler* choice_scheduler,
                     std::string channel_id,
                     std::string operation_id,
                     Log log_line,
                     BotLaneLimits limits)
    : m_clock(clock)
    , m_tunables(tunables)
    , m_scheduler(choice_scheduler)
    , m_channel_id(std::move(channel_id))
    , m_operation_id(std::move(operation_id))
    , m_log(std::move(log_line))
    , m_limits(limits)
{}

// Seconds on the steady clock, the same scale as cooldown_until and the pool entry's pause_until;
// a change of the wall clock doesn't shorten or stretch a rest.
double BotChoice::now() const
{
    return std::chrono::duration<double>(m_clock.steady_now().time_since_epoch()).count();
}

void BotChoice::log(const std::string& line) const
{
    if (m_log)
        m_log(line);
}

// The position is the index the bot gets in m_bots, 0 for the first. The round robin relies on
// positions running from 0 to size - 1 without gaps.
void BotChoice::add_bot(std::shared_ptr<UploadBotState> bot)
{
    bot->position = m_bots.size();
    m_bots.push_back(std::move(bot));
}

// Stores the cap without touching the current limits: it takes effect at the next
// update_scheduler_limits that passes a max parallel. At least 1, so the limits derived from it
// can't fall to 0.
void BotChoice::set_capacity(int bots)
{
    const std::lock_guard lock(m_active);
    m_capacity = std::max(bots, 1);
}

// Without a record the candidate carries just the label, which is then all the scheduler has to
// identify the bot by.
scheduler::Candidate BotChoice::candidate_of(const UploadBotState& bot) const
{
    return bot.record ? scheduler::Candidate(*bot.record) : scheduler::Candidate(Json{{"label", bot.label}});
}

// Key under which a caller remembers the bots it has tried. The placeholder "actor:unknown" is
// refused because bots without an identity would share it, and excluding one would exclude them
// together; bot_key, then the label, stand in.
std::string BotChoice::bot_identity_key(const UploadBotState& bot)
{
    if (bot.record) {
        const std::string key = scheduler::candidate_identity(scheduler::Candidate(*bot.record)).identity_key;
        if (!key.empty() && key != "actor:unknown")
            return key;
    }
    return bot.bot_key.empty() ? bot.label : bot.bot_key;
}

// Looks at rests alone, so a disconnected bot with no rest left is counted too.
int BotChoice::ready_bot_count() const
{
    const double t = now();
    return static_cast<int>(std::count_if(m_bots.begin(), m_bots.end(), [t](const auto& b) { return b->cooldown_until <= t; }));
}

mtproto::Task<std::shared_ptr<UploadBotState>>
BotChoice::acquire_bot(std::set<std::string>& excluded, const std::atomic<bool>& cancelled, Reviver revive)
{
    // Each round selects under the mutex and then, outside it, either returns, revives or sleeps.
    // Nothing from one round is kept for the next, since rests, busy marks and connections may
    // change during the sleep.
    for (;;) {
        if (cancelled.load())
            throw UploadCanceled();
        double wait = kLeastWait;
        bool all_dead = false;
        {
            // Held across the scheduler's answer as well: without it a second worker could run its
            // own selection during that wait and take the same bot before busy is set.
            auto guard = co_await m_selection.lock();
            const double t = now();
            std::vector<std::shared_ptr<UploadBotState>> base;
            for (const auto& bot : m_bots)
                if (bot->cooldown_until <= t && !bot->busy && bot->entry_ready())
                    base.push_back(bot);
            std::vector<std::shared_ptr<UploadBotState>> candidates;
            for (const auto& bot : base)
                if (!excluded.count(bot_identity_key(*bot)))
                    candidates.push_back(bot);
            // When each usable bot was already tried, the caller's set is emptied and they compete
            // again, rather than waiting for an untried one. With A free and already excluded, and
            // B busy, A is handed out again.
            if (candidates.empty() && !base.empty() && !excluded.empty()) {
                excluded.clear();
                candidates = base;
            }
            if (!candidates.empty() && m_scheduler) {
                const int active = limits().active_limit;
                // Asks for as many bots as may work at once, but no more than there are: 5
                // candidates with an active limit of 3 give 3, and 2 candidates give 2. The same
                // number is sent as maximum and minimum.
                const auto wanted = static_cast<std::int64_t>(std::min<std::size_t>(candidates.size(), static_cast<std::size_t>(std::max(1, active))));
                scheduler::CandidateQuery query;
                for (const auto& bot : candidates)
                    query.candidates.push_back(candidate_of(*bot));
                query.channel_id = m_channel_id;
                query.plugin = "upload";
                query.operation = "send_file";
                query.permission = "send";
                query.max_bots = wanted;
                query.min_required = wanted;
                query.operation_id = m_operation_id;
                std::exception_ptr failure;
                std::optional<std::vector<scheduler::Candidate>> kept;
                // An error result and a thrown exception end in the same place: kept stays empty
                // and the unfiltered candidates go on, so a scheduler failure doesn't stop
                // uploads.
                try {
                    auto answer = co_await m_scheduler->filter_candidates(std::move(query));
                    if (!answer.ok())
                        throw std::runtime_error(answer.error().message);
                    kept = std::move(answer).value();
                } catch (...) {
                    failure = std::current_exception();
                }
                // An answer that keeps no bot differs from a failed one: here the candidates
                // become empty and the round ends in a wait. Both sides are compared by
                // candidate_identity, so the answer need not keep the order of the query.
                if (kept) {
                    std::set<std::string> allowed;
                    for (const auto& c : *kept)
                        allowed.insert(scheduler::candidate_identity(c).identity_key);
                    std::vector<std::shared_ptr<UploadBotState>> narrowed;
                    for (const auto& bot : candidates)
                        if (allowed.count(scheduler::candidate_identity(candidate_of(*bot)).identity_key))
                            narrowed.push_back(bot);
                    candidates = std::move(narrowed);
                } else if (failure) {
                    logger()->debug("Filtro runtime bot upload fallito");
                }
            }
            if (!candidates.empty()) {
                const std::size_t n = m_bots.size();
                // Compared left to right, smallest wins: highest speed, then fewest failures plus
                // slow strikes, then most successes. The last term is the distance from the
                // round-robin start: with 3 bots and a start of 2, positions 2, 0, 1 score 0, 1,
                // 2. Adding n before subtracting keeps the unsigned value from wrapping below
                // zero.
                auto score = [this, n](const UploadBotState& b) {
                    return std::make_tuple(-b.last_speed_bps,
                                           b.failures + b.slow_strikes,
                                           -b.successes,
                                           (b.position + n - m_round_robin % n) % n);
                };
                auto best = *std::min_element(candidates.begin(), candidates.end(), [&score](const auto& a, const auto& b) {
                    return score(*a) < score(*b);
                });
                m_round_robin = (best->position + 1) % n;
                // Set while m_selection is still held, so the next selection already sees this bot
                // as taken. The caller has to release it.
                best->busy = true;
                co_return best;
            }
            // Negative means that no free bot has given a time yet. With two free bots resting for
            // 12 and 5 more seconds the result is 5; if all are busy it stays negative and
            // kLeastWait is used.
            double earliest = -1;
            bool any_alive = false;
            for (const auto& bot : m_bots) {
                // A busy, resting or paused bot may still come back by itself, so it counts as
                // alive. The lane is dead when each bot is free, rested and unpaused and its entry
                // still isn't ready.
                if (bot->busy || bot->cooldown_until > t || (bot->pool_entry && bot->pool_entry->pause_until > t) ||
                    bot->entry_ready())
                    any_alive = true;
                if (!bot->busy) {
                    const double left = std::max(kLeastWait, bot->cooldown_until - t);
                    earliest = earliest < 0 ? left : std::min(earliest, left);
                }
            }
            wait = earliest < 0 ? kLeastWait : earliest;
            all_dead = !m_bots.empty() && !any_alive;
        }
        // The selection mutex has been released by now, so other workers can select while a
        // restart or a sleep runs. After a successful revive the loop starts over at once, without
        // sleeping.
        if (all_dead) {
            const bool back = revive ? co_await revive() : false;
            if (!back)
                throw std::runtime_error(kNoUploadBotText);
        } else {
            co_await m_clock.sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait)));
        }
    }
}

// Speed is kept in bits per second and the thresholds in MiB/s, hence the factor 1048576 * 8: 100
// MiB in 20 s is 5 MiB/s. The duration has a tiny floor so that zero doesn't divide.
mtproto::Task<void> BotChoice::note_success(std::shared_ptr<UploadBotState> bot, std::int64_t size, double duration)
{
    const double speed = static_cast<double>(size) * 8.0 / std::max(duration, 1e-6);
    const double mib_bits = 1048576.0 * 8.0;
    const bool slow = speed < static_cast<double>(m_tunables.bot_min_speed_mibs) * mib_bits;
    const bool fast = speed >= static_cast<double>(m_tunables.bot_fast_speed_mibs) * mib_bits;
    const double t = now();
    ++bot->successes;
    // Keeps the higher of the known and the new speed, so one slower file doesn't cost the bot its
    // rank in acquire_bot.
    bot->last_speed_bps = std::max(bot->last_speed_bps, speed);
    // Ends a rest that is still running and leaves a past one as it was; min can't push the rest
    // further into the future.
    bot->cooldown_until = std::min(bot->cooldown_until, t);
    // Gives the bot its right to one restart back, which a revive uses up.
    bot->revived = false;
    if (bot->pool_entry) {
        ++bot->pool_entry->successes;
        bot->pool_entry->last_used_at = t;
    }
    if (m_scheduler) {
        scheduler::SuccessReport report;
        report.candidate = candidate_of(*bot);
        report.channel_id = m_channel_id;
        report.plugin = "upload";
        report.operation = "send_file";
        report.permission = "send";
        report.metadata = Json{{"size", size}, {"duration", duration}};
        // The file is already sent, so a scheduler that fails to record it is logged and has no
        // effect on the result.
        std::exception_ptr failure;
        try {
            auto answer = co_await m_scheduler->record_success(std::move(report));
            if (!answer.ok())
                logger()->debug("record_success upload fallito: {}", answer.error().message);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            logger()->debug("record_success upload fallito");
    }
    // An empty file has speed 0 and isn't called slow. A slow one ends the success streak and
    // lowers the pressure, but returns before the failure streak is cleared.
    if (speed > 0 && slow) {
        ++bot->slow_strikes;
        m_success_streak = 0;
        reduce_pressure(fmt::format("{} lento ({:.2f} MB/s)", bot->label, speed / mib_bits));
        co_return;
    }
    // One good file takes back one slow strike, with 0 as the floor.
    bot->slow_strikes = std::max(0, bot->slow_strikes - 1);
    ++m_success_streak;
    m_failure_streak = 0;
    // The streak counts files that weren't slow, but the one that triggers the raise must itself
    // be fast. With a step of 3, two ordinary files and then a fast one raise the limits; if the
    // third is ordinary too, the next fast one does it.
    if (fast && m_success_streak >= m_tunables.bot_success_step) {
        m_success_streak = 0;
        increase_pressure(fmt::format("bot stabili sopra {} MB/s", m_tunables.bot_fast_speed_mibs));
    }
}

// Classifies the error by rethrowing it, rests the bot, reports to the scheduler and then decides
// on pressure. The rest has to be set before the report, because ready_bot_count would otherwise
// still count this bot as ready.
mtproto::Task<void> BotChoice::note_failure(std::shared_ptr<UploadBotState> bot, std::exception_ptr error)
{
    m_success_streak = 0;
    ++m_failure_streak;
    ++bot->failures;
    bool flood_like = false, refusal = false, recoverable = false, file_parts = false;
    double delay = static_cast<double>(m_tunables.bot_cooldown);
    std::string reason;
    std::optional<scheduler::BotError> bot_error;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        flood_like = is_flood_like_error(e);
        // A flood asks for its own seconds plus a margin, if that is longer than the usual rest:
        // with a rest of 30, a margin of 5 and a flood of 60 the delay is 65.
        if (flood_like)
            delay = std::max(delay, static_cast<double>(flood_wait_seconds(e).value_or(0) + m_tunables.bot_flood_extra_cooldown));
        refusal = dynamic_cast<const scheduler::BotRuntimeUnavailable*>(&e) != nullptr;
        recoverable = is_recoverable_telegram_error(e);
        reason = safe_reason(&e, 180);
        file_parts = lower(e.what()).find("file parts") != std::string::npos;
        if (const auto* own = dynamic_cast<const mtproto::Error*>(&e))
            bot_error = scheduler::BotError::from(*own);
        else
            bot_error = scheduler::BotError::text(error_class_text(e));
    } catch (...) {
        reason = "errore sconosciuto";
    }
    const double cooldown = std::clamp(delay, kLeastCooldown, kMostCooldown);
    const double t = now();
    bot->cooldown_until = t + cooldown;
    // The pool entry rests for the same time, so code that looks only at the entry sees the bot as
    // paused too.
    if (bot->pool_entry)
        bot->pool_entry->pause(cooldown);
    bot->last_error = reason;
    // A BotRuntimeUnavailable is the scheduler's own refusal, so it isn't reported back as a
    // failure of the bot.
    if (!refusal && m_scheduler) {
        scheduler::ExceptionReport report;
        report.candidate = candidate_of(*bot);
        report.error = bot_error;
        report.channel_id = m_channel_id;
        report.plugin = "upload";
        report.operation = "send_file";
        report.permission = "send";
        report.attempts = m_failure_streak;
        // This bot is already resting, so a count above 0 means that another one can take over.
        report.rotation = ready_bot_count() > 0 ? "next_bot" : "queued_wait";
        report.requeued = recoverable;
        std::exception_ptr failure;
        try {
            auto answer = co_await m_scheduler->record_exception(std::move(report));
            if (!answer.ok())
                logger()->debug("record_exception upload fallito: {}", answer.error().message);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            logger()->debug("record_exception upload fallito");
    }
    log(fmt::format("⏳ Bot in cooldown: {} per {}s ({}).", bot->label, static_cast<std::int64_t>(cooldown), cut_characters(reason, 120)));
    const BotLaneLimits now_limits = limits();
    // A flood or a "file parts" error lowers the pressure at once. Others must add up: with a step
    // of 3, the first two are logged as 1/3 and 2/3, and the third lowers it and restarts the
    // count. The count runs across bots, and a file that isn't slow clears it.
    if (flood_like || file_parts || m_failure_streak >= m_tunables.bot_failure_step) {
        m_failure_streak = 0;
        reduce_pressure("flood/rete Telegram instabile");
    } else {
        log(fmt::format("🟡 Errore bot isolato: tengo parallelismo {}/{} ({}/{}).",
                        now_limits.active_limit,
                        now_limits.max_parallel,
                        m_failure_streak,
                        m_tunables.bot_failure_step));
    }
}

// With another bot ready a flood costs 1 s, since the flooded bot rests on its own. Otherwise a
// flood of 300 s gives 45, and acquire_bot waits out what is left of the rest. Other errors grow
// with the attempt: a base of 5 gives 15 at attempt 3 and stops at 45.
double BotChoice::retry_wait_after_bot_error(const std::exception& error, int attempt) const
{
    if (is_flood_like_error(error) && ready_bot_count() > 0)
        return 1.0;
    if (const auto seconds = flood_wait_seconds(error))
        return static_cast<double>(std::clamp(*seconds, 1, 45));
    return static_cast<double>(std::min<std::int64_t>(m_tunables.retry_sleep * std::max(attempt, 1), 45));
}

// Takes one part block away, down to 1, and leaves the number of active bots alone.
void BotChoice::reduce_pressure(const std::string& reason)
{
    BotLaneLimits now_limits;
    bool changed = false;
    {
        const std::lock_guard lock(m_active);
        if (m_limits.part_blocks > 1) {
            --m_limits.part_blocks;
            changed = true;
        }
        now_limits = m_limits;
    }
    // Logged from a copy after the mutex is released: the callback belongs to the caller, and one
    // that asked for limits() under this non-recursive mutex would lock up.
    if (changed)
        log(fmt::format("🟡 Scheduler adattivo: {}; parallelismo bot {}/{}, chunk/bot {}.",
                        reason,
                        now_limits.active_limit,
                        now_limits.max_parallel,
                        now_limits.part_blocks));
}

// Raises the active bots and the part blocks by one each, up to their maxima. At both maxima
// nothing changes and nothing is logged.
void BotChoice::increase_pressure(const std::string& reason)
{
    BotLaneLimits now_limits;
    bool changed = false;
    {
        const std::lock_guard lock(m_active);
        if (m_limits.active_limit < m_limits.max_parallel) {
            ++m_limits.active_limit;
            changed = true;
        }
        if (m_limits.part_blocks < m_limits.max_part_blocks) {
            ++m_limits.part_blocks;
            changed = true;
        }
        now_limits = m_limits;
    }
    if (changed)
        log(fmt::format("🟢 Scheduler adattivo: {}; parallelismo bot {}/{}, chunk/bot {}.",
                        reason,
                        now_limits.active_limit,
                        now_limits.max_parallel,
                        now_limits.part_blocks));
}

void BotChoice::update_scheduler_limits(std::optional<int> max_parallel, std::optional<int> start_parallel, std::optional<int> part_blocks)
{
    BotLaneLimits before, after;
    {
        const std::lock_guard lock(m_active);
        before = m_limits;
        // The maximum comes first because the start value is clamped against it. With a capacity
        // of 3, a request for 6 becomes 3, an active limit of 4 drops to 3, and a start of 5 in
        // the same call becomes 3.
        if (max_parallel) {
            const int top = static_cast<int>(std::max<std::int64_t>(m_tunables.bot_max_parallel, 1));
            m_limits.max_parallel = std::min(std::clamp(*max_parallel, 1, top), m_capacity);
            m_limits.active_limit = std::min(m_limits.active_limit, m_limits.max_parallel);
            m_limits.start_parallel = std::min(m_limits.start_parallel, m_limits.max_parallel);
        }
        if (start_parallel) {
            m_limits.start_parallel = std::clamp(*start_parallel, 1, m_limits.max_parallel);
            // A new start value can lift the active limit up to it, but doesn't lower one that has
            // already grown past it.
            m_limits.active_limit = std::min(std::max(m_limits.active_limit, m_limits.start_parallel), m_limits.max_parallel);
        }
        if (part_blocks)
            m_limits.part_blocks = std::clamp(*part_blocks, 1, m_limits.max_part_blocks);
        after = m_limits;
    }
    if (std::tie(before.active_limit, before.max_parallel, before.part_blocks) !=
        std::tie(after.active_limit, after.max_parallel, after.part_blocks))
        log(fmt::format("🎚️ Scheduler bot aggiornato: parallelismo {}/{}, chunk/bot {}.",
                        after.active_limit,
                        after.max_parallel,
                        after.part_blocks));
}

BotLaneLimits BotChoice::limits() const
{
    const std::lock_guard lock(m_active);
    return m_limits;
}

// Takes the values as given, without clamping. The caller must keep the maxima at 1 or more, since
// update_scheduler_limits uses them as upper bounds of std::clamp.
void BotChoice::set_limits(const BotLaneLimits& limits)
{
    const std::lock_guard lock(m_active);
    m_limits = limits;
}

} // namespace qv::transfers::upload
