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

std::shared_ptr<mtproto::Client>
build_client(mtproto::ClientFactory& factory, mtproto::asio::any_io_executor executor, LoginSetup& setup)
{
    std::string session;
    if (setup.force_new_session) {
        clear_all_session_data(setup.phone, setup.files, setup.index_db);
    } else if (auto stored = setup.files.load_session_from_file(setup.phone)) {
        session = std::move(*stored);
    }
    auto options = account_client_options(setup.api_id, setup.api_hash);
    try {
        return factory.user_client(executor, session, options);
    } catch (const std::invalid_argument& e) {
        // An unreadable stored session must not block the login: start over and ask for a code.
        logger()->error("[AUTH] sessione salvata non valida, ne creo una nuova: {}", e.what());
        return factory.user_client(executor, std::string(), options);
    }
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

AccountLogin::AccountLogin(mtproto::ClientFactory& factory,
                           mtproto::asio::any_io_executor executor,
                           LoginSetup setup,
                           LoginEvents events)
    : m_setup(std::move(setup))
    , m_events(std::move(events))
{
    m_setup.phone = normalize_phone(m_setup.phone);
    m_client = build_client(factory, std::move(executor), m_setup);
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
    std::exception_ptr failure;
    const char* title = kTitleError;
    try {
        co_await m_client->connect();
        if (!co_await m_client->is_authorized()) {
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
        handle_error(title, failure);
}

mtproto::Task<void> AccountLogin::sign_in_with_code(std::string code)
{
    std::exception_ptr failure;
    try {
        (void)co_await m_client->sign_in(m_setup.phone, clean_login_code(code), m_phone_code_hash);
        if (stopping())
            co_return;
        save_session();
        if (!co_await m_client->is_authorized()) {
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
        handle_error(kTitleBadCode, failure, false);
        std::rethrow_exception(failure);
    }
    if (rpc_named(failure, {"SESSION_PASSWORD_NEEDED"})) {
        emit(m_events.password_required);
        co_return;
    }
    handle_error(kTitleError, failure);
}

mtproto::Task<void> AccountLogin::request_new_code(bool emit_signal)
{
    std::exception_ptr failure;
    const char* title = kTitleError;
    try {
        if (!m_client->is_connected())
            co_await m_client->connect();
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
        handle_error(title, failure);
}

mtproto::Task<void> AccountLogin::sign_in_with_password(std::string password)
{
    std::exception_ptr failure;
    try {
        (void)co_await m_client->check_password(std::move(password));
        co_await finish_sign_in();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (is_cancellation(failure))
        std::rethrow_exception(failure);
    if (rpc_named(failure, {"PASSWORD_HASH_INVALID"})) {
        handle_error(kTitleBadPassword, failure, false);
        std::rethrow_exception(failure);
    }
    handle_error(kTitleError, failure);
}

mtproto::Task<void> AccountLogin::shutdown()
{
    request_stop();
    if (!m_client->is_connected())
        co_return;
    try {
        co_await m_client->disconnect();
    } catch (const std::exception& e) {
        logger()->debug("[AUTH] disconnessione fallita: {}", e.what());
    }
}

mtproto::Task<void> AccountLogin::request_code()
{
    const auto sent = co_await m_client->send_code(m_setup.phone, false);
    m_phone_code_hash = sent.phone_code_hash;
    auto delivery = code_delivery_from(sent);
    std::lock_guard lock(m_mutex);
    m_delivery = std::move(delivery);
}

mtproto::Task<void> AccountLogin::finish_sign_in()
{
    if (stopping())
        co_return;
    save_session();
    auto me = co_await m_client->get_me();
    {
        std::lock_guard lock(m_mutex);
        m_user_info = std::move(me);
    }
    m_is_connected.store(true);
    emit(m_events.connected);
}

void AccountLogin::save_session()
{
    // A sign-in that outlived its caller's wait must not write the file once stop() was asked.
    if (stopping())
        return;
    (void)m_setup.files.save_session_to_file(m_setup.phone, m_client->session_string());
}

void AccountLogin::emit(const std::function<void()>& event) const
{
    if (!stopping() && event)
        event();
}

void AccountLogin::handle_error(std::string_view title, std::exception_ptr error, bool propagate)
{
    const auto failure = describe_login_failure(title, error);
    logger()->error("[AUTH] {}", failure.message);
    if (failure.duplicated_key)
        (void)m_setup.files.delete_session_file(m_setup.phone);
    else if (failure.fatal)
        clear_all_session_data(m_setup.phone, m_setup.files, m_setup.index_db);
    if (propagate && !stopping() && m_events.error)
        m_events.error(failure.message);
}

} // namespace qv::identities
