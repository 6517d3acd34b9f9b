#include "file_manager/sort_by_extension.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/stop_token.h"
#include "file_manager/logical_names.h"
#include "file_manager/sort_units.h"
#include "storage/index/folder_counters.h"
#include "storage/index/touched_recount.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager {
namespace {

namespace sq = storage::sqlite;
namespace idx = storage::index;

constexpr double kSortTimeoutSeconds = 120.0;
constexpr std::size_t kProgressEvery = 50;

struct SortOutcome
{
    std::int64_t moved = 0;
    std::set<std::string> destinations;
};

// The body of the sort's one transaction. With `tolerant`, a unit that fails is rolled back to its
// savepoint and skipped; otherwise the failure ends the transaction.
SortOutcome sort_units_in_conn(sq::Database& db,
                               const IndexRef& index,
                               const std::string& folder,
                               const std::vector<SortUnit>& units,
                               bool tolerant,
                               const StopToken& stop,
                               Progress* progress,
                               const Clock& clock)
{
    SortOutcome out;
    std::map<std::string, std::string> folder_cache;
    const auto total = units.size();
    for (std::size_t i = 0; i < total; ++i) {
        if (stop.stop_requested())
            break;
        const auto& unit = units[i];
        const auto position = i + 1;
        // Moved, renamed or trashed by another writer since the units were read: theirs stands.
        if (!sort_unit_as_planned_in_conn(db, index.keys, unit))
            continue;
        try {
            if (tolerant)
                db.exec("SAVEPOINT qv_sort_unit");
            const auto name = extension_folder_name_for_sort_unit(unit);
            auto cached = folder_cache.find(name);
            if (cached == folder_cache.end())
                cached =
                    folder_cache.emplace(name, find_or_create_folder_in_conn(db, folder, name, clock)).first;
            (void)move_sort_unit_db_in_conn(db, index.keys, unit, cached->second);
            if (tolerant)
                db.exec("RELEASE qv_sort_unit");
            out.destinations.insert(cached->second);
            ++out.moved;
        } catch (const std::exception& e) {
            if (!tolerant)
                throw;
            log::get("file_manager")
                ->warn("Ordinamento per estensione: unita' saltata {}: {}", unit.file_name, e.what());
            // When even this fails the transaction is gone and the error ends the sort.
            db.exec("ROLLBACK TO qv_sort_unit");
            db.exec("RELEASE qv_sort_unit");
        }
        if (progress && (position == 1 || position == total || position % kProgressEvery == 0)) {
            const int percent = std::min<int>(99, static_cast<int>(position * 100 / total));
            progress->report(percent, fmt::format("Ordino per estensione… {}/{}", position, total));
        }
    }
    return out;
}

/// In the sort's own transaction: no commit leaves the counters behind the rows.
void recount_after_sort(sq::Database& db,
                        const std::string& folder,
                        const std::set<std::string>& destinations)
{
    std::vector<std::string> touched{folder};
    touched.insert(touched.end(), destinations.begin(), destinations.end());
    if (auto done = idx::recount_touched_folders(db, touched, idx::RecountScope::touched, StopToken{});
        !done.ok())
        throw sq::TransactionAbort(done.error());
}

Result<std::int64_t> run_sort(const IndexRef& index,
                              const FolderId& folder_arg,
                              bool tolerant,
                              const StopToken& stop,
                              Progress* progress,
                              const Clock& clock,
                              bool& had_units)
{
    const auto folder = folder_or_root(folder_arg);
    QV_TRY(auto db, get_db_connection(index.db_path, kSortTimeoutSeconds));
    std::vector<SortUnit> units;
    try {
        units = load_sort_units(*db, index.keys, folder);
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
    had_units = !units.empty();
    if (units.empty())
        return std::int64_t{0};
    SortOutcome outcome;
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        outcome = sort_units_in_conn(conn, index, folder.value, units, tolerant, stop, progress, clock);
        recount_after_sort(conn, folder.value, outcome.destinations);
    }));
    return outcome.moved;
}

} // namespace

Result<std::int64_t>
sort_files_by_extension(const IndexRef& index, const FolderId& folder, const Clock& clock)
{
    bool had_units = false;
    return run_sort(index, folder, false, StopToken{}, nullptr, clock, had_units);
}

SortFilesThread::SortFilesThread(IndexRef index, FolderId folder, const Clock& clock)
    : m_index(std::move(index))
    , m_folder(std::move(folder))
    , m_clock(clock)
{}

Result<std::int64_t> SortFilesThread::run(const StopToken& stop, Progress& progress)
{
    bool had_units = false;
    const auto moved = run_sort(m_index, m_folder, true, stop, &progress, m_clock, had_units);
    if (!moved.ok()) {
        progress.report(100, fmt::format("Errore: {}", moved.error().message));
        return moved.error();
    }
    if (!had_units) {
        progress.report(100, "Nessun file da ordinare.");
        return std::int64_t{0};
    }
    progress.report(100, fmt::format("Completato. Spostati: {}", *moved));
    return *moved;
}

} // namespace qv::file_manager
