#pragma once

#include <QDeadlineTimer>
#include <QTest>

namespace qv::test {

/// Runs the event loop until `condition` holds; false after `timeout_ms`. QTest's QTRY macros report to
/// QTest, not to GoogleTest, so GUI tests wait through this (header only: the caller links Qt5::Test).
template <class Condition> [[nodiscard]] bool wait_until(Condition&& condition, int timeout_ms = 5000)
{
    const QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

} // namespace qv::test
