// Resource requests and worker sizing of BotRuntimeManager.

#include "identities/scheduler/bot_runtime_manager.h"
#include "identities/scheduler/detail/manager_parts.h"

namespace qv::identities::scheduler {

namespace {
namespace store = storage::bot_access;
} // namespace

Result<ResourceShare> BotRuntimeManager::request_resources(const ResourceRequest& request) const
{
    if (auto cleaned = cleanup_expired(); !cleaned.ok())
        return cleaned.error();
    const std::string plugin = plugin_key(request.service, request.operation);
    const std::string operation = operation_name(request.operation, plugin);
    QV_TRY(const nlohmann::json config, read_config());
    // Named members, not a structured binding: lambdas below capture them.
    const OperationRules rules = operation_rules(config, plugin, operation);
    const PluginLimits& limits = rules.limits;
    const SchedulerSettings& settings = rules.settings;
    const std::string permission =
        normalize_permission(trimmed(request.permission).empty() ? limits.permission : request.permission);
    const std::int64_t desired = std::max<std::int64_t>(0, request.desired);
    const std::int64_t minimum = std::clamp<std::int64_t>(request.min_required, 0, desired);
    const std::string channel = canonical_channel(request.channel_id);
    const std::int64_t at = now();
    const std::string when = stamp();

    CapacityPlan plan;
    QV_TRY_VOID(m_db.write("request_resources", [&](storage::sqlite::Database& tx) {
        register_demand_in_conn(tx,
                                {.channel_id = channel,
                                 .plugin = plugin,
                                 .operation = operation,
                                 .permission = permission,
                                 .min_required = minimum,
                                 .desired = desired,
                                 .operation_id = request.operation_id,
                                 .priority = request.priority,
                                 .ttl_seconds = request.ttl_seconds,
                                 .metadata = request.metadata},
                                at,
                                when);
        const std::int64_t capacity = std::max(
            request.capacity.value_or(0), detail::channel_capacity_or_zero(tx, channel_lookup_keys(channel)));
        plan = run_capacity_plan_in_conn(tx,
                                         channel,
                                         capacity,
                                         PlanRequest{plugin, operation, permission, desired, minimum},
                                         settings,
                                         at,
                                         when);
    }));
    notify();

    ResourceShare share;
    share.channel_id = channel;
    share.service = plugin;
    share.operation = operation;
    share.permission = permission;
    share.desired = desired;
    share.min_required = minimum;
    share.capacity = plan.capacity;
    if (const PlanEntry* entry = plan.service(plugin)) {
        share.allocated = entry->allocated;
        share.active = entry->active;
        share.available_new = entry->available_new;
    }
    share.plan = std::move(plan);
    return share;
}

Result<std::int64_t> BotRuntimeManager::recommended_worker_count(const WorkerCountQuery& query) const
{
    const std::int64_t capacity = query.candidates;
    if (capacity <= 0)
        return std::int64_t{0};
    const std::string plugin = plugin_key(query.plugin, query.operation);
    const std::int64_t wanted = std::clamp<std::int64_t>(query.desired.value_or(capacity), 0, capacity);
    ResourceRequest request;
    request.channel_id = query.channel_id;
    request.service = plugin;
    request.min_required = query.min_required.value_or(default_min_required(plugin, wanted));
    request.desired = wanted;
    request.operation_id = trimmed(query.operation_id).empty() ? std::string("workers") : query.operation_id;
    request.operation = query.operation;
    request.permission = query.permission;
    request.capacity = capacity;
    QV_TRY(const ResourceShare share, request_resources(request));
    const std::int64_t answer = share.allocated > 0 ? std::min(wanted, share.allocated) : wanted;
    return std::max<std::int64_t>(1, answer);
}

} // namespace qv::identities::scheduler
