#pragma once

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/env.h"
#include "botapi/client.h"
#include "mtproto/sim/botapi/bot_api_face.h"
#include "mtproto/sim/default_factory.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"

namespace qv::qvctl {

/// The Bot API's address: QUIVERLY_BOT_API_BASE_URL, else on the simulated Telegram its face started in
/// this process, else Telegram's own.
struct BotApiEndpoint
{
    botapi::Config config;
    std::shared_ptr<mtproto::sim::Server> server;
    std::unique_ptr<mtproto::sim::BotApiFace> face;
    boost::asio::io_context ioc{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;

    BotApiEndpoint()
    {
        if (const auto url = qv::env_text("QUIVERLY_BOT_API_BASE_URL"); url && !url->empty()) {
            config.base_url = *url;
            return;
        }
        const auto backend = mtproto::configured_telegram_backend();
        if (!backend.ok() || *backend != mtproto::TelegramBackend::sim)
            return;
        auto store = mtproto::sim::Store::open(mtproto::simulator_store_dir(), true);
        if (!store.ok())
            throw Failure("the simulated Bot API is not available: " + store.error().message);
        server =
            std::make_shared<mtproto::sim::Server>(std::move(store).value(), mtproto::sim::ServerOptions{});
        face = server->serve_bot_api(ioc.get_executor());
        work.emplace(ioc.get_executor());
        thread = std::thread([this] { ioc.run(); });
        config.base_url = face->base_url();
    }

    ~BotApiEndpoint()
    {
        if (face)
            face->stop();
        work.reset();
        if (thread.joinable())
            thread.join();
    }
};

} // namespace qv::qvctl
