#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>

namespace qv::test {

/// Processes the GUI thread's events until `done` holds or `bound` runs out (a bound, not a timing
/// expectation); false when it ran out.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace qv::test
