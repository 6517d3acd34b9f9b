#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "identities/scheduler/runtime_config.h"
#include "storage/bot_access/scheduler_rows.h"

namespace qv::identities::scheduler {

// Channel demands and the capacity plan: each service declares on a channel how many bots it wants; the
// plan divides the channel's bots among the declared services (minimums first in priority order, then
// spare units in proportion to priority, with aging). Advisory for sizing workers, decisive for leases.

/// One service in a plan.
struct PlanEntry
{
    std::string plugin;
    std::string operation;
    std::string permission;
    std::int64_t desired = 0;
    std::int64_t min_required = 0;
    std::int64_t priority = 0;
    double weight = 1.0;
    std::int64_t first_requested_at = 0;
    std::int64_t active = 0;
    std::int64_t allocated = 0;
    std::int64_t available_new = 0;

    [[nodiscard]] nlohmann::json to_json() const;
};

struct CapacityPlan
{
    std::string channel_id;
    std::int64_t capacity = 0;
    std::map<std::string, std::int64_t> allocations;
    std::map<std::string, std::int64_t> active;
    std::vector<PlanEntry> services;
    std::map<std::string, std::int64_t> available_new;

    [[nodiscard]] const PlanEntry* service(const std::string& plugin) const;
    [[nodiscard]] nlohmann::json to_json() const;
};

/// The request a plan runs with: the caller that is about to take bots now.
struct PlanRequest
{
    std::string plugin;
    std::string operation;
    std::string permission;
    std::int64_t wanted = 0;
    std::optional<std::int64_t> min_required;
};

/// The demand identifier: channel ("-" when none), plug-in key, operation, operation id ("default").
[[nodiscard]] std::string demand_id(const std::string& channel,
                                    const std::string& plugin,
                                    const std::string& operation,
                                    const std::string& operation_id);

/// Folds live demand rows (with the services' active holders) and the current request into one entry per
/// service, then allocates `capacity` units. Pure: the store's part is run_capacity_plan_in_conn.
[[nodiscard]] CapacityPlan build_capacity_plan(const std::string& channel,
                                               std::int64_t capacity,
                                               const std::vector<storage::bot_access::DemandRow>& demands,
                                               const std::map<std::string, std::int64_t>& holders,
                                               const std::optional<PlanRequest>& current,
                                               const SchedulerSettings& settings,
                                               std::int64_t now);

/// The new bots the plan leaves the request's service; the wanted count when the plan has no entry.
[[nodiscard]] std::int64_t request_budget(const CapacityPlan& plan, const PlanRequest& request);

/// A demand to register (upsert).
struct DemandRegistration
{
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::int64_t min_required = 0; // clamped to 0..desired
    std::int64_t desired = 1;
    std::string operation_id;
    std::optional<std::int64_t> priority;    // else the built-in priority
    std::optional<std::int64_t> ttl_seconds; // else 20 s; at least 2 s
    nlohmann::json metadata;
};

/// Registers the demand inside the caller's transaction.
void register_demand_in_conn(storage::sqlite::Database& db,
                             const DemandRegistration& demand,
                             std::int64_t now,
                             const std::string& stamp);

/// Expires overdue demands, reads the channel's live demands and holders, builds the plan and writes each
/// service's allocation back to its demand rows, inside the caller's transaction.
[[nodiscard]] CapacityPlan run_capacity_plan_in_conn(storage::sqlite::Database& db,
                                                     const std::string& channel,
                                                     std::int64_t capacity,
                                                     const std::optional<PlanRequest>& current,
                                                     const SchedulerSettings& settings,
                                                     std::int64_t now,
                                                     const std::string& stamp);

} // namespace qv::identities::scheduler
