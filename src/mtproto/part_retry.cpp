/*
 * Sorts a failed try by its exception type into a wait before the next one or, with nullopt, a
 * final failure.
 */
#include "mtproto/part_retry.h"

#include <algorithm>

#include "mtproto/errors.h"

namespace mtproto {

std::optional<std::chrono::milliseconds>
part_retry_wait(const std::exception_ptr& failure, int attempt, const PartRetry& policy)
{
    if (attempt >= policy.attempts)
        return std::nullopt;
    // Tries count from 1: with the default policy the waits are 250, 500, 1000 and 2000 ms, and
    // the fifth failure is final. Doubling stops after 10 steps, which keeps the shift in range
    // however many tries a policy allows.
    const auto backoff = policy.first_delay * (1 << std::min(attempt - 1, 10));
    try {
        // Rethrowing gives access to the type behind an exception_ptr.
        std::rethrow_exception(failure);
    } catch (const RpcError& e) {
        if (e.name() == "FLOOD_WAIT" || e.name() == "FLOOD_PREMIUM_WAIT") {
            const auto seconds = std::chrono::seconds(e.seconds().value_or(1));
            if (seconds > policy.max_flood)
                return std::nullopt;
            return std::chrono::duration_cast<std::chrono::milliseconds>(seconds);
        }
        if (e.code() == 500 || e.code() == -503)
            return backoff;
    } catch (const ClientError& e) {
        switch (e.errc()) {
        case ClientErrc::connection_lost:
        case ClientErrc::connection_reset:
        case ClientErrc::timeout:
            return backoff;
        default:
            break;
        }
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace mtproto
