#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/process_tools.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

extern char** environ;

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerousWait = 60s; // sanitizer builds start slowly; this is a bound, not a measurement

pid_t start_quiverly()
{
    char exe[] = QV_QUIVERLY_EXE;
    char* argv[] = {exe, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0)
        return -1;
    return pid;
}

/// The exit status once the child ended, or nullopt when it still runs after `wait`.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

bool wait_for(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(LauncherIntegration, VersionNeedsNoGui)
{
    const auto out = run_program_output({QV_QUIVERLY_EXE, "--version"}, kGenerousWait);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.value(), std::string("Quiverly ") + QV_VERSION + "\n");
}

TEST(LauncherIntegration, SecondStartBringsTheFirstForward)
{
    qv::test::TempDataRoot root;
    qv::test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    qv::test::ScopedEnv no_display("DISPLAY", nullptr);
    qv::test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    // Qt's platform plugins keep process-lifetime allocations; the children use the suite's suppressions.
    const char* data_dir = std::getenv("QV_TEST_DATA_DIR");
    const std::string lsan =
        std::getenv("LSAN_OPTIONS") != nullptr || data_dir == nullptr
            ? std::string(std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : "")
            : "suppressions=" + (fs::path(data_dir).parent_path() / "lsan.supp").string() +
                  ":print_suppressions=0";
    qv::test::ScopedEnv leak_rules("LSAN_OPTIONS", lsan.empty() ? nullptr : lsan.c_str());

    const pid_t first = start_quiverly();
    ASSERT_GT(first, 0);
    const fs::path activation = root / "quiverly.activation.json";
    const bool listening =
        wait_for([&] { return fs::exists(activation) || ::waitpid(first, nullptr, WNOHANG) != 0; });
    ASSERT_TRUE(listening && fs::exists(activation)) << "the first instance never started listening";
    EXPECT_EQ(test::read_text_file(root / "quiverly.instance.lock"), std::to_string(first));

    const pid_t second = start_quiverly();
    ASSERT_GT(second, 0);
    const auto second_status =
        wait_exit(second, std::chrono::duration_cast<std::chrono::seconds>(kGenerousWait));
    ASSERT_TRUE(second_status.has_value()) << "the second start did not end";
    EXPECT_TRUE(WIFEXITED(*second_status));
    EXPECT_EQ(WEXITSTATUS(*second_status), 0);
    EXPECT_EQ(test::read_text_file(root / "quiverly.instance.lock"), std::to_string(first))
        << "the lock still names the first";

    ASSERT_EQ(::kill(first, SIGTERM), 0);
    const auto first_status =
        wait_exit(first, std::chrono::duration_cast<std::chrono::seconds>(kGenerousWait));
    if (!first_status) {
        ::kill(first, SIGKILL);
        ::waitpid(first, nullptr, 0);
    }
    ASSERT_TRUE(first_status.has_value()) << "SIGTERM did not end the first instance";
    EXPECT_TRUE(WIFEXITED(*first_status));
    EXPECT_EQ(WEXITSTATUS(*first_status), 0);

    const std::string log = test::read_text_file(root / "logs" / "startup.log");
    for (const std::string& line :
         {"] instance lock acquisito root=" + fs::canonical(root.path()).string() + "\n",
          std::string("] runtime data dir pronto\n"),
          std::string("] database runtime verificato\n"),
          std::string("] main.main: inizio\n"),
          std::string("] activation tcp: ok pid="),
          std::string("] istanza esistente richiamata prima del lock pid=") + std::to_string(first) + "\n",
          std::string("] process exit richiesto code=0\n")}) {
        SCOPED_TRACE(line);
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
}

} // namespace
} // namespace qv::launcher
