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
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_runtime.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/housekeeping.h"
#include "identities/bot_registry_records.h"
#include "storage/bot/admin_records.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/users.h"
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
    explicit BotWorld(std::shared_ptr<mtproto::ClientFactory> telegram)
        : pool(std::make_unique<WorkerPool>(8))
        , runner(*pool)
        , db(runner, 4)
        , http(runner, 4)
        , state(bot::bot_config_options(&db), db)
    {
        botapi =
            std::make_shared<botapi::Client>(std::make_shared<http::HttpClient>(), http, bot_api_config());
        bot::RuntimeDeps deps;
        deps.telegram = std::move(telegram);
        deps.state = &state;
        deps.clock = &system_clock();
        deps.files = &db;
        deps.http = &http;
        deps.data_root = storage::data_root();
        deps.services = bot::bot_services();
        telegraph = std::make_unique<bot::telegraph::TelegraphCatalogServices>(
            bot::telegraph::TelegraphCatalogServices::Deps{
                &http, [st = &state] { return st->signature().username(); }, {}});
        deps.services.telegraph = telegraph.get();
        deps.botapi = botapi;
        deps.media_roots.data_root = deps.data_root;
        deps.media_roots.resources = storage::settings::bot_plugin_resource_dir();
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

    std::unique_ptr<WorkerPool> pool;
    WorkerPoolRunner runner;
    BoundedRunner db;
    BoundedRunner http;
    bot::BotState state;
    std::unique_ptr<bot::telegraph::TelegraphCatalogServices> telegraph;
    std::shared_ptr<botapi::Client> botapi;
    std::unique_ptr<bot::BotRuntime> runtime;
};

class RuntimeBots final : public shell::BotsPort
{
public:
    explicit RuntimeBots(std::shared_ptr<mtproto::ClientFactory> telegram)
        : m_telegram(std::move(telegram))
    {}

    Result<StartOutcome> start_bot() override
    {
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
        std::lock_guard lock(m_mutex);
        if (!m_world)
            return false;
        return m_world->runtime->stop_bot();
    }

    Result<StartOutcome> start_library_bots_if_enabled() override
    {
        return shell::module_unavailable_error("bot");
    }

    Result<bool> stop_library_bots() override { return false; }

    Result<int> count_unread_admin_notifications(std::optional<std::string> kind) override
    {
        QV_TRY(const auto count,
               storage::bot::count_unread_admin_notifications(kind.value_or(std::string())));
        return static_cast<int>(count);
    }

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
            return world->runtime->send_text_status_safe(user_id, std::move(markdown), timeout_seconds, true);
        } catch (const std::exception& e) {
            return Error(ErrorCode::database, e.what());
        }
    }

    Result<nlohmann::ordered_json> bot_runtime_status() override
    {
        auto* world = this->world();
        if (world == nullptr)
            return Error(ErrorCode::unavailable, "Telegram non disponibile");
        auto status = world->runtime->bot_runtime_status();
        status["state"] = std::string(bot::state_name(world->runtime->state()));
        return status;
    }

private:
    BotWorld* world()
    {
        std::lock_guard lock(m_mutex);
        if (!m_world && m_telegram)
            m_world = std::make_unique<BotWorld>(m_telegram);
        return m_world.get();
    }

    std::shared_ptr<mtproto::ClientFactory> m_telegram;
    std::mutex m_mutex;
    std::unique_ptr<BotWorld> m_world;
};

} // namespace

std::shared_ptr<shell::BotsPort> bots_port(std::shared_ptr<mtproto::ClientFactory> telegram)
{
    return std::make_shared<RuntimeBots>(std::move(telegram));
}

void connect_bot_delivery(std::shared_ptr<shell::StreamingPort> streaming)
{
    if (!streaming)
        return;
    // The promotion's registry reads run on a pool of their own, alive for the process.
    static WorkerPool pool(2);
    static WorkerPoolRunner runner(pool);
    auto promote = bot::channel_admin_promoter(runner, system_clock());
    std::weak_ptr<shell::StreamingPort> weak = streaming;
    bot::bot_delivery_services().set_stream_side([weak, promote] {
        bot::DeliveryStreamSide side;
        const auto port = weak.lock();
        if (!port)
            return side;
        side.loop = port->shared_client_loop();
        side.account = port->shared_client();
        side.pool = std::dynamic_pointer_cast<streaming::StreamBotPool>(port->stream_bot_pool());
        side.promote = promote;
        return side;
    });
}

} // namespace qv::app
