#pragma once

#include <string_view>

#include <QString>
#include <QThread>

#include "base/stop_token.h"

namespace qv::pages::file_manager {

/// The shared part of the page's named job threads: one backend job run with a stop token that stop()
/// raises (with Qt's interruption request). A subclass's destructor calls end_run() first, so the run
/// never outlives the members it reads. Thread: stop() from any thread.
class JobThread : public QThread
{
    Q_OBJECT

public:
    Q_DISABLE_COPY_MOVE(JobThread)

    /// Asks the job to stop before its next step; what it committed stays.
    void stop();

protected:
    explicit JobThread(QObject* parent);

    [[nodiscard]] StopToken stop_token() const { return m_stop.token(); }

    /// Stops the job and waits for the run to end.
    void end_run();

    /// A job's UTF-8 text as Qt text.
    [[nodiscard]] static QString qt_text(std::string_view text);

private:
    StopSource m_stop;
};

} // namespace qv::pages::file_manager
