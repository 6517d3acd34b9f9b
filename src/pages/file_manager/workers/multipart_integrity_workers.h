#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QString>

#include "file_manager/integrity.h"
#include "pages/file_manager/page_data.h"
#include "pages/file_manager/workers/pool_worker.h"

namespace qv::pages::file_manager {

/// The multi-part integrity scan of a folder and its subfolders on the page's pool: finished_result(the
/// report, ok, error text) exactly once; a failure gives an empty report, false and its text.
class MultipartIntegrityWorker final : public PoolWorker
{
    Q_OBJECT

public:
    MultipartIntegrityWorker(IndexSource index,
                             std::string folder_id,
                             std::shared_ptr<WorkerPool> pool,
                             QObject* parent);
    bool start();

Q_SIGNALS:
    void finished_result(const qv::file_manager::IntegrityReport& report, bool ok, const QString& error);

private:
    const IndexSource m_index;
    const std::string m_folder;
};

/// The cleanup of the chosen index-only copies (row ids) and orphan parts (pairs) on the page's pool:
/// finished_result(ok, the backend's counts, error text) exactly once.
class MultipartIntegrityCleanupWorker final : public PoolWorker
{
    Q_OBJECT

public:
    MultipartIntegrityCleanupWorker(IndexSource index,
                                    std::vector<std::int64_t> duplicate_rowids,
                                    std::vector<qv::storage::index::FilePair> orphan_file_ids,
                                    std::shared_ptr<WorkerPool> pool,
                                    QObject* parent);
    bool start();

Q_SIGNALS:
    void finished_result(bool ok, const qv::file_manager::IntegrityCleanup& result, const QString& error);

private:
    const IndexSource m_index;
    const std::vector<std::int64_t> m_rowids;
    const std::vector<qv::storage::index::FilePair> m_orphans;
};

} // namespace qv::pages::file_manager
