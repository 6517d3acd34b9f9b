#include "support/forked_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

int listen_loopback(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

ForkedListener::ForkedListener(bool ignore_terminate, bool with_child)
    : ForkedListener(ignore_terminate, with_child, nullptr)
{}

ForkedListener::ForkedListener(bool ignore_terminate, bool with_child, const char* working_dir)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return;
    pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        int reply[2] = {0, 0};
        if (with_child) {
            reply[1] = ::fork();
            if (reply[1] == 0) {
                for (;;)
                    ::pause();
            }
        }
        if (ignore_terminate)
            ::signal(SIGTERM, SIG_IGN);
        std::uint16_t listening = 0;
        if ((working_dir == nullptr || ::chdir(working_dir) == 0) && listen_loopback(listening) >= 0)
            reply[0] = listening;
        (void)!::write(channel[1], reply, sizeof reply);
        for (;;)
            ::pause();
    }
    ::close(channel[1]);
    int reply[2] = {0, 0};
    if (pid > 0 && ::read(channel[0], reply, sizeof reply) == static_cast<ssize_t>(sizeof reply)) {
        port = static_cast<std::uint16_t>(reply[0]);
        child = reply[1];
    }
    ::close(channel[0]);
}

ForkedListener::~ForkedListener()
{
    if (child > 0)
        ::kill(child, SIGKILL);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace qv::test
