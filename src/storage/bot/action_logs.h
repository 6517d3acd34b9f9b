#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

// The audit table log_user (who did what to whom), and the entry point of the old per-interaction log,
// which writes no rows any more and only forwards download-like actions into the download totals.
// Thread: any thread that may block.
namespace qv::storage::bot {

/// Appends one action with the names of actor and object as they are now (null without a user row); no
/// bootstrap and no process lock (one write). Database errors reach the caller.
[[nodiscard]] Result<void>
log_user_action(std::optional<std::int64_t> actor_id, std::int64_t object_id, const std::string& action);

/// A download-like action ("download", "send", "forward", "inoltro", "scaric") with a target counts one
/// download of that target; anything else does nothing. Never fails: a failure is logged at debug level.
void log_interaction(std::int64_t user_id,
                     const std::string& action,
                     const std::string& target,
                     const std::string& folder_id = {});

} // namespace qv::storage::bot
