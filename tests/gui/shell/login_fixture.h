/*
 * Gives login tests a real LoginFlow and MainWindow without a network. The flow asks the fixture's
 * make_worker for a worker and gets a FakeLoginWorker, whose sign-in steps are recorded, answered
 * from queues and delivered later through the event loop. A test raises the worker's signals
 * itself and reads saved logins, exits and returns to the lock from the fixture's members. For
 * tests that need the real account worker, real_flow() attaches a second flow to the same window.
 */
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "modal_script.h"
#include "shell/login/login_flow.h"
#include "shell/login/login_worker.h"
#include "shell/login/telegram_account_worker.h"
#include "shell_fixture.h"
#include "ui/post_to_gui.h"

namespace qv::shell::test {

/// A login worker whose sign-ins answer from scripts and record their bounds; stop() ends it unless it
/// is told to hang.
class FakeLoginWorker final : public LoginWorker
{
public:
    FakeLoginWorker(std::int64_t api_id, QString api_hash, QString phone)
        : m_api_id(api_id)
        , m_api_hash(std::move(api_hash))
        , m_phone(std::move(phone))
    {}

    void start() override { m_running = true; }

    void stop() override
    {
        if (!hangs)
            m_running = false;
    }

    // Never waits, whatever bound it is given. After a stop() with `hangs` set it answers false at
    // once, just as if the time had run out.
    bool wait_finished(std::chrono::milliseconds) override { return !m_running; }

    bool is_running() const override { return m_running; }

    // There is no Telegram client or loop behind this worker, so code under test gets null from
    // both.
    std::shared_ptr<mtproto::Client> client() const override { return nullptr; }

    std::shared_ptr<Loop> loop() const override { return nullptr; }

    std::int64_t api_id() const override { return m_api_id; }

    QString api_hash() const override { return m_api_hash; }

    QString phone() const override { return m_phone; }

    bool is_connected() const override { return connected_now; }

    QString code_delivery_hint() const override { return hint; }

    void sign_in_with_code(const QString& code,
                           std::chrono::milliseconds bound,
                           QObject* context,
                           StepDone done) override
    {
        // The code is part of the record: "12345" with a bound of 30000 ms is noted as "code 12345
        // 30000".
        answer("code " + code.toStdString(), bound, code_answers, context, std::move(done));
    }

    void request_new_code(std::chrono::milliseconds bound, QObject* context, StepDone done) override
    {
        answer("new_code", bound, new_code_answers, context, std::move(done));
    }

    void sign_in_with_password(const QString& password,
                               std::chrono::milliseconds bound,
                               QObject* context,
                               StepDone done) override
    {
        answer("password " + password.toStdString(), bound, password_answers, context, std::move(done));
    }

    void log_out(std::chrono::milliseconds bound, QObject* context, StepDone done) override
    {
        answer("log_out", bound, log_out_answers, context, std::move(done));
    }

    void emit_code_required() { Q_EMIT code_required(); }

    void emit_password_required() { Q_EMIT password_required(); }

    void emit_connected()
    {
        // Set before the signal, so that a slot asking is_connected() while handling it already
        // gets true.
        connected_now = true;
        Q_EMIT connected();
    }

    /// "<step> <argument> <bound in ms>" per call.
    std::vector<std::string> calls;
    // One queue per kind of step, used from the front. An empty queue means success, so a test
    // fills in answers only up to the last failure it wants.
    std::deque<Result<void>> code_answers, new_code_answers, password_answers, log_out_answers;
    QString hint;
    // While set, stop() leaves the worker running. It has to be cleared before the worker can be
    // stopped.
    bool hangs = false;
    bool connected_now = false;

private:
    /// Answers as the real worker does: later, on the GUI thread, only while `context` lives.
    void answer(const std::string& call,
                std::chrono::milliseconds bound,
                std::deque<Result<void>>& answers,
                QObject* context,
                StepDone done)
    {
        // Recorded at once, while the answer is still to come: a test that waits for an entry here
        // cannot assume that the flow has handled the result.
        calls.push_back(call + " " + std::to_string(bound.count()));
        Result<void> next = ok_result();
        // The answer is taken when the step is asked for, not when it is delivered, so it is used
        // up even if `context` dies in between.
        if (!answers.empty()) {
            next = answers.front();
            answers.pop_front();
        }
        ui::post_to_gui(context, [done = std::move(done), next] { done(next); });
    }

    std::int64_t m_api_id;
    QString m_api_hash;
    QString m_phone;
    bool m_running = false;
};

// All of these carry the same code, so only the text can tell one failure from another.
inline Error telegram_error(const std::string& text)
{
    return Error(ErrorCode::unknown, text);
}

/// A window whose account port is the real login flow, with fake workers, a recorded exit and a scripted
/// saved login.
class LoginFlowTest : public ShellTest
{
protected:
    // The order matters: the window needs the flow as its account port, so the flow is made first
    // and learns of the window through attach() afterwards. The lambdas capture the fixture and
    // read its members when called, which lets a test change them after construction.
    LoginFlowTest()
    {
        LoginFlowServices login;
        login.prompter = &prompter;
        login.make_worker = [this](std::int64_t api_id, const QString& api_hash, const QString& phone) {
            auto worker = std::make_unique<FakeLoginWorker>(api_id, api_hash, phone);
            // The plain pointer is noted before ownership passes to the flow, and stays in the
            // list after the worker is gone.
            workers.push_back(worker.get());
            // Runs before the flow has the worker: the place to fill answers or set a hint, but
            // too early to emit a signal directly.
            if (prepare_worker)
                prepare_worker(*worker);
            return std::unique_ptr<LoginWorker>(std::move(worker));
        };
        login.load_session = [this] {
            return saved_login;
        };
        login.save_session =
            [this](const std::string& phone, std::int64_t api_id, const std::string& api_hash) {
                saved_login = storage::sessions::SavedLogin{phone, api_id, api_hash};
                return ok_result();
            };
        // Only notes the status, so the test goes on running and can check how often and with what
        // code the program would have ended.
        login.exit_application = [this](int code) {
            exits.push_back(code);
        };
        login.return_to_lock = [this] {
            ++returns_to_lock;
        };
        flow = std::make_shared<LoginFlow>(std::move(login));
        MainWindowServices s = services();
        s.ports.account = flow;
        window = std::make_unique<MainWindow>(std::move(s));
        flow->attach(window.get());
    }

    ~LoginFlowTest() override
    {
        // A worker left hanging by a test would ignore the stop that follows.
        for (FakeLoginWorker* worker : workers_alive())
            worker->hangs = false;
        window->stop_client_worker(0); // a worker still running would be abandoned, and leak
    }

    /// The fake workers not yet destroyed.
    [[nodiscard]] std::vector<FakeLoginWorker*> workers_alive() const
    {
        std::vector<FakeLoginWorker*> alive;
        // Only the window's current worker is looked at, so the list has one entry or none.
        // FakeLoginWorker declares no Q_OBJECT, hence dynamic_cast; a real account worker gives
        // null and is left out.
        if (auto* current = dynamic_cast<FakeLoginWorker*>(window->client_worker()))
            alive.push_back(current);
        return alive;
    }

    /// Starts a fake worker for the saved account and returns it.
    FakeLoginWorker& started_worker()
    {
        // EXPECT rather than ASSERT, because ASSERT can be used only in functions that return
        // void.
        EXPECT_TRUE(flow->start_worker(12345, "0123abcd", "+39 000 0000001"));
        return *workers.back();
    }

    /// A second login flow on the window, with the real account worker on `factory` (its sessions in the
    /// data root), no saved login and the fixture's recorded exits.
    std::shared_ptr<LoginFlow> real_flow(std::shared_ptr<mtproto::ClientFactory> factory,
                                         SignInBounds bounds = {})
    {
        LoginFlowServices login;
        login.prompter = &prompter;
        login.bounds = bounds;
        login.make_worker = [this,
                             factory](std::int64_t api_id, const QString& api_hash, const QString& phone) {
            // Not added to `workers`, which holds fakes only, and prepare_worker is not called for
            // it.
            return std::unique_ptr<LoginWorker>(std::make_unique<TelegramAccountWorker>(
                api_id, api_hash, phone, LoginWorkerSetup{factory, m_root.path()}));
        };
        login.load_session = [] {
            return std::optional<storage::sessions::SavedLogin>();
        };
        login.exit_application = [this](int code) {
            exits.push_back(code);
        };
        auto real = std::make_shared<LoginFlow>(std::move(login));
        real->attach(window.get());
        return real;
    }

    /// Every box whose "<title> | <text>" holds `part`.
    [[nodiscard]] int boxes_with(const std::string& part) const
    {
        // Counts boxes, not matches: a box that holds the text twice still counts once.
        return static_cast<int>(
            std::count_if(prompter.boxes.begin(), prompter.boxes.end(), [&](const std::string& box) {
                return box.find(part) != std::string::npos;
            }));
    }

    // Declared before the window, so this reference is released only after the window has been
    // destroyed.
    std::shared_ptr<LoginFlow> flow;
    std::unique_ptr<MainWindow> window;
    // In order of creation and never shortened: size() tells how many logins were started, and
    // back() is the latest. Earlier entries may point to destroyed workers, so use workers_alive()
    // before touching one that may be gone.
    std::vector<FakeLoginWorker*> workers;
    std::function<void(FakeLoginWorker&)> prepare_worker;
    std::optional<storage::sessions::SavedLogin> saved_login;
    std::vector<int> exits;
    int returns_to_lock = 0;
};

} // namespace qv::shell::test
