#pragma once

#include <functional>
#include <memory>

#include "streaming/http/route_group.h"

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::storage::media {
class MediaDb;
} // namespace qv::storage::media

namespace qv::media::routes {

/// The media slot of the route table: ten read-only GET routes under /api/media/ (libraries, items, an
/// item's detail and library bot, the music catalogue and its search) answering JSON rows of the media
/// database. Every read runs in the route's preparation step on the worker pool and the handler only
/// sends what it found, on the connection's own loop: the loop the byte routes share with the user's
/// client never waits on the media database. A request that is not loopback (is_loopback_request) gets
/// the rows without the MTProto secrets and the local file paths.
class MediaRoutes final : public streaming::http::RouteGroup
{
public:
    struct Options
    {
        WorkerPool* pool = nullptr;                       // outlives the routes
        std::function<storage::media::MediaDb()> media;  // empty: the settings' media database
    };

    explicit MediaRoutes(Options options);
    void add_routes(streaming::http::Router& routes) override;

private:
    std::shared_ptr<const Options> m_options;
};

} // namespace qv::media::routes
