/*
 * Gives the shell one port over two bot runtimes, the main bot and the library bots, each built on
 * first need together with its own worker pool. Calls that start, send or repair go through an
 * accessor that builds the runtime's world, while stops and the library status only look at what
 * already exists. The account's client and loop come from the streaming port, which is handed over
 * separately and held weakly, so they are looked up at the moment of use and may be missing.
 */
#include "app/bots_port.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/bot_api.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "bot/delivery/delivery_services.h"
#include "bot/delivery/source_access.h"
#include "bot/delivery/telegraph/telegraph_services.h"
#include "bot/library_bots/admin_rights.h"
#include "bot/library_bots/autostart.h"
#include "bot/library_bots/runtime.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_runtime.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/housekeeping.h"
#include "identities/bot_registry_records.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "storage/bot/admin_records.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/users.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/cache_dirs.h"
#include "storage/data_root.h"
#include "storage/settings/bot_plugin_config.h"
#include "streaming/streamer/stream_bot_pool.h"

namespace qv::app {

namespace {

using shell::StartOutcome;

/// The bot's tables (a failure refuses the start), then its registry (a failure is only logged).
void prepare_bot_database()
{
    // This hook returns nothing, so an exception is its only way to refuse the start; a registry
    // failure, whether returned or thrown, ends in the debug log instead.
    if (auto made = storage::bot::create_tables(); !made.ok())
        throw std::runtime_error(made.error().message);
    try {
        if (auto synced = storage::bot::sync_bot_registry(identities::registry_candidates()); !synced.ok())
            log::get("bot.core")->debug("sync registry bot fallita in start_bot: {}", synced.error().message);
    } catch (const std::exception& e) {
        log::get("bot.core")->debug("sync registry bot fallita in start_bot: {}", e.what());
    }
}

/// The runtime with what it stands on: the bot's share of a pool of its own (four database jobs and four
/// HTTPS calls at once), its state for the process, the Bot API client.
struct BotWorld
{
    // Eight workers are split by two limits of four, so slow HTTPS calls cannot take the threads
    // that database jobs need.
    explicit BotWorld(std::shared_ptr<mtproto::ClientFactory> telegram)
        : pool(std::make_unique<WorkerPool>(8))
        , runner(*pool)
        , db(runner, 4)
        , http(runner, 4)
        , state(bot::bot_config_options(&db), db)
    {
        botapi =
            std::make_shared<botapi::Client>(std::make_shared<http::HttpClient>(), http, bot_api_config());
        // The runtime receives raw pointers to members of this object, so they have to stay in
        // place and outlive it.
        bot::RuntimeDeps deps;
        deps.telegram = std::move(telegram);
        deps.state = &state;
        deps.clock = &system_clock();
        deps.files = &db;
        deps.http = &http;
        deps.data_root = storage::data_root();
        deps.services = bot::bot_services();
        // The username is read through the state each time it is asked for, not fixed at
        // construction.
        telegraph = std::make_unique<bot::telegraph::TelegraphCatalogServices>(
            bot::telegraph::TelegraphCatalogServices::Deps{
                &http, [st = &state] { return st->signature().username(); }, {}});
        deps.services.telegraph = telegraph.get();
        deps.botapi = botapi;
        deps.media_roots.data_root = deps.data_root;
        deps.media_roots.resources = storage::settings::bot_plugin_resource_dir();
        // Without a cache directory the runtime is still built, with no cache root in its list.
        if (auto cache = storage::get_cache_dir(); cache.ok())
            deps.media_roots.caches.push_back(cache.value());
        deps.prepare_database = prepare_bot_database;
        deps.prune_content_refs = bot::bot_database_content_ref_pruning();
        runtime = std::make_unique<bot::BotRuntime>(std::move(deps));
    }

    // The run ends first, then the pool's jobs: a database or HTTP job still out hands its answer to a loop
    // of the runtime, which must outlive it.
    ~BotWorld()
    {
        if (runtime)
            (void)runtime->stop_bot();
        pool->stop();
        runtime.reset();
    }

    // The order of declaration matters: the runner stands on the pool, both limited runners on the
    // runner, and the state on the database one. Members are built in this order and destroyed in
    // reverse.
    std::unique_ptr<WorkerPool> pool;
    WorkerPoolRunner runner;
    BoundedRunner db;
    BoundedRunner http;
    bot::BotState state;
    std::unique_ptr<bot::telegraph::TelegraphCatalogServices> telegraph;
    std::shared_ptr<botapi::Client> botapi;
    std::unique_ptr<bot::BotRuntime> runtime;
};

/// The account's side for the library bots' channel repair, handed over with the streaming port.
std::mutex g_admin_side_mutex;
// Weak, so that the library bots do not keep the streaming port alive after its owner drops it;
// read and replaced only under the mutex above.
std::weak_ptr<shell::StreamingPort> g_admin_streaming;

// Finds the account's client and loop at the time of the call. The port is pinned under the lock,
// but asked for its client after the lock is released, so the mutex is never held across calls
// into the port. With no port the result is an empty side.
bot::library_bots::AdminSide library_admin_side()
{
    std::shared_ptr<shell::StreamingPort> port;
    {
        std::lock_guard lock(g_admin_side_mutex);
        port = g_admin_streaming.lock();
    }
    bot::library_bots::AdminSide side;
    if (!port)
        return side;
    side.client = port->shared_client();
    side.loop = port->shared_client_loop();
    return side;
}

/// The library bots with what they stand on: a pool of their own (four database jobs at once) and the
/// process-wide bot scheduling. The runtime ends before the pool, whose answers reach its loop.
struct LibraryBotsWorld
{
    explicit LibraryBotsWorld(std::shared_ptr<mtproto::ClientFactory> telegram)
        : pool(std::make_unique<WorkerPool>(4))
        , runner(*pool)
        , db(runner, 4)
    {
        // The manager moves into the scheduler only if its database could be prepared. Otherwise
        // the failure is logged, the scheduler pointer stays null, and the runtime is built with
        // that null.
        identities::scheduler::BotRuntimeManager manager{storage::bot_access::BotAccessDb()};
        if (auto made = manager.init_runtime_db(); made.ok())
            scheduler = std::make_unique<identities::scheduler::AsyncBotRuntime>(std::move(manager), runner);
        else
            log::get("library_bot")->warn("Runtime centrale non disponibile: {}", made.error().message);
        bot::library_bots::LibraryBotRuntimeDeps deps;
        deps.telegram = std::move(telegram);
        deps.clock = &system_clock();
        deps.db = &db;
        deps.scheduler = scheduler.get();
        deps.data_root = storage::data_root();
        runtime = std::make_unique<bot::library_bots::LibraryBotRuntime>(std::move(deps));
    }

    // The run ends first, then the pool's jobs (their answers reach a loop that still exists), then the
    // runtime with its loops.
    ~LibraryBotsWorld()
    {
        (void)runtime->stop_library_bots();
        pool->stop();
        runtime.reset();
    }

    // The scheduler uses the plain runner, not the limited one; like the runtime after it, it must
    // be declared below the pool and runner it stands on.
    std::unique_ptr<WorkerPool> pool;
    WorkerPoolRunner runner;
    BoundedRunner db;
    std::unique_ptr<identities::scheduler::AsyncBotRuntime> scheduler;
    std::unique_ptr<bot::library_bots::LibraryBotRuntime> runtime;
};

// Both worlds are made lazily and, once made, are never replaced or dropped before this object
// dies. That is why the accessors can return raw pointers that stay usable after the mutex is
// released.
class RuntimeBots final : public shell::BotsPort
{
public:
    explicit RuntimeBots(std::shared_ptr<mtproto::ClientFactory> telegram)
        : m_telegram(std::move(telegram))
    {}

    // Three kinds of failure are told apart: no Telegram factory gives unavailable, a start the
    // runtime refuses gives invalid_argument with its message, and an exception during the start
    // gives database.
    Result<StartOutcome> start_bot() override
    {
        // The explicit "this->" is needed: the local variable of the same name already hides the
        // method inside its own initialiser.
        auto* world = this->world();
        if (world == nullptr)
            return Error(ErrorCode::unavailable, "Telegram non disponibile: bot non avviato");
        try {
            const auto answer = world->runtime->start_bot();
            if (!answer.ok)
                return Error(ErrorCode::invalid_argument, answer.message);
            return StartOutcome{true, answer.message};
        } catch (const std::exception& e) {
            return Error(ErrorCode::database, e.what());
        }
    }

    // A bot that never started has nothing to stop (not an error at shut-down).
    Result<bool> stop_bot() override
    {
        // Looks at the member directly, since the accessor would build a whole world just to stop
        // it. The lock is held through the stop, so a concurrent call that still has to fetch the
        // world waits for it to end.
        std::lock_guard lock(m_mutex);
        if (!m_world)
            return false;
        return m_world->runtime->stop_bot();
    }

    Result<StartOutcome> start_library_bots_if_enabled() override
    {
        auto* world = library();
        if (world == nullptr)
            return Error(ErrorCode::unavailable, "Telegram non disponibile: Bot Librerie non avviati");
        const auto answer = bot::library_bots::start_library_bots_if_enabled(*world->runtime);
        // A refusal is not an error here, unlike for the main bot: it comes back as an outcome
        // whose flag is false, with the message.
        return StartOutcome{answer.ok, answer.message};
    }

    // Bots that never started have nothing to stop (not an error at shut-down).
    Result<bool> stop_library_bots() override
    {
        // Same pattern as the main bot's stop: no building, and the lock is kept until the runtime
        // has answered.
        std::lock_guard lock(m_mutex);
        if (!m_library)
            return false;
        return m_library->runtime->stop_library_bots();
    }

    Result<bool> start_library_bots() override
    {
        auto* world = library();
        if (world == nullptr)
            return Error(ErrorCode::unavailable, "Telegram non disponibile: Bot Librerie non avviati");
        return world->runtime->start_library_bots();
    }

    // Asked on every refresh of the page: before the first start nothing runs, and the answer says so
    // without building the bots' world (its pool and loops) only to read it.
    Result<nlohmann::ordered_json> library_bots_status() override
    {
        // Only the pointer is taken under the lock; the runtime is then queried without it, so a
        // refresh does not hold up other calls while it collects the records.
        LibraryBotsWorld* world = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (!m_telegram)
                return Error(ErrorCode::unavailable, "Telegram non disponibile");
            world = m_library.get();
        }
        // Same three keys as the full answer below, so the reader needs no special case: running
        // false, generation 0 and an empty list.
        if (world == nullptr)
            return nlohmann::ordered_json{
                {"running", false}, {"generation", 0}, {"bots", nlohmann::ordered_json::array()}};
        nlohmann::ordered_json bots = nlohmann::ordered_json::array();
        for (const auto& record : world->runtime->runtime_status())
            bots.push_back(record);
        return nlohmann::ordered_json{{"running", world->runtime->is_library_bots_running()},
                                      {"generation", world->runtime->generation()},
                                      {"bots", bots}};
    }

    Result<std::pair<bool, std::string>> send_item_safe(std::string bot_key,
                                                        std::int64_t user_id,
                                                        std::int64_t item_id,
                                                        double timeout_seconds) override
    {
        auto* world = library();
        // A missing client is reported as a successful result holding a false flag and a text, so
        // the caller handles it like any other failed delivery.
        if (world == nullptr)
            return std::pair<bool, std::string>{false, "Client Telegram non disponibile"};
        const auto sent = world->runtime->send_item_safe(bot_key, user_id, item_id, timeout_seconds);
        return std::pair<bool, std::string>{sent.ok, sent.message};
    }

    Result<nlohmann::ordered_json>
    check_and_fix_library_admin(std::string library_id, std::string bot_key, double timeout_seconds) override
    {
        auto* world = library();
        if (world == nullptr)
            return Error(ErrorCode::unavailable, "Telegram non disponibile");
        // The function that finds the admin side is passed, not its result, so the repair can ask
        // for the client and loop when it needs them. Database work goes through the library
        // world's limited runner, which is why that world is built even if the bots were never
        // started.
        const auto repair = bot::library_bots::check_and_fix_library_admin_with_admin_client_safe(
            library_admin_side, world->db, storage::media::MediaDb(), library_id, bot_key, timeout_seconds);
        nlohmann::ordered_json details = nlohmann::ordered_json::array();
        for (const auto& d : repair.details)
            details.push_back(d);
        return nlohmann::ordered_json{{"ok", repair.ok}, {"message", repair.message}, {"details", details}};
    }

    Result<bool> library_bots_autostart() override { return bot::library_bots::bot_autostart_enabled(); }

    Result<bool> set_library_bots_autostart(bool enabled) override
    {
        return bot::library_bots::set_bot_autostart_enabled(enabled);
    }

    Result<int> count_unread_admin_notifications(std::optional<std::string> kind) override
    {
        QV_TRY(const auto count,
               storage::bot::count_unread_admin_notifications(kind.value_or(std::string())));
        // The error case has already returned above, so only a real count is narrowed to int here.
        return static_cast<int>(count);
    }

    // Has two levels of failure: the pair tells whether the message went out, while the outer
    // error is kept for exceptions. Asking for the world builds it if needed, but does not start
    // the bot.
    Result<std::pair<bool, std::string>>
    send_text_status_safe(std::int64_t user_id, std::string text, double timeout_seconds) override
    {
        auto* world = this->world();
        if (world == nullptr)
            return std::pair<bool, std::string>{false, "Client Telegram non disponibile"};
        try {
            return world->runtime->send_text_status_safe(user_id, std::move(text), timeout_seconds);
        } catch (const std::exception& e) {
            return Error(ErrorCode::database, e.what());
        }
    }

    Result<std::pair<bool, std::string>>
    send_markdown_status_safe(std::int64_t user_id, std::string markdown, double timeout_seconds) override
    {
        auto* world = this->world();
        if (world == nullptr)
            return std::pair<bool, std::string>{false, "Client Telegram non disponibile"};
        try {
            // Goes through the same runtime call as plain text; the trailing true is what sets
            // Markdown apart.
            return world->runtime->send_text_status_safe(user_id, std::move(markdown), timeout_seconds, true);
        } catch (const std::exception& e) {
            return Error(ErrorCode::database, e.what());
        }
    }

    Result<void> deliver_outbox() override
    {
        auto* world = this->world();
        if (world == nullptr)
            return Error(ErrorCode::unavailable, "Client Telegram non disponibile");
        try {
            // A false answer becomes an unavailable error, so the caller can tell it from a
            // delivery that was carried out.
            if (!world->runtime->deliver_outbox())
                return Error(ErrorCode::unavailable, "Bot non avviato: i messaggi restano in coda");
        } catch (const std::exception& e) {
            return Error(ErrorCode::database, e.what());
        }
        return {};
    }

    Result<nlohmann::ordered_json> bot_runtime_status() override
    {
        // Unlike the library bots' status, this builds the world when it is not there yet.
        auto* world = this->world();
        if (world == nullptr)
            return Error(ErrorCode::unavailable, "Telegram non disponibile");
        auto status = world->runtime->bot_runtime_status();
        // The state name is added on top of the runtime's own status, replacing an entry under
        // that key if there is one.
        status["state"] = std::string(bot::state_name(world->runtime->state()));
        return status;
    }

private:
    // Checking and building happen under one lock, so two first callers get the same world.
    // Without a Telegram factory nothing is built and each call returns null, which callers must
    // test.
    BotWorld* world()
    {
        std::lock_guard lock(m_mutex);
        if (!m_world && m_telegram)
            m_world = std::make_unique<BotWorld>(m_telegram);
        return m_world.get();
    }

    LibraryBotsWorld* library()
    {
        std::lock_guard lock(m_mutex);
        if (!m_library && m_telegram)
            m_library = std::make_unique<LibraryBotsWorld>(m_telegram);
        return m_library.get();
    }

    std::shared_ptr<mtproto::ClientFactory> m_telegram;
    // Guards the two pointers below, not the runtimes they point to: most calls use a runtime
    // after releasing it.
    std::mutex m_mutex;
    std::unique_ptr<BotWorld> m_world;
    // Declared last, so the library bots are shut down before the main bot when the port is
    // destroyed.
    std::unique_ptr<LibraryBotsWorld> m_library;
};

} // namespace

std::shared_ptr<shell::BotsPort> bots_port(std::shared_ptr<mtproto::ClientFactory> telegram)
{
    return std::make_shared<RuntimeBots>(std::move(telegram));
}

// Connects the account side to both users of it: the library bots' channel repair through the
// global pointer, and deliveries through the callback set below. A null port changes nothing; a
// later call with another port replaces the earlier one.
void connect_bot_delivery(std::shared_ptr<shell::StreamingPort> streaming)
{
    if (!streaming)
        return;
    {
        std::lock_guard lock(g_admin_side_mutex);
        g_admin_streaming = streaming;
    }
    // The promotion's registry reads run on a pool of their own, alive for the process.
    static WorkerPool pool(2);
    // Static like its pool, because the promoter built on it is captured by a callback that
    // outlives this call.
    static WorkerPoolRunner runner(pool);
    auto promote = bot::channel_admin_promoter(runner, system_clock());
    // The callback captures a weak pointer, so registering it does not extend the port's life.
    std::weak_ptr<shell::StreamingPort> weak = streaming;
    bot::bot_delivery_services().set_stream_side([weak, promote] {
        bot::DeliveryStreamSide side;
        const auto port = weak.lock();
        // Once the port is gone the side is returned empty, without even the promoter.
        if (!port)
            return side;
        side.loop = port->shared_client_loop();
        side.account = port->shared_client();
        // The cast gives null when the port's pool is of another type, so the pool can be missing
        // while the loop and the account are there.
        side.pool = std::dynamic_pointer_cast<streaming::StreamBotPool>(port->stream_bot_pool());
        side.promote = promote;
        return side;
    });
}

} // namespace qv::app
