/*
 * Recounts the stored counters of a folder's active subtree and then those of its ancestors,
 * within one write transaction. The folder rows are narrowed to the subtree, the files directly in
 * each folder are totalled, and the subtree values are computed from both before anything is
 * written. Progress, cancellation and errors are reported through the sink, and the result is also
 * returned. A cancellation or a failed write leaves the transaction by an exception, so no partial
 * counters remain.
 */
#include "file_manager/counter_rebuild.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "file_manager/schema_probe.h"
#include "storage/index/counter_layout.h"
#include "storage/index/counter_recount.h"
#include "storage/index/counter_rows.h"
#include "storage/index/folder_counters.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager {

namespace {

namespace idx = storage::index;

// Up to this many folders the direct totals are read folder by folder (indexed); above, in one pass.
constexpr std::size_t kPerFolderReadLimit = 2000;

struct Stopped
{
};

/// The start folder and the active folders below it through active folders, each once (start first).
std::vector<idx::FolderNode> active_subtree(const std::vector<idx::FolderNode>& nodes,
                                            const std::string& start)
{
    std::unordered_map<std::string, std::vector<std::size_t>> children;
    std::optional<std::size_t> start_at;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // The start folder is taken even when inactive, and it is never entered as a child, so the
        // walk cannot come back to it.
        if (nodes[i].id == start)
            start_at = i;
        else if (nodes[i].active && !nodes[i].parent.empty())
            children[nodes[i].parent].push_back(i);
    }
    std::vector<idx::FolderNode> out;
    // When no row has the start id, a node made from the id alone takes its place, and folders
    // naming it as parent are still found.
    out.push_back(start_at ? nodes[*start_at] : idx::FolderNode{start, "", true});
    out.front().parent.clear(); // the top of this walk, whatever lies above it
    // Guards against parent cycles and repeated ids: a folder enters the result once, so the walk
    // ends.
    std::unordered_set<std::string> seen{start};
    // `out` is both result and queue. It grows during the loop, which is why the loop uses an
    // index and reads the size anew each time. With A and B below the start and C below A, the
    // order is start, A, B, C: a parent comes before its children.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto it = children.find(out[i].id);
        if (it == children.end())
            continue;
        for (const auto child : it->second)
            if (seen.insert(nodes[child].id).second)
                out.push_back(nodes[child]);
    }
    return out;
}

} // namespace

RebuildOutcome run_rebuild_counters(const IndexRef& index,
                                    const FolderId& root,
                                    const StopToken& stop,
                                    const RebuildCountersSink& sink,
                                    const Clock& clock)
{
    const auto progress = [&](int percent, const std::string& text) {
        if (sink.progress)
            sink.progress(percent, text);
    };
    const auto finish = [&](bool ok, std::string message) {
        // The sink must see the message before the next line moves it into the outcome.
        if (sink.finished)
            sink.finished(ok, message);
        return RebuildOutcome{ok, std::move(message)};
    };
    const std::string start = folder_or_root(root).value;
    try {
        auto opened = get_db_connection(index.db_path, kRebuildTimeoutSeconds);
        if (!opened.ok())
            return finish(false, "Errore rebuild contatori: " + opened.error().message);
        auto& db = **opened;
        // Checked before the transaction begins: an index without the needed columns is reported
        // as such, and nothing is written.
        const auto columns = FolderColumns::probe(db);
        const auto layout = idx::detect_counter_layout(db);
        if (!columns.child_folders_active_count || !columns.subtree_files_active_bytes ||
            !columns.subtree_files_active_count || !layout || !layout->usable())
            return finish(false, "Colonne contatori mancanti (migrazione non applicata).");

        // Read, computed and written in one write transaction: a move committed meanwhile cannot leave the
        // values written behind the rows, and a kill leaves the old counters or the new ones.
        bool stopped = false;
        const auto written =
            idx::sqlite_write_retry(db, "rebuild_counters", [&](storage::sqlite::Database& conn) {
                // Cleared on entry, so that a repeated attempt does not inherit the flag of an
                // earlier one. The other results are local to the body and are computed afresh.
                stopped = false;
                progress(2, "Caricamento albero cartelle…");
                const auto subtree = active_subtree(idx::read_folder_nodes(conn, *layout), start);

                progress(10, "Calcolo file diretti per cartella…");
                std::vector<std::string> ids;
                ids.reserve(subtree.size());
                for (const auto& node : subtree)
                    ids.push_back(node.id);
                const auto direct = ids.size() <= kPerFolderReadLimit
                                        ? idx::read_direct_totals_for(conn, *layout, ids)
                                        : idx::read_direct_totals(conn, *layout);

                progress(20, "Calcolo contatori subtree…");
                auto last = clock.steady_now();
                idx::WalkOptions options;
                // Returning false ends the computation without counters, which is handled below.
                // The stop request is tested before the time check, so cancelling does not wait
                // for the next progress interval.
                options.on_step = [&](std::size_t done, std::size_t total) {
                    if (stop.stop_requested())
                        return false;
                    const auto now = clock.steady_now();
                    if (now - last >= kRebuildProgressInterval) {
                        last = now;
                        // The walk covers the range from 20 to 90 percent: 50 of 200 steps give 20
                        // + 3500 / 200 = 37. max avoids a division by zero, and the cap of 95
                        // keeps the value below the 96 of the writing step.
                        const auto percent =
                            std::min<std::size_t>(95, 20 + done * 70 / std::max<std::size_t>(total, 1));
                        progress(static_cast<int>(percent),
                                 "Calcolo subtree… " + std::to_string(done) + "/" + std::to_string(total));
                    }
                    return true;
                };
                const auto counters = idx::compute_folder_counters(subtree, direct, options);
                // Tests the stop request once more, for one that came after the last step. This is
                // the last point at which a run can be cancelled; from here on the token is not
                // read.
                if (!counters || stop.stop_requested()) {
                    stopped = true;
                    throw storage::sqlite::TransactionAbort(
                        Error(ErrorCode::canceled, "Operazione annullata."));
                }

                progress(96, "Scrittura contatori su database…");
                std::vector<FolderId> above;
                // The start folder is left out, because its counters are written with the subtree.
                for (auto& id : idx::get_ancestors(conn, *layout, FolderId{start}))
                    if (id.value != start)
                        above.push_back(std::move(id));
                std::vector<idx::CounterWrite> writes;
                writes.reserve(subtree.size());
                // Counters and folders are matched by position, so `subtree` must keep its order
                // after the computation. Each write points into `counters`, which has to stay
                // alive until the writes are done.
                for (std::size_t i = 0; i < subtree.size(); ++i)
                    writes.push_back(
                        idx::CounterWrite{subtree[i].id, &(*counters)[i], idx::CounterColumns{}});
                // This failure comes back as a value, so it is turned into an exception here;
                // otherwise the ancestors would be recomputed over rows that were not written.
                if (auto done = idx::write_folder_counters(conn, *layout, "rebuild_counters", writes);
                    !done.ok())
                    throw storage::sqlite::TransactionAbort(done.error());
                // The ancestors last, from the values just written below them.
                idx::recompute_counters_for_folders_in_conn(conn, above);
            });
        // Tested before `written`, because a cancelled run also ends as an aborted transaction and
        // would otherwise be reported with the error prefix.
        if (stopped)
            return finish(false, "Operazione annullata.");
        if (!written.ok())
            return finish(false, "Errore rebuild contatori: " + written.error().message);
        progress(100, "Completato.");
        return finish(true, "Contatori ricostruiti correttamente.");
    } catch (const std::exception& e) {
        // Exceptions from opening, probing or writing become an ordinary failed outcome, so the
        // caller gets a message in these cases too.
        return finish(false, "Errore rebuild contatori: " + std::string(e.what()));
    }
}

RebuildOutcome run_rebuild_counters(const IndexRef& index,
                                    const FolderId& root,
                                    const StopToken& stop,
                                    const RebuildCountersSink& sink)
{
    // The clock only spaces out the progress messages; it has no influence on the counters.
    return run_rebuild_counters(index, root, stop, sink, system_clock());
}

} // namespace qv::file_manager
