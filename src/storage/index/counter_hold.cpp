#include "storage/index/counter_hold.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "storage/index/index_names.h"

namespace qv::storage::index {

bool counter_hold_supported(sqlite::Database& db)
{
    SQLite::Statement query(db,
                            "SELECT instr(sql, ?) > 0 FROM sqlite_master WHERE type = 'trigger'"
                            " AND name = 'trg_files_au_counts'");
    query.bind(1, std::string(kCounterHoldTable));
    return query.executeStep() && query.getColumn(0).getInt() == 1;
}

std::int64_t
trash_active_files_in(sqlite::Database& db, const CounterLayout& layout, std::string_view folder_table)
{
    const std::string trash =
        fmt::format("UPDATE files SET status = 'deleted' WHERE status = 'active' AND parent_id IN"
                    " (SELECT id FROM temp.{})",
                    folder_table);
    // The delta below is the trigger's own only where the layout counts `status` rows under `parent_id`.
    const bool current_layout =
        layout.file_active_kind == ActiveKind::status_text && layout.file_folder == files_col::kParentId;
    if (!current_layout || !counter_hold_supported(db))
        return db.exec(trash);
    // Taken and given back inside the caller's transaction; a failure in between rolls it back with the rest.
    db.exec(fmt::format("INSERT INTO {} (held) VALUES (1)", kCounterHoldTable));
    // What the trigger takes per row (every trashed row is active and has its folder), per folder at once.
    db.exec(
        fmt::format("UPDATE folders SET files_active_count = COALESCE(files_active_count, 0) - d.n,"
                    " files_active_bytes = COALESCE(files_active_bytes, 0) - d.bytes FROM"
                    " (SELECT f.parent_id AS id, COUNT(*) AS n, COALESCE(SUM({1}), 0) AS bytes FROM files f"
                    " WHERE f.status = 'active' AND f.parent_id IN (SELECT id FROM temp.{0})"
                    " GROUP BY f.parent_id) d WHERE folders.id = d.id",
                    folder_table,
                    layout.file_size_sql("f")));
    const auto changed = db.exec(trash);
    db.exec(fmt::format("DELETE FROM {}", kCounterHoldTable));
    return changed;
}

} // namespace qv::storage::index
