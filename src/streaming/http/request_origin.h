#pragma once

#include <string_view>

#include "streaming/http/request.h"

namespace qv::streaming::http {

/// "::1", "127.0.0.1" or "localhost" (trimmed, any case); "::ffff:127.0.0.1" counts as 127.0.0.1. Other
/// loopback forms (127.0.0.2, ...) do not count.
[[nodiscard]] bool is_loopback_address(std::string_view address);

/// True when a proxy may stand between the client and us: the request carries Forwarded,
/// X-Forwarded-For, X-Forwarded-Host or X-Real-IP.
[[nodiscard]] bool has_forwarding_headers(const Request& request);

/// The one loopback test of the server (ban exemption, loopback-only routes, internal ffmpeg requests):
/// the peer is a loopback address and no proxy header is present, so a local reverse proxy never passes
/// remote clients off as local.
[[nodiscard]] bool is_loopback_request(const Request& request);

} // namespace qv::streaming::http
