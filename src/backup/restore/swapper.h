#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

// The swap process: installs a checked restore that the running program could not take in, once it has
// the root's instance lock, and rolls it back when a file will not go in.
namespace qv::backup {

inline constexpr const char* kSwapLogName = "logs/restore-swap.log";

/// Probes and releases a database before it is replaced: a checkpoint, a write-lock probe, the switch to
/// the rollback journal and the removal of its companions. False while another connection holds it.
[[nodiscard]] bool try_unlock_sqlite(const std::filesystem::path& path, int attempts, double base_sleep);

struct SwapOptions
{
    int lock_attempts = 600; // tries for the instance lock
    std::chrono::milliseconds lock_delay{500};
    int file_attempts = 25; // online-restore tries per database
    std::function<void(std::chrono::milliseconds)> sleep;
};

/// `quiverly --swapper STAGING ROOT`: the exit code.
[[nodiscard]] int swapper_cli(const std::filesystem::path& staging,
                              const std::filesystem::path& root,
                              const SwapOptions& options = {});

/// The same from the arguments after the program name (the first being "--swapper"): 2 when one is missing.
[[nodiscard]] int run_swapper_args(int argc, char** argv);

} // namespace qv::backup

namespace qv::backup {

/// Starts `program --swapper STAGING ROOT` detached (its own session, standard streams on the null
/// device, no inherited descriptors beyond them); the caller does not wait for it.
[[nodiscard]] Result<void> spawn_swapper_process(const std::filesystem::path& program,
                                                 const std::filesystem::path& staging,
                                                 const std::filesystem::path& root);

} // namespace qv::backup
