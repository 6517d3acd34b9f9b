#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "storage/bot/users.h"

// The bots the bot registry lists, as records derived from the configuration: the main bot from the bot
// plug-in's configuration file and the library bots the media database lists. A record carries the bot
// key and token_hint() of its token, never the token.
// Thread: any thread that may block (both read files).
namespace qv::identities {

/// A record of the main bot for `token` (empty key for an empty token); label `bot_name`, else "Bot Media".
[[nodiscard]] storage::bot::BotRegistryRecord main_bot_registry_record(std::string_view token,
                                                                       std::string_view bot_name);
/// The main bot of the plug-in's configuration file; none when the file is missing, unreadable or has no
/// token (logged at debug level).
[[nodiscard]] std::optional<storage::bot::BotRegistryRecord> configured_main_bot_record();
/// Every library bot row of the media database, configured or not; empty (logged at debug level) when the
/// database cannot be read.
[[nodiscard]] std::vector<storage::bot::BotRegistryRecord> library_bot_registry_records();
/// The main bot first, then the library bots: what sync_bot_registry is given.
[[nodiscard]] std::vector<storage::bot::BotRegistryRecord> registry_candidates();

} // namespace qv::identities
