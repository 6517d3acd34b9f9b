#pragma once

#include <chrono>
#include <string>

namespace qv {

/// strftime in local time ("%Y-%m-%d %H:%M:%S").
[[nodiscard]] std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern);

/// strftime in UTC ("%Y-%m-%dT%H:%M:%SZ").
[[nodiscard]] std::string format_utc_time(std::chrono::system_clock::time_point when, const char* pattern);

/// "YYYYmmdd-HHMMSS" in local time: the stamp of quarantined, broken and backup files.
[[nodiscard]] std::string
file_stamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

} // namespace qv
