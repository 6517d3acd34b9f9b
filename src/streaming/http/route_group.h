#pragma once

#include <memory>

namespace qv::streaming::http {

class Router;

/// Routes another subsystem adds to the server's table at their fixed place (media JSON, catalogue,
/// WebDAV). Implemented by the owner of the routes, registered at the composition root.
class RouteGroup
{
public:
    virtual ~RouteGroup() = default;
    /// Adds the group's routes in their order. Throws when the group cannot register; the table then
    /// goes on without any of its routes.
    virtual void add_routes(Router& routes) = 0;
};

/// The slots of the table; an empty slot is simply absent (an empty `streams` slot leaves a stand-in stream
/// route that answers 400 without chid and 503 otherwise).
struct RouteGroups
{
    std::shared_ptr<RouteGroup> media;
    std::shared_ptr<RouteGroup> catalog;
    std::shared_ptr<RouteGroup> webdav;
    std::shared_ptr<RouteGroup> streams; // the byte routes, the catch-all last (StreamRoutes)
};

} // namespace qv::streaming::http
