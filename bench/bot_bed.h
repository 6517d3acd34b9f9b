#pragma once

// A bot signed in on an in-process simulated Telegram, with its state, conversation and a send queue whose
// rates never hold a send back, so a benchmark times one handler to its message. Its owner has started
// the bot. The benchmarks of the conversation's presses share it.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "bot/conversation/conversation_handlers.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/send_queue.h"
#include "bot/runtime/update_context.h"
#include "mtproto/client.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "storage/bot/bot_db.h"

namespace qv::bench {

template <class T> T must(qv::Result<T> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

class BedPaths final : public qv::bot::BotPaths
{
public:
    explicit BedPaths(std::filesystem::path dir)
        : m_dir(std::move(dir))
    {}

    std::filesystem::path get_config_path() override { return m_dir / "config.json"; }

    std::filesystem::path get_commands_path() override { return m_dir / "commands.json"; }

    std::optional<qv::bot::LocalMediaPath> resolve_media_path(std::string_view) override
    {
        return std::nullopt;
    }

private:
    std::filesystem::path m_dir;
};

struct BotBed
{
    inline static const char* kApiHash = "0123456789abcdef0123456789abcdef";
    inline static const char* kOwnerPhone = "+390000000001";

    using WrapClient = std::function<std::shared_ptr<mtproto::Client>(std::shared_ptr<mtproto::Client>)>;

    /// `prefix` names the bed's temporary folder. `before_state` runs once the simulator holds the bot
    /// and its owner, before the bot's state reads its database (where a bench fills it). `wrap`, when
    /// given, makes the client the bot's sends go to from the signed-in one.
    explicit BotBed(const std::string& prefix,
                    const std::function<void(BotBed&)>& before_state = {},
                    const WrapClient& wrap = {})
    {
        namespace fs = std::filesystem;
        namespace sim = mtproto::sim;
        std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        dir = pattern;
        // The process's bot database: the one the other benchmarks of this program set up, else our own,
        // a new one for each bed (a benchmark is called several times, and each bed removes its folder).
        static const bool own_root = std::getenv("QUIVERLY_DATA_DIR") == nullptr;
        if (own_root) {
            owns_env = true;
            ::setenv("QUIVERLY_DATA_DIR", dir.c_str(), 1);
            ::setenv("QUIVERLY_ROOT", dir.c_str(), 1);
            ::setenv("QUIVERLY_RES_DIR", (dir / "res").c_str(), 1);
            qv::storage::bot::testing::reset_path_state();
            // The bot's folder, as the application's start-up makes it.
            fs::create_directories(dir / "plugin" / "bot");
        }
        sim::ServerOptions options;
        options.flood.enabled = false;
        server = std::make_shared<sim::Server>(must(sim::Store::open(dir / "store", true)), options);
        auto& admin = server->admin();
        (void)must(admin.add_app(12345, kApiHash, "bench"));
        sim::UserSpec owner_spec;
        owner_spec.phone = kOwnerPhone;
        owner_spec.first_name = "Owner";
        owner_spec.username = "bench_owner";
        (void)must(admin.add_user(owner_spec));
        sim::BotSpec bot;
        bot.owner = owner_spec.phone;
        bot.username = "qv_main_bot";
        const auto token = must(admin.add_bot(bot)).token;
        (void)must(admin.post_text("@qv_main_bot", "/start", owner_spec.phone));
        owner.id = must(admin.account_id(owner_spec.phone));
        owner.first_name = "Owner";
        if (before_state)
            before_state(*this);

        std::ofstream(dir / "config.json") << nlohmann::json{
            {"bot_token", token},
            {"api_id", 12345},
            {"api_hash", kApiHash},
            {"mode", "public"}}.dump();
        paths = std::make_unique<BedPaths>(dir);
        auto config = qv::bot::bot_config_options(nullptr);
        config.path = [p = paths.get()] {
            return p->get_config_path();
        };
        config.media_tmdb_key = nullptr;
        config.services.paths = paths.get();
        state = std::make_unique<qv::bot::BotState>(std::move(config), runner);
        services = qv::bot::bot_services();
        services.paths = paths.get();
        conversation = std::make_unique<qv::bot::BotConversation>(services);

        mtproto::ClientOptions client_options;
        client_options.api_id = 12345;
        client_options.api_hash = kApiHash;
        client = server->factory()->file_client(ioc.get_executor(), dir / "bot_session", client_options);
        run(client->connect());
        (void)run(client->start_bot(token));
        (void)run(client->get_entity("@bench_owner"));
        if (wrap)
            client = wrap(client);

        qv::bot::SendQueueSettings settings;
        settings.rate_global_per_sec = 1e9;
        settings.rate_per_chat_per_sec = 1e9;
        settings.adaptive_max_rate = 1e9;
        settings.jitter_ms_min = 0;
        settings.jitter_ms_max = 0;
        qv::bot::SendQueue::Deps deps;
        deps.client = client;
        deps.clock = &qv::system_clock();
        deps.seed = 1;
        env.state = state.get();
        env.clock = &qv::system_clock();
        env.files = &runner;
        env.run = std::make_shared<qv::bot::RunContext>();
        env.run->client = client;
        env.run->username = "qv_main_bot";
        env.run->sendq = std::make_unique<qv::bot::SendQueue>(ioc.get_executor(), std::move(deps), settings);
        env.run->sendq->start();
    }

    ~BotBed()
    {
        run(env.run->sendq->stop());
        env.run.reset();
        client.reset();
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        // A later benchmark of this program must not find the data folder just removed.
        if (owns_env) {
            ::unsetenv("QUIVERLY_DATA_DIR");
            ::unsetenv("QUIVERLY_ROOT");
            ::unsetenv("QUIVERLY_RES_DIR");
            qv::storage::bot::testing::reset_path_state();
        }
    }

    BotBed(const BotBed&) = delete;
    BotBed& operator=(const BotBed&) = delete;

    template <class T> T run(mtproto::Task<T> task)
    {
        auto future = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
        ioc.restart();
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            ioc.run_one_for(std::chrono::milliseconds(100));
        return future.get();
    }

    /// The conversation of one update in the owner's chat.
    qv::bot::Conversation conversation_of_owner()
    {
        auto context = std::make_shared<qv::bot::UpdateContext>();
        context->chat_id = owner.id;
        context->env = &env;
        return qv::bot::Conversation{env, conversation->tasks(), services, context};
    }

    /// A press of `data` on the owner's message `message_id`.
    mtproto::CallbackQuery press_of_owner(mtproto::MessageId message_id, const std::string& data)
    {
        mtproto::CallbackQuery query;
        query.query_id = ++next_query;
        query.chat = owner.id;
        query.message_id = message_id;
        query.sender = owner;
        query.data.assign(data.begin(), data.end());
        return query;
    }

    /// The last message of the owner's chat with the bot.
    mtproto::Message last_message()
    {
        mtproto::sim::MessagesQuery query;
        query.limit = 1;
        const auto page = must(server->admin().messages("@qv_main_bot", kOwnerPhone, query));
        if (page.messages.empty())
            throw std::runtime_error("no message in the owner's chat");
        return page.messages.front();
    }

    std::filesystem::path dir;
    bool owns_env = false;
    boost::asio::io_context ioc;
    qv::InlineRunner runner;
    std::shared_ptr<mtproto::sim::Server> server;
    std::shared_ptr<mtproto::Client> client;
    mtproto::User owner;
    std::unique_ptr<BedPaths> paths;
    std::unique_ptr<qv::bot::BotState> state;
    qv::bot::BotServices services;
    std::unique_ptr<qv::bot::BotConversation> conversation;
    qv::bot::BotEnv env;
    std::int64_t next_query = 0;
};

} // namespace qv::bench
