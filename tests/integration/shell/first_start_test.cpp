#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QImage>

#include "launcher/process_tools.h"
#include "storage/index/index_db.h"
#include "storage/sqlite/connection.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"
#include "support/x_display.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerousWait = 90s; // sanitizer builds start slowly; this is a bound, not a measurement

/// A field of xdotool's window geometry: "Geometry: " gives "1536x864", "Position: " gives "192,108".
std::string geometry_field(const std::string& window, const std::string& label)
{
    const auto out = launcher::run_program_output({"xdotool", "getwindowgeometry", window}, 10s);
    if (!out)
        return "unknown";
    const std::string& text = out.value();
    const auto at = text.find(label);
    if (at == std::string::npos)
        return text;
    const auto from = at + label.size();
    return text.substr(from, text.find_first_of(" \n", from) - from);
}

/// Share of the most common colour among the picture's pixels.
double dominant_colour_share(const QImage& image)
{
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            ++counts[image.pixel(x, y)];
    int top = 0;
    int total = 0;
    for (const auto& [colour, n] : counts) {
        top = std::max(top, n);
        total += n;
    }
    return total == 0 ? 1.0 : static_cast<double>(top) / total;
}

bool has_ended(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT: the child stays for its owner to reap.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

/// The main window after the confirmation box. A key pressed while the box is still taking the focus
/// can be lost under load, so it is pressed again for as long as the box stays up.
std::optional<std::string> wait_for_main_window(pid_t pid, const std::string& title)
{
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < deadline && !has_ended(pid)) {
        if (auto window = wait_for_window(pid, title, 5s))
            return window;
        if (auto box = wait_for_window(pid, "Successo", 200ms))
            (void)press_key(*box, "Return");
    }
    return std::nullopt;
}

bool wait_for_text(const fs::path& file, const std::string& text)
{
    return wait_for_file_text(file, text, kGenerousWait);
}

TEST(FirstStart, LanguageChoiceRestartsIntoTheMainWindow)
{
    const auto xvfb = launcher::find_on_path("Xvfb");
    if (!xvfb || !launcher::find_on_path("xdotool") || !launcher::find_on_path("import"))
        GTEST_SKIP()
            << "Xvfb, xdotool or ImageMagick's import is missing (scripts/install-deps installs them)";
    auto display = start_display(*xvfb, "1920x1080x24");
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
    test::OnDisplay on_display(*display);
    ScopedEnv xcb("QT_QPA_PLATFORM", "xcb");
    // X and font caches live until exit; xkbcommon strndup()s counted, unterminated names.
    ScopedEnv no_leak_report("LSAN_OPTIONS", "detect_leaks=0");
    ScopedEnv x_libraries("ASAN_OPTIONS", "detect_leaks=0:strict_string_checks=0");
    ScopedEnv maintenance_now("QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "0");

    TempDataRoot root;
    write_text_file(root / "config.json", "{\"lenguages\": \"\"}\n");
    Child app(spawn({QV_QUIVERLY_EXE}));
    ASSERT_GT(app.pid(), 0);

    const auto dialog = wait_for_window(app.pid(), "Seleziona Lingua - Quiverly", kGenerousWait);
    ASSERT_TRUE(dialog) << "no language dialog";
    ASSERT_TRUE(press_key(*dialog, "Return")); // the only flag has the focus
    const auto success = wait_for_window(app.pid(), "Successo", kGenerousWait);
    ASSERT_TRUE(success) << "no confirmation box";
    ASSERT_TRUE(press_key(*success, "Return"));

    // The restart replaces the process in place: same id, a fresh start from the launcher.
    const std::string title = std::string("Quiverly v ") + QV_VERSION;
    const auto window = wait_for_main_window(app.pid(), title);
    ASSERT_TRUE(window) << "no main window after the restart; the process "
                        << (has_ended(app.pid()) ? "ended" : "still runs") << "; startup log:\n"
                        << read_text_file(root / "logs" / "startup.log");
    EXPECT_EQ(geometry_field(*window, "Geometry: "), "1536x864");
    EXPECT_EQ(geometry_field(*window, "Position: "), "192,108") << "centred on the screen";
    EXPECT_NE(read_text_file(root / "config.json").find("\"lenguages\": \"it\""), std::string::npos);

    const fs::path log = root / "logs" / "startup.log";
    ASSERT_TRUE(wait_for_text(log, "startup maintenance totale "));
    const std::string text = read_text_file(log);
    for (const char* line :
         {"MainWindow costruita in ",
          "[startup] GUI mostrata in ",
          "create_tables/background saltato: DB gia' aggiornato (user_version=203, target=203)",
          "Upload schema/background pronto in "}) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("startup maintenance failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Startup maintenance conclusa con avviso"), std::string::npos) << text;
    {
        storage::sqlite::OpenOptions existing;
        existing.create = false;
        auto db = storage::sqlite::open(root / "database.db", existing);
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(storage::index::get_user_version(*db.value()), storage::index::target_user_version());
        EXPECT_TRUE(storage::sqlite::has_table(*db.value(), "upload_path"));
        EXPECT_TRUE(storage::sqlite::has_table(*db.value(), "upload"));
    }

    // A loaded machine may not have painted the window yet: look again for a while before judging it.
    const fs::path shot = root / "window.png";
    QImage image;
    for (int attempt = 0; attempt < 20; ++attempt) {
        ASSERT_TRUE(launcher::run_program({"import", "-window", *window, "png:" + shot.string()}, 30s).ok());
        image = QImage(QString::fromStdString(shot.string()));
        if (image.size() == QSize(1536, 864) && dominant_colour_share(image) < 0.97)
            break;
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(image.size(), QSize(1536, 864));
    EXPECT_LT(dominant_colour_share(image), 0.97) << "the window paints more than one flat area";
    EXPECT_NE(image.pixelColor(4, 4).name(), QStringLiteral("#ffffff")) << "the themed background, not white";

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    const auto status = app.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kGenerousWait));
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the program";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(wait_for_text(log, "process exit richiesto code=0"));
    display->server->stop();
}

} // namespace
} // namespace qv::test
