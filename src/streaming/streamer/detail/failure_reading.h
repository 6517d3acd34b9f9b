#pragma once

#include <exception>
#include <string>

#include "mtproto/errors.h"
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

} // namespace qv::streaming::detail
