#pragma once

#include <memory>
#include <vector>

#include <QString>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>

#include "media/health/series_folder_duplicates.h"

namespace qv::media::inspector {
class InspectorRepository;
}

namespace qv::pages::health {

/// The Qt face of merging stored series-folder groups (media/health's run_series_folder_duplicate_apply),
/// one group after the other on its own thread: progress_changed before and after each, then finished_ok
/// with {results: [{key, result}], requested}, or failed on an unexpected error. Destroying the object
/// waits for it.
class SeriesFolderDuplicateApplyWorker final : public QThread
{
    Q_OBJECT

public:
    /// Tasks (`key`, `target_folder_id`, `target_name`) with an empty key are dropped.
    SeriesFolderDuplicateApplyWorker(std::shared_ptr<const media::inspector::InspectorRepository> repo,
                                     const QVariantList& tasks,
                                     QObject* parent = nullptr);
    ~SeriesFolderDuplicateApplyWorker() override;

    SeriesFolderDuplicateApplyWorker(const SeriesFolderDuplicateApplyWorker&) = delete;
    SeriesFolderDuplicateApplyWorker& operator=(const SeriesFolderDuplicateApplyWorker&) = delete;

    [[nodiscard]] const std::vector<media::health::FolderMergeTask>& tasks() const { return m_tasks; }

Q_SIGNALS:
    void progress_changed(int percent, const QString& text);
    void finished_ok(const QVariantMap& payload);
    void failed(const QString& message);

protected:
    void run() override;

private:
    const std::shared_ptr<const media::inspector::InspectorRepository> m_repo;
    std::vector<media::health::FolderMergeTask> m_tasks;
};

} // namespace qv::pages::health
