/*
 * Brings the files and folders tables to the layout the stored counters need, and recomputes those
 * counters in full or for one branch. The migration adds columns, indexes and triggers, then
 * recounts when something was added, a trigger was missing or the saved layout signature differs.
 * Triggers keep direct counts current on row changes; subtree totals come from the recounts shown
 * here or from other code that changes rows. The entry points first detect the column layout and
 * do nothing if it is unusable. Triggers must be in place before the recount, so that later
 * changes are not lost.
 */
#include "storage/index/performance_migration.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/logging.h"
#include "storage/index/counter_hold.h"
#include "storage/index/counter_layout.h"
#include "storage/index/counter_rows.h"
#include "storage/index/index_names.h"
#include "storage/index/retired_indexes.h"
#include "storage/index/save_on_db_files.h"
#include "storage/index/table_columns.h"
#include "storage/index/write_scope.h"

namespace qv::storage::index {

namespace {

namespace dc = folders_col;
namespace fc = files_col;

// The migration adds these and counters_layout_behind looks for them, so a new counter column
// listed here makes an existing database count as behind until it is migrated.
constexpr std::array<std::string_view, 6> kCounterColumns = {
    dc::kFilesActiveCount,
    dc::kFilesActiveBytes,
    dc::kChildFoldersActiveCount,
    dc::kSubtreeFilesActiveCount,
    dc::kSubtreeFilesActiveBytes,
    dc::kSubtreeFoldersActiveCount,
};

// These names must equal the ones written in trigger_statements: the lookup, the drop and the
// completeness check all go by this list.
constexpr std::array<std::string_view, 6> kCounterTriggers = {
    "trg_files_ai_counts",
    "trg_files_ad_counts",
    "trg_files_au_counts",
    "trg_folders_ai_counts",
    "trg_folders_ad_counts",
    "trg_folders_au_counts",
};

// Order is priority: a table with both peso and size fills size_bytes from peso.
constexpr std::array<std::string_view, 4> kSizeSources = {"peso", "file_size", "size", "bytes"};

auto logger()
{
    return log::get("db_migrations");
}

bool add_column(sqlite::Database& db,
                std::string_view table_name,
                std::string_view column,
                std::string_view declaration)
{
    return sqlite::add_column_if_missing(db, table_name, column, declaration);
}

// Steps 3 and 4: counter columns, ext, size_bytes (with its one-time copy) and the saved-copy columns.
bool add_layout_columns(sqlite::Database& db, const CounterLayout& layout)
{
    bool added = false;
    for (const auto column : kCounterColumns) {
        // The call stands before the "or" on purpose: the other way round, the first added column
        // would short-circuit the rest and leave them out.
        added = add_column(db, table::kFolders, column, "INTEGER NOT NULL DEFAULT 0") || added;
    }
    added = add_column(db, table::kFiles, fc::kExt, "TEXT DEFAULT ''") || added;
    std::string size_source;
    for (const auto name : kSizeSources) {
        if (layout.file_columns.contains(name)) {
            size_source = std::string(name);
            break;
        }
    }
    // With no source column, size_bytes is not added at all. The copy depends on add_column
    // reporting a new column, so later runs do not repeat it.
    if (!size_source.empty() && add_column(db, table::kFiles, fc::kSizeBytes, "INTEGER NOT NULL DEFAULT 0")) {
        added = true;
        try {
            // The cast turns text sizes into numbers, for example '1500' into 1500, and NULL
            // becomes 0.
            db.exec(fmt::format("UPDATE files SET size_bytes = CAST(COALESCE({0}, 0) AS INTEGER)"
                                " WHERE size_bytes IS NULL OR size_bytes = 0",
                                quote_ident(size_source)));
        } catch (const std::exception& e) {
            // A failed copy does not stop the migration; it goes on with the column in place.
            logger()->warn("[db_migrations] copia size_bytes fallita: {}", e.what());
        }
    }
    added = add_saved_blob_columns(db) || added;
    return added;
}

// Creates the indexes for folder listings, each one only if the columns it names exist, because
// CREATE INDEX fails on an unknown column. The layout passed in must be the one detected after the
// columns were added, or the indexes on ext and on the subtree counters would be skipped.
void create_listing_indexes(sqlite::Database& db, const CounterLayout& layout)
{
    const auto& files = layout.file_columns;
    const auto& folders = layout.folder_columns;
    const auto create = [&](std::string_view name, std::string_view table_name, const std::string& columns) {
        db.exec(
            fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({})", name, quote_ident(table_name), columns));
    };
    create("idx_folders_parent", table::kFolders, quote_ident(layout.folder_parent));
    // With the current columns the folder and folder-status indexes repeat the keyset ones below
    // (retired_indexes.h); older layouts name their columns otherwise and keep them.
    const bool current_layout =
        layout.file_folder == fc::kParentId && layout.file_active_kind == ActiveKind::status_text;
    if (!current_layout)
        create("idx_files_folder", table::kFiles, quote_ident(layout.file_folder));
    if (layout.file_active_kind != ActiveKind::none) {
        const auto active = layout.file_active_kind == ActiveKind::int_flag ? "\"active\"" : "\"status\"";
        if (!current_layout)
            create("idx_files_folder_active",
                   table::kFiles,
                   fmt::format("{}, {}", quote_ident(layout.file_folder), active));
        if (current_layout)
            db.exec(std::string(kTrashIndexSql)); // only trashed rows: a trash adds one entry, no more
        else
            create("idx_files_active", table::kFiles, active);
    }
    // Each file index starts with the folder and ends with the message and channel ids. The ids
    // break ties between equal names, dates or sizes, so that a page can continue from the last
    // row of the one before.
    const bool keyset = files.contains("status") && files.contains("parent_id") &&
                        files.contains("channel_id") && files.contains("message_id");
    if (keyset && files.contains("file_name")) {
        create("idx_files_parent_name_mid_chid",
               table::kFiles,
               "parent_id, file_name COLLATE NOCASE, message_id, channel_id");
    }
    // All keys after the folder run downwards together, so one scan, forwards or backwards, serves
    // both directions of the date order.
    if (keyset && files.contains("date")) {
        create("idx_files_parent_date_mid_chid",
               table::kFiles,
               "parent_id, date DESC, message_id DESC, channel_id DESC");
    }
    if (keyset && files.contains("ext")) {
        // The Ext column sorts "mkv" and ".mkv" as one extension (file_manager/listings.cpp).
        create("idx_files_parent_extkey_mid_chid",
               table::kFiles,
               "parent_id, lower(ltrim(ext, '.')), message_id, channel_id");
    }
    if (keyset && files.contains("peso")) {
        // SQLite uses an index on an expression only if the query writes the same expression, so
        // the listing's ORDER BY and this CAST have to change together.
        create("idx_files_parent_peso_mid_chid",
               table::kFiles,
               "parent_id, CAST(peso AS INTEGER) DESC, message_id DESC, channel_id DESC");
    }
    if (folders.contains("id") && folders.contains("name") && folders.contains("status") &&
        folders.contains("parent_folders")) {
        create("idx_folders_parent_status_name_id", table::kFolders, "parent_folders, status, name, id");
        if (folders.contains(dc::kSubtreeFilesActiveCount)) {
            create("idx_folders_parent_status_subtree_count_id",
                   table::kFolders,
                   "parent_folders, status, subtree_files_active_count, id");
        }
        if (folders.contains(dc::kSubtreeFilesActiveBytes)) {
            create("idx_folders_parent_status_subtree_bytes_id",
                   table::kFolders,
                   "parent_folders, status, subtree_files_active_bytes, id");
        }
    }
}

// The direct-only trigger set: direct counters only; the subtree counters belong to the code that changes
// rows.
std::vector<std::string> trigger_statements(const CounterLayout& layout)
{
    const auto folder_new = layout.file_folder_sql("NEW");
    const auto folder_old = layout.file_folder_sql("OLD");
    // Builds one UPDATE that adds or removes a single file. Inserting an active file of 500 bytes
    // gives its folder count + 1 and bytes + 500. The text ends in its WHERE clause, which lets
    // the update trigger append further AND conditions.
    const auto files_add = [&](std::string_view row, std::string_view sign) {
        return fmt::format("UPDATE folders SET files_active_count = COALESCE(files_active_count, 0) {1} 1,"
                           " files_active_bytes = COALESCE(files_active_bytes, 0) {1} {2}"
                           " WHERE id = {0}",
                           layout.file_folder_sql(row),
                           sign,
                           layout.file_size_sql(row));
    };
    std::vector<std::string> out;
    out.push_back(fmt::format("CREATE TRIGGER trg_files_ai_counts AFTER INSERT ON files WHEN {} AND {}"
                              " BEGIN {}; END",
                              layout.file_active_sql("NEW"),
                              layout.file_has_folder_sql("NEW"),
                              files_add("NEW", "+")));
    out.push_back(fmt::format("CREATE TRIGGER trg_files_ad_counts AFTER DELETE ON files WHEN {} AND {}"
                              " BEGIN {}; END",
                              layout.file_active_sql("OLD"),
                              layout.file_has_folder_sql("OLD"),
                              files_add("OLD", "-")));
    // Takes the old row out and puts the new row in, each half only if that side was active and
    // had a folder. Moving an active 500-byte file from A to B gives A -1 and -500, B +1 and +500.
    // Growing it to 700 in place gives -500 then +700, so the count stays. A caption edit changes
    // none of the three compared values and does not fire. IS NOT also compares NULLs correctly.
    // Any row in the hold table mutes this trigger, but not the insert and delete ones.
    out.push_back(fmt::format(
        "CREATE TRIGGER trg_files_au_counts AFTER UPDATE ON files"
        " WHEN NOT EXISTS (SELECT 1 FROM {10}) AND (({0}) IS NOT ({1}) OR COALESCE({2}, '') IS NOT"
        " COALESCE({3}, '') OR ({4}) IS NOT ({5}))"
        " BEGIN {6} AND {0} AND {7}; {8} AND {1} AND {9}; END",
        layout.file_active_sql("OLD"),
        layout.file_active_sql("NEW"),
        folder_old,
        folder_new,
        layout.file_size_sql("OLD"),
        layout.file_size_sql("NEW"),
        files_add("OLD", "-"),
        layout.file_has_folder_sql("OLD"),
        files_add("NEW", "+"),
        layout.file_has_folder_sql("NEW"),
        kCounterHoldTable));
    // Without an activeness column on folders there is nothing to count children by, so the set is
    // the three file triggers.
    if (layout.folder_active_kind == ActiveKind::none) {
        return out;
    }
    const auto parent_new = layout.folder_parent_sql("NEW");
    const auto parent_old = layout.folder_parent_sql("OLD");
    const auto child_add = [&](std::string_view parent, std::string_view sign) {
        return fmt::format(
            "UPDATE folders SET child_folders_active_count = COALESCE(child_folders_active_count, 0)"
            " {} 1 WHERE id = {}",
            sign,
            parent);
    };
    // A top folder may store its missing parent as NULL or as an empty string; neither has a row
    // to update.
    const auto has_parent = [](const std::string& parent) {
        return fmt::format("({0} IS NOT NULL AND CAST({0} AS TEXT) <> '')", parent);
    };
    out.push_back(fmt::format("CREATE TRIGGER trg_folders_ai_counts AFTER INSERT ON folders WHEN {} AND {}"
                              " BEGIN {}; END",
                              layout.folder_active_sql("NEW"),
                              has_parent(parent_new),
                              child_add(parent_new, "+")));
    out.push_back(fmt::format("CREATE TRIGGER trg_folders_ad_counts AFTER DELETE ON folders WHEN {} AND {}"
                              " BEGIN {}; END",
                              layout.folder_active_sql("OLD"),
                              has_parent(parent_old),
                              child_add(parent_old, "-")));
    // Works like the file update trigger, for a folder that changes state or parent. It updates
    // the folders table itself, with recursive triggers on, and the file triggers update it too.
    // Those updates touch counter columns only, so the WHEN test is false for them and the chain
    // ends.
    out.push_back(fmt::format("CREATE TRIGGER trg_folders_au_counts AFTER UPDATE ON folders"
                              " WHEN ({0}) IS NOT ({1}) OR COALESCE({2}, '') IS NOT COALESCE({3}, '')"
                              " BEGIN {4} AND {0} AND {5}; {6} AND {1} AND {7}; END",
                              layout.folder_active_sql("OLD"),
                              layout.folder_active_sql("NEW"),
                              parent_old,
                              parent_new,
                              child_add(parent_old, "-"),
                              has_parent(parent_old),
                              child_add(parent_new, "+"),
                              has_parent(parent_new)));
    return out;
}

// True when the database already holds exactly these trigger bodies (SQLite keeps the CREATE text verbatim).
bool triggers_current(sqlite::Database& db, const std::vector<std::string>& statements)
{
    SQLite::Statement query(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?");
    std::size_t matched = 0;
    for (const auto name : kCounterTriggers) {
        query.reset();
        query.bind(1, std::string(name));
        if (!query.executeStep()) {
            // A missing trigger is not counted, so the final comparison fails unless the layout
            // does not want it.
            continue;
        }
        const auto sql = query.getColumn(0).getString();
        if (std::find(statements.begin(), statements.end(), sql) == statements.end()) {
            return false; // an old body, or one of another layout
        }
        ++matched;
    }
    // A leftover folder trigger in a layout that wants three has already failed the text search
    // above, so equal numbers here mean the same set.
    return matched == statements.size();
}

// Drop and re-create in one write transaction, so no row change of another connection falls between the two.
// Bodies already current are left alone: an up-to-date database takes no write lock here.
Result<void> install_counter_triggers(sqlite::Database& db, const CounterLayout& layout)
{
    const auto statements = trigger_statements(layout);
    if (triggers_current(db, statements)) {
        return ok_result();
    }
    return write_scope(
        db,
        "counter_triggers",
        [&](sqlite::Database& conn) {
            // The update trigger reads the hold (counter_hold.h); a row left there would stop it for good.
            conn.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (held INTEGER)", kCounterHoldTable));
            conn.exec(fmt::format("DELETE FROM {}", kCounterHoldTable));
            // All six names are dropped even if the layout creates only three, which removes
            // folder triggers it no longer wants. The CREATE statements have no IF NOT EXISTS and
            // would fail on a name still present.
            for (const auto name : kCounterTriggers) {
                conn.exec(fmt::format("DROP TRIGGER IF EXISTS {}", name));
            }
            for (const auto& sql : statements) {
                conn.exec(sql);
            }
        },
        sqlite::RetryPolicy{});
}

// A missing table, a missing row and a NULL value all give nullopt, which is unequal to any
// signature and so leads to a recount.
std::optional<std::string> stored_signature(sqlite::Database& db)
{
    if (!sqlite::has_table(db, table::kAppState)) {
        return std::nullopt;
    }
    SQLite::Statement query(db, "SELECT value FROM app_state WHERE key = ?");
    query.bind(1, std::string(kCountersSignatureKey));
    if (query.executeStep() && !query.getColumn(0).isNull()) {
        return query.getColumn(0).getString();
    }
    return std::nullopt;
}

// Needs app_state to exist with key as its primary key, since the upsert relies on that conflict.
// A failed save is only logged: the counters are already written, and if the stored signature
// still differs, the next migration recounts.
void store_signature(sqlite::Database& db, const std::string& signature)
{
    try {
        SQLite::Statement upsert(db,
                                 "INSERT INTO app_state (key, value) VALUES (?, ?)"
                                 " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        upsert.bind(1, std::string(kCountersSignatureKey));
        upsert.bind(2, signature);
        upsert.exec();
    } catch (const std::exception& e) {
        logger()->warn("[db_migrations] firma contatori non salvata: {}", e.what());
    }
}

Error stopped_error()
{
    return Error(ErrorCode::canceled, "conteggio interrotto");
}

// Read and written in one write scope: a row that changes meanwhile cannot be left out of the values
// written, and a kill leaves the old counters or the new ones, never a mix.
Result<void>
recount_all(sqlite::Database& db, const CounterLayout& layout, const StopToken& stop, Progress& progress)
{
    // Throwing is how the body leaves the write scope early; the abort carries the error the
    // caller is to get.
    const auto check_stop = [&] {
        if (stop.stop_requested())
            throw sqlite::TransactionAbort(stopped_error());
    };
    return write_scope(
        db,
        "rebuild_all_counters",
        [&](sqlite::Database& conn) {
            progress.report(0, "Lettura cartelle");
            const auto nodes = read_folder_nodes(conn, layout);
            check_stop();
            progress.report(20, "Lettura file");
            const auto direct = read_direct_totals(conn, layout);
            check_stop();
            progress.report(60, "Calcolo contatori");
            const auto counters = compute_folder_counters(nodes, direct, CycleRule::walk_from_unreached);
            // Each entry points into counters, which therefore has to stay alive and unchanged
            // until the write is done.
            std::vector<CounterWrite> writes;
            writes.reserve(nodes.size());
            const CounterColumns columns{.direct = true,
                                         .children = layout.folder_active_kind != ActiveKind::none,
                                         .subtree_files = true,
                                         .subtree_folders = true};
            // nodes and counters run in parallel: position i is the same folder in both.
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                writes.push_back(CounterWrite{nodes[i].id, &counters[i], columns});
            }
            // Last chance to stop. Once writing has begun, this function no longer looks at the
            // token.
            check_stop();
            progress.report(70, "Scrittura contatori");
            // Without an activeness column child and subtree-folder counts are 0 by the rule.
            if (auto written = write_folder_counters(conn, layout, "rebuild_all_counters", writes);
                !written.ok())
                throw sqlite::TransactionAbort(written.error());
            progress.report(100, "Contatori aggiornati");
        },
        sqlite::RetryPolicy{});
}

Result<void> recount_all(sqlite::Database& db, const CounterLayout& layout)
{
    // A fresh token and the null progress make this a recount that nobody can stop or watch.
    return recount_all(db, layout, StopToken(), null_progress());
}

/// Every counter trigger the layout keeps is in the database.
bool counter_triggers_complete(sqlite::Database& db, const CounterLayout& layout)
{
    // Compares names, not bodies; whether the text is current is checked by triggers_current.
    const auto expected = layout.folder_active_kind == ActiveKind::none ? 3u : 6u;
    const auto present = existing_objects(db,
                                          "trigger",
                                          {kCounterTriggers[0],
                                           kCounterTriggers[1],
                                           kCounterTriggers[2],
                                           kCounterTriggers[3],
                                           kCounterTriggers[4],
                                           kCounterTriggers[5]});
    return present.size() >= expected;
}

} // namespace

// Tells whether the migration has work to do without changing anything, testing columns, then
// triggers, then the signature. An unusable layout answers false, because migrating would do
// nothing there. Listing indexes and trigger bodies are not compared, so a difference in those
// alone does not show.
bool counters_layout_behind(sqlite::Database& db)
{
    try {
        const auto layout = detect_counter_layout(db);
        if (!layout || !layout->usable()) {
            return false; // nothing the migration could do
        }
        for (const auto column : kCounterColumns) {
            if (!layout->has_folder_column(column)) {
                return true;
            }
        }
        if (!counter_triggers_complete(db, *layout)) {
            return true;
        }
        return stored_signature(db) != layout->signature();
    } catch (const std::exception&) {
        // If the check itself fails, the migration is asked for, and can then report the error
        // properly.
        return true;
    }
}

// Can be run again on an up-to-date database: columns and indexes are created only if missing,
// current triggers are left alone, and the recount is skipped while nothing was added or restored
// and the signature matches.
Result<void> apply_performance_migrations(sqlite::Database& db)
{
    try {
        db.exec("PRAGMA foreign_keys = ON");
        db.exec("PRAGMA recursive_triggers = ON");
    } catch (const std::exception&) {
        // best effort: the factory already set them
    }
    try {
        auto layout = detect_counter_layout(db);
        if (!layout || !layout->usable()) {
            return ok_result();
        }
        const bool added = add_layout_columns(db, *layout);
        // The first detection does not know the columns just added; indexes, trigger text and
        // signature must all be built from the new state.
        layout = detect_counter_layout(db);
        create_listing_indexes(db, *layout);
        // While a counter trigger was missing, writes left its counters behind: one put back recounts them.
        const bool restored = !counter_triggers_complete(db, *layout);
        QV_TRY_VOID(install_counter_triggers(db, *layout));
        db.exec(
            "CREATE TABLE IF NOT EXISTS app_state (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '')");
        const auto signature = layout->signature();
        // The triggers are already in place, so a file change that lands before the recount is
        // read by it, and one that lands after is added by them. A failed recount returns before
        // the signature is saved.
        if (added || restored || stored_signature(db) != signature) {
            QV_TRY_VOID(recount_all(db, *layout));
            store_signature(db, signature);
        }
        return ok_result();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<void> rebuild_all_counters(sqlite::Database& db)
{
    return rebuild_all_counters(db, StopToken(), null_progress());
}

// Recounts all folders on request, with stop and progress. Unlike the migration it adds no
// columns, installs no triggers and leaves the saved signature as it is.
Result<void> rebuild_all_counters(sqlite::Database& db, const StopToken& stop, Progress& progress)
{
    try {
        const auto layout = detect_counter_layout(db);
        if (!layout || !layout->usable()) {
            return ok_result();
        }
        db.exec("PRAGMA foreign_keys = ON");
        db.exec("PRAGMA recursive_triggers = ON");
        return recount_all(db, *layout, stop, progress);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

namespace {

// Up to this many folders the direct totals are read with one indexed query per folder.
constexpr std::size_t kPerFolderReadLimit = 2000;

// Breadth-first walk in which the result list is also the queue. If A holds B and C, and B holds
// D, the order is A, B, C, D. The seen set keeps a parent cycle from looping for ever, and the
// loop goes by index because push_back can move the vector's storage.
std::vector<std::size_t> descendants_of(std::size_t start,
                                        const std::vector<std::vector<std::size_t>>& children)
{
    std::vector<std::size_t> out{start};
    std::unordered_set<std::size_t> seen{start};
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (const auto child : children[out[i]]) {
            if (seen.insert(child).second) {
                out.push_back(child);
            }
        }
    }
    return out;
}

} // namespace

// Recounts one folder, everything below it, and the totals of its ancestors. For Top > R > X with
// S beside R, a call for R computes Top, R, S and X, writes R and X in full, writes Top without
// its direct file counters, and leaves S alone. An empty or unknown id succeeds and changes
// nothing.
Result<void> rebuild_counters_for_subtree(sqlite::Database& db, const FolderId& root_folder)
{
    const std::string_view root_folder_id = root_folder.value;
    if (root_folder_id.empty()) {
        return ok_result();
    }
    try {
        const auto layout = detect_counter_layout(db);
        if (!layout || !layout->usable()) {
            return ok_result();
        }
        const auto nodes = read_folder_nodes(db, *layout);
        // The keys are views into the ids held by nodes, so nodes must outlive this map unchanged.
        std::unordered_map<std::string_view, std::size_t> index_of;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            index_of.emplace(nodes[i].id, i);
        }
        const auto root = index_of.find(root_folder_id);
        if (root == index_of.end()) {
            return ok_result();
        }
        std::vector<std::vector<std::size_t>> children(nodes.size());
        // nodes.size() stands for "no parent", being one past the last valid position. A folder
        // whose parent id is empty or not in the table keeps it and counts as a top.
        std::vector<std::size_t> parent_of(nodes.size(), nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (const auto p = index_of.find(nodes[i].parent);
                !nodes[i].parent.empty() && p != index_of.end()) {
                children[p->second].push_back(i);
                parent_of[i] = p->second;
            }
        }
        // Ancestors up to the top (a parent cycle ends the chain), then everything below the top: the
        // ancestors' subtree totals need their whole subtrees.
        std::vector<std::size_t> up{root->second};
        std::unordered_set<std::size_t> on_chain{root->second};
        // The insert fails on a folder already on the chain, which ends the climb in a cycle: from
        // A with parent B, whose parent is A, the chain is A, B.
        while (parent_of[up.back()] != nodes.size() && on_chain.insert(parent_of[up.back()]).second) {
            up.push_back(parent_of[up.back()]);
        }
        const auto down = descendants_of(root->second, children);
        const auto all = descendants_of(up.back(), children);

        std::vector<FolderNode> subset;
        std::vector<std::string> ids;
        // Maps a position in nodes to the position in subset, and so in counters, where the two
        // numberings differ.
        std::unordered_map<std::size_t, std::size_t> subset_index;
        subset.reserve(all.size());
        for (const auto i : all) {
            subset_index.emplace(i, subset.size());
            subset.push_back(nodes[i]);
            ids.push_back(nodes[i].id);
        }
        const auto direct = all.size() <= kPerFolderReadLimit ? read_direct_totals_for(db, *layout, ids)
                                                              : read_direct_totals(db, *layout);
        const auto counters = compute_folder_counters(subset, direct, CycleRule::walk_from_unreached);

        const bool has_active = layout->folder_active_kind != ActiveKind::none;
        std::vector<CounterWrite> writes;
        // The starting folder is in both lists, and in a parent cycle ancestors are too; this set
        // makes sure each folder is written once, with the fuller column choice.
        std::unordered_set<std::size_t> in_down(down.begin(), down.end());
        for (const auto i : down) {
            writes.push_back(CounterWrite{nodes[i].id,
                                          &counters[subset_index.at(i)],
                                          CounterColumns{true, has_active, true, has_active}});
        }
        for (const auto i : up) {
            if (!in_down.contains(i)) {
                // The first flag is false because files directly in an ancestor are not part of
                // the requested branch; its child and subtree counters are renewed.
                writes.push_back(CounterWrite{nodes[i].id,
                                              &counters[subset_index.at(i)],
                                              CounterColumns{false, has_active, true, has_active}});
            }
        }
        return write_folder_counters(db, *layout, "rebuild_counters_for_subtree", writes);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

} // namespace qv::storage::index
