#pragma once

#include <csignal>
#include <thread>

#include "base/stop_token.h"

namespace qv::qvctl {

/// SIGINT and SIGTERM stop a long command as its Cancel does, for as long as this lives. The signals are
/// caught by a handler, whichever thread they are delivered to (a thread started before this one, such as
/// the log writer, has them unblocked), which only writes to a pipe; a watcher thread reads it and asks
/// the stop. One at a time per process. The previous handlers come back on destruction.
class StopOnSignal final
{
public:
    explicit StopOnSignal(StopSource& stop);
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

private:
    int m_pipe[2] = {-1, -1};
    struct sigaction m_previous_int{};
    struct sigaction m_previous_term{};
    std::thread m_watch;
};

} // namespace qv::qvctl
