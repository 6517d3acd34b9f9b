#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/sqlite/connection.h"

namespace qv::storage::bot_access {

// The SQL of the bot scheduler's tables (scheduler_schema.h). The rules of when a row is written live in
// identities/scheduler; these functions run inside the caller's connection and transaction and never
// commit or roll back. `channels` arguments are the lookup forms of one channel (empty: no channel);
// `aliases` the identity keys one bot may be stored under. Times are Unix seconds; `stamp` is the local
// time text of created_at/updated_at.

// --- configuration ---------------------------------------------------------------------------------

/// The stored config_json of scope "default", if any.
[[nodiscard]] std::optional<std::string> read_runtime_config_in_conn(sqlite::Database& db);
/// Insert or update of config_json and updated_at (created_at kept).
void write_runtime_config_in_conn(sqlite::Database& db,
                                  const std::string& config_json,
                                  const std::string& stamp);

// --- per-identity state ----------------------------------------------------------------------------

struct IdentityColumns
{
    std::string identity_key;
    std::string bot_key;
    std::string bot_sig;
    std::string token_id;     // an empty one keeps the stored value
    std::string bot_username; // likewise
    std::string bot_label;
};

struct StateRow
{
    std::string status;
    std::int64_t active_ops = 0;
    std::int64_t cooldown_until = 0;
    std::int64_t disabled_until = 0;
    std::int64_t last_finished_at = 0;
    std::string stats_json;
};

[[nodiscard]] std::optional<StateRow> find_state_in_conn(sqlite::Database& db,
                                                         const std::string& identity_key);

/// What one write changes; unset fields keep the stored value (a new row takes the column default).
struct StateWrite
{
    IdentityColumns identity;
    std::string status;
    std::int64_t active_ops = 0;
    std::optional<std::string> last_plugin;
    std::optional<std::string> last_operation;
    std::optional<std::string> last_channel_id;
    std::optional<std::int64_t> cooldown_until; // the later of stored and given
    std::optional<std::string> last_error;
    std::optional<std::int64_t> last_started_at;
    std::optional<std::int64_t> last_finished_at;
    std::optional<std::string> stats_json;
    std::string stamp;
};

void write_state_in_conn(sqlite::Database& db, const StateWrite& row);

/// Recomputes active_ops and status of the given identities (all rows when `identities` is nullopt):
/// leases in "active" under exactly that key; "in_use", else "cooldown" while a cooldown of the key ends
/// after `now`, else "available". Rows already right stay untouched.
void recompute_states_in_conn(sqlite::Database& db,
                              const std::optional<std::vector<std::string>>& identities,
                              std::int64_t now,
                              const std::string& stamp);

/// The largest disabled_until among the aliases' rows (0 without rows).
[[nodiscard]] std::int64_t max_disabled_until_in_conn(sqlite::Database& db,
                                                      const std::vector<std::string>& aliases);

// --- leases ----------------------------------------------------------------------------------------

struct LeaseInsert
{
    std::string lease_id;
    std::string identity_key;
    std::string bot_key;
    std::string bot_sig;
    std::string bot_label;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::int64_t acquired_at = 0;
    std::int64_t expires_at = 0;
    std::int64_t attempts = 0;
    std::string metadata_json;
    long owner_pid = 0;
    std::string owner_start;
    std::string stamp;
};

/// Throws SQLite::Exception; the one-active-lease index refuses a second active lease of the identity.
void insert_lease_in_conn(sqlite::Database& db, const LeaseInsert& row);
/// True when `e` is that index's refusal.
[[nodiscard]] bool is_one_active_lease_violation(const std::exception& e);

struct ActiveLease
{
    std::string lease_id;
    std::string identity_key;
    std::string plugin;
    std::string operation;
    std::string channel_id;
    long owner_pid = 0;
    std::string owner_start;
    std::int64_t expires_at = 0;
};

[[nodiscard]] std::optional<ActiveLease> find_active_lease_in_conn(sqlite::Database& db,
                                                                   const std::string& lease_id);

struct LeaseFilter
{
    std::optional<std::string> plugin;
    std::optional<std::string> operation;
    std::vector<std::string> channels;
};

/// Leases in "active" matching the filter, whatever their expiry.
[[nodiscard]] std::vector<ActiveLease> active_leases_in_conn(sqlite::Database& db, const LeaseFilter& filter);

/// The stored status of the lease ("active", "done", "expired", ...); none for an unknown lease.
[[nodiscard]] std::optional<std::string> lease_status_in_conn(sqlite::Database& db,
                                                              const std::string& lease_id);

/// The heartbeat of a held lease: `expires_at` moves to the given time (never earlier) while the lease is
/// active and has not expired by `now`; false otherwise (an expired lease stays expired).
bool renew_lease_in_conn(sqlite::Database& db,
                         const std::string& lease_id,
                         std::int64_t now,
                         std::int64_t expires_at,
                         const std::string& stamp);

/// Ends an active lease; false when it is not (or no longer) active.
bool finish_lease_in_conn(sqlite::Database& db,
                          const std::string& lease_id,
                          const std::string& status,
                          std::int64_t released_at,
                          const std::string& metadata_json,
                          const std::string& stamp);

/// Counts over leases in "active" whose expires_at lies after `now`.
struct LeaseCounts
{
    std::int64_t global = 0;
    std::int64_t plugin = 0;
    std::int64_t bot = 0;
    std::int64_t channel = 0; // of the plug-in on the channel; 0 without a channel
};

[[nodiscard]] LeaseCounts lease_counts_in_conn(sqlite::Database& db,
                                               std::int64_t now,
                                               const std::string& plugin,
                                               const std::vector<std::string>& aliases,
                                               const std::vector<std::string>& channels);

/// Active, unexpired leases; plug-in and operation compared as given, the channel by its forms.
[[nodiscard]] std::int64_t count_active_leases_in_conn(sqlite::Database& db,
                                                       std::int64_t now,
                                                       const std::optional<std::string>& plugin,
                                                       const std::optional<std::string>& operation,
                                                       const std::vector<std::string>& channels);

/// Per plug-in, the distinct identities holding an active, unexpired lease on the channel.
[[nodiscard]] std::map<std::string, std::int64_t> lease_holders_by_plugin_in_conn(
    sqlite::Database& db, std::int64_t now, const std::vector<std::string>& channels);

// --- cooldowns -------------------------------------------------------------------------------------

struct CooldownInsert
{
    std::string cooldown_id;
    std::string identity_key;
    std::string bot_key;
    std::string bot_sig;
    std::string bot_label;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::string reason;
    std::string error_type;
    std::int64_t started_at = 0;
    std::int64_t cooldown_until = 0;
    std::string event_id;
    std::string stamp;
};

void insert_cooldown_in_conn(sqlite::Database& db, const CooldownInsert& row);

struct CooldownScope
{
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::int64_t cooldown_until = 0;
};

/// Cooldowns of any alias ending after `now`, latest end first.
[[nodiscard]] std::vector<CooldownScope>
running_cooldowns_in_conn(sqlite::Database& db, const std::vector<std::string>& aliases, std::int64_t now);

/// Whether a cooldown of exactly this key ends after `now`.
[[nodiscard]] bool
has_running_cooldown_in_conn(sqlite::Database& db, const std::string& identity_key, std::int64_t now);

/// Ends, at `now`, the running cooldowns of exactly this key whose plug-in and operation are empty or
/// equal and whose channel is empty or one of `channels` (only empty ones without a channel).
int end_cooldowns_in_conn(sqlite::Database& db,
                          const std::string& identity_key,
                          const std::string& plugin,
                          const std::string& operation,
                          const std::vector<std::string>& channels,
                          std::int64_t now,
                          const std::string& stamp);

// --- flood events ----------------------------------------------------------------------------------

struct FloodInsert
{
    std::string event_id;
    std::string identity_key;
    std::string bot_key;
    std::string bot_sig;
    std::string bot_username;
    std::string bot_label;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::string error_type;
    std::string error_text;
    std::int64_t flood_seconds = 0;
    std::int64_t attempts = 0;
    std::string status;
    std::int64_t started_at = 0;
    std::int64_t retry_at = 0;
    std::string rotation;
    bool requeued = false;
    std::string metadata_json;
    std::string stamp;
};

void insert_flood_in_conn(sqlite::Database& db, const FloodInsert& row);
/// "flood"/"cooldown" events of this key whose retry time has come become "recovered".
int recover_floods_in_conn(sqlite::Database& db,
                           const std::string& identity_key,
                           std::int64_t now,
                           const std::string& stamp);

// --- demands ---------------------------------------------------------------------------------------

struct DemandWrite
{
    std::string demand_id;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::string operation_id;
    std::int64_t min_required = 0;
    std::int64_t desired = 1;
    std::int64_t priority = 0;
    double weight = 1.0;
    std::int64_t now = 0;
    std::int64_t expires_at = 0;
    std::string metadata_json;
    std::string stamp;
};

/// Insert, or renewal as "waiting" keeping first_requested_at, created_at, allocated and active.
void upsert_demand_in_conn(sqlite::Database& db, const DemandWrite& row);

/// Demands in "waiting" or "active" whose expires_at is `now` or earlier become "expired" (allocated and
/// active 0). Returns their number.
int expire_demands_in_conn(sqlite::Database& db, std::int64_t now, const std::string& stamp);

struct DemandRow
{
    std::string demand_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::int64_t min_required = 0;
    std::int64_t desired = 0;
    std::int64_t priority = 0;
    std::int64_t first_requested_at = 0;
};

/// Live demands ("waiting" or "active", expiring after `now`) of the channel, oldest first.
[[nodiscard]] std::vector<DemandRow>
live_demands_in_conn(sqlite::Database& db, const std::vector<std::string>& channels, std::int64_t now);

void set_demand_allocation_in_conn(sqlite::Database& db,
                                   const std::string& demand_id,
                                   std::int64_t allocated,
                                   std::int64_t active,
                                   const std::string& stamp);

// --- housekeeping ----------------------------------------------------------------------------------

struct CleanupCounts
{
    std::int64_t expired_leases = 0;
    std::int64_t dead_owner_leases = 0; // closed because their owner process is gone (the scheduler's part)
    std::int64_t recovered = 0;
    std::int64_t pruned_leases = 0;
    std::int64_t pruned_cooldowns = 0;
    std::int64_t pruned_floods = 0;
    std::int64_t expired_demands = 0;
};

/// Expires overdue demands and leases, recovers floods past their retry time, prunes finished rows older
/// than `cutoff`, then recomputes every state row.
[[nodiscard]] CleanupCounts
cleanup_in_conn(sqlite::Database& db, std::int64_t now, std::int64_t cutoff, const std::string& stamp);

// --- views -----------------------------------------------------------------------------------------

/// Distinct bots with an active row in bot_channel_access for the channel's forms.
[[nodiscard]] std::int64_t channel_capacity_in_conn(sqlite::Database& db,
                                                    const std::vector<std::string>& channels);

/// Per stored channel id of bot_channel_access (of the forms when given): `channel_id`, `total`,
/// `readable`, `sendable`, `editable`, `deletable`.
[[nodiscard]] std::vector<nlohmann::json>
access_counts_in_conn(sqlite::Database& db, const std::optional<std::vector<std::string>>& channels);
/// Active, unexpired leases (of the forms when given), by channel, plug-in and acquisition.
[[nodiscard]] std::vector<nlohmann::json> channel_leases_in_conn(
    sqlite::Database& db, std::int64_t now, const std::optional<std::vector<std::string>>& channels);
/// Live demands (of the forms when given), by channel, priority (high first) and first request.
[[nodiscard]] std::vector<nlohmann::json> channel_demands_in_conn(
    sqlite::Database& db, std::int64_t now, const std::optional<std::vector<std::string>>& channels);
/// Running cooldowns (of the forms when given) with `remaining`, soonest end first.
[[nodiscard]] std::vector<nlohmann::json> channel_cooldowns_in_conn(
    sqlite::Database& db, std::int64_t now, const std::optional<std::vector<std::string>>& channels);

/// Every state row with `cooldown_remaining`.
[[nodiscard]] std::vector<nlohmann::json> state_rows_in_conn(sqlite::Database& db, std::int64_t now);
/// Leases in "active" or "queued", newest first.
[[nodiscard]] std::vector<nlohmann::json> open_leases_in_conn(sqlite::Database& db);
/// Every running cooldown with `remaining`, soonest end first.
[[nodiscard]] std::vector<nlohmann::json> running_cooldown_rows_in_conn(sqlite::Database& db,
                                                                        std::int64_t now);

/// Narrowing of the flood list; texts are lower case and matched anywhere in the lower-case column.
struct FloodFilter
{
    std::size_t limit = 200;
    bool active_only = false;
    std::string bot;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string status;
    std::int64_t started_from = 0; // ignored when 0
    std::int64_t started_to = 0;   // ignored when 0
};

/// Flood events with `remaining`, newest first.
[[nodiscard]] std::vector<nlohmann::json>
flood_rows_in_conn(sqlite::Database& db, std::int64_t now, const FloodFilter& filter);

} // namespace qv::storage::bot_access
