#pragma once

#include <set>
#include <string>

#include <QString>

#include "base/ids.h"
#include "base/stop_token.h"
#include "pages/file_manager/page_data.h"
#include "pages/file_manager/workers/job_thread.h"

namespace qv::pages::file_manager {

/// A sort of one folder on its own thread: progress, then finishedSorting exactly once with the folder,
/// whether the run succeeded and its error. A stopped or failed run keeps what it committed. Destroying
/// the object stops the run and waits for it. Thread: its own; the signals arrive where they are
/// connected (the GUI thread).
class SortThread : public JobThread
{
    Q_OBJECT

public:
    Q_DISABLE_COPY_MOVE(SortThread)

Q_SIGNALS:
    void progress(int percent, const QString& text);
    void finishedSorting(const QString& folder_id, bool ok, const QString& error);

protected:
    SortThread(IndexSource index, FolderId folder, const char* name, QObject* parent);

    /// The backend job over the index: its error, or empty.
    [[nodiscard]] virtual std::string sort(const qv::file_manager::IndexRef& index, Progress& progress) = 0;

    [[nodiscard]] const FolderId& folder() const { return m_folder; }

private:
    void run() final;

    const IndexSource m_index;
    const FolderId m_folder;
    const char* const m_name;
};

/// "Ordina file per estensione".
class SortFilesThread final : public SortThread
{
    Q_OBJECT

public:
    SortFilesThread(IndexSource index, FolderId folder, QObject* parent = nullptr);
    ~SortFilesThread() override;
    Q_DISABLE_COPY_MOVE(SortFilesThread)

private:
    std::string sort(const qv::file_manager::IndexRef& index, Progress& progress) override;
};

/// "Ordina Emby/Jellyfin" of the checked keys.
class SortFilesEmbyThread final : public SortThread
{
    Q_OBJECT

public:
    SortFilesEmbyThread(IndexSource index,
                        FolderId folder,
                        std::string media_type,
                        std::string preset,
                        std::set<std::string> keys,
                        QObject* parent = nullptr);
    ~SortFilesEmbyThread() override;
    Q_DISABLE_COPY_MOVE(SortFilesEmbyThread)

private:
    std::string sort(const qv::file_manager::IndexRef& index, Progress& progress) override;

    const std::string m_media_type;
    const std::string m_preset;
    const std::set<std::string> m_keys;
};

} // namespace qv::pages::file_manager
