/*
 * Lists the empty folders below a folder and deletes a given set of them, each as a pool job that
 * goes through FileManagerBackendAdapter. Inputs are copied into the job, and the outcome is
 * emitted from its GUI step together with an error text. Neither job reports progress or looks at
 * the interruption flag, so once its body has begun it runs to its end. An exception clears the
 * result and leaves its message as the error.
 */
#include "pages/file_manager/workers/empty_folder_workers.h"

#include <exception>
#include <utility>

#include "pages/file_manager/backend_adapter.h"

namespace qv::pages::file_manager {

namespace fm = qv::file_manager;

EmptyFolderScanWorker::EmptyFolderScanWorker(IndexSource index,
                                             std::string folder_id,
                                             fm::Translations translations,
                                             std::shared_ptr<WorkerPool> pool,
                                             QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
    , m_folder(std::move(folder_id))
    , m_translations(std::move(translations))
{}

bool EmptyFolderScanWorker::start()
{
    return start_job([this, index = m_index, folder = m_folder, translations = m_translations](
                         const std::atomic<bool>&) -> GuiStep {
        std::vector<fm::EmptyFolder> folders;
        std::string error;
        // Starts as the folder's id, which stays when the path can't be read. For folder "42" with
        // a failed lookup the signal carries "42", and the listing below still goes ahead without
        // an error.
        std::string path = folder;
        try {
            const FileManagerBackendAdapter adapter(index);
            if (auto read = adapter.get_folder_navigation_path(folder, translations); read.ok())
                path = *read;
            auto listed = adapter.list_empty_folders(folder);
            // Only a failed listing counts as an error here. An empty `folders` with an empty
            // `error` means that there was nothing to list.
            if (listed.ok())
                folders = std::move(listed).value();
            else
                error = listed.error().message;
        } catch (const std::exception& e) {
            folders.clear();
            error = e.what();
        }
        // The texts become QStrings while the step is being built, so the GUI step has only to
        // emit.
        return [this,
                folders = std::move(folders),
                error = QString::fromStdString(error),
                path = QString::fromStdString(path)] { Q_EMIT finished_result(folders, error, path); };
    });
}

EmptyFolderDeleteWorker::EmptyFolderDeleteWorker(IndexSource index,
                                                 std::string folder_id,
                                                 std::vector<std::string> folder_ids,
                                                 std::shared_ptr<WorkerPool> pool,
                                                 QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
    , m_folder(std::move(folder_id))
    , m_ids(std::move(folder_ids))
{}

bool EmptyFolderDeleteWorker::start()
{
    return start_job(
        [this, index = m_index, folder = m_folder, ids = m_ids](const std::atomic<bool>&) -> GuiStep {
            fm::EmptyFoldersDeletion result;
            std::string error;
            try {
                // The backend's answer is passed on as it comes, without a check here. `error` is
                // filled only by an exception, so a receiver has to look at both arguments.
                result = FileManagerBackendAdapter(index).delete_empty_folders(folder, ids);
            } catch (const std::exception& e) {
                // Back to the defaults, so that the error does not travel with a half-filled
                // result.
                result = {};
                error = e.what();
            }
            return [this, result = std::move(result), error = QString::fromStdString(error)] {
                Q_EMIT finished_result(result, error);
            };
        });
}

} // namespace qv::pages::file_manager
