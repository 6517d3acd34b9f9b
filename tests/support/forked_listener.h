#pragma once

#include <cstdint>

#include <sys/types.h>

namespace qv::test {

/// A loopback TCP socket listening on a free port (its number in `port`); -1 on failure.
/// Async-signal-safe, so a forked child may call it.
[[nodiscard]] int listen_loopback(std::uint16_t& port);

/// Another process listening on a loopback port, optionally deaf to SIGTERM and with a child of its own.
/// Both are ended by their pid when the object goes (a test that reaped `pid` sets it to -1).
class ForkedListener final
{
public:
    ForkedListener(bool ignore_terminate, bool with_child);
    /// The listener works in `working_dir` (kept alive by the caller until the constructor returns).
    ForkedListener(bool ignore_terminate, bool with_child, const char* working_dir);
    ~ForkedListener();
    ForkedListener(const ForkedListener&) = delete;
    ForkedListener& operator=(const ForkedListener&) = delete;

    pid_t pid = -1;
    pid_t child = 0;
    std::uint16_t port = 0;
};

} // namespace qv::test
