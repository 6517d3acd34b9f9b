#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include "launcher/activation_protocol.h"
#include "support/raw_socket.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"
#include "support/x_display.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerousWait = 90s; // sanitizer builds start slowly; this is a bound, not a measurement

/// The program on the offscreen platform with a ready data root (language chosen, no password).
class RunningApp
{
public:
    explicit RunningApp(const TempDataRoot& root)
        : m_file(root / launcher::kActivationFileName)
        , m_log(root / "logs" / "startup.log")
        , m_child(spawn({QV_QUIVERLY_EXE}))
    {}

    [[nodiscard]] pid_t pid() const { return m_child.pid(); }

    [[nodiscard]] const fs::path& file() const { return m_file; }

    /// The activation file once the window has published it.
    [[nodiscard]] nlohmann::ordered_json wait_for_file() const
    {
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (fs::exists(m_file, ec)) {
                const auto doc = nlohmann::ordered_json::parse(read_text_file(m_file), nullptr, false);
                if (!doc.is_discarded())
                    return doc;
            }
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }

    [[nodiscard]] std::optional<int> terminate()
    {
        ::kill(m_child.pid(), SIGTERM);
        return m_child.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kGenerousWait));
    }

private:
    fs::path m_file;
    fs::path m_log;
    Child m_child;
};

class ActivationBlackBox : public ::testing::Test
{
protected:
    ActivationBlackBox() { write_text_file(root / "config.json", "{\"lenguages\": \"it\"}\n"); }

    TempDataRoot root;
    ScopedEnv offscreen{"QT_QPA_PLATFORM", "offscreen"};
    ScopedEnv no_leak_report{"LSAN_OPTIONS", "detect_leaks=0"};
};

TEST_F(ActivationBlackBox, TheRunningWindowAnswersAndCleansUpOnlyItsOwnFile)
{
    RunningApp app(root);
    ASSERT_GT(app.pid(), 0);
    const nlohmann::ordered_json doc = app.wait_for_file();
    ASSERT_TRUE(doc.is_object()) << "no activation file";
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "host", "port", "token", "created_at", "qlocal_names"}));
    EXPECT_EQ(doc["pid"], app.pid());
    EXPECT_EQ(doc["host"], "127.0.0.1");
    EXPECT_EQ(fs::status(app.file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const int port = doc["port"].get<int>();
    const std::string token = doc["token"].get<std::string>();
    ASSERT_EQ(token.size(), 48u);
    std::string upper = token;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case
    {
        std::string request;
        const char* answer;
    };

    const Case cases[] = {
        {R"({"cmd":"ACTIVATE","token":")" + token + "\"}\n", "ok\n"},
        {R"({"cmd":"activate","token":")" + upper + "\"}\n", "denied\n"},
        {"activate:  " + token + " ", "ok\n"},
        {"", "error\n"}, // a client that says nothing for a second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(raw_tcp_exchange(port, c.request), c.answer);
    }

    const auto status = app.terminate();
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the program";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_FALSE(fs::exists(app.file())) << "the file names this process: it goes at exit";

    // A file another instance rewrote meanwhile is not ours to remove.
    RunningApp second(root);
    ASSERT_TRUE(second.wait_for_file().is_object());
    nlohmann::ordered_json foreign = second.wait_for_file();
    const long other_pid = static_cast<long>(second.pid()) + 100000;
    foreign["pid"] = other_pid;
    write_text_file(second.file(), foreign.dump(2));
    ASSERT_TRUE(second.terminate().has_value());
    ASSERT_TRUE(fs::exists(second.file()));
    EXPECT_EQ(nlohmann::json::parse(read_text_file(second.file()))["pid"], other_pid);
}

} // namespace
} // namespace qv::test
