#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::launcher {

/// "YYYY-mm-dd HH:MM:SS [boot +<ms> ms] <text>\n", local time, ms with one decimal.
[[nodiscard]] std::string
format_boot_log_line(std::chrono::system_clock::time_point time, double elapsed_ms, std::string_view text);

/// Milliseconds with one decimal ("12.3"), the form of every duration in boot lines.
[[nodiscard]] std::string format_ms(double ms);

/// Starts the boot clock and names the data root whose logs/startup.log receives the lines.
void start_boot_log(const std::filesystem::path& root_dir);
/// Milliseconds since the boot clock started (0 before it started).
[[nodiscard]] double boot_elapsed_ms();
/// The start-up log file, or empty before start_boot_log.
[[nodiscard]] std::filesystem::path boot_log_file();

/// Appends one boot line to logs/startup.log (open, append, close; the folder is made when missing).
/// Every failure is ignored: the boot log never stops the start.
void boot_line(std::string_view text);

} // namespace qv::launcher
