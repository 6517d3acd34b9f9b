#pragma once

#include <chrono>

#include <QPointer>

class QThread;

/// Owns one QThread for its whole life. Stopping asks the thread to end (interruption and quit) and waits a
/// bounded time; a thread that is still running afterwards is left alive: it is released (never destroyed
/// while it runs, which would abort the process), logged, and deleted once it has ended. Thread: the GUI
/// thread only.
namespace qv::ui {

/// How long a window's worker is given to end when it is stopped.
inline constexpr std::chrono::milliseconds kWorkerBound{2000};

class WorkerHolder final
{
public:
    explicit WorkerHolder(std::chrono::milliseconds bound = kWorkerBound);
    ~WorkerHolder(); // stop(bound)
    WorkerHolder(const WorkerHolder&) = delete;
    WorkerHolder& operator=(const WorkerHolder&) = delete;

    /// Takes the thread (parentless); an earlier one is stopped first.
    void reset(QThread* thread = nullptr);

    [[nodiscard]] QThread* get() const { return m_thread.data(); }

    [[nodiscard]] bool running() const;

    /// True when no thread is left: it ended within `bound` (and was destroyed) or there was none. A thread
    /// still running stays held, unless `release_if_running`, which abandons it alive.
    bool stop(std::chrono::milliseconds bound, bool release_if_running = false);

private:
    std::chrono::milliseconds m_bound;
    QPointer<QThread> m_thread;
};

} // namespace qv::ui
