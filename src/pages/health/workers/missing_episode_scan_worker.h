#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QString>
#include <QThread>
#include <QVariantMap>

namespace qv::media::inspector {
class InspectorRepository;
}

namespace qv::pages::health {

/// The Qt face of one missing-episode scan (media/health's run_missing_episode_scan) on its own thread:
/// the alignment, the finding with its report files and the snapshot. Reports progress_changed at each
/// step, then exactly one of finished_ok (the report with db_run_id) or failed (the error's message).
/// Destroying the object waits for the scan to end.
class MissingEpisodeScanWorker final : public QThread
{
    Q_OBJECT

public:
    /// Ids of 0 are dropped.
    MissingEpisodeScanWorker(std::shared_ptr<const media::inspector::InspectorRepository> repo,
                             const std::vector<std::int64_t>& library_ids,
                             QObject* parent = nullptr);
    ~MissingEpisodeScanWorker() override;

    MissingEpisodeScanWorker(const MissingEpisodeScanWorker&) = delete;
    MissingEpisodeScanWorker& operator=(const MissingEpisodeScanWorker&) = delete;

    [[nodiscard]] const std::vector<std::int64_t>& library_ids() const { return m_library_ids; }

Q_SIGNALS:
    void progress_changed(int percent, const QString& text);
    void finished_ok(const QVariantMap& report);
    void failed(const QString& message);

protected:
    void run() override;

private:
    const std::shared_ptr<const media::inspector::InspectorRepository> m_repo;
    std::vector<std::int64_t> m_library_ids;
};

} // namespace qv::pages::health
