#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace qv::test {

/// Runs `call` on a thread of its own while this thread serves the Qt event loop (the listener lives
/// here), at most 20 s; returns the call's answer. Header-only: only tests that link Qt include it.
inline bool run_serving_events(const std::function<bool()>& call)
{
    std::atomic<bool> done{false};
    bool result = false;
    std::thread client([&] {
        result = call();
        done = true;
    });
    QElapsedTimer guard;
    guard.start();
    while (!done && guard.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    client.join();
    QCoreApplication::processEvents();
    return result;
}

} // namespace qv::test
