#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>

#include "launcher/process_tools.h"
#include "support/temp_data_root.h"

extern char** environ;

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerousWait = 60s; // sanitizer builds start slowly; this is a bound, not a measurement

/// A child process ended by its id: SIGTERM, a bounded wait, then SIGKILL.
class Child final
{
public:
    explicit Child(pid_t pid)
        : m_pid(pid)
    {}

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child() { stop(); }

    [[nodiscard]] pid_t pid() const { return m_pid; }

    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid;
};

pid_t spawn(std::vector<std::string> args, const posix_spawn_file_actions_t* actions = nullptr)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

/// Xvfb on a display number it picks itself (-displayfd), so parallel runs never collide.
std::optional<std::pair<std::unique_ptr<Child>, std::string>> start_display(const fs::path& xvfb)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclose(&actions, fds[0]);
    auto child = std::make_unique<Child>(spawn({xvfb.string(),
                                                "-displayfd",
                                                std::to_string(fds[1]),
                                                "-screen",
                                                "0",
                                                "1280x800x24",
                                                "-nolisten",
                                                "tcp"},
                                               &actions));
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (child->pid() <= 0 || number.find('\n') == std::string::npos)
        return std::nullopt;
    return std::pair{std::move(child), ":" + number.substr(0, number.find('\n'))};
}

/// The colour of the window's pixel (4, 4) once it shows `expected`, or the last colour read.
std::string window_pixel(pid_t app, const fs::path& shot, const std::string& expected)
{
    std::string last = "no window";
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < deadline && ::waitpid(app, nullptr, WNOHANG) == 0) {
        std::this_thread::sleep_for(200ms);
        const auto ids =
            run_program_output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app)}, 10s);
        if (!ids || ids.value().empty())
            continue;
        const std::string id = ids.value().substr(0, ids.value().find('\n'));
        if (!run_program({"import", "-window", id, "png:" + shot.string()}, 20s))
            continue;
        const QImage image(QString::fromStdString(shot.string()));
        if (image.width() <= 4 || image.height() <= 4)
            continue;
        last = image.pixelColor(4, 4).name().toStdString();
        if (last == expected)
            break;
    }
    return last;
}

TEST(WindowTheme, DarkModeSettingPaintsTheWindow)
{
    const auto xvfb = find_on_path("Xvfb");
    if (!xvfb || !find_on_path("xdotool") || !find_on_path("import"))
        GTEST_SKIP()
            << "Xvfb, xdotool or ImageMagick's import is missing (scripts/install-deps installs them)";
    auto display = start_display(*xvfb);
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
    qv::test::ScopedEnv on_display("DISPLAY", display->second.c_str());
    qv::test::ScopedEnv xcb("QT_QPA_PLATFORM", "xcb");
    // X and font caches live until exit; xkbcommon strndup()s counted, unterminated names, which the
    // strict string check would take for an overflow.
    qv::test::ScopedEnv no_leak_report("LSAN_OPTIONS", "detect_leaks=0");
    qv::test::ScopedEnv x_libraries("ASAN_OPTIONS", "detect_leaks=0:strict_string_checks=0");

    for (const auto& [dark, colour] : {std::pair{true, "#0f172a"}, std::pair{false, "#f8fbff"}}) {
        SCOPED_TRACE(dark);
        qv::test::TempDataRoot root;
        std::ofstream(root / "config.json")
            << (dark ? "{\"DARK_MODE\": true}\n" : "{\"DARK_MODE\": false}\n");
        Child app(spawn({QV_QUIVERLY_EXE}));
        ASSERT_GT(app.pid(), 0);
        EXPECT_EQ(window_pixel(app.pid(), root / "window.png", colour), colour);
        app.stop();
    }
    display->first->stop();
}

} // namespace
} // namespace qv::launcher
