/*
 * Reads folder rows and active-file sums into memory and writes computed counters back to the
 * folders table. The CounterLayout supplies the SQL for parent, size and activeness, and tells
 * which counter columns exist, so the same code serves tables with fewer columns. Folder ids
 * travel as text in both directions, which lets nodes, totals and writes be matched by string. The
 * reads run on the caller's connection as plain queries, while the writes share one write scope.
 */
#include "storage/index/counter_rows.h"

#include <map>
#include <memory>
#include <optional>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "storage/index/index_names.h"
#include "storage/index/table_columns.h"
#include "storage/index/write_scope.h"

namespace qv::storage::index {

namespace {

namespace dc = folders_col;

// Pairs a folders column with the FolderCounters member that fills it, so the SET list and the
// bound values come from one list and cannot get out of step.
struct Assignment
{
    std::string_view column;
    std::int64_t FolderCounters::*field;
};

// Lists the columns that are both asked for and present in the layout. The result may be empty,
// and its order decides the parameter positions in write_folder_counters.
std::vector<Assignment> assignments_for(const CounterLayout& layout, const CounterColumns& want)
{
    std::vector<Assignment> out;
    const auto add = [&](bool wanted, std::string_view column, std::int64_t FolderCounters::*field) {
        if (wanted && layout.has_folder_column(column)) {
            out.push_back({column, field});
        }
    };
    add(want.direct, dc::kFilesActiveCount, &FolderCounters::files_active_count);
    add(want.direct, dc::kFilesActiveBytes, &FolderCounters::files_active_bytes);
    add(want.children, dc::kChildFoldersActiveCount, &FolderCounters::child_folders_active_count);
    add(want.subtree_files, dc::kSubtreeFilesActiveCount, &FolderCounters::subtree_files_active_count);
    add(want.subtree_files, dc::kSubtreeFilesActiveBytes, &FolderCounters::subtree_files_active_bytes);
    add(want.subtree_folders, dc::kSubtreeFoldersActiveCount, &FolderCounters::subtree_folders_active_count);
    return out;
}

// Gives each of the 16 column choices its own number, used as the key of the statement map: direct
// plus subtree_files is 1 | 4 = 5. A new flag in CounterColumns needs its own bit here, or two
// different choices would share one statement.
int mask_of(const CounterColumns& c)
{
    return (c.direct ? 1 : 0) | (c.children ? 2 : 0) | (c.subtree_files ? 4 : 0) |
           (c.subtree_folders ? 8 : 0);
}

} // namespace

// The activeness value is fetched raw and judged in C++ by folder_value_is_active, so inactive
// folders are returned too, with active set to false.
std::vector<FolderNode> read_folder_nodes(sqlite::Database& db, const CounterLayout& layout)
{
    SQLite::Statement query(db,
                            fmt::format("SELECT CAST(f.id AS TEXT), CAST({} AS TEXT), {} FROM {} AS f",
                                        layout.folder_parent_sql("f"),
                                        layout.folder_active_value_sql("f"),
                                        quote_ident(table::kFolders)));
    std::vector<FolderNode> nodes;
    while (query.executeStep()) {
        // A row with a null or empty id is left out: "" already means "no parent" in FolderNode,
        // so such a node could not be told from the top level.
        if (query.getColumn(0).isNull()) {
            continue;
        }
        FolderNode node;
        node.id = query.getColumn(0).getString();
        if (node.id.empty()) {
            continue;
        }
        node.parent = sqlite::column_text(query.getColumn(1));
        node.active = folder_value_is_active(layout.folder_active_kind,
                                             sqlite::column_optional_text(query.getColumn(2)));
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// A folder without active files has no entry in the map, so a missing key means zero files and
// zero bytes.
std::unordered_map<std::string, DirectTotals> read_direct_totals(sqlite::Database& db,
                                                                 const CounterLayout& layout)
{
    // One sequential pass over the table, summed here: cheaper than a GROUP BY that walks the folder index
    // and looks every row up, or sorts the whole table.
    SQLite::Statement query(db,
                            fmt::format("SELECT CAST({} AS TEXT), {} FROM {} AS f WHERE {} AND {}",
                                        layout.file_folder_sql("f"),
                                        layout.file_size_sql("f"),
                                        quote_ident(table::kFiles),
                                        layout.file_has_folder_sql("f"),
                                        layout.file_active_sql("f")));
    std::unordered_map<std::string, DirectTotals> totals;
    // The key is copied because the text SQLite hands out is valid only until the next step.
    std::string last_key;
    DirectTotals* last = nullptr;
    while (query.executeStep()) {
        const auto column = query.getColumn(0);
        const std::string_view key(column.getText(), static_cast<std::size_t>(column.getBytes()));
        // Neighbouring rows of one folder skip the hash lookup: for folders A, A, B, A the map is
        // searched at rows 1, 3 and 4, and A still ends with 3 files. Keeping the pointer is sound
        // since an unordered_map does not move its elements when it grows.
        if (last == nullptr || key != last_key) {
            last_key.assign(key);
            last = &totals[last_key];
        }
        ++last->files;
        last->bytes += query.getColumn(1).getInt64();
    }
    return totals;
}

// Leaves out folders without active files, as read_direct_totals does. An id given twice is
// queried twice and stored once, not added up.
std::unordered_map<std::string, DirectTotals> read_direct_totals_for(
    sqlite::Database& db, const CounterLayout& layout, const std::vector<std::string>& folder_ids)
{
    SQLite::Statement query(
        db,
        fmt::format("SELECT COUNT(*), COALESCE(SUM({}), 0) FROM {} AS f WHERE {} = ? AND {}",
                    layout.file_size_sql("f"),
                    quote_ident(table::kFiles),
                    layout.file_folder_sql("f"),
                    layout.file_active_sql("f")));
    std::unordered_map<std::string, DirectTotals> totals;
    for (const auto& id : folder_ids) {
        // SQLite refuses a new bind on a statement that has been stepped and not reset.
        query.reset();
        query.bind(1, id);
        // COUNT without GROUP BY yields a row even when nothing matches, so the test on the count
        // is what keeps empty folders out.
        if (query.executeStep() && query.getColumn(0).getInt64() > 0) {
            totals[id] = DirectTotals{query.getColumn(0).getInt64(), query.getColumn(1).getInt64()};
        }
    }
    return totals;
}

// CounterWrite holds a view and a pointer, so the ids and counters behind them must outlive this
// call. When two writes set the same column of one folder, the later one wins.
Result<void> write_folder_counters(sqlite::Database& db,
                                   const CounterLayout& layout,
                                   std::string_view label,
                                   const std::vector<CounterWrite>& writes)
{
    return write_scope(db, label, [&](sqlite::Database& conn) {
        // One prepared statement per column choice, reused for every folder.
        std::map<int, std::pair<std::unique_ptr<SQLite::Statement>, std::vector<Assignment>>> statements;
        for (const auto& write : writes) {
            auto& slot = statements[mask_of(write.columns)];
            if (!slot.first) {
                slot.second = assignments_for(layout, write.columns);
                // None of the wanted columns exists. An UPDATE with an empty SET list would not
                // parse, so the slot stays without a statement and this write is skipped.
                if (slot.second.empty()) {
                    continue;
                }
                std::string sets;
                for (const auto& a : slot.second) {
                    sets += fmt::format("{}{} = ?", sets.empty() ? "" : ", ", quote_ident(a.column));
                }
                slot.first = std::make_unique<SQLite::Statement>(
                    conn, fmt::format("UPDATE {} SET {} WHERE id = ?", quote_ident(table::kFolders), sets));
            }
            if (slot.second.empty()) {
                continue;
            }
            auto& statement = *slot.first;
            statement.reset();
            // Values are bound in the order the SET list was built and the id comes last: with
            // only children wanted, the count is parameter 1 and the id parameter 2.
            int position = 1;
            for (const auto& a : slot.second) {
                statement.bind(position++, static_cast<int64_t>((*write.counters).*(a.field)));
            }
            statement.bind(position, std::string(write.folder_id));
            // An id with no row changes nothing and raises no error.
            statement.exec();
        }
    });
}

} // namespace qv::storage::index
