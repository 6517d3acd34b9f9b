#include "pages/settings/workers/backup_worker.h"

#include "base/crypto/thread_state.h"

namespace qv::pages {

BackupWorker::BackupWorker(QObject* parent,
                           std::filesystem::path target,
                           std::vector<backup::BackupItem> items,
                           nlohmann::ordered_json manifest,
                           bool encrypt,
                           std::string key,
                           std::optional<backup::DiscoveryArgs> discovery)
    : settings::CancellableThread(parent)
{
    m_request.target = std::move(target);
    m_request.items = std::move(items);
    m_request.manifest = std::move(manifest);
    m_request.encrypt = encrypt;
    m_request.key = std::move(key);
    m_request.discovery = std::move(discovery);
}

BackupWorker::~BackupWorker()
{
    m_stop.request_stop();
    wait();
}

void BackupWorker::request_cancel()
{
    m_stop.request_stop();
}

void BackupWorker::run()
{
    const backup::BackupOutcome out = backup::write_backup(
        m_request, m_stop.token(), [this](int done_items, int total, const std::string& label, double speed) {
            Q_EMIT progress(done_items, total, QString::fromStdString(label), speed);
        });
    Q_EMIT done(QString::fromStdString(out.status),
                QString::fromStdString(out.archive.string()),
                QString::fromStdString(out.extra));
    crypto::release_thread_state();
}

} // namespace qv::pages
