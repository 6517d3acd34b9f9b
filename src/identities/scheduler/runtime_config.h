#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/bot_access/scheduler_defaults.h"

namespace qv::identities::scheduler {

// The scheduler's configuration rules: the three-level merge of a stored or partial configuration over
// the defaults, the limits of a plug-in, priorities and the scheduler section. Pure functions over JSON;
// BotRuntimeManager reads and saves the stored row.

using storage::bot_access::DEFAULT_RUNTIME_CONFIG;
using storage::bot_access::kDefaultPluginPriority;
using storage::bot_access::PLUGIN_PRIORITIES;

/// `incoming` over `base`: objects merge key by key down to the third level (a plug-in's limits), any
/// other value replaces; unknown keys are added.
[[nodiscard]] nlohmann::json merge_runtime_config(nlohmann::json base, const nlohmann::json& incoming);
/// The defaults with the stored text merged over them (text that does not parse reads as empty).
[[nodiscard]] nlohmann::json effective_runtime_config(const std::optional<std::string>& stored);

/// A whole number from the configuration: a value that converts (fractions cut towards zero) raised to
/// `minimum`; otherwise `fallback` raised to `minimum`. A null pointer is a missing value.
[[nodiscard]] std::int64_t
config_int(const nlohmann::json* value, std::int64_t fallback, std::int64_t minimum);
/// The value under `key` of an object, or nullptr.
[[nodiscard]] const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
/// Boolean text: a boolean, a non-zero number, or "1", "true", "yes", "on", "si", "sì" in any case.
[[nodiscard]] bool config_switch(const nlohmann::json* value);

/// The limits of one plug-in as the Part's object: the global section overlaid with the plug-in's entry,
/// plus `plugin`, `_priorities`, `_enforce_allocation_caps`, `_global_max_active_operations`,
/// `_plugin_max_active_operations` and the normalised `permission`.
[[nodiscard]] nlohmann::json
limits_from_config(const nlohmann::json& config, std::string_view plugin, std::string_view operation);

/// The limits the scheduling rules read, from a limits object.
struct PluginLimits
{
    std::string plugin;
    std::string permission; // configured, else the operation, normalised
    bool enforce_allocation_caps = false;
    std::int64_t global_max_active_operations = 0;
    std::int64_t plugin_max_active_operations = 0;
    std::int64_t max_active_per_bot = 1; // 0: no limit
    std::int64_t max_active_per_channel = 0;
    std::int64_t base_cooldown_seconds = 45;
    std::int64_t flood_extra_cooldown_seconds = 5;
    std::int64_t history_ttl_seconds = 86400;
    nlohmann::json priorities = nlohmann::json::object();
};

[[nodiscard]] PluginLimits plugin_limits(const nlohmann::json& limits);

/// The defaults' scheduler section with the configuration's laid over it.
[[nodiscard]] nlohmann::json scheduler_section(const nlohmann::json& config);

struct SchedulerSettings
{
    bool enabled = true;
    std::int64_t demand_ttl_seconds = 20;
    std::int64_t aging_interval_seconds = 30;
    std::int64_t aging_priority_step = 25;
    std::int64_t aging_priority_cap = 200;
};

[[nodiscard]] SchedulerSettings scheduler_settings(const nlohmann::json& section);

/// What an operation's rules read from one configuration: its plug-in's limits and the scheduler section.
struct OperationRules
{
    PluginLimits limits;
    SchedulerSettings settings;
};

[[nodiscard]] OperationRules
operation_rules(const nlohmann::json& config, std::string_view plugin, std::string_view operation);

/// The plug-in's priority in `priorities` (entries that are not whole numbers dropped, built-in ones
/// filled in); kDefaultPluginPriority for a plug-in without an entry.
[[nodiscard]] std::int64_t plugin_priority(std::string_view plugin, const nlohmann::json& priorities);
/// The built-in priority (PLUGIN_PRIORITIES, else kDefaultPluginPriority).
[[nodiscard]] std::int64_t builtin_priority(std::string_view plugin);

/// The minimum a demand needs by default: 0 for no bots, all of them for streaming, 1 for upload, else 0.
[[nodiscard]] std::int64_t default_min_required(std::string_view plugin, std::int64_t desired);
/// base + min(cap, floor(waited / interval) x step).
[[nodiscard]] std::int64_t
aged_priority(std::int64_t base, std::int64_t waited, const SchedulerSettings& settings);

} // namespace qv::identities::scheduler
