/*
 * Checks the stored folder counters against the files table and rebuilds them when they disagree,
 * for the whole database or for one folder's subtree. Both repair functions open their own
 * connection inside run_with_busy_retry, so a busy database leads to a fresh try from the start.
 * Unless forced, they first run a comparison and leave matching counters alone. The whole rebuild
 * migrates the schema, detects the column layout, may reattach orphaned files, and then reads,
 * computes and writes in a single write scope. The repair functions report errors to the log and
 * give false, while the rebuild hands errors to its caller.
 */
#include "storage/index/counter_repair.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/logging.h"
#include "storage/index/counter_layout.h"
#include "storage/index/counter_rows.h"
#include "storage/index/index_names.h"
#include "storage/index/performance_migration.h"
#include "storage/index/table_columns.h"
#include "storage/index/write_scope.h"

namespace qv::storage::index {

namespace fs = std::filesystem;

namespace {

namespace dc = folders_col;

// How long opening the connection may wait for the lock, in seconds; the repair of the whole
// database is given more time than that of one subtree.
constexpr double kWholeRepairLockWaitSeconds = 90.0;
constexpr double kSubtreeRepairLockWaitSeconds = 60.0;

auto logger()
{
    return log::get("counter_repair");
}

Result<std::unique_ptr<sqlite::Database>> open_repair_connection(const fs::path& db_path, double lock_wait)
{
    sqlite::OpenOptions options;
    // A repair works on an existing database; a wrong path must fail rather than leave a new empty
    // file.
    options.create = false;
    options.foreign_keys = true;
    options.lock_wait_seconds = lock_wait;
    QV_TRY(auto db, sqlite::open(db_path, options));
    try {
        // Set after opening, so it governs the statements the repair runs on this connection. The
        // exec may throw, and the error is turned into a Result like a failed open.
        db->exec(fmt::format("PRAGMA busy_timeout = {}", kCounterRepairBusyTimeoutMs));
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return db;
}

bool core_tables_exist(sqlite::Database& db)
{
    return sqlite::has_table(db, table::kFiles) && sqlite::has_table(db, table::kFolders);
}

// The quick test: true when the counters look wrong.
bool global_inconsistency_hint(sqlite::Database& db, const CounterLayout& layout)
{
    // Without a folder column no file can be assigned to a folder, so there is nothing to compare.
    if (layout.file_folder.empty()) {
        return false;
    }
    // A missing counter column counts as wrong, which sends the caller to rebuild_all_counters,
    // where the migrations run first.
    if (!layout.has_folder_column(dc::kSubtreeFilesActiveCount)) {
        return true;
    }
    const bool has_bytes = layout.has_folder_column(dc::kSubtreeFilesActiveBytes);
    try {
        // First test: the totals of all active files against what the root folder stores. It reads
        // one aggregate and one row, and a match ends the check.
        SQLite::Statement totals(db,
                                 fmt::format("SELECT COUNT(*), COALESCE(SUM({}), 0) FROM files AS f WHERE {}",
                                             layout.file_size_sql("f"),
                                             layout.file_active_sql("f")));
        totals.executeStep();
        const auto count = totals.getColumn(0).getInt64();
        const auto bytes = totals.getColumn(1).getInt64();
        SQLite::Statement root(
            db,
            fmt::format("SELECT CAST(COALESCE(subtree_files_active_count, 0) AS INTEGER), {}"
                        " FROM folders WHERE id = ?",
                        has_bytes ? "CAST(COALESCE(subtree_files_active_bytes, 0) AS INTEGER)" : "0"));
        root.bind(1, std::string(kRootFolderId));
        // Stay 0 when there is no root row, which then matches only a database without active
        // files.
        std::int64_t root_count = 0;
        std::int64_t root_bytes = 0;
        if (root.executeStep()) {
            root_count = root.getColumn(0).getInt64();
            root_bytes = root.getColumn(1).getInt64();
        }
        // Bytes are compared only when both the stored counter and a size column exist. A
        // difference isn't proof of an error: with 10 active files, one of them in a trashed
        // folder, a correct root stores 9. The per-folder test below then decides.
        if (root_count == count && (!has_bytes || layout.size_column.empty() || root_bytes == bytes)) {
            return false;
        }
    } catch (const std::exception&) {
        // fall through to the per-folder test
    }
    // Second test: a folder's subtree count includes its own active files, so it can't be below
    // their number. A folder with 4 active files and a stored count of 3 is a hit; a stored 7 is
    // not, since subfolders may account for the other 3. One hit is enough, hence LIMIT 1.
    SQLite::Statement low(db,
                          fmt::format("SELECT 1 FROM (SELECT CAST({0} AS TEXT) AS fid, COUNT(*) AS n"
                                      " FROM files AS f WHERE {1} AND {2} GROUP BY {0}) AS d"
                                      " JOIN folders AS fo ON fo.id = d.fid"
                                      " WHERE COALESCE(fo.subtree_files_active_count, 0) <= 0"
                                      " OR COALESCE(fo.subtree_files_active_count, 0) < d.n LIMIT 1",
                                      layout.file_folder_sql("f"),
                                      layout.file_has_folder_sql("f"),
                                      layout.file_active_sql("f")));
    return low.executeStep();
}

// Moves files whose folder is null, blank or names no existing folder into `target`. Failures are
// logged and not returned, so the recount goes on with the files where they are.
void fix_orphans(sqlite::Database& db, const CounterLayout& layout, const std::string& target)
{
    // The target must exist first, or the update would only swap one dangling folder id for
    // another.
    SQLite::Statement exists(db, "SELECT 1 FROM folders WHERE id = ?");
    exists.bind(1, target);
    if (!exists.executeStep()) {
        logger()->error("[rebuild_all_counters] fix orphans error: folder {} inesistente", target);
        return;
    }
    int changed = 0;
    const auto folder = quote_ident(layout.file_folder);
    const auto fixed = write_scope(db, "fix_orphans", [&](sqlite::Database& conn) {
        // The column is qualified as files.{0} in the subquery because a bare name would be looked
        // up in folders first. The cast lets the blank test work on integer columns too.
        SQLite::Statement update(
            conn,
            fmt::format("UPDATE files SET {0} = ? WHERE {0} IS NULL"
                        " OR trim(CAST({0} AS TEXT)) = ''"
                        " OR NOT EXISTS (SELECT 1 FROM folders AS fo WHERE fo.id = files.{0})",
                        folder));
        update.bind(1, target);
        changed = update.exec();
    });
    if (!fixed.ok()) {
        logger()->error("[rebuild_all_counters] fix orphans error: {}", fixed.error().message);
    } else if (changed > 0) {
        logger()->warn("[rebuild_all_counters] Fixati {} file orfani -> folder {}", changed, target);
    }
}

} // namespace

namespace {

sqlite::RetryPolicy counter_repair_retry(std::string_view label, const Sleeper& sleep)
{
    sqlite::RetryPolicy retry;
    retry.attempts = kBusyRetryAttempts;
    retry.first_delay = kBusyRetryBaseDelay;
    retry.max_delay = kBusyRetryMaxDelay;
    retry.sleep = sleep;
    // The lambda owns a copy of the label, as the view may not outlive the call. It also copies
    // the policy as it stands before on_busy is assigned, so the delays must be set above this
    // point, and the copy holds no callback of its own.
    retry.on_busy = [label = std::string(label), delay_after = retry](int attempt,
                                                                      const std::string& message) {
        // No retry follows the last attempt, so there is none to announce. After attempt 1 the
        // message speaks of retry 2, and a delay of 1500 ms is shown as 1.50s.
        if (attempt >= kBusyRetryAttempts) {
            return;
        }
        logger()->warn("{}: DB occupato, retry {}/{} tra {:.2f}s ({})",
                       label,
                       attempt + 1,
                       kBusyRetryAttempts,
                       static_cast<double>(delay_after.delay_after(attempt).count()) / 1000.0,
                       message);
    };
    return retry;
}

} // namespace

std::chrono::milliseconds busy_retry_delay(int attempt)
{
    // Here attempts count from 0, in the policy from 1: busy_retry_delay(0) is the delay logged
    // after the first try.
    return counter_repair_retry({}, {}).delay_after(attempt + 1);
}

// The action is repeated as a whole, so it must be able to start over; the callers below open
// their connection inside it for that reason.
Result<bool>
run_with_busy_retry(std::string_view label, const std::function<Result<bool>()>& action, const Sleeper& sleep)
{
    return sqlite::retry_while_busy<bool>(counter_repair_retry(label, sleep), action);
}

Result<void> rebuild_all_counters(sqlite::Database& db, const std::optional<std::string>& fix_orphans_root_id)
{
    return rebuild_all_counters(db, fix_orphans_root_id, StopToken(), null_progress());
}

// An ok result doesn't prove that counters were written: absent tables or columns also end in ok,
// the latter with a log entry. A stop request gives the canceled error.
Result<void> rebuild_all_counters(sqlite::Database& db,
                                  const std::optional<std::string>& fix_orphans_root_id,
                                  const StopToken& stop,
                                  Progress& progress)
{
    const auto stopped = [&] {
        return stop.stop_requested();
    };
    const Error canceled(ErrorCode::canceled, "conteggio interrotto");
    try {
        if (!core_tables_exist(db)) {
            return ok_result();
        }
        if (stopped()) {
            return canceled;
        }
        progress.report(0, "Migrazione contatori");
        // A failed migration is logged and doesn't end the rebuild; the column checks further down
        // decide whether the counters can be written. It has to run before the layout is detected,
        // so that columns it adds are seen.
        if (const auto migrated = apply_performance_migrations(db); !migrated.ok()) {
            logger()->error("[rebuild_all_counters] apply_performance_migrations error: {}",
                            migrated.error().message);
        }
        const auto layout = detect_counter_layout(db);
        if (!layout || layout->folder_parent.empty() || layout->file_folder.empty()) {
            logger()->error("[rebuild_all_counters] colonne parent/files folder non trovate");
            return ok_result();
        }
        // Done before the files are read, so that moved files count for their new folder. It has
        // its own write scope: a later stop leaves the files moved, though the counters are still
        // the old ones.
        if (fix_orphans_root_id && !fix_orphans_root_id->empty()) {
            fix_orphans(db, *layout, *fix_orphans_root_id);
        }
        if (stopped()) {
            return canceled;
        }
        if (!layout->has_folder_column(dc::kSubtreeFilesActiveCount) ||
            !layout->has_folder_column(dc::kSubtreeFilesActiveBytes)) {
            logger()->error("[rebuild_all_counters] colonne contatori non presenti in folders");
            return ok_result();
        }
        // Read and written in one write scope: no row changes between the two, and a kill leaves the old
        // counters or the new ones.
        QV_TRY_VOID(write_scope(
            db,
            "rebuild_all_counters",
            [&](sqlite::Database& conn) {
                // The scope's body returns nothing, so throwing is how it ends early and hands the
                // error to write_scope.
                const auto check_stop = [&] {
                    if (stopped())
                        throw sqlite::TransactionAbort(canceled);
                };
                progress.report(10, "Lettura cartelle");
                const auto nodes = read_folder_nodes(conn, *layout);
                check_stop();
                progress.report(30, "Lettura file");
                const auto direct = read_direct_totals(conn, *layout);
                check_stop();
                progress.report(60, "Calcolo contatori");
                // Folders in a parent cycle get subtree values of 0 here: if A and B name each
                // other as parent, both store 0 for the subtree but keep their direct counts.
                const auto counters = compute_folder_counters(nodes, direct, CycleRule::zero_subtree);
                std::vector<CounterWrite> writes;
                writes.reserve(nodes.size());
                for (std::size_t i = 0; i < nodes.size(); ++i) {
                    // Each entry holds a pointer into `counters`, which therefore must neither be
                    // resized nor destroyed before write_folder_counters returns. The shared index
                    // is valid because the counters come back in the order of `nodes`.
                    writes.push_back(CounterWrite{nodes[i].id, &counters[i], CounterColumns{}});
                }
                // Last chance to stop; once the writing has begun, a stop request is no longer
                // looked at.
                check_stop();
                progress.report(70, "Scrittura contatori");
                if (auto written = write_folder_counters(conn, *layout, "rebuild_all_counters", writes);
                    !written.ok())
                    throw sqlite::TransactionAbort(written.error());
            },
            sqlite::RetryPolicy{}));
        // Reported only after the write scope has succeeded, so 100 isn't shown for a rebuild that
        // failed or was canceled.
        progress.report(100, "Contatori aggiornati");
        return ok_result();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

bool repair_whole_db_if_needed(const fs::path& db_path,
                               bool force,
                               const std::optional<std::string>& fix_orphans_root_id,
                               const Sleeper& sleep)
{
    return repair_whole_db_if_needed(
        db_path, force, fix_orphans_root_id, sleep, StopToken(), null_progress());
}

// True means that a rebuild was started and ended without error. False covers an empty path,
// counters that look right, and failures, which can be told apart only in the log.
bool repair_whole_db_if_needed(const fs::path& db_path,
                               bool force,
                               const std::optional<std::string>& fix_orphans_root_id,
                               const Sleeper& sleep,
                               const StopToken& stop,
                               Progress& progress)
{
    if (db_path.empty()) {
        return false;
    }
    const auto result = run_with_busy_retry(
        "repair_whole_db_if_needed",
        [&]() -> Result<bool> {
            QV_TRY(auto db, open_repair_connection(db_path, kWholeRepairLockWaitSeconds));
            try {
                if (!core_tables_exist(*db)) {
                    return false;
                }
                const auto layout = detect_counter_layout(*db);
                // `force` skips the comparison and also goes ahead without a detected layout, as
                // rebuild_all_counters detects it again after migrating.
                if (!force && (!layout || !global_inconsistency_hint(*db, *layout))) {
                    return false;
                }
            } catch (const std::exception& e) {
                return sqlite::to_error(e);
            }
            logger()->warn("[AutoHeal] rebuild globale counters avviato...");
            // An error leaves the action here, so that the retry loop can tell a busy database
            // from other failures. A canceled rebuild takes the same way out and ends as false.
            QV_TRY_VOID(rebuild_all_counters(*db, fix_orphans_root_id, stop, progress));
            logger()->warn("[AutoHeal] rebuild globale counters completato.");
            return true;
        },
        sleep);
    if (!result.ok()) {
        logger()->error("[repair_whole_db_if_needed] error: {}", result.error().message);
        return false;
    }
    return result.value();
}

// The counterpart for one folder: compares its stored subtree files and bytes with freshly
// computed ones and rebuilds that subtree when they differ. An empty path or folder id gives false
// without opening anything.
bool repair_if_needed(const fs::path& db_path, const FolderId& root_folder, bool force, const Sleeper& sleep)
{
    if (db_path.empty() || root_folder.value.empty()) {
        return false;
    }
    const std::string& root = root_folder.value;
    const auto result = run_with_busy_retry(
        "repair_if_needed",
        [&]() -> Result<bool> {
            QV_TRY(auto db, open_repair_connection(db_path, kSubtreeRepairLockWaitSeconds));
            try {
                if (!core_tables_exist(*db)) {
                    return false;
                }
            } catch (const std::exception& e) {
                return sqlite::to_error(e);
            }
            if (const auto migrated = apply_performance_migrations(*db); !migrated.ok()) {
                // Only busy is passed on, since trying again can help there. Other migration
                // errors are logged, and the check continues with the columns that exist.
                if (migrated.error().code == ErrorCode::busy) {
                    return migrated.error();
                }
                logger()->error("[counter_repair] apply_performance_migrations error: {}",
                                migrated.error().message);
            }
            // Skips the comparison. A busy error goes back to the retry loop, any other is logged
            // and ends as false without a further try.
            if (force) {
                const auto rebuilt = rebuild_counters_for_subtree(*db, root_folder);
                if (!rebuilt.ok()) {
                    if (rebuilt.error().code == ErrorCode::busy) {
                        return rebuilt.error();
                    }
                    logger()->error("[counter_repair] rebuild(force) error: {}", rebuilt.error().message);
                    return false;
                }
                return true;
            }
            try {
                const auto layout = detect_counter_layout(*db);
                if (!layout || !layout->usable()) {
                    return false;
                }
                // The start folder is taken whether active or not; below it, only active folders
                // are followed. With 3 active files in the folder, 2 in an active child and 4 in a
                // trashed one, the expected count is 5. UNION drops equal (id, depth) pairs only,
                // so in a parent cycle the same id returns at greater depths until the bound ?2
                // ends it. IN still counts each file once, however often its folder appears.
                SQLite::Statement expected(
                    *db,
                    fmt::format(
                        // Below the folder only through active folders, as every counter counts.
                        "WITH RECURSIVE down(id, depth) AS (SELECT ?1, 0 UNION SELECT CAST(fo.id AS TEXT),"
                        " d.depth + 1 FROM folders AS fo JOIN down AS d ON {} = d.id WHERE {} AND d.depth < "
                        "?2)"
                        " SELECT COUNT(*), COALESCE(SUM({}), 0) FROM files AS f"
                        " WHERE CAST({} AS TEXT) IN (SELECT id FROM down) AND {}",
                        layout->folder_parent_sql("fo"),
                        layout->folder_active_sql("fo"),
                        layout->file_size_sql("f"),
                        layout->file_folder_sql("f"),
                        layout->file_active_sql("f")));
                // Bound as text, to match the ids cast to TEXT in the query.
                expected.bind(1, root);
                expected.bind(2, kMaxFolderDepth);
                expected.executeStep();
                const auto want_count = expected.getColumn(0).getInt64();
                const auto want_bytes = expected.getColumn(1).getInt64();
                // Missing columns or a missing folder row leave these at 0, so any expected file
                // or byte then counts as a mismatch.
                std::int64_t have_count = 0;
                std::int64_t have_bytes = 0;
                if (layout->has_folder_column(dc::kSubtreeFilesActiveCount) &&
                    layout->has_folder_column(dc::kSubtreeFilesActiveBytes)) {
                    SQLite::Statement stored(
                        *db,
                        "SELECT CAST(COALESCE(subtree_files_active_count, 0) AS INTEGER),"
                        " CAST(COALESCE(subtree_files_active_bytes, 0) AS INTEGER)"
                        " FROM folders WHERE id = ?");
                    stored.bind(1, root);
                    if (stored.executeStep()) {
                        have_count = stored.getColumn(0).getInt64();
                        have_bytes = stored.getColumn(1).getInt64();
                    }
                }
                if (want_count == have_count && want_bytes == have_bytes) {
                    return false;
                }
                logger()->warn(
                    "[AutoHeal] mismatch counters folder={} expected(cnt={},byt={}) current(cnt={},byt={})"
                    " -> rebuild",
                    root,
                    want_count,
                    want_bytes,
                    have_count,
                    have_bytes);
            } catch (const std::exception& e) {
                // As above, busy is returned to be tried again. Any other failure means the
                // comparison gave no answer, and nothing is rebuilt on that basis.
                if (sqlite::is_busy_error(e)) {
                    return sqlite::to_error(e);
                }
                logger()->error("[counter_repair] quick-check error: {}", e.what());
                return false;
            }
            // Outside the try block, since its errors arrive as a Result; passing them on lets a
            // busy rebuild start over with a new connection and a new comparison.
            QV_TRY_VOID(rebuild_counters_for_subtree(*db, root_folder));
            return true;
        },
        sleep);
    // Reached for whatever error the action returned last, be it from opening, checking or
    // rebuilding.
    if (!result.ok()) {
        logger()->error("[counter_repair] conn error: {}", result.error().message);
        return false;
    }
    return result.value();
}

} // namespace qv::storage::index
