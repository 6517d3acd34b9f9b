#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <QString>
#include <QThread>

#include "backup/archive/backup_writer.h"
#include "base/stop_token.h"
#include "pages/settings/workers/cancellable_thread.h"

namespace qv::pages {

/// The Qt face of one backup run (write_backup) for the Backup tab: created for one archive, started
/// once, discarded after done(). Signals are queued to the receiver's thread; request_cancel() is safe
/// from any thread. Destroyed while running, it cancels the run and waits for it.
class BackupWorker final : public settings::CancellableThread
{
    Q_OBJECT

public:
    BackupWorker(QObject* parent,
                 std::filesystem::path target,
                 std::vector<backup::BackupItem> items,
                 nlohmann::ordered_json manifest,
                 bool encrypt,
                 std::string key,
                 std::optional<backup::DiscoveryArgs> discovery);
    ~BackupWorker() override;

    void request_cancel() override;

Q_SIGNALS:
    void progress(int done, int total, const QString& label, double speed);
    /// status "ok" or "err"; archive is the zip name; extra the ".enc" path, the error text or empty.
    void done(const QString& status, const QString& archive, const QString& extra);

protected:
    void run() override;

private:
    backup::BackupRequest m_request;
    StopSource m_stop;
};

} // namespace qv::pages
