#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qv::identities {
struct BotChannelServices;
class ChannelCacheDb;
class LibraryBotRegistry;

namespace scheduler {
struct SnapshotFilters;
} // namespace scheduler
} // namespace qv::identities

namespace qv::pages::settings::bot_fleet {

/// What the Bot Tokens tab needs of the rest of the program; each empty field has the default it names.
struct BotFleetServices
{
    /// What the bot starts run with (their client factory, runner and clock); null: names cannot be read.
    std::shared_ptr<const identities::BotChannelServices> channels;
    /// The scheduler's stored configuration; empty: BotRuntimeManager over bot_access.db.
    std::function<Result<nlohmann::json>()> read_scheduler_config;
    /// Merges a change into it and gives the whole result; empty: the same manager.
    std::function<Result<nlohmann::json>(const nlohmann::json& change)> save_scheduler_config;
    /// The runtime snapshot, read on the snapshot worker's thread; empty: the same manager.
    std::function<Result<nlohmann::json>(std::int64_t history_limit,
                                         const identities::scheduler::SnapshotFilters& filters)>
        runtime_snapshot;
    /// Unix seconds; empty: the system clock.
    std::function<std::int64_t()> now;
    /// The tab's timers; a negative delay never starts the runtime refresh.
    int runtime_start_delay_ms = 700;
    int runtime_interval_ms = 2500;
    std::chrono::milliseconds metadata_bound{180000};
    /// The library side of the bot/channel registry (decorations, removal); null: over the process's
    /// bot_access.db and media database.
    std::shared_ptr<const identities::LibraryBotRegistry> registry;
    /// The channel table's decoration maps, read on the decorations worker's thread; empty: the registry's.
    std::function<Result<nlohmann::json>(const std::vector<std::string>& channel_ids)> decoration_maps;
    /// The account's channel cache; empty: the process's cache_channels.db (opened off the GUI thread).
    std::function<identities::ChannelCacheDb*()> channel_cache;
    /// Reloads the main window's channel list after a live load; empty: nothing.
    std::function<void()> reload_host_channels;
    /// The report's restore and the first channel load after the build; negative: never.
    int restore_delay_ms = 100;
    int channel_load_delay_ms = 350;
    /// The wait limits of the long operations.
    std::chrono::milliseconds channels_bound{180000};
    std::chrono::milliseconds detect_bound{7200000};
    std::chrono::milliseconds matrix_bound{7200000};
    std::chrono::milliseconds primary_bound{7200000};
    std::chrono::milliseconds promote_bound{86400000};
};

} // namespace qv::pages::settings::bot_fleet
