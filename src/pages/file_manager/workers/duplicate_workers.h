#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <QString>

#include "file_manager/duplicates.h"
#include "file_manager/navigation.h"
#include "pages/file_manager/page_data.h"
#include "pages/file_manager/workers/pool_worker.h"

namespace qv::pages::file_manager {

/// How a duplicate scan ended, beside its entries.
struct DuplicateScanMeta
{
    bool canceled = false;
    std::int64_t ms = 0;
    bool backend = true; // the entries are the backend's search
    std::string error;   // set after a failure
    /// The navigation path of every folder an entry lies in, for the selector.
    std::map<std::string, std::string> folder_paths;
};

/// The backend's duplicate search below a folder on the page's pool: progress(-1, text), then
/// finished_result(entries, meta) exactly once. An interruption asked for before the search ends it
/// canceled with no entries; one asked for while it runs drops its answer as canceled.
class DuplicateScanWorker final : public PoolWorker
{
    Q_OBJECT

public:
    DuplicateScanWorker(IndexSource index,
                        std::string folder_id,
                        qv::file_manager::Translations translations,
                        std::shared_ptr<WorkerPool> pool,
                        QObject* parent);
    bool start();

Q_SIGNALS:
    void progress(int percent, const QString& message);
    void finished_result(const std::vector<qv::file_manager::DuplicateEntry>& entries,
                         const qv::pages::file_manager::DuplicateScanMeta& meta);

private:
    const IndexSource m_index;
    const std::string m_folder;
    const qv::file_manager::Translations m_translations;
};

/// One ticked copy, as the selector listed it.
struct DuplicateDeleteEntry
{
    std::string channel_id;
    std::string message_id;
    std::string file_name;
};

struct DuplicateDeleteResult
{
    bool ok = false;
    std::int64_t deleted = 0; // rows moved to the trash
    std::int64_t selected_count = 0;
    std::int64_t ms = 0;
    std::string error;
};

/// Moves the ticked copies to the trash (a multi-part set whole) on the page's pool, so that the channel
/// clean-up may later delete their messages: progress(done, total, text), then finished_result once.
class DuplicateDeleteWorker final : public PoolWorker
{
    Q_OBJECT

public:
    DuplicateDeleteWorker(IndexSource index,
                          std::vector<DuplicateDeleteEntry> entries,
                          std::shared_ptr<WorkerPool> pool,
                          QObject* parent);
    bool start();

Q_SIGNALS:
    void progress(qint64 done, qint64 total, const QString& message);
    void finished_result(const qv::pages::file_manager::DuplicateDeleteResult& result);

private:
    const IndexSource m_index;
    const std::vector<DuplicateDeleteEntry> m_entries;
};

} // namespace qv::pages::file_manager
