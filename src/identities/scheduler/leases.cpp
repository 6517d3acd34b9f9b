// Lease acquisition, release and recovery of BotRuntimeManager.

#include <chrono>
#include <set>

#include "base/process_identity.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "identities/scheduler/detail/manager_parts.h"
#include "storage/bot_access/scheduler_defaults.h"

namespace qv::identities::scheduler {

namespace {

using nlohmann::json;
namespace store = storage::bot_access;

constexpr std::size_t kMaxRecoveryStatusChars = 40;
constexpr std::size_t kMaxRecoveryReasonChars = 120;
// This cut applies to the error in the identity's state row; the default lease metadata built in
// release_operation takes the text in full.
constexpr std::size_t kMaxLastErrorChars = 240;
constexpr std::size_t kMaxLoggedErrorChars = 120;

// Returns the first text that is not blank, unchanged and untrimmed: {"  ", "send"} gives "send".
// When all are blank the result is empty.
std::string first_of(std::initializer_list<std::string> texts)
{
    for (const auto& text : texts)
        if (!trimmed(text).empty())
            return text;
    return {};
}

/// Caption edits run by the thousand: their routine lines stay at debug level.
bool routine_caption_edit(const std::string& plugin, const std::string& operation)
{
    return plugin == "telegram_edit" && operation == "edit_caption";
}

} // namespace

namespace detail {

// Renews the whole batch in one write with one reading of the clock, so each new expiry counts
// from the same moment: at 1000, a time to live of 90 moves it to 1090. The result for a single
// lease is ignored, so one that was not renewed does not hold up the rest.
Result<void> renew_leases(const store::BotAccessDb& db, const std::vector<HeldLease>& held)
{
    if (held.empty())
        return ok_result();
    const std::int64_t at =
        std::chrono::duration_cast<std::chrono::seconds>(db.clock().system_now().time_since_epoch()).count();
    const std::string when = store::now_iso(db.clock());
    return db.write("renew_leases", [&](storage::sqlite::Database& tx) {
        for (const auto& lease : held)
            (void)store::renew_lease_in_conn(tx, lease.lease_id, at, at + lease.ttl_seconds, when);
    });
}

} // namespace detail

// Called when a handle's State is built, with the same time to live that set the first expiry.
void BotRuntimeManager::hold_lease(const std::string& lease_id, std::int64_t ttl_seconds) const
{
    m_shared->heartbeat->hold(lease_id, ttl_seconds);
}

void BotRuntimeManager::let_go_lease(const std::string& lease_id) const
{
    m_shared->heartbeat->let_go(lease_id);
}

// Does the work of one beat on the calling thread. held() returns a copy, so the heartbeat's mutex
// is not kept during the write.
Result<void> BotRuntimeManager::renew_held_leases() const
{
    return detail::renew_leases(m_db, m_shared->heartbeat->held());
}

Result<LeaseHandle> BotRuntimeManager::acquire_operation(const LeaseRequest& request) const
{
    // With no runner, dropping the last copy of the handle unreleased writes to the store on the
    // thread that drops it.
    return acquire_with(request, nullptr);
}

// Checks what needs no store first, then decides and records the lease in a single write. A
// refusal is thrown as BotRuntimeUnavailable, while a failure of the store comes back as an Error,
// so callers must handle both.
Result<LeaseHandle> BotRuntimeManager::acquire_with(const LeaseRequest& request,
                                                    BlockingRunner* drop_runner) const
{
    const CandidateIdentity identity = candidate_identity(request.candidate);
    const std::string plugin = plugin_key(request.plugin, request.operation);
    const std::string operation = operation_name(request.operation, plugin);
    // Only builds the exception; each caller throws it. It reports the channel as requested,
    // trimmed but not in canonical form.
    auto refuse = [&](std::string reason) {
        return BotRuntimeUnavailable(plugin, operation, trimmed(request.channel_id), std::move(reason));
    };
    if (detail::reserved_bot_excluded(plugin) && is_reserved(identity))
        throw refuse(std::string(refusal::kReservedBot));
    // The operation name always stands in for a missing permission, so no configuration is needed here.
    const std::string permission = normalize_permission(first_of({request.permission, operation}));
    const std::string channel = canonical_channel(request.channel_id);
    // Only a definite "no" refuses here. An empty verdict, meaning the permission is not known,
    // passes just as a "yes" does.
    if (request.require_permission &&
        permission_verdict(request.candidate, identity, channel, permission, true) ==
            std::optional<bool>(false))
        throw refuse(std::string(refusal::kMissingPermission) + permission);

    QV_TRY(const std::string lease_id, detail::new_identifier());
    const std::int64_t at = now();
    const std::string when = stamp();
    // At least one bot is wanted, whatever the request says; the default minimum is derived from
    // this corrected number.
    const std::int64_t desired = std::max<std::int64_t>(1, request.desired.value_or(1));
    const std::int64_t minimum = request.min_required.value_or(default_min_required(plugin, desired));
    // Absent and 0 both select the default, whereas a negative value becomes 1 second: -5 gives 1,
    // not the default.
    const std::int64_t ttl = request.ttl_seconds.value_or(0) == 0
                                 ? kDefaultLeaseTtlSeconds
                                 : std::max<std::int64_t>(1, *request.ttl_seconds);
    // Stored with the lease so that recover_active_leases can tell whether the holder still runs.
    // The start token goes with the pid because the system reuses pids.
    const ProcessStamp owner = current_process_stamp();
    const auto aliases = identity_aliases(identity);
    const auto channel_keys = channel_lookup_keys(channel);

    // Housekeeping, the configuration and the whole decision share one BEGIN IMMEDIATE transaction:
    // no other writer in any thread or process changes the store in between.
    std::optional<std::string> refused;
    auto decided = m_db.write("acquire_operation", [&](storage::sqlite::Database& tx) {
        // The reason leaves the callback through this captured variable, so it is cleared first
        // and a repeated run would not inherit an old refusal.
        refused.reset();
        // Runs before the admission check, so the decision is taken on the state that housekeeping
        // leaves behind, not on the one before it.
        const json config = detail::housekeeping_in_conn(tx, at, when, nullptr);
        const auto [limits, settings] = operation_rules(config, plugin, operation);
        // Planning shares out the bots of a channel, so a request without a channel skips both the
        // demand and the plan.
        const bool plan_on = !channel.empty() && settings.enabled;
        // The demand is written before the plan runs in the same transaction, so the plan can
        // already see this request.
        if (plan_on)
            register_demand_in_conn(tx,
                                    {.channel_id = channel,
                                     .plugin = plugin,
                                     .operation = operation,
                                     .permission = permission,
                                     .min_required = minimum,
                                     .desired = desired,
                                     .operation_id = first_of({request.operation_id, "lease"}),
                                     .priority = plugin_priority(plugin, limits.priorities),
                                     .ttl_seconds = settings.demand_ttl_seconds,
                                     .metadata = request.metadata},
                                    at,
                                    when);
        const Admission admission{request.candidate,
                                  identity,
                                  aliases,
                                  plugin,
                                  operation,
                                  channel,
                                  channel_keys,
                                  permission,
                                  limits,
                                  true,
                                  false};
        // An empty reason means admitted. Any other text is kept for the caller, and the throw
        // leaves the transaction before a lease is inserted.
        if (std::string reason = admission_reason_in_conn(tx, admission); !reason.empty()) {
            refused = std::move(reason);
            throw detail::Refused();
        }
        if (plan_on) {
            const PlanRequest wanted{plugin, operation, permission, desired, minimum};
            // A channel with no known capacity is planned as if it had one bot, so a capacity of 0
            // alone does not rule the request out.
            const std::int64_t capacity =
                std::max<std::int64_t>(1, detail::channel_capacity_or_zero(tx, channel_keys));
            const auto plan = run_capacity_plan_in_conn(tx, channel, capacity, wanted, settings, at, when);
            // Admission looks at this bot, the budget at the request's share of the channel: an
            // admissible bot is still refused when the plan leaves that share at 0.
            if (request_budget(plan, wanted) == 0) {
                refused = std::string(refusal::kAllocationExhausted);
                throw detail::Refused();
            }
        }
        store::LeaseInsert lease;
        lease.lease_id = lease_id;
        lease.identity_key = identity.identity_key;
        lease.bot_key = identity.bot_key;
        lease.bot_sig = identity.bot_sig;
        lease.bot_label = identity.bot_label;
        lease.channel_id = channel;
        lease.plugin = plugin;
        lease.operation = operation;
        lease.permission = permission;
        lease.acquired_at = at;
        // The first second at which the lease counts as expired: taken at 1000 with 90 s it ends
        // at 1090, and a release at 1090 is already late.
        lease.expires_at = at + ttl;
        lease.attempts = request.attempts;
        lease.metadata_json =
            store::json_column(request.metadata.is_null() ? json::object() : request.metadata);
        lease.owner_pid = owner.pid;
        lease.owner_start = owner.start_token;
        lease.stamp = when;
        // Just this one constraint is turned into a refusal; other exceptions are rethrown
        // unchanged, so a broken store is not reported as a busy bot.
        try {
            store::insert_lease_in_conn(tx, lease);
        } catch (const std::exception& e) {
            // The file's last guard: one active lease per identity, whatever max_active_per_bot allows.
            if (!store::is_one_active_lease_violation(e))
                throw;
            refused = std::string(refusal::kBotLimit);
            throw detail::Refused();
        }
        // The count is read and written back inside the transaction, so two acquisitions cannot
        // both start from the same value. An identity without a state row starts at 0 and gets 1.
        const auto state = store::find_state_in_conn(tx, identity.identity_key);
        store::StateWrite row;
        row.identity = detail::identity_columns(identity);
        row.status = "in_use";
        row.active_ops = (state ? state->active_ops : 0) + 1;
        row.last_plugin = plugin;
        row.last_operation = operation;
        row.last_channel_id = channel;
        row.last_started_at = at;
        row.stamp = when;
        store::write_state_in_conn(tx, row);
    });
    // Tested before decided.ok(), so that a refusal reaches the caller with its own reason and not
    // as a general store failure.
    if (refused)
        throw refuse(*refused);
    if (!decided.ok())
        return decided.error();

    const auto level = routine_caption_edit(plugin, operation) ? log::level::debug : log::level::info;
    detail::logger()->log(level,
                          "bot_operation_start plugin={} operation={} bot={} channel={} lease={}",
                          plugin,
                          operation,
                          identity.bot_label,
                          channel,
                          lease_id);
    // Reached only after the write has succeeded, so a refused or failed attempt notifies nobody.
    notify();
    BotLease lease{lease_id,
                   identity.identity_key,
                   identity.bot_key,
                   identity.bot_sig,
                   identity.bot_label,
                   channel,
                   plugin,
                   operation,
                   permission,
                   at};
    // Building the handle starts the renewals. From here on the lease is closed by an explicit
    // release or when the last copy is dropped.
    return LeaseHandle(std::move(lease), ttl, *this, drop_runner);
}

// Closes the lease and lowers its identity's count in one write. An id that is blank or no longer
// active is a success, unless the lease has expired; then the caller gets a timeout error.
Result<void> BotRuntimeManager::release_operation(std::string_view lease_id,
                                                  std::string_view status,
                                                  std::string_view error,
                                                  const std::optional<json>& metadata) const
{
    const std::string id = trimmed(lease_id);
    if (id.empty())
        return ok_result();
    const std::string final_status = trimmed(status).empty() ? std::string("done") : trimmed(status);
    const std::string error_text(error);
    // Metadata given by the caller replaces the default object, so the error text is then stored
    // on the lease only if the caller put it there.
    const std::string metadata_json = store::json_column(metadata ? *metadata : json{{"error", error_text}});
    const std::int64_t at = now();
    const std::string when = stamp();
    std::optional<store::ActiveLease> finished;
    bool expired = false;
    QV_TRY_VOID(m_db.write("release_operation", [&](storage::sqlite::Database& tx) {
        expired = false;
        finished = store::find_active_lease_in_conn(tx, id);
        // No active row is normal after an earlier release. Only the stored status "expired" is
        // worth reporting; any other ending leaves the call a success.
        if (!finished) {
            // Its holder ran past the time to live: the bot may have served someone else since.
            expired = store::lease_status_in_conn(tx, id) == std::optional<std::string>("expired");
            return;
        }
        // Past its time to live but not yet swept: it ends as housekeeping would have ended it.
        expired = finished->expires_at <= at;
        // The status given by the holder is dropped for an expired lease. If the row was not
        // closed by this call, the state stays as it is, since lowering the count again would free
        // a bot still in use.
        if (!store::finish_lease_in_conn(
                tx, id, expired ? std::string("expired") : final_status, at, metadata_json, when)) {
            finished.reset();
            return;
        }
        const auto state = store::find_state_in_conn(tx, finished->identity_key);
        // A missing or already zero count stays at 0 instead of going negative.
        const std::int64_t remaining = std::max<std::int64_t>(0, (state ? state->active_ops : 0) - 1);
        store::StateWrite row;
        row.identity.identity_key = finished->identity_key;
        // A running cooldown wins over the count. Without one, going from 2 to 1 keeps "in_use"
        // and going from 1 to 0 gives "available".
        row.status = store::has_running_cooldown_in_conn(tx, finished->identity_key, at) ? "cooldown"
                     : remaining == 0                                                    ? "available"
                                                                                         : "in_use";
        row.active_ops = remaining;
        row.last_finished_at = at;
        // Left unset after a clean finish, so this write carries no empty error text.
        if (!error_text.empty())
            row.last_error = detail::prefix(error_text, kMaxLastErrorChars);
        row.stamp = when;
        store::write_state_in_conn(tx, row);
    }));
    // The write has already succeeded: the error tells the holder it was late, it does not undo
    // the closing. notify runs only if this call ended the lease, not if it had ended before.
    if (expired) {
        detail::logger()->warn("bot_operation_finish lease={} status=expired error=rilascio dopo la scadenza",
                               id);
        if (finished)
            notify();
        return Error(ErrorCode::timeout, "lease " + id + " scaduto prima del rilascio");
    }
    if (!finished)
        return ok_result();
    // All three must hold: a caption edit that ends with an error text or another status is still
    // logged at info level.
    const bool quiet = routine_caption_edit(finished->plugin, finished->operation) &&
                       lower_trimmed(final_status) == "done" && error_text.empty();
    detail::logger()->log(quiet ? log::level::debug : log::level::info,
                          "bot_operation_finish lease={} status={} error={}",
                          id,
                          final_status,
                          quiet ? std::string() : detail::prefix(error_text, kMaxLoggedErrorChars));
    notify();
    return ok_result();
}

Result<void> BotRuntimeManager::release_operation(std::string_view lease_id) const
{
    return release_operation(lease_id, "done", {}, std::nullopt);
}

// Only the id of the record is used; identity and plugin come from the stored lease.
Result<void> BotRuntimeManager::release_operation(const BotLease& lease,
                                                  std::string_view status,
                                                  std::string_view error) const
{
    return release_operation(lease.lease_id, status, error, std::nullopt);
}

// Closes leases left behind by processes that are gone, within the given scope, and then brings
// the states of their identities up to date in the same write.
Result<RecoveredLeases> BotRuntimeManager::recover_active_leases(const LeaseScope& scope,
                                                                 std::string_view status,
                                                                 std::string_view reason) const
{
    store::LeaseFilter filter;
    // A blank plugin or operation sets no condition, so it matches leases of any value.
    if (!trimmed(scope.plugin).empty())
        filter.plugin = plugin_key(scope.plugin, scope.operation);
    if (const std::string operation = lower_trimmed(scope.operation); !operation.empty())
        filter.operation = operation;
    filter.channels = channel_lookup_keys(scope.channel_id);
    // Trimmed and lower-cased before the cut, so surrounding spaces do not use up the length; a
    // blank status falls back to the default.
    std::string final_status = detail::prefix(lower_trimmed(status), kMaxRecoveryStatusChars);
    if (final_status.empty())
        final_status = "interrupted";
    std::string final_reason = detail::prefix(trimmed(reason), kMaxRecoveryReasonChars);
    if (final_reason.empty())
        final_reason = "process_recovered";
    const std::string metadata_json = store::json_column(json{{"reason", final_reason}});
    const std::int64_t at = now();
    const std::string when = stamp();
    RecoveredLeases out;
    QV_TRY_VOID(m_db.write("recover_active_leases", [&](storage::sqlite::Database& tx) {
        out = RecoveredLeases{};
        // A set, because one identity may have several leases: three closed leases of two
        // identities count as 3 recovered but give 2 states to recompute.
        std::set<std::string> identities;
        for (const auto& lease : store::active_leases_in_conn(tx, filter)) {
            // A running holder keeps its bot: only leases of processes that are gone (or that never
            // said who they were) are closed.
            if (process_still_running(ProcessStamp{lease.owner_pid, lease.owner_start}))
                continue;
            // Counted only when this call really closed the row.
            if (store::finish_lease_in_conn(tx, lease.lease_id, final_status, at, metadata_json, when)) {
                ++out.recovered_leases;
                identities.insert(lease.identity_key);
            }
        }
        // Done after the loop, when all closings are in place, so an identity is not recomputed
        // while some of its leases still wait to be closed.
        store::recompute_states_in_conn(
            tx, std::vector<std::string>(identities.begin(), identities.end()), at, when);
    }));
    return out;
}

Result<RecoveredLeases> BotRuntimeManager::recover_active_leases(const LeaseScope& scope) const
{
    return recover_active_leases(scope, "interrupted", "process_recovered");
}

} // namespace qv::identities::scheduler
