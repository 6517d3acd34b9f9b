#pragma once

#include <memory>

#include <QObject>
#include <QString>

#include "channels/copy/selected_copy.h"

namespace qv {
class Loop;
} // namespace qv

namespace qv::pages {

/// The Qt face of the copy of picked files ("Invia a …"): run_selected_copy on the account's loop, its
/// events delivered on the GUI thread; exactly one finished_result ends every run. Pause and stop are
/// safe from any thread. Destroyed while running, it stops the copy and hears no more of it.
class SelectedMessagesCopyWorker final : public QObject
{
    Q_OBJECT

public:
    SelectedMessagesCopyWorker(std::shared_ptr<Loop> loop,
                               channels::copy::SelectedCopyServices services,
                               std::shared_ptr<BlockingRunner> runner,
                               channels::copy::SelectedCopyRequest request,
                               QObject* parent = nullptr);
    ~SelectedMessagesCopyWorker() override;

    void start();
    [[nodiscard]] bool isRunning() const;
    void toggle_pause();
    void stop();

Q_SIGNALS:
    void log(const QString& line);
    void progress(int processed, int total, const QString& label);
    void finished_result(bool success, const QString& message, int copied, int errors);

private:
    struct Shared;

    [[nodiscard]] QString prefix() const;

    std::shared_ptr<Loop> m_loop;
    channels::copy::SelectedCopyServices m_services;
    std::shared_ptr<BlockingRunner> m_runner;
    channels::copy::SelectedCopyRequest m_request;
    std::shared_ptr<Shared> m_shared;
};

} // namespace qv::pages
