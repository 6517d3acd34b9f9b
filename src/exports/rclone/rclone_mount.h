#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "exports/ok_message.h"

// The rclone mount of the WebDAV share. Every call blocks (outside programs, waits of seconds): call them
// from a worker thread, never the GUI thread or an event loop's.
namespace qv::exports::rclone {

inline constexpr char kNotRunningText[] = "rclone non era in esecuzione.";
inline constexpr char kMountType[] = "fuse.rclone";

/// Where the calls find their files, settings and the FUSE mount they must not run beside.
struct RcloneContext
{
    std::filesystem::path data_root;                 // empty: storage::data_root()
    std::function<nlohmann::json()> settings;        // empty: storage::settings::get_config
    std::function<OkMessage()> stop_fuse;            // empty: no FUSE mount to stop first
    std::chrono::milliseconds mount_wait{20000};     // for the mount to appear
    std::chrono::milliseconds quit_timeout{8000};    // core/quit
    std::chrono::milliseconds leave_wait{3000};      // for the mount to go after core/quit
    std::chrono::milliseconds term_grace{5000};      // SIGTERM to SIGKILL
    /// The stop leaves alone what this data root's mount.json does not record: the server's stop must not
    /// take down a mount another data root (another run, a test) made at the same point.
    bool recorded_only = false;
};

/// Writes our remote section of rclone.conf for the share on the bind port: `password` is checked against
/// the stored verifier first (when the share requires one) and reaches rclone only as `rclone obscure -`
/// output. Nothing is written on any failure.
[[nodiscard]] OkMessage setup_rclone_remote(const std::optional<std::string>& password,
                                            const RcloneContext& context = {});

/// Mounts the share with rclone at WEBDAV_RCLONE_MOUNTPOINT: needs WebDAV on, an enabled export, rclone,
/// the remote section and (with rc) a loopback rc address; an active mount counts as success. Stops a FUSE
/// mount first. Success once the point shows in /proc/self/mountinfo as fuse.rclone; then mount.json
/// (0600) records pid, rc address and credentials, mount point and remote.
[[nodiscard]] OkMessage start_configured_rclone_mount(const RcloneContext& context = {});

/// core/quit over rc (8 s), up to 3 s for the mount to go, else the unmount programs; then ends the
/// matching rclone processes of our user (SIGTERM, SIGKILL 5 s later). False while the mount remains.
[[nodiscard]] OkMessage stop_configured_rclone_mount(const RcloneContext& context = {});

struct RcloneStatus
{
    bool mounted = false;
    std::filesystem::path mount_point;
    std::optional<long> pid; // the rclone serving it, when one is found
};

[[nodiscard]] RcloneStatus rclone_mount_status(const RcloneContext& context = {});

/// The password matches the stored verifier (salt and PBKDF2 hash of the share).
[[nodiscard]] bool password_matches_verifier(const std::string& password, const nlohmann::json& settings);

} // namespace qv::exports::rclone
