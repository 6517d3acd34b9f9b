/*
 * Runs a work queue in media_pending_tasks and reads the catalogue rows that go with it. Enqueuing
 * folds a repeated task into the stored row with the same type, item and payload; claiming moves
 * tasks to running under the write lock; finishing marks them completed or failed, and requeuing
 * or resetting sends them back to queued. Some operations come in two forms, one working on the
 * caller's connection and one that goes through on_media_db and wraps the first. The remaining
 * functions look up series, episodes and metadata, or close the manual identification tasks of a
 * whole series.
 */
#include "storage/media/tasks.h"

#include <algorithm>
#include <chrono>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "base/json_text.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/media/media_call.h"
#include "storage/sqlite/row_json.h"

namespace qv::storage::media {

namespace {

using nlohmann::json;

// A ready SQL list, parentheses included, of the statuses that a cancel or a completion may still
// change. Tasks already completed or canceled are left as they are.
constexpr const char* kOpenStatuses = "('queued', 'failed', 'running', 'paused')";
// task_of reads these by position, from id at 0 to completed_at at 13, so both must change
// together.
constexpr const char* kTaskColumns =
    "id, library_id, item_id, task_type, status, priority, attempts, payload_json, result_json, error, "
    "locked_at, created_at, updated_at, completed_at";

void bind_optional_int(SQLite::Statement& q, int index, const std::optional<std::int64_t>& value)
{
    if (value)
        q.bind(index, *value);
    else
        q.bind(index);
}

// getInt64 would return 0 for NULL, which could not be told from a stored 0.
std::optional<std::int64_t> optional_int(const SQLite::Column& column)
{
    return column.isNull() ? std::nullopt : std::optional<std::int64_t>(column.getInt64());
}

// The statement must stand on a row selected with kTaskColumns. Fields read as optional text keep
// NULL apart from an empty text.
MediaTask task_of(SQLite::Statement& q)
{
    MediaTask t;
    t.id = q.getColumn(0).getInt64();
    t.library_id = optional_int(q.getColumn(1));
    t.item_id = optional_int(q.getColumn(2));
    t.task_type = sqlite::column_text(q.getColumn(3));
    t.status = sqlite::column_text(q.getColumn(4));
    t.priority = q.getColumn(5).getInt64();
    t.attempts = q.getColumn(6).getInt64();
    t.payload_json = sqlite::column_text(q.getColumn(7));
    t.result_json = sqlite::column_optional_text(q.getColumn(8));
    t.error = sqlite::column_optional_text(q.getColumn(9));
    t.locked_at = sqlite::column_optional_text(q.getColumn(10));
    t.created_at = sqlite::column_text(q.getColumn(11));
    t.updated_at = sqlite::column_text(q.getColumn(12));
    t.completed_at = sqlite::column_optional_text(q.getColumn(13));
    return t;
}

/// " AND library_id = ?" when a library is given.
std::string library_filter(const std::optional<std::int64_t>& library_id, const char* column = "library_id")
{
    // The text begins with AND, so it can only follow an existing condition. Without a library it
    // adds nothing, and tasks of every library match, including those with no library. The column
    // is given in qualified form where a join would make the bare name ambiguous.
    return library_id ? std::string(" AND ") + column + " = ?" : std::string();
}

/// Binds the statuses from `first` on, then the library when given.
void bind_statuses_and_library(SQLite::Statement& q,
                               int first,
                               const std::vector<std::string>& statuses,
                               const std::optional<std::int64_t>& library_id)
{
    // With first 2 and two statuses, the statuses take 2 and 3 and the library takes 4. The SQL
    // must place the library filter after the status list.
    int i = first;
    for (const auto& status : statuses)
        q.bind(i++, status);
    if (library_id)
        q.bind(i, *library_id);
}

std::string trimmed_text(std::string_view value)
{
    return std::string(text::trim_unicode(value));
}

} // namespace

// This text is part of the key that identifies a task, so equal payloads must give equal text.
// Sorting makes the order in which keys were added irrelevant, and null is written as an empty
// object so that both mean the same task.
std::string task_payload_text(const json& payload)
{
    qv::json::Style style;
    style.sort_keys = true;
    style.ensure_ascii = false;
    return qv::json::write(payload.is_null() ? json::object() : payload, style);
}

// The two statements are compiled once and reused for each task. They and the reference belong to
// the given connection, which must outlive this object.
struct TaskEnqueuer::Prepared
{
    // RETURNING gives the row's id whether the statement inserted it or revived the stored one.
    Prepared(sqlite::Database& conn, bool with_ids)
        : upsert(conn,
                 std::string("INSERT INTO media_pending_tasks (library_id, item_id, task_type, status, priority, "
                             "payload_json, created_at, updated_at) VALUES (?1, ?2, ?3, 'queued', ?4, ?5, ?6, ?6) "
                             "ON CONFLICT (task_type, item_id, payload_json) DO UPDATE SET status = CASE WHEN "
                             "media_pending_tasks.status IN ('completed', 'running') THEN "
                             "media_pending_tasks.status ELSE 'queued' END, priority = "
                             "MIN(media_pending_tasks.priority, excluded.priority), updated_at = "
                             "excluded.updated_at") +
                     (with_ids ? " RETURNING id" : ""))
        , touch(conn,
                std::string("UPDATE media_pending_tasks SET updated_at = ?1 WHERE task_type = ?2 AND item_id = ?3 "
                            "AND payload_json = ?4 AND status IN ('completed', 'running', 'queued') AND "
                            "priority <= ?5") +
                    (with_ids ? " RETURNING id" : ""))
        , db(conn)
        , return_ids(with_ids)
    {
    }

    /// now_iso(), formatted once per second: the text has no finer resolution.
    const std::string& now()
    {
        // Many tasks enqueued within one second share the formatted text. The returned reference
        // is to a member that a later call may overwrite, so it is to be used at once.
        const auto second = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        if (second != stamped) {
            stamped = second;
            stamp = now_iso(second);
        }
        return stamp;
    }

    // On a conflict a failed, paused or canceled task returns to queued, while a completed or
    // running one keeps its status. The smaller priority number wins: stored 50 and new 10 give
    // 10, and stored 10 and new 50 stay 10. SQLite treats NULLs in a unique key as distinct, so a
    // task without an item never conflicts and is inserted each time.
    SQLite::Statement upsert;
    // The upsert's effect when the stored task keeps its status and priority: only the time moves, and the
    // queue's indexes on status and priority are left alone. Most calls of a realignment are such.
    SQLite::Statement touch;
    // Needed after a touch without RETURNING, to ask how many rows it changed.
    sqlite::Database& db;
    bool return_ids;
    std::chrono::sys_seconds stamped{};
    std::string stamp;
};

// With return_ids false the statements carry no RETURNING clause, and each call then gives 0
// instead of the task's id.
TaskEnqueuer::TaskEnqueuer(sqlite::Database& conn, bool return_ids)
    : m_prepared(std::make_unique<Prepared>(conn, return_ids))
{
}

// Defined here because the unique_ptr can only delete Prepared where that type is complete.
TaskEnqueuer::~TaskEnqueuer() = default;

// Tries the cheaper touch first and falls back to the upsert when that changed no row, which
// covers new tasks, revived ones and a more urgent priority.
std::int64_t TaskEnqueuer::operator()(std::string_view task_type,
                                      std::optional<std::int64_t> library_id,
                                      std::optional<std::int64_t> item_id,
                                      const json& payload,
                                      std::int64_t priority)
{
    const std::string payload_text = task_payload_text(payload);
    // The touch compares item_id with =, which never matches NULL, so tasks without an item go
    // straight to the upsert.
    if (item_id) {
        auto& touch = m_prepared->touch;
        touch.reset();
        touch.bind(1, m_prepared->now());
        touch.bind(2, std::string(task_type));
        touch.bind(3, *item_id);
        touch.bind(4, payload_text);
        // A stored priority of 10 passes against a new 50, since the upsert's MIN would keep 10 as
        // well. A stored 50 against a new 10 does not pass, and the upsert lowers it.
        touch.bind(5, priority);
        std::int64_t id = 0;
        bool touched = false;
        // A row appears only with RETURNING, and it proves that the stored task was found.
        if (touch.executeStep()) {
            id = touch.getColumn(0).getInt64();
            touched = true;
            // Steps to the end so that the update completes before the statement is reset.
            while (touch.executeStep()) {
            }
        } else {
            // Without RETURNING the step yields no row whether or not something was updated, so
            // the number of changed rows decides. With RETURNING, no row already means that
            // nothing matched.
            touched = !m_prepared->return_ids && m_prepared->db.getChanges() > 0;
        }
        // Reset on both paths, so that the statement is not left active while the upsert runs or
        // after the return.
        touch.reset();
        if (touched)
            return id;
    }
    auto& upsert = m_prepared->upsert;
    upsert.reset();
    // A reset keeps the bound values; clearing them as well keeps those of the previous task out
    // of this one.
    upsert.clearBindings();
    bind_optional_int(upsert, 1, library_id);
    bind_optional_int(upsert, 2, item_id);
    upsert.bind(3, std::string(task_type));
    upsert.bind(4, priority);
    upsert.bind(5, payload_text);
    upsert.bind(6, m_prepared->now());
    std::int64_t id = 0;
    if (upsert.executeStep()) {
        id = upsert.getColumn(0).getInt64();
        while (upsert.executeStep()) {
        }
    }
    upsert.reset();
    return id;
}

// Compiles both statements for a single task; for many tasks on one connection, keep one
// TaskEnqueuer and call it repeatedly. No transaction is opened here, so the write joins the one
// the caller has open, if any.
std::int64_t enqueue_media_task(sqlite::Database& conn,
                                std::string_view task_type,
                                std::optional<std::int64_t> library_id,
                                std::optional<std::int64_t> item_id,
                                const json& payload,
                                std::int64_t priority)
{
    return TaskEnqueuer(conn)(task_type, library_id, item_id, payload, priority);
}

Result<std::int64_t> enqueue_media_task(const MediaDb& media,
                                        std::string_view task_type,
                                        std::optional<std::int64_t> library_id,
                                        std::optional<std::int64_t> item_id,
                                        const json& payload,
                                        std::int64_t priority)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        return enqueue_media_task(db, task_type, library_id, item_id, payload, priority);
    });
}

// Several tasks of one type can exist for an item with different payloads, and all the open ones
// are canceled.
void cancel_task_type_for_item(sqlite::Database& conn, std::string_view task_type, std::int64_t item_id)
{
    SQLite::Statement update(conn,
                             std::string("UPDATE media_pending_tasks SET status = 'canceled', updated_at = ? "
                                         "WHERE task_type = ? AND item_id = ? AND status IN ") +
                                 kOpenStatuses);
    update.bind(1, now_iso());
    update.bind(2, std::string(task_type));
    update.bind(3, item_id);
    update.exec();
}

Result<void> cancel_task_type_for_item(const MediaDb& media, std::string_view task_type, std::int64_t item_id)
{
    return on_media_db(media, [&](sqlite::Database& db) { cancel_task_type_for_item(db, task_type, item_id); });
}

// Gives the number of tasks closed, which is 0 when none was open. The stored result_json is left
// as it was.
Result<std::int64_t>
complete_task_type_for_item(const MediaDb& media, std::string_view task_type, std::int64_t item_id)
{
    return on_media_db(media, [&](sqlite::Database& db) -> std::int64_t {
        SQLite::Statement update(
            db,
            std::string("UPDATE media_pending_tasks SET status = 'completed', error = '', updated_at = ?1, "
                        "completed_at = ?1 WHERE task_type = ?2 AND item_id = ?3 AND status IN ") +
                kOpenStatuses);
        // Parameter 1 is used twice in the statement, so updated_at and completed_at are
        // identical.
        update.bind(1, now_iso());
        update.bind(2, std::string(task_type));
        update.bind(3, item_id);
        return update.exec();
    });
}

Result<std::int64_t> count_tasks(const MediaDb& media,
                                 std::string_view task_type,
                                 std::optional<std::int64_t> library_id,
                                 const std::vector<std::string>& statuses)
{
    // No statuses can match no task, so the answer is known without opening the database.
    if (statuses.empty())
        return std::int64_t{0};
    return on_media_db(media, [&](sqlite::Database& db) -> std::int64_t {
        SQLite::Statement q(db,
                            "SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = ? AND status IN (" +
                                sqlite::placeholders(statuses.size()) + ")" + library_filter(library_id));
        // The type is parameter 1, so the statuses start at 2.
        q.bind(1, std::string(task_type));
        bind_statuses_and_library(q, 2, statuses, library_id);
        q.executeStep();
        return q.getColumn(0).getInt64();
    });
}

Result<std::vector<MediaTask>> claim_media_tasks(const MediaDb& media,
                                                 std::string_view task_type,
                                                 std::int64_t limit,
                                                 std::optional<std::int64_t> library_id,
                                                 const std::vector<std::string>& statuses)
{
    return claim_media_tasks_excluding(media, task_type, {}, limit, library_id, statuses);
}

// Selects and marks in one transaction, most urgent first, which means the lowest priority number
// and then the lowest id. The returned tasks show the state before marking: a task claimed for the
// first time comes back as queued with attempts 0, while its row already says running with
// attempts 1.
Result<std::vector<MediaTask>> claim_media_tasks_excluding(const MediaDb& media,
                                                           std::string_view task_type,
                                                           const std::set<std::int64_t>& excluded,
                                                           std::int64_t limit,
                                                           std::optional<std::int64_t> library_id,
                                                           const std::vector<std::string>& statuses)
{
    // The ids travel as one JSON array: a run may have handled thousands, past SQLite's bound-variable limit.
    json excluded_ids = json::array();
    for (const auto id : excluded)
        excluded_ids.push_back(id);
    const std::string excluded_text = excluded_ids.dump();
    // An empty list means queued here, unlike in count_tasks and reset_media_tasks, where it
    // matches nothing.
    const std::vector<std::string> wanted = statuses.empty() ? std::vector<std::string>{"queued"} : statuses;
    // A limit of 0 becomes 25 and a negative one becomes 1.
    const std::int64_t n = std::max<std::int64_t>(1, limit == 0 ? 25 : limit);
    return on_media_db(media, [&](sqlite::Database& db) {
        std::vector<MediaTask> claimed;
        // The write lock is taken before the selection: a second claimer waits and then sees these rows as
        // running.
        immediate_transaction(db, [&](sqlite::Database& tx) {
            // Clearing first keeps tasks from being listed twice should the body be run again.
            claimed.clear();
            SQLite::Statement select(tx,
                                     std::string("SELECT ") + kTaskColumns +
                                         " FROM media_pending_tasks WHERE task_type = ? AND status IN (" +
                                         sqlite::placeholders(wanted.size()) + ")" +
                                         library_filter(library_id) +
                                         " AND id NOT IN (SELECT value FROM json_each(?))"
                                         " ORDER BY priority ASC, id ASC LIMIT ?");
            select.bind(1, std::string(task_type));
            bind_statuses_and_library(select, 2, wanted, library_id);
            // With two statuses and a library, the type takes 1, the statuses 2 and 3 and the
            // library 4, so the excluded ids go to 5 and the limit to 6.
            const int next = static_cast<int>(2 + wanted.size() + (library_id ? 1 : 0));
            select.bind(next, excluded_text);
            select.bind(next + 1, n);
            // The selection is read to its end before any row is marked, so the updates cannot
            // disturb the rows still to be read.
            while (select.executeStep())
                claimed.push_back(task_of(select));
            // One time is taken for the whole claim, so its tasks share the same locked_at.
            const std::string now = now_iso();
            SQLite::Statement mark(tx,
                                   "UPDATE media_pending_tasks SET status = 'running', attempts = attempts + 1, "
                                   "locked_at = ?1, updated_at = ?1 WHERE id = ?2");
            for (const auto& task : claimed) {
                // A statement that has run must be reset before new values can be bound to it.
                mark.reset();
                mark.bind(1, now);
                mark.bind(2, task.id);
                mark.exec();
            }
        });
        return claimed;
    });
}

// The task is found by its id alone, whatever its status, and an id that does not exist changes
// nothing without being an error.
Result<void> finish_media_task(const MediaDb& media,
                               std::int64_t task_id,
                               bool ok,
                               const json& result,
                               std::string_view error)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        const std::string now = now_iso();
        if (ok) {
            qv::json::Style style;
            // Keys need no sorting here, because the result is not part of what identifies a task.
            style.ensure_ascii = false;
            SQLite::Statement update(db,
                                     "UPDATE media_pending_tasks SET status = 'completed', result_json = ?1, "
                                     "error = '', completed_at = ?2, updated_at = ?2 WHERE id = ?3");
            // A null result is stored as an empty object, so a task completed here has a result
            // that is not NULL.
            update.bind(1, qv::json::write(result.is_null() ? json::object() : result, style));
            update.bind(2, now);
            update.bind(3, task_id);
            update.exec();
            return;
        }
        // A failure removes any result and completion time of an earlier run, so the row does not
        // look half finished. The attempts counted by the claim remain.
        SQLite::Statement update(db,
                                 "UPDATE media_pending_tasks SET status = 'failed', result_json = NULL, "
                                 "error = ?1, completed_at = NULL, updated_at = ?2 WHERE id = ?3");
        // The cut is made by code points, so it does not split a multi-byte character.
        update.bind(1, text::first_code_points(error, kTaskErrorLimit));
        update.bind(2, now);
        update.bind(3, task_id);
        update.exec();
    });
}

// Returns claimed tasks to the queue as if they had not been tried: a claim raises attempts from 0
// to 1 and this brings it back to 0, with MAX preventing a negative count. Only running tasks
// change, so an id listed twice is counted once, since the second update finds it already queued.
Result<std::int64_t> requeue_media_tasks(const MediaDb& media, const std::vector<std::int64_t>& task_ids)
{
    if (task_ids.empty())
        return std::int64_t{0};
    return on_media_db(media, [&](sqlite::Database& db) -> std::int64_t {
        std::int64_t changed = 0;
        // If an update throws, the destructor rolls back and no task is requeued.
        SQLite::Transaction tx(db);
        SQLite::Statement update(
            db,
            "UPDATE media_pending_tasks SET status = 'queued', locked_at = NULL, "
            "attempts = MAX(0, attempts - 1), updated_at = ?1 WHERE id = ?2 AND status = "
            "'running'");
        const std::string now = now_iso();
        for (const auto id : task_ids) {
            update.reset();
            update.bind(1, now);
            update.bind(2, id);
            changed += update.exec();
        }
        tx.commit();
        return changed;
    });
}

// Works on whole statuses rather than on ids and, unlike requeue_media_tasks, keeps the attempts.
// The last error also stays in the row.
Result<std::int64_t> reset_media_tasks(const MediaDb& media,
                                       std::string_view task_type,
                                       std::optional<std::int64_t> library_id,
                                       const std::vector<std::string>& statuses)
{
    // Returning early means an empty list resets nothing, rather than everything of the type.
    if (statuses.empty())
        return std::int64_t{0};
    return on_media_db(media, [&](sqlite::Database& db) -> std::int64_t {
        SQLite::Statement update(db,
                                 "UPDATE media_pending_tasks SET status = 'queued', locked_at = NULL, updated_at "
                                 "= ? WHERE task_type = ? AND status IN (" +
                                     sqlite::placeholders(statuses.size()) + ")" + library_filter(library_id));
        update.bind(1, now_iso());
        update.bind(2, std::string(task_type));
        bind_statuses_and_library(update, 3, statuses, library_id);
        return update.exec();
    });
}

// A status that no task has is missing from the map rather than present with 0.
Result<std::map<std::string, std::int64_t>>
media_task_status_counts(const MediaDb& media, std::string_view task_type, std::optional<std::int64_t> library_id)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement q(db,
                            "SELECT status, COUNT(*) FROM media_pending_tasks WHERE task_type = ?" +
                                library_filter(library_id) + " GROUP BY status");
        q.bind(1, std::string(task_type));
        if (library_id)
            q.bind(2, *library_id);
        std::map<std::string, std::int64_t> out;
        while (q.executeStep())
            out[sqlite::column_text(q.getColumn(0))] = q.getColumn(1).getInt64();
        return out;
    });
}

// Each object is the item's row with three task fields added, so `id` is the item's and `task_id`
// the task's. The inner join leaves out tasks whose item is not in the catalogue.
Result<std::vector<json>>
list_manual_identify_items(const MediaDb& media, std::optional<std::int64_t> library_id, std::int64_t limit)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement q(db,
                            "SELECT i.*, t.id AS task_id, t.payload_json AS payload_json, t.error AS task_error "
                            "FROM media_pending_tasks t JOIN media_items i ON i.id = t.item_id "
                            "WHERE t.task_type = 'manual_identify' AND t.status IN ('queued', 'failed')" +
                                library_filter(library_id, "t.library_id") + " ORDER BY t.id ASC LIMIT ?");
        int i = 1;
        if (library_id)
            q.bind(i++, *library_id);
        // SQLite takes a negative LIMIT as no limit at all, so such values are raised to 0 and
        // give an empty list.
        q.bind(i, std::max<std::int64_t>(0, limit));
        std::vector<json> out;
        while (q.executeStep())
            out.push_back(sqlite::row_json(q));
        return out;
    });
}

// Gives nothing when the item does not exist, is not an episode, has a blank series key, or has no
// matching series row in its library.
Result<std::optional<json>> series_for_episode_item(const MediaDb& media, std::int64_t item_id)
{
    return on_media_db(media, [&](sqlite::Database& db) -> std::optional<json> {
        SQLite::Statement item(db, "SELECT library_id, type, series_key FROM media_items WHERE id = ?");
        item.bind(1, item_id);
        if (!item.executeStep() || sqlite::column_text(item.getColumn(1)) != "episode")
            return std::nullopt;
        const std::string key = sqlite::column_text(item.getColumn(2));
        // Trimming serves only this test; the lookup below compares the key exactly as stored.
        if (trimmed_text(key).empty())
            return std::nullopt;
        // IS also matches NULL with NULL, which = does not, so an episode without a library finds
        // a series without one. If several series share the key, the lowest id is taken.
        SQLite::Statement series(db,
                                 "SELECT * FROM media_items WHERE library_id IS ? AND type = 'series' AND "
                                 "COALESCE(series_key, '') = ? ORDER BY id LIMIT 1");
        // The first statement still stands on its row, so its library can be read here.
        if (item.getColumn(0).isNull())
            series.bind(1);
        else
            series.bind(1, item.getColumn(0).getInt64());
        series.bind(2, key);
        if (!series.executeStep())
            return std::nullopt;
        return sqlite::row_json(series);
    });
}

// Same lookup as in series_for_episode_item, but starting from a key. An absent library here means
// series stored without a library, not series of any library as in the task filters.
Result<std::optional<json>>
series_item_for_key(const MediaDb& media, std::optional<std::int64_t> library_id, std::string_view series_key)
{
    if (trimmed_text(series_key).empty())
        return std::optional<json>{};
    return on_media_db(media, [&](sqlite::Database& db) -> std::optional<json> {
        SQLite::Statement series(db,
                                 "SELECT * FROM media_items WHERE library_id IS ? AND type = 'series' AND "
                                 "COALESCE(series_key, '') = ? ORDER BY id LIMIT 1");
        if (library_id)
            series.bind(1, *library_id);
        else
            series.bind(1);
        series.bind(2, std::string(series_key));
        if (!series.executeStep())
            return std::nullopt;
        return sqlite::row_json(series);
    });
}

Result<std::optional<json>> media_item_row(const MediaDb& media, std::int64_t item_id)
{
    return on_media_db(media, [&](sqlite::Database& db) -> std::optional<json> {
        SQLite::Statement item(db, "SELECT * FROM media_items WHERE id = ?");
        item.bind(1, item_id);
        if (!item.executeStep())
            return std::nullopt;
        return sqlite::row_json(item);
    });
}

// Rank comes before age: provider 'tmdb' gets 0, a longer name beginning with it gets 1 and any
// other gets 2. The highest id decides only within a rank, so an older 'tmdb' row beats a newer
// row of another provider.
Result<std::optional<json>> preferred_metadata_row(const MediaDb& media, std::int64_t item_id)
{
    return on_media_db(media, [&](sqlite::Database& db) -> std::optional<json> {
        SQLite::Statement row(
            db,
            "SELECT * FROM media_metadata WHERE item_id = ? ORDER BY CASE WHEN provider = 'tmdb' "
            "THEN 0 WHEN provider LIKE 'tmdb%' THEN 1 ELSE 2 END, id DESC LIMIT 1");
        row.bind(1, item_id);
        if (!row.executeStep())
            return std::nullopt;
        return sqlite::row_json(row);
    });
}

// A missing season or episode number sorts as 0, ahead of number 1. Episodes with equal numbers go
// by sort title, then title, then file name, whichever is the first not NULL, ignoring ASCII case,
// and finally by id.
Result<std::vector<json>>
list_episodes_for_series_key(const MediaDb& media, std::int64_t library_id, std::string_view series_key)
{
    if (series_key.empty())
        return std::vector<json>{};
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement q(db,
                            "SELECT * FROM media_items WHERE library_id = ? AND type = 'episode' AND "
                            "series_key = ? ORDER BY COALESCE(season_number, 0), COALESCE(episode_number, 0), "
                            "COALESCE(sort_title, title, file_name) COLLATE NOCASE, id");
        q.bind(1, library_id);
        q.bind(2, std::string(series_key));
        std::vector<json> out;
        while (q.executeStep())
            out.push_back(sqlite::row_json(q));
        return out;
    });
}

// Closes the open identification tasks of all items that carry the key in this library, and gives
// their number.
Result<std::int64_t>
complete_manual_identify_for_series(const MediaDb& media, std::int64_t library_id, std::string_view series_key)
{
    // The query reads a missing key as empty text, so without this check an empty key would close
    // the tasks of every item in the library that has no series.
    if (series_key.empty())
        return std::int64_t{0};
    return on_media_db(media, [&](sqlite::Database& db) -> std::int64_t {
        SQLite::Statement update(
            db,
            std::string("UPDATE media_pending_tasks SET status = 'completed', error = '', updated_at = ?1, "
                        "completed_at = ?1 WHERE task_type = 'manual_identify' AND status IN ") +
                kOpenStatuses +
                " AND item_id IN (SELECT id FROM media_items WHERE library_id = ?2 AND "
                "COALESCE(series_key, '') = ?3)");
        update.bind(1, now_iso());
        update.bind(2, library_id);
        update.bind(3, std::string(series_key));
        return update.exec();
    });
}

// Collects the ids first and then cancels them in batches within one transaction, so either all
// batches take effect or none.
Result<std::int64_t>
cancel_manual_identify_for_series(const MediaDb& media, std::int64_t library_id, std::string_view series_key)
{
    // As when completing, an empty key would match the items that have no series key.
    if (series_key.empty())
        return std::int64_t{0};
    return on_media_db(media, [&](sqlite::Database& db) -> std::int64_t {
        std::vector<std::int64_t> ids;
        SQLite::Statement select(db,
                                 std::string("SELECT t.id FROM media_pending_tasks t JOIN media_items i ON i.id = "
                                             "t.item_id WHERE t.task_type = 'manual_identify' AND t.status IN ") +
                                     kOpenStatuses +
                                     " AND i.library_id = ? AND COALESCE(i.series_key, '') = ? ORDER BY t.id");
        select.bind(1, library_id);
        select.bind(2, std::string(series_key));
        while (select.executeStep())
            ids.push_back(select.getColumn(0).getInt64());
        // With nothing to cancel, the write lock is not taken.
        if (ids.empty())
            return 0;
        std::int64_t changed = 0;
        const std::string now = now_iso();
        immediate_transaction(db, [&](sqlite::Database& tx) {
            // Restarts the count should the body be run again, so rows are not counted twice.
            changed = 0;
            // Batches bound the number of placeholders in one statement, which SQLite limits. The
            // last batch takes what is left: five ids in batches of two would go as 2, 2 and 1.
            for (std::size_t from = 0; from < ids.size(); from += kTaskIdBatch) {
                const std::size_t n = std::min(kTaskIdBatch, ids.size() - from);
                SQLite::Statement update(tx,
                                         "UPDATE media_pending_tasks SET status = 'canceled', updated_at = ? "
                                         "WHERE id IN (" +
                                             sqlite::placeholders(n) + ")");
                update.bind(1, now);
                // Parameter 1 is the time, so the ids of a batch start at 2.
                for (std::size_t i = 0; i < n; ++i)
                    update.bind(static_cast<int>(2 + i), ids[from + i]);
                changed += update.exec();
            }
        });
        return changed;
    });
}

} // namespace qv::storage::media
