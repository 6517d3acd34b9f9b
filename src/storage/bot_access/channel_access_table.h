#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/sqlite/connection.h"

namespace qv::storage::bot_access {

// The table `bot_channel_access` of bot_access.db: one row per (channel form, bot signature) with what
// that bot may do there. The rules of when a row is written live with the permission registry
// (identities/bot_access.h); these functions are its SQL, run inside the caller's connection and
// transaction (they never commit or roll back).

inline constexpr const char* kChannelAccessTable = "bot_channel_access";

[[nodiscard]] bool channel_access_schema_complete(sqlite::Database& db);
/// Creates the table when missing, adds the columns older files lack, then the indexes.
void apply_channel_access_schema(sqlite::Database& db);

/// The seven stored flags, in column order.
struct AccessFlags
{
    bool can_read = false;
    bool can_send = false;
    bool can_edit = false;
    bool can_delete = false;
    bool is_admin = false;
    bool is_member = false;
    bool is_primary = false;
};

/// What the writers need to know of a stored row.
struct StoredAccess
{
    AccessFlags flags;
    bool active = false;
    std::string status;
};

/// One row as an upsert writes it.
struct AccessWrite
{
    std::string channel_id;
    std::string bot_sig;
    std::string bot_key;
    std::string token_id; // empty keeps the stored value
    std::string bot_label;
    std::string bot_username; // empty keeps the stored value
    AccessFlags flags;
    bool active = false;
    std::string status;
    std::string detail;
    std::string role;
    std::string source;
    std::string permissions_json;
    std::int64_t checked_at = 0;
    std::int64_t expires_at = 0;
    std::string stamp; // created_at of a new row, updated_at always
};

/// What clearing a row in place writes; names, role, permissions and created_at stay.
struct AccessClear
{
    std::string status;
    std::string detail;
    std::string source;
    std::int64_t checked_at = 0;
    std::string stamp;
};

/// The row of exactly (channel_id, bot_sig).
[[nodiscard]] std::optional<StoredAccess>
find_access_in_conn(sqlite::Database& db, const std::string& channel_id, const std::string& bot_sig);
void upsert_access_in_conn(sqlite::Database& db, const AccessWrite& row);
/// All flags and `active` to 0, expires_at 0; true when a row was changed.
bool clear_access_in_conn(sqlite::Database& db,
                          const std::string& channel_id,
                          const std::string& bot_sig,
                          const AccessClear& clear);

/// Rows of the given channel forms (every row when `channels` is nullopt), each with all columns plus
/// `token_sig`, `display_name` and `last_error`; without `include_inactive` only active rows with a flag.
/// Ordered by channel, primary first, senders, readers, then display name without regard to case.
[[nodiscard]] std::vector<nlohmann::json> list_access_in_conn(
    sqlite::Database& db, const std::optional<std::vector<std::string>>& channels, bool include_inactive);

/// The bot (by key when given, else by signature) in the channel forms: among rows that are active or
/// never expire, the most active, then the latest checked. Same columns as the list.
[[nodiscard]] std::optional<nlohmann::json> freshest_access_in_conn(sqlite::Database& db,
                                                                    const std::vector<std::string>& channels,
                                                                    const std::string& bot_key,
                                                                    const std::string& bot_sig);

/// True when the bot has an active row with send, edit and delete rights in one of the forms.
[[nodiscard]] bool primary_eligible_in_conn(sqlite::Database& db,
                                            const std::vector<std::string>& channels,
                                            const std::string& bot_key);
/// Clears is_primary on every row of the forms and sets it on the bot's rows; returns the bot's rows.
int set_primary_in_conn(sqlite::Database& db,
                        const std::vector<std::string>& channels,
                        const std::string& bot_key,
                        const std::string& stamp);

/// Clears every flag of the bot's rows (matched by key or signature; an empty one matches nothing) and
/// writes the given texts; rows stay. Returns the rows changed.
struct AccessRemoval
{
    std::string status;
    std::string role;
    std::string detail;
    std::string source;
    std::string permissions_json;
    std::int64_t checked_at = 0;
    std::string stamp;
};

int remove_access_in_conn(sqlite::Database& db,
                          const std::vector<std::string>& channels,
                          const std::string& bot_key,
                          const std::string& bot_sig,
                          const AccessRemoval& removal);

} // namespace qv::storage::bot_access
