/*
 * Reads and writes the scheduler's rows: its configuration, bot states, leases, cooldowns, flood
 * events and resource demands. The functions get their statements from sqlite::kept_statement,
 * bind the values, and copy results out before returning; none begins or ends a transaction.
 * Leases and cooldowns are the source from which recompute_states_in_conn derives a bot's
 * active_ops and status, so it has to run after changes to them for the state rows to agree. Time
 * comes in as an argument, which lets several calls judge expiry by the same moment. Something
 * that ends exactly at `now` counts as over.
 */
#include "storage/bot_access/scheduler_rows.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "storage/bot_access/detail/sql_rows.h"
#include "storage/bot_access/scheduler_schema.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::bot_access {

namespace {

using detail::bind_texts;
using detail::in_list;

// An absent value is bound as NULL, which the COALESCE calls in write_state_in_conn read as "keep
// the stored value". An empty string is a value and would replace it.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& value)
{
    if (value)
        q.bind(index, *value);
    else
        q.bind(index);
}

// Here 0 is a value too, distinct from an absent one.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::int64_t>& value)
{
    if (value)
        q.bind(index, *value);
    else
        q.bind(index);
}

// An aggregate such as MAX over no rows still returns one row holding NULL, hence the second test;
// both cases give 0.
std::int64_t single_count(SQLite::Statement& q)
{
    return q.executeStep() && !q.getColumn(0).isNull() ? q.getColumn(0).getInt64() : 0;
}

// Reads by position, so it must change together with kActiveLeaseColumns.
ActiveLease active_lease_of(SQLite::Statement& q)
{
    ActiveLease lease;
    lease.lease_id = q.getColumn(0).getString();
    lease.identity_key = q.getColumn(1).getString();
    lease.plugin = q.getColumn(2).getString();
    lease.operation = q.getColumn(3).getString();
    lease.channel_id = q.getColumn(4).getString();
    lease.owner_pid = static_cast<long>(q.getColumn(5).getInt64());
    lease.owner_start = q.getColumn(6).getString();
    lease.expires_at = q.getColumn(7).getInt64();
    return lease;
}

// Ends inside the WHERE clause so that callers can add " AND ...". Expiry is not tested: a lease
// past its time is still returned as long as its status is 'active'.
constexpr const char* kActiveLeaseColumns =
    "SELECT lease_id, identity_key, plugin, operation, COALESCE(channel_id, ''), owner_pid, "
    "COALESCE(owner_start, ''), expires_at FROM bot_operation_leases WHERE status = 'active'";

} // namespace

// A missing row and a NULL column look the same to the caller, which gets nullopt for both.
std::optional<std::string> read_runtime_config_in_conn(sqlite::Database& db)
{
    auto kept_q = sqlite::kept_statement(db, "SELECT config_json FROM bot_runtime_config WHERE scope = ?");
    auto& q = *kept_q;
    q.bind(1, kDefaultScope);
    if (!q.executeStep() || q.getColumn(0).isNull())
        return std::nullopt;
    return q.getColumn(0).getString();
}

void write_runtime_config_in_conn(sqlite::Database& db,
                                  const std::string& config_json,
                                  const std::string& stamp)
{
    // ?3 fills both stamps of a new row; on a conflict only updated_at moves, so created_at keeps
    // the first one. The scope is the one that read_runtime_config_in_conn asks for.
    auto kept_q =
        sqlite::kept_statement(db,
                               "INSERT INTO bot_runtime_config (scope, config_json, created_at, updated_at) "
                               "VALUES (?1, ?2, ?3, ?3) ON CONFLICT(scope) DO UPDATE SET "
                               "config_json = excluded.config_json, updated_at = excluded.updated_at");
    auto& q = *kept_q;
    bind_texts(q, 1, {kDefaultScope, config_json, stamp});
    q.exec();
}

// SQLite reads a NULL integer as 0, so the time columns need no COALESCE. NULL statistics come
// back as an empty text, while a missing row gives nullopt.
std::optional<StateRow> find_state_in_conn(sqlite::Database& db, const std::string& identity_key)
{
    auto kept =
        sqlite::kept_statement(db,
                               "SELECT status, active_ops, cooldown_until, disabled_until, last_finished_at, "
                               "COALESCE(stats_json, '') FROM bot_runtime_state WHERE identity_key = ?");
    auto& q = *kept;
    q.bind(1, identity_key);
    if (!q.executeStep())
        return std::nullopt;
    StateRow row;
    row.status = q.getColumn(0).getString();
    row.active_ops = q.getColumn(1).getInt64();
    row.cooldown_until = q.getColumn(2).getInt64();
    row.disabled_until = q.getColumn(3).getInt64();
    row.last_finished_at = q.getColumn(4).getInt64();
    row.stats_json = q.getColumn(5).getString();
    return row;
}

// Stored values are kept in two ways: an empty text does it for the five identity columns after
// the key, NULL for the optional ones. The update reads ?14 and ?15 directly because `excluded`
// would already hold the 0 put in for NULL, and that would wipe the stored times. cooldown_until
// can only grow: stored 500 and given 300 leaves 500, as does giving nothing. status and
// active_ops are taken as given.
void write_state_in_conn(sqlite::Database& db, const StateWrite& row)
{
    // Numbered parameters: each optional value is bound once and read by the insert and the update.
    auto kept = sqlite::kept_statement(db, R"sql(
INSERT INTO bot_runtime_state (
    identity_key, bot_key, bot_sig, token_id, bot_username, bot_label, status, active_ops, queued_ops,
    last_plugin, last_operation, last_channel_id, cooldown_until, last_error, last_started_at,
    last_finished_at, stats_json, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?10, ?11, COALESCE(?12, 0), ?13, COALESCE(?14, 0),
        COALESCE(?15, 0), ?16, ?17, ?17)
ON CONFLICT(identity_key) DO UPDATE SET
    bot_key = CASE WHEN ?2 = '' THEN bot_runtime_state.bot_key ELSE ?2 END,
    bot_sig = CASE WHEN ?3 = '' THEN bot_runtime_state.bot_sig ELSE ?3 END,
    token_id = CASE WHEN ?4 = '' THEN bot_runtime_state.token_id ELSE ?4 END,
    bot_username = CASE WHEN ?5 = '' THEN bot_runtime_state.bot_username ELSE ?5 END,
    bot_label = CASE WHEN ?6 = '' THEN bot_runtime_state.bot_label ELSE ?6 END,
    status = ?7,
    active_ops = ?8,
    queued_ops = 0,
    last_plugin = COALESCE(?9, bot_runtime_state.last_plugin),
    last_operation = COALESCE(?10, bot_runtime_state.last_operation),
    last_channel_id = COALESCE(?11, bot_runtime_state.last_channel_id),
    cooldown_until = MAX(bot_runtime_state.cooldown_until, COALESCE(?12, 0)),
    last_error = COALESCE(?13, bot_runtime_state.last_error),
    last_started_at = COALESCE(?14, bot_runtime_state.last_started_at),
    last_finished_at = COALESCE(?15, bot_runtime_state.last_finished_at),
    stats_json = COALESCE(?16, bot_runtime_state.stats_json),
    updated_at = ?17)sql");
    auto& q = *kept;
    const auto& id = row.identity;
    // These seven texts fill ?1 to ?7, with status last. They are bound as they are, since the SQL
    // compares them with ''.
    bind_texts(
        q,
        1,
        {id.identity_key, id.bot_key, id.bot_sig, id.token_id, id.bot_username, id.bot_label, row.status});
    q.bind(8, row.active_ops);
    bind_optional(q, 9, row.last_plugin);
    bind_optional(q, 10, row.last_operation);
    bind_optional(q, 11, row.last_channel_id);
    bind_optional(q, 12, row.cooldown_until);
    bind_optional(q, 13, row.last_error);
    bind_optional(q, 14, row.last_started_at);
    bind_optional(q, 15, row.last_finished_at);
    bind_optional(q, 16, row.stats_json);
    q.bind(17, row.stamp);
    q.exec();
}

// Counts each bot's active leases and looks for a running cooldown, then stores the result. Two
// leases and a cooldown give 2 and 'in_use'; once the leases are finished the bot is 'cooldown',
// and after the cooldown ends 'available'. Leases past their time still count until their status
// changes. Bots without a state row are not added.
void recompute_states_in_conn(sqlite::Database& db,
                              const std::optional<std::vector<std::string>>& identities,
                              std::int64_t now,
                              const std::string& stamp)
{
    // An empty list means no bots, whereas nullopt means all of them.
    if (identities && identities->empty())
        return;
    std::string sql = R"sql(
UPDATE bot_runtime_state SET active_ops = calc.n, status = calc.status, updated_at = ?
FROM (SELECT k, n, CASE WHEN n > 0 THEN 'in_use' WHEN cd THEN 'cooldown' ELSE 'available' END AS status
      FROM (SELECT s.identity_key AS k,
                   (SELECT COUNT(*) FROM bot_operation_leases l
                    WHERE l.status = 'active' AND l.identity_key = s.identity_key) AS n,
                   EXISTS (SELECT 1 FROM bot_runtime_cooldowns c
                           WHERE c.identity_key = s.identity_key AND c.cooldown_until > ?) AS cd
            FROM bot_runtime_state s)sql";
    // The filter sits inside the subquery, so the counting is done only for the bots asked for.
    if (identities)
        sql += " WHERE " + in_list("s.identity_key", identities->size());
    // Rows that are already right are skipped, so updated_at moves only when the count or the
    // status changes.
    sql += R"sql()) AS calc
WHERE bot_runtime_state.identity_key = calc.k
  AND (bot_runtime_state.active_ops <> calc.n OR bot_runtime_state.status <> calc.status))sql";
    auto kept_q = sqlite::kept_statement(db, sql);
    auto& q = *kept_q;
    // Plain markers are numbered by their place in the text: the stamp in SET, then `now` in the
    // subquery, then the identities.
    q.bind(1, stamp);
    q.bind(2, now);
    if (identities)
        bind_texts(q, 3, *identities);
    q.exec();
}

// Takes the latest time across the aliases, so one disabled alias is enough to hold back the bot.
// With times 0 and 700 the answer is 700; with no matching row it is 0.
std::int64_t max_disabled_until_in_conn(sqlite::Database& db, const std::vector<std::string>& aliases)
{
    if (aliases.empty())
        return 0;
    auto kept_q = sqlite::kept_statement(db,
                                         "SELECT MAX(disabled_until) FROM bot_runtime_state WHERE " +
                                             in_list("identity_key", aliases.size()));
    auto& q = *kept_q;
    bind_texts(q, 1, aliases);
    return single_count(q);
}

// A new lease starts as 'active' with released_at 0, and ?14 serves as both stamps. A broken
// constraint is thrown by exec; is_one_active_lease_violation picks out the case where the
// identity already holds a lease.
void insert_lease_in_conn(sqlite::Database& db, const LeaseInsert& row)
{
    auto kept_q = sqlite::kept_statement(db, R"sql(
INSERT INTO bot_operation_leases (
    lease_id, identity_key, bot_key, bot_sig, bot_label, channel_id, plugin, operation, permission, status,
    acquired_at, released_at, expires_at, attempts, metadata_json, created_at, updated_at, owner_pid, owner_start)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'active', ?10, 0, ?11, ?12, ?13, ?14, ?14, ?15, ?16))sql");
    auto& q = *kept_q;
    bind_texts(q,
               1,
               {row.lease_id,
                row.identity_key,
                row.bot_key,
                row.bot_sig,
                row.bot_label,
                row.channel_id,
                row.plugin,
                row.operation,
                row.permission});
    q.bind(10, row.acquired_at);
    q.bind(11, row.expires_at);
    q.bind(12, row.attempts);
    q.bind(13, row.metadata_json);
    q.bind(14, row.stamp);
    q.bind(15, static_cast<std::int64_t>(row.owner_pid));
    q.bind(16, row.owner_start);
    q.exec();
}

// The extended code alone would fit another unique rule, so the message is searched as well:
// SQLite names the failing column as table.column. Exceptions of other types fail the cast and
// give false.
bool is_one_active_lease_violation(const std::exception& e)
{
    const auto* sql = dynamic_cast<const SQLite::Exception*>(&e);
    return sql != nullptr && sql->getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE &&
           std::string_view(sql->what()).find("bot_operation_leases.identity_key") != std::string_view::npos;
}

// nullopt covers both an unknown lease and one already finished; lease_status_in_conn tells the
// two apart.
std::optional<ActiveLease> find_active_lease_in_conn(sqlite::Database& db, const std::string& lease_id)
{
    auto kept_q = sqlite::kept_statement(db, std::string(kActiveLeaseColumns) + " AND lease_id = ?");
    auto& q = *kept_q;
    q.bind(1, lease_id);
    if (!q.executeStep())
        return std::nullopt;
    return active_lease_of(q);
}

// Absent filters widen the result, and an empty channel list means every channel here. Expired
// leases are included while their status is 'active', which lets a caller find and close them.
std::vector<ActiveLease> active_leases_in_conn(sqlite::Database& db, const LeaseFilter& filter)
{
    std::string sql = kActiveLeaseColumns;
    if (filter.plugin)
        sql += " AND plugin = ?";
    if (filter.operation)
        sql += " AND operation = ?";
    if (!filter.channels.empty())
        sql += " AND " + in_list("channel_id", filter.channels.size());
    auto kept_q = sqlite::kept_statement(db, sql);
    auto& q = *kept_q;
    // The binds must repeat the conditions above in the same order. Without a plug-in, an
    // operation and two channels take parameters 1, 2 and 3.
    int i = 1;
    if (filter.plugin)
        q.bind(i++, *filter.plugin);
    if (filter.operation)
        q.bind(i++, *filter.operation);
    bind_texts(q, i, filter.channels);
    std::vector<ActiveLease> out;
    while (q.executeStep())
        out.push_back(active_lease_of(q));
    return out;
}

// The status test lets only the first finish succeed. A second call returns false and leaves the
// recorded status, release time and metadata as they were.
bool finish_lease_in_conn(sqlite::Database& db,
                          const std::string& lease_id,
                          const std::string& status,
                          std::int64_t released_at,
                          const std::string& metadata_json,
                          const std::string& stamp)
{
    auto kept_q = sqlite::kept_statement(
        db,
        "UPDATE bot_operation_leases SET status = ?, released_at = ?, metadata_json = ?, "
        "updated_at = ? WHERE lease_id = ? AND status = 'active'");
    auto& q = *kept_q;
    q.bind(1, status);
    q.bind(2, released_at);
    bind_texts(q, 3, {metadata_json, stamp, lease_id});
    return q.exec() > 0;
}

// Finds the lease whatever its status. An empty text stands for a stored NULL, nullopt for no such
// lease.
std::optional<std::string> lease_status_in_conn(sqlite::Database& db, const std::string& lease_id)
{
    auto kept_q = sqlite::kept_statement(
        db, "SELECT COALESCE(status, '') FROM bot_operation_leases WHERE lease_id = ?");
    auto& q = *kept_q;
    q.bind(1, lease_id);
    if (!q.executeStep())
        return std::nullopt;
    return q.getColumn(0).getString();
}

// MAX prevents a renewal from shortening a lease: with 900 stored and 800 asked for, it stays at
// 900 and the call still returns true. A lease with expires_at 100 can no longer be renewed at now
// = 100, so false means finished, expired or unknown.
bool renew_lease_in_conn(sqlite::Database& db,
                         const std::string& lease_id,
                         std::int64_t now,
                         std::int64_t expires_at,
                         const std::string& stamp)
{
    auto kept_q = sqlite::kept_statement(
        db,
        "UPDATE bot_operation_leases SET expires_at = MAX(expires_at, ?1), updated_at = ?2 "
        "WHERE lease_id = ?3 AND status = 'active' AND expires_at > ?4");
    auto& q = *kept_q;
    q.bind(1, expires_at);
    q.bind(2, stamp);
    q.bind(3, lease_id);
    q.bind(4, now);
    return q.exec() > 0;
}

// Gets four counts in one pass, since SQLite comparisons yield 1 or 0 and SUM adds them up. Take
// upload by b1 in c1, upload by b2 in c2 and download by b1 in c1: asking for upload, b1 and c1
// gives global 3, plugin 2, bot 2, channel 1. The bot count spans all plug-ins, but the channel
// count covers only the given one.
LeaseCounts lease_counts_in_conn(sqlite::Database& db,
                                 std::int64_t now,
                                 const std::string& plugin,
                                 const std::vector<std::string>& aliases,
                                 const std::vector<std::string>& channels)
{
    // For an empty list the literal 0 takes the place of the condition, so that sum is 0 and there
    // is nothing to bind.
    const std::string bot = aliases.empty() ? "0" : in_list("identity_key", aliases.size());
    const std::string channel =
        channels.empty() ? "0" : "plugin = ? AND " + in_list("channel_id", channels.size());
    // COALESCE is needed because SUM over no rows is NULL, unlike COUNT.
    auto kept_q = sqlite::kept_statement(
        db,
        "SELECT COUNT(*), COALESCE(SUM(plugin = ?), 0), COALESCE(SUM(" + bot + "), 0), COALESCE(SUM(" +
            channel + "), 0) FROM bot_operation_leases WHERE status = 'active' AND expires_at > ?");
    auto& q = *kept_q;
    q.bind(1, plugin);
    int i = bind_texts(q, 2, aliases);
    // The second plug-in marker exists only when there are channels; binding it without them would
    // shift `now` to a wrong index.
    if (!channels.empty()) {
        q.bind(i++, plugin);
        i = bind_texts(q, i, channels);
    }
    q.bind(i, now);
    LeaseCounts counts;
    if (q.executeStep()) {
        counts.global = q.getColumn(0).getInt64();
        counts.plugin = q.getColumn(1).getInt64();
        counts.bot = q.getColumn(2).getInt64();
        counts.channel = q.getColumn(3).getInt64();
    }
    return counts;
}

// Unlike active_leases_in_conn, this leaves out leases whose time has passed, even if they are
// still marked 'active'. Absent filters and an empty channel list do not narrow the count.
std::int64_t count_active_leases_in_conn(sqlite::Database& db,
                                         std::int64_t now,
                                         const std::optional<std::string>& plugin,
                                         const std::optional<std::string>& operation,
                                         const std::vector<std::string>& channels)
{
    std::string sql = "SELECT COUNT(*) FROM bot_operation_leases WHERE status = 'active' AND expires_at > ?";
    if (plugin)
        sql += " AND plugin = ?";
    if (operation)
        sql += " AND operation = ?";
    if (!channels.empty())
        sql += " AND " + in_list("channel_id", channels.size());
    auto kept_q = sqlite::kept_statement(db, sql);
    auto& q = *kept_q;
    q.bind(1, now);
    // `now` holds parameter 1, so the optional filters begin at 2.
    int i = 2;
    if (plugin)
        q.bind(i++, *plugin);
    if (operation)
        q.bind(i++, *operation);
    bind_texts(q, i, channels);
    return single_count(q);
}

// Counts distinct identities, not leases. A plug-in without a live lease in these channels is
// missing from the map instead of standing there with 0.
std::map<std::string, std::int64_t> lease_holders_by_plugin_in_conn(sqlite::Database& db,
                                                                    std::int64_t now,
                                                                    const std::vector<std::string>& channels)
{
    std::map<std::string, std::int64_t> out;
    if (channels.empty())
        return out;
    auto kept_q =
        sqlite::kept_statement(db,
                               "SELECT plugin, COUNT(DISTINCT identity_key) FROM bot_operation_leases "
                               "WHERE status = 'active' AND expires_at > ? AND " +
                                   in_list("channel_id", channels.size()) + " GROUP BY plugin");
    auto& q = *kept_q;
    q.bind(1, now);
    bind_texts(q, 2, channels);
    while (q.executeStep())
        out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    return out;
}

// Adds a row without touching earlier ones, so several cooldowns with different scopes can run for
// one identity. An empty plug-in, operation or channel makes the scope wider, as
// end_cooldowns_in_conn reads it.
void insert_cooldown_in_conn(sqlite::Database& db, const CooldownInsert& row)
{
    auto kept_q = sqlite::kept_statement(db, R"sql(
INSERT INTO bot_runtime_cooldowns (
    cooldown_id, identity_key, bot_key, bot_sig, bot_label, channel_id, plugin, operation, permission, reason,
    error_type, started_at, cooldown_until, event_id, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?15))sql");
    auto& q = *kept_q;
    bind_texts(q,
               1,
               {row.cooldown_id,
                row.identity_key,
                row.bot_key,
                row.bot_sig,
                row.bot_label,
                row.channel_id,
                row.plugin,
                row.operation,
                row.permission,
                row.reason,
                row.error_type});
    q.bind(12, row.started_at);
    q.bind(13, row.cooldown_until);
    q.bind(14, row.event_id);
    q.bind(15, row.stamp);
    q.exec();
}

// The cooldown that ends last comes first, so a caller that stops at the first fitting scope has
// the longest wait. NULL and empty scope texts are made alike, both meaning no restriction.
std::vector<CooldownScope>
running_cooldowns_in_conn(sqlite::Database& db, const std::vector<std::string>& aliases, std::int64_t now)
{
    std::vector<CooldownScope> out;
    if (aliases.empty())
        return out;
    auto kept_q = sqlite::kept_statement(
        db,
        "SELECT COALESCE(channel_id, ''), COALESCE(plugin, ''), COALESCE(operation, ''), "
        "COALESCE(permission, ''), cooldown_until FROM bot_runtime_cooldowns WHERE " +
            in_list("identity_key", aliases.size()) + " AND cooldown_until > ? ORDER BY cooldown_until DESC");
    auto& q = *kept_q;
    // `now` follows the aliases: with three of them it is parameter 4.
    q.bind(bind_texts(q, 1, aliases), now);
    while (q.executeStep())
        out.push_back({q.getColumn(0).getString(),
                       q.getColumn(1).getString(),
                       q.getColumn(2).getString(),
                       q.getColumn(3).getString(),
                       q.getColumn(4).getInt64()});
    return out;
}

// Looks at the identity alone, whatever the cooldown's plug-in, operation or channel. The strict
// comparison is the same as in recompute_states_in_conn, so both agree on when a cooldown is over.
bool has_running_cooldown_in_conn(sqlite::Database& db, const std::string& identity_key, std::int64_t now)
{
    auto kept_q = sqlite::kept_statement(
        db, "SELECT 1 FROM bot_runtime_cooldowns WHERE identity_key = ? AND cooldown_until > ?");
    auto& q = *kept_q;
    q.bind(1, identity_key);
    q.bind(2, now);
    return q.executeStep();
}

// Ends cooldowns by moving their end to `now`, which the strict comparisons of the readers treat
// as over at once; the rows remain. A row matches if its scope fields are empty or equal to the
// arguments: for upload, one with plug-in 'upload' and no operation ends, while one for 'download'
// goes on running.
int end_cooldowns_in_conn(sqlite::Database& db,
                          const std::string& identity_key,
                          const std::string& plugin,
                          const std::string& operation,
                          const std::vector<std::string>& channels,
                          std::int64_t now,
                          const std::string& stamp)
{
    // Without channels only cooldowns not tied to a channel are ended. The parentheses added below
    // keep the OR from escaping the AND conditions before it.
    std::string channel_rule = "COALESCE(channel_id, '') = ''";
    if (!channels.empty())
        channel_rule = "(" + channel_rule + " OR " + in_list("channel_id", channels.size()) + ")";
    auto kept = sqlite::kept_statement(db,
                                       "UPDATE bot_runtime_cooldowns SET cooldown_until = ?, updated_at = ? "
                                       "WHERE identity_key = ? AND cooldown_until > ? "
                                       "AND (COALESCE(plugin, '') = '' OR plugin = ?) "
                                       "AND (COALESCE(operation, '') = '' OR operation = ?) AND " +
                                           channel_rule);
    auto& q = *kept;
    // `now` is bound twice, as the new end and as the limit that skips cooldowns already over, so
    // their recorded end is not moved.
    q.bind(1, now);
    q.bind(2, stamp);
    q.bind(3, identity_key);
    q.bind(4, now);
    bind_texts(q, 5, {plugin, operation});
    bind_texts(q, 7, channels);
    return q.exec();
}

// recovered_at starts as a literal 0 and takes no parameter, so the numbering goes from retry_at
// at ?17 straight to rotation at ?18. recover_floods_in_conn fills it in later.
void insert_flood_in_conn(sqlite::Database& db, const FloodInsert& row)
{
    auto kept_q = sqlite::kept_statement(db, R"sql(
INSERT INTO bot_flood_events (
    event_id, identity_key, bot_key, bot_sig, bot_username, bot_label, channel_id, plugin, operation, permission,
    error_type, error_text, flood_seconds, attempts, status, started_at, retry_at, recovered_at, rotation,
    requeued, metadata_json, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 0, ?18, ?19, ?20, ?21, ?21))sql");
    auto& q = *kept_q;
    bind_texts(q,
               1,
               {row.event_id,
                row.identity_key,
                row.bot_key,
                row.bot_sig,
                row.bot_username,
                row.bot_label,
                row.channel_id,
                row.plugin,
                row.operation,
                row.permission,
                row.error_type,
                row.error_text});
    q.bind(13, row.flood_seconds);
    q.bind(14, row.attempts);
    q.bind(15, row.status);
    q.bind(16, row.started_at);
    q.bind(17, row.retry_at);
    q.bind(18, row.rotation);
    q.bind(19, row.requeued ? 1 : 0);
    q.bind(20, row.metadata_json);
    q.bind(21, row.stamp);
    q.exec();
}

// An event recovers once its retry time is reached, so retry_at 200 matches at now = 200. The
// change of status takes the row out of later calls, which means that recovered_at is set once and
// the result counts only new recoveries.
int recover_floods_in_conn(sqlite::Database& db,
                           const std::string& identity_key,
                           std::int64_t now,
                           const std::string& stamp)
{
    auto kept = sqlite::kept_statement(
        db,
        "UPDATE bot_flood_events SET status = 'recovered', recovered_at = ?1, updated_at = ?2 "
        "WHERE identity_key = ?3 AND status IN ('flood', 'cooldown') AND retry_at <= ?1");
    auto& q = *kept;
    q.bind(1, now);
    q.bind(2, stamp);
    q.bind(3, identity_key);
    return q.exec();
}

// Repeating a demand refreshes it without losing its place: first asked at 100 and again at 110,
// it keeps first_requested_at 100 and gets last_seen_at 110. allocated and active are also left as
// they are. The status goes back to 'waiting' from any other, so an expired demand comes alive
// again.
void upsert_demand_in_conn(sqlite::Database& db, const DemandWrite& row)
{
    auto kept_q = sqlite::kept_statement(db, R"sql(
INSERT INTO bot_resource_demands (
    demand_id, channel_id, plugin, operation, permission, operation_id, min_required, desired, priority, weight,
    allocated, active, status, first_requested_at, last_seen_at, expires_at, metadata_json, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, 0, 'waiting', ?11, ?11, ?12, ?13, ?14, ?14)
ON CONFLICT(demand_id) DO UPDATE SET
    channel_id = excluded.channel_id, plugin = excluded.plugin, operation = excluded.operation,
    permission = excluded.permission, operation_id = excluded.operation_id,
    min_required = excluded.min_required, desired = excluded.desired, priority = excluded.priority,
    weight = excluded.weight, status = 'waiting', last_seen_at = excluded.last_seen_at,
    expires_at = excluded.expires_at, metadata_json = excluded.metadata_json, updated_at = excluded.updated_at)sql");
    auto& q = *kept_q;
    bind_texts(
        q, 1, {row.demand_id, row.channel_id, row.plugin, row.operation, row.permission, row.operation_id});
    q.bind(7, row.min_required);
    q.bind(8, row.desired);
    q.bind(9, row.priority);
    q.bind(10, row.weight);
    q.bind(11, row.now);
    q.bind(12, row.expires_at);
    q.bind(13, row.metadata_json);
    q.bind(14, row.stamp);
    q.exec();
}

// The test `<=` is the exact opposite of the one in live_demands_in_conn, so no demand is both
// live and due to expire. Rows are kept with their allocation set to 0, and those already expired
// are not counted again.
int expire_demands_in_conn(sqlite::Database& db, std::int64_t now, const std::string& stamp)
{
    auto kept_q = sqlite::kept_statement(
        db,
        "UPDATE bot_resource_demands SET status = 'expired', allocated = 0, active = 0, "
        "updated_at = ? WHERE status IN ('waiting', 'active') AND expires_at <= ?");
    auto& q = *kept_q;
    q.bind(1, stamp);
    q.bind(2, now);
    return q.exec();
}

// The oldest request comes first, and demand_id settles equal times so that repeated calls see the
// same order. Demands past their time are left out even if expire_demands_in_conn has not run yet.
std::vector<DemandRow>
live_demands_in_conn(sqlite::Database& db, const std::vector<std::string>& channels, std::int64_t now)
{
    std::vector<DemandRow> out;
    if (channels.empty())
        return out;
    auto kept_q = sqlite::kept_statement(
        db,
        "SELECT demand_id, plugin, operation, COALESCE(permission, ''), min_required, desired, "
        "priority, first_requested_at FROM bot_resource_demands WHERE " +
            in_list("channel_id", channels.size()) +
            " AND status IN ('waiting', 'active') AND expires_at > ? "
            "ORDER BY first_requested_at, demand_id");
    auto& q = *kept_q;
    q.bind(bind_texts(q, 1, channels), now);
    // The braces fill DemandRow by position, so the select list must keep the order of its fields.
    while (q.executeStep())
        out.push_back({q.getColumn(0).getString(),
                       q.getColumn(1).getString(),
                       q.getColumn(2).getString(),
                       q.getColumn(3).getString(),
                       q.getColumn(4).getInt64(),
                       q.getColumn(5).getInt64(),
                       q.getColumn(6).getInt64(),
                       q.getColumn(7).getInt64()});
    return out;
}

// A positive `active` moves the demand to 'active', but 0 does not move it back; the next
// upsert_demand_in_conn does that. The row is matched by id alone, and an unknown id changes
// nothing and is not reported.
void set_demand_allocation_in_conn(sqlite::Database& db,
                                   const std::string& demand_id,
                                   std::int64_t allocated,
                                   std::int64_t active,
                                   const std::string& stamp)
{
    auto kept_q =
        sqlite::kept_statement(db,
                               "UPDATE bot_resource_demands SET allocated = ?1, active = ?2, "
                               "status = CASE WHEN ?2 > 0 THEN 'active' ELSE status END, updated_at = ?3 "
                               "WHERE demand_id = ?4");
    auto& q = *kept_q;
    q.bind(1, allocated);
    q.bind(2, active);
    q.bind(3, stamp);
    q.bind(4, demand_id);
    q.exec();
}

} // namespace qv::storage::bot_access
