#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QThread>
#include <QVariant>

#include "transfers/upload/upload_run.h"

namespace qv {
class Loop;
}

namespace qv::ui {
class GuiRelay;
}

namespace qv::pages::uploads {

/// The services one run is built with (and holds until it ends); made on the worker's thread.
class UploadRunParts
{
public:
    virtual ~UploadRunParts() = default;
    [[nodiscard]] virtual const transfers::upload::UploadRunServices& services() const = 0;
    /// After the run; `last_run` is false while another upload worker of the process still runs.
    virtual void close(bool last_run) = 0;
};
using UploadRunPartsMaker = std::function<std::unique_ptr<UploadRunParts>()>;

/// One run of one watched folder. The run is submitted to the account's loop and the thread only waits for
/// it; the run's reports reach the GUI thread as queued signals in the order each thread emitted them, and
/// none once the application is closing down. One folder (channel and path) has at most one worker
/// running in the process. Thread: built, started and controlled on the GUI thread; pause, resume and
/// cancel from any thread.
class UploadWorker final : public QThread
{
    Q_OBJECT

public:
    UploadWorker(transfers::upload::UploadRunOptions options,
                 std::shared_ptr<Loop> loop,
                 UploadRunPartsMaker parts,
                 QObject* parent = nullptr);
    ~UploadWorker() override; // cancels a run still going and waits for the thread

    [[nodiscard]] const transfers::upload::UploadRunOptions& options() const { return m_options; }

    /// The worker running (or started and not yet finished) for this folder, or null.
    [[nodiscard]] static UploadWorker* running_for(const std::string& channel_id, const std::string& folder_path);
    /// False (nothing started) when another worker of the same folder is running.
    bool start_run();

    /// Test hook: the sink the run reports to, so a test can emit as the run's threads do.
    [[nodiscard]] transfers::upload::UploadEventSink& sink();

public Q_SLOTS:
    void pause_upload();
    void resume_upload();
    void cancel_upload();
    void cancel() { cancel_upload(); }

Q_SIGNALS:
    void progress_update(const QString& name, const QVariant& sent, const QVariant& total);
    void file_uploaded(const QString& name);
    void counts_update(int found, int uploaded, bool scan_complete);
    void no_files_to_upload();
    void error_occurred(const QString& text);
    void log_update(const QString& line);
    void upload_canceled(const QString& name);

protected:
    void run() override;

private:
    class Sink;
    void forget();

    transfers::upload::UploadRunOptions m_options;
    std::shared_ptr<Loop> m_loop;
    UploadRunPartsMaker m_make_parts;
    std::shared_ptr<ui::GuiRelay> m_relay;
    std::unique_ptr<Sink> m_sink;
    std::mutex m_mutex; // m_run, m_cancelled, m_paused
    transfers::upload::UploadRun* m_run = nullptr;
    bool m_cancelled = false;
    bool m_paused = false;
    bool m_registered = false;
};

} // namespace qv::pages::uploads
