#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMetaType>
#include <QString>

#include "pages/file_manager/backend_adapter.h"
#include "pages/file_manager/workers/pool_worker.h"

namespace qv::pages::file_manager {

using PerfClock = std::chrono::steady_clock;

/// One read of a folder's content: the first page of both lists, or the next page of one of them.
struct FolderContentRequest
{
    std::string folder_id = kRootId;
    FolderSort folder_sort;
    FileSort file_sort;
    bool recursive_totals = true;
    int folder_limit = CHUNK_SIZE_FOLDERS; // 0: 500
    int file_limit = INITIAL_LOAD;         // 0: 500
    bool read_folders = true;
    bool read_files = true;
    std::optional<std::string> folder_cursor; // where each list goes on (none: from the first row)
    std::optional<std::string> file_cursor;
    std::uint64_t generation = 0;
    PerfClock::time_point started{};
};

struct FolderContentResult
{
    bool ok = false;
    bool skipped = false; // interrupted before it read anything
    std::string folder_id;
    std::vector<FolderRow> folders;
    std::vector<FileRow> files;
    std::optional<std::string> folder_cursor; // none: that list is complete (or was not read)
    std::optional<std::string> file_cursor;
    bool read_folders = false;
    bool read_files = false;
    std::string error;
    std::int64_t elapsed_ms = 0;
    std::uint64_t generation = 0;
    PerfClock::time_point started{};
    int folder_limit = 0;
    int file_limit = 0;
};

/// Reads what `request` asks with `adapter`; a failure of either list is the failed result with its text.
[[nodiscard]] FolderContentResult read_folder_content(const FileManagerBackendAdapter& adapter,
                                                      const FolderContentRequest& request,
                                                      const std::atomic<bool>& stop);

/// The first page of child folders and files of the folder being opened, read on the pool with an adapter
/// of its own; finished_result comes exactly once (after an interruption too, marked skipped). The label
/// ("iniziale", "cartella") travels with the worker for the page's log lines.
class InitialFolderContentWorker final : public PoolWorker
{
    Q_OBJECT

public:
    InitialFolderContentWorker(FolderContentRequest request,
                               IndexSource index,
                               std::shared_ptr<WorkerPool> pool,
                               QObject* parent);

    [[nodiscard]] const FolderContentRequest& request() const { return m_request; }

    void set_label(const QString& label) { m_label = label; }

    [[nodiscard]] const QString& label() const { return m_label; }

    /// False when the pool refused it.
    bool start();

    /// The result finished_result carries, moved out: a slot that keeps its rows takes them without a copy
    /// (the GUI thread would otherwise copy a whole page).
    [[nodiscard]] FolderContentResult take_result() { return std::move(m_result); }

Q_SIGNALS:
    void finished_result(const qv::pages::file_manager::FolderContentResult& result);

private:
    const FolderContentRequest m_request;
    const IndexSource m_index;
    FolderContentResult m_result; // from the end of the read until taken
    QString m_label = QStringLiteral("cartella");
};

} // namespace qv::pages::file_manager

Q_DECLARE_METATYPE(qv::pages::file_manager::FolderContentResult)
