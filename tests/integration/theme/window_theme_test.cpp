#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QColor>
#include <QImage>

#include "launcher/process_tools.h"
#include "support/temp_data_root.h"
#include "support/x_display.h"

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerousWait = 60s; // sanitizer builds start slowly; this is a bound, not a measurement

/// The colour of the window's pixel (4, 4) once it shows `expected`, or the last colour read.
std::string window_pixel(pid_t app, const fs::path& shot, const std::string& expected)
{
    std::string last = "no window";
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto window = test::wait_for_window(app, "Quiverly", 1s);
        if (!window) {
            if (::waitpid(app, nullptr, WNOHANG) != 0)
                break;
            continue;
        }
        const std::string& id = *window;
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
    auto display = test::start_display(*xvfb);
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
    test::OnDisplay on_display(*display);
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
        test::Child app(test::spawn({QV_QUIVERLY_EXE}));
        ASSERT_GT(app.pid(), 0);
        EXPECT_EQ(window_pixel(app.pid(), root / "window.png", colour), colour);
        app.stop();
    }
    display->server->stop();
}

} // namespace
} // namespace qv::launcher
