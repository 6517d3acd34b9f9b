// Detection and matrix runs: every registered bot against every selected channel.

#include "identities/bot_channel_access.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async_primitives.h"
#include "base/task_group.h"
#include "identities/detail/bot_channel_detail.h"
#include "mtproto/errors.h"

namespace qv::identities {

namespace {

using nlohmann::json;
namespace sched = scheduler;

constexpr const char* kPlugin = "settings";
constexpr std::int64_t kDetectLeaseSeconds = 600;

/// Request starts of one run spaced by the pause, whichever task makes them; the tasks still overlap.
/// Thread: the run's executor.
class Throttle final
{
public:
    Throttle(qv::Clock& clock, std::chrono::milliseconds pause)
        : m_clock(clock)
        , m_pause(pause)
    {}

    mtproto::Task<void> wait()
    {
        if (m_pause.count() <= 0)
            co_return;
        auto turn = co_await m_lock.lock();
        if (m_last) {
            const auto due = *m_last + m_pause;
            if (m_clock.steady_now() < due)
                co_await m_clock.sleep_until(due);
        }
        m_last = m_clock.steady_now();
    }

private:
    qv::Clock& m_clock;
    std::chrono::milliseconds m_pause;
    AsyncMutex m_lock;
    std::optional<std::chrono::steady_clock::time_point> m_last;
};

/// Gives a semaphore's permit back when the task ends, however it ends.
class Permit final
{
public:
    explicit Permit(AsyncSemaphore& slots)
        : m_slots(slots)
    {}

    ~Permit() { m_slots.release(); }

    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

private:
    AsyncSemaphore& m_slots;
};

/// What every pair task of one bot shares.
struct BotPass
{
    const BotChannelServices& services;
    const BotRuntime& runtime;
    mtproto::Client* main_client;
    Throttle& throttle;
    AsyncSemaphore& slots;
    AsyncMutex lease_turn; // the bot holds one lease at a time: its pairs take it in turn
    std::function<void(json)> emit;
    const RunCallbacks& callbacks;
    std::exception_ptr failure; // the first unexpected failure ends the run
};

/// A flood wait found in the row's detail goes to the scheduler as a deferred, requeued event; otherwise,
/// when allowed, the pair's success.
mtproto::Task<void> record_flood_or_success(BotPass& pass,
                                            std::string_view channel_id,
                                            std::string_view operation,
                                            std::string_view permission,
                                            const json& row,
                                            bool success_allowed,
                                            std::string_view success_operation,
                                            std::string_view success_permission)
{
    const std::string detail = row.value("detail", std::string());
    const std::int64_t flood = detail_flood_seconds(detail);
    if (flood > 0) {
        const std::string text = detail.empty() ? "FloodWait " + std::to_string(flood) : detail;
        co_await detail::scheduler_exception(
            pass.services, pass.runtime, channel_id, operation, permission, text, 1, "deferred", true);
    } else if (success_allowed) {
        co_await detail::scheduler_success(
            pass.services, pass.runtime, channel_id, success_operation, success_permission);
    }
}

/// The failure's text for the scheduler.
std::string failure_text(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const mtproto::Error& e) {
        return mtproto::error_text(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "errore sconosciuto";
    }
}

/// The pair's row; an unexpected failure instead is recorded with the scheduler, kept as the end of the
/// whole run, and its text left in `error`.
mtproto::Task<std::optional<json>> checked_row(BotPass& pass,
                                               const ChannelRecord& channel,
                                               std::string_view operation,
                                               std::string_view permission,
                                               std::string& error)
{
    std::exception_ptr failure;
    try {
        co_return co_await detect_bot_channel_permissions(pass.runtime, channel, pass.main_client);
    } catch (...) {
        failure = std::current_exception();
    }
    error = failure_text(failure);
    co_await detail::scheduler_exception(
        pass.services, pass.runtime, channel.channel_id, operation, permission, error, 1, "error", false);
    if (!pass.failure)
        pass.failure = failure;
    co_return std::nullopt;
}

mtproto::Task<void> detect_pair(BotPass& pass, ChannelRecord channel)
{
    co_await pass.slots.acquire();
    const Permit permit(pass.slots);
    if (pass.failure)
        co_return;
    const std::string display = pass.runtime.display_name();
    detail::report_status(pass.callbacks, "Controllo lettura: " + display + " -> " + channel.title);
    // A sibling holding the bot's lease would read to the scheduler as "limite bot": wait for it instead.
    auto turn = co_await pass.lease_turn.lock();
    // The detection is how a right is learned, so a stored "no" must not stop it from looking again.
    const std::string blocked = co_await detail::scheduler_blocked_reason(
        pass.services, pass.runtime, channel.channel_id, "detect_channel", "read", false);
    if (!blocked.empty()) {
        pass.emit(postponed_row(pass.runtime, channel, blocked));
        co_return;
    }
    co_await pass.throttle.wait();
    sched::LeaseHandle lease;
    if (pass.services.scheduler) {
        sched::LeaseRequest request;
        request.candidate = pass.runtime.candidate();
        request.channel_id = channel.channel_id;
        request.plugin = kPlugin;
        request.operation = "detect_channel";
        request.permission = "read";
        request.ttl_seconds = kDetectLeaseSeconds;
        request.require_permission = false;
        std::optional<std::string> refused;
        try {
            auto taken = co_await pass.services.scheduler->acquire_operation(std::move(request));
            if (taken.ok())
                lease = std::move(*taken);
            else
                detail::logger()->debug("Lease di rilevazione non registrata: {}", taken.error().message);
        } catch (const sched::BotRuntimeUnavailable& e) {
            refused = e.reason();
        }
        if (refused) {
            pass.emit(postponed_row(pass.runtime, channel, *refused));
            co_return;
        }
    }
    std::string error;
    auto row = co_await checked_row(pass, channel, "detect_channel", "read", error);
    if (!row) {
        if (lease) {
            std::string status = "error";
            (void)co_await pass.services.scheduler->release(lease, std::move(status), error);
        }
        co_return;
    }
    co_await record_flood_or_success(
        pass, channel.channel_id, "detect_channel", "read", *row, true, "detect_channel", "read");
    if (lease) {
        std::string status = "done";
        std::string no_error;
        (void)co_await pass.services.scheduler->release(lease, std::move(status), std::move(no_error));
    }
    pass.emit(std::move(*row));
}

mtproto::Task<void> matrix_pair(BotPass& pass, ChannelRecord channel, bool promote)
{
    co_await pass.slots.acquire();
    const Permit permit(pass.slots);
    if (pass.failure)
        co_return;
    const std::string display = pass.runtime.display_name();
    const std::string operation = promote ? "sync_existing_admin" : "check_channel";
    const std::string permission = promote ? "send" : "read";
    detail::report_status(pass.callbacks,
                          (promote ? "Rilevo admin esistente: " : "Controllo lettura: ") + display + " -> " +
                              channel.title);
    const std::string blocked = co_await detail::scheduler_blocked_reason(
        pass.services, pass.runtime, channel.channel_id, operation, permission, false);
    if (!blocked.empty()) {
        pass.emit(postponed_row(pass.runtime, channel, blocked));
        co_return;
    }
    co_await pass.throttle.wait();
    detail::report_status(pass.callbacks,
                          (promote ? "Verifico permessi admin gia' presenti: " : "Verifico permessi: ") +
                              display + " -> " + channel.title);
    std::string error;
    auto checked = co_await checked_row(pass, channel, operation, permission, error);
    if (!checked)
        co_return;
    json& row = *checked;
    const bool perms = row_message_perms(row);
    const bool ok = row_has_access(row);
    const bool unproved = row.value("status", std::string()) == access_words::kNotReadable;
    row["message_perms_ok"] = perms;
    row["ok"] = ok;
    if (promote) {
        if (perms)
            row["detail"] = "";
        row["status"] = perms ? access_words::kMessagesOk
                        : ok  ? access_words::kAccessOk
                              : (unproved ? access_words::kNotReadable : detection_words::kUnusable);
    } else if (row.value("can_read", false) && !row.value("is_admin", false)) {
        row["status"] = detection_words::kReadOk;
    } else if (!ok && !unproved) {
        row["status"] = detection_words::kUnusable;
    }
    const bool flood = detail_flood_seconds(row.value("detail", std::string())) > 0;
    const bool partial = promote && !perms;
    const std::string success_operation = partial ? std::string("detect_permissions") : operation;
    const std::string success_permission = partial ? std::string("read") : permission;
    co_await record_flood_or_success(pass,
                                     channel.channel_id,
                                     operation,
                                     permission,
                                     row,
                                     !flood && ok,
                                     success_operation,
                                     success_permission);
    pass.emit(std::move(row));
}

/// The shape both runs share: bots one after another, a bot's channels in parallel, rows in completion
/// order, each bot closed before the next starts.
struct RunPlan
{
    std::string opening;
    std::function<mtproto::Task<void>(BotPass&, ChannelRecord)> pair;
};

struct RunOutcome
{
    std::vector<json> rows;
    json metadata = json::object();
};

mtproto::Task<RunOutcome> run_bots(const BotChannelServices& services,
                                   const std::vector<std::string>& tokens,
                                   const std::vector<ChannelRecord>& channels,
                                   mtproto::Client* main_client,
                                   int concurrency,
                                   int delay_ms,
                                   const RunCallbacks& callbacks,
                                   const RunPlan& plan)
{
    const int bots = static_cast<int>(tokens.size());
    const int total = std::max(1, bots * std::max<int>(1, static_cast<int>(channels.size())));
    detail::report_status(callbacks, plan.opening);
    RunOutcome out;
    int done = 0;
    auto emit = [&](json row) {
        out.rows.push_back(std::move(row));
        ++done;
        detail::report_progress(callbacks, done, total, out.rows.back());
    };
    Throttle throttle(*services.clock, std::chrono::milliseconds(delay_ms));
    AsyncSemaphore slots(static_cast<std::size_t>(concurrency));
    const auto executor = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < bots; ++i) {
        const std::string& token = tokens[static_cast<std::size_t>(i)];
        const std::string masked = mask_token(token);
        const std::string position = std::to_string(i + 1) + "/" + std::to_string(bots);
        detail::report_status(callbacks, "Avvio bot " + position + ": " + masked);
        std::optional<BotRuntime> runtime;
        std::string reason;
        try {
            runtime = co_await start_bot_runtime(services, token, main_client);
        } catch (const std::exception& e) {
            if (detail::is_cancellation(e))
                throw;
            reason = redact_token(safe_reason(e), token);
        }
        if (!runtime) {
            detail::report_status(callbacks, "Bot non avviato " + position + ": " + masked + " - " + reason);
            out.metadata[token_sig(token)] = failed_bot_meta(token, reason, *services.clock);
            for (const auto& channel : channels)
                emit(bot_error_row(token, channel, reason));
            continue;
        }
        out.metadata[runtime->sig] = runtime->meta(*services.clock);
        const std::string display = runtime->display_name();
        detail::report_status(callbacks, "Bot pronto " + position + ": " + display);
        BotPass pass{services, *runtime, main_client, throttle, slots, {}, emit, callbacks, nullptr};
        {
            TaskGroup group(executor, "bot channel checks");
            for (const auto& channel : channels)
                group.spawn(plan.pair(pass, channel));
            co_await group.join();
        }
        detail::report_status(callbacks, "Chiudo sessione temporanea: " + display);
        co_await detail::close_bot_runtime(*runtime);
        if (pass.failure)
            std::rethrow_exception(pass.failure);
    }
    co_return out;
}

} // namespace

namespace detail {

mtproto::Task<std::string> scheduler_blocked_reason(const BotChannelServices& services,
                                                    const BotRuntime& runtime,
                                                    std::string_view channel_id,
                                                    std::string_view operation,
                                                    std::string_view permission,
                                                    bool require_permission)
{
    if (!services.scheduler)
        co_return std::string();
    sched::CandidateQuery query;
    query.candidates.push_back(runtime.candidate());
    query.channel_id = std::string(channel_id);
    query.plugin = kPlugin;
    query.operation = std::string(operation);
    query.permission = std::string(permission);
    query.max_bots = 1;
    query.require_permission = require_permission;
    const auto offered = co_await services.scheduler->filter_candidates(std::move(query));
    if (!offered.ok()) {
        logger()->debug("Runtime centrale non interrogato: {}", offered.error().message);
        co_return std::string(); // a scheduler that cannot answer blocks nothing
    }
    if (!offered->empty())
        co_return std::string();
    sched::BlockedQuery why;
    why.candidate = runtime.candidate();
    why.channel_id = std::string(channel_id);
    why.plugin = kPlugin;
    why.operation = std::string(operation);
    why.permission = std::string(permission);
    why.require_permission = require_permission;
    const auto reason = co_await services.scheduler->candidate_blocked_reason(std::move(why));
    if (reason.ok() && !reason->empty())
        co_return *reason;
    co_return std::string("non disponibile dal runtime centrale");
}

mtproto::Task<void> scheduler_success(const BotChannelServices& services,
                                      const BotRuntime& runtime,
                                      std::string_view channel_id,
                                      std::string_view operation,
                                      std::string_view permission)
{
    if (!services.scheduler)
        co_return;
    sched::SuccessReport report;
    report.candidate = runtime.candidate();
    report.channel_id = std::string(channel_id);
    report.plugin = kPlugin;
    report.operation = std::string(operation);
    report.permission = std::string(permission);
    const auto done = co_await services.scheduler->record_success(std::move(report));
    if (!done.ok())
        logger()->debug("Successo non registrato nel runtime centrale: {}", done.error().message);
}

mtproto::Task<void> scheduler_exception(const BotChannelServices& services,
                                        const BotRuntime& runtime,
                                        std::string_view channel_id,
                                        std::string_view operation,
                                        std::string_view permission,
                                        std::string_view error,
                                        std::int64_t attempts,
                                        std::string_view rotation,
                                        bool requeued)
{
    if (!services.scheduler)
        co_return;
    sched::ExceptionReport report;
    report.candidate = runtime.candidate();
    if (!error.empty())
        report.error = sched::BotError::text(std::string(error));
    report.channel_id = std::string(channel_id);
    report.plugin = kPlugin;
    report.operation = std::string(operation);
    report.permission = std::string(permission);
    report.attempts = attempts;
    report.rotation = std::string(rotation);
    report.requeued = requeued;
    const auto done = co_await services.scheduler->record_exception(std::move(report));
    if (!done.ok())
        logger()->debug("Errore non registrato nel runtime centrale: {}", done.error().message);
}

} // namespace detail

mtproto::Task<DetectionResult> detect_registered_bots_in_channels(const BotChannelServices& services,
                                                                  std::vector<std::string> tokens,
                                                                  std::vector<ChannelRecord> channels,
                                                                  mtproto::Client* main_client,
                                                                  DetectionOptions options)
{
    const auto list = normalize_tokens(tokens);
    const auto records = normalize_channel_records(channels);
    const int concurrency = std::max(1, options.concurrency);
    const int delay = std::max(0, options.request_delay_ms);
    RunPlan plan;
    plan.opening = fmt::format("Preparo rilevazione: {} bot, {} canali, {} paralleli, pausa {} ms.",
                               list.size(),
                               records.size(),
                               concurrency,
                               delay);
    plan.pair = [](BotPass& pass, ChannelRecord channel) {
        return detect_pair(pass, std::move(channel));
    };
    auto outcome =
        co_await run_bots(services, list, records, main_client, concurrency, delay, options.callbacks, plan);
    detail::report_status(options.callbacks, "Salvo rilevazione bot/canali nel registro centrale...");
    DetectionResult result;
    const std::string source(kSourceSettingsDetect);
    const std::string warning = "Salvataggio rilevazione bot/canali fallito";
    result.summary = co_await detail::save_rows(services, outcome.rows, source, warning);
    result.rows = std::move(outcome.rows);
    result.metadata = std::move(outcome.metadata);
    detail::report_status(options.callbacks, "Rilevazione bot/canali completata.");
    co_return result;
}

mtproto::Task<MatrixResult> run_bot_channel_matrix(const BotChannelServices& services,
                                                   std::vector<std::string> tokens,
                                                   std::vector<ChannelRecord> channels,
                                                   mtproto::Client* main_client,
                                                   MatrixOptions options)
{
    const auto list = normalize_tokens(tokens);
    const auto records = normalize_channel_records(channels);
    const bool promote = options.action == "promote";
    const std::string action = promote ? "promote" : "check";
    const int concurrency = std::max(1, options.concurrency);
    const int delay = std::max(0, options.request_delay_ms);
    RunPlan plan;
    plan.opening = fmt::format("Preparo {}: {} bot, {} canali, {} paralleli, pausa {} ms.",
                               promote ? "rilevazione admin esistenti" : "verifica lettura",
                               list.size(),
                               records.size(),
                               concurrency,
                               delay);
    plan.pair = [promote](BotPass& pass, ChannelRecord channel) {
        return matrix_pair(pass, std::move(channel), promote);
    };
    auto outcome =
        co_await run_bots(services, list, records, main_client, concurrency, delay, options.callbacks, plan);
    detail::report_status(options.callbacks, "Salvo matrice bot/canali nel registro centrale...");
    const std::string source = "settings_" + action;
    const std::string warning = "Salvataggio matrice bot/canali fallito";
    (void)co_await detail::save_rows(services, outcome.rows, source, warning);
    detail::report_status(options.callbacks, "Operazione bot/canali completata.");
    co_return MatrixResult{std::move(outcome.rows), std::move(outcome.metadata)};
}

} // namespace qv::identities
