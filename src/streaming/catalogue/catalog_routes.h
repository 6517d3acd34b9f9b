#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "streaming/http/route_group.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv

namespace qv::streaming::catalogue {

/// GET /catalog, /api/catalog/folder and /api/catalog/search: the catalogue slot of the route table.
/// Every request reads the index on its own read-only connection on the runner, never on the loop.
class CatalogRoutes final : public http::RouteGroup
{
public:
    struct Options
    {
        BlockingRunner* runner = nullptr;               // outlives the routes
        std::function<std::filesystem::path()> db_path; // empty: the index of the settings
        Clock* clock = nullptr;                         // empty: the system clock
    };

    explicit CatalogRoutes(Options options);
    void add_routes(http::Router& routes) override;

private:
    std::shared_ptr<const Options> m_options;
};

} // namespace qv::streaming::catalogue
