#pragma once

#include <string_view>

#include "streaming/http/request.h"

namespace qv::streaming::http {

/// "::1", "127.0.0.1" or "localhost" (trimmed, any case); "::ffff:127.0.0.1" counts as 127.0.0.1. Other
/// loopback forms (127.0.0.2, ...) do not count.
[[nodiscard]] bool is_loopback_address(std::string_view address);

/// True when a proxy or tunnel may stand between the client and us: the request carries any header that
/// proxies add to name the client or its connection (Forwarded, X-Forwarded-For, X-Forwarded-Host,
/// X-Forwarded-Proto, X-Real-IP, X-Client-IP, True-Client-IP, CF-Connecting-IP, Via).
[[nodiscard]] bool has_forwarding_headers(const Request& request);

/// True when a browser page of another site sent the request: `Sec-Fetch-Site` is "cross-site" or
/// "same-site", or an `Origin` other than this server's own (scheme and the request's Host) is given.
/// Players, WebDAV and rclone send neither; a page that reaches a loopback port (or a rebound name) does.
[[nodiscard]] bool is_from_other_site(const Request& request);

/// The one loopback test of the server (ban exemption, loopback-only routes, internal ffmpeg requests,
/// files outside the index): the peer is a loopback address, the request names this machine by a loopback
/// name or the bind address (Request::own_host), no proxy header is present and no page of another site
/// sent it (is_from_other_site). A local reverse proxy or tunnel that forwards a public host name, or says
/// whom it forwards for, never passes remote clients off as local.
[[nodiscard]] bool is_loopback_request(const Request& request);

} // namespace qv::streaming::http
