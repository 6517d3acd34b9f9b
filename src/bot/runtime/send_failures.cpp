#include "bot/runtime/send_failures.h"

#include <array>
#include <string_view>

#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "mtproto/errors.h"

namespace qv::bot {
namespace {

std::string name_of(const std::exception& error)
{
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error))
        return rpc->name();
    return {};
}

std::string kind_of(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const mtproto::Error*>(&error))
        return std::string(own->kind_name());
    return "Exception";
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts)
{
    for (const auto part : parts)
        if (text.find(part) != std::string_view::npos)
            return true;
    return false;
}

} // namespace

bool is_terminal_send_error(const std::exception& error)
{
    static constexpr std::array<std::string_view, 17> kNames{"BOT_BLOCKED",
                                                             "MEDIA_EMPTY",
                                                             "USER_BLOCKED",
                                                             "USER_INVALID",
                                                             "MEDIA_INVALID",
                                                             "PHOTO_INVALID",
                                                             "PEER_ID_INVALID",
                                                             "USER_ID_INVALID",
                                                             "USER_IS_BLOCKED",
                                                             "YOU_BLOCKED_USER",
                                                             "DOCUMENT_INVALID",
                                                             "USER_DEACTIVATED",
                                                             "FILE_REFERENCE_EMPTY",
                                                             "USER_DEACTIVATED_BAN",
                                                             "FILE_REFERENCE_EXPIRED",
                                                             "INPUT_USER_DEACTIVATED",
                                                             "PHOTO_INVALID_DIMENSIONS"};
    const auto name = name_of(error);
    for (const auto n : kNames)
        if (name == n)
            return true;
    const auto message = text::to_lower(error.what());
    return contains_any(message,
                        {"user is blocked",
                         "bot was blocked",
                         "blocked by the user",
                         "input user deactivated",
                         "user deactivated",
                         "peer id invalid",
                         "could not find the input entity",
                         "provided media object is invalid",
                         "file reference expired",
                         "file_reference_expired"});
}

std::string send_failure_reason(const std::exception& error)
{
    const auto name = name_of(error);
    const auto message = text::to_lower(error.what());
    if (name == "USER_IS_BLOCKED" || message.find("user is blocked") != std::string::npos)
        return "Utente ha bloccato il bot";
    if (message.find("could not find the input entity") != std::string::npos)
        return "Entita Telegram non risolvibile";
    if (name == "INPUT_USER_DEACTIVATED" || name == "USER_DEACTIVATED" || name == "USER_DEACTIVATED_BAN")
        return "Account Telegram disattivato";
    if (name == "PEER_ID_INVALID" || name == "USER_ID_INVALID" || name == "USER_INVALID")
        return "ID Telegram non valido";
    return text::first_code_points(kind_of(error) + ": " + text::trimmed_unicode(error.what()), 180);
}

bool is_recoverable_session_error(const std::exception& error)
{
    const auto text = text::to_lower(kind_of(error) + ": " + error.what());
    return contains_any(text,
                        {"authkeyduplicated",
                         "authorization key",
                         "auth key",
                         "session file",
                         "different ip",
                         "different ip addresses",
                         "used under two different",
                         "no longer be used",
                         "database is locked",
                         "database table is locked",
                         "database schema is locked",
                         "sqlite database is locked"});
}

bool is_transient_connection_error(const std::exception& error)
{
    const auto text = text::to_lower(kind_of(error) + " " + error.what());
    return contains_any(text,
                        {"connectionerror",
                         "connection to telegram failed",
                         "server closed the connection",
                         "connection reset",
                         "connection aborted",
                         "temporarily unavailable",
                         "timeout",
                         "timed out",
                         "socket"});
}

} // namespace qv::bot
