#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/logging.h"

/// The shell's loggers. The start-up channel `quiverly.startup` receives every timing line of the main
/// window; it has no file of its own, its lines reach logs/startup.log through the shared file sink.
/// A logging call never fails the caller: a line whose arguments do not fit its text is dropped silently.
/// Thread-safe.
namespace qv::shell {

using PerfTime = std::chrono::steady_clock::time_point;

[[nodiscard]] std::shared_ptr<qv::log::Logger> startup_logger();
/// Warnings and errors of the main window and the application entry.
[[nodiscard]] std::shared_ptr<qv::log::Logger> window_logger();

[[nodiscard]] PerfTime perf_now();
[[nodiscard]] double ms_since(PerfTime started_at);

/// Logs "<label> in <ms> ms" (one decimal) on the start-up channel and returns a new reading, so
/// consecutive steps can be chained.
PerfTime profile_step(std::string_view label, PerfTime started_at);

} // namespace qv::shell
