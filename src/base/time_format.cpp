/*
 * Formats time points with strftime, in local time or UTC, through the reentrant localtime_r and
 * gmtime_r, which fill a tm of the caller's own instead of a shared one.
 */
#include "base/time_format.h"

#include <ctime>

namespace qv {

std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char buffer[64];
    // strftime returns 0 when the text and its terminator do not fit in the buffer, so an
    // over-long result comes back as an empty string, not a cut one.
    const auto length = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, length);
}

std::string format_utc_time(std::chrono::system_clock::time_point when, const char* pattern)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char buffer[64];
    const auto length = std::strftime(buffer, sizeof buffer, pattern, &utc);
    return std::string(buffer, length);
}

std::string file_stamp(std::chrono::system_clock::time_point when)
{
    return format_local_time(when, "%Y%m%d-%H%M%S");
}

} // namespace qv
