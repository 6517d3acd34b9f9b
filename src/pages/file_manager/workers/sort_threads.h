#pragma once

#include <set>
#include <string>

#include <QString>
#include <QThread>

#include "base/ids.h"
#include "base/stop_token.h"
#include "pages/file_manager/page_data.h"

namespace qv::pages::file_manager {

/// "Ordina file per estensione" on its own thread: progress, then finishedSorting exactly once with the
/// folder, whether the run succeeded and its error. A stopped or failed run keeps what it moved.
/// Destroying the object stops the run and waits for it. Thread: its own; the signals arrive where they
/// are connected (the GUI thread).
class SortFilesThread final : public QThread
{
    Q_OBJECT

public:
    SortFilesThread(IndexSource index, FolderId folder, QObject* parent = nullptr);
    ~SortFilesThread() override;
    Q_DISABLE_COPY_MOVE(SortFilesThread)

    void stop();

Q_SIGNALS:
    void progress(int percent, const QString& text);
    void finishedSorting(const QString& folder_id, bool ok, const QString& error);

protected:
    void run() override;

private:
    const IndexSource m_index;
    const FolderId m_folder;
    StopSource m_stop;
};

/// "Ordina Emby/Jellyfin" of the checked keys on its own thread, with the same signals as SortFilesThread;
/// the batches committed before a stop or an error stay.
class SortFilesEmbyThread final : public QThread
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

    void stop();

Q_SIGNALS:
    void progress(int percent, const QString& text);
    void finishedSorting(const QString& folder_id, bool ok, const QString& error);

protected:
    void run() override;

private:
    const IndexSource m_index;
    const FolderId m_folder;
    const std::string m_media_type;
    const std::string m_preset;
    const std::set<std::string> m_keys;
    StopSource m_stop;
};

} // namespace qv::pages::file_manager
