// Cooldowns, recorded errors (flood events) and successes of BotRuntimeManager.

#include "identities/scheduler/bot_runtime_manager.h"

#include <algorithm>

#include "identities/scheduler/detail/manager_parts.h"
#include "storage/bot_access/scheduler_defaults.h"
#include "storage/settings/settings_rules.h"

namespace qv::identities::scheduler {

namespace {

using nlohmann::json;
namespace store = storage::bot_access;

constexpr std::size_t kMaxReasonChars = 240;
constexpr std::size_t kMaxErrorTypeChars = 120;
constexpr std::size_t kMaxErrorTextChars = 500;
constexpr std::size_t kMaxLoggedReasonChars = 160;

/// The scope every report is about.
struct Scope
{
    CandidateIdentity identity;
    std::string plugin;
    std::string operation;
    std::string permission; // the given one, else the operation, normalised
    std::string channel;    // canonical
};

Scope scope_of(const Candidate& candidate,
               const std::string& channel_id,
               const std::string& plugin_name,
               const std::string& operation_text,
               const std::string& permission)
{
    Scope scope;
    scope.identity = candidate_identity(candidate);
    scope.plugin = plugin_key(plugin_name, operation_text);
    scope.operation = operation_name(operation_text, scope.plugin);
    scope.permission = normalize_permission(trimmed(permission).empty() ? scope.operation : permission);
    scope.channel = canonical_channel(channel_id);
    return scope;
}

/// Writes one cooldown and the identity's state inside the caller's transaction.
struct CooldownWrite
{
    const Scope& scope;
    std::string cooldown_id;
    std::int64_t seconds = 0;
    std::string reason;
    std::string error_type;
    std::string event_id;
};

void cooldown_in_conn(storage::sqlite::Database& tx,
                      const CooldownWrite& c,
                      std::int64_t now,
                      const std::string& stamp)
{
    const CandidateIdentity& id = c.scope.identity;
    store::CooldownInsert row;
    row.cooldown_id = c.cooldown_id;
    row.identity_key = id.identity_key;
    row.bot_key = id.bot_key;
    row.bot_sig = id.bot_sig;
    row.bot_label = id.bot_label;
    row.channel_id = c.scope.channel;
    row.plugin = c.scope.plugin;
    row.operation = c.scope.operation;
    row.permission = c.scope.permission;
    row.reason = detail::prefix(c.reason, kMaxReasonChars);
    row.error_type = detail::prefix(c.error_type, kMaxErrorTypeChars);
    row.started_at = now;
    row.cooldown_until = now + c.seconds;
    row.event_id = c.event_id;
    row.stamp = stamp;
    store::insert_cooldown_in_conn(tx, row);

    const auto state = store::find_state_in_conn(tx, id.identity_key);
    store::StateWrite write;
    write.identity = detail::identity_columns(id);
    write.status = "cooldown";
    write.active_ops = state ? state->active_ops : 0;
    write.last_plugin = c.scope.plugin;
    write.last_operation = c.scope.operation;
    write.last_channel_id = c.scope.channel;
    write.cooldown_until = now + c.seconds;
    write.last_error = detail::prefix(c.reason, kMaxReasonChars);
    write.stamp = stamp;
    store::write_state_in_conn(tx, write);
}

void log_cooldown(const Scope& scope, std::int64_t seconds, const std::string& reason)
{
    detail::logger()->warn("bot_cooldown plugin={} operation={} bot={} channel={} seconds={} reason={}",
                           scope.plugin,
                           scope.operation,
                           scope.identity.bot_label,
                           scope.channel,
                           seconds,
                           detail::prefix(reason, kMaxLoggedReasonChars));
}

} // namespace

Result<CooldownRecord> BotRuntimeManager::record_cooldown(const CooldownReport& report) const
{
    QV_TRY_VOID(init_runtime_db());
    const Scope scope =
        scope_of(report.candidate, report.channel_id, report.plugin, report.operation, report.permission);
    QV_TRY(const std::string cooldown_id, detail::new_identifier());
    const CooldownWrite cooldown{scope,
                                 cooldown_id,
                                 std::max<std::int64_t>(1, report.seconds),
                                 report.reason,
                                 report.error_type,
                                 report.event_id};
    const std::int64_t at = now();
    const std::string when = stamp();
    QV_TRY_VOID(m_db.write("record_cooldown",
                           [&](storage::sqlite::Database& tx) { cooldown_in_conn(tx, cooldown, at, when); }));
    log_cooldown(scope, cooldown.seconds, report.reason);
    notify();
    return CooldownRecord{cooldown_id, at + cooldown.seconds, cooldown.seconds};
}

Result<ExceptionRecord> BotRuntimeManager::record_exception(const ExceptionReport& report) const
{
    QV_TRY_VOID(init_runtime_db());
    const Scope scope =
        scope_of(report.candidate, report.channel_id, report.plugin, report.operation, report.permission);
    QV_TRY(const json config, read_config());
    const PluginLimits limits = operation_rules(config, scope.plugin, scope.operation).limits;
    const std::int64_t wait = extract_flood_seconds(report.error);
    const std::string error_type = report.error ? report.error->type_name : std::string("Error");
    const std::string error_text =
        detail::prefix(report.error ? report.error->message : std::string(), kMaxErrorTextChars);
    const std::int64_t at = now();
    const std::string when = stamp();
    QV_TRY(const std::string event_id, detail::new_identifier());
    QV_TRY(const std::string cooldown_id, detail::new_identifier());

    ExceptionRecord record{event_id, wait, wait > 0 ? at + wait : 0, wait > 0 ? "flood" : "error"};
    store::FloodInsert event;
    event.event_id = event_id;
    event.identity_key = scope.identity.identity_key;
    event.bot_key = scope.identity.bot_key;
    event.bot_sig = scope.identity.bot_sig;
    event.bot_username = scope.identity.bot_username;
    event.bot_label = scope.identity.bot_label;
    event.channel_id = scope.channel;
    event.plugin = scope.plugin;
    event.operation = scope.operation;
    event.permission = scope.permission;
    event.error_type = error_type;
    event.error_text = error_text;
    event.flood_seconds = wait;
    event.attempts = report.attempts;
    event.status = record.status;
    event.started_at = at;
    event.retry_at = record.retry_at;
    event.rotation = report.rotation;
    event.requeued = report.requeued;
    event.metadata_json = store::json_column(report.metadata.is_null() ? json::object() : report.metadata);
    event.stamp = when;
    // Every recorded error makes the bot wait before it gets the same kind of work again.
    const CooldownWrite cooldown{scope,
                                 cooldown_id,
                                 wait > 0 ? wait + limits.flood_extra_cooldown_seconds
                                          : limits.base_cooldown_seconds,
                                 error_text,
                                 error_type,
                                 event_id};
    // The event, its cooldown and the state row commit together: an event is never left without the
    // cooldown that answers it, and waiters wake once, to a complete picture.
    QV_TRY_VOID(m_db.write("record_exception", [&](storage::sqlite::Database& tx) {
        store::insert_flood_in_conn(tx, event);
        cooldown_in_conn(tx, cooldown, at, when);
    }));
    log_cooldown(scope, cooldown.seconds, error_text);
    detail::logger()->warn(
        "bot_exception plugin={} operation={} bot={} channel={} type={} flood={}s attempts={} rotation={}",
        scope.plugin,
        scope.operation,
        scope.identity.bot_label,
        scope.channel,
        error_type,
        wait,
        report.attempts,
        report.rotation);
    notify();
    return record;
}

Result<void> BotRuntimeManager::record_success(const SuccessReport& report) const
{
    QV_TRY_VOID(init_runtime_db());
    const Scope scope =
        scope_of(report.candidate, report.channel_id, report.plugin, report.operation, report.permission);
    const auto channel_keys = channel_lookup_keys(scope.channel);
    const std::int64_t at = now();
    const std::string when = stamp();
    QV_TRY_VOID(m_db.write("record_success", [&](storage::sqlite::Database& tx) {
        const std::string& key = scope.identity.identity_key;
        const auto state = store::find_state_in_conn(tx, key);
        json stats = store::json_column_object(state ? state->stats_json : std::string());
        const auto successes = stats.contains("successes")
                                   ? storage::settings::integer_value(stats["successes"])
                                   : std::optional<std::int64_t>();
        stats["successes"] = successes.value_or(0) + std::max(1, report.count);
        store::end_cooldowns_in_conn(tx, key, scope.plugin, scope.operation, channel_keys, at, when);
        const std::int64_t active = state ? state->active_ops : 0;
        store::StateWrite write;
        write.identity = detail::identity_columns(scope.identity);
        write.status = active > 0 ? "in_use" : "available";
        write.active_ops = active;
        write.last_plugin = scope.plugin;
        write.last_operation = scope.operation;
        write.last_channel_id = scope.channel;
        write.last_finished_at = at;
        write.stats_json = store::json_column(stats);
        write.stamp = when;
        store::write_state_in_conn(tx, write);
        store::recover_floods_in_conn(tx, key, at, when);
    }));
    notify();
    return ok_result();
}

} // namespace qv::identities::scheduler
