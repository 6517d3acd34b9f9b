/*
 * Reads folder rows, file rows or both through a backend adapter and packs them, with the cursors
 * for the next page, into one result. The worker runs that read on a pool thread, then stores the
 * result in itself on the GUI thread and emits it. The request's generation and start time are
 * copied through unchanged, so a receiver can match a result to its request.
 */
#include "pages/file_manager/workers/initial_folder_content_worker.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace qv::pages::file_manager {

namespace {

std::int64_t ms_since(PerfClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(PerfClock::now() - start).count();
}

} // namespace

FolderContentResult read_folder_content(const FileManagerBackendAdapter& adapter,
                                        const FolderContentRequest& request,
                                        const std::atomic<bool>& stop)
{
    const auto begun = PerfClock::now();
    FolderContentResult out;
    // An empty id means the root, and the result carries the id actually read.
    out.folder_id = request.folder_id.empty() ? std::string(kRootId) : request.folder_id;
    out.generation = request.generation;
    out.started = request.started;
    out.read_folders = request.read_folders;
    out.read_files = request.read_files;
    // A limit of 0 or -1 becomes the default, while 1 is kept. The result holds the limit in
    // effect, not the one asked for.
    out.folder_limit = request.folder_limit > 0 ? request.folder_limit : CHUNK_SIZE_FOLDERS;
    out.file_limit = request.file_limit > 0 ? request.file_limit : INITIAL_LOAD;
    // The flag is looked at only here: an interruption after this point lets both reads run to
    // their end.
    if (stop.load()) {
        out.skipped = true;
        out.error = "lettura annullata";
        return out;
    }
    try {
        if (request.read_folders) {
            auto folders = adapter.list_folders(out.folder_id,
                                                request.folder_sort,
                                                out.folder_limit,
                                                request.folder_cursor,
                                                request.recursive_totals);
            // Thrown so that a refused list and an exception from the adapter share the one
            // failure path below.
            if (!folders.ok())
                throw std::runtime_error(folders.error().message);
            out.folders = std::move(folders->rows);
            out.folder_cursor = std::move(folders->next_cursor);
        }
        if (request.read_files) {
            auto files =
                adapter.list_files(out.folder_id, request.file_sort, out.file_limit, request.file_cursor);
            if (!files.ok())
                throw std::runtime_error(files.error().message);
            out.files = std::move(files->rows);
            out.file_cursor = std::move(files->next_cursor);
        }
        out.ok = true;
    } catch (const std::exception& e) {
        // Folders may already be stored when the file read fails. Clearing everything keeps a
        // failed result from passing for half a page.
        out.ok = false;
        out.error = e.what();
        out.folders.clear();
        out.files.clear();
        out.folder_cursor.reset();
        out.file_cursor.reset();
    }
    out.elapsed_ms = ms_since(begun);
    return out;
}

InitialFolderContentWorker::InitialFolderContentWorker(FolderContentRequest request,
                                                       IndexSource index,
                                                       std::shared_ptr<WorkerPool> pool,
                                                       QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_request(std::move(request))
    , m_index(std::move(index))
{}

bool InitialFolderContentWorker::start()
{
    return start_job([this, request = m_request, index = m_index](const std::atomic<bool>& stop) -> GuiStep {
        // Built inside the job, so no adapter is shared between threads.
        const FileManagerBackendAdapter adapter(index);
        auto result = read_folder_content(adapter, request, stop);
        // Without mutable the captured result would be const and the move below would copy all the
        // rows.
        return [this, result = std::move(result)]() mutable {
            // Stored before the signal, so a directly connected slot can already call
            // take_result(). The signal refers to this same member, so slots called after such a
            // take see a moved-from result.
            m_result = std::move(result);
            Q_EMIT finished_result(m_result);
        };
    });
}

} // namespace qv::pages::file_manager
