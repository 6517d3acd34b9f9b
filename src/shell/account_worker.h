#pragma once

#include <chrono>
#include <memory>

#include <QObject>

namespace qv {
class Loop;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

namespace qv::shell {

/// What the window holds as `client_worker`: the user account's worker thread, whose client and loop are
/// the shared Telegram client and event loop of the whole application. The login flow wraps its
/// TelegramAuthWorker in one. Thread: the GUI thread; connected() arrives there.
class AccountWorker : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~AccountWorker() override = default;

    /// Asks the thread to disconnect its client and end; returns at once. No signal follows.
    virtual void stop() = 0;
    /// Waits for the thread at most `bound`; true when it has ended.
    [[nodiscard]] virtual bool wait_finished(std::chrono::milliseconds bound) = 0;
    [[nodiscard]] virtual bool is_running() const = 0;
    /// True once the account is signed in.
    [[nodiscard]] virtual bool is_connected() const = 0;
    [[nodiscard]] virtual std::shared_ptr<mtproto::Client> client() const = 0;
    [[nodiscard]] virtual std::shared_ptr<Loop> loop() const = 0;

Q_SIGNALS:
    void connected();
};

} // namespace qv::shell
