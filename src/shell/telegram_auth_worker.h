#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QObject>
#include <QString>

#include "base/result.h"
#include "identities/account_login.h"
#include "mtproto/client.h"
#include "shell/account_worker.h"
#include "storage/index/index_db.h"

namespace qv {
class Loop;
class WorkerPool;
} // namespace qv

namespace qv::shell {

/// Logs the user's own account in (code, two-step password, stored session) and then keeps its client and
/// event loop for every Telegram operation of the account. Signals arrive on the GUI thread only.
/// Thread: construct, start, stop and destroy on the GUI thread; the coroutines run on loop(), the one
/// thread the worker owns; files and databases are read and written on the worker pool.
/// Owns: that thread (waited for at most 6000 ms on destruction, never killed) and the login.
class TelegramAuthWorker final : public AccountWorker
{
    Q_OBJECT
public:
    /// The destructor's wait for the thread, as the shut-down order gives it.
    static constexpr std::chrono::milliseconds kStopWait{6000};

    struct Services
    {
        std::shared_ptr<mtproto::ClientFactory> factory; // the composition root's backend
        storage::sessions::SessionFileStore files = identities::account_session_files();
        std::filesystem::path index_db = storage::index::DB_NAME(); // whose telegram_sessions a wipe empties
        std::shared_ptr<WorkerPool> pool; // the process's pool; none: the worker makes a small one
        bool account_switch = false;      // no login error clears the saved login of the account in use
    };

    /// Touches no file and no database: the thread reads the stored session (or, with
    /// `force_new_session`, wipes the saved login) on the worker pool before it builds the client.
    TelegramAuthWorker(int api_id,
                       const QString& api_hash,
                       const QString& phone,
                       bool force_new_session,
                       Services services,
                       QObject* parent = nullptr);
    ~TelegramAuthWorker() override; // stop(), then wait at most kStopWait

    /// Starts the thread: it builds the client, connects and asks for a code or signs in. Once only.
    void start();

    /// Coroutines for loop()->submit(...) or run_step. Wrong or expired codes and a wrong password fail.
    [[nodiscard]] mtproto::Task<void> sign_in_with_code(const QString& code);
    [[nodiscard]] mtproto::Task<void> request_new_code(bool emit_signal = true);
    [[nodiscard]] mtproto::Task<void> sign_in_with_password(const QString& password);

    /// What a step ended with, given on the GUI thread; never once the worker stops or is gone.
    using StepDone = std::function<void(Result<void>)>;
    /// Runs `step` on loop() as a task of the worker (stop() cancels it) and returns at once. Past `bound`
    /// the step is cancelled and, once it has ended, fails with ErrorCode::timeout, so a step reported as
    /// failed never succeeds later. Before the loop runs it fails at once (unavailable).
    void run_step(mtproto::Task<void> step, std::chrono::milliseconds bound, StepDone done);

    /// No signal is emitted any more; the loop disconnects the client and stops. Returns at once.
    void stop() override;
    /// True when the thread has ended (or never started); waits at most `bound`.
    [[nodiscard]] bool wait_finished(std::chrono::milliseconds bound) override;
    [[nodiscard]] bool is_running() const override;

    /// Null until the thread has built the client and runs the loop; null again once it stopped.
    [[nodiscard]] std::shared_ptr<qv::Loop> loop() const override;
    /// Null until the thread has built it.
    [[nodiscard]] std::shared_ptr<mtproto::Client> client() const override;

    [[nodiscard]] int api_id() const { return m_api_id; }

    [[nodiscard]] QString api_hash() const { return m_api_hash; }

    [[nodiscard]] QString phone() const;
    [[nodiscard]] bool is_connected() const;
    [[nodiscard]] std::optional<mtproto::User> user_info() const;
    [[nodiscard]] QString code_delivery_type() const;
    [[nodiscard]] QString code_delivery_next_type() const;
    [[nodiscard]] std::optional<int> code_delivery_timeout() const;
    [[nodiscard]] QString code_delivery_hint() const;

Q_SIGNALS:
    void error(const QString& text);
    void code_required();
    void password_required();
    /// The thread has ended (after stop(), or when the loop could not run); sent even after stop().
    void finished();

public:
    /// What the thread holds with the worker (defined where the thread is).
    struct Shared;

private:
    [[nodiscard]] bool stopping() const;

    const int m_api_id;
    const QString m_api_hash;
    const std::shared_ptr<Shared> m_shared; // what the thread holds too
    std::thread m_thread;
};

} // namespace qv::shell
