#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/process_tools.h"
#include "storage/formats/identifier_crypto.h"
#include "support/forked_listener.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"
#include "support/x_display.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerousWait = 90s; // sanitizer builds start slowly; this is a bound, not a measurement
constexpr const char* kPhone = "+390000000001";
constexpr const char* kLockPassword = "Lock-Pass-7731";
constexpr const char* kTwoStep = "Two-Step-4419";
constexpr const char* kConnected = "FileManager primo caricamento programmato dopo login";
constexpr const char* kCodeAsked = "[AUTH] codice richiesto";

std::string tgsim(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{QV_TGSIM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = launcher::run_program_output(argv, 60s);
    return out ? out.value() : "failed: " + out.error().message;
}

/// The value after "<key> " on its own line of qv-tgsim's answer.
std::string field(const std::string& answer, const std::string& key)
{
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + " ", 0) == 0)
            return line.substr(key.size() + 1);
    return {};
}

int occurrences(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

/// A window with this title that is not one of `used` (a dialog shown again is a new window; X reuses the
/// ids of a process that ended, so `used` holds one process's windows only).
std::optional<std::string>
wait_for_new_window(pid_t pid, const std::string& title, std::set<std::string>& used)
{
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto found = wait_for_window(pid, title, 5s);
        if (found && used.insert(*found).second)
            return found;
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

bool fill(const std::string& window, const std::vector<std::string>& fields)
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!type_into(window, fields[i]))
            return false;
        if (!press_key(window, i + 1 < fields.size() ? "Tab" : "Return"))
            return false;
    }
    return true;
}

/// Files of the data root whose bytes hold `secret`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& secret)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && read_text_file(entry.path()).find(secret) != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

class FirstLogin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto xvfb = launcher::find_on_path("Xvfb");
        if (!xvfb || !launcher::find_on_path("xdotool"))
            GTEST_SKIP() << "Xvfb or xdotool is missing (scripts/install-deps installs them)";
        display = start_display(*xvfb, "1600x1000x24");
        ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
        on_display = std::make_unique<test::OnDisplay>(*display);
    }

    void TearDown() override
    {
        if (display)
            display->server->stop();
    }

    [[nodiscard]] std::unique_ptr<Child> start_app() const
    {
        auto app = std::make_unique<Child>(spawn({QV_QUIVERLY_EXE}));
        EXPECT_GT(app->pid(), 0);
        return app;
    }

    [[nodiscard]] static std::optional<int> exit_status(Child& app)
    {
        const auto status =
            app.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kGenerousWait));
        if (!status || !WIFEXITED(*status))
            return std::nullopt;
        return WEXITSTATUS(*status);
    }

    std::optional<XDisplay> display;
    std::unique_ptr<test::OnDisplay> on_display;
    ScopedEnv xcb{"QT_QPA_PLATFORM", "xcb"};
    // X and font caches live until exit; xkbcommon strndup()s counted, unterminated names.
    ScopedEnv no_leak_report{"LSAN_OPTIONS", "detect_leaks=0"};
    ScopedEnv x_libraries{"ASAN_OPTIONS", "detect_leaks=0:strict_string_checks=0"};
    TempDataRoot root;
};

TEST_F(FirstLogin, TheFirstLoginConnectsAndTheNextStartIsLocked)
{
    // A port of its own: the default 8083 may be held by another program on the machine, and its
    // guard's prompt would stand in front of the login form.
    std::uint16_t port = 0;
    const int held = listen_loopback(port);
    ASSERT_GE(held, 0);
    ::close(held);
    write_text_file(root / "config.json",
                    "{\"lenguages\": \"it\", \"SERVER_PORT\": " + std::to_string(port) +
                        ", \"SERVER_BIND_PORT\": " + std::to_string(port) + "}\n");
    const std::string app_pair = tgsim({"init"});
    const std::string api_id = field(app_pair, "api_id");
    const std::string api_hash = field(app_pair, "api_hash");
    ASSERT_FALSE(api_id.empty()) << app_pair;
    ASSERT_FALSE(tgsim({"user", "add", "--phone", kPhone, "--first", "Demo", "--password", kTwoStep})
                     .starts_with("failed"));
    const fs::path log = root / "logs" / "startup.log";

    {
        std::set<std::string> used;
        auto app = start_app();
        const auto form = wait_for_new_window(app->pid(), "Login", used);
        ASSERT_TRUE(form) << "no login form";
        ASSERT_TRUE(fill(*form, {"+39 000 000 0001", api_id, api_hash}));
        const auto setup = wait_for_new_window(app->pid(), "Imposta crittografia DB", used);
        ASSERT_TRUE(setup) << "no password set-up";
        ASSERT_TRUE(fill(*setup, {kLockPassword, kLockPassword}));
        const auto code_prompt = wait_for_new_window(app->pid(), "Inserisci codice", used);
        ASSERT_TRUE(code_prompt) << "no code prompt";
        const std::string code = tgsim({"code", "show", "--phone", kPhone});
        ASSERT_TRUE(fill(*code_prompt, {code.substr(0, code.find(' '))})) << code;
        const auto two_step = wait_for_new_window(app->pid(), "Password richiesta", used);
        ASSERT_TRUE(two_step) << "no two-step prompt";
        ASSERT_TRUE(fill(*two_step, {kTwoStep}));
        ASSERT_TRUE(wait_for_file_text(log, kConnected, kGenerousWait)) << read_text_file(log);
        // The lazy pages are registered (their download autoload asks the queue).
        EXPECT_TRUE(wait_for_file_text(log, "Controllo coda download persistente", kGenerousWait));

        ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
        EXPECT_EQ(exit_status(*app), 0);
    }
    const std::string sessions = tgsim({"session", "list"});
    EXPECT_NE(sessions.find("active"), std::string::npos) << sessions;
    EXPECT_NE(sessions.find("Quiverly Desktop"), std::string::npos) << sessions;
    const nlohmann::json config = nlohmann::json::parse(read_text_file(root / "config.json"));
    EXPECT_EQ(config.at("ENABLE_PASS"), true);
    const std::string verifier = config.at("PASSWORD_HASH");
    EXPECT_FALSE(storage::is_legacy_password_hash(verifier));
    EXPECT_TRUE(storage::password_matches(kLockPassword, verifier));
    EXPECT_EQ(files_holding(root.path(), kLockPassword), std::vector<std::string>{});
    EXPECT_EQ(files_holding(root.path(), kTwoStep), std::vector<std::string>{});

    {
        // Locked: three wrong passwords end the start quietly.
        std::set<std::string> used;
        auto app = start_app();
        for (const char* wrong : {"wrong-1", "wrong-2", "wrong-3"}) {
            const auto lock = wait_for_new_window(app->pid(), "Password Required", used);
            ASSERT_TRUE(lock) << "no password dialog for " << wrong;
            ASSERT_TRUE(fill(*lock, {wrong}));
        }
        EXPECT_EQ(exit_status(*app), 0);
        EXPECT_EQ(occurrences(read_text_file(log), kConnected), 1);
    }
    {
        // The right one connects on the stored session, with no code asked.
        std::set<std::string> used;
        auto app = start_app();
        const auto lock = wait_for_new_window(app->pid(), "Password Required", used);
        ASSERT_TRUE(lock);
        ASSERT_TRUE(fill(*lock, {kLockPassword}));
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (occurrences(read_text_file(log), kConnected) < 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        const std::string text = read_text_file(log);
        EXPECT_EQ(occurrences(text, kConnected), 2) << text;
        EXPECT_EQ(occurrences(text, kCodeAsked), 1) << "only the first login asked for a code";
        for (const auto& [id, title] : visible_windows(app->pid()))
            EXPECT_EQ(title.rfind("Inserisci codice", 0), std::string::npos);
        ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
        EXPECT_EQ(exit_status(*app), 0);
        // Modules this build lacks have nothing to stop: the shut-downs log no error for them.
        EXPECT_EQ(read_text_file(log).find("Error stopping"), std::string::npos) << read_text_file(log);
    }
}

} // namespace
} // namespace qv::test
