#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/logging.h"

namespace qv::log {

/// A watcher of every logger's lines at INFO and above, called on the logging thread with the line's parts
/// (the server page's console copies them to the GUI thread). It must not log, block or throw.
using LineTap = std::function<void(std::chrono::system_clock::time_point time,
                                   std::string_view logger,
                                   spdlog::level::level_enum level,
                                   std::string_view message)>;
/// Adds a tap; the id removes it. Once remove_tap has returned the tap is no longer called.
std::uint64_t add_tap(LineTap tap);
void remove_tap(std::uint64_t id);
/// "[YYYY-MM-DD HH:MM:SS,mmm][name][LEVEL] message" (local time; WARNING for warn).
[[nodiscard]] std::string format_tap_line(std::chrono::system_clock::time_point time,
                                          std::string_view logger,
                                          spdlog::level::level_enum level,
                                          std::string_view message);

} // namespace qv::log
