// qvctl exports rclone|fuse ...: the rclone mount of the WebDAV share and the FUSE mount of the drive.

#include <optional>

#include "exports/fuse/fuse_launch.h"
#include "exports/rclone/rclone_mount.h"
#include "exports/webdav/webdav_config.h"
#include "qvctl.h"
#include "storage/settings/settings_store.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;

/// Prints the outcome; exit 1 when it is not ok.
int report(const Context& ctx, const exports::OkMessage& outcome)
{
    ctx.print(json{{"ok", outcome.ok}, {"message", outcome.message}}, outcome.message);
    return outcome.ok ? 0 : 1;
}

// Word 0 is the group and word 1 the branch that `run_exports` matched, so the command is word 2
// and three words are the most this takes.
int rclone(const Context& ctx)
{
    ctx.max_words(3);
    const auto& command = ctx.cl.word(2, "exports rclone command (setup, start, stop, status)");
    if (command == "setup") {
        // Without a required password there is nothing to read (the share serves local clients as they are).
        const bool required = exports::webdav::webdav_config_from(storage::settings::get_config()).require_auth;
        // Standard input is read only on the branch where a password is required; otherwise setup
        // gets `nullopt`, which it can tell apart from an empty password, and the command does not
        // wait for input.
        const std::optional<std::string> password =
            required ? std::optional<std::string>(read_password_from_stdin()) : std::nullopt;
        return report(ctx, exports::rclone::setup_rclone_remote(password));
    }
    // Start goes through the fuse module, while setup, stop and status call the rclone module
    // directly.
    if (command == "start")
        return report(ctx, exports::fuse::start_rclone_mount_after_fuse());
    if (command == "stop")
        return report(ctx, exports::rclone::stop_configured_rclone_mount());
    if (command == "status") {
        const auto status = exports::rclone::rclone_mount_status();
        json value{{"mounted", status.mounted}, {"mount_point", status.mount_point.string()}};
        // The `pid` key is left out when there is no process id, unlike `exports fuse status`,
        // which writes it as null.
        if (status.pid)
            value["pid"] = *status.pid;
        // An unmounted share is an answer, not a failure: the exit code is what `print` returns,
        // whereas `report` would turn a false `ok` into 1.
        return ctx.print(value, status.mounted ? "mounted " + status.mount_point.string() : "not mounted");
    }
    throw UsageError("unknown exports rclone command (setup, start, stop, status)");
}

int fuse(const Context& ctx)
{
    ctx.max_words(3);
    const auto& command = ctx.cl.word(2, "exports fuse command (start, stop, status)");
    if (command == "start")
        return report(ctx, exports::fuse::start_configured_fuse_process());
    if (command == "stop")
        return report(ctx, exports::fuse::stop_configured_fuse_process());
    if (command == "status") {
        const auto status = exports::fuse::fuse_status();
        json value{{"state", status.state},
                   {"mount_point", status.mount_point.string()},
                   {"mounted", status.mounted},
                   {"last_error", status.last_error}};
        // The key is written either way, as null without a process; the text form puts `-` in the
        // same place, so the mount point stays the third column.
        value["pid"] = status.pid ? json(*status.pid) : json();
        const std::string pid = status.pid ? std::to_string(*status.pid) : "-";
        return ctx.print(value, status.state + " " + pid + " " + status.mount_point.string());
    }
    throw UsageError("unknown exports fuse command (start, stop, status)");
}

} // namespace

// Branches on word 1 and leaves the word limit to the branch; an unmatched name falls through to
// the usage error.
int run_exports(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "exports command (rclone, fuse)");
    if (command == "rclone")
        return rclone(ctx);
    if (command == "fuse")
        return fuse(ctx);
    throw UsageError("unknown exports command (rclone, fuse)");
}

} // namespace qv::qvctl
