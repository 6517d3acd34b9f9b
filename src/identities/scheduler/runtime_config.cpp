/*
 * Turns the stored JSON configuration into the typed values the scheduling rules use. Stored text
 * is first merged over the defaults; limits_from_config then flattens the global section and one
 * plug-in's entry into a single object, which plugin_limits reads into a struct. scheduler_section
 * and scheduler_settings do the same for the scheduler section, and operation_rules runs both
 * paths. Keys with a leading underscore carry values already resolved by the flattening step to
 * the reading step. No state is kept between calls.
 */
#include "identities/scheduler/runtime_config.h"

#include <algorithm>

#include "base/json_text.h"
#include "base/text/bool_text.h"
#include "identities/scheduler/candidate.h"
#include "storage/settings/settings_rules.h"

namespace qv::identities::scheduler {

namespace {

using nlohmann::json;

json object_or_empty(const json* value)
{
    return value != nullptr && value->is_object() ? *value : json::object();
}

} // namespace

json merge_runtime_config(json base, const json& incoming)
{
    if (!base.is_object())
        base = json::object();
    if (!incoming.is_object())
        return base;
    for (const auto& [key, value] : incoming.items()) {
        // Indexing inserts null for a key the base lacks, so a new key takes the replace branch
        // and receives the incoming value whole.
        json& existing = base[key];
        if (!value.is_object() || !existing.is_object()) {
            existing = value;
            continue;
        }
        for (const auto& [second_key, second] : value.items()) {
            json& current = existing[second_key];
            if (second.is_object() && current.is_object()) {
                // Third-level values replace without a deeper merge: an incoming
                // plugins.upload.max_active_per_bot of 2 changes that one limit and keeps the
                // entry's others.
                for (const auto& [third_key, third] : second.items())
                    current[third_key] = third;
            } else {
                current = second;
            }
        }
    }
    return base;
}

json effective_runtime_config(const std::optional<std::string>& stored)
{
    json parsed = json::object();
    // Valid JSON that is not an object, such as a list, is dropped as well, and the defaults then
    // stand alone.
    if (stored)
        if (auto value = qv::json::parse(*stored); value && value->is_object())
            parsed = std::move(*value);
    return merge_runtime_config(DEFAULT_RUNTIME_CONFIG(), parsed);
}

const json* member(const json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    // A JSON null counts as missing, so callers fall back to their default. The pointer refers
    // into `object` and must not outlive it.
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::int64_t config_int(const json* value, std::int64_t fallback, std::int64_t minimum)
{
    const auto number = value != nullptr ? storage::settings::integer_value(*value) : std::nullopt;
    return std::max(number.value_or(fallback), minimum);
}

bool config_switch(const json* value)
{
    if (value == nullptr)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_number())
        return value->get<double>() != 0.0;
    if (value->is_string())
        return text::parse_bool(value->get_ref<const std::string&>()).value_or(false);
    return false;
}

json limits_from_config(const json& config, std::string_view plugin, std::string_view operation)
{
    const json global = object_or_empty(member(config, "global"));
    const json plugins = object_or_empty(member(config, "plugins"));
    json priorities = object_or_empty(member(config, "priorities"));
    // A configuration that was not merged over the defaults may lack this section; the default
    // priorities then apply as a whole.
    if (priorities.empty())
        priorities = DEFAULT_RUNTIME_CONFIG()["priorities"];

    const std::string key = plugin_key(plugin, operation);
    const json entry = object_or_empty(member(plugins, key));
    // The overlay is by key, and a null in the entry also covers the global value: plugin_limits
    // then uses its own fallback, not the global number.
    json limits = global;
    for (const auto& [name, value] : entry.items())
        limits[name] = value;
    limits["plugin"] = key;
    limits["_priorities"] = priorities;
    // An explicit false in the entry wins over a global true; only a missing or null switch lets
    // the global one decide.
    const json* enforce = member(entry, "enforce_allocation_caps");
    if (enforce == nullptr)
        enforce = member(global, "enforce_allocation_caps");
    limits["_enforce_allocation_caps"] = config_switch(enforce);
    // The overlay leaves a single max_active_operations, so the global and plug-in ceilings are
    // read from their own sections and kept under separate keys. The second name is tried only
    // when the first is missing or null; a 0 under the first name stands.
    const json* global_max = member(global, "max_active_operations");
    limits["_global_max_active_operations"] =
        config_int(global_max != nullptr ? global_max : member(global, "max_active_global"), 0, 0);
    const json* plugin_max = member(entry, "max_active_operations");
    limits["_plugin_max_active_operations"] =
        config_int(plugin_max != nullptr ? plugin_max : member(entry, "max_active_plugin"), 0, 0);
    std::string permission;
    if (const json* given = member(limits, "permission"))
        permission = trimmed(storage::settings::value_text(*given));
    if (permission.empty())
        permission = trimmed(operation);
    limits["permission"] = normalize_permission(permission);
    return limits;
}

// Expects the object limits_from_config builds. Without its underscore keys the caps read as off,
// both operation ceilings as 0 and the priorities as empty.
PluginLimits plugin_limits(const json& limits)
{
    PluginLimits out;
    if (const json* plugin = member(limits, "plugin"); plugin != nullptr && plugin->is_string())
        out.plugin = plugin->get<std::string>();
    if (const json* permission = member(limits, "permission");
        permission != nullptr && permission->is_string())
        out.permission = permission->get<std::string>();
    out.enforce_allocation_caps = config_switch(member(limits, "_enforce_allocation_caps"));
    out.global_max_active_operations = config_int(member(limits, "_global_max_active_operations"), 0, 0);
    out.plugin_max_active_operations = config_int(member(limits, "_plugin_max_active_operations"), 0, 0);
    out.max_active_per_bot = config_int(member(limits, "max_active_per_bot"), 1, 0);
    out.max_active_per_channel = config_int(member(limits, "max_active_per_channel"), 0, 0);
    out.base_cooldown_seconds = config_int(member(limits, "base_cooldown_seconds"), 45, 0);
    // Zero selects the default here, and so does a negative value: -3 is raised to 0 above and
    // then becomes 45.
    if (out.base_cooldown_seconds == 0)
        out.base_cooldown_seconds = 45;
    out.flood_extra_cooldown_seconds = config_int(member(limits, "flood_extra_cooldown_seconds"), 5, 0);
    // The history is kept for at least an hour: a configured 600 becomes 3600, and a missing value
    // 86400.
    out.history_ttl_seconds = config_int(member(limits, "history_ttl_seconds"), 86400, 3600);
    out.priorities = object_or_empty(member(limits, "_priorities"));
    return out;
}

json scheduler_section(const json& config)
{
    json section = DEFAULT_RUNTIME_CONFIG()["scheduler"];
    const json stored = object_or_empty(member(config, "scheduler"));
    for (const auto& [key, value] : stored.items())
        section[key] = value;
    return section;
}

SchedulerSettings scheduler_settings(const json& section)
{
    SchedulerSettings out;
    // A missing or null switch reads as false, unlike the struct's initial true, so the section
    // must carry the key for the scheduler to be on.
    out.enabled = config_switch(member(section, "enabled"));
    out.demand_ttl_seconds = config_int(member(section, "demand_ttl_seconds"), 20, 2);
    out.aging_interval_seconds = config_int(member(section, "aging_interval_seconds"), 30, 1);
    out.aging_priority_step = config_int(member(section, "aging_priority_step"), 25, 0);
    out.aging_priority_cap = config_int(member(section, "aging_priority_cap"), 200, 0);
    return out;
}

OperationRules operation_rules(const json& config, std::string_view plugin, std::string_view operation)
{
    return {plugin_limits(limits_from_config(config, plugin, operation)),
            scheduler_settings(scheduler_section(config))};
}

std::int64_t builtin_priority(std::string_view plugin)
{
    for (const auto& [name, priority] : PLUGIN_PRIORITIES)
        if (name == plugin)
            return priority;
    return kDefaultPluginPriority;
}

std::int64_t plugin_priority(std::string_view plugin, const json& priorities)
{
    // An entry that does not convert to a whole number is passed over, and the built-in priority
    // applies.
    if (const json* entry = member(priorities, plugin))
        if (const auto value = storage::settings::integer_value(*entry))
            return *value;
    return builtin_priority(plugin);
}

std::int64_t default_min_required(std::string_view plugin, std::int64_t desired)
{
    if (desired <= 0)
        return 0;
    if (plugin == "streaming")
        return desired;
    if (plugin == "upload")
        return 1;
    return 0;
}

// With interval 30, step 25 and cap 200, a base of 100 that waited 95 seconds has 3 full steps and
// becomes 175. After 300 seconds there are 10 steps, more than 200 / 25 = 8, so the bonus stops at
// 200 and the result is 300.
std::int64_t aged_priority(std::int64_t base, std::int64_t waited, const SchedulerSettings& settings)
{
    // At least 1, because the next line divides by it and the settings struct may be filled
    // without scheduler_settings.
    const std::int64_t interval = std::max<std::int64_t>(1, settings.aging_interval_seconds);
    const std::int64_t steps = std::max<std::int64_t>(0, waited) / interval;
    const std::int64_t step = std::max<std::int64_t>(0, settings.aging_priority_step);
    const std::int64_t cap = std::max<std::int64_t>(0, settings.aging_priority_cap);
    // Compared by division first: a huge configured step must not overflow.
    const std::int64_t bonus = step == 0 ? 0 : steps > cap / step ? cap : steps * step;
    return base + bonus;
}

} // namespace qv::identities::scheduler
