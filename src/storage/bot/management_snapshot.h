#pragma once

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "storage/bot/users.h"

// The bot's management data carried inside a media-database backup: the registry, the per-bot access,
// the command table and (when asked) the users, copied without any token into four bot_mgmt_* tables of
// the backup file, made afresh at each export. Nothing reads them back here.
// Thread: any thread that may block.
namespace qv::storage::bot {

/// Synchronises the registry with `registry` first (the caller derives it from the configuration), then
/// replaces bot_mgmt_registry, bot_mgmt_access, bot_mgmt_commands and, with `include_users`,
/// bot_mgmt_users in `destination` in one transaction; without users no bot_mgmt_users stays.
[[nodiscard]] Result<void> export_bot_management_snapshot(const std::filesystem::path& destination,
                                                          const std::vector<BotRegistryRecord>& registry,
                                                          bool include_users = true);

} // namespace qv::storage::bot
