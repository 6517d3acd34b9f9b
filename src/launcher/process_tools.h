#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process_runner.h"
#include "base/result.h"

namespace qv::launcher {

// The argument-vector runner lives in base/process_runner.h; the launcher's callers keep these names.
using qv::find_on_path;
using qv::run_program;
using qv::run_program_output;
using qv::spawn_detached;

/// A process exists when the system reports it or refuses to tell for lack of permission; pid <= 0 never
/// does.
[[nodiscard]] bool process_exists(long pid);

/// The executable a running process was started from (/proc/<pid>/exe), or nullopt.
[[nodiscard]] std::optional<std::filesystem::path> executable_of(long pid);

/// True only for another live process started from this process's own executable.
[[nodiscard]] bool is_own_program(long pid);

} // namespace qv::launcher
