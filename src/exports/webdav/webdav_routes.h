#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/awaitable_fwd.h"

#include "streaming/http/app_hooks.h"
#include "streaming/http/request.h"
#include "streaming/http/route_group.h"

namespace qv::exports::webdav {

class WebDavShare;

inline constexpr std::string_view kBridgeRoute = "/__quiverly_fuse__/file/{channel_id}/{message_id}";
inline constexpr std::string_view kBridgeTokenHeader = "X-Quiverly-Fuse-Token";

/// The FUSE mount's byte bridge: GET and HEAD only (405 listing them); 403 "Endpoint FUSE disponibile solo
/// da localhost" unless the request is a loopback one without proxy headers carrying `token` in
/// X-Quiverly-Fuse-Token (compared in constant time); 400 for a `size` that is not a number or an empty
/// identity; then the bytes through stream_dav_node_response ("[Quiverly-FUSE]", "FUSE"), WebDavBusy as
/// 503 with `Retry-After: 5` and any other failure as 500 with the first 500 characters of its text.
[[nodiscard]] qv::Awaitable<streaming::http::Response>
fuse_internal_file_handler(streaming::http::Request& request, WebDavShare& share, const std::optional<std::string>& token);

/// Every method on `/webdav` and `/webdav/{tail:.*}` (route 5 of the table), PROPFIND taking bodies of up to
/// 1 MiB, the rest none over 64 KiB; a larger body is not read and its answer (after the access check)
/// closes the connection. GET and HEAD stream through the shared streamer on the handlers' loop; the other
/// methods need nothing of it and run on their connections' own loops. Then the FUSE bridge (route 6), whose
/// token file plugin/server/fuse/bridge.token (0600) is made here when missing. A failure to register is
/// logged "Route WebDAV non registrate" by the table.
void setup_webdav_routes(streaming::http::Router& routes, std::shared_ptr<WebDavShare> share);

/// Once per server run, on its thread: with the share on, its start (revision tracking, the kept listings)
/// and clean-up (the listings saved) join the run's hooks; with it off, revision tracking goes unless a
/// FUSE mount still needs it. A failure is logged at debug level as "Setup contesto cache WebDAV non
/// disponibile".
void setup_webdav_app(streaming::http::AppHooks& hooks, const std::shared_ptr<WebDavShare>& share);

/// The webdav slot of the route table.
class WebDavRoutes final : public streaming::http::RouteGroup
{
public:
    explicit WebDavRoutes(std::shared_ptr<WebDavShare> share);
    void add_routes(streaming::http::Router& routes) override;

private:
    std::shared_ptr<WebDavShare> m_share;
};

} // namespace qv::exports::webdav
