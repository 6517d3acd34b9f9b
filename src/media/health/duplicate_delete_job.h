#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/health/tmdb_duplicates.h"

// The delete job of the TMDB duplicate cleaner: the chosen copies one after the other, each moved into the
// job's trash batch folder (when asked) and then removed from the catalogue, with pause and stop between
// items, a progress record after each and one result at the end. A batch an interrupted job left open is
// trashed first; the job's own batch folder is trashed at the end whatever the status. One job at a time
// over a media database (a lock file beside it). Thread: the job runs on the caller's thread; the pause
// and stop requests may come from any thread.
namespace qv::media::health {

class DuplicateDeleteJob final
{
public:
    using ProgressSink = std::function<void(const Record&)>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    static constexpr std::chrono::milliseconds kPauseStep{180};

    /// Zero ids are dropped; `trash_folder_name` is ignored without `delete_filesystem`.
    DuplicateDeleteJob(DuplicateContext ctx,
                       std::vector<std::int64_t> item_ids,
                       bool delete_filesystem,
                       std::string trash_folder_name = {});

    void request_pause() { m_pause.store(true); }

    void request_resume() { m_pause.store(false); }

    void request_stop()
    {
        m_stop.store(true);
        m_pause.store(false);
    }

    [[nodiscard]] bool pause_requested() const { return m_pause.load(); }

    [[nodiscard]] bool stop_requested() const { return m_stop.load(); }

    /// The job result (`status`, `requested`, `processed`, `remaining_ids`, ...). `sleep` waits the pause
    /// steps (empty: the thread sleeps). Never throws.
    [[nodiscard]] Record run(const ProgressSink& progress = {}, const Sleep& sleep = {});

    /// Adds a trash result's counters to a job result and appends its errors and notes.
    static void merge_trash_result(Record& job, const Record& trash);

private:
    void wait_if_paused(const Sleep& sleep) const;

    DuplicateContext m_ctx;
    std::vector<std::int64_t> m_ids;
    bool m_delete_filesystem = false;
    std::string m_trash_folder_name;
    std::atomic<bool> m_pause{false};
    std::atomic<bool> m_stop{false};
};

} // namespace qv::media::health
