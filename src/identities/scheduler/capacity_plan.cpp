#include "identities/scheduler/capacity_plan.h"

#include <algorithm>
#include <tuple>

#include "identities/scheduler/candidate.h"
#include "storage/bot_access/scheduler_defaults.h"

namespace qv::identities::scheduler {

namespace {

using nlohmann::json;
namespace store = storage::bot_access;

constexpr std::int64_t kDefaultDemandTtl = 20;
constexpr std::int64_t kMinDemandTtl = 2;
// Units are bots of one channel: a capacity or a wish beyond this is a caller's mistake, and the plan
// hands out units one at a time.
constexpr std::int64_t kMaxUnits = 100000;

std::int64_t holders_of(const std::map<std::string, std::int64_t>& holders, const std::string& plugin)
{
    const auto it = holders.find(plugin);
    return it == holders.end() ? 0 : it->second;
}

/// Earlier in the first pass: higher priority, earlier request, plug-in name.
bool first_pass_before(const PlanEntry& a, const PlanEntry& b)
{
    return std::make_tuple(-a.priority, a.first_requested_at, a.plugin) <
           std::make_tuple(-b.priority, b.first_requested_at, b.plugin);
}

/// Whether `a` gets the next spare unit before `b`: smaller allocation per weight, then as above.
bool spare_before(const PlanEntry& a, const PlanEntry& b)
{
    const double share_a = static_cast<double>(a.allocated) / a.weight;
    const double share_b = static_cast<double>(b.allocated) / b.weight;
    if (share_a != share_b)
        return share_a < share_b;
    return first_pass_before(a, b);
}

void allocate(std::vector<PlanEntry>& entries, std::int64_t capacity)
{
    if (entries.size() == 1) {
        entries.front().allocated = std::min(capacity, entries.front().desired);
        return;
    }
    std::vector<PlanEntry*> order;
    for (auto& entry : entries)
        order.push_back(&entry);
    std::sort(order.begin(), order.end(), [](const PlanEntry* a, const PlanEntry* b) {
        return first_pass_before(*a, *b);
    });
    std::int64_t remaining = capacity;
    for (PlanEntry* entry : order) {
        if (remaining <= 0)
            break;
        const std::int64_t give = std::min({remaining, entry->desired, entry->min_required});
        entry->allocated += std::max<std::int64_t>(0, give);
        remaining -= std::max<std::int64_t>(0, give);
    }
    while (remaining > 0) {
        PlanEntry* next = nullptr;
        for (PlanEntry* entry : order)
            if (entry->allocated < entry->desired && (next == nullptr || spare_before(*entry, *next)))
                next = entry;
        if (next == nullptr)
            break;
        ++next->allocated;
        --remaining;
    }
}

} // namespace

json PlanEntry::to_json() const
{
    return json{{"plugin", plugin},
                {"operation", operation},
                {"permission", permission},
                {"desired", desired},
                {"min_required", min_required},
                {"priority", priority},
                {"weight", weight},
                {"first_requested_at", first_requested_at},
                {"active", active},
                {"allocated", allocated},
                {"available_new", available_new}};
}

const PlanEntry* CapacityPlan::service(const std::string& plugin) const
{
    const auto it = std::find_if(
        services.begin(), services.end(), [&](const PlanEntry& entry) { return entry.plugin == plugin; });
    return it == services.end() ? nullptr : &*it;
}

json CapacityPlan::to_json() const
{
    json entries = json::array();
    for (const auto& entry : services)
        entries.push_back(entry.to_json());
    return json{{"channel_id", channel_id},
                {"capacity", capacity},
                {"allocations", allocations},
                {"active", active},
                {"services", std::move(entries)},
                {"available_new", available_new}};
}

std::string demand_id(const std::string& channel,
                      const std::string& plugin,
                      const std::string& operation,
                      const std::string& operation_id)
{
    const std::string run = trimmed(operation_id);
    return (channel.empty() ? std::string("-") : channel) + ":" + plugin + ":" + operation + ":" +
           (run.empty() ? std::string("default") : run);
}

CapacityPlan build_capacity_plan(const std::string& channel,
                                 std::int64_t capacity,
                                 const std::vector<store::DemandRow>& demands,
                                 const std::map<std::string, std::int64_t>& holders,
                                 const std::optional<PlanRequest>& current,
                                 const SchedulerSettings& settings,
                                 std::int64_t now)
{
    CapacityPlan plan;
    plan.channel_id = channel;
    plan.capacity = std::clamp<std::int64_t>(capacity, 0, kMaxUnits);
    plan.active = holders;

    std::vector<PlanEntry> entries;
    auto entry_of = [&](const std::string& plugin) -> PlanEntry* {
        for (auto& entry : entries)
            if (entry.plugin == plugin)
                return &entry;
        return nullptr;
    };
    for (const auto& row : demands) {
        const std::string service = plugin_key(row.plugin, row.operation);
        const std::int64_t desired = std::min(std::max(row.desired, holders_of(holders, service)), kMaxUnits);
        if (desired <= 0)
            continue;
        const std::int64_t base = row.priority == 0 ? builtin_priority(service) : row.priority;
        const std::int64_t priority = aged_priority(base, now - row.first_requested_at, settings);
        const std::int64_t minimum =
            std::clamp<std::int64_t>(row.min_required, 0, std::max<std::int64_t>(0, row.desired));
        PlanEntry* entry = entry_of(service);
        if (entry == nullptr) {
            entries.push_back({service,
                               row.operation,
                               row.permission,
                               desired,
                               minimum,
                               priority,
                               1.0,
                               row.first_requested_at});
            entry = &entries.back();
        } else {
            entry->desired = std::max(entry->desired, desired);
            entry->min_required = std::max(entry->min_required, minimum);
            entry->priority = std::max(entry->priority, priority);
            entry->first_requested_at = std::min(entry->first_requested_at, row.first_requested_at);
        }
        entry->weight = std::max(1.0, static_cast<double>(entry->priority));
    }

    const bool requesting = current && !current->plugin.empty() && current->wanted > 0;
    if (requesting) {
        const std::int64_t wanted = std::min(current->wanted, kMaxUnits);
        const std::int64_t total = holders_of(holders, current->plugin) + wanted;
        const std::int64_t minimum = std::clamp<std::int64_t>(
            current->min_required.value_or(default_min_required(current->plugin, wanted)), 0, total);
        PlanEntry* entry = entry_of(current->plugin);
        if (entry == nullptr) {
            entries.push_back({current->plugin, current->operation, current->permission, 0, 0, 0, 1.0, now});
            entry = &entries.back();
        }
        const std::int64_t built_in = builtin_priority(current->plugin);
        entry->desired = std::max(entry->desired, total);
        entry->min_required = std::max(entry->min_required, minimum);
        entry->priority = std::max(entry->priority, built_in);
        entry->weight = std::max(entry->weight, static_cast<double>(built_in));
    }

    if (plan.capacity <= 0 || entries.empty()) {
        if (requesting)
            plan.allocations[current->plugin] = current->wanted;
        if (PlanEntry* entry = requesting ? entry_of(current->plugin) : nullptr)
            entry->allocated = current->wanted;
    } else {
        allocate(entries, plan.capacity);
        for (const auto& entry : entries)
            plan.allocations[entry.plugin] = entry.allocated;
    }
    for (auto& entry : entries) {
        entry.active = holders_of(holders, entry.plugin);
        entry.available_new = std::max<std::int64_t>(0, entry.allocated - entry.active);
    }
    for (const auto& [plugin, allocated] : plan.allocations)
        plan.available_new[plugin] = std::max<std::int64_t>(0, allocated - holders_of(holders, plugin));
    plan.services = std::move(entries);
    return plan;
}

std::int64_t request_budget(const CapacityPlan& plan, const PlanRequest& request)
{
    const PlanEntry* entry = plan.service(request.plugin);
    return entry == nullptr ? request.wanted : entry->available_new;
}

void register_demand_in_conn(storage::sqlite::Database& db,
                             const DemandRegistration& demand,
                             std::int64_t now,
                             const std::string& stamp)
{
    const std::string channel = canonical_channel(demand.channel_id);
    const std::string plugin = plugin_key(demand.plugin, demand.operation);
    const std::string operation = operation_name(demand.operation, plugin);
    const std::int64_t desired = std::max<std::int64_t>(0, demand.desired);
    const std::int64_t priority = demand.priority.value_or(builtin_priority(plugin));
    const std::int64_t ttl = std::max(kMinDemandTtl, demand.ttl_seconds.value_or(kDefaultDemandTtl));

    store::DemandWrite row;
    row.demand_id = demand_id(channel, plugin, operation, demand.operation_id);
    row.channel_id = channel;
    row.plugin = plugin;
    row.operation = operation;
    row.permission = normalize_permission(trimmed(demand.permission).empty() ? operation : demand.permission);
    row.operation_id =
        trimmed(demand.operation_id).empty() ? std::string("default") : trimmed(demand.operation_id);
    row.min_required = std::clamp<std::int64_t>(demand.min_required, 0, desired);
    row.desired = desired;
    row.priority = priority;
    row.weight = std::max(1.0, static_cast<double>(priority));
    row.now = now;
    row.expires_at = now + ttl;
    row.metadata_json = store::json_column(demand.metadata.is_null() ? json::object() : demand.metadata);
    row.stamp = stamp;
    store::upsert_demand_in_conn(db, row);
}

CapacityPlan run_capacity_plan_in_conn(storage::sqlite::Database& db,
                                       const std::string& channel,
                                       std::int64_t capacity,
                                       const std::optional<PlanRequest>& current,
                                       const SchedulerSettings& settings,
                                       std::int64_t now,
                                       const std::string& stamp)
{
    store::expire_demands_in_conn(db, now, stamp);
    const auto keys = channel_lookup_keys(channel);
    const auto holders = store::lease_holders_by_plugin_in_conn(db, now, keys);
    const auto demands = store::live_demands_in_conn(db, keys, now);
    CapacityPlan plan =
        build_capacity_plan(canonical_channel(channel), capacity, demands, holders, current, settings, now);
    for (const auto& row : demands)
        if (const PlanEntry* entry = plan.service(plugin_key(row.plugin, row.operation)))
            store::set_demand_allocation_in_conn(db, row.demand_id, entry->allocated, entry->active, stamp);
    return plan;
}

} // namespace qv::identities::scheduler
