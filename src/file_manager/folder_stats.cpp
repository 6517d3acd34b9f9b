/*
 * Counts in two phases over one growing list of folder ids: the first walks down from the start
 * folder and appends what it finds, the second sums the files whose parent is on the finished
 * list. Both send the ids in batches, check the stop token before each batch and offer a partial
 * result after it. run_folder_stats wraps the walk and turns a stop or a std::exception into a
 * result, so those outcomes reach the caller and stats_done as data.
 */
#include "file_manager/folder_stats.h"

#include <unordered_set>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "file_manager/schema_probe.h"

namespace qv::file_manager {

namespace {

// Not derived from std::exception, so a stop raised in the middle of either phase reaches its own
// catch clause and is not reported as an error.
struct Canceled
{
};

class StatsRun
{
public:
    StatsRun(const FolderId& root, const StopToken& stop, const FolderStatsSink& sink, const Clock& clock)
        : m_stop(stop)
        , m_sink(sink)
        , m_clock(clock)
        , m_start(clock.steady_now())
        , m_last_partial(m_start)
    {
        m_stats.root = root.value;
    }

    FolderStats run(storage::sqlite::Database& db)
    {
        // `all` is queue and result at once: ids before `next` have been asked for their children,
        // ids behind it wait. `seen` starts with the root, so a loop in the parent links adds
        // nothing twice and the walk ends.
        std::vector<std::string> all{m_stats.root};
        std::unordered_set<std::string> seen{m_stats.root};
        m_stats.phase = "folders";
        for (std::size_t next = 0; next < all.size();) {
            check_stop();
            // With 1300 ids waiting and no new ones found, the batches are 600, 600 and 100.
            const std::size_t end = std::min(all.size(), next + kStatsFolderBatch);
            SQLite::Statement query(db,
                                    "SELECT CAST(id AS TEXT) FROM folders WHERE status = 'active' AND"
                                    " parent_folders IN (" +
                                        storage::sqlite::placeholders(end - next) + ")");
            for (std::size_t i = next; i < end; ++i)
                query.bind(static_cast<int>(i - next + 1), all[i]);
            // Positions are kept instead of iterators because the push_back below may move the
            // whole vector.
            next = end;
            while (query.executeStep()) {
                auto id = query.getColumn(0).getString();
                if (seen.insert(id).second)
                    all.push_back(std::move(id));
            }
            m_stats.folders_total = static_cast<std::int64_t>(all.size()) - 1;
            maybe_partial();
        }

        // An index without the `peso` column still gets its files counted; the bytes then stay 0.
        const bool peso = FileColumns::probe(db).peso;
        m_stats.phase = "files";
        m_stats.files_total = 0;
        m_stats.bytes_total = 0;
        for (std::size_t next = 0; next < all.size();) {
            check_stop();
            const std::size_t end = std::min(all.size(), next + kStatsFileBatch);
            SQLite::Statement query(db,
                                    std::string("SELECT COUNT(*), ") +
                                        (peso ? "CAST(COALESCE(SUM(peso), 0) AS INTEGER)" : "0") +
                                        " FROM files WHERE status = 'active' AND parent_id IN (" +
                                        storage::sqlite::placeholders(end - next) + ")");
            for (std::size_t i = next; i < end; ++i)
                query.bind(static_cast<int>(i - next + 1), all[i]);
            next = end;
            // An aggregate without GROUP BY yields one row even when nothing matches, so the
            // step's result needs no check.
            query.executeStep();
            *m_stats.files_total += query.getColumn(0).getInt64();
            *m_stats.bytes_total += query.getColumn(1).getInt64();
            maybe_partial();
        }
        m_stats.ok = true;
        m_stats.phase = "done";
        m_stats.elapsed_ms = elapsed();
        return m_stats;
    }

private:
    void check_stop() const
    {
        if (m_stop.stop_requested())
            throw Canceled{};
    }

    std::int64_t elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.steady_now() - m_start).count();
    }

    // The interval runs from the last partial sent: batches ending at 500, 1300 and 2400 ms give
    // one partial, at 1300.
    void maybe_partial()
    {
        const auto now = m_clock.steady_now();
        if (now - m_last_partial < kStatsPartialInterval)
            return;
        m_last_partial = now;
        m_stats.ok = true;
        m_stats.elapsed_ms = elapsed();
        if (m_sink.stats_partial)
            m_sink.stats_partial(m_stats);
    }

    // References to the caller's arguments: the object must not outlive the call that builds it.
    const StopToken& m_stop;
    const FolderStatsSink& m_sink;
    const Clock& m_clock;
    const std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last_partial;
    FolderStats m_stats;
};

} // namespace

FolderStats run_folder_stats(const IndexRef& index,
                             const FolderId& root,
                             const StopToken& stop,
                             const FolderStatsSink& sink,
                             const Clock& clock)
{
    FolderStats done;
    done.root = root.value;
    if (root.value.empty()) {
        done.error = "no_root";
    } else {
        try {
            auto db = get_db_connection(index.db_path);
            if (!db.ok())
                throw std::runtime_error(db.error().message);
            done = StatsRun(root, stop, sink, clock).run(**db);
        } catch (const Canceled&) {
            // A stopped run reports no counts, even if partial results have already gone out.
            done = FolderStats{};
            done.root = root.value;
            done.canceled = true;
        } catch (const std::exception& e) {
            done = FolderStats{};
            done.root = root.value;
            done.error = e.what();
        }
    }
    if (sink.stats_done)
        sink.stats_done(done);
    return done;
}

FolderStats run_folder_stats(const IndexRef& index,
                             const FolderId& root,
                             const StopToken& stop,
                             const FolderStatsSink& sink)
{
    return run_folder_stats(index, root, stop, sink, system_clock());
}

} // namespace qv::file_manager
