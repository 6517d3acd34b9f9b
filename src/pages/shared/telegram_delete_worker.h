#pragma once

#include <memory>
#include <vector>

#include <QObject>
#include <QString>

#include "channels/delete/delete_run.h"
#include "ui/page_hooks.h"

namespace qv {
class BlockingRunner;
} // namespace qv

namespace qv::pages {

/// The Qt face of the delete run: it deletes the jobs' messages with the user's account on its loop and
/// reports on the GUI thread; exactly one finished_result ends every start. Pause, resume and stop are
/// safe at any time; destroyed while running, it stops the run and hears no more of it.
class TelegramDeleteWorker final : public QObject
{
    Q_OBJECT

public:
    /// The page passes rate_delay 1.0; the main account is never spaced by it (only bots would be).
    TelegramDeleteWorker(std::vector<channels::TelegramDeleteJob> jobs,
                         ui::CurrentAccount account,
                         qv::file_manager::IndexRef index,
                         std::shared_ptr<BlockingRunner> runner,
                         QObject* parent = nullptr);
    ~TelegramDeleteWorker() override;

    void start();
    [[nodiscard]] bool is_running() const;
    void request_pause();
    void request_resume();
    void request_stop();

Q_SIGNALS:
    void log_line(const QString& line);
    void progress_changed(int done, int total);
    void pause_changed(int percent, const QString& text);
    void finished_result(const qv::channels::DeleteRunResult& result);

private:
    struct Shared;

    std::vector<channels::TelegramDeleteJob> m_jobs;
    ui::CurrentAccount m_account;
    qv::file_manager::IndexRef m_index;
    std::shared_ptr<BlockingRunner> m_runner;
    std::shared_ptr<Shared> m_shared;
};

} // namespace qv::pages
