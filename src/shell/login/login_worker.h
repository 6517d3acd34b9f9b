#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <QString>

#include "base/result.h"
#include "shell/account_worker.h"

namespace qv::shell {

/// The bounds of the sign-in steps on the account's loop: a code sign-in, a new code, a two-step password.
struct SignInBounds
{
    std::chrono::milliseconds code{std::chrono::seconds(220)};
    std::chrono::milliseconds new_code{std::chrono::seconds(90)};
    std::chrono::milliseconds password{std::chrono::seconds(60)};
};

/// The account's login worker as the login flow and the password reset see it: the thread that owns the
/// client and its loop, its signals, and its sign-in steps. A step runs on that loop and returns at once;
/// its outcome comes back on the GUI thread, so the window keeps painting and taking input meanwhile. A
/// step still running at its `bound` is cancelled, so a failed attempt never connects later.
/// Thread: the GUI thread; the signals and the steps' outcomes arrive there.
class LoginWorker : public AccountWorker
{
    Q_OBJECT

public:
    using AccountWorker::AccountWorker;

    /// A step's outcome; called only while the step's `context` lives, never once the worker stopped.
    using StepDone = std::function<void(Result<void>)>;

    /// Starts the thread: it connects and either reports connected() or asks Telegram for a code.
    virtual void start() = 0;

    [[nodiscard]] virtual std::int64_t api_id() const = 0;
    [[nodiscard]] virtual QString api_hash() const = 0;
    [[nodiscard]] virtual QString phone() const = 0;
    [[nodiscard]] virtual bool is_connected() const = 0;
    /// How Telegram said it delivered the code ("" when it said nothing).
    [[nodiscard]] virtual QString code_delivery_hint() const = 0;

    /// Wrong or expired codes and a wrong password fail with Telegram's text; a step that outlives its
    /// bound fails with ErrorCode::timeout.
    virtual void sign_in_with_code(const QString& code,
                                   std::chrono::milliseconds bound,
                                   QObject* context,
                                   StepDone done) = 0;
    /// Asks Telegram for a new code without a new code_required().
    virtual void request_new_code(std::chrono::milliseconds bound, QObject* context, StepDone done) = 0;
    virtual void sign_in_with_password(const QString& password,
                                       std::chrono::milliseconds bound,
                                       QObject* context,
                                       StepDone done) = 0;
    /// Ends the client's authorisation at Telegram (the session becomes useless).
    virtual void log_out(std::chrono::milliseconds bound, QObject* context, StepDone done) = 0;

Q_SIGNALS:
    void error(const QString& text);
    void code_required();
    void password_required();
    /// The thread has ended (after stop()).
    void finished();
};

} // namespace qv::shell
