#include "shell/session_load_worker.h"

#include <exception>

#include "shell/startup_log.h"

namespace qv::shell {

SessionLoadWorker::SessionLoadWorker(QObject* parent)
    : QThread(parent)
{
    setObjectName(QStringLiteral("SessionLoadWorker"));
}

void SessionLoadWorker::run()
{
    const PerfTime started = perf_now();
    QString error;
    try {
        m_info = storage::sessions::TelegramSessionStore::current().load_session();
    } catch (const std::exception& e) {
        m_info.reset();
        error = QString::fromUtf8(e.what());
    }
    Q_EMIT finished_result(error, static_cast<int>(ms_since(started)));
}

} // namespace qv::shell
