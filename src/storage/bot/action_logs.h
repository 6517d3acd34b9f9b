#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace SQLite {
class Database;
}

// The audit table log_user (who did what to whom), and the entry point of the old per-interaction log,
// which writes no rows any more and only forwards download-like actions into the download totals.
// Thread: any thread that may block.
namespace qv::storage::bot {

/// Appends one action with the names of actor and object as they are now (null without a user row); no
/// bootstrap and no process lock (one write). Database errors reach the caller.
[[nodiscard]] Result<void>
log_user_action(std::optional<std::int64_t> actor_id, std::int64_t object_id, const std::string& action);

/// log_user_action's row written on `db`, inside the caller's transaction when one is open. Throws on
/// failure.
void write_user_action(SQLite::Database& db,
                       std::optional<std::int64_t> actor_id,
                       std::int64_t object_id,
                       const std::string& action);

/// A download-like action ("download", "send", "forward", "inoltro", "scaric") with a target counts one
/// download of that target; anything else does nothing. Never fails: a failure is logged at debug level.
void log_interaction(std::int64_t user_id,
                     const std::string& action,
                     const std::string& target,
                     const std::string& folder_id = {});

/// What the Bot page lists read-only: log_user (what administrators did to users), log_interactive (what
/// users did) and help_tickets (the users' support tickets: the user, the ticket's status, its text).
enum class ActionLog
{
    admin,
    users,
    tickets,
};

/// One row as the page shows it: who acted, on what (a user for the admin log, a target for the users'
/// log), the action, and the time as stored.
struct ActionLogRow
{
    std::int64_t id = 0;
    std::string timestamp;
    std::string actor;
    std::string object;
    std::string action;
};

/// A page of rows, newest first; `search` (trimmed, empty: none) matches names, ids, the action and the
/// target as a literal substring. A missing table reads as no rows. Database errors reach the caller.
[[nodiscard]] Result<std::vector<ActionLogRow>>
read_action_log(ActionLog log, const std::string& search, int offset, int limit);

} // namespace qv::storage::bot
