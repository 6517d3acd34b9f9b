#include "shell/stream_server.h"

#include <utility>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "exports/fuse/fuse_launch.h"
#include "exports/rclone/rclone_mount.h"
#include "exports/webdav/webdav_handler.h"
#include "exports/webdav/webdav_routes.h"
#include "identities/bot_access.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "media/routes/media_routes.h"
#include "storage/bot_access/bot_access_db.h"
#include "streaming/admission/stream_admission.h"
#include "streaming/catalogue/catalog_routes.h"
#include "streaming/http/server_config.h"
#include "streaming/http/stream_routes.h"
#include "streaming/stats/stream_stats.h"
#include "streaming/stream_side.h"
#include "streaming/streamer/stream_scheduler.h"
#include "streaming/streamer/telegram_stream_side_factory.h"

namespace qv::shell {

namespace {

// Index and media database reads of the routes, the catalogue, the scheduler's and the permission registry's SQLite work.
constexpr std::size_t kWorkerThreads = 4;

} // namespace

/// Declared in the order they are built; each outlives what follows it.
struct StreamServer::Services
{
    explicit Services(Options given)
        : options(std::move(given))
    {}

    Options options;
    WorkerPool pool{kWorkerThreads};
    WorkerPoolRunner runner{pool};
    std::shared_ptr<identities::scheduler::AsyncBotRuntime> runtime;
    std::shared_ptr<identities::AsyncBotAccess> access;
    std::shared_ptr<streaming::http::Config> config;
    std::shared_ptr<streaming::StreamSide> side;
    std::shared_ptr<streaming::admission::AdmissionDesk> admission; // every byte route's, one per loop
    std::shared_ptr<exports::webdav::WebDavShare> webdav; // its caches outlive each server run
};

StreamServer::StreamServer(Options options)
    : m_services(std::make_unique<Services>(std::move(options)))
{
    auto& s = *m_services;
    s.config = s.options.config
                   ? s.options.config
                   : std::make_shared<streaming::http::Config>(streaming::http::Config::load_values());

    streaming::StreamSide::Options side;
    if (s.options.bot_clients) {
        const storage::bot_access::BotAccessDb db;
        identities::scheduler::BotRuntimeManager manager{db};
        // Every scheduler operation completes the schema itself; this only says early when it cannot.
        s.runner.post([manager] {
            if (auto made = manager.init_runtime_db(); !made.ok())
                qv::log::get("server")->error("bot_access.db non inizializzato: {}", made.error().message);
        });
        s.runtime = std::make_shared<identities::scheduler::AsyncBotRuntime>(std::move(manager), s.runner);
        s.access = std::make_shared<identities::AsyncBotAccess>(s.runner, db);

        streaming::StreamPoolServices pool;
        pool.client_factory = s.options.bot_clients;
        pool.scheduler = streaming::scheduler_port(s.runtime);
        pool.access = s.access;
        pool.runner = &s.runner;
        pool.data_root = s.options.data_root;
        streaming::StreamerServices streamer;
        streamer.runner = &s.runner;
        streamer.scheduler = s.runtime;
        streamer.limits = s.options.limits;
        streamer.events = s.options.events;
        side.factory =
            std::make_shared<streaming::TelegramStreamSideFactory>(std::move(pool), std::move(streamer));
    }
    if (s.options.statistics)
        side.statistics = std::make_shared<streaming::StreamStatistics>(
            streaming::StreamStatistics::Options{s.options.statistics, &s.runner, nullptr});
    s.side = std::make_shared<streaming::StreamSide>(std::move(side));

    s.admission = std::make_shared<streaming::admission::AdmissionDesk>(qv::system_clock());
    exports::webdav::WebDavServices webdav;
    webdav.runner = &s.runner;
    webdav.side = s.side;
    webdav.admission = s.admission;
    webdav.data_root = s.options.data_root;
    if (s.options.events)
        webdav.events = [events = s.options.events] {
            return events;
        };
    s.webdav = std::make_shared<exports::webdav::WebDavShare>(std::move(webdav));
}

StreamServer::~StreamServer()
{
    // A side handed a client but never served (no server started, or a set-up that failed) still holds
    // its pool; a stopped server closed it already, and then this only finds it closed.
    if (auto closed = m_services->side->close_on_client_loop(); !closed.ok())
        qv::log::get("server")->error("Error during stream bot pool cleanup: {}", closed.error().message);
}

const std::shared_ptr<streaming::StreamSide>& StreamServer::side() const
{
    return m_services->side;
}

const std::shared_ptr<streaming::http::Config>& StreamServer::config() const
{
    return m_services->config;
}

std::unique_ptr<ServerThread> StreamServer::make_thread(QObject* parent) const
{
    auto& s = *m_services;
    streaming::http::StreamRouteServices routes;
    routes.side = s.side;
    routes.pool = &s.pool;
    routes.ban_video_dir = s.options.data_root;
    routes.admission = s.admission;

    ServerThread::Services services;
    services.stream_side = s.side;
    services.config = s.config;
    services.route_groups.media = std::make_shared<media::routes::MediaRoutes>(
        media::routes::MediaRoutes::Options{&s.pool, {}});
    services.route_groups.catalog = std::make_shared<streaming::catalogue::CatalogRoutes>(
        streaming::catalogue::CatalogRoutes::Options{&s.runner, {}, nullptr});
    services.route_groups.webdav = std::make_shared<exports::webdav::WebDavRoutes>(s.webdav);
    services.route_groups.streams = std::make_shared<streaming::http::StreamRoutes>(std::move(routes));
    services.setup_app = [share = s.webdav](streaming::http::AppHooks& hooks) {
        exports::webdav::setup_webdav_app(hooks, share);
    };
    // The mounts read the drive through this server, so the server's stop takes them down first.
    services.stop_fuse_mount = [data_root = s.options.data_root] {
        exports::fuse::FuseContext context;
        context.data_root = data_root;
        context.recorded_only = true;
        const auto stopped = exports::fuse::stop_configured_fuse_process(context);
        return MountStopResult{stopped.ok, stopped.message};
    };
    services.stop_rclone_mount = [] {
        exports::rclone::RcloneContext context;
        context.recorded_only = true;
        const auto stopped = exports::rclone::stop_configured_rclone_mount(context);
        return MountStopResult{stopped.ok, stopped.message};
    };
    services.account_loop = s.options.account_loop;
    services.bounds = s.options.bounds;
    return std::make_unique<ServerThread>(std::move(services), parent);
}

} // namespace qv::shell
