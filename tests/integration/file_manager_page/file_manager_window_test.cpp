/*
 * Drives the whole chain from a simulated Telegram channel to the painted main window, using the
 * real executables. The simulator's tool creates the user, the channel and its posts, qvctl logs
 * in and scans the channel into the index, and the program then starts on a virtual X display. The
 * processes share state through the environment set here and through files below one temporary
 * root, so the login must finish before the scan, and the scan before the window opens. The result
 * is judged by lines in the start-up log, the pixels of a screenshot, the exit status and the
 * absence of error texts in the logs.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>

#include "launcher/process_tools.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"
#include "support/x_display.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerousWait = 120s; // sanitizer builds start slowly; a bound, not a measurement
constexpr const char* kPhone = "+390000000001";
const std::vector<std::string> kApi{"--api-id", "12345", "--api-hash", "0123456789abcdef0123456789abcdef"};

std::string checked_output(std::vector<std::string> argv)
{
    const auto out = launcher::run_program_output(argv, 90s);
    // EXPECT is used because ASSERT cannot return from a function with a result; on failure the
    // caller gets an empty string and goes on. The message prints argv[1], so the command needs at
    // least one argument.
    EXPECT_TRUE(out.ok()) << argv[0] << " " << argv[1] << ": " << (out.ok() ? "" : out.error().message);
    return out.ok() ? out.value() : std::string();
}

std::string tgsim(std::vector<std::string> args)
{
    args.insert(args.begin(), QV_TGSIM_EXE);
    return checked_output(std::move(args));
}

std::string trimmed(std::string text)
{
    // Strips the end only. The channel id printed by the simulator is passed on as an argument,
    // where a trailing newline would become part of the id.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

/// Spawns `argv` with standard input from a pipe (returned) and both outputs into `log`.
pid_t spawn_with_input(const std::vector<std::string>& argv, const fs::path& log, int& input)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    // The actions run in the child in the order they are added. The child must close its copy of
    // the pipe's write end, or it would never see end of input. Output 2 is duplicated from 1
    // after the log is opened, so both share one file offset and do not overwrite each other.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    ::posix_spawn_file_actions_addclose(&actions, fds[1]);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const pid_t pid = spawn(argv, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // The caller now owns the write end and has to close it. When the pipe cannot be made, `input`
    // keeps its old value and -1 is returned.
    input = fds[1];
    return pid;
}

/// The login code the simulator holds for the phone once a login asked for one; empty after the bound.
std::string wait_for_login_code()
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto shown =
            launcher::run_program_output({QV_TGSIM_EXE, "--json", "code", "show", "--phone", kPhone}, 30s);
        if (shown.ok()) {
            // With exceptions off, text that is not JSON gives a discarded value, which is no
            // object, so the loop simply asks again.
            const auto code = nlohmann::json::parse(shown.value(), nullptr, false);
            if (code.is_object() && code.value("state", "") == "active")
                return code.value("code", "");
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

/// How many colours the picture holds (every other pixel looked at).
int colour_count(const QImage& image)
{
    // A step of two in both directions looks at a quarter of the pixels: 800 x 500 = 400,000
    // samples for a 1600 x 1000 picture. A null image has no rows and gives 0.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    return static_cast<int>(colours.size());
}

/// The share of pure white pixels.
double white_share(const QImage& image)
{
    int white = 0;
    int total = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            const QColor c = image.pixelColor(x, y);
            white += c.rgb() == QColor(Qt::white).rgb() ? 1 : 0;
            ++total;
        }
    // An image without pixels counts as fully white, which avoids a division by zero and makes it
    // fail the same limit as a blank window.
    return total == 0 ? 1.0 : static_cast<double>(white) / total;
}

TEST(FileManagerWindow, TheScannedIndexIsListedInTheRealWindow)
{
    const auto xvfb = launcher::find_on_path("Xvfb");
    if (!xvfb || !launcher::find_on_path("xdotool") || !launcher::find_on_path("import"))
        GTEST_SKIP()
            << "Xvfb, xdotool or ImageMagick's import is missing (scripts/install-deps installs them)";
    TempDataRoot root;
    // These variables are set in this process and inherited by every child started below, so they
    // must be in place before the first simulator call.
    ScopedEnv sim_dir("QUIVERLY_TELEGRAM_SIM_DIR", (root / "telegram-sim").c_str());
    ScopedEnv backend("QUIVERLY_TELEGRAM_BACKEND", "sim");
    write_text_file(root / "config.json", "{\"lenguages\": \"it\"}\n");

    // Telegram as the user's other apps made it: a channel with a few documents, some with paths.
    std::vector<std::string> init{"init"};
    init.insert(init.end(), kApi.begin(), kApi.end());
    tgsim(init);
    tgsim({"user", "add", "--phone", kPhone, "--first", "Demo"});
    const std::string channel = trimmed(tgsim({"channel", "add", "--owner", kPhone, "--title", "Vault"}));
    ASSERT_FALSE(channel.empty());
    fs::create_directories(root / "files");

    struct Post
    {
        const char* name;
        const char* caption;
    };

    std::vector<Post> posts{Post{"Film A.mkv", "Path: Film/Drammatici/2020"},
                            Post{"Film B.mp4", "Path: Film/Commedie"},
                            Post{"Episodio 1.mkv", "Path: Serie/Show/S01"},
                            Post{"Episodio 2.mkv", "Path: Serie/Show/S01"},
                            Post{"Foto vacanze.jpg", ""},
                            Post{"Documento.pdf", ""},
                            Post{"Nota.txt", "SaveOnDb: true"}};
    std::vector<std::string> clips; // enough rows to fill the table
    for (int n = 1; n <= 24; ++n)
        clips.push_back("Clip " + std::to_string(n) + ".mp4");
    // Post keeps a bare pointer into the clip's string, so this loop starts only once `clips` has
    // its final size. A later push_back could reallocate the vector, and short names such as "Clip
    // 1.mp4" may be stored inside the string object itself, so their characters would move with
    // it.
    for (const auto& clip : clips)
        posts.push_back(Post{clip.c_str(), ""});
    for (const auto& post : posts) {
        const fs::path file = root / "files" / post.name;
        write_text_file(file, std::string("bytes of ") + post.name);
        std::vector<std::string> args{"post", "file", channel, file.string(), "--as", kPhone, "--document"};
        if (*post.caption != '\0') {
            args.emplace_back("--caption");
            args.emplace_back(post.caption);
        }
        tgsim(args);
    }

    // The saved login of qvctl, the code read from the simulator; then the scan into the index's root.
    int input = -1;
    std::vector<std::string> login{QV_QVCTL_EXE, "account", "login", "--phone", kPhone};
    login.insert(login.end(), kApi.begin(), kApi.end());
    Child account(spawn_with_input(login, root / "login.log", input));
    ASSERT_GT(account.pid(), 0);
    const std::string code = wait_for_login_code() + "\n";
    // An empty code leaves only the newline, a length of 1, so this is where a login that never
    // asked for a code is reported, with the log of the login process.
    ASSERT_GT(code.size(), 1u) << read_text_file(root / "login.log");
    ASSERT_EQ(::write(input, code.data(), code.size()), static_cast<ssize_t>(code.size()));
    ::close(input);
    const auto logged_in = account.wait_exit(90s);
    ASSERT_TRUE(logged_in && WIFEXITED(*logged_in) && WEXITSTATUS(*logged_in) == 0)
        << read_text_file(root / "login.log");
    checked_output({QV_QVCTL_EXE,
                    "channel",
                    "scan",
                    "--phone",
                    kPhone,
                    "--channel",
                    channel,
                    "--accurate",
                    "--save-on-db"});

    auto display = start_display(*xvfb, "1600x1000x24");
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
    test::OnDisplay on_display(*display);
    ScopedEnv xcb("QT_QPA_PLATFORM", "xcb");
    // X and font caches live until exit; xkbcommon strndup()s counted, unterminated names.
    ScopedEnv no_leak_report("LSAN_OPTIONS", "detect_leaks=0");
    ScopedEnv x_libraries("ASAN_OPTIONS", "detect_leaks=0:strict_string_checks=0");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(
        &actions, 1, (root / "quiverly.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Child app(spawn({QV_QUIVERLY_EXE}, &actions));
    ::posix_spawn_file_actions_destroy(&actions);
    ASSERT_GT(app.pid(), 0);

    // The version is part of the awaited title, so a window with another title does not end the
    // wait.
    const auto window = wait_for_window(app.pid(), std::string("Quiverly v ") + QV_VERSION, kGenerousWait);
    ASSERT_TRUE(window) << "no main window; output:\n" << read_text_file(root / "quiverly.out");
    const fs::path startup_log = root / "logs" / "startup.log";
    ASSERT_TRUE(wait_for_file_text(
        startup_log, "FileManager primo caricamento programmato dopo login", kGenerousWait))
        << "the saved login did not connect:\n"
        << read_text_file(startup_log);
    ASSERT_TRUE(wait_for_file_text(startup_log, "FileManager contenuto iniziale in ", kGenerousWait))
        << read_text_file(startup_log);
    // Looked up without waiting: this line and the next one checked are expected to be in the log
    // by the time the initial content is reported.
    EXPECT_NE(read_text_file(startup_log).find("FileManagerTab UI costruita senza query DB in "),
              std::string::npos);
    EXPECT_NE(read_text_file(startup_log).find(" ms (worker_db="), std::string::npos);

    // A loaded machine may not have painted the rows yet: look again for a while before judging.
    fs::create_directories(QV_SCREENSHOT_DIR);
    const fs::path shot = fs::path(QV_SCREENSHOT_DIR) / "file-manager-page.png";
    QImage image;
    // Thirty rounds with a pause of 500 ms give the rows at least 15 seconds to appear. Each round
    // overwrites the same picture, and the last one taken is judged again after the loop, whether
    // it ended early or ran out.
    for (int attempt = 0; attempt < 30; ++attempt) {
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(launcher::run_program({"import", "-window", *window, "png:" + shot.string()}, 30s).ok());
        image = QImage(QString::fromStdString(shot.string()));
        if (!image.isNull() && white_share(image) < 0.5 && colour_count(image) >= 16)
            break;
    }
    ASSERT_FALSE(image.isNull());
    EXPECT_LT(white_share(image), 0.5) << "the window is mostly white";
    EXPECT_GE(colour_count(image), 16);

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    // The program has to catch SIGTERM and leave with code 0; if the signal itself ended it,
    // WIFEXITED would be false and the check below would fail.
    const auto status = app.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kGenerousWait));
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the program";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    display->server->stop();

    // The logs are read after the program has ended, so lines written during its shutdown are
    // covered too.
    std::vector<fs::path> logs{root / "quiverly.out"};
    for (const auto& entry : fs::directory_iterator(root / "logs"))
        logs.push_back(entry.path());
    for (const auto& log : logs) {
        SCOPED_TRACE(log.string());
        const std::string text = read_text_file(log);
        EXPECT_EQ(text.find("filemanager_gui"), std::string::npos) << text;
        EXPECT_EQ(text.find("Errore caricamento File Manager"), std::string::npos) << text;
    }
}

} // namespace
} // namespace qv::test
