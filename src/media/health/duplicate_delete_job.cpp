/*
 * Removes a list of duplicate items one at a time, first moving their files to a trash batch
 * folder when asked, then deleting their catalogue entries. DuplicateDeleteJob::run holds a
 * process lock throughout and keeps one result record up to date, so a stop or a failure still
 * returns what was done and what remains. An error on one item is noted and the next item follows,
 * while an error outside the items fails the job. Pause and stop are atomic flags looked at
 * between items, so an item in progress is not cut short by them.
 */
#include "media/health/duplicate_delete_job.h"

#include <algorithm>
#include <thread>

#include "base/logging.h"
#include "base/process_lock.h"

namespace qv::media::health {

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

// A missing or non-numeric field counts as zero, so partial records can be added up without checks
// at the call.
std::int64_t count_of(const Record& r, const char* key)
{
    return r.contains(key) && r[key].is_number() ? r[key].get<std::int64_t>() : 0;
}

void append_texts(Record& into, const Record& from)
{
    if (!from.is_array())
        return;
    for (const auto& t : from)
        into.push_back(t);
}

// Both lists run in parallel by position. With ids 7, 9, 12 and the first and last done, the
// result is 9. Failed items are never marked done, so they stay listed for another attempt.
Record remaining_of(const std::vector<std::int64_t>& ids, const std::vector<bool>& done)
{
    Record out = Record::array();
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!done[i])
            out.push_back(ids[i]);
    return out;
}

} // namespace

DuplicateDeleteJob::DuplicateDeleteJob(DuplicateContext ctx,
                                       std::vector<std::int64_t> item_ids,
                                       bool delete_filesystem,
                                       std::string trash_folder_name)
    : m_ctx(std::move(ctx))
    , m_delete_filesystem(delete_filesystem)
    , m_trash_folder_name(delete_filesystem ? std::move(trash_folder_name) : std::string())
{
    // Zero ids are dropped here, so the requested count and the progress totals cover the
    // remaining ids only.
    for (const auto id : item_ids)
        if (id != 0)
            m_ids.push_back(id);
}

// Adds one item's trash result to the job's totals: 2 files so far and 1 more give 3. Messages are
// appended, so earlier ones are kept.
void DuplicateDeleteJob::merge_trash_result(Record& job, const Record& trash)
{
    for (const char* key : {"folders_trashed", "folders_already_trashed", "files_trashed"})
        job[key] = count_of(job, key) + count_of(trash, key);
    append_texts(job["errors"], trash.value("errors", Record::array()));
    append_texts(job["skipped"], trash.value("skipped", Record::array()));
}

// Sleeps in short steps so that a resume or a stop is noticed after at most about one step. A stop
// also ends the pause; otherwise a paused job could not be stopped. A given sleep function
// replaces the real one.
void DuplicateDeleteJob::wait_if_paused(const Sleep& sleep) const
{
    while (m_pause.load() && !m_stop.load()) {
        if (sleep)
            sleep(kPauseStep);
        else
            std::this_thread::sleep_for(kPauseStep);
    }
}

Record DuplicateDeleteJob::run(const ProgressSink& progress, const Sleep& sleep)
{
    std::vector<bool> done(m_ids.size(), false);
    // Filled completely before any work, so the record has the same fields however the job ends.
    Record result = Record::object();
    result["status"] = "completed";
    result["requested"] = static_cast<std::int64_t>(m_ids.size());
    result["processed"] = 0;
    result["remaining_ids"] = remaining_of(m_ids, done);
    result["delete_filesystem"] = m_delete_filesystem;
    result["trash_folder_name"] = m_trash_folder_name;
    result["trash_folder_id"] = "";
    result["catalog_deleted"] = 0;
    result["folders_trashed"] = 0;
    result["folders_already_trashed"] = 0;
    result["files_trashed"] = 0;
    result["errors"] = Record::array();
    result["skipped"] = Record::array();
    const auto emit = [&](const Record& payload) {
        if (progress)
            progress(payload);
    };
    // Stays empty until a batch folder exists, which tells both endings below whether there is one
    // to finalize. It is declared outside the try so that the handler can see it.
    std::string batch;
    std::unique_ptr<ProcessLock> lock; // held to the end, the batch's finalizing included
    try {
        // One job at a time: a second one would take the first one's open batch for a left-over.
        lock = try_process_lock(duplicate_delete_lock_path(m_ctx.media));
        if (!lock)
            throw std::runtime_error("C'e' gia' una eliminazione doppioni in corso.");
        if (m_delete_filesystem) {
            // Left-over batches are finalized before the new folder is created, so this job's own
            // batch cannot be mistaken for one of them. Their errors are reported but do not stop
            // the job.
            const auto recovered = finalize_interrupted_trash_batches(m_ctx, true);
            for (const auto& e : recovered.errors)
                result["errors"].push_back(e);
            auto made = create_duplicate_trash_batch_folder(m_ctx, m_trash_folder_name);
            if (!made.ok())
                throw std::runtime_error(made.error().message);
            batch = *made;
            result["trash_folder_id"] = batch;
        }
        std::int64_t processed = 0;
        for (std::size_t i = 0; i < m_ids.size(); ++i) {
            // The pause comes before the stop check, because a stop is one of the ways out of the
            // pause.
            wait_if_paused(sleep);
            if (m_stop.load()) {
                result["status"] = "stopped";
                break;
            }
            const std::int64_t id = m_ids[i];
            // An inner handler for each item: the exception ends this item and the loop goes on.
            try {
                if (m_delete_filesystem) {
                    // Files go first. If this call fails, the exception skips the catalogue
                    // deletion, so the item keeps its entry and can be tried again.
                    auto trashed = trash_duplicate_item_ids(m_ctx, {id}, true, batch, false);
                    if (!trashed.ok())
                        throw std::runtime_error(trashed.error().message);
                    merge_trash_result(result, *trashed);
                }
                auto removed = delete_duplicate_catalog_item_ids(m_ctx, {id});
                if (!removed.ok())
                    throw std::runtime_error(removed.error().message);
                result["catalog_deleted"] =
                    count_of(result, "catalog_deleted") + count_of(*removed, "deleted");
                // Marked only after every requested step succeeded, and before remaining_ids is
                // rebuilt from the marks.
                done[i] = true;
                ++processed;
                result["processed"] = processed;
                result["remaining_ids"] = remaining_of(m_ids, done);
                Record payload = Record::object();
                payload["current"] = processed;
                payload["total"] = static_cast<std::int64_t>(m_ids.size());
                payload["item_id"] = id;
                payload["delete_filesystem"] = m_delete_filesystem;
                for (const char* key :
                     {"catalog_deleted", "folders_trashed", "folders_already_trashed", "files_trashed"})
                    payload[key] = count_of(result, key);
                emit(payload);
            } catch (const std::exception& e) {
                result["errors"].push_back("Item " + std::to_string(id) + ": " + e.what());
                Record payload = Record::object();
                // Gives the position reached in the list, so a failure on the second of three
                // items reports 2 of 3 even though fewer items were completed.
                payload["current"] = std::max<std::int64_t>(processed, static_cast<std::int64_t>(i) + 1);
                payload["total"] = static_cast<std::int64_t>(m_ids.size());
                payload["item_id"] = id;
                payload["error"] = e.what();
                emit(payload);
            }
        }
        // A stop raised during the last item finds no further loop check, so it is picked up here.
        if (m_stop.load())
            result["status"] = "stopped";
        // A stopped job finalizes its batch too, since items trashed before the stop are already
        // in it. A failure here adds an error and leaves the status unchanged.
        if (!batch.empty()) {
            auto fin = finalize_duplicate_trash_batch_folder(m_ctx, batch);
            if (!fin.ok())
                result["errors"].push_back("Cestino batch " + batch + ": " + fin.error().message);
        }
    } catch (const std::exception& e) {
        // Reached when the lock is taken or the batch folder cannot be made, among others. A batch
        // that was already created is still finalized, with the lock held until the function
        // returns.
        logger()->error("Eliminazione doppioni fallita: {}", e.what());
        result["status"] = "failed";
        result["errors"].push_back(e.what());
        if (!batch.empty()) {
            auto fin = finalize_duplicate_trash_batch_folder(m_ctx, batch);
            if (!fin.ok())
                result["errors"].push_back("Cestino batch " + batch + ": " + fin.error().message);
        }
    }
    return result;
}

} // namespace qv::media::health
