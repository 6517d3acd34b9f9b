/*
 * Brings quit signals into the Qt event loop: the handler writes one byte to a socket pair, the
 * notifier on the other end wakes the loop, and drain empties the pair and calls quit. g_pipe is
 * shared by handler and object, since a signal handler gets no context.
 */
#include "launcher/signal_quit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace qv::launcher {

namespace {

int g_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
}

} // namespace

SignalQuit::SignalQuit(QObject* parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalQuit::drain);

    struct sigaction action
    {
    };

    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}

SignalQuit::~SignalQuit()
{
    // The default handlers come back before the descriptors are closed, so a late signal does not
    // write to a closed or reused descriptor.
    struct sigaction action
    {
    };

    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    for (int& fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void SignalQuit::drain()
{
    char buffer[16];
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
    QCoreApplication::quit();
}

} // namespace qv::launcher
