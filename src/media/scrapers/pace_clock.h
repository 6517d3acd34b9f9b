#pragma once

#include <chrono>

#include "base/stop_token.h"

namespace qv::media::scrapers {

/// The time a blocking music provider paces and backs off by: the real clock in the product, a virtual
/// one in tests. Thread-safe.
class PaceClock
{
public:
    virtual ~PaceClock() = default;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    [[nodiscard]] virtual std::chrono::system_clock::time_point system_now() const = 0;
    /// Waits `duration` unless `stop` is asked first; false when it was (at once, whatever is left).
    virtual bool sleep_for(std::chrono::steady_clock::duration duration, const StopToken& stop) = 0;
};

/// The real clocks; a sleep looks at the stop token every 50 ms.
[[nodiscard]] PaceClock& system_pace_clock();

/// Seconds as a clock duration (fractions kept to the microsecond).
[[nodiscard]] inline std::chrono::steady_clock::duration pace_seconds(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

} // namespace qv::media::scrapers
