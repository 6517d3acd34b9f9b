/*
 * Keeps the per-folder counters of the index (direct files, child folders, subtree totals) in step
 * with the files and folders rows, in two ways. The bump functions add clamped deltas to the
 * stored values on the caller's connection. The recount path builds a plan from the rows with
 * counter_update_plan_in_conn and writes it with apply_counter_update_plan_in_conn. A plan reads
 * the stored subtree values of active children outside it, so folders repaired in several batches
 * have to go deepest first. The repairs that take a path open their own connections and turn
 * exceptions into false.
 */
#include "storage/index/folder_counters.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/env.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "storage/index/counter_repair.h"
#include "storage/index/counter_rows.h"
#include "storage/index/index_db.h"
#include "storage/index/index_names.h"
#include "storage/index/table_columns.h"
#include "storage/sqlite/failure.h"

namespace qv::storage::index {

namespace {

namespace dc = folders_col;
namespace fs = std::filesystem;

// Handed to open_index_connection for both the tree walk and the writes of a repair, in seconds.
constexpr double kRepairLockWaitSeconds = 120.0;
// Fixes the order of the columns in a plan's assignments and of the mismatches reported for one
// folder. A column added here also needs its own branch in value_of of counter_mismatches, whose
// last return takes whatever the branches above it did not match.
constexpr std::string_view kCounterOrder[] = {dc::kFilesActiveCount,
                                              dc::kFilesActiveBytes,
                                              dc::kSubtreeFilesActiveCount,
                                              dc::kSubtreeFilesActiveBytes,
                                              dc::kChildFoldersActiveCount,
                                              dc::kSubtreeFoldersActiveCount};

auto logger()
{
    return log::get("file_manager");
}

/// ['a', 'b']: how the repair log lines show their roots.
std::string id_list(const std::vector<std::string>& ids)
{
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
        out += (i ? ", '" : "'") + ids[i] + "'";
    return out + "]";
}

// Going through a std::set sorts the ids as well as dropping repeats, so batches cut from the
// result are the same on each run. Empty ids are dropped here, whereas folder_ids_with_ancestors
// reads an empty id as the root folder.
std::vector<std::string> distinct_ids(const std::vector<FolderId>& folders)
{
    std::set<std::string> ids;
    for (const auto& f : folders)
        if (!f.value.empty())
            ids.insert(f.value);
    return {ids.begin(), ids.end()};
}

// The path repairs and the backfill check do nothing without both subtree file columns. The other
// counter columns stay optional and are tested one by one where they are used.
bool has_subtree_columns(const CounterLayout& layout)
{
    return layout.usable() && layout.has_folder_column(dc::kSubtreeFilesActiveCount) &&
           layout.has_folder_column(dc::kSubtreeFilesActiveBytes);
}

// Folds "no layout detected" and "layout not usable" into one empty result, so callers need a
// single test. The layout is detected again on each call and so describes the connection it was
// given.
std::optional<CounterLayout> usable_layout(sqlite::Database& db)
{
    auto layout = detect_counter_layout(db);
    if (!layout || !layout->usable())
        return std::nullopt;
    return layout;
}

/// column = MAX(0, COALESCE(column, 0) + delta) for each present column, on the listed folders.
void add_clamped(sqlite::Database& db,
                 const CounterLayout& layout,
                 const std::vector<std::pair<std::string_view, std::int64_t>>& deltas,
                 const std::vector<std::string>& folders)
{
    // The SET list and the values grow together, so the nth placeholder belongs to the nth value.
    // A column the table lacks adds to neither.
    std::string sets;
    std::vector<std::int64_t> values;
    for (const auto& [column, delta] : deltas) {
        if (!layout.has_folder_column(column))
            continue;
        // COALESCE is needed because SQLite's two-argument MAX gives NULL when either side is
        // NULL. A stored NULL with delta 2 becomes 2; a stored 3 with delta -5 becomes 0, not -2.
        // The clamp forgets the difference: a later +5 then gives 5 where the plain sum would be
        // 3, and it takes a recount to correct that.
        sets += fmt::format(
            "{0}{1} = MAX(0, COALESCE({1}, 0) + ?)", sets.empty() ? "" : ", ", quote_ident(column));
        values.push_back(delta);
    }
    // Without a present column the statement would have an empty SET list, which is not valid SQL.
    if (sets.empty() || folders.empty())
        return;
    // One prepared statement serves the whole list; the id placeholder comes after the deltas, so
    // it is bound last.
    SQLite::Statement update(db, "UPDATE folders SET " + sets + " WHERE id = ?");
    for (const auto& folder : folders) {
        update.reset();
        int at = 1;
        for (const auto value : values)
            update.bind(at++, value);
        update.bind(at, folder);
        update.exec();
    }
}

struct FolderRowInfo
{
    // Empty when the stored parent is NULL, which ends the upward walk in chain_of.
    std::string parent;
    bool active = true;
};

// Looks up parent and activeness one folder at a time and remembers each answer, so walks that
// share ancestors query them once. The memory is never refreshed: create a new reader after
// parents or activeness have changed. The prepared statement belongs to the connection, so the
// reader must be destroyed before the database is closed.
class ParentReader
{
public:
    ParentReader(sqlite::Database& db, const CounterLayout& layout)
        : m_query(db,
                  fmt::format("SELECT COALESCE(CAST({} AS TEXT), ''), {} FROM folders fo WHERE fo.id = ?",
                              layout.folder_parent_sql("fo"),
                              layout.folder_active_value_sql("fo")))
        , m_kind(layout.folder_active_kind)
    {}

    std::optional<FolderRowInfo> read(const std::string& id)
    {
        // A missing folder is remembered too, as an empty optional, so asking again for it costs
        // no query.
        if (const auto it = m_seen.find(id); it != m_seen.end())
            return it->second;
        m_query.reset();
        m_query.bind(1, id);
        std::optional<FolderRowInfo> out;
        if (m_query.executeStep()) {
            // NULL is kept apart from text here, because folder_value_is_active decides what each
            // means for the kind of activeness column in use.
            const auto active = m_query.getColumn(1).isNull()
                                    ? std::nullopt
                                    : std::optional<std::string>(m_query.getColumn(1).getString());
            out = FolderRowInfo{m_query.getColumn(0).getString(), folder_value_is_active(m_kind, active)};
        }
        m_seen.emplace(id, out);
        return out;
    }

private:
    SQLite::Statement m_query;
    ActiveKind m_kind;
    std::unordered_map<std::string, std::optional<FolderRowInfo>> m_seen;
};

/// The folder, then upwards (while `through_active`, only past active folders); a missing row ends the
/// chain after its folder, a repeat or kAncestorChainLimit folders end it.
std::vector<std::string> chain_of(ParentReader& reader, const std::string& start, bool through_active)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    // The id is added before its row is read, so a start without a row still comes back as a chain
    // of one. For the same reason a through_active walk includes the inactive folder it stops at:
    // with A in B in C and B trashed, the result is A, B. An empty start gives an empty chain.
    for (std::string at = start; !at.empty() && out.size() < kAncestorChainLimit && seen.insert(at).second;) {
        out.push_back(at);
        const auto info = reader.read(at);
        if (!info || (through_active && !info->active))
            break;
        at = info->parent;
    }
    return out;
}

/// Steps from the folder up to the top; a parent cycle gives a finite depth.
std::size_t depth_of(ParentReader& reader, const std::string& id)
{
    // The chain includes the folder itself, hence the - 1: a top folder has depth 0, its child 1.
    // The id must not be empty, since an empty chain would make the unsigned subtraction wrap.
    return chain_of(reader, id, false).size() - 1;
}

/// The ids deepest first (ties by id), so that each folder comes after every folder below it.
std::vector<std::string> deepest_first(ParentReader& reader, std::vector<std::string> ids)
{
    // Depths are computed once per id and stored beside it, so the sort compares plain numbers
    // instead of walking the tree at each comparison.
    std::vector<std::pair<std::size_t, std::string>> keyed;
    keyed.reserve(ids.size());
    for (auto& id : ids)
        keyed.emplace_back(depth_of(reader, id), std::move(id));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& [_, id] : keyed)
        out.push_back(std::move(id));
    return out;
}

std::vector<FolderId> as_folder_ids(const std::vector<std::string>& ids)
{
    std::vector<FolderId> out;
    out.reserve(ids.size());
    for (const auto& id : ids)
        out.push_back(FolderId{id});
    return out;
}

// Collects the folders whose counters a change at the roots can affect: the roots and their
// ancestors, and with `around` also the active folders below them. Inactive folders may be in the
// result; the callers or the plan's own query leave them out later.
std::set<std::string> touched_set(sqlite::Database& db,
                                  const CounterLayout& layout,
                                  const std::vector<std::string>& roots,
                                  bool around)
{
    std::set<std::string> touched;
    for (const auto& id : folder_ids_with_ancestors(db, layout, as_folder_ids(roots)))
        touched.insert(id.value);
    if (around) {
        // The active filter applies to the roots as well, so a trashed root yields nothing here.
        // Its active children are looked up separately below and serve as starting points of their
        // own.
        for (const auto& id : collect_subtree_ids_in_conn(db, layout, as_folder_ids(roots), true))
            touched.insert(id.value);
        // An active folder below a trashed root still keeps exact counters: its active subtree is part of
        // the repair too (the trashed root itself has nobody's subtree values).
        std::vector<FolderId> active_children;
        // Ids are bound in slices of at most kCounterIdsPerQuery, which bounds the number of
        // placeholders in one statement; the last slice may be shorter.
        for (std::size_t begin = 0; begin < roots.size(); begin += kCounterIdsPerQuery) {
            const std::size_t end = std::min(roots.size(), begin + kCounterIdsPerQuery);
            SQLite::Statement children(
                db,
                fmt::format("SELECT CAST(c.id AS TEXT) FROM folders c JOIN folders r ON {} = r.id"
                            " WHERE r.id IN ({}) AND NOT ({}) AND {}",
                            layout.folder_parent_sql("c"),
                            sqlite::placeholders(end - begin),
                            layout.folder_active_sql("r"),
                            layout.folder_active_sql("c")));
            for (std::size_t i = begin; i < end; ++i)
                children.bind(static_cast<int>(i - begin + 1), roots[i]);
            while (children.executeStep())
                active_children.push_back(FolderId{children.getColumn(0).getString()});
        }
        for (const auto& id : collect_subtree_ids_in_conn(db, layout, active_children, true))
            touched.insert(id.value);
    }
    return touched;
}

// Finds the folders to recount first, then rewrites them in batches that commit one by one. True
// also covers having nothing to do: no ids, no usable layout, no subtree columns or no active
// folder. On an exception the result is false, and batches committed earlier stay in place.
bool repair_touched(const fs::path& db_path, const std::vector<FolderId>& folders, bool around)
{
    const auto roots = distinct_ids(folders);
    const char* const what = around ? "locale" : "percorsi";
    if (roots.empty())
        return true;
    const auto start = std::chrono::steady_clock::now();
    try {
        // The order is found on a read connection closed before any write, so no write lock is held while
        // the tree is walked.
        std::vector<std::string> order;
        std::size_t touched_count = 0;
        {
            // The connection lives in this inner block, declared before the statements that use
            // it, so they are finalized first and it is closed at the brace.
            auto db = open_index_connection(db_path, kRepairLockWaitSeconds);
            if (!db.ok())
                throw sqlite::TransactionAbort(db.error());
            const auto layout = usable_layout(**db);
            if (!layout || !has_subtree_columns(*layout))
                return true;
            const auto touched = touched_set(**db, *layout, roots, around);
            touched_count = touched.size();
            ParentReader reader(**db, *layout);
            // Missing and inactive folders are taken out before batching. The plan would skip them
            // anyway, and they would use up places in the batches.
            std::vector<std::string> active;
            for (const auto& id : touched)
                if (const auto info = reader.read(id); info && info->active)
                    active.push_back(id);
            // The order matters across batches: a parent recounted in a later batch reads the
            // subtree values its children stored in an earlier one. Parents first would add up the
            // old values.
            order = deepest_first(reader, std::move(active));
        }
        if (order.empty())
            return true;
        auto db = open_index_connection(db_path, kRepairLockWaitSeconds);
        if (!db.ok())
            throw sqlite::TransactionAbort(db.error());
        // This is the step of the loop below, which would not advance on zero, so
        // kMinCounterRepairBatchSize has to stay positive.
        const auto batch_size = static_cast<std::size_t>(counter_repair_batch_size());
        std::size_t updates = 0;
        for (std::size_t begin = 0; begin < order.size(); begin += batch_size) {
            // Five folders with a batch size of 2 give slices of 2, 2 and 1; std::min keeps the
            // last one inside the vector.
            const std::vector<std::string> batch(
                order.begin() + static_cast<std::ptrdiff_t>(begin),
                order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), begin + batch_size)));
            // Assigned, not added to, inside the body, because a busy database can make the body
            // run more than once. The running total grows after the commit has succeeded, so
            // repeated runs are not counted twice.
            std::size_t written = 0;
            // Recomputed inside the write: the values are those of the rows at commit time.
            const auto done = sqlite_write_retry(**db,
                                                 around ? "repair_counters_around" : "repair_counter_paths",
                                                 [&](sqlite::Database& conn) {
                                                     // Detected again because this is another connection
                                                     // and a later moment than the tree walk; without a
                                                     // usable layout the batch writes nothing.
                                                     const auto layout = usable_layout(conn);
                                                     if (!layout)
                                                         return;
                                                     const auto plan = counter_update_plan_in_conn(
                                                         conn, *layout, as_folder_ids(batch));
                                                     apply_counter_update_plan_in_conn(conn, *layout, plan);
                                                     written = plan.updates.size();
                                                 });
            if (!done.ok())
                throw sqlite::TransactionAbort(done.error());
            updates += written;
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // `folders` is the touched set before inactive and missing folders were dropped, `updates`
        // the number of folder rows planned in committed batches, so the two can differ in a good
        // run.
        logger()->info("Riparazione contatori {} completata roots={} folders={} updates={} ms={}",
                       what,
                       id_list(roots),
                       touched_count,
                       updates,
                       ms);
        return true;
    } catch (const std::exception& e) {
        // The exception stops here: callers see just false, and the reason is in the log.
        logger()->error("Riparazione contatori {} fallita roots={}: {}", what, id_list(roots), e.what());
        return false;
    }
}

} // namespace

// ---- tuning ----

std::int64_t counter_repair_batch_size_from(const std::optional<std::string>& text)
{
    if (!text)
        return kDefaultCounterRepairBatchSize;
    const auto value = parse_int_text(*text);
    return value ? std::max(*value, kMinCounterRepairBatchSize) : kDefaultCounterRepairBatchSize;
}

// The clamp works on 64 bits before the cast to int, so a huge number cannot overflow: "0" gives
// 1, "5000" gives 1000. Missing or unreadable text gives the default.
int write_retry_attempts_from(const std::optional<std::string>& text)
{
    if (!text)
        return kDefaultWriteRetryAttempts;
    const auto value = parse_int_text(*text);
    return value ? static_cast<int>(std::clamp<std::int64_t>(*value, 1, 1000)) : kDefaultWriteRetryAttempts;
}

// Off unless the text reads as true; missing and unrecognised text both leave it off.
bool verify_switch_from(const std::optional<std::string>& text)
{
    return text && qv::text::parse_bool_or(*text, false);
}

// The environment is read at the first call and the value kept for the life of the process, so
// later changes to the variable have no effect. Initialisation of a local static is thread-safe.
// The two getters below work the same way.
std::int64_t counter_repair_batch_size()
{
    static const std::int64_t value =
        counter_repair_batch_size_from(env_text("QUIVERLY_SQLITE_COUNTER_REPAIR_BATCH_SIZE"));
    return value;
}

int sqlite_write_retry_attempts()
{
    static const int value = write_retry_attempts_from(env_text("QUIVERLY_SQLITE_WRITE_RETRY_ATTEMPTS"));
    return value;
}

bool verify_counters_after_delete()
{
    static const bool value =
        verify_switch_from(env_text("QUIVERLY_FILE_MANAGER_VERIFY_COUNTERS_AFTER_DELETE"));
    return value;
}

namespace {

// Shared by write_retry_delays and sqlite_write_retry, so the delays one lists are those the other
// uses. At least one attempt is kept, as zero or a negative number would leave the body without a
// run.
sqlite::RetryPolicy write_retry_policy(int attempts)
{
    sqlite::RetryPolicy policy;
    policy.attempts = std::max(1, attempts);
    policy.first_delay = std::chrono::milliseconds{250};
    policy.growth = 1.7;
    policy.max_delay = std::chrono::milliseconds{5000};
    return policy;
}

} // namespace

// Lists the waits between attempts, so there is one fewer than attempts: 4 attempts give 3 delays,
// and 1 or less gives an empty list.
std::vector<std::chrono::milliseconds> write_retry_delays(int attempts)
{
    const auto policy = write_retry_policy(attempts);
    std::vector<std::chrono::milliseconds> out;
    for (int attempt = 1; attempt < policy.attempts; ++attempt)
        out.push_back(policy.delay_after(attempt));
    return out;
}

// Runs the body in a write transaction under the retry policy. The body may run again after a busy
// database, so whatever it sets outside the database must be overwritten, not accumulated. Failure
// comes back in the Result.
Result<void> sqlite_write_retry(sqlite::Database& db,
                                std::string_view label,
                                const std::function<void(sqlite::Database&)>& body,
                                int attempts)
{
    auto policy = write_retry_policy(attempts);
    // Captures the local policy and label by reference, which holds because the callback is used
    // while write_transaction runs. The last attempt logs nothing, since no retry follows it.
    policy.on_busy = [&](int attempt, const std::string&) {
        if (attempt < policy.attempts)
            logger()->warn("{}: SQLite busy/locked, retry {}/{} tra {:.2f}s",
                           label,
                           attempt,
                           policy.attempts,
                           static_cast<double>(policy.delay_after(attempt).count()) / 1000.0);
    };
    return sqlite::write_transaction(db, body, policy);
}

// Takes the number of attempts from the environment setting; the overload above lets the caller
// choose it.
Result<void> sqlite_write_retry(sqlite::Database& db,
                                std::string_view label,
                                const std::function<void(sqlite::Database&)>& body)
{
    return sqlite_write_retry(db, label, body, sqlite_write_retry_attempts());
}

// ---- deltas ----

void bump_direct_files(sqlite::Database& db,
                       const CounterLayout& layout,
                       const FolderId& folder,
                       std::int64_t delta_count,
                       std::int64_t delta_bytes)
{
    add_clamped(db,
                layout,
                {{dc::kFilesActiveCount, delta_count}, {dc::kFilesActiveBytes, delta_bytes}},
                {folder.value});
}

// Counts direct children, so just the parent's row changes; bump_subtree_folders carries the
// change further up.
void bump_child_folders(sqlite::Database& db,
                        const CounterLayout& layout,
                        const FolderId& parent,
                        std::int64_t delta_child)
{
    add_clamped(db, layout, {{dc::kChildFoldersActiveCount, delta_child}}, {parent.value});
}

// Adds the deltas to the folder and its ancestors, up to and including the first inactive one.
// With A in B in C and B trashed, a file added to A changes A and B but not C. The chain follows
// the parents and activeness stored at the moment of the call, so a move or a trashing in the same
// transaction has to be ordered with that in mind.
void bump_subtree_files(sqlite::Database& db,
                        const CounterLayout& layout,
                        const FolderId& folder,
                        std::int64_t delta_count,
                        std::int64_t delta_bytes)
{
    ParentReader reader(db, layout);
    add_clamped(db,
                layout,
                {{dc::kSubtreeFilesActiveCount, delta_count}, {dc::kSubtreeFilesActiveBytes, delta_bytes}},
                chain_of(reader, folder.value, true));
}

// A folder's subtree count leaves out the folder itself, so a change to one folder starts at its
// parent. Adding a folder with 3 active folders below it means a delta of 4 from the parent
// upwards.
void bump_subtree_folders(sqlite::Database& db,
                          const CounterLayout& layout,
                          const FolderId& folder,
                          std::int64_t delta_folders)
{
    ParentReader reader(db, layout);
    add_clamped(
        db, layout, {{dc::kSubtreeFoldersActiveCount, delta_folders}}, chain_of(reader, folder.value, true));
}

// ---- tree helpers ----

std::vector<FolderId> get_ancestors(sqlite::Database& db, const CounterLayout& layout, const FolderId& folder)
{
    ParentReader reader(db, layout);
    return as_folder_ids(chain_of(reader, folder.value, false));
}

// An empty id stands for the root folder here. One reader serves the whole list, so ancestors
// shared by several folders are read once, and the set merges them.
std::set<FolderId> folder_ids_with_ancestors(sqlite::Database& db,
                                             const CounterLayout& layout,
                                             const std::vector<FolderId>& folders)
{
    ParentReader reader(db, layout);
    std::set<FolderId> out;
    for (const auto& folder : folders) {
        const std::string start = folder.value.empty() ? std::string(kRootFolderId) : folder.value;
        for (auto& id : chain_of(reader, start, false))
            out.insert(FolderId{std::move(id)});
    }
    return out;
}

// Returns the roots that have a row, with the folders below them. With active_only a trashed root
// gives nothing, and the walk does not pass a trashed child, so an active folder beneath one is
// not reached.
std::set<FolderId> collect_subtree_ids_in_conn(sqlite::Database& db,
                                               const CounterLayout& layout,
                                               const std::vector<FolderId>& roots,
                                               bool active_only)
{
    const auto ids = distinct_ids(roots);
    std::set<FolderId> out;
    // The filter has to be in both halves of the recursive query: the first half tests the roots,
    // the second each child it steps to.
    const std::string root_filter = active_only ? " AND " + layout.folder_active_sql("r") : "";
    const std::string child_filter = active_only ? " AND " + layout.folder_active_sql("c") : "";
    for (std::size_t begin = 0; begin < ids.size(); begin += kCounterIdsPerQuery) {
        const std::size_t end = std::min(ids.size(), begin + kCounterIdsPerQuery);
        // The depth bound ends the walk on a parent cycle.
        SQLite::Statement query(
            db,
            fmt::format("WITH RECURSIVE sub(id, depth) AS (SELECT CAST(r.id AS TEXT), 0 FROM folders r"
                        " WHERE r.id IN ({}){} UNION SELECT CAST(c.id AS TEXT), sub.depth + 1 FROM folders c"
                        " JOIN sub ON {} = sub.id WHERE sub.depth < ?{}) SELECT DISTINCT id FROM sub",
                        sqlite::placeholders(end - begin),
                        root_filter,
                        layout.folder_parent_sql("c"),
                        child_filter));
        // Positions run on after the ids, so the depth limit takes the next one: three ids use 1
        // to 3 and the limit is 4.
        int at = 1;
        for (std::size_t i = begin; i < end; ++i)
            query.bind(at++, ids[i]);
        query.bind(at, kMaxFolderDepth);
        while (query.executeStep())
            out.insert(FolderId{query.getColumn(0).getString()});
    }
    return out;
}

// Adds up the active files of the folder and its active descendants straight from the files rows,
// without using stored counters. The starting folder is counted whatever its own activeness, so
// the totals of a trashed folder can be asked for too.
DirectTotals compute_subtree_stats(sqlite::Database& db, const CounterLayout& layout, const FolderId& folder)
{
    DirectTotals out;
    if (folder.value.empty() || !layout.usable())
        return out;
    // The start goes in by hand and the query leaves it out, both while walking and in the final
    // SELECT. A parent cycle leading back to it therefore cannot count its files twice.
    std::vector<std::string> ids{folder.value};
    {
        SQLite::Statement query(
            db,
            fmt::format("WITH RECURSIVE sub(id, depth) AS (SELECT ?1, 0 UNION SELECT CAST(c.id AS TEXT),"
                        " sub.depth + 1 FROM folders c JOIN sub ON {} = sub.id WHERE c.id <> ?1 AND {} AND"
                        " sub.depth < ?2) SELECT DISTINCT id FROM sub WHERE id <> ?1",
                        layout.folder_parent_sql("c"),
                        layout.folder_active_sql("c")));
        query.bind(1, folder.value);
        query.bind(2, kMaxFolderDepth);
        while (query.executeStep())
            ids.push_back(query.getColumn(0).getString());
    }
    // The ids are distinct and each falls in one slice, so the partial sums can simply be added.
    for (std::size_t begin = 0; begin < ids.size(); begin += kSubtreeStatsIdsPerQuery) {
        const std::size_t end = std::min(ids.size(), begin + kSubtreeStatsIdsPerQuery);
        SQLite::Statement query(db,
                                fmt::format("SELECT COUNT(*), COALESCE(SUM({}), 0) FROM files f WHERE {} AND"
                                            " CAST({} AS TEXT) IN ({})",
                                            layout.file_size_sql("f"),
                                            layout.file_active_sql("f"),
                                            layout.file_folder_sql("f"),
                                            sqlite::placeholders(end - begin)));
        for (std::size_t i = begin; i < end; ++i)
            query.bind(static_cast<int>(i - begin + 1), ids[i]);
        // An aggregate without GROUP BY returns one row even when no file matches, so the step
        // needs no check; COALESCE turns the empty sum into 0.
        query.executeStep();
        out.files += query.getColumn(0).getInt64();
        out.bytes += query.getColumn(1).getInt64();
    }
    return out;
}

// A cheap test for counters that were never filled, not for wrong ones: it compares sums over the
// whole tables, so a single folder that is off goes unnoticed here. counter_mismatches does the
// comparison folder by folder. An exception counts as no need.
bool counters_need_backfill(sqlite::Database& db)
{
    try {
        const auto layout = usable_layout(db);
        if (!layout || !has_subtree_columns(*layout))
            return false;
        SQLite::Statement files(db,
                                fmt::format("SELECT COUNT(*), COALESCE(SUM({}), 0) FROM files f WHERE {}",
                                            layout->file_size_sql("f"),
                                            layout->file_active_sql("f")));
        files.executeStep();
        const auto count = files.getColumn(0).getInt64();
        const auto bytes = files.getColumn(1).getInt64();
        // With no active files, counters at zero are right, so there is nothing to fill.
        if (count == 0)
            return false;
        SQLite::Statement sums(
            db,
            fmt::format("SELECT COALESCE(SUM(subtree_files_active_count), 0),"
                        " COALESCE(SUM(subtree_files_active_bytes), 0), {} FROM folders fo WHERE {}",
                        layout->has_folder_column(dc::kFilesActiveBytes)
                            ? "COALESCE(SUM(files_active_bytes), 0)"
                            : "0",
                        layout->folder_active_sql("fo")));
        sums.executeStep();
        // Active files exist at this point, so a subtree sum of 0 over the active folders means
        // the counters do not reflect them: 10 files against a sum of 0 gives true.
        if (sums.getColumn(0).getInt64() <= 0)
            return true;
        // Byte sums are compared just when the files have bytes, as a store holding empty files
        // alone rightly has byte counters of 0.
        return bytes > 0 && (sums.getColumn(1).getInt64() <= 0 || sums.getColumn(2).getInt64() <= 0);
    } catch (const std::exception&) {
        return false;
    }
}

// ---- exact recounts ----

CounterPlan counter_update_plan_in_conn(sqlite::Database& db,
                                        const CounterLayout& layout,
                                        const std::vector<FolderId>& folders)
{
    CounterPlan plan;
    for (const auto column : kCounterOrder)
        if (layout.has_folder_column(column))
            plan.assignments.push_back(column);
    const auto requested = distinct_ids(folders);
    if (plan.assignments.empty() || requested.empty() || !layout.usable())
        return plan;

    std::vector<FolderNode> nodes;
    std::unordered_map<std::string, DirectTotals> direct;
    std::unordered_map<std::string, OutsideChildren> outside;
    // SQL for one stored counter of a child row, under the alias c. NULL and negative values are
    // read as 0, and a column the table lacks becomes the constant 0.
    const auto stored = [&](std::string_view column) {
        return layout.has_folder_column(column)
                   ? fmt::format("MAX(0, COALESCE(c.{}, 0))", quote_ident(column))
                   : std::string("0");
    };
    for (std::size_t begin = 0; begin < requested.size(); begin += kCounterIdsPerQuery) {
        const std::size_t end = std::min(requested.size(), begin + kCounterIdsPerQuery);
        const auto in = sqlite::placeholders(end - begin);
        // Both queries of a slice use the same placeholders in the same order, so one helper binds
        // the ids for either.
        const auto bind_ids = [&](SQLite::Statement& query) {
            for (std::size_t i = begin; i < end; ++i)
                query.bind(static_cast<int>(i - begin + 1), requested[i]);
        };
        SQLite::Statement found(
            db,
            fmt::format("SELECT CAST(fo.id AS TEXT), COALESCE(CAST({} AS TEXT), '') FROM folders fo"
                        " WHERE fo.id IN ({}) AND {}",
                        layout.folder_parent_sql("fo"),
                        in,
                        layout.folder_active_sql("fo")));
        bind_ids(found);
        while (found.executeStep())
            nodes.push_back(FolderNode{found.getColumn(0).getString(), found.getColumn(1).getString(), true});
        SQLite::Statement files(
            db,
            fmt::format("SELECT CAST({0} AS TEXT), COUNT(*), COALESCE(SUM({1}), 0) FROM files f"
                        " WHERE {0} IN ({2}) AND {3} GROUP BY {0}",
                        layout.file_folder_sql("f"),
                        layout.file_size_sql("f"),
                        in,
                        layout.file_active_sql("f")));
        bind_ids(files);
        // A folder without active files has no group and so no entry in `direct`. Inactive folders
        // can have one, but they are not among the nodes.
        while (files.executeStep())
            direct[files.getColumn(0).getString()] =
                DirectTotals{files.getColumn(1).getInt64(), files.getColumn(2).getInt64()};
    }
    // Built from the nodes found, not from the request, so missing and inactive folders are
    // absent.
    std::unordered_set<std::string> in_plan;
    for (const auto& node : nodes)
        in_plan.insert(node.id);
    std::vector<std::string> ids(in_plan.begin(), in_plan.end());
    std::sort(ids.begin(), ids.end());
    for (std::size_t begin = 0; begin < ids.size(); begin += kCounterIdsPerQuery) {
        const std::size_t end = std::min(ids.size(), begin + kCounterIdsPerQuery);
        SQLite::Statement children(
            db,
            fmt::format("SELECT CAST(c.id AS TEXT), CAST({} AS TEXT), {}, {}, {} FROM folders c"
                        " WHERE {} IN ({}) AND {}",
                        layout.folder_parent_sql("c"),
                        stored(dc::kSubtreeFilesActiveCount),
                        stored(dc::kSubtreeFilesActiveBytes),
                        stored(dc::kSubtreeFoldersActiveCount),
                        layout.folder_parent_sql("c"),
                        sqlite::placeholders(end - begin),
                        layout.folder_active_sql("c")));
        for (std::size_t i = begin; i < end; ++i)
            children.bind(static_cast<int>(i - begin + 1), ids[i]);
        while (children.executeStep()) {
            const auto child = children.getColumn(0).getString();
            if (in_plan.contains(child))
                continue; // recomputed by the walk
            // Gathered per parent for the walk. A child with 5 stored subtree files and 2 stored
            // subtree folders adds 1 to active_children, 5 to subtree_files and 3 to
            // subtree_folders, the extra 1 being the child itself.
            auto& add = outside[children.getColumn(1).getString()];
            ++add.active_children;
            add.subtree_files += children.getColumn(2).getInt64();
            add.subtree_bytes += children.getColumn(3).getInt64();
            add.subtree_folders += 1 + children.getColumn(4).getInt64();
        }
    }
    WalkOptions options;
    options.outside = &outside;
    const auto counters = std::move(*compute_folder_counters(nodes, direct, options));
    // The counters are in the order of the nodes, while the updates go out deepest first; this map
    // leads from an id back to its index. `at` finds each id because `ids` was taken from the
    // nodes.
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        position.emplace(nodes[i].id, i);
    ParentReader reader(db, layout);
    for (const auto& id : deepest_first(reader, ids))
        plan.updates.push_back(FolderUpdate{FolderId{id}, counters[position.at(id)]});
    return plan;
}

// Writes the plan on the caller's connection. A failed write is thrown as TransactionAbort, so
// that inside a write_transaction body the whole transaction is rolled back instead of leaving
// part of the folders updated.
void apply_counter_update_plan_in_conn(sqlite::Database& db,
                                       const CounterLayout& layout,
                                       const CounterPlan& plan)
{
    if (plan.assignments.empty() || plan.updates.empty())
        return;
    // Each entry points at counters owned by the plan, so the plan has to outlive this vector.
    std::vector<CounterWrite> writes;
    writes.reserve(plan.updates.size());
    for (const auto& update : plan.updates)
        writes.push_back(CounterWrite{update.id.value, &update.counters, CounterColumns{}});
    if (auto written = write_folder_counters(db, layout, "apply_counter_update_plan", writes); !written.ok())
        throw sqlite::TransactionAbort(written.error());
}

// Recounts the listed folders alone. Ancestors are not added, so their subtree totals keep the old
// values unless the caller lists them too.
void recompute_counters_for_folders_in_conn(sqlite::Database& db, const std::vector<FolderId>& folders)
{
    const auto layout = usable_layout(db);
    if (!layout)
        return;
    apply_counter_update_plan_in_conn(db, *layout, counter_update_plan_in_conn(db, *layout, folders));
}

// The same reach as repair_counters_around, but in a single plan on the caller's connection,
// without batches or a retry of its own. Exceptions pass through to the caller.
void repair_counters_around_in_conn(sqlite::Database& db, const std::vector<FolderId>& folders)
{
    const auto layout = usable_layout(db);
    if (!layout)
        return;
    std::vector<FolderId> touched;
    for (const auto& id : touched_set(db, *layout, distinct_ids(folders), true))
        touched.push_back(FolderId{id});
    apply_counter_update_plan_in_conn(db, *layout, counter_update_plan_in_conn(db, *layout, touched));
}

// Covers the listed folders and their ancestors. Writes go through a separate connection, so a
// caller holding a write transaction on the same database would make them wait for its own lock;
// the _in_conn functions are for that case.
bool repair_counter_paths(const fs::path& db_path, const std::vector<FolderId>& folders)
{
    return repair_touched(db_path, folders, false);
}

// Also recounts the active folders below the listed ones, for changes that may have left the
// counters underneath out of step. The same rule about an open write transaction applies.
bool repair_counters_around(const fs::path& db_path, const std::vector<FolderId>& folders)
{
    return repair_touched(db_path, folders, true);
}

// Recounts the whole tree from the rows and reports each stored value that differs, without
// writing. Entries follow the order of the nodes, then kCounterOrder within a folder. No usable
// layout gives an empty list, the same as no differences.
std::vector<CounterMismatch> counter_mismatches(sqlite::Database& db)
{
    std::vector<CounterMismatch> out;
    const auto layout = usable_layout(db);
    if (!layout)
        return out;
    const auto nodes = read_folder_nodes(db, *layout);
    const auto recount =
        compute_folder_counters(nodes, read_direct_totals(db, *layout), CycleRule::walk_from_unreached);
    std::vector<std::string_view> columns;
    for (const auto column : kCounterOrder)
        if (layout->has_folder_column(column))
            columns.push_back(column);
    // The query starts with the constant 1, so each added column can begin with a comma and the
    // statement stays valid with no columns at all. It also moves the counters up by one, hence
    // the c + 1 when they are read.
    std::string select;
    for (const auto column : columns)
        select += fmt::format(", COALESCE({}, 0)", quote_ident(column));
    SQLite::Statement stored(db, "SELECT 1" + select + " FROM folders WHERE id = ?");
    const auto value_of = [](const FolderCounters& c, std::string_view column) {
        if (column == dc::kFilesActiveCount)
            return c.files_active_count;
        if (column == dc::kFilesActiveBytes)
            return c.files_active_bytes;
        if (column == dc::kChildFoldersActiveCount)
            return c.child_folders_active_count;
        if (column == dc::kSubtreeFilesActiveCount)
            return c.subtree_files_active_count;
        if (column == dc::kSubtreeFilesActiveBytes)
            return c.subtree_files_active_bytes;
        return c.subtree_folders_active_count;
    };
    const bool has_activeness = layout->folder_active_kind != ActiveKind::none;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        stored.reset();
        stored.bind(1, nodes[i].id);
        // A folder whose row is no longer found is skipped, not reported.
        if (!stored.executeStep())
            continue;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const auto column = columns[c];
            // Inactive folders are compared on these three columns only. Their subtree values are
            // not kept exact, since plans include active folders alone.
            const bool direct = column == dc::kFilesActiveCount || column == dc::kFilesActiveBytes ||
                                column == dc::kChildFoldersActiveCount;
            if (!direct && !nodes[i].active)
                continue;
            // Without an activeness column the child and subtree-folder counts are 0 by the rule.
            if (!has_activeness &&
                (column == dc::kChildFoldersActiveCount || column == dc::kSubtreeFoldersActiveCount))
                continue;
            // NULL reads as 0 and matches a recount of 0. Negative values are not clamped here,
            // unlike in the plan, so a stored -1 against 0 is reported.
            const auto have = stored.getColumn(static_cast<int>(c + 1)).getInt64();
            const auto want = value_of(recount[i], column);
            if (have != want)
                out.push_back(CounterMismatch{nodes[i].id, column, have, want});
        }
    }
    return out;
}

// Hands the decision and the work to repair_whole_db_if_needed, with the root folder's id.
// Exceptions are logged and become false, so callers need no try block.
bool repair_folder_counters(const fs::path& db_path, bool force)
{
    try {
        return repair_whole_db_if_needed(db_path, force, std::string(kRootFolderId));
    } catch (const std::exception& e) {
        logger()->error("Riparazione contatori cartelle fallita: {}", e.what());
        return false;
    }
}

} // namespace qv::storage::index
