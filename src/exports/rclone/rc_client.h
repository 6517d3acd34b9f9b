#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

// rclone's remote control: the two calls the mount needs, over plain HTTP (base/http) to a loopback address.
namespace qv::exports::rclone {

struct RcEndpoint
{
    std::string address; // host:port
    std::string user;
    std::string password;
};

/// The address names this machine: 127.0.0.0/8, ::1 or localhost, with a port.
[[nodiscard]] bool is_loopback_rc_address(const std::string& address);

/// POST /<command> with a JSON body and Basic credentials; the reply body of a 200 answer, else an error
/// naming the status. Blocking, bounded by `timeout` overall.
[[nodiscard]] Result<std::string> rc_call(const RcEndpoint& endpoint,
                                          const std::string& command,
                                          const std::string& json_body,
                                          std::chrono::milliseconds timeout);

/// core/quit: rclone unmounts and exits.
[[nodiscard]] Result<void> rc_quit(const RcEndpoint& endpoint, std::chrono::milliseconds timeout);

/// vfs/refresh with recursive=true: rclone reads the whole tree into its directory cache.
[[nodiscard]] Result<void> rc_refresh(const RcEndpoint& endpoint, std::chrono::milliseconds timeout);

} // namespace qv::exports::rclone
