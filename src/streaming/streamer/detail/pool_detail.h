#pragma once

// Helpers the stream bot pool's source files share.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/logging.h"
#include "base/result.h"
#include "base/text/ascii.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/candidate.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/streamer/stream_errors.h"

namespace qv::streaming {

/// A task of the pool that can be cancelled: a background probe, the lazy warm-up.
struct StreamBotPool::Probe
{
    boost::asio::cancellation_signal cancel;
    bool finished = false;
};

} // namespace qv::streaming

namespace qv::streaming::detail {

/// The stream side's logger.
inline auto logger()
{
    return qv::log::get("server");
}

/// Awaits a scheduler or store call whose failure costs the caller nothing but a debug line
/// ("<what>: <reason>"); a cancellation still ends the caller.
template <class T>
boost::asio::awaitable<void> quietly(boost::asio::awaitable<Result<T>> call, const char* what)
{
    try {
        auto done = co_await std::move(call);
        if (!done.ok())
            logger()->debug("{}: {}", what, done.error().message);
    } catch (const std::exception& e) {
        if (is_cancellation(e))
            throw;
        logger()->debug("{}: {}", what, e.what());
    }
}

inline std::chrono::steady_clock::duration seconds(double value)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(value));
}

/// The bot as the scheduler sees it: keys, label and load, never the token.
inline identities::scheduler::Candidate candidate_of(const StreamBotEntry& entry)
{
    return identities::scheduler::Candidate(nlohmann::json{{"bot_key", entry.bot_key},
                                                           {"bot_sig", entry.sig},
                                                           {"token_sig", entry.sig},
                                                           {"token_id", entry.token_id},
                                                           {"bot_label", entry.label},
                                                           {"label", entry.label},
                                                           {"load", entry.load()}});
}

/// The tokens the pool starts: BOT_TOKENS normalised, without the primary BOT_TOKEN.
inline std::vector<std::string> pool_tokens(const nlohmann::json& settings)
{
    std::string primary;
    if (const auto it = settings.find("BOT_TOKEN"); it != settings.end() && it->is_string())
        primary = std::string(text::trim_ascii(it->get_ref<const std::string&>()));
    std::vector<std::string> out;
    const auto it = settings.find("BOT_TOKENS");
    for (auto& token : identities::normalize_tokens(it != settings.end() ? *it : nlohmann::json::array())) {
        if (token != primary)
            out.push_back(std::move(token));
    }
    return out;
}

inline std::vector<std::string> signatures_of(const std::vector<std::string>& tokens)
{
    std::vector<std::string> sigs;
    sigs.reserve(tokens.size());
    for (const auto& token : tokens)
        sigs.push_back(identities::token_sig(token));
    return sigs;
}

} // namespace qv::streaming::detail
