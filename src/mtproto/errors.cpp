/*
 * Turns failures into values that callers can branch on and text that people can read. A Telegram
 * error name is split once, in the RpcError constructor, into a name without its numbers and a
 * separate number; the wording, the kind name, seconds(), dc() and the predicates at the end all
 * rest on that split. Local failures are built through the static ClientError factories, which
 * pair an error code with its text. Where exceptions leave this layer, error_text gives the
 * labelled text and to_error adds the qv::ErrorCode, telling the classes apart by dynamic_cast.
 */
#include "mtproto/errors.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace mtproto {

namespace {

// One row of the wording table. Rows are found by exact comparison with RpcError::name(), so a
// name must be written without its number: FILE_PART_MISSING, not FILE_PART_7_MISSING. Both views
// point at string literals, which live as long as the program.
struct Description
{
    std::string_view name; // normalised
    std::string_view text; // "X" is replaced by the name's number
};

// Each text carries the phrases the product's classifiers look for (lower-cased, with blanks).
constexpr std::array kDescriptions{
    Description{"API_ID_INVALID", "the api_id/api_hash combination is invalid"},
    Description{"API_HASH_INVALID", "the api_hash is invalid"},
    Description{"PHONE_NUMBER_INVALID", "the phone number is invalid"},
    Description{"PHONE_NUMBER_FLOOD", "too many code requests for this phone number (flood)"},
    Description{"PHONE_CODE_INVALID", "the confirmation code is invalid"},
    Description{"PHONE_CODE_EXPIRED", "the confirmation code has expired"},
    Description{"SESSION_PASSWORD_NEEDED", "two-step verification is on: a password is needed"},
    Description{"PASSWORD_HASH_INVALID", "the two-step verification password is wrong"},
    Description{
        "AUTH_KEY_DUPLICATED",
        "the authorization key (session file) was used under two different IP addresses at once and can "
        "no longer be used; use the same session exclusively"},
    Description{"AUTH_KEY_UNREGISTERED", "the authorization key is not registered; log in again"},
    Description{"SESSION_REVOKED", "the session was terminated from another device"},
    Description{"ACCESS_TOKEN_INVALID", "the bot token is invalid"},
    Description{"ACCESS_TOKEN_EXPIRED", "the bot token was revoked"},
    Description{"FLOOD_WAIT", "A wait of X seconds is required (flood wait)"},
    Description{"PEER_FLOOD", "too many messages to people who are not contacts (peer flood)"},
    Description{"USERNAME_NOT_OCCUPIED", "no user or channel has this username"},
    Description{"USERNAME_INVALID", "the username is not valid"},
    Description{"PEER_ID_INVALID", "the peer id is not valid for this account (peer id invalid)"},
    Description{"USER_ID_INVALID", "the user is not valid for this account"},
    Description{"USER_INVALID", "the user is not valid for this account"},
    Description{"CHANNEL_INVALID", "invalid channel: this account cannot address it"},
    Description{"CHANNEL_PRIVATE",
                "the channel is private and this account is not a member (private channel)"},
    Description{"CHAT_ADMIN_REQUIRED", "chat admin privileges are required to do that"},
    Description{"CHAT_WRITE_FORBIDDEN", "this account cannot write in this chat (chat write forbidden)"},
    Description{"RIGHT_FORBIDDEN",
                "not enough rights: an admin cannot grant rights it does not hold (right forbidden)"},
    Description{"ADMINS_TOO_MUCH", "there are too many admins in this chat (admins too much)"},
    Description{"USER_NOT_PARTICIPANT", "the user is not a participant of this chat (not a participant)"},
    Description{"PARTICIPANT_ID_INVALID", "this participant id is not valid here (not found as participant)"},
    Description{"USER_ALREADY_PARTICIPANT", "the user is already a participant of this chat"},
    Description{"BOT_METHOD_INVALID", "this method is not available to bots"},
    Description{"USER_IS_BLOCKED", "the user is blocked: the bot was blocked by the user"},
    Description{"YOU_BLOCKED_USER", "this account and the user blocked each other"},
    Description{"USER_BLOCKED", "this account and the user blocked each other"},
    Description{"BOT_BLOCKED", "this account and the user blocked each other"},
    Description{"USER_DEACTIVATED", "the account was deleted (user deactivated)"},
    Description{"USER_DEACTIVATED_BAN", "the account was deleted (user deactivated)"},
    Description{"INPUT_USER_DEACTIVATED", "the user was deleted (input user deactivated)"},
    Description{"MESSAGE_EMPTY", "the message is empty"},
    Description{"MESSAGE_TOO_LONG", "the text is longer than 4096"},
    Description{"MEDIA_CAPTION_TOO_LONG", "the caption is longer than 1024"},
    Description{"MESSAGE_NOT_MODIFIED",
                "the new text and buttons equal the current ones (message not modified)"},
    Description{"MESSAGE_AUTHOR_REQUIRED",
                "this account is not the author of the message (message author required)"},
    Description{"MESSAGE_EDIT_TIME_EXPIRED", "the message can't be edited any more (48 hours passed)"},
    Description{"MESSAGE_ID_INVALID",
                "the message id is invalid or the message was not found (message id invalid)"},
    Description{"MSG_ID_INVALID",
                "the message id is invalid or the message was not found (message id invalid)"},
    Description{"MESSAGE_DELETE_FORBIDDEN",
                "one of the messages you tried to delete cannot be deleted (for example a service message)"},
    Description{"MEDIA_EMPTY", "the provided media object is invalid"},
    Description{"MEDIA_INVALID", "the provided media object is invalid"},
    Description{"DOCUMENT_INVALID", "the provided media object is invalid"},
    Description{"PHOTO_INVALID", "the photo is invalid"},
    Description{"PHOTO_INVALID_DIMENSIONS", "the photo dimensions are invalid"},
    Description{"FILE_REFERENCE_EMPTY",
                "file reference expired: the file reference has expired, fetch the message again"},
    Description{"FILE_REFERENCE_EXPIRED",
                "file reference expired: the file reference has expired, fetch the message again"},
    Description{"FILE_MIGRATE", "the file is stored on data centre X (file migrate)"},
    Description{"PHONE_MIGRATE", "the account is served by data centre X (phone migrate)"},
    Description{"USER_MIGRATE", "the account is served by data centre X (user migrate)"},
    Description{"LIMIT_INVALID", "the file part limit is invalid"},
    Description{"OFFSET_INVALID", "the file part offset is invalid"},
    Description{"LOCATION_INVALID", "the file location is invalid"},
    Description{"FILE_ID_INVALID", "the uploaded file id is unknown"},
    Description{"FILE_PART_MISSING", "part X of the uploaded file is missing"},
    Description{"FILE_PARTS_INVALID", "the number of file parts is invalid"},
    Description{"FILE_PART_SIZE_INVALID", "the size of a file part is invalid"},
    Description{"FILE_PART_TOO_BIG", "the file part is too big"},
    Description{"FILE_PART_INVALID", "the file part number is invalid"},
    Description{"DC_ID_INVALID", "the data centre id is invalid"},
    Description{"AUTH_BYTES_INVALID", "the exported authorisation is invalid or used"},
    Description{"BUTTON_DATA_INVALID", "the button data is invalid"},
    Description{"BUTTON_URL_INVALID", "the button URL is invalid"},
    Description{"QUERY_ID_INVALID", "the callback query is unknown or too old"},
    Description{"BUTTON_TEXT_INVALID", "the button text is empty or invalid"},
    Description{"REPLY_MARKUP_INVALID", "the reply markup is invalid (an edit takes inline buttons only)"},
    Description{"RPC_CALL_FAIL", "RPC call failed: internal server error"},
    Description{"TIMEOUT", "the server timed out (timeout)"},
};

// An empty segment counts as not a number, so a doubled underscore in a name never reaches
// std::stoi. The lambda takes unsigned char because std::isdigit is undefined for negative char
// values.
bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Drops the underscores and capitalises the first character after each: FLOOD_WAIT becomes
// FloodWait. The rest of a word is lower-cased, and digits pass through unchanged.
std::string camel_case(std::string_view name)
{
    std::string out;
    bool word_start = true;
    for (char c : name) {
        if (c == '_') {
            word_start = true;
            continue;
        }
        // std::toupper and std::tolower need a value in the unsigned char range; a plain char may
        // be negative.
        const auto uc = static_cast<unsigned char>(c);
        out += static_cast<char>(word_start ? std::toupper(uc) : std::tolower(uc));
        word_start = false;
    }
    return out;
}

// The size test must come first: with a text shorter than the suffix the subtraction would wrap
// round and substr would throw std::out_of_range.
bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

// Looks the name up from the top of the table and fills in the number. FLOOD_WAIT with 30 gives "A
// wait of 30 seconds is required (flood wait)". A value passed for a text without a placeholder is
// ignored.
std::string rpc_description(std::string_view name, std::optional<int> value)
{
    for (const auto& entry : kDescriptions) {
        if (entry.name != name)
            continue;
        std::string text(entry.text);
        // Only the first capital X is replaced, so a table text must not use that letter for
        // anything else ahead of its placeholder. A missing number shows as "?".
        if (const auto pos = text.find('X'); pos != std::string::npos)
            text.replace(pos, 1, value ? std::to_string(*value) : std::string("?"));
        return text;
    }
    return "Telegram returned an error";
}

// The name is parsed from m_raw_name, not from the parameter, which has been moved from by then.
// The views taken in the loop stay valid because m_raw_name is not changed afterwards.
RpcError::RpcError(int code, std::string raw_name, std::string request)
    : m_code(code)
    , m_raw_name(std::move(raw_name))
    , m_request(std::move(request))
{
    // FILE_PART_7_MISSING -> FILE_PART_MISSING with value 7
    std::string_view rest = m_raw_name;
    // Walks the segments between underscores: numbers go to m_value, the rest are joined again
    // into m_name. FLOOD_WAIT_30 gives FLOOD, WAIT and 30, hence the name FLOOD_WAIT and the value
    // 30. An empty raw name skips the loop and leaves an empty name and no value.
    while (!rest.empty()) {
        const auto cut = rest.find('_');
        const auto part = rest.substr(0, cut);
        // At most nine digits are accepted, so the largest value is 999999999, which fits a 32-bit
        // int and keeps std::stoi from throwing. A longer run of digits stays in the name as an
        // ordinary word.
        if (all_digits(part) && part.size() < 10) {
            // The first number wins. Later ones are still taken out of the name but not kept:
            // A_1_B_2 would give A_B with the value 1.
            if (!m_value)
                m_value = std::stoi(std::string(part));
        } else {
            if (!m_name.empty())
                m_name += '_';
            m_name += part;
        }
        // The last segment has no underscore after it. Without this exit npos + 1 would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
    // These three steps depend on the finished m_name and m_value, and the last also on
    // m_description, so their order matters. FLOOD_WAIT gives the kind FloodWaitError.
    m_kind = camel_case(m_name) + "Error";
    m_description = rpc_description(m_name, m_value);
    // The raw name is used here, so the number as sent and any name missing from the table still
    // show up in what().
    m_what = m_raw_name + ": " + m_description + " (code " + std::to_string(m_code) + ", caused by " +
             m_request + ")";
}

// Works for any name ending in _WAIT, not just FLOOD_WAIT. The result is empty for other names,
// and also when a _WAIT name came without a number.
std::optional<int> RpcError::seconds() const
{
    return ends_with(m_name, "_WAIT") ? m_value : std::nullopt;
}

// FILE_MIGRATE_4 gives 4. As in seconds(), a number attached to any other name is not returned,
// though value() still has it.
std::optional<int> RpcError::dc() const
{
    return ends_with(m_name, "_MIGRATE") ? m_value : std::nullopt;
}

// Private, so outside code gets its instances from the factories below. The holder pid starts at
// 0, and session_held_by sets it afterwards.
ClientError::ClientError(ClientErrc errc, std::string what, int transport_code, std::string detail)
    : m_errc(errc)
    , m_transport_code(transport_code)
    , m_detail(std::move(detail))
{
    // m_what belongs to the base class, so it cannot be set in the initialiser list.
    m_what = std::move(what);
}

// Several codes share a name here, so use errc() to tell a lost connection from a refused one. The
// switch has no default label, which lets compilers that warn about unhandled enumerators point at
// a newly added code; until it gets a case it is reported as ClientError.
std::string_view ClientError::kind_name() const noexcept
{
    switch (m_errc) {
    case ClientErrc::disconnected:
    case ClientErrc::connection_lost:
    case ClientErrc::connect_failed:
    case ClientErrc::connection_reset:
        return "ConnectionError";
    case ClientErrc::timeout:
        return "TimeoutError";
    case ClientErrc::session_locked:
        return "SessionLockedError";
    case ClientErrc::entity_not_found:
        return "EntityNotFoundError";
    case ClientErrc::invalid_buffer:
        return "InvalidBufferError";
    case ClientErrc::upload_data_loss:
        return "UploadDataLossError";
    case ClientErrc::format:
        return "FormatError";
    case ClientErrc::media_unavailable:
        return "MediaUnavailableError";
    case ClientErrc::unexpected_answer:
        return "UnexpectedAnswerError";
    case ClientErrc::not_implemented:
        return "NotImplementedError";
    }
    return "ClientError";
}

ClientError ClientError::disconnected()
{
    return {ClientErrc::disconnected, "cannot send requests while disconnected"};
}

ClientError ClientError::connection_lost()
{
    return {ClientErrc::connection_lost, "connection lost: the server closed the connection (disconnected)"};
}

ClientError ClientError::connect_failed(int attempts)
{
    return {ClientErrc::connect_failed,
            "connection to Telegram failed after " + std::to_string(attempts) + " attempt(s)"};
}

ClientError ClientError::connection_reset()
{
    // Carries -1 as its transport code, while the other connection failures keep the default 0.
    return {ClientErrc::connection_reset, "connection reset by peer", -1};
}

ClientError ClientError::timeout(double seconds)
{
    char buffer[32];
    // %g drops trailing zeros, so 30.0 reads "30" and 2.5 reads "2.5", where std::to_string would
    // print six decimals. Its six significant digits fit easily in the buffer.
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return {ClientErrc::timeout, std::string("request timed out after ") + buffer + " s (timeout)"};
}

ClientError ClientError::session_locked()
{
    // Shares the ending "database is locked" with session_held_by, so text matching on that phrase
    // finds both.
    return {ClientErrc::session_locked, "session file is in use by another client: database is locked"};
}

ClientError ClientError::session_held_by(long pid)
{
    ClientError out{ClientErrc::session_locked,
                    "session file is in use by another process (pid " + std::to_string(pid) +
                        "): database is locked"};
    out.m_holder_pid = pid;
    return out;
}

ClientError ClientError::entity_not_found(std::string_view ref)
{
    return {ClientErrc::entity_not_found,
            "Could not find the input entity for " + std::string(ref) + " (entity not found in cache)"};
}

ClientError ClientError::invalid_buffer(int transport_code)
{
    std::string text =
        "invalid response buffer (transport error code " + std::to_string(transport_code) + ")";
    // Both signs are recognised for the extra hint, but the stored code keeps the sign it came
    // with: -429 stays -429 in transport_code().
    if (transport_code == 429 || transport_code == -429)
        text += " (HTTP code 429: too many requests)";
    return {ClientErrc::invalid_buffer, std::move(text), transport_code};
}

ClientError ClientError::upload_data_loss(std::string_view detail)
{
    // The detail is passed twice: inside the message for people, and alone so that detail() can
    // return it without parsing the text. The 0 only fills the transport code's place.
    return {ClientErrc::upload_data_loss, "upload lost data: " + std::string(detail), 0, std::string(detail)};
}

ClientError ClientError::format(std::string_view detail)
{
    return {ClientErrc::format, "can't parse entities: " + std::string(detail), 0, std::string(detail)};
}

ClientError ClientError::media_unavailable(int dc_id)
{
    return {ClientErrc::media_unavailable, "no usable dc option for data centre " + std::to_string(dc_id)};
}

ClientError ClientError::unexpected_answer(std::string_view answer)
{
    return {
        ClientErrc::unexpected_answer, "unexpected answer " + std::string(answer), 0, std::string(answer)};
}

ClientError ClientError::not_implemented(std::string_view method)
{
    return {ClientErrc::not_implemented,
            std::string(method) + " is not implemented in the simulator",
            0,
            std::string(method)};
}

// ClientError::timeout(30) gives "TimeoutError: request timed out after 30 s (timeout)". The casts
// are on pointers, so a type that does not match gives null and the next test runs.
std::string error_text(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return std::string(own->kind_name()) + ": " + own->what();
    if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&error)) {
        // Asio completes a cancelled operation with operation_aborted, so this is a cancellation
        // and not an I/O failure.
        if (sys->code() == boost::asio::error::operation_aborted)
            return std::string("CancelledError: ") + sys->what();
        return std::string("OSError: ") + sys->what();
    }
    return std::string("Exception: ") + error.what();
}

// Sorts by type first, then by code. The text is the same as error_text gives, built once up front
// and moved into whichever result is returned.
qv::Error to_error(const std::exception& error)
{
    using qv::ErrorCode;
    std::string text = error_text(error);
    if (const auto* rpc = dynamic_cast<const RpcError*>(&error)) {
        // Needs both the exact name and a number: FLOOD_WAIT_30 becomes flood_wait with a delay of
        // 30 seconds. Another _WAIT name, or FLOOD_WAIT without a number, becomes a plain telegram
        // error with no delay.
        if (const auto wait = rpc->seconds(); wait && rpc->name() == "FLOOD_WAIT")
            return {ErrorCode::flood_wait, std::move(text), std::chrono::seconds(std::max(0, *wait))};
        return {ErrorCode::telegram, std::move(text)};
    }
    if (const auto* local = dynamic_cast<const ClientError*>(&error)) {
        // Each case returns, so leaving the switch means a code with no case here; such an error
        // ends as unknown.
        switch (local->errc()) {
        case ClientErrc::timeout:
            return {ErrorCode::timeout, std::move(text)};
        case ClientErrc::disconnected:
        case ClientErrc::connection_lost:
        case ClientErrc::connect_failed:
        case ClientErrc::connection_reset:
        case ClientErrc::invalid_buffer:
        case ClientErrc::media_unavailable:
            return {ErrorCode::unavailable, std::move(text)};
        case ClientErrc::session_locked:
            return {ErrorCode::busy, std::move(text)};
        case ClientErrc::entity_not_found:
            return {ErrorCode::not_found, std::move(text)};
        case ClientErrc::format:
            return {ErrorCode::invalid_argument, std::move(text)};
        case ClientErrc::not_implemented:
            return {ErrorCode::unsupported, std::move(text)};
        // These two are raised locally but share the code used for errors Telegram returns; the
        // kind name in the text still tells them apart.
        case ClientErrc::upload_data_loss:
        case ClientErrc::unexpected_answer:
            return {ErrorCode::telegram, std::move(text)};
        }
    }
    // Cancellation is the only system error with a code of its own. Others, such as a refused
    // connection, become unknown, and their text starts with "OSError".
    if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&error))
        if (sys->code() == boost::asio::error::operation_aborted)
            return {ErrorCode::canceled, std::move(text)};
    return {ErrorCode::unknown, std::move(text)};
}

// The first two names concern the login code, the third the password. Telegram also sends them
// when the input is simply wrong, so true means the outcome is open, not that the sign-in worked.
bool may_follow_a_landed_sign_in(const RpcError& error)
{
    return error.name() == "PHONE_CODE_EXPIRED" || error.name() == "PHONE_CODE_INVALID" ||
           error.name() == "PASSWORD_HASH_INVALID";
}

// Matches these two names exactly; other errors about the key, such as AUTH_KEY_DUPLICATED, give
// false.
bool refuses_key(const RpcError& error)
{
    return error.name() == "AUTH_KEY_UNREGISTERED" || error.name() == "SESSION_REVOKED";
}

} // namespace mtproto
