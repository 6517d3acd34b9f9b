#pragma once

#include <string>
#include <vector>

// The body of the FUSE mount process ("--mount --settings <b64>"): core libraries only, before any Qt
// object exists.
namespace qv::exports::fuse {

inline constexpr int kBadSettingsExit = 2;

/// The arguments hold "--mount".
[[nodiscard]] bool is_mount_mode(const std::vector<std::string>& args);

/// Mounts, serves until unmounted or SIGTERM, then records "stopped": 0 after a clean run, 2 for missing
/// or bad settings, 1 for a mount that could not be made.
[[nodiscard]] int run_mount_process(const std::vector<std::string>& args);

/// /etc/fuse.conf (or `file`) has an uncommented "user_allow_other".
[[nodiscard]] bool fuse_conf_allows_other(const std::string& file = "/etc/fuse.conf");

} // namespace qv::exports::fuse
