// One press of the admins' user panel (admin:page:) over 10 000 users, from the press to its edit in the
// in-process simulated Telegram: the admin test, the page query and its count on the pool, the edit
// through the send queue. Compared with one folded user search over 10 000 users.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "bot/conversation/admin_panel.h"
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
#include "storage/bot/bot_schema.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;

template <class T> T must(qv::Result<T> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

class BenchPaths final : public qv::bot::BotPaths
{
public:
    explicit BenchPaths(fs::path dir)
        : m_dir(std::move(dir))
    {}

    fs::path get_config_path() override { return m_dir / "config.json"; }

    fs::path get_commands_path() override { return m_dir / "commands.json"; }

    std::optional<qv::bot::LocalMediaPath> resolve_media_path(std::string_view) override
    {
        return std::nullopt;
    }

private:
    fs::path m_dir;
};

/// The bot signed in on a store where the owner started it, 10 000 users and the owner as admin in the
/// bot database, and the owner's panel message to press on.
struct PanelBed
{
    PanelBed()
    {
        std::string pattern = (fs::temp_directory_path() / "qv-bot-admin-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        dir = pattern;
        // The process's bot database: the one the other benchmarks of this program set up, else our own,
        // a new one for each bed (the benchmark is called several times, and each bed removes its folder).
        static const bool own_root = std::getenv("QUIVERLY_DATA_DIR") == nullptr;
        if (own_root) {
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
        (void)must(admin.add_app(12345, "0123456789abcdef0123456789abcdef", "bench"));
        sim::UserSpec owner_spec;
        owner_spec.phone = "+390000000001";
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
        fill_users();

        std::ofstream(dir / "config.json") << nlohmann::json{
            {"bot_token", token},
            {"api_id", 12345},
            {"api_hash", "0123456789abcdef0123456789abcdef"},
            {"mode", "public"}}.dump();
        paths = std::make_unique<BenchPaths>(dir);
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
        client_options.api_hash = "0123456789abcdef0123456789abcdef";
        client = server->factory()->file_client(ioc.get_executor(), dir / "bot_session", client_options);
        run(client->connect());
        (void)run(client->start_bot(token));
        (void)run(client->get_entity("@bench_owner"));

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

        // The panel, sent once; every press edits it.
        mtproto::NewMessage command;
        command.sender = owner;
        command.message.id = 1;
        command.message.chat = command.message.sender = owner.id;
        command.message.text.text = "/admin";
        run(open_panel(command));
        sim::MessagesQuery query;
        query.limit = 1;
        const auto page = must(admin.messages("@qv_main_bot", owner_spec.phone, query));
        if (page.messages.empty() ||
            page.messages.front().text.text.find("Pannello utenti") == std::string::npos)
            throw std::runtime_error("no panel");
        panel = page.messages.front().id;
    }

    ~PanelBed()
    {
        run(env.run->sendq->stop());
        env.run.reset();
        client.reset();
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void fill_users()
    {
        if (auto ready = qv::storage::bot::create_tables(); !ready.ok())
            throw std::runtime_error(ready.error().message);
        auto db = must(qv::storage::bot::connect_bot_db());
        db->exec("BEGIN");
        SQLite::Statement insert(
            *db,
            "INSERT OR REPLACE INTO users (telegram_id, first_name, last_name, username, "
            "status, banned, role, request_date) VALUES (?, ?, ?, ?, 1, 0, ?, "
            "'2026-01-01T00:00:00')");
        const char* firsts[] = {"Mario", "Élodie", "Anna", "Luca", "Søren", "Giulia", "Zoë", "Marco"};
        for (int i = 0; i < 10000; ++i) {
            insert.reset();
            insert.bind(1, 700000 + i);
            insert.bind(2, std::string(firsts[i % 8]) + std::to_string(i % 97));
            insert.bind(3, "Rossi");
            insert.bind(4, "panel_user_" + std::to_string(i));
            insert.bind(5, 1);
            insert.exec();
        }
        insert.reset();
        insert.bind(1, owner.id);
        insert.bind(2, "Owner");
        insert.bind(3, "");
        insert.bind(4, "bench_owner");
        insert.bind(5, 4);
        insert.exec();
        db->exec("COMMIT");
    }

    template <class T> T run(mtproto::Task<T> task)
    {
        auto future = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
        ioc.restart();
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            ioc.run_one_for(std::chrono::milliseconds(100));
        return future.get();
    }

    mtproto::Task<void> open_panel(mtproto::NewMessage command)
    {
        auto context = std::make_shared<qv::bot::UpdateContext>();
        context->chat_id = owner.id;
        context->env = &env;
        qv::bot::Conversation c{env, conversation->tasks(), services, context};
        if (!co_await qv::bot::on_admin_message(c, command))
            throw std::runtime_error("/admin not taken");
    }

    mtproto::Task<void> press(int page)
    {
        auto context = std::make_shared<qv::bot::UpdateContext>();
        context->chat_id = owner.id;
        context->env = &env;
        qv::bot::Conversation c{env, conversation->tasks(), services, context};
        mtproto::CallbackQuery query;
        query.query_id = ++next_query;
        query.chat = owner.id;
        query.message_id = panel;
        query.sender = owner;
        const std::string data = "admin:page:" + std::to_string(page);
        query.data.assign(data.begin(), data.end());
        benchmark::DoNotOptimize(co_await qv::bot::on_admin_callback(c, query));
    }

    fs::path dir;
    boost::asio::io_context ioc;
    qv::InlineRunner runner;
    std::shared_ptr<sim::Server> server;
    std::shared_ptr<mtproto::Client> client;
    mtproto::User owner;
    std::unique_ptr<BenchPaths> paths;
    std::unique_ptr<qv::bot::BotState> state;
    qv::bot::BotServices services;
    std::unique_ptr<qv::bot::BotConversation> conversation;
    qv::bot::BotEnv env;
    mtproto::MessageId panel = 0;
    std::int64_t next_query = 0;
};

void BM_AdminPanelPage10k(benchmark::State& state)
{
    std::unique_ptr<PanelBed> bed;
    try {
        bed = std::make_unique<PanelBed>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what()); // the bed could not be made: the other benchmarks still run
        return;
    }
    int page = 0;
    for (auto _ : state)
        bed->run(bed->press(++page % 2 + 1)); // pages 1 and 2 by turns: every press changes the message
}

} // namespace

BENCHMARK(BM_AdminPanelPage10k)->Unit(benchmark::kMillisecond);
