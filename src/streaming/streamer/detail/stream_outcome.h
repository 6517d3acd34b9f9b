#pragma once

#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "streaming/streamer/stream_errors.h"

namespace qv::streaming::detail {

/// How a stream attempt ended, as the streamer's paths decide what may follow it.
enum class Outcome
{
    none, // no failure
    cancelled,
    client_closed,
    partial, // bytes were written: never retried
    failed,  // before any byte: another path or client may try
};

inline Outcome classify(const std::exception_ptr& failure)
{
    if (!failure)
        return Outcome::none;
    try {
        std::rethrow_exception(failure);
    } catch (const ClientStreamClosed&) {
        return Outcome::client_closed;
    } catch (const PartialStreamWriteError&) {
        return Outcome::partial;
    } catch (const std::exception& e) {
        return is_cancellation(e) ? Outcome::cancelled : Outcome::failed;
    } catch (...) {
        return Outcome::failed;
    }
}

/// A stream id as the log lines show it ("None" without one).
inline std::string id_text(std::optional<double> stream_id)
{
    return stream_id ? fmt::format("{}", *stream_id) : "None";
}

} // namespace qv::streaming::detail
