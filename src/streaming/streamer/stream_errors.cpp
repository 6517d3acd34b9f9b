/*
 * Sorts exceptions from the streaming code by what they mean for a caller: the player went away,
 * the service is too loaded, the work was cancelled, or something else, with a short name for
 * logs. The concrete type is tested first and the message text only where the type doesn't settle
 * it. Because the types overlap with generic system errors, the order of the tests decides the
 * result and must be kept when one is added.
 */
#include "streaming/streamer/stream_errors.h"

#include <array>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/text/ascii.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "mtproto/errors.h"
#include "streaming/streamer/raw_plan.h"

namespace qv::streaming {

bool is_client_disconnect_text(std::string_view message)
{
    // Must be lower case, since the message is lowered before the search and the phrases are not.
    static constexpr std::array<std::string_view, 6> kPhrases = {"closing transport",
                                                                 "connection lost",
                                                                 "connection reset",
                                                                 "broken pipe",
                                                                 "brokenpipe",
                                                                 "cannot write to closing transport"};
    const std::string lower = text::to_lower_ascii(message);
    for (const auto phrase : kPhrases) {
        if (lower.find(phrase) != std::string::npos)
            return true;
    }
    return false;
}

bool is_client_disconnect(const std::exception& error)
{
    if (dynamic_cast<const ClientStreamClosed*>(&error) != nullptr)
        return true;
    // Telegram's side of a read ("connection lost" to a DC) is never the player going away.
    if (dynamic_cast<const mtproto::Error*>(&error) != nullptr)
        return false;
    // These codes settle it at once; a system error with another code still goes on to the text
    // check below.
    if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&error)) {
        const auto code = sys->code();
        if (code == boost::asio::error::broken_pipe || code == boost::asio::error::connection_reset ||
            code == boost::asio::error::eof || code == boost::asio::error::connection_aborted)
            return true;
    }
    return is_client_disconnect_text(error.what());
}

bool is_refusal_for_load(const std::exception& error)
{
    if (dynamic_cast<const StreamBusy*>(&error) != nullptr ||
        dynamic_cast<const identities::scheduler::BotRuntimeUnavailable*>(&error) != nullptr)
        return true;
    // FileNotFound counts as load only if its message contains kNoClientText, so whoever throws it
    // must keep that wording. Any other FileNotFound means the file is really missing.
    return dynamic_cast<const FileNotFound*>(&error) != nullptr &&
           std::string_view(error.what()).find(kNoClientText) != std::string_view::npos;
}

// Asio reports a cancelled wait as a system_error with operation_aborted. Catch blocks around a
// co_await use this test to rethrow it instead of handling it as a failure.
bool is_cancellation(const std::exception& error)
{
    const auto* sys = dynamic_cast<const boost::system::system_error*>(&error);
    return sys != nullptr && sys->code() == boost::asio::error::operation_aborted;
}

// Protocol errors name themselves; the other types are matched one by one, and a type that isn't
// listed becomes "Exception".
std::string error_kind_name(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const mtproto::Error*>(&error))
        return std::string(own->kind_name());
    if (dynamic_cast<const FileNotFound*>(&error) != nullptr)
        return "FileNotFound";
    if (dynamic_cast<const PartialStreamWriteError*>(&error) != nullptr)
        return "PartialStreamWriteError";
    if (dynamic_cast<const ClientStreamClosed*>(&error) != nullptr)
        return "ClientStreamClosed";
    if (dynamic_cast<const RawGetFileUnavailable*>(&error) != nullptr)
        return "RawGetFileUnavailable";
    if (dynamic_cast<const StreamBusy*>(&error) != nullptr)
        return "StreamBusy";
    if (dynamic_cast<const identities::scheduler::BotRuntimeUnavailable*>(&error) != nullptr)
        return "BotRuntimeUnavailable";
    // Cancellation and timeout get names of their own; other system errors, for example a
    // connection reset, become "OSError".
    if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&error)) {
        if (sys->code() == boost::asio::error::operation_aborted)
            return "CancelledError";
        if (sys->code() == boost::asio::error::timed_out)
            return "TimeoutError";
        return "OSError";
    }
    return "Exception";
}

std::string error_kind_text(const std::exception& error)
{
    return error_kind_name(error) + ": " + error.what();
}

} // namespace qv::streaming
