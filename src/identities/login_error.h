#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qv::identities {

/// The RPC codes that make the stored login useless: the whole saved session is wiped.
inline constexpr std::string_view FATAL_RPC_MESSAGES[] = {
    "API_ID_INVALID", "API_HASH_INVALID", "PHONE_NUMBER_INVALID"};
inline constexpr std::string_view kAuthKeyDuplicated = "AUTH_KEY_DUPLICATED";

/// What a login failure means for the stored session, and the text callers see.
struct LoginFailure
{
    /// "[{kind}|{code}] {title}: {text}", "[{kind}] {title}: {text}", or the title alone without an error.
    std::string message;
    std::optional<std::string> rpc_code;
    bool duplicated_key = false; // delete the session file only
    bool fatal = false;          // wipe the credentials rows and the session file
};

[[nodiscard]] LoginFailure describe_login_failure(std::string_view title, std::exception_ptr error);

} // namespace qv::identities
