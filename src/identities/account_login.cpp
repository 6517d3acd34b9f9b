#include "identities/account_login.h"

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <sys/utsname.h>

#include "base/logging.h"
#include "base/text/bool_text.h"
#include "identities/login_error.h"
#include "identities/phone_number.h"
#include "mtproto/errors.h"

namespace qv::identities {

namespace {

constexpr const char* kTitleRpc = "RPC Error";
constexpr const char* kTitleError = "Errore";
constexpr const char* kTitleBadCode = "Codice non valido o scaduto";
constexpr const char* kTitleBadPassword = "Password 2FA errata";

auto logger()
{
    return qv::log::get("telegram_auth");
}

std::string system_version()
{
    struct utsname info
    {
    };

    std::string name, release;
    if (::uname(&info) == 0) {
        name = info.sysname;
        release = info.release;
    }
    if (name.empty())
        name = "Linux";
    return std::string(qv::text::trim_ascii(name + " " + release));
}

bool rpc_named(std::exception_ptr error, std::initializer_list<std::string_view> names)
{
    try {
        std::rethrow_exception(error);
    } catch (const mtproto::RpcError& e) {
        for (const auto name : names) {
            if (e.name() == name)
                return true;
        }
    } catch (...) {
    }
    return false;
}

/// The caller cancelled the step (its wait ran out): it reports that itself, and nothing of the step may
/// reach the window as a login error.
bool is_cancellation(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

} // namespace

mtproto::DeviceProfile account_device_profile()
{
    mtproto::DeviceProfile profile;
    profile.device_model = "Quiverly Desktop";
    profile.system_version = system_version();
    profile.app_version = "Quiverly Desktop 1.3";
    profile.lang_code = "it";
    profile.system_lang_code = "it";
    return profile;
}

mtproto::ClientOptions account_client_options(int api_id, std::string api_hash)
{
    mtproto::ClientOptions options;
    options.api_id = api_id;
    options.api_hash = std::move(api_hash);
    options.device = account_device_profile();
    options.label = "user";
    options.receive_updates = false;
    return options;
}

std::string clean_login_code(std::string_view code)
{
    std::string out;
    for (const char c : code) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            out += c;
    }
    return out;
}

AccountLogin::AccountLogin(std::shared_ptr<mtproto::ClientFactory> factory,
                           mtproto::asio::any_io_executor executor,
                           LoginSetup setup,
                           LoginEvents events,
                           std::shared_ptr<WorkerPool> pool)
    : m_factory(std::move(factory))
    , m_executor(std::move(executor))
    , m_pool(std::move(pool))
    , m_setup(std::move(setup))
    , m_events(std::move(events))
{
    m_setup.phone = normalize_phone(m_setup.phone);
}

std::shared_ptr<mtproto::Client> AccountLogin::client() const
{
    std::lock_guard lock(m_mutex);
    return m_client;
}

mtproto::Client& AccountLogin::live_client() const
{
    std::lock_guard lock(m_mutex);
    if (!m_client)
        throw std::logic_error("the login has no client before prepare()");
    return *m_client;
}

mtproto::Task<bool> AccountLogin::prepare()
{
    if (client())
        co_return true;
    std::exception_ptr failure;
    try {
        // The stored login is read, or wiped, where blocking is allowed: the GUI and the loop never wait
        // on the database's lock or the disk.
        const bool wipe = m_setup.force_new_session;
        // Named, not a temporary: GCC 12 destroys class-type temporaries of a co_await expression twice.
        std::function<std::string()> read_or_wipe = [this, wipe]() -> std::string {
            if (wipe) {
                (void)clear_all_session_data(m_setup.phone, m_setup.files, m_setup.index_db); // logged
                return {};
            }
            return m_setup.files.load_session_from_file(m_setup.phone).value_or(std::string());
        };
        std::string session = co_await m_pool->run_blocking<std::string>(std::move(read_or_wipe));
        auto options = account_client_options(m_setup.api_id, m_setup.api_hash);
        std::shared_ptr<mtproto::Client> built;
        try {
            built = m_factory->user_client(m_executor, session, options);
        } catch (const std::invalid_argument& e) {
            // An unreadable stored session must not block the login: start over and ask for a code.
            logger()->error("[AUTH] sessione salvata non valida, ne creo una nuova: {}", e.what());
            built = m_factory->user_client(m_executor, std::string(), options);
        }
        std::lock_guard lock(m_mutex);
        m_client = std::move(built);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!stopping())
        co_await handle_error(kTitleError, failure, true);
    co_return false;
}

std::optional<mtproto::User> AccountLogin::user_info() const
{
    std::lock_guard lock(m_mutex);
    return m_user_info;
}

CodeDelivery AccountLogin::code_delivery() const
{
    std::lock_guard lock(m_mutex);
    return m_delivery;
}

mtproto::Task<void> AccountLogin::main()
{
    if (!co_await prepare())
        co_return;
    std::exception_ptr failure;
    const char* title = kTitleError;
    try {
        co_await live_client().connect();
        if (!co_await live_client().is_authorized()) {
            co_await request_code();
            emit(m_events.code_required);
            co_return;
        }
        co_await finish_sign_in();
    } catch (const mtproto::RpcError&) {
        title = kTitleRpc;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await handle_error(title, failure, true);
}

mtproto::Task<void> AccountLogin::sign_in_with_code(std::string code)
{
    std::exception_ptr failure;
    try {
        (void)co_await live_client().sign_in(m_setup.phone, clean_login_code(code), m_phone_code_hash);
        if (stopping())
            co_return;
        co_await save_session();
        if (!co_await live_client().is_authorized()) {
            emit(m_events.password_required);
            co_return;
        }
        co_await finish_sign_in();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (is_cancellation(failure))
        std::rethrow_exception(failure);
    if (rpc_named(failure, {"PHONE_CODE_INVALID", "PHONE_CODE_EXPIRED"})) {
        co_await handle_error(kTitleBadCode, failure, false);
        std::rethrow_exception(failure);
    }
    if (rpc_named(failure, {"SESSION_PASSWORD_NEEDED"})) {
        emit(m_events.password_required);
        co_return;
    }
    co_await handle_error(kTitleError, failure, true);
}

mtproto::Task<void> AccountLogin::request_new_code(bool emit_signal)
{
    std::exception_ptr failure;
    const char* title = kTitleError;
    try {
        if (!live_client().is_connected())
            co_await live_client().connect();
        co_await request_code();
        if (emit_signal)
            emit(m_events.code_required);
    } catch (const mtproto::RpcError&) {
        title = kTitleRpc;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && is_cancellation(failure))
        std::rethrow_exception(failure);
    if (failure)
        co_await handle_error(title, failure, true);
}

mtproto::Task<void> AccountLogin::sign_in_with_password(std::string password)
{
    std::exception_ptr failure;
    try {
        (void)co_await live_client().check_password(std::move(password));
        co_await finish_sign_in();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (is_cancellation(failure))
        std::rethrow_exception(failure);
    if (rpc_named(failure, {"PASSWORD_HASH_INVALID"})) {
        co_await handle_error(kTitleBadPassword, failure, false);
        std::rethrow_exception(failure);
    }
    co_await handle_error(kTitleError, failure, true);
}

mtproto::Task<void> AccountLogin::shutdown()
{
    request_stop();
    const auto built = client();
    if (!built || !built->is_connected())
        co_return;
    try {
        co_await built->disconnect();
    } catch (const std::exception& e) {
        logger()->debug("[AUTH] disconnessione fallita: {}", e.what());
    }
}

mtproto::Task<void> AccountLogin::request_code()
{
    const auto sent = co_await live_client().send_code(m_setup.phone, false);
    m_phone_code_hash = sent.phone_code_hash;
    auto delivery = code_delivery_from(sent);
    std::lock_guard lock(m_mutex);
    m_delivery = std::move(delivery);
}

mtproto::Task<void> AccountLogin::finish_sign_in()
{
    if (stopping())
        co_return;
    co_await save_session();
    auto me = co_await live_client().get_me();
    {
        std::lock_guard lock(m_mutex);
        m_user_info = std::move(me);
    }
    m_is_connected.store(true);
    emit(m_events.connected);
}

mtproto::Task<void> AccountLogin::save_session()
{
    // A sign-in that outlived its caller's wait must not write the file once stop() was asked.
    if (stopping())
        co_return;
    const std::string session = live_client().session_string(); // the client's own executor
    std::function<Result<void>()> save = [this, session] {
        return m_setup.files.save_session_to_file(m_setup.phone, session);
    };
    const auto saved = co_await m_pool->run_blocking<Result<void>>(std::move(save));
    (void)saved; // the store logged the failure; the login goes on with the session in memory
}

void AccountLogin::emit(const std::function<void()>& event) const
{
    if (!stopping() && event)
        event();
}

mtproto::Task<void> AccountLogin::handle_error(std::string title, std::exception_ptr error, bool propagate)
{
    const auto failure = describe_login_failure(title, error);
    logger()->error("[AUTH] {}", failure.message);
    // A switch's login leaves the current account's row and files alone, whatever Telegram answered.
    if ((failure.duplicated_key || failure.fatal) && !m_setup.account_switch) {
        const bool whole_login = !failure.duplicated_key;
        std::function<Result<void>()> wipe = [this, whole_login]() -> Result<void> {
            if (whole_login)
                return clear_all_session_data(m_setup.phone, m_setup.files, m_setup.index_db);
            return m_setup.files.delete_session_file(m_setup.phone);
        };
        const auto wiped = co_await m_pool->run_blocking<Result<void>>(std::move(wipe));
        (void)wiped; // each step logged its own failure
    }
    if (propagate && !stopping() && m_events.error)
        m_events.error(failure.message);
}

} // namespace qv::identities
