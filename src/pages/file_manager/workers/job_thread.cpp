/*
 * Raises the stop token together with Qt's interruption request; end_run() does both before it
 * waits, since waiting first would sit out the whole job.
 */
#include "pages/file_manager/workers/job_thread.h"

namespace qv::pages::file_manager {

JobThread::JobThread(QObject* parent)
    : QThread(parent)
{}

void JobThread::stop()
{
    m_stop.request_stop();
    requestInterruption();
}

void JobThread::end_run()
{
    stop();
    wait();
}

QString JobThread::qt_text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

} // namespace qv::pages::file_manager
