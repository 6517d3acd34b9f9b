/*
 * Turns a caught exception into a choice between waiting and giving up, then carries out the wait.
 * flood_wait_to_sleep reads the seconds through flood_wait_seconds and holds them against the
 * policy's bound; a retry loop hands its result to sleep_out_flood, which reports the wait before
 * suspending.
 */
#include "mtproto/flood_waits.h"

#include <algorithm>

#include "base/logging.h"
#include "mtproto/errors.h"

namespace mtproto {

std::optional<int> flood_wait_seconds(const std::exception_ptr& error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const RpcError& e) {
        if (e.name() != "FLOOD_WAIT")
            return std::nullopt;
        // A missing, zero or negative count becomes 1, so a retry loop pauses before asking again.
        return std::max(1, e.seconds().value_or(1));
    } catch (...) {
        return std::nullopt;
    }
}

std::string flood_wait_line(int seconds)
{
    return "Attesa forzata: " + std::to_string(seconds) + " secondi.";
}

std::optional<std::chrono::seconds> flood_wait_to_sleep(const std::exception_ptr& error,
                                                        const FloodWaitPolicy& policy)
{
    const auto seconds = flood_wait_seconds(error);
    // The bound is inclusive: at 300, a wait of 300 is slept out and 301 gives none.
    if (!seconds || std::chrono::seconds(*seconds) > policy.bound)
        return std::nullopt;
    return std::chrono::seconds(*seconds);
}

Task<void> sleep_out_flood(const FloodWaitPolicy& policy, std::chrono::seconds wait)
{
    const int seconds = static_cast<int>(wait.count());
    if (policy.on_wait)
        policy.on_wait(seconds);
    else
        qv::log::get("mtproto")->warn("{}", flood_wait_line(seconds));
    auto& clock = policy.clock != nullptr ? *policy.clock : qv::system_clock();
    co_await clock.sleep_for(wait);
}

} // namespace mtproto
