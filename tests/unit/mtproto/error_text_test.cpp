/*
 * Pins down the texts and codes that Telegram failures turn into, because classifiers recognise a
 * failure by searching its text. RPC errors are built from a code, a raw name and a method, client
 * errors by factory functions; both go through error_text, whose result is lowered and searched
 * for a fixed phrase. The RPC text test runs over a shared constant table, while the smaller
 * tables sit inside their tests. The last test takes such errors, and one from Asio, through
 * to_error into the program's own error codes. No test changes anything another one reads, so
 * their order is free.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "mtproto/errors.h"

namespace {

using mtproto::ClientError;
using mtproto::RpcError;

// Works on its own copy, so the caller's text keeps its case for failure messages. Only the
// searched text is lowered, never the needle, so a needle with a capital letter could not match.
std::string lower(std::string text)
{
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can become.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return text;
}

// One expected RPC error. The parts meet in one text: 400, API_HASH_INVALID and its description
// give "ApiHashInvalidError: API_HASH_INVALID: the api_hash is invalid (code 400, caused by
// test.method)". A new row has to match that text to the letter, since the test compares the whole
// of it and not just the needle.
struct RpcCase
{
    // Printed with its sign, so the last row of the table expects "(code -503".
    int code;
    // The name with its number still inside, as in FLOOD_WAIT_37. It appears unchanged in the
    // text.
    const char* raw;
    // Carries no number: FILE_PART_7_MISSING has the kind FilePartMissingError.
    const char* kind;
    // For a name with a number, the number must show up here as well: FLOOD_WAIT_37 expects "A
    // wait of 37 seconds".
    const char* description;
    // It may be found in any part of the text: "rightforbidden" comes from the kind,
    // "phone_code_invalid" from the raw name and "private channel" from the description. Rewording
    // a description can therefore break a match even when the kind and name stay the same.
    const char* needle; // what the product's classifiers look for, lower case
};

// One row per error the product relies on; the needles are the substrings its classifiers match.
const RpcCase kRpcCases[] = {
    {400,
     "API_ID_INVALID",
     "ApiIdInvalidError",
     "the api_id/api_hash combination is invalid",
     "api_id/api_hash combination is invalid"},
    {400, "API_HASH_INVALID", "ApiHashInvalidError", "the api_hash is invalid", "api_hash_invalid"},
    {400,
     "PHONE_NUMBER_INVALID",
     "PhoneNumberInvalidError",
     "the phone number is invalid",
     "phone number is invalid"},
    {400,
     "PHONE_NUMBER_FLOOD",
     "PhoneNumberFloodError",
     "too many code requests for this phone number (flood)",
     "flood"},
    {400,
     "PHONE_CODE_INVALID",
     "PhoneCodeInvalidError",
     "the confirmation code is invalid",
     "phone_code_invalid"},
    {400,
     "PHONE_CODE_EXPIRED",
     "PhoneCodeExpiredError",
     "the confirmation code has expired",
     "confirmation code has expired"},
    {401,
     "SESSION_PASSWORD_NEEDED",
     "SessionPasswordNeededError",
     "two-step verification is on: a password is needed",
     "session_password_needed"},
    {400,
     "PASSWORD_HASH_INVALID",
     "PasswordHashInvalidError",
     "the two-step verification password is wrong",
     "password_hash_invalid"},
    {406,
     "AUTH_KEY_DUPLICATED",
     "AuthKeyDuplicatedError",
     "the authorization key (session file) was used under two different IP addresses at once and can no "
     "longer be "
     "used; use the same session exclusively",
     "used under two different ip addresses"},
    {401,
     "AUTH_KEY_UNREGISTERED",
     "AuthKeyUnregisteredError",
     "the authorization key is not registered; log in again",
     "auth_key_unregistered"},
    {401,
     "SESSION_REVOKED",
     "SessionRevokedError",
     "the session was terminated from another device",
     "session_revoked"},
    {400,
     "ACCESS_TOKEN_INVALID",
     "AccessTokenInvalidError",
     "the bot token is invalid",
     "access_token_invalid"},
    {400,
     "ACCESS_TOKEN_EXPIRED",
     "AccessTokenExpiredError",
     "the bot token was revoked",
     "access_token_expired"},
    {420,
     "FLOOD_WAIT_37",
     "FloodWaitError",
     "A wait of 37 seconds is required (flood wait)",
     "a wait of 37 seconds"},
    {400,
     "PEER_FLOOD",
     "PeerFloodError",
     "too many messages to people who are not contacts (peer flood)",
     "flood"},
    {400,
     "USERNAME_NOT_OCCUPIED",
     "UsernameNotOccupiedError",
     "no user or channel has this username",
     "username_not_occupied"},
    {400, "USERNAME_INVALID", "UsernameInvalidError", "the username is not valid", "username_invalid"},
    {400,
     "PEER_ID_INVALID",
     "PeerIdInvalidError",
     "the peer id is not valid for this account (peer id invalid)",
     "peer id invalid"},
    {400,
     "USER_ID_INVALID",
     "UserIdInvalidError",
     "the user is not valid for this account",
     "user_id_invalid"},
    {400, "USER_INVALID", "UserInvalidError", "the user is not valid for this account", "user_invalid"},
    {400,
     "CHANNEL_INVALID",
     "ChannelInvalidError",
     "invalid channel: this account cannot address it",
     "channel_invalid"},
    {400,
     "CHANNEL_PRIVATE",
     "ChannelPrivateError",
     "the channel is private and this account is not a member (private channel)",
     "private channel"},
    {400,
     "CHAT_ADMIN_REQUIRED",
     "ChatAdminRequiredError",
     "chat admin privileges are required to do that",
     "chat admin privileges are required"},
    {403,
     "CHAT_WRITE_FORBIDDEN",
     "ChatWriteForbiddenError",
     "this account cannot write in this chat (chat write forbidden)",
     "chatwriteforbidden"},
    {403,
     "RIGHT_FORBIDDEN",
     "RightForbiddenError",
     "not enough rights: an admin cannot grant rights it does not hold (right forbidden)",
     "rightforbidden"},
    {400,
     "ADMINS_TOO_MUCH",
     "AdminsTooMuchError",
     "there are too many admins in this chat (admins too much)",
     "too many admins"},
    {400,
     "USER_NOT_PARTICIPANT",
     "UserNotParticipantError",
     "the user is not a participant of this chat (not a participant)",
     "usernotparticipant"},
    {400,
     "PARTICIPANT_ID_INVALID",
     "ParticipantIdInvalidError",
     "this participant id is not valid here (not found as participant)",
     "participant_id_invalid"},
    {400,
     "USER_ALREADY_PARTICIPANT",
     "UserAlreadyParticipantError",
     "the user is already a participant of this chat",
     "already a participant"},
    {400,
     "BOT_METHOD_INVALID",
     "BotMethodInvalidError",
     "this method is not available to bots",
     "bot_method_invalid"},
    {400,
     "USER_IS_BLOCKED",
     "UserIsBlockedError",
     "the user is blocked: the bot was blocked by the user",
     "user is blocked"},
    {400,
     "YOU_BLOCKED_USER",
     "YouBlockedUserError",
     "this account and the user blocked each other",
     "blocked"},
    {401,
     "USER_DEACTIVATED",
     "UserDeactivatedError",
     "the account was deleted (user deactivated)",
     "user deactivated"},
    {400,
     "INPUT_USER_DEACTIVATED",
     "InputUserDeactivatedError",
     "the user was deleted (input user deactivated)",
     "input user deactivated"},
    {400, "MESSAGE_TOO_LONG", "MessageTooLongError", "the text is longer than 4096", "message_too_long"},
    {400,
     "MEDIA_CAPTION_TOO_LONG",
     "MediaCaptionTooLongError",
     "the caption is longer than 1024",
     "caption is longer"},
    {400,
     "MESSAGE_NOT_MODIFIED",
     "MessageNotModifiedError",
     "the new text and buttons equal the current ones (message not modified)",
     "message not modified"},
    {403,
     "MESSAGE_AUTHOR_REQUIRED",
     "MessageAuthorRequiredError",
     "this account is not the author of the message (message author required)",
     "message author required"},
    {400,
     "MESSAGE_EDIT_TIME_EXPIRED",
     "MessageEditTimeExpiredError",
     "the message can't be edited any more (48 hours passed)",
     "message can't be edited"},
    {400,
     "MESSAGE_ID_INVALID",
     "MessageIdInvalidError",
     "the message id is invalid or the message was not found (message id invalid)",
     "message id invalid"},
    {403,
     "MESSAGE_DELETE_FORBIDDEN",
     "MessageDeleteForbiddenError",
     "one of the messages you tried to delete cannot be deleted (for example a service message)",
     "cannot be deleted"},
    {400,
     "MEDIA_INVALID",
     "MediaInvalidError",
     "the provided media object is invalid",
     "media object is invalid"},
    {400,
     "FILE_REFERENCE_EXPIRED",
     "FileReferenceExpiredError",
     "file reference expired: the file reference has expired, fetch the message again",
     "file reference expired"},
    {303,
     "FILE_MIGRATE_4",
     "FileMigrateError",
     "the file is stored on data centre 4 (file migrate)",
     "file_migrate_4"},
    {400, "LIMIT_INVALID", "LimitInvalidError", "the file part limit is invalid", "limit_invalid"},
    {400,
     "FILE_PART_7_MISSING",
     "FilePartMissingError",
     "part 7 of the uploaded file is missing",
     "file_part_7_missing"},
    {400,
     "AUTH_BYTES_INVALID",
     "AuthBytesInvalidError",
     "the exported authorisation is invalid or used",
     "auth_bytes_invalid"},
    {400,
     "QUERY_ID_INVALID",
     "QueryIdInvalidError",
     "the callback query is unknown or too old",
     "query_id_invalid"},
    {500, "RPC_CALL_FAIL", "RpcCallFailError", "RPC call failed: internal server error", "rpc call failed"},
    {-503, "TIMEOUT", "TimeoutError", "the server timed out (timeout)", "timeout"},
};

// Checks each row in layers, from the kind through what() to error_text, so the first failing line
// tells which layer changed.
TEST(Mtproto, RpcErrorTextsCarryKindNameDescriptionAndClassifierPhrases)
{
    for (const auto& c : kRpcCases) {
        // Adds the raw name to failure messages, which would otherwise not tell which row of the
        // table failed.
        SCOPED_TRACE(c.raw);
        // The third argument is the calling method; it comes back in the text after "caused by".
        const RpcError e(c.code, c.raw, "test.method");
        EXPECT_EQ(e.kind_name(), c.kind);
        // Made into a std::string so that contents are compared and not pointers.
        EXPECT_EQ(std::string(e.what()),
                  std::string(c.raw) + ": " + c.description + " (code " + std::to_string(c.code) +
                      ", caused by test.method)");
        const auto text = mtproto::error_text(e);
        // error_text only puts the kind and a colon in front of what(), so the raw name and
        // description stay searchable.
        EXPECT_EQ(text, std::string(c.kind) + ": " + e.what());
        // Lowering matters here: the text for FLOOD_WAIT_37 holds "A wait of 37 seconds" with a
        // capital, while its needle is "a wait of 37 seconds". The original text is printed on
        // failure.
        EXPECT_NE(lower(text).find(c.needle), std::string::npos) << text;
    }
}

// The number is cut out of the name wherever it stands, together with one underscore:
// FLOOD_WAIT_30 becomes FLOOD_WAIT, and FILE_PART_7_MISSING becomes FILE_PART_MISSING. Callers can
// then compare against one fixed name and read the number separately.
TEST(Mtproto, RpcErrorNamesAreNormalisedAroundTheirNumber)
{
    struct Case
    {
        const char* raw;
        const char* name;
        // Empty means that the error has no such number, which is not the same as zero. value
        // holds whatever number the name had; seconds and dc repeat it only where it has that
        // meaning.
        std::optional<int> value, seconds, dc;
    };

    // The rows cover a number at the end, one in the middle and none at all. The 7 of
    // FILE_PART_7_MISSING is neither a wait nor a data centre, so only value is set.
    // CHANNEL_PRIVATE keeps its name and leaves all three empty.
    const Case cases[] = {
        {"FLOOD_WAIT_30", "FLOOD_WAIT", 30, 30, std::nullopt},
        {"FILE_MIGRATE_4", "FILE_MIGRATE", 4, std::nullopt, 4},
        {"FILE_PART_7_MISSING", "FILE_PART_MISSING", 7, std::nullopt, std::nullopt},
        {"PHONE_MIGRATE_3", "PHONE_MIGRATE", 3, std::nullopt, 3},
        {"CHANNEL_PRIVATE", "CHANNEL_PRIVATE", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // All rows use code 400, even the flood wait, so the expected seconds and dc must follow
        // from the name and not from the code.
        const RpcError e(400, c.raw, "m");
        EXPECT_EQ(e.name(), c.name);
        // The raw name survives next to the normalised one, digits included.
        EXPECT_EQ(e.raw_name(), c.raw);
        EXPECT_EQ(e.value(), c.value);
        EXPECT_EQ(e.seconds(), c.seconds);
        EXPECT_EQ(e.dc(), c.dc);
    }
}

// Does for errors raised on the client's side what the table test does for RPC errors. Of
// error_text only the needle is checked here; the exact wording is pinned through what().
TEST(Mtproto, ClientErrorTextsMatchTheClassifiers)
{
    struct Case
    {
        // Built by a factory whose argument ends up in the text: connect_failed(3) must say "after
        // 3 attempt(s)", and timeout(30) "after 30 s".
        ClientError error;
        // Tells apart errors that share a kind: disconnected, connection_lost, connect_failed and
        // connection_reset are all ConnectionError.
        mtproto::ClientErrc errc;
        const char* kind;
        // The whole text without the kind, compared to the letter and with its case.
        const char* what;
        // Lower case, like the needles above: "filecdnredirect" finds upload.fileCdnRedirect only
        // after lowering.
        const char* needle;
    };

    const Case cases[] = {
        {ClientError::disconnected(),
         mtproto::ClientErrc::disconnected,
         "ConnectionError",
         "cannot send requests while disconnected",
         "disconnected"},
        {ClientError::connection_lost(),
         mtproto::ClientErrc::connection_lost,
         "ConnectionError",
         "connection lost: the server closed the connection (disconnected)",
         "server closed"},
        {ClientError::connect_failed(3),
         mtproto::ClientErrc::connect_failed,
         "ConnectionError",
         "connection to Telegram failed after 3 attempt(s)",
         "connection to telegram failed"},
        {ClientError::connection_reset(),
         mtproto::ClientErrc::connection_reset,
         "ConnectionError",
         "connection reset by peer",
         "connection reset"},
        {ClientError::timeout(30),
         mtproto::ClientErrc::timeout,
         "TimeoutError",
         "request timed out after 30 s (timeout)",
         "timed out"},
        {ClientError::session_locked(),
         mtproto::ClientErrc::session_locked,
         "SessionLockedError",
         "session file is in use by another client: database is locked",
         "database is locked"},
        {ClientError::entity_not_found("-1002000000001"),
         mtproto::ClientErrc::entity_not_found,
         "EntityNotFoundError",
         "Could not find the input entity for -1002000000001 (entity not found in cache)",
         "could not find"},
        {ClientError::invalid_buffer(429),
         mtproto::ClientErrc::invalid_buffer,
         "InvalidBufferError",
         "invalid response buffer (transport error code 429) (HTTP code 429: too many requests)",
         "429"},
        {ClientError::upload_data_loss("no message"),
         mtproto::ClientErrc::upload_data_loss,
         "UploadDataLossError",
         "upload lost data: no message",
         "upload lost data"},
        {ClientError::format("unclosed <b>"),
         mtproto::ClientErrc::format,
         "FormatError",
         "can't parse entities: unclosed <b>",
         "can't parse entities"},
        {ClientError::media_unavailable(4),
         mtproto::ClientErrc::media_unavailable,
         "MediaUnavailableError",
         "no usable dc option for data centre 4",
         "no usable dc option"},
        {ClientError::unexpected_answer("upload.fileCdnRedirect"),
         mtproto::ClientErrc::unexpected_answer,
         "UnexpectedAnswerError",
         "unexpected answer upload.fileCdnRedirect",
         "filecdnredirect"},
        {ClientError::not_implemented("send_file"),
         mtproto::ClientErrc::not_implemented,
         "NotImplementedError",
         "send_file is not implemented in the simulator",
         "not implemented in the simulator"},
    };
    for (const auto& c : cases) {
        // The text names the row, because several rows have the same kind.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error.errc(), c.errc);
        EXPECT_EQ(c.error.kind_name(), c.kind);
        // what() returns a C string, so STREQ is needed to compare characters; EXPECT_EQ would
        // compare two addresses.
        EXPECT_STREQ(c.error.what(), c.what);
        EXPECT_NE(lower(mtproto::error_text(c.error)).find(c.needle), std::string::npos);
    }
}

// to_error turns the different exception types into one error value with a code, a message and an
// optional wait. The cases show which code each failure gets and that the wait is filled for a
// flood error but not for another RPC error.
TEST(Mtproto, ToErrorKeepsFloodSecondsAndTheKindOfFailure)
{
    const auto flood = mtproto::to_error(RpcError(420, "FLOOD_WAIT_30", "messages.sendMessage"));
    EXPECT_EQ(flood.code, qv::ErrorCode::flood_wait);
    // ASSERT and not EXPECT, so that the test stops before the next line dereferences an empty
    // optional.
    ASSERT_TRUE(flood.retry_after.has_value());
    // The 30 in FLOOD_WAIT_30 arrives as a duration in seconds.
    EXPECT_EQ(*flood.retry_after, std::chrono::seconds(30));
    // The message is the full error_text, so a classifier can still search it after the
    // conversion. Both sides must name the same method, as it is part of the text.
    EXPECT_EQ(flood.message, mtproto::error_text(RpcError(420, "FLOOD_WAIT_30", "messages.sendMessage")));

    // An RPC error that is not a flood wait gets the general telegram code and, as the next line
    // checks, no wait time.
    EXPECT_EQ(mtproto::to_error(RpcError(400, "CHANNEL_PRIVATE", "m")).code, qv::ErrorCode::telegram);
    EXPECT_FALSE(mtproto::to_error(RpcError(400, "CHANNEL_PRIVATE", "m")).retry_after.has_value());
    // Client errors are told apart further: a timeout, a locked session and an unknown entity each
    // get a code of their own.
    EXPECT_EQ(mtproto::to_error(ClientError::timeout(5)).code, qv::ErrorCode::timeout);
    EXPECT_EQ(mtproto::to_error(ClientError::session_locked()).code, qv::ErrorCode::busy);
    EXPECT_EQ(mtproto::to_error(ClientError::entity_not_found("x")).code, qv::ErrorCode::not_found);
    // Asio reports a cancelled operation with operation_aborted, and to_error has to turn that
    // into canceled and not into a connection failure.
    const boost::system::system_error aborted(boost::asio::error::operation_aborted);
    EXPECT_EQ(mtproto::to_error(aborted).code, qv::ErrorCode::canceled);
}

} // namespace
