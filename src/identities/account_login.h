#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/worker_pool.h"
#include "identities/account_session.h"
#include "identities/code_delivery.h"
#include "mtproto/client.h"

// The user account's login protocol (code, two-step password, stored session), without any Qt:
// TelegramAuthWorker runs it on its loop and turns the events into signals.
namespace qv::identities {

/// The profile the user account's client presents: "Quiverly Desktop" on "<os> <release>", language "it".
[[nodiscard]] mtproto::DeviceProfile account_device_profile();
/// Options of the user account's client: that profile, updates off.
[[nodiscard]] mtproto::ClientOptions account_client_options(int api_id, std::string api_hash);

/// Keeps only ASCII letters and digits: "12 345" and "12-345" are both "12345".
[[nodiscard]] std::string clean_login_code(std::string_view code);

/// What the login reports; each callback runs on the client's executor and is skipped once stopping.
struct LoginEvents
{
    std::function<void()> connected, code_required, password_required;
    std::function<void(const std::string&)> error;
};

struct LoginSetup
{
    int api_id = 0;
    std::string api_hash;
    std::string phone; // normalised on construction
    bool force_new_session = false;
    storage::sessions::SessionFileStore files; // the login's folders and cipher (account_session_files())
    std::filesystem::path index_db; // the import-time database.db, whose telegram_sessions a wipe empties
    /// The login of an account switch: no failure clears the saved login of the account in use.
    bool account_switch = false;
};

/// Thread: the coroutines and the events run on the executor; the accessors and request_stop may be called
/// from any thread. Every file and database step (the session file, the wipe) runs on the worker pool.
class AccountLogin final
{
public:
    /// Touches no file and no database: prepare() does, on the executor.
    AccountLogin(std::shared_ptr<mtproto::ClientFactory> factory,
                 mtproto::asio::any_io_executor executor,
                 LoginSetup setup,
                 LoginEvents events,
                 std::shared_ptr<WorkerPool> pool);
    AccountLogin(const AccountLogin&) = delete;
    AccountLogin& operator=(const AccountLogin&) = delete;

    /// Builds the client once: wipes the saved login first with `force_new_session`, otherwise starts from
    /// the stored session (an unreadable one is logged and replaced by an empty session). Does not connect.
    /// False (the failure reported through `error`) when no client could be built.
    mtproto::Task<bool> prepare();
    /// prepare(), then the first connection: a stored authorised session connects at once, otherwise a code
    /// is requested.
    mtproto::Task<void> main();
    /// Rethrows a wrong or expired code (its text carries "confirmation code has expired") to the caller.
    mtproto::Task<void> sign_in_with_code(std::string code);
    mtproto::Task<void> request_new_code(bool emit_signal = true);
    /// Rethrows a wrong password to the caller.
    mtproto::Task<void> sign_in_with_password(std::string password);
    /// Disconnects the client when connected, ignoring failures.
    mtproto::Task<void> shutdown();

    /// From now on nothing is emitted and no session file is written.
    void request_stop() { m_stopping.store(true); }

    [[nodiscard]] bool stopping() const { return m_stopping.load(); }

    [[nodiscard]] bool is_connected() const { return m_is_connected.load(); }

    [[nodiscard]] std::optional<mtproto::User> user_info() const;
    [[nodiscard]] CodeDelivery code_delivery() const;

    [[nodiscard]] const std::string& phone() const { return m_setup.phone; }

    /// Null until prepare() built it.
    [[nodiscard]] std::shared_ptr<mtproto::Client> client() const;

    /// Logs the failure, applies its effect on the stored session and, with `propagate`, emits `error`.
    mtproto::Task<void> handle_error(std::string title, std::exception_ptr error, bool propagate);

private:
    mtproto::Task<void> request_code();
    mtproto::Task<void> finish_sign_in();
    mtproto::Task<void> save_session();
    [[nodiscard]] mtproto::Client& live_client() const;
    void emit(const std::function<void()>& event) const;

    const std::shared_ptr<mtproto::ClientFactory> m_factory;
    const mtproto::asio::any_io_executor m_executor;
    const std::shared_ptr<WorkerPool> m_pool;
    LoginSetup m_setup;
    LoginEvents m_events;
    std::shared_ptr<mtproto::Client> m_client; // written once by prepare(), under m_mutex
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_is_connected{false};
    std::string m_phone_code_hash; // executor only
    mutable std::mutex m_mutex;
    std::optional<mtproto::User> m_user_info;
    CodeDelivery m_delivery;
};

} // namespace qv::identities
