#include "storage/bot_access/scheduler_schema.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "base/clock.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/bot_access/detail/sql_rows.h"
#include "storage/bot_access/scheduler_defaults.h"

namespace qv::storage::bot_access {

namespace {

using detail::AddedColumn;
using detail::IndexDef;

constexpr const char* kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS bot_runtime_config (
    scope TEXT PRIMARY KEY,
    config_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bot_runtime_state (
    identity_key TEXT PRIMARY KEY,
    bot_key TEXT,
    bot_sig TEXT,
    token_id TEXT,
    bot_username TEXT,
    bot_label TEXT,
    status TEXT NOT NULL DEFAULT 'available',
    active_ops INTEGER NOT NULL DEFAULT 0,
    queued_ops INTEGER NOT NULL DEFAULT 0,
    last_plugin TEXT,
    last_operation TEXT,
    last_channel_id TEXT,
    cooldown_until INTEGER NOT NULL DEFAULT 0,
    disabled_until INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    last_started_at INTEGER NOT NULL DEFAULT 0,
    last_finished_at INTEGER NOT NULL DEFAULT 0,
    stats_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bot_runtime_cooldowns (
    cooldown_id TEXT PRIMARY KEY,
    identity_key TEXT NOT NULL,
    bot_key TEXT,
    bot_sig TEXT,
    bot_label TEXT,
    channel_id TEXT,
    plugin TEXT,
    operation TEXT,
    permission TEXT,
    reason TEXT,
    error_type TEXT,
    started_at INTEGER NOT NULL,
    cooldown_until INTEGER NOT NULL,
    event_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bot_operation_leases (
    lease_id TEXT PRIMARY KEY,
    identity_key TEXT NOT NULL,
    bot_key TEXT,
    bot_sig TEXT,
    bot_label TEXT,
    channel_id TEXT,
    plugin TEXT NOT NULL,
    operation TEXT NOT NULL,
    permission TEXT,
    status TEXT NOT NULL,
    acquired_at INTEGER NOT NULL,
    released_at INTEGER NOT NULL DEFAULT 0,
    expires_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    metadata_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    owner_pid INTEGER NOT NULL DEFAULT 0,
    owner_start TEXT
);
CREATE TABLE IF NOT EXISTS bot_resource_demands (
    demand_id TEXT PRIMARY KEY,
    channel_id TEXT NOT NULL,
    plugin TEXT NOT NULL,
    operation TEXT NOT NULL,
    permission TEXT,
    operation_id TEXT,
    min_required INTEGER NOT NULL DEFAULT 0,
    desired INTEGER NOT NULL DEFAULT 1,
    priority INTEGER NOT NULL DEFAULT 0,
    weight REAL NOT NULL DEFAULT 1.0,
    allocated INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'waiting',
    first_requested_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    metadata_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bot_flood_events (
    event_id TEXT PRIMARY KEY,
    identity_key TEXT NOT NULL,
    bot_key TEXT,
    bot_sig TEXT,
    bot_username TEXT,
    bot_label TEXT,
    channel_id TEXT,
    plugin TEXT NOT NULL,
    operation TEXT NOT NULL,
    permission TEXT,
    error_type TEXT,
    error_text TEXT,
    flood_seconds INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    retry_at INTEGER NOT NULL DEFAULT 0,
    recovered_at INTEGER NOT NULL DEFAULT 0,
    rotation TEXT,
    requeued INTEGER NOT NULL DEFAULT 0,
    metadata_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

// Who holds a lease, so that recovery closes only the leases of processes that are gone.
constexpr std::array<AddedColumn, 2> kOwnerColumns = {{
    {"owner_pid", "INTEGER NOT NULL DEFAULT 0"},
    {"owner_start", "TEXT"},
}};

constexpr std::array<IndexDef, 9> kIndexes = {{
    {"idx_bot_runtime_cooldowns_lookup",
     "CREATE INDEX IF NOT EXISTS idx_bot_runtime_cooldowns_lookup ON bot_runtime_cooldowns"
     "(identity_key, cooldown_until, plugin, operation, channel_id)"},
    {"idx_bot_runtime_cooldowns_expiry",
     "CREATE INDEX IF NOT EXISTS idx_bot_runtime_cooldowns_expiry ON bot_runtime_cooldowns"
     "(cooldown_until, started_at)"},
    {"idx_bot_operation_leases_active",
     "CREATE INDEX IF NOT EXISTS idx_bot_operation_leases_active ON bot_operation_leases"
     "(status, plugin, operation, channel_id, identity_key)"},
    {"idx_bot_operation_leases_history",
     "CREATE INDEX IF NOT EXISTS idx_bot_operation_leases_history ON bot_operation_leases"
     "(status, released_at, acquired_at)"},
    {kOneActiveLeaseIndex,
     "CREATE UNIQUE INDEX IF NOT EXISTS idx_bot_operation_leases_one_active_identity ON bot_operation_leases"
     "(identity_key) WHERE status = 'active'"},
    {"idx_bot_resource_demands_active",
     "CREATE INDEX IF NOT EXISTS idx_bot_resource_demands_active ON bot_resource_demands"
     "(channel_id, status, expires_at, plugin, operation)"},
    {"idx_bot_flood_events_status",
     "CREATE INDEX IF NOT EXISTS idx_bot_flood_events_status ON bot_flood_events"
     "(status, retry_at, plugin, operation)"},
    {"idx_bot_flood_events_filters",
     "CREATE INDEX IF NOT EXISTS idx_bot_flood_events_filters ON bot_flood_events"
     "(bot_key, bot_sig, channel_id, plugin, operation, started_at)"},
    {"idx_bot_flood_events_history",
     "CREATE INDEX IF NOT EXISTS idx_bot_flood_events_history ON bot_flood_events"
     "(status, recovered_at, started_at)"},
}};

constexpr std::array<const char*, 6> kTables = {
    kRuntimeConfigTable, kRuntimeStateTable, kCooldownsTable, kLeasesTable, kDemandsTable, kFloodEventsTable};

std::int64_t count(SQLite::Statement& q)
{
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

} // namespace

bool scheduler_schema_complete(sqlite::Database& db)
{
    // Three reads, since every scheduler operation asks first.
    std::vector<std::string> names(kTables.begin(), kTables.end());
    for (const auto& index : kIndexes)
        names.emplace_back(index.name);
    SQLite::Statement objects(
        db, "SELECT COUNT(*) FROM sqlite_master WHERE " + detail::in_list("name", names.size()));
    detail::bind_texts(objects, 1, names);
    if (count(objects) != static_cast<std::int64_t>(names.size()))
        return false;
    SQLite::Statement columns(db,
                              "SELECT COUNT(*) FROM pragma_table_info('bot_operation_leases') WHERE name IN "
                              "('owner_pid', 'owner_start')");
    if (count(columns) != static_cast<std::int64_t>(kOwnerColumns.size()))
        return false;
    SQLite::Statement config(db, "SELECT COUNT(*) FROM bot_runtime_config WHERE scope = ?");
    config.bind(1, kDefaultScope);
    return count(config) == 1;
}

void apply_scheduler_schema(sqlite::Database& db, const Clock& clock)
{
    db.exec(kCreateTables);
    for (const auto& column : kOwnerColumns)
        sqlite::add_column_if_missing(db, kLeasesTable, column.name, column.declaration);
    for (const auto& index : kIndexes)
        db.exec(index.sql);
    const std::string stamp = now_iso(clock);
    SQLite::Statement insert(db,
                             "INSERT OR IGNORE INTO bot_runtime_config (scope, config_json, created_at, "
                             "updated_at) VALUES (?, ?, ?, ?)");
    insert.bind(1, kDefaultScope);
    insert.bind(2, json_column(DEFAULT_RUNTIME_CONFIG()));
    insert.bind(3, stamp);
    insert.bind(4, stamp);
    insert.exec();
}

} // namespace qv::storage::bot_access
