#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QString>

#include "base/ids.h"
#include "file_manager/organiser/media_rename.h"
#include "pages/file_manager/workers/job_thread.h"
#include "pages/file_manager/workers/rename_job_setup.h"

namespace qv::pages::file_manager {

/// A media rename plan as the dialog receives it: the backend's plan, or its failure.
struct MediaRenamePreviewResult
{
    bool ok = true;
    std::string error;
    qv::file_manager::organiser::MediaRenamePreview preview;
};

/// A media rename as the page receives it: what was written, or the failure (nothing of the open batch).
struct MediaRenameRunResult
{
    bool ok = true;
    std::string error;
    qv::file_manager::organiser::MediaRenameApplyResult result;
};

/// The media rename plan of a folder tree on its own thread: progress, then finishedPreview exactly once
/// (a stop gives the plan so far with `canceled`). Destroying the object stops the run and waits for it.
/// Thread: its own; the signals arrive where they are connected (the GUI thread).
class PreviewMediaRenameThread final : public JobThread
{
    Q_OBJECT

public:
    PreviewMediaRenameThread(RenameJobSetup setup, FolderId folder, nlohmann::json settings, QObject* parent = nullptr);
    ~PreviewMediaRenameThread() override;
    Q_DISABLE_COPY_MOVE(PreviewMediaRenameThread)


Q_SIGNALS:
    void progress(int percent, const QString& text);
    void finishedPreview(const qv::pages::file_manager::MediaRenamePreviewResult& result);

protected:
    void run() override;

private:
    const RenameJobSetup m_setup;
    const FolderId m_folder;
    const nlohmann::json m_settings;
};

/// The media rename of the checked keys on its own thread: progress, then finishedRenaming exactly once
/// with the folder it ran on. Destroying the object stops the run and waits for it.
/// Thread: its own; the signals arrive where they are connected (the GUI thread).
class RenameMediaThread final : public JobThread
{
    Q_OBJECT

public:
    RenameMediaThread(RenameJobSetup setup,
                      FolderId folder,
                      nlohmann::json settings,
                      std::vector<std::string> keys,
                      QObject* parent = nullptr);
    ~RenameMediaThread() override;
    Q_DISABLE_COPY_MOVE(RenameMediaThread)


    [[nodiscard]] const FolderId& folder_id() const { return m_folder; }

Q_SIGNALS:
    void progress(int percent, const QString& text);
    void finishedRenaming(const QString& folder_id, const qv::pages::file_manager::MediaRenameRunResult& result);

protected:
    void run() override;

private:
    const RenameJobSetup m_setup;
    const FolderId m_folder;
    const nlohmann::json m_settings;
    const std::vector<std::string> m_keys;
};

} // namespace qv::pages::file_manager

Q_DECLARE_METATYPE(qv::pages::file_manager::MediaRenamePreviewResult)
Q_DECLARE_METATYPE(qv::pages::file_manager::MediaRenameRunResult)
