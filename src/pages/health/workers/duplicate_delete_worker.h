#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QThread>
#include <QVariantMap>

namespace qv::media::inspector {
class InspectorRepository;
}

namespace qv::media::health {
class DuplicateDeleteJob;
}

namespace qv::pages::health {

/// The Qt face of the TMDB duplicate delete job (media/health's DuplicateDeleteJob) on its own thread:
/// progress_changed after each item and finished_result once, each a mapping delivered queued to the
/// receiver's thread. Pause, resume and stop are flags the job reads between items; destroying the object
/// asks the stop and waits.
class DuplicateDeleteWorker final : public QThread
{
    Q_OBJECT

public:
    DuplicateDeleteWorker(std::shared_ptr<const media::inspector::InspectorRepository> repo,
                          std::vector<std::int64_t> item_ids,
                          bool delete_filesystem,
                          const std::string& trash_folder_name = {},
                          QObject* parent = nullptr);
    ~DuplicateDeleteWorker() override;
    DuplicateDeleteWorker(const DuplicateDeleteWorker&) = delete;
    DuplicateDeleteWorker& operator=(const DuplicateDeleteWorker&) = delete;

    void request_pause();
    void request_resume();
    void request_stop();
    [[nodiscard]] bool pause_requested() const;

Q_SIGNALS:
    void progress_changed(const QVariantMap& payload);
    void finished_result(const QVariantMap& result);

protected:
    void run() override;

private:
    const std::unique_ptr<media::health::DuplicateDeleteJob> m_job;
};

} // namespace qv::pages::health
