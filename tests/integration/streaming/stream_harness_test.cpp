#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/http_test_client.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

extern char** environ;

namespace qv::streaming {
namespace {

using namespace std::chrono_literals;
using qv::test::http_get;

constexpr auto kGenerousWait = 60s; // sanitizer builds start slowly; a bound, not a measurement

/// The harness as a child process: its standard output through a pipe, its log in a file.
class Harness
{
public:
    Harness(const std::filesystem::path& data_root, const std::filesystem::path& log_file)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        m_out = out[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(
            &actions, STDERR_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string exe = QV_STREAM_HARNESS_EXE;
        std::string root = data_root.string();
        char* argv[] = {exe.data(),
                        const_cast<char*>("--data-root"),
                        root.data(),
                        const_cast<char*>("--port"),
                        const_cast<char*>("0"),
                        nullptr};
        if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
    }

    ~Harness()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    /// The first line of standard output, waiting at most the generous bound.
    std::string first_line()
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{m_out, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char c = 0;
            if (::read(m_out, &c, 1) != 1 || c == '\n')
                return line;
            line += c;
        }
        return line;
    }

    /// The exit status once it ended within the bound.
    std::optional<int> wait_exit()
    {
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    pid_t pid = -1;

private:
    int m_out = -1;
};

/// The local addresses (hex, as /proc/net lists them) of the sockets listening on `port`.
std::vector<std::string> listening_addresses(std::uint16_t port)
{
    std::vector<std::string> found;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == wanted)
                found.push_back(local.substr(0, colon));
        }
    }
    return found;
}

TEST(StreamHarness, ServesTheFrameOnLoopbackAndStopsInOrderOnSigterm)
{
    qv::test::TempDataRoot root;
    qv::test::write_text_file(root / "config.json", R"({"SERVER_BIND_ADDRESS": "", "SERVER_PORT": 8083})");
    Harness harness(root.path(), root / "harness.log");
    ASSERT_GT(harness.pid, 0);
    const std::string line = harness.first_line();
    const std::string prefix = "listening http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    // A blank bind address means loopback only.
    EXPECT_EQ(listening_addresses(port), std::vector<std::string>{"0100007F"});

    const auto health = http_get(port, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(health.header("content-type"), "text/plain");
    const auto root_reply = nlohmann::json::parse(http_get(port, "/").body);
    EXPECT_EQ(root_reply.at("server_status"), "running");
    EXPECT_TRUE(root_reply.at("time").is_number());
    const auto favicon = http_get(port, "/favicon.ico");
    EXPECT_EQ(favicon.status, 400);
    EXPECT_EQ(favicon.body, "Channel ID (chid) non fornito");

    const std::string long_line = "GET /" + std::string(100 * 1024, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(qv::test::http_exchange(port, long_line).status, 431);
    EXPECT_EQ(http_get(port, "/healthz").body, "ok\n");
    const std::string big_body = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 30000001\r\n\r\n";
    EXPECT_EQ(qv::test::http_exchange(port, big_body).status, 413);
    EXPECT_EQ(http_get(port, "/healthz").body, "ok\n");

    ASSERT_EQ(::kill(harness.pid, SIGTERM), 0);
    const auto status = harness.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    std::istringstream log(qv::test::read_text_file(root / "harness.log"));
    std::string last;
    for (std::string entry; std::getline(log, entry);) {
        if (!entry.empty())
            last = entry;
    }
    EXPECT_NE(last.find("Server stopped"), std::string::npos) << last;
    EXPECT_FALSE(qv::test::can_connect(port));
}

} // namespace
} // namespace qv::streaming
