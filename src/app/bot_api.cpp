/*
 * Chooses the base URL that Bot API clients of this process use, and starts the simulator's local
 * endpoint when it is needed. The environment setting is looked at first, then the configured
 * backend; the endpoint is started at most once and its address, or its failure, is remembered for
 * later calls.
 */
#include "app/bot_api.h"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/env.h"
#include "base/logging.h"
#include "mtproto/sim/botapi/bot_api_face.h"
#include "mtproto/sim/default_factory.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "mtproto/sim/telegram_backend.h"

namespace qv::app {

namespace {

/// The simulator's face with the thread that serves it; made once, never destroyed (its thread outlives
/// every static that could stop it in order).
struct InProcessFace
{
    boost::asio::io_context ioc{1};
    // Keeps run() from returning while there is nothing to serve; without it the serving thread
    // could end at once.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
    std::shared_ptr<mtproto::sim::Server> server;
    std::unique_ptr<mtproto::sim::BotApiFace> face;
    std::thread thread;
};

// Returns the address of the running endpoint, or nothing after logging why the store or the
// endpoint could not be opened.
std::optional<std::string> start_face()
{
    auto store = mtproto::sim::Store::open(mtproto::simulator_store_dir(), true);
    if (!store.ok()) {
        qv::log::get("main")->error("Bot API simulata non disponibile: {}", store.error().message);
        return std::nullopt;
    }
    auto* running = new InProcessFace();
    running->server =
        std::make_shared<mtproto::sim::Server>(std::move(store).value(), mtproto::sim::ServerOptions{});
    try {
        running->face = running->server->serve_bot_api(running->ioc.get_executor());
    } catch (const std::exception& e) {
        qv::log::get("main")->error("Bot API simulata non disponibile: {}", e.what());
        // Deleting is possible only here, as no thread uses the object yet; once the detached
        // thread runs, it must stay.
        delete running;
        return std::nullopt;
    }
    running->thread = std::thread([running] { running->ioc.run(); });
    running->thread.detach();
    qv::log::get("main")->info("Bot API: simulated, {}", running->face->base_url());
    return running->face->base_url();
}

} // namespace

botapi::Config bot_api_config()
{
    botapi::Config config;
    // A variable that is set but empty counts as not set.
    if (const auto url = qv::env_text("QUIVERLY_BOT_API_BASE_URL"); url && !url->empty()) {
        config.base_url = *url;
        return config;
    }
    const auto backend = mtproto::configured_telegram_backend();
    if (!backend.ok() || *backend != mtproto::TelegramBackend::sim)
        return config;
    // Initialised once, even with concurrent first callers. A failed start is kept as well: later
    // calls do not retry, and the configuration keeps its default URL.
    static const std::optional<std::string> simulated = start_face();
    if (simulated)
        config.base_url = *simulated;
    return config;
}

} // namespace qv::app
