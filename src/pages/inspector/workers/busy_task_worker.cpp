/*
 * Runs a callable on its own thread and turns its return value or its exception into one signal,
 * emitted from that thread.
 */
#include "pages/inspector/workers/busy_task_worker.h"

#include <exception>
#include <string>
#include <typeinfo>

#include "base/logging.h"

namespace qv::pages::inspector {

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

} // namespace

BusyTaskWorker::BusyTaskWorker(Task task, QObject* parent)
    : QThread(parent)
    , m_task(std::move(task))
{}

BusyTaskWorker::~BusyTaskWorker()
{
    // Destroying a QThread that still runs is fatal, and `run` uses `m_task`, so destruction
    // blocks until the callable has returned.
    wait();
}

void BusyTaskWorker::run()
{
    std::string failure;
    QVariant result;
    try {
        if (m_task)
            result = m_task();
    } catch (const std::exception& e) {
        failure = e.what();
        // An empty `failure` means success below, so an exception without text borrows its type
        // name.
        if (failure.empty())
            failure = typeid(e).name();
    } catch (...) {
        failure = "errore sconosciuto";
    }
    if (failure.empty()) {
        Q_EMIT finished_ok(result);
        return;
    }
    logger()->error("Operazione UI background fallita: {}", failure);
    Q_EMIT failed(QString::fromStdString(failure));
}

} // namespace qv::pages::inspector
