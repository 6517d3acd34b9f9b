#pragma once

#include "base/clock.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::bot_access {

// The bot scheduler's six tables in bot_access.db (configuration, per-identity state, cooldowns, leases,
// channel resource demands, flood events), their indexes and the one configuration row. Created with
// "if not exists"; the lease table also records its owner process (owner_pid, owner_start), added to files
// that lack those columns.

inline constexpr const char* kRuntimeConfigTable = "bot_runtime_config";
inline constexpr const char* kRuntimeStateTable = "bot_runtime_state";
inline constexpr const char* kCooldownsTable = "bot_runtime_cooldowns";
inline constexpr const char* kLeasesTable = "bot_operation_leases";
inline constexpr const char* kDemandsTable = "bot_resource_demands";
inline constexpr const char* kFloodEventsTable = "bot_flood_events";
inline constexpr const char* kOneActiveLeaseIndex = "idx_bot_operation_leases_one_active_identity";
inline constexpr const char* kDefaultScope = "default";

/// Tables, indexes, owner columns and the "default" configuration row all present.
[[nodiscard]] bool scheduler_schema_complete(sqlite::Database& db);
/// Creates what is missing; the configuration row gets DEFAULT_RUNTIME_CONFIG. Idempotent.
void apply_scheduler_schema(sqlite::Database& db, const Clock& clock);

} // namespace qv::storage::bot_access
