#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::launcher {

/// The PIDs recorded in quiverly.instance.lock and quiverly.activation.json that belong to another live
/// process started from our own executable. Processes are never picked by a name match.
[[nodiscard]] std::vector<long> old_instance_pids(const std::filesystem::path& root_dir);

/// Ends those processes (each by its PID) and returns "<pid>:<name>" for each one that ended.
[[nodiscard]] std::vector<std::string> close_old_instances(const std::filesystem::path& root_dir);

} // namespace qv::launcher
