#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "streaming/http/route_group.h"

namespace qv {
class BlockingRunner;
class BoundedRunner;
class Clock;
} // namespace qv

namespace qv::streaming::catalogue {

/// GET /catalog, /api/catalog/folder and /api/catalog/search: the catalogue slot of the route table.
/// Every request reads the index on its own read-only connection on the runner, never on a loop, and at
/// most `share` of them at once; their handlers run on the connections' own I/O loops. The runner's other
/// threads and the handlers' loop stay free for the byte routes, however many catalogue requests (bad
/// tokens included) arrive.
class CatalogRoutes final : public http::RouteGroup
{
public:
    struct Options
    {
        BlockingRunner* runner = nullptr;               // outlives the routes
        std::function<std::filesystem::path()> db_path; // empty: the index of the settings
        Clock* clock = nullptr;                         // empty: the system clock
        std::size_t share = kCatalogueShare;            // catalogue jobs running at once
    };

    static constexpr std::size_t kCatalogueShare = 2;

    explicit CatalogRoutes(Options options);
    void add_routes(http::Router& routes) override;

private:
    std::shared_ptr<const Options> m_options;
    std::shared_ptr<BoundedRunner> m_share;
};

} // namespace qv::streaming::catalogue
