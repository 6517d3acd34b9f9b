#include "shell/owned_task.h"

#include <exception>

#include "shell/startup_log.h"

namespace qv::shell {

OwnedTask::OwnedTask(const QString& name, std::function<void(const QThread&)> body)
    : m_body(std::move(body))
{
    setObjectName(name);
}

void OwnedTask::run()
{
    try {
        m_body(*this);
    } catch (const std::exception& e) {
        // The bodies catch their own failures; this keeps an exception from ever leaving the thread.
        window_logger()->error("{}: {}", objectName().toStdString(), e.what());
    }
}

} // namespace qv::shell
