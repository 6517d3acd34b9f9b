#pragma once

#include <exception>
#include <string>

#include "mtproto/errors.h"
#include "streaming/streamer/raw_plan.h"
#include "streaming/streamer/stream_bot_pool.h"

namespace qv::streaming::detail {

// What the streamer's paths read out of a failure they hold as an exception_ptr.

inline std::string what_of(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "errore sconosciuto";
    }
}

/// The failure as the pool's health marks take it.
inline ClientFailure failure_of(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return ClientFailure::from(e);
    } catch (...) {
        return ClientFailure::text("Exception", "errore sconosciuto");
    }
}

/// Telegram's answer that the document's reference must be read again from its message.
inline bool is_reference_expired(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const mtproto::RpcError& e) {
        return e.name() == "FILE_REFERENCE_EXPIRED";
    } catch (...) {
        return false;
    }
}

/// A failure that says this bot cannot serve the range now while another might at once: a flood wait
/// handed back by the reader, a first byte past its budget, or connections to Telegram that kept failing
/// through the reader's retries. Such a range moves to another bot, never to the same bot's download
/// iterator.
inline bool is_bot_hand_off(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const mtproto::RpcError& e) {
        return e.name() == "FLOOD_WAIT" || e.name() == "FLOOD_PREMIUM_WAIT";
    } catch (const FirstByteStall&) {
        return true;
    } catch (const mtproto::ClientError& e) {
        switch (e.errc()) {
        case mtproto::ClientErrc::disconnected:
        case mtproto::ClientErrc::connection_lost:
        case mtproto::ClientErrc::connect_failed:
        case mtproto::ClientErrc::connection_reset:
        case mtproto::ClientErrc::timeout:
            return true;
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

} // namespace qv::streaming::detail
