#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "login_fixture.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "shell/login/telegram_account_worker.h"
#include "support/sim_telegram.h"
#include "ui/post_to_gui.h"

namespace qv::shell::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPhone = "+390000000001";
constexpr const char* kTwoStep = "Two-Step-4419";

/// Posts an event to the GUI thread every 20 ms from a thread of its own and records, for the events
/// handled while a sign-in step ran, the longest wait between the post and its handling.
class LoopProbe final
{
public:
    explicit LoopProbe(const LoginFlow& flow)
        : m_flow(flow)
        , m_context(std::make_unique<QObject>())
        , m_thread([this] { post_until_stopped(); })
    {}

    ~LoopProbe() { stop(); }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        QCoreApplication::processEvents();
        m_context.reset(); // no posted event runs after this
    }

    [[nodiscard]] std::chrono::milliseconds longest_wait() const { return m_longest; }

    [[nodiscard]] int samples() const { return m_samples; }

private:
    void post_until_stopped()
    {
        while (!m_stop) {
            const auto posted = Clock::now();
            ui::post_to_gui(m_context.get(), [this, posted] {
                if (m_flow.busy_dialog() == nullptr)
                    return;
                ++m_samples;
                m_longest = std::max(
                    m_longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - posted));
            });
            std::this_thread::sleep_for(20ms);
        }
    }

    const LoginFlow& m_flow;
    std::unique_ptr<QObject> m_context;
    std::atomic<bool> m_stop{false};
    std::chrono::milliseconds m_longest{0}; // GUI thread only
    int m_samples = 0;                      // GUI thread only
    std::thread m_thread;
};

using LoginResponsiveness = LoginFlowTest;

/// The real worker against the simulated Telegram of the product's clock, with Telegram taking 8 s for
/// the code and 8 s more for the two-step password (faults stored in the simulator's store, as qv-tgsim
/// adds them): the window keeps answering throughout, and a busy dialog shows the wait.
TEST_F(LoginResponsiveness, TheEventLoopAnswersWhileTelegramChecksTheCodeAndThePassword)
{
    qv::test::SimTelegramBuilder builder;
    builder.user(kPhone, "Demo", kTwoStep);
    const std::unique_ptr<qv::test::SimTelegram> fixture = builder.build();
    mtproto::sim::ServerOptions options;
    options.flood.enabled = false;
    auto store = mtproto::sim::Store::open(fixture->dir() / "store", false);
    ASSERT_TRUE(store.ok());
    const auto server = std::make_shared<mtproto::sim::Server>(std::move(store).value(), options);
    // Any account: before the password the session is not yet the phone's.
    for (const char* method : {"auth.signIn", "auth.checkPassword"})
        ASSERT_TRUE(server->admin().add_fault("", method, mtproto::sim::Action::delay(8000ms), 1).ok());

    const auto real = real_flow(server->factory());

    std::vector<std::chrono::milliseconds> waits;
    Clock::time_point sent;
    const auto send_and_time = [&](ModalScript::Action send) {
        return [&, send](QWidget* dialog) {
            sent = Clock::now();
            send(dialog);
        };
    };
    bool busy_seen = false;
    ModalScript script(
        {send_and_time([&](QWidget* dialog) {
             const auto code = server->admin().last_code(kPhone);
             ASSERT_TRUE(code);
             fill_and_click({{"codeLineEdit", QString::fromStdString(code.value().code)}},
                            "sendCodeButton")(dialog);
         }),
         [&](QWidget* dialog) {
             waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
             send_and_time(fill_and_click({{"passwordLineEdit", kTwoStep}}, "sendPasswordButton"))(dialog);
         }});
    LoopProbe probe(*real);
    QTimer watch;
    QObject::connect(
        &watch, &QTimer::timeout, [&] { busy_seen = busy_seen || real->busy_dialog() != nullptr; });
    watch.start(10);
    ASSERT_TRUE(real->start_worker(qv::test::kSimApiId, qv::test::kSimApiHash, kPhone));
    ASSERT_TRUE(wait_until([&] { return calls->count("set_shared_client") == 1; }, 90000));
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
    probe.stop();

    EXPECT_EQ(script.seen(), (std::vector<std::string>{"CodeDialog", "PasswordDialog"}));
    ASSERT_EQ(waits.size(), 2u);
    for (const auto wait : waits)
        EXPECT_GE(wait, 8000ms) << "Telegram's delay was in force";
    EXPECT_TRUE(busy_seen);
    EXPECT_GT(probe.samples(), 100) << "the probe ran through both waits";
    EXPECT_LT(probe.longest_wait(), 100ms) << "the GUI thread never stopped answering";
    RecordProperty("longest_wait_ms", static_cast<int>(probe.longest_wait().count()));
    EXPECT_TRUE(prompter.boxes.empty());
    EXPECT_TRUE(exits.empty());
    window->stop_client_worker(6000);
}

} // namespace
} // namespace qv::shell::test
