#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv::launcher {

/// The program's full path on the executable search path, or nullopt.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(const std::string& program);

/// Runs an argument vector with its output discarded and waits at most `timeout`; a program still running
/// then is killed. The exit code, or an error when it could not start or ran out of time.
[[nodiscard]] Result<int> run_program(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout);

/// Runs an argument vector and returns its standard output (at most `limit` bytes) when it exits with 0.
[[nodiscard]] Result<std::string> run_program_output(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t limit = 65536);

/// Starts an argument vector without waiting for it. True when it started.
bool spawn_detached(const std::vector<std::string>& argv);

/// A process exists when the system reports it or refuses to tell for lack of permission; pid <= 0 never
/// does.
[[nodiscard]] bool process_exists(long pid);

/// The executable a running process was started from (/proc/<pid>/exe), or nullopt.
[[nodiscard]] std::optional<std::filesystem::path> executable_of(long pid);

/// True only for another live process started from this process's own executable.
[[nodiscard]] bool is_own_program(long pid);

} // namespace qv::launcher
