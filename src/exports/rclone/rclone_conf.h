#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

// Our own rclone configuration: one remote section for the WebDAV share, in a file of the data root that
// the user's rclone configuration never sees.
namespace qv::exports::rclone {

/// The files of the mount: <data root>/plugin/server/rclone/{rclone.conf, mount.json, rclone.log, cache/}.
struct RcloneFiles
{
    std::filesystem::path dir;
    std::filesystem::path conf;
    std::filesystem::path mount_json;
    std::filesystem::path log;
    std::filesystem::path cache;
    /// The rc server's credentials (0600), read by rclone through --rc-htpasswd.
    std::filesystem::path rc_htpasswd;

    [[nodiscard]] static RcloneFiles under(const std::filesystem::path& data_root);
};

/// The remote section as rclone reads it.
struct RemoteSection
{
    std::string name;
    std::string url;
    std::string user;
    std::string obscured_pass; // `rclone obscure` output, never the password itself
};

/// The host the share is reached on from this machine: a wildcard bind address (empty, 0.0.0.0, ::)
/// becomes 127.0.0.1; another address is where the server listens and stays (IPv6 in brackets).
[[nodiscard]] std::string local_host_for(std::string_view bind_host);

/// http://<local_host_for(bind_host)>:<port>/webdav/
[[nodiscard]] std::string share_url(std::string_view bind_host, std::int64_t port);

/// share_url of the settings' SERVER_BIND_ADDRESS and bind port (SERVER_BIND_PORT, else SERVER_PORT, else 8083).
[[nodiscard]] std::string local_share_url(const nlohmann::json& settings);

/// The password in rclone's obscured form, from `rclone obscure -` fed on standard input (the password is
/// never an argument).
[[nodiscard]] Result<std::string> obscure_password(const std::string& password);

/// The section's text, lines ending in "\n".
[[nodiscard]] std::string section_text(const RemoteSection& section);

/// `conf` with the section `[name]` replaced by (or, when missing, followed by) ours; other sections stay.
[[nodiscard]] std::string with_section(std::string_view conf, const RemoteSection& section);

/// Writes the section into `conf` atomically, the file 0600 and a folder it creates 0700.
[[nodiscard]] Result<void> write_remote_section(const std::filesystem::path& conf, const RemoteSection& section);

/// The file holds a section `[name]` of type webdav.
[[nodiscard]] bool has_remote_section(const std::filesystem::path& conf, std::string_view name);

} // namespace qv::exports::rclone
