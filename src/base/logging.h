#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace qv::log {

/// Console: "%(asctime)s - %(levelname)s - %(message)s"; file: "%(asctime)s - %(name)s - %(levelname)s -
/// %(message)s". Time "YYYY-MM-DD HH:MM:SS,mmm" (local time), levels DEBUG INFO WARNING ERROR CRITICAL.
[[nodiscard]] std::string format_console_line(std::chrono::system_clock::time_point time,
                                              spdlog::level::level_enum level,
                                              std::string_view message);
[[nodiscard]] std::string format_file_line(std::chrono::system_clock::time_point time,
                                           std::string_view logger,
                                           spdlog::level::level_enum level,
                                           std::string_view message);

inline constexpr std::size_t kRotateBytes = 20971520;
inline constexpr std::size_t kRotateBackups = 5;

/// The logger of a module ("quiverly.settings", "bot.sendq", ...). Every logger writes to the console sink
/// and to the rotating file sink once open_log_file has run. Thread-safe.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(const std::string& name);

/// Opens (or switches to) the rotating file sink (20971520 bytes, 5 backups) for every logger.
void open_log_file(const std::filesystem::path& file);
/// Flushes and closes the file sink.
void close_log_file();

/// The one masking helper: a printable hint of a secret that never contains the secret
/// ("" -> "", short -> "***", else the first 4 characters and "…" with the length).
/// Short means under 16 bytes (or a 4-character prefix longer than half the bytes): those show
/// nothing. Longer ones read "1234…(46)": 4 characters, cut on a UTF-8 boundary, and the byte length.
[[nodiscard]] std::string mask_secret(std::string_view secret);

} // namespace qv::log
