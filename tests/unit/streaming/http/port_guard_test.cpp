#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process_table.h"
#include "streaming/http/port_guard.h"

namespace qv::streaming::http {
namespace {

class FakePrompter final : public PortGuardPrompter
{
public:
    explicit FakePrompter(bool answer)
        : m_answer(answer)
    {}

    bool ask_yes_no(const std::string& title, const std::string& text) override
    {
        asked.push_back(title + "|" + text);
        return m_answer;
    }

    void warn(const std::string& title, const std::string& text) override
    {
        warnings.push_back(title + "|" + text);
    }

    void critical(const std::string& title, const std::string& text) override
    {
        criticals.push_back(title + "|" + text);
    }

    std::vector<std::string> asked;
    std::vector<std::string> warnings;
    std::vector<std::string> criticals;

private:
    bool m_answer;
};

/// A loopback socket listening on a free port; -1 on failure. Async-signal-safe (used after fork).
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

/// Another process listening on a loopback port, optionally deaf to SIGTERM and with a child of its own.
/// Ended by its pid when the test is over.
class ForkedListener
{
public:
    ForkedListener(bool ignore_terminate, bool with_child)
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
            if (listen_loopback(listening) >= 0)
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

    ~ForkedListener()
    {
        if (child > 0)
            ::kill(child, SIGKILL);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    pid_t pid = -1;
    pid_t child = 0;
    std::uint16_t port = 0;
};

PortOwner owner_of(pid_t pid, std::uint16_t port)
{
    for (const auto& owner : port_owners(port)) {
        if (owner.pid == pid)
            return owner;
    }
    return {};
}

TEST(PortGuard, LabelNamesPidNameAndExecutable)
{
    EXPECT_EQ((PortOwner{42, "", "", 0}).label(), "PID 42");
    EXPECT_EQ((PortOwner{42, "nginx", "", 0}).label(), "PID 42 - nginx");
    EXPECT_EQ((PortOwner{42, "nginx", "/usr/sbin/nginx", 0}).label(), "PID 42 - nginx - /usr/sbin/nginx");
}

TEST(PortGuard, OwnPortIsAvailableWithoutAsking)
{
    std::uint16_t port = 0;
    const int fd = listen_loopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(current_process_uses_port(port));
    FakePrompter prompter(false);
    std::vector<std::string> log;
    EXPECT_TRUE(ensure_server_port_available(
        prompter, port, [&log](const std::string& line) { log.push_back(line); }));
    EXPECT_TRUE(prompter.asked.empty());
    EXPECT_EQ(log,
              std::vector<std::string>{"La porta " + std::to_string(port) +
                                       " è già usata da questa istanza di Quiverly."});
    ::close(fd);
    EXPECT_FALSE(current_process_uses_port(port));
}

TEST(PortGuard, NoLeavesTheOtherProcessRunning)
{
    ForkedListener other(false, false);
    ASSERT_GT(other.port, 0);
    FakePrompter prompter(false);
    std::vector<std::string> log;
    EXPECT_FALSE(ensure_server_port_available(
        prompter, other.port, [&log](const std::string& line) { log.push_back(line); }));
    const std::string port = std::to_string(other.port);
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0].rfind(
                  "Porta in uso|La porta " + port +
                      " è ancora in uso.\n\nPer funzionare Quiverly ha bisogno che sia libera.\n"
                      "Vuoi liberarla?\n\nProcesso rilevato:\nPID " +
                      std::to_string(other.pid),
                  0),
              0u)
        << prompter.asked[0];
    EXPECT_EQ(prompter.warnings,
              std::vector<std::string>{"Server Quiverly|Così il plugin server non funzionerà."});
    EXPECT_EQ(log,
              std::vector<std::string>{"Porta " + port + " occupata: l'utente ha scelto di non liberarla."});
    EXPECT_TRUE(process::is_alive(other.pid));
    EXPECT_FALSE(owner_of(other.pid, other.port).label().empty());
    EXPECT_EQ(owner_of(other.pid, other.port).pid, other.pid);
}

TEST(PortGuard, ListenerDeafToTerminationIsKilledWithItsChild)
{
    ForkedListener other(/*ignore_terminate=*/true, /*with_child=*/true);
    ASSERT_GT(other.port, 0);
    ASSERT_GT(other.child, 0);
    FakePrompter prompter(true);
    std::vector<std::string> log;
    EXPECT_TRUE(ensure_server_port_available(
        prompter, other.port, [&log](const std::string& line) { log.push_back(line); }));
    EXPECT_EQ(log,
              std::vector<std::string>{"Porta " + std::to_string(other.port) + " liberata correttamente."});
    EXPECT_TRUE(prompter.criticals.empty());
    int status = 0;
    ASSERT_EQ(::waitpid(other.pid, &status, 0), other.pid);
    other.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(process::is_alive(other.child));
    EXPECT_TRUE(port_owners(other.port).empty());
}

TEST(PortGuard, ProcessWhoseStartTimeChangedIsNotSignalled)
{
    ForkedListener other(false, false);
    ASSERT_GT(other.port, 0);
    auto listed = owner_of(other.pid, other.port);
    ASSERT_EQ(listed.pid, other.pid);
    listed.start_ticks += 1; // as if the pid now named a process started later
    EXPECT_TRUE(end_port_owner(listed, other.port).ok());
    EXPECT_TRUE(process::is_alive(other.pid));
    EXPECT_EQ(owner_of(other.pid, other.port).pid, other.pid);

    // The same record with the right start time ends it.
    listed.start_ticks -= 1;
    EXPECT_TRUE(end_port_owner(listed, other.port).ok());
    EXPECT_FALSE(process::is_alive(other.pid));
}

} // namespace
} // namespace qv::streaming::http
