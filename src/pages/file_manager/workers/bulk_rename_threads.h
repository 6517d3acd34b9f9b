#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QString>

#include "file_manager/organiser/bulk_rename.h"
#include "pages/file_manager/workers/job_thread.h"
#include "pages/file_manager/workers/rename_job_setup.h"

namespace qv::pages::file_manager {

/// A bulk rename preview as the dialog receives it: the backend's preview, or its failure.
struct BulkRenamePreviewResult
{
    bool ok = true;
    std::string error;
    qv::file_manager::organiser::BulkRenamePreview preview;
};

/// The bulk rename preview on its own thread: progress while it runs, rowPreview for each unit as it is
/// computed (with the units so far and their number), then finishedPreview exactly once, also after a
/// stop (the preview then says `canceled`). Destroying the object stops the run and waits for it.
/// Thread: its own; the signals arrive where they are connected (the GUI thread).
class PreviewBulkRenameThread final : public JobThread
{
    Q_OBJECT

public:
    PreviewBulkRenameThread(RenameJobSetup setup,
                            std::vector<qv::file_manager::organiser::BulkRenameSelection> selected,
                            nlohmann::json settings,
                            QObject* parent = nullptr);
    ~PreviewBulkRenameThread() override;
    Q_DISABLE_COPY_MOVE(PreviewBulkRenameThread)


Q_SIGNALS:
    void progress(int percent, const QString& text);
    void rowPreview(const qv::file_manager::organiser::BulkRenameAction& action, int done, int total);
    void finishedPreview(const qv::pages::file_manager::BulkRenamePreviewResult& result);

protected:
    void run() override;

private:
    const RenameJobSetup m_setup;
    const std::vector<qv::file_manager::organiser::BulkRenameSelection> m_selected;
    const nlohmann::json m_settings;
};

/// The bulk rename apply of the checked keys on its own thread: progress while it runs, then
/// finishedBulkRenaming exactly once with the backend's result (a failure: `ok` false with its `error`;
/// what was committed before it is counted). Destroying the object stops the run and waits for it.
/// Thread: its own; the signals arrive where they are connected (the GUI thread).
class BulkRenameThread final : public JobThread
{
    Q_OBJECT

public:
    BulkRenameThread(RenameJobSetup setup,
                     std::vector<qv::file_manager::organiser::BulkRenameSelection> selected,
                     nlohmann::json settings,
                     std::vector<std::string> keys,
                     QObject* parent = nullptr);
    ~BulkRenameThread() override;
    Q_DISABLE_COPY_MOVE(BulkRenameThread)


Q_SIGNALS:
    void progress(int percent, const QString& text);
    void finishedBulkRenaming(const qv::file_manager::organiser::BulkRenameApplyResult& result);

protected:
    void run() override;

private:
    const RenameJobSetup m_setup;
    const std::vector<qv::file_manager::organiser::BulkRenameSelection> m_selected;
    const nlohmann::json m_settings;
    const std::vector<std::string> m_keys;
};

} // namespace qv::pages::file_manager

Q_DECLARE_METATYPE(qv::file_manager::organiser::BulkRenameAction)
Q_DECLARE_METATYPE(qv::file_manager::organiser::BulkRenameApplyResult)
Q_DECLARE_METATYPE(qv::pages::file_manager::BulkRenamePreviewResult)
