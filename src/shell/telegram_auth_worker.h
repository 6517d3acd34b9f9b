#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QVariantList>

#include "identities/account_login.h"
#include "mtproto/client.h"
#include "storage/index/index_db.h"

namespace qv {
class Loop;
class TaskGroup;
} // namespace qv

namespace qv::shell {

class TelegramAuthWorker;

/// Lives on the application's main thread and turns posted signal events into the worker's signals there.
class AuthSignalDispatcher final : public QObject
{
    Q_OBJECT
public:
    explicit AuthSignalDispatcher(TelegramAuthWorker* worker);
    bool event(QEvent* event) override;

private:
    QPointer<TelegramAuthWorker> m_worker;
};

/// Logs the user's own account in (code, two-step password, stored session) and then keeps its client and
/// event loop for every Telegram operation of the account. Signals arrive on the GUI thread only.
/// Thread: construct, start, stop and destroy on the GUI thread; the coroutines run on loop().
class TelegramAuthWorker final : public QThread
{
    Q_OBJECT
public:
    struct Services
    {
        std::shared_ptr<mtproto::ClientFactory> factory; // the composition root's backend
        storage::sessions::SessionFileStore files = identities::account_session_files();
        std::filesystem::path index_db = storage::index::DB_NAME(); // whose telegram_sessions a wipe empties
    };

    /// Builds the client (wiping the saved login first with `force_new_session`); does not connect.
    TelegramAuthWorker(int api_id,
                       const QString& api_hash,
                       const QString& phone,
                       bool force_new_session,
                       Services services,
                       QObject* parent = nullptr);
    ~TelegramAuthWorker() override; // stop() and wait for the thread

    /// Coroutines for loop()->submit(...). Wrong or expired codes and a wrong password fail the submission.
    [[nodiscard]] mtproto::Task<void> sign_in_with_code(const QString& code);
    [[nodiscard]] mtproto::Task<void> request_new_code(bool emit_signal = true);
    [[nodiscard]] mtproto::Task<void> sign_in_with_password(const QString& password);

    /// No signal is emitted any more; the loop disconnects the client and stops. Returns at once.
    void stop();

    /// Null until the thread runs; after a stop it no longer runs.
    [[nodiscard]] std::shared_ptr<qv::Loop> loop() const;

    [[nodiscard]] std::shared_ptr<mtproto::Client> client() const { return m_login->client(); }

    [[nodiscard]] int api_id() const { return m_api_id; }

    [[nodiscard]] QString api_hash() const { return m_api_hash; }

    [[nodiscard]] QString phone() const { return QString::fromStdString(m_login->phone()); }

    [[nodiscard]] bool is_connected() const { return m_login->is_connected(); }

    [[nodiscard]] std::optional<mtproto::User> user_info() const { return m_login->user_info(); }

    [[nodiscard]] QString code_delivery_type() const;
    [[nodiscard]] QString code_delivery_next_type() const;

    [[nodiscard]] std::optional<int> code_delivery_timeout() const
    {
        return m_login->code_delivery().timeout;
    }

    [[nodiscard]] QString code_delivery_hint() const;

    /// Emits the named signal on the calling thread unless stopping (used by the dispatcher).
    void emit_named(const QString& name, const QVariantList& args);
    bool event(QEvent* event) override;

Q_SIGNALS:
    void connected();
    void error(const QString& text);
    void code_required();
    void password_required();

protected:
    void run() override;

private:
    [[nodiscard]] identities::LoginEvents make_events();
    void post_signal(const QString& name, QVariantList args = {});
    [[nodiscard]] bool stopping() const;
    void wait_for_stop_request();
    void clean_up();

    const int m_api_id;
    const QString m_api_hash;
    std::shared_ptr<qv::Loop> m_loop_owned; // built with the client, published when the thread runs
    std::shared_ptr<identities::AccountLogin> m_login;
    std::unique_ptr<AuthSignalDispatcher> m_dispatcher;
    std::shared_ptr<TaskGroup> m_tasks; // loop thread only

    mutable std::mutex m_mutex;
    std::condition_variable m_stop_cv;
    bool m_stop_requested = false;
    bool m_published = false;
};

} // namespace qv::shell
