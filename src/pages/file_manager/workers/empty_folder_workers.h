#pragma once

#include <string>
#include <vector>

#include <QString>

#include "file_manager/deletes.h"
#include "file_manager/navigation.h"
#include "pages/file_manager/page_data.h"
#include "pages/file_manager/workers/pool_worker.h"

namespace qv::pages::file_manager {

/// The top-most empty folders below a folder on the page's pool (at most 10000), with the folder's
/// navigation path (its id when that cannot be read): finished_result(folders, error, path) exactly once.
class EmptyFolderScanWorker final : public PoolWorker
{
    Q_OBJECT

public:
    EmptyFolderScanWorker(IndexSource index,
                          std::string folder_id,
                          qv::file_manager::Translations translations,
                          std::shared_ptr<WorkerPool> pool,
                          QObject* parent);
    bool start();

Q_SIGNALS:
    void finished_result(const std::vector<qv::file_manager::EmptyFolder>& folders,
                         const QString& error,
                         const QString& folder_path);

private:
    const IndexSource m_index;
    const std::string m_folder;
    const qv::file_manager::Translations m_translations;
};

/// Deletes those of the checked folders still empty below the folder, on the page's pool:
/// finished_result(summary, error) exactly once. The list is never read as "all".
class EmptyFolderDeleteWorker final : public PoolWorker
{
    Q_OBJECT

public:
    EmptyFolderDeleteWorker(IndexSource index,
                            std::string folder_id,
                            std::vector<std::string> folder_ids,
                            std::shared_ptr<WorkerPool> pool,
                            QObject* parent);
    bool start();

Q_SIGNALS:
    void finished_result(const qv::file_manager::EmptyFoldersDeletion& result, const QString& error);

private:
    const IndexSource m_index;
    const std::string m_folder;
    const std::vector<std::string> m_ids;
};

} // namespace qv::pages::file_manager
