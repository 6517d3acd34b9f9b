#pragma once

#include <string_view>

#include <QString>

/// What an error of the account worker means for the login. Thread: any.
namespace qv::shell {

enum class LoginErrorKind
{
    api_credentials, // API ID or API hash refused: the login form again
    phone_number,    // the number refused: the login form again
    duplicated_key,  // Telegram dropped the session used twice: a fresh login
    other,           // shown only
};

/// The first matching case, in this order: API credentials, phone number, duplicated authorisation key.
[[nodiscard]] LoginErrorKind classify_login_error(std::string_view text);

/// The box text of each login error that restarts the login (the API credentials one is rich text; on
/// the simulated Telegram it names where the right pair comes from).
[[nodiscard]] QString login_error_text(LoginErrorKind kind, bool simulated_telegram = false);

/// An expired or superseded code, for which a new one is asked at no cost of an attempt.
[[nodiscard]] bool is_expired_code_error(std::string_view text);

} // namespace qv::shell
