#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qv::identities {
struct BotChannelServices;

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
};

} // namespace qv::pages::settings::bot_fleet
