/*
 * Chooses between recounting the folders above a change and recounting every folder. The parent
 * chains of the touched ids are walked first, then the ids are expanded with their ancestors and
 * the size of that set is weighed against the folder table; a check that does not pass leads to
 * rebuild_all_counters. Exceptions leave as Result errors.
 */
#include "storage/index/touched_recount.h"

#include <algorithm>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "storage/index/folder_counters.h"
#include "storage/index/index_names.h"
#include "storage/index/performance_migration.h"
#include "storage/sqlite/failure.h"

namespace qv::storage::index {

namespace {

constexpr std::size_t kMinWholeRecountThreshold = 2000;
constexpr std::size_t kWholeRecountShare = 8; // a touched set past 1/8 of the folders: the whole recount

bool cheaper_than_whole(sqlite::Database& db, std::size_t folders_to_visit)
{
    // Small sets are accepted without paying for the COUNT(*) over folders.
    if (folders_to_visit <= kMinWholeRecountThreshold)
        return true;
    const auto all = db.execAndGet("SELECT COUNT(*) FROM folders").getInt64();
    // With 20000 folders a set of 2500 stays local (2500 * 8 = 20000), while 2501 goes to the
    // whole recount.
    return folders_to_visit * kWholeRecountShare <= static_cast<std::size_t>(std::max<std::int64_t>(all, 0));
}

/// False when a chain above a touched folder meets itself (a parent cycle) or passes kMaxFolderDepth: the
/// local recount walks chains, and only the whole recount gives a cycle's members the rule's values.
bool chains_are_plain(sqlite::Database& db, const CounterLayout& layout, const std::vector<FolderId>& starts)
{
    SQLite::Statement parent_of(
        db,
        fmt::format("SELECT COALESCE(CAST({} AS TEXT), '') FROM folders f WHERE f.id = ?",
                    layout.folder_parent_sql("f")));
    std::unordered_set<std::string> plain; // folders whose chain is known to end
    for (const auto& start : starts) {
        std::unordered_set<std::string> walk;
        for (std::string at = start.value; !at.empty() && !plain.contains(at);) {
            // The insert fails when the walk comes back to a folder it has passed, which is a
            // cycle; the size test bounds a long chain.
            if (!walk.insert(at).second || walk.size() > static_cast<std::size_t>(kMaxFolderDepth))
                return false;
            parent_of.reset();
            parent_of.bind(1, at);
            // An id without a row simply ends the chain.
            if (!parent_of.executeStep())
                break;
            at = parent_of.getColumn(0).getString();
        }
        // Added after the walk has ended, so a later start that meets one of these folders stops
        // there instead of climbing the shared ancestors again.
        plain.insert(walk.begin(), walk.end());
    }
    return true;
}

} // namespace

Result<void> recount_touched_folders(sqlite::Database& db,
                                     const std::vector<std::string>& touched,
                                     RecountScope scope,
                                     const StopToken& stop)
{
    try {
        const auto layout = detect_counter_layout(db);
        // Without a detected layout there is nothing to recount, and that counts as success.
        if (!layout)
            return ok_result();
        if (scope == RecountScope::touched && layout->usable()) {
            std::vector<FolderId> starts;
            for (const auto& id : touched)
                if (!id.empty())
                    starts.push_back(FolderId{id});
            const bool plain = chains_are_plain(db, *layout, starts);
            const auto chains = plain ? folder_ids_with_ancestors(db, *layout, starts) : std::set<FolderId>();
            if (stop.stop_requested())
                return Error(ErrorCode::canceled, "conteggio interrotto");
            if (plain && cheaper_than_whole(db, chains.size())) {
                recompute_counters_for_folders_in_conn(db,
                                                       std::vector<FolderId>(chains.begin(), chains.end()));
                return ok_result();
            }
        }
        return rebuild_all_counters(db, stop, null_progress());
    } catch (const sqlite::TransactionAbort& abort) {
        return abort.error();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

} // namespace qv::storage::index
