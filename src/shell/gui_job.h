#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QEventLoop>
#include <QMetaObject>
#include <QThreadPool>

namespace qv::shell {

/// Runs blocking work (SQLite, file copies) on the thread pool and waits for it with the GUI event loop
/// running but user input held back: windows repaint and timers fire, nothing the user does reaches the
/// flow that waits, so it cannot be entered twice. Thread: the GUI thread; the job must not touch widgets.
template <class T> T run_off_gui_thread(std::function<T()> job)
{
    QEventLoop waiting;
    std::optional<T> result;
    bool done = false; // GUI thread only: set by the posted call, the pool thread's last touch of `waiting`
    QThreadPool::globalInstance()->start([&waiting, &result, &job, &done] {
        result.emplace(job());
        QMetaObject::invokeMethod(
            &waiting,
            [&waiting, &done] {
                done = true;
                waiting.quit();
            },
            Qt::QueuedConnection);
    });
    while (!done)
        waiting.exec(QEventLoop::ExcludeUserInputEvents);
    return std::move(*result);
}

} // namespace qv::shell
