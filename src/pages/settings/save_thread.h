#pragma once

#include <utility>

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include "ui/post_to_gui.h"
#include "ui/worker_holder.h"

namespace qv::pages::settings {

/// Runs a tab's save (files on disk) on its own thread held by `holder`, then `done(outcome)` on the GUI
/// thread while `owner` exists. `work` must not throw. Thread: the GUI thread.
template <class Work, class Done>
void run_save_thread(ui::WorkerHolder& holder, QObject* owner, const QString& name, Work work, Done done)
{
    // The answer reaches the tab only while it exists; the application object outlives both.
    QPointer<QObject> self(owner);
    QThread* thread = QThread::create([self, work = std::move(work), done = std::move(done)]() mutable {
        auto outcome = work();
        ui::post_to_gui(QCoreApplication::instance(),
                        [self, done = std::move(done), outcome = std::move(outcome)]() mutable {
                            if (self)
                                done(std::move(outcome));
                        });
    });
    thread->setObjectName(name);
    holder.reset(thread);
    thread->start();
}

} // namespace qv::pages::settings
