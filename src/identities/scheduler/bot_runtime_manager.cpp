#include "identities/scheduler/bot_runtime_manager.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/process_identity.h"
#include "identities/bot_access.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/detail/manager_parts.h"
#include "storage/bot_access/scheduler_defaults.h"
#include "storage/settings/settings_rules.h"

namespace qv::identities::scheduler {

namespace {

using nlohmann::json;
namespace store = storage::bot_access;

constexpr auto kReservedCacheLife = std::chrono::seconds(30);
constexpr std::size_t kIdentifierBytes = 16;

// Plug-ins that may not lease the end-user bot: it serves the bot's own users.
constexpr std::array<std::string_view, 8> kReservedBotPlugins = {"upload",
                                                                 "download",
                                                                 "streaming",
                                                                 "filesystem",
                                                                 "skip_intro",
                                                                 "telegram_edit",
                                                                 "channel_backup",
                                                                 "telegram_delete"};

bool matches_scope(const store::CooldownScope& cooldown,
                   const std::string& plugin,
                   const std::string& operation,
                   const std::vector<std::string>& channel_keys,
                   const std::string& permission)
{
    return (cooldown.plugin.empty() || cooldown.plugin == plugin) &&
           (cooldown.operation.empty() || cooldown.operation == operation) &&
           (cooldown.channel_id.empty() ||
            std::find(channel_keys.begin(), channel_keys.end(), cooldown.channel_id) != channel_keys.end()) &&
           normalize_permission(cooldown.permission) == permission;
}

} // namespace

namespace detail {

bool reserved_bot_excluded(std::string_view plugin)
{
    return std::find(kReservedBotPlugins.begin(), kReservedBotPlugins.end(), plugin) !=
           kReservedBotPlugins.end();
}

std::shared_ptr<qv::log::Logger> logger()
{
    return qv::log::get("quiverly.bot_runtime_manager");
}

Result<std::string> new_identifier()
{
    QV_TRY(const auto bytes, crypto::random_bytes(kIdentifierBytes));
    return crypto::to_hex(bytes);
}

std::string prefix(std::string_view text, std::size_t n)
{
    return storage::settings::utf8_prefix(text, n);
}

std::string shown_channel(std::string_view channel)
{
    return channel.empty() ? std::string("-") : std::string(channel);
}

std::int64_t channel_capacity_or_zero(storage::sqlite::Database& db,
                                      const std::vector<std::string>& channel_keys)
{
    try {
        return store::channel_capacity_in_conn(db, channel_keys);
    } catch (const std::exception& e) {
        logger()->debug("capacita del canale non letta: {}", e.what());
        return 0;
    }
}

json housekeeping_in_conn(storage::sqlite::Database& db,
                          std::int64_t now,
                          const std::string& stamp,
                          CleanupCounts* counts)
{
    json config = effective_runtime_config(store::read_runtime_config_in_conn(db));
    const std::int64_t ttl = plugin_limits(limits_from_config(config, "default", "")).history_ttl_seconds;
    // A holder that is gone (killed, crashed) cannot release: its bot would stay blocked for the whole
    // time to live. The states are recomputed by the cleanup that follows.
    const std::int64_t dead = close_dead_owner_leases_in_conn(db, now, stamp);
    CleanupCounts done = store::cleanup_in_conn(db, now, now - ttl, stamp);
    done.dead_owner_leases = dead;
    if (counts != nullptr)
        *counts = done;
    return config;
}

std::int64_t
close_dead_owner_leases_in_conn(storage::sqlite::Database& db, std::int64_t now, const std::string& stamp)
{
    std::map<std::pair<long, std::string>, bool> running; // one /proc read per owner
    const std::string metadata = store::json_column(json{{"reason", "owner_process_gone"}});
    std::int64_t closed = 0;
    for (const auto& lease : store::active_leases_in_conn(db, store::LeaseFilter{})) {
        // Leases from before owners were recorded expire by their time to live.
        if (lease.owner_pid <= 0 || lease.owner_start.empty())
            continue;
        const auto key = std::pair{lease.owner_pid, lease.owner_start};
        auto it = running.find(key);
        if (it == running.end())
            it = running.emplace(key, process_still_running(ProcessStamp{lease.owner_pid, lease.owner_start}))
                     .first;
        if (!it->second &&
            store::finish_lease_in_conn(db, lease.lease_id, "interrupted", now, metadata, stamp)) {
            ++closed;
            logger()->info("bot_operation_finish lease={} status=interrupted error=processo proprietario "
                           "terminato pid={}",
                           lease.lease_id,
                           lease.owner_pid);
        }
    }
    return closed;
}

store::IdentityColumns identity_columns(const CandidateIdentity& identity)
{
    return {identity.identity_key,
            identity.bot_key,
            identity.bot_sig,
            identity.token_id,
            identity.bot_username,
            identity.bot_label};
}

} // namespace detail

BotRuntimeUnavailable::BotRuntimeUnavailable(std::string_view plugin,
                                             std::string_view operation,
                                             std::string_view channel,
                                             std::string reason)
    : std::runtime_error("Bot non disponibile per " + std::string(plugin) + "/" + std::string(operation) +
                         " su " + detail::shown_channel(channel) + ": " + reason)
    , m_reason(std::move(reason))
{}

json to_json(const CleanupCounts& counts)
{
    return json{{"expired_leases", counts.expired_leases},
                {"dead_owner_leases", counts.dead_owner_leases},
                {"recovered", counts.recovered},
                {"pruned_leases", counts.pruned_leases},
                {"pruned_cooldowns", counts.pruned_cooldowns},
                {"pruned_floods", counts.pruned_floods},
                {"expired_demands", counts.expired_demands}};
}

json ResourceShare::to_json() const
{
    return json{{"channel_id", channel_id},
                {"service", service},
                {"operation", operation},
                {"permission", permission},
                {"desired", desired},
                {"min_required", min_required},
                {"capacity", capacity},
                {"allocated", allocated},
                {"active", active},
                {"available_new", available_new},
                {"plan", plan.to_json()}};
}

BotRuntimeManager::BotRuntimeManager(store::BotAccessDb db)
    : BotRuntimeManager(std::move(db), nullptr)
{}

BotRuntimeManager::BotRuntimeManager(store::BotAccessDb db, std::shared_ptr<ResourceSignal> signal)
    : m_db(std::move(db))
    , m_shared(std::make_shared<Shared>())
{
    m_shared->signal = signal ? std::move(signal) : std::make_shared<ResourceSignal>();
    // The heartbeat keeps a copy of the store handle only: it must not keep the manager's shared part
    // alive, which owns it.
    m_shared->heartbeat = std::make_unique<LeaseHeartbeat>([db = m_db](const std::vector<HeldLease>& held) {
        if (auto renewed = detail::renew_leases(db, held); !renewed.ok())
            detail::logger()->warn("rinnovo lease non riuscito: {}", renewed.error().message);
    });
}

std::int64_t BotRuntimeManager::now() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(m_db.clock().system_now().time_since_epoch())
        .count();
}

std::string BotRuntimeManager::stamp() const
{
    return store::now_iso(m_db.clock());
}

Result<void> BotRuntimeManager::init_runtime_db() const
{
    return m_db.init_bot_access_db();
}

Result<json> BotRuntimeManager::read_config() const
{
    std::optional<std::string> stored;
    QV_TRY_VOID(m_db.read("get_runtime_config", [&](storage::sqlite::Database& db) {
        stored = store::read_runtime_config_in_conn(db);
    }));
    return effective_runtime_config(stored);
}

Result<json> BotRuntimeManager::get_runtime_config() const
{
    return read_config();
}

Result<json> BotRuntimeManager::save_runtime_config(const json& config) const
{
    const std::string when = stamp();
    json saved;
    QV_TRY_VOID(m_db.write("save_runtime_config", [&](storage::sqlite::Database& tx) {
        saved =
            merge_runtime_config(effective_runtime_config(store::read_runtime_config_in_conn(tx)), config);
        store::write_runtime_config_in_conn(tx, store::json_column(saved), when);
    }));
    return saved;
}

Result<json> BotRuntimeManager::limits_for(std::string_view plugin, std::string_view operation) const
{
    QV_TRY(const json config, read_config());
    return limits_from_config(config, plugin, operation);
}

Result<CleanupCounts> BotRuntimeManager::cleanup_expired() const
{
    const std::int64_t at = now();
    const std::string when = stamp();
    CleanupCounts counts;
    QV_TRY_VOID(m_db.write("cleanup_expired", [&](storage::sqlite::Database& tx) {
        (void)detail::housekeeping_in_conn(tx, at, when, &counts);
    }));
    return counts;
}

bool BotRuntimeManager::is_reserved(const CandidateIdentity& identity) const
{
    if (identity.source == "bot_config" || identity.source == kSourcePluginBot)
        return true;
    Shared& shared = *m_shared;
    std::lock_guard lock(shared.reserved_mutex);
    const auto steady = m_db.clock().steady_now();
    if (!shared.reserved_until || steady >= *shared.reserved_until) {
        shared.reserved_keys.clear();
        shared.reserved_sigs.clear();
        try {
            for (const auto& record : token_records(false, true)) {
                if (record.source != kSourcePluginBot)
                    continue;
                shared.reserved_keys.insert(record.bot_key);
                shared.reserved_sigs.insert(record.token_sig);
            }
        } catch (const std::exception& e) {
            detail::logger()->debug("bot principale non letto: {}", e.what());
            shared.reserved_keys.clear();
            shared.reserved_sigs.clear();
        }
        shared.reserved_until = steady + kReservedCacheLife;
    }
    return (!identity.bot_key.empty() && shared.reserved_keys.count(identity.bot_key) > 0) ||
           (!identity.bot_sig.empty() && shared.reserved_sigs.count(identity.bot_sig) > 0);
}

std::optional<bool> BotRuntimeManager::permission_verdict(const Candidate& candidate,
                                                          const CandidateIdentity& identity,
                                                          const std::string& channel,
                                                          const std::string& permission,
                                                          bool trust) const
{
    const std::string asked = permission == "admin" ? std::string("send") : permission;
    std::optional<bool> verdict;
    if (!channel.empty() && (!identity.bot_key.empty() || !identity.bot_sig.empty())) {
        const auto answer =
            bot_channel_allows(m_db, channel, BotRef{identity.bot_key, identity.bot_sig}, asked);
        if (answer.ok())
            verdict = *answer;
        else
            detail::logger()->debug("Permesso bot non letto da bot_access_db: {}", answer.error().message);
    }
    if (!verdict && trust) {
        const json* claim = candidate.value(("can_" + asked).c_str());
        if (claim == nullptr)
            claim = candidate.value(asked.c_str());
        if (claim != nullptr)
            verdict = storage::settings::switch_value(*claim, false);
    }
    return verdict;
}

std::string BotRuntimeManager::admission_reason_in_conn(storage::sqlite::Database& db,
                                                        const Admission& in) const
{
    if (detail::reserved_bot_excluded(in.plugin) && is_reserved(in.identity))
        return std::string(refusal::kReservedBot);
    const std::int64_t at = now();
    for (const auto& cooldown : store::running_cooldowns_in_conn(db, in.aliases, at))
        if (matches_scope(cooldown, in.plugin, in.operation, in.channel_keys, in.permission))
            return std::string(refusal::kCooldown) + std::to_string(cooldown.cooldown_until - at) + "s";
    if (in.check_permission &&
        permission_verdict(
            in.candidate, in.identity, in.channel, in.permission, in.trust_candidate_permissions) ==
            std::optional<bool>(false))
        return std::string(refusal::kMissingPermission) + in.permission;
    const auto counts = store::lease_counts_in_conn(db, at, in.plugin, in.aliases, in.channel_keys);
    const PluginLimits& limits = in.limits;
    if (limits.enforce_allocation_caps) {
        if (limits.global_max_active_operations > 0 && counts.global >= limits.global_max_active_operations)
            return std::string(refusal::kGlobalLimit);
        if (limits.plugin_max_active_operations > 0 && counts.plugin >= limits.plugin_max_active_operations)
            return std::string(refusal::kPluginLimit) + in.plugin;
        if (!in.channel.empty() && limits.max_active_per_channel > 0 &&
            counts.channel >= limits.max_active_per_channel)
            return std::string(refusal::kChannelLimit);
    }
    if (limits.max_active_per_bot > 0 && counts.bot >= limits.max_active_per_bot)
        return std::string(refusal::kBotLimit);
    if (const std::int64_t disabled = store::max_disabled_until_in_conn(db, in.aliases); disabled > at)
        return std::string(refusal::kDisabled) + std::to_string(disabled - at) + "s";
    return {};
}

Result<std::string> BotRuntimeManager::candidate_blocked_reason(const BlockedQuery& query) const
{
    QV_TRY_VOID(init_runtime_db());
    const CandidateIdentity identity = candidate_identity(query.candidate);
    const std::string plugin = plugin_key(query.plugin, query.operation);
    const std::string operation = operation_name(query.operation, plugin);
    QV_TRY(const json config, read_config());
    // Named members, not a structured binding: lambdas below capture them.
    const OperationRules rules = operation_rules(config, plugin, operation);
    const PluginLimits& limits = rules.limits;
    const SchedulerSettings& settings = rules.settings;
    const std::string permission =
        normalize_permission(trimmed(query.permission).empty() ? limits.permission : query.permission);
    const Admission admission{query.candidate,
                              identity,
                              identity_aliases(identity),
                              plugin,
                              operation,
                              canonical_channel(query.channel_id),
                              channel_lookup_keys(query.channel_id),
                              permission,
                              limits,
                              query.trust_candidate_permissions,
                              query.require_permission};
    std::string reason;
    QV_TRY_VOID(m_db.read("candidate_blocked_reason", [&](storage::sqlite::Database& db) {
        reason = admission_reason_in_conn(db, admission);
    }));
    if (!reason.empty() || admission.channel.empty() || !settings.enabled)
        return reason;
    const std::int64_t at = now();
    const std::string when = stamp();
    const PlanRequest request{plugin, operation, permission, 1, default_min_required(plugin, 1)};
    std::int64_t budget = 0;
    QV_TRY_VOID(m_db.write("candidate_blocked_reason", [&](storage::sqlite::Database& tx) {
        const std::int64_t capacity =
            std::max<std::int64_t>(1, detail::channel_capacity_or_zero(tx, admission.channel_keys));
        budget = request_budget(
            run_capacity_plan_in_conn(tx, admission.channel, capacity, request, settings, at, when), request);
    }));
    return budget == 0 ? std::string(refusal::kAllocationExhausted) : std::string();
}

std::uint64_t BotRuntimeManager::resource_version() const
{
    return m_shared->signal->version();
}

std::uint64_t BotRuntimeManager::wait_for_resource_change(std::string_view,
                                                          std::optional<std::uint64_t> previous_version,
                                                          std::chrono::duration<double> timeout) const
{
    return m_shared->signal->wait(previous_version, timeout);
}

void BotRuntimeManager::notify() const
{
    try {
        m_shared->signal->notify();
    } catch (const std::exception& e) {
        detail::logger()->debug("Notifica cambio risorse bot fallita: {}", e.what());
    }
}

} // namespace qv::identities::scheduler
