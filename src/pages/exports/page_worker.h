#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::pages::exports {

/// "WEBDAV_RCLONE_RC_ADDR" + "LineEdit" -> "webdavRcloneRcAddrLineEdit": the object name of a key's widget.
[[nodiscard]] QString key_object_name(const char* key, const char* suffix);

/// A settings page's one worker thread: a job runs there and hands back an answer that runs on the GUI
/// thread while the worker lives. Thread: GUI.
class PageWorker final : public QObject
{
    Q_OBJECT

public:
    explicit PageWorker(QObject* parent);
    ~PageWorker() override;

    /// Runs `job` on the worker; a job that throws hands its text to `failed` instead of an answer.
    void run(std::function<std::function<void()>()> job, std::function<void(const QString&)> failed);
    /// Waits for the running job and drops the rest; answers still on their way are dropped.
    void stop();
    [[nodiscard]] bool idle() const { return m_pending == 0; }

Q_SIGNALS:
    void job_finished();

private:
    std::unique_ptr<WorkerPool> m_pool;
    int m_pending = 0;
};

} // namespace qv::pages::exports
