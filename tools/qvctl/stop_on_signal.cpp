/*
 * Turns SIGINT and SIGTERM into a stop request made outside the signal handler. The handler only
 * writes a byte to a pipe; a watcher thread reads it and calls the StopSource, which must
 * therefore outlive this object. The write end is published before the handlers are installed, and
 * the destructor restores the old handlers before it ends and joins the thread.
 */
#include "qvctl/stop_on_signal.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "base/assert.h"

namespace qv::qvctl {

namespace {

constexpr char kSignalled = 's';
constexpr char kQuit = 'q';

std::atomic<int> g_write_end{-1};

extern "C" void on_stop_signal(int)
{
    // write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    if (const int fd = g_write_end.load(); fd >= 0)
        (void)!::write(fd, &kSignalled, 1);
    errno = saved;
}

} // namespace

StopOnSignal::StopOnSignal(StopSource& stop)
{
    if (::pipe2(m_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot watch for SIGINT/SIGTERM: no pipe");
    ::fcntl(m_pipe[1], F_SETFL, O_NONBLOCK); // a full pipe drops a repeat, never blocks the handler
    int expected = -1;
    QV_ASSERT(g_write_end.compare_exchange_strong(expected, m_pipe[1]));
    struct sigaction action{};
    action.sa_handler = &on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &m_previous_int);
    ::sigaction(SIGTERM, &action, &m_previous_term);
    m_watch = std::thread([this, &stop] {
        for (;;) {
            char byte = 0;
            const auto got = ::read(m_pipe[0], &byte, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || byte == kQuit)
                return;
            stop.request_stop();
        }
    });
}

StopOnSignal::~StopOnSignal()
{
    ::sigaction(SIGINT, &m_previous_int, nullptr);
    ::sigaction(SIGTERM, &m_previous_term, nullptr);
    g_write_end.store(-1);
    // The quit byte waits behind any signal byte, which the watcher still turns into a stop.
    while (::write(m_pipe[1], &kQuit, 1) < 0 && (errno == EINTR || errno == EAGAIN))
        ::usleep(1000);
    m_watch.join();
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

} // namespace qv::qvctl
