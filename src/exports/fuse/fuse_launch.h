#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "exports/ok_message.h"

// Starting and stopping the FUSE mount process. Every call blocks (outside programs, waits of seconds):
// call them from a worker thread, never the GUI thread or an event loop's.
namespace qv::exports::fuse {

inline constexpr char kNotRunningText[] = "FUSE non era in esecuzione.";
inline constexpr char kBusyText[] = "Mount FUSE occupato";

/// Where the calls find their files and settings, and how long they wait.
struct FuseContext
{
    std::filesystem::path data_root;              // empty: storage::data_root()
    std::function<nlohmann::json()> settings;     // empty: storage::settings::get_config
    std::filesystem::path db_path;                // empty: the index of the settings
    std::filesystem::path executable;             // the program run with --mount; empty: this one
    std::function<OkMessage()> stop_rclone;       // empty: the rclone mount of this data root
    std::chrono::milliseconds early_exit{1200};   // an exit within this is a failed start
    std::chrono::milliseconds mount_wait{10000};  // for the mount to show after that
    std::chrono::milliseconds exit_wait{3000};    // for the process to go after the unmount
    std::chrono::milliseconds term_grace{6000};   // SIGTERM to SIGKILL
    /// The stop leaves alone a mount whose process this data root's pid file does not name: the server's
    /// stop must not take down a mount another data root made at the same point.
    bool recorded_only = false;
};

/// Linux only, with /dev/fuse, fusermount3 and an export. An active mount or a live mount process counts
/// as success; a mount left by a dead process is detached and replaced. Stops the rclone mount first,
/// installs revision tracking, then runs `<executable> --mount --settings <b64>` in a session of its own
/// with the bridge token in its environment; it fails when the process exits within 1.2 s.
[[nodiscard]] OkMessage start_configured_fuse_process(const FuseContext& context = {});

/// Unmounts, gives the process 3 s, then SIGTERM and SIGKILL 6 s later, only to a pid that still runs
/// our executable with --mount. A busy mount stays with its process: (false, "Mount FUSE occupato: ...").
/// Records "stopped" and removes revision tracking unless WebDAV is on.
[[nodiscard]] OkMessage stop_configured_fuse_process(const FuseContext& context = {});
/// The configured rclone mount, started once this data root's FUSE mount is down: the two never run together.
[[nodiscard]] OkMessage start_rclone_mount_after_fuse();

struct FuseState
{
    std::string state; // the status file's, "stopped" when there is none
    std::optional<long> pid; // a live mount process of ours
    std::filesystem::path mount_point;
    bool mounted = false;
    std::string last_error;
    std::string note;
    std::vector<std::string> log_tail; // the last 50 log lines
};

/// The status file, the pid file checked against the process table and the mount table; reaps our own
/// child when it has exited.
[[nodiscard]] FuseState fuse_status(const FuseContext& context = {});

/// `argv` is a mount process of ours: a Quiverly executable run with --mount.
[[nodiscard]] bool is_mount_command(const std::vector<std::string>& argv);

/// Ends a mount process of ours: SIGTERM, SIGKILL after the grace; the command line is checked again
/// right before, so a pid reused meanwhile is left alone. Our child that already exited is reaped.
void end_mount_process(long pid, std::chrono::milliseconds grace);

} // namespace qv::exports::fuse
