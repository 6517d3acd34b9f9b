// Housekeeping and the read-only views of the scheduler's tables (scheduler_rows.h).

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "storage/bot_access/detail/sql_rows.h"
#include "storage/bot_access/scheduler_rows.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::bot_access {

namespace {

using detail::bind_texts;
using detail::in_list;
using detail::row_json;
using nlohmann::json;

// Finished leases pruned after the history time to live: the scheduler's own words and the upload
// engine's "cancelled". Other caller words stay (they are rare, and an IN list keeps the history index).
constexpr const char* kPrunedLeaseStatuses = "('done', 'error', 'expired', 'interrupted', 'cancelled')";

/// " AND channel_id IN (...)" for given forms; "" for every channel.
std::string channel_clause(const std::optional<std::vector<std::string>>& channels)
{
    return channels ? " AND " + in_list("channel_id", channels->size()) : std::string();
}

std::vector<json> rows_of(SQLite::Statement& q)
{
    std::vector<json> out;
    while (q.executeStep())
        out.push_back(row_json(q));
    return out;
}

/// Runs a view whose SQL binds `now` first, then the channel forms.
std::vector<json> channel_view(sqlite::Database& db,
                               const std::string& sql,
                               std::int64_t now,
                               const std::optional<std::vector<std::string>>& channels)
{
    if (channels && channels->empty())
        return {};
    SQLite::Statement q(db, sql);
    q.bind(1, now);
    if (channels)
        bind_texts(q, 2, *channels);
    return rows_of(q);
}

/// Runs a statement whose numbered parameters are ?1 = a, ?2 = b, ?3 = stamp (those it uses).
int exec_with(sqlite::Database& db, const char* sql, std::int64_t a, std::int64_t b, const std::string& stamp)
{
    auto q_use = qv::storage::sqlite::kept_statement(db, sql);
    auto& q = *q_use;
    const int used = q.getBindParameterCount();
    if (used >= 1)
        q.bind(1, a);
    if (used >= 2)
        q.bind(2, b);
    if (used >= 3)
        q.bind(3, stamp);
    return q.exec();
}

} // namespace

CleanupCounts
cleanup_in_conn(sqlite::Database& db, std::int64_t now, std::int64_t cutoff, const std::string& stamp)
{
    CleanupCounts counts;
    counts.expired_demands = expire_demands_in_conn(db, now, stamp);
    counts.expired_leases = exec_with(db,
                                      "UPDATE bot_operation_leases SET status = 'expired', released_at = ?1, "
                                      "updated_at = ?3 WHERE status = 'active' AND expires_at <= ?2",
                                      now,
                                      now,
                                      stamp);
    counts.recovered = exec_with(db,
                                 "UPDATE bot_flood_events SET status = 'recovered', recovered_at = ?1, "
                                 "updated_at = ?3 WHERE status IN ('flood', 'cooldown') AND retry_at > 0 "
                                 "AND retry_at <= ?2",
                                 now,
                                 now,
                                 stamp);
    // Each prune is two range searches on a history index: an OR of the two would scan every row.
    const std::string leases =
        std::string("DELETE FROM bot_operation_leases WHERE status IN ") + kPrunedLeaseStatuses;
    counts.pruned_leases =
        exec_with(db, (leases + " AND released_at > 0 AND released_at < ?1").c_str(), cutoff, cutoff, stamp) +
        exec_with(db, (leases + " AND released_at = 0 AND acquired_at < ?2").c_str(), cutoff, cutoff, stamp);
    counts.pruned_cooldowns =
        exec_with(db,
                  "DELETE FROM bot_runtime_cooldowns WHERE cooldown_until < ?1 AND started_at < ?2",
                  now,
                  cutoff,
                  stamp);
    const std::string floods =
        "DELETE FROM bot_flood_events WHERE status IN ('recovered', 'error', 'expired')";
    counts.pruned_floods =
        exec_with(
            db, (floods + " AND recovered_at > 0 AND recovered_at < ?1").c_str(), cutoff, cutoff, stamp) +
        exec_with(db, (floods + " AND recovered_at = 0 AND started_at < ?2").c_str(), cutoff, cutoff, stamp);
    recompute_states_in_conn(db, std::nullopt, now, stamp);
    return counts;
}

std::int64_t channel_capacity_in_conn(sqlite::Database& db, const std::vector<std::string>& channels)
{
    if (channels.empty())
        return 0;
    auto q_use = qv::storage::sqlite::kept_statement(
        db,
        "SELECT COUNT(DISTINCT COALESCE(NULLIF(bot_sig, ''), NULLIF(bot_key, ''), bot_label)) "
        "FROM bot_channel_access WHERE active = 1 AND " +
            in_list("channel_id", channels.size()));
    auto& q = *q_use;
    bind_texts(q, 1, channels);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

std::vector<json> access_counts_in_conn(sqlite::Database& db,
                                        const std::optional<std::vector<std::string>>& channels)
{
    if (channels && channels->empty())
        return {};
    SQLite::Statement q(
        db,
        "SELECT channel_id, "
        "COUNT(DISTINCT COALESCE(NULLIF(bot_sig, ''), NULLIF(bot_key, ''), bot_label)) AS total, "
        "SUM(can_read = 1 OR is_member = 1 OR is_admin = 1) AS readable, "
        "SUM(can_send = 1) AS sendable, SUM(can_edit = 1) AS editable, "
        "SUM(can_delete = 1) AS deletable FROM bot_channel_access WHERE active = 1" +
            channel_clause(channels) + " GROUP BY channel_id ORDER BY channel_id");
    if (channels)
        bind_texts(q, 1, *channels);
    return rows_of(q);
}

std::vector<json> channel_leases_in_conn(sqlite::Database& db,
                                         std::int64_t now,
                                         const std::optional<std::vector<std::string>>& channels)
{
    return channel_view(
        db,
        "SELECT COALESCE(channel_id, '') AS channel_id, plugin, operation, identity_key, bot_label, "
        "acquired_at, expires_at FROM bot_operation_leases WHERE status = 'active' "
        "AND expires_at > ?" +
            channel_clause(channels) + " ORDER BY channel_id, plugin, acquired_at",
        now,
        channels);
}

std::vector<json> channel_demands_in_conn(sqlite::Database& db,
                                          std::int64_t now,
                                          const std::optional<std::vector<std::string>>& channels)
{
    return channel_view(
        db,
        "SELECT channel_id, plugin, operation, permission, min_required, desired, priority, "
        "allocated, active, first_requested_at, last_seen_at, expires_at FROM bot_resource_demands "
        "WHERE status IN ('waiting', 'active') AND expires_at > ?" +
            channel_clause(channels) + " ORDER BY channel_id, priority DESC, first_requested_at",
        now,
        channels);
}

std::vector<json> channel_cooldowns_in_conn(sqlite::Database& db,
                                            std::int64_t now,
                                            const std::optional<std::vector<std::string>>& channels)
{
    return channel_view(
        db,
        "SELECT COALESCE(channel_id, '') AS channel_id, plugin, operation, identity_key, bot_label, "
        "cooldown_until, cooldown_until - ?1 AS remaining, reason FROM bot_runtime_cooldowns "
        "WHERE cooldown_until > ?1" +
            channel_clause(channels) + " ORDER BY cooldown_until",
        now,
        channels);
}

std::vector<json> state_rows_in_conn(sqlite::Database& db, std::int64_t now)
{
    SQLite::Statement q(
        db,
        "SELECT *, MAX(0, cooldown_until - ?) AS cooldown_remaining FROM bot_runtime_state "
        "ORDER BY CASE status WHEN 'flood' THEN 0 WHEN 'cooldown' THEN 1 WHEN 'in_use' THEN 2 "
        "WHEN 'available' THEN 3 ELSE 4 END, lower(COALESCE(bot_label, '')), identity_key");
    q.bind(1, now);
    return rows_of(q);
}

std::vector<json> open_leases_in_conn(sqlite::Database& db)
{
    SQLite::Statement q(db,
                        "SELECT * FROM bot_operation_leases WHERE status IN ('active', 'queued') "
                        "ORDER BY acquired_at DESC, rowid DESC");
    return rows_of(q);
}

std::vector<json> running_cooldown_rows_in_conn(sqlite::Database& db, std::int64_t now)
{
    SQLite::Statement q(db,
                        "SELECT *, cooldown_until - ?1 AS remaining FROM bot_runtime_cooldowns "
                        "WHERE cooldown_until > ?1 ORDER BY cooldown_until, rowid");
    q.bind(1, now);
    return rows_of(q);
}

std::vector<json> flood_rows_in_conn(sqlite::Database& db, std::int64_t now, const FloodFilter& filter)
{
    std::string sql = "SELECT *, MAX(0, retry_at - ?) AS remaining FROM bot_flood_events WHERE 1 = 1";
    std::vector<std::string> texts;
    if (filter.active_only)
        sql += " AND status IN ('flood', 'cooldown')";
    if (!filter.bot.empty()) {
        sql += " AND (";
        const char* columns[] = {"bot_label", "bot_username", "bot_key", "bot_sig", "identity_key"};
        for (std::size_t i = 0; i < std::size(columns); ++i) {
            sql +=
                std::string(i == 0 ? "" : " OR ") + "instr(lower(COALESCE(" + columns[i] + ", '')), ?) > 0";
            texts.push_back(filter.bot);
        }
        sql += ")";
    }
    const std::pair<const char*, const std::string*> narrowing[] = {{"channel_id", &filter.channel_id},
                                                                    {"plugin", &filter.plugin},
                                                                    {"operation", &filter.operation},
                                                                    {"status", &filter.status}};
    for (const auto& [column, value] : narrowing) {
        if (value->empty())
            continue;
        sql += std::string(" AND instr(lower(COALESCE(") + column + ", '')), ?) > 0";
        texts.push_back(*value);
    }
    if (filter.started_from > 0)
        sql += " AND started_at >= ?";
    if (filter.started_to > 0)
        sql += " AND started_at <= ?";
    sql += " ORDER BY started_at DESC, rowid DESC LIMIT ?";
    SQLite::Statement q(db, sql);
    q.bind(1, now);
    int i = bind_texts(q, 2, texts);
    if (filter.started_from > 0)
        q.bind(i++, filter.started_from);
    if (filter.started_to > 0)
        q.bind(i++, filter.started_to);
    q.bind(i, static_cast<std::int64_t>(filter.limit));
    return rows_of(q);
}

} // namespace qv::storage::bot_access
