#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The bot's end users (users), their per-bot access (bot_user_access) and the bots known by key
// (bot_registry): reading a user, the effective user of one bot, access requests and decisions, the
// registry and its synchronisation, administrators, search, ban, role and Premium changes, and the reset
// that keeps only the primary administrator. Rows come back as dictionaries keyed by column.
// Thread: any thread that may block (debug builds stop a call on a loop's thread or the GUI thread); the
// bot reaches these through db_call.
namespace qv::storage::bot {

using Row = nlohmann::ordered_json;

inline constexpr int kRoleUser = 1;
inline constexpr int kRolePremium = 2;
inline constexpr int kRoleModerator = 3;
inline constexpr int kRoleAdmin = 4;

/// The user record (fixed keys; show_recent_on_start as a boolean), or none. Takes no process lock.
[[nodiscard]] Result<std::optional<Row>> get_user(std::int64_t telegram_id);
/// The whole users row adjusted for one bot: with an access row for (user, bot) its status, ban and role
/// override count and bot_access_scoped is true; without one the global values stay.
[[nodiscard]] Result<std::optional<Row>> get_user_for_bot(std::int64_t telegram_id,
                                                          const std::string& bot_key = {});

struct AccessRequest
{
    std::string first_name;
    std::string last_name;
    std::string username;
    std::string request_text;
};

/// {state: banned|approved|pending|created, status, banned}. An empty bot key: "bot_key mancante".
[[nodiscard]] Result<Row> request_bot_user_access(std::int64_t telegram_id,
                                                  const std::string& bot_key,
                                                  const AccessRequest& request = {});
[[nodiscard]] Result<void> set_bot_user_access(std::int64_t telegram_id,
                                               const std::string& bot_key,
                                               int status = 1,
                                               int banned = 0,
                                               std::optional<int> role_override = std::nullopt);

/// One bot the system knows, as its callers derive it from the configuration: never the token itself.
struct BotRegistryRecord
{
    std::string bot_key;
    std::string bot_type; // "media" or "library"
    std::string label;
    std::string username;
    std::string token_hint;
    std::string source; // "bot_config" or "media_library_bots"
};

/// Writes the candidates (the main bot first, then the library bots): empty keys dropped, the first of one
/// key wins; rows of bots no longer configured stay. Returns list_registered_bots(false).
[[nodiscard]] Result<std::vector<Row>> sync_bot_registry(const std::vector<BotRegistryRecord>& candidates);
/// The enabled registry rows, by type and then name.
[[nodiscard]] Result<std::vector<Row>> list_registered_bots();

[[nodiscard]] Result<std::optional<std::int64_t>> find_primary_admin_id();
/// Deletes every other user and what belongs to them in one immediate transaction; the counts of deleted
/// rows and kept_admin_id.
[[nodiscard]] Result<Row> reset_users_keep_primary_admin(std::optional<std::int64_t> keep = std::nullopt);

[[nodiscard]] Result<std::vector<std::int64_t>> list_admin_ids(int min_role = kRoleAdmin);
[[nodiscard]] Result<bool> is_admin_user(std::int64_t telegram_id, int min_role = kRoleAdmin);
/// {total, page, page_size, items}; page size clamped to 1..25 (0: 10).
[[nodiscard]] Result<Row>
search_users_for_admin(const std::string& query = {}, int page = 0, int page_size = 10);

[[nodiscard]] Result<bool> update_user_banned(std::int64_t telegram_id, bool banned);
[[nodiscard]] Result<bool> update_user_role(std::int64_t telegram_id, int role, bool approve = true);
[[nodiscard]] Result<bool> set_user_premium_subscription(std::int64_t telegram_id,
                                                         const std::optional<std::string>& expires_at,
                                                         bool lifetime = false,
                                                         bool approve = true);
/// The users with status 1 and banned 0 (the library bots' authorised users).
[[nodiscard]] Result<std::int64_t> count_authorized_users();

} // namespace qv::storage::bot
