/*
 * Provides the process-wide real clock, with a sleep that a stop token can cut short.
 */
#include "media/scrapers/pace_clock.h"

#include <algorithm>
#include <thread>

namespace qv::media::scrapers {

namespace {

constexpr auto kStopCheck = std::chrono::milliseconds(50);

class SystemPaceClock final : public PaceClock
{
public:
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }

    bool sleep_for(std::chrono::steady_clock::duration duration, const StopToken& stop) override
    {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until)
                return true;
            // Sleeps in slices so that a stop is noticed soon: 120 ms left is waited as about 50,
            // 50 and 20. The remaining time is measured anew each round, so oversleeping does not
            // add up.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kStopCheck));
        }
        return false;
    }
};

} // namespace

PaceClock& system_pace_clock()
{
    static SystemPaceClock clock;
    return clock;
}

} // namespace qv::media::scrapers
