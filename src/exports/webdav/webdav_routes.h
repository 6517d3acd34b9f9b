#pragma once

#include <memory>

#include "streaming/http/app_hooks.h"
#include "streaming/http/route_group.h"

namespace qv::exports::webdav {

class WebDavShare;

/// Every method on `/webdav` and `/webdav/{tail:.*}` (route 5 of the table), PROPFIND taking bodies of up to
/// 1 MiB, the rest none over 64 KiB; a larger body is not read and its answer (after the access check)
/// closes the connection. The handlers need nothing of the stream side's loop: they run on their
/// connections' own loops. A failure to register is logged "Route WebDAV non registrate" by the table.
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
