#pragma once

// The user account of a saved login on its own loop, with the bot services the channel commands of qvctl
// run with (qvctl bot ..., qvctl botadmin membership-check).

#include <chrono>
#include <memory>
#include <string>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_promotion.h"
#include "identities/library_bot_registry.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/media/media_db.h"

namespace qv::qvctl {

/// The account's loop, the worker pool and the services the commands run with.
class ChannelWork
{
    // First, so they outlive the services and the client that use them.
    qv::Loop m_loop;
    qv::WorkerPool m_pool;
    qv::WorkerPoolRunner m_runner;

public:
    explicit ChannelWork(const std::string& phone)
        : m_loop("qvctl-account")
        , m_runner(m_pool)
    {
        auto factory = mtproto::make_telegram_factory(qv::system_clock());
        if (!factory.ok())
            throw Failure(factory.error().message);
        m_loop.start();
        const storage::bot_access::BotAccessDb db;
        services.factory = *factory;
        services.clock = &qv::system_clock();
        services.runner = &m_runner;
        services.registry = std::make_shared<identities::AsyncBotAccess>(m_runner, db);
        services.catalog = std::make_shared<identities::MediaLibraryCatalog>(
            m_runner, std::make_shared<identities::LibraryBotRegistry>(db, storage::media::MediaDb()));
        services.scheduler = std::make_shared<identities::scheduler::AsyncBotRuntime>(
            identities::scheduler::BotRuntimeManager(db), m_runner);
        main = open_account_client(m_loop, *services.factory, phone);
    }

    ~ChannelWork()
    {
        if (main) {
            auto disconnect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
                co_await c->disconnect();
            };
            (void)m_loop.submit(disconnect(main), std::chrono::seconds(10));
        }
        m_loop.stop();
        m_pool.stop();
    }

    ChannelWork(const ChannelWork&) = delete;
    ChannelWork& operator=(const ChannelWork&) = delete;

    template <class T> T run(mtproto::Task<T> work, std::chrono::milliseconds bound, const char* what)
    {
        auto done = m_loop.submit(std::move(work), bound);
        if (!done.ok())
            throw Failure(std::string(what) + ": " + done.error().message);
        return std::move(*done);
    }

    /// The account's loop, not owned: for a call that takes a loop's shared pointer.
    [[nodiscard]] std::shared_ptr<qv::Loop> loop()
    {
        return std::shared_ptr<qv::Loop>(std::shared_ptr<void>(), &m_loop);
    }

    /// The same without turning a failure into one of the command.
    template <class T> Result<T> run_result(mtproto::Task<T> work, std::chrono::milliseconds bound)
    {
        return m_loop.submit(std::move(work), bound);
    }

    identities::BotChannelServices services;
    std::shared_ptr<mtproto::Client> main;
};

} // namespace qv::qvctl
