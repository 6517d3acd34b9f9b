/*
 * Builds the scheduler's default configuration as one JSON object, and turns JSON columns into
 * text and back. The plug-in section combines a small table with values common to all plug-ins,
 * and the priorities come from the header's list. The finished object is built on first use and
 * then shared. Both column conversions fall back to an empty object instead of reporting an error.
 */
#include "storage/bot_access/scheduler_defaults.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace qv::storage::bot_access {

namespace {

using nlohmann::json;

// Holds only what differs between plug-ins; build_defaults adds the limits they share.
struct PluginDefaults
{
    const char* name;
    double min_delay_seconds;
    const char* permission;
};

// The names are independent of PLUGIN_PRIORITIES: "settings" has limits here but no priority
// entry.
constexpr PluginDefaults kPlugins[] = {
    {"streaming", 0.05, "read"},
    {"filesystem", 0.5, "read"},
    {"upload", 0.5, "send"},
    {"download", 0.25, "read"},
    {"telegram_edit", 1.2, "edit"},
    {"telegram_delete", 1.5, "delete"},
    {"library_bot", 1.15, "send"},
    {"settings", 7.0, "admin"},
    {"bot_core", 0.3, "send"},
    {"channel_backup", 1.0, "send"},
    {"skip_intro", 0.25, "read"},
};

json build_defaults()
{
    json plugins = json::object();
    for (const auto& plugin : kPlugins)
        plugins[plugin.name] = json{{"max_bots", 0},
                                    {"max_active_operations", 0},
                                    {"max_active_per_bot", 1},
                                    {"max_active_per_channel", 0},
                                    {"min_delay_seconds", plugin.min_delay_seconds},
                                    {"permission", plugin.permission}};
    return json{
        {"global",
         {{"max_active_operations", 0},
          {"enforce_allocation_caps", false},
          {"max_queue_size", 500},
          {"max_retries", 3},
          {"min_delay_seconds", 0.25},
          {"base_cooldown_seconds", 45},
          {"flood_extra_cooldown_seconds", 5},
          {"error_backoff_multiplier", 1.7},
          {"history_ttl_seconds", 86400}}},
        {"scheduler",
         {{"enabled", true},
          {"work_conserving", true},
          {"elastic_borrowing", true},
          {"cooperative_preemption", true},
          {"demand_ttl_seconds", 20},
          {"aging_interval_seconds", 30},
          {"aging_priority_step", 25},
          {"aging_priority_cap", 200},
          {"resource_wait_timeout_seconds", 1.5}}},
        {"plugins", std::move(plugins)},
        {"priorities", plugin_priorities_json()},
    };
}

// Sorted keys give equal objects the same stored text.
qv::json::Style column_style()
{
    qv::json::Style style = qv::json::spaced_sorted();
    style.ensure_ascii = false;
    return style;
}

} // namespace

json plugin_priorities_json()
{
    json out = json::object();
    for (const auto& [name, priority] : PLUGIN_PRIORITIES)
        out[std::string(name)] = priority;
    return out;
}

// The local static is initialised once, even with several threads calling, and the reference stays
// valid until the process ends.
const json& DEFAULT_RUNTIME_CONFIG()
{
    static const json defaults = build_defaults();
    return defaults;
}

std::string json_column(const json& value)
{
    try {
        return qv::json::write(value, column_style());
    } catch (const std::exception&) {
        return "{}";
    }
}

// The first test must precede the access to the parsed value. Text such as "[1]" parses but fails
// the second test, so callers can look up keys without checking the type.
json json_column_object(std::string_view text)
{
    auto parsed = qv::json::parse(text);
    if (!parsed || !parsed->is_object())
        return json::object();
    return std::move(*parsed);
}

} // namespace qv::storage::bot_access
