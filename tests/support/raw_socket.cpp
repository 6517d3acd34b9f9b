#include "support/raw_socket.h"

#include <cstdio>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv::test {

namespace {

std::string exchange(int fd, const sockaddr* address, socklen_t size, const std::string& request)
{
    std::string answer;
    if (fd >= 0 && ::connect(fd, address, size) == 0) {
        if (!request.empty())
            static_cast<void>(::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        char buffer[256];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd >= 0)
        ::close(fd);
    return answer;
}

} // namespace

std::string raw_tcp_exchange(int port, const std::string& request)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return exchange(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
                    reinterpret_cast<const sockaddr*>(&address),
                    sizeof address,
                    request);
}

std::string raw_local_exchange(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return exchange(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                    reinterpret_cast<const sockaddr*>(&address),
                    sizeof address,
                    {});
}

} // namespace qv::test
