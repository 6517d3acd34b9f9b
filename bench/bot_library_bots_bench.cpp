// One library bot's deliveries into the in-process simulated Telegram without latency: 100 single-file
// items to 100 approved users through send_item_to_user with every check (the item's library, the user's
// approval and day's count, the file still in the drive, the library access, the bot's rights in the
// channel, the scheduler's lease, the pacing gate, the counters afterwards), composed as the application
// composes the runtime (a worker pool behind a bounded runner, the central scheduler), against the same
// re-sends by reference made bare on the bot's client. The checks should cost a small multiple of the sends.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "bench/bot_bed.h"
#include "bot/library/delivery_markers.h"
#include "bot/library_bots/item_delivery.h"
#include "bot/library_bots/runtime_bot.h"
#include "identities/bot_tokens.h"
#include "identities/library_bot_sync.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/users.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/index/index_db.h"
#include "storage/media/media_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;
namespace lb = qv::bot::library_bots;
using qv::bench::must;

constexpr int kItems = 100;

/// Points the settings and the bot database at the bed's folder while it lives, and back after, so that
/// the other benchmarks of the program keep their own.
class UseRoot
{
public:
    explicit UseRoot(const fs::path& root)
    {
        if (const char* was = std::getenv("QUIVERLY_DATA_DIR"))
            m_previous = was;
        ::setenv("QUIVERLY_DATA_DIR", root.c_str(), 1);
        qv::storage::bot::testing::reset_path_state();
        qv::storage::bot::testing::reset_schema_ready();
        qv::storage::settings::testing::reset_settings_store(
            qv::storage::settings::settings_paths_from_environment(root));
        if (!qv::storage::settings::save_config({{"DB_NAME", (root / "database.db").string()}}).ok())
            std::abort();
    }

    ~UseRoot()
    {
        if (m_previous)
            ::setenv("QUIVERLY_DATA_DIR", m_previous->c_str(), 1);
        else
            ::unsetenv("QUIVERLY_DATA_DIR");
        qv::storage::bot::testing::reset_path_state();
        qv::storage::bot::testing::reset_schema_ready();
    }

    UseRoot(const UseRoot&) = delete;
    UseRoot& operator=(const UseRoot&) = delete;

private:
    std::optional<std::string> m_previous;
};

/// The shared bed with a channel "Archivio" holding 100 documents active in the drive's folder "serie",
/// library "Serie" of one item per document served by @lib_bot (admin of the channel), and 100 users
/// approved for it who started it. The bot runs on the bed's loop as the runtime runs it.
struct LibraryBed
{
    LibraryBed()
        : bed("qv-bot-library-bench")
        , root(bed.dir)
        , pool(std::make_unique<qv::WorkerPool>(4))
        , runner(*pool)
        , db(runner, 4)
    {
        auto& admin = bed.server->admin();
        const std::string owner = qv::bench::BotBed::kOwnerPhone;
        if (!qv::storage::index::create_tables(qv::storage::index::get_db_name()).ok() ||
            !qv::storage::bot::create_tables().ok() || !media.init_media_db().ok())
            std::abort();

        sim::ChannelSpec channel;
        channel.owner = owner;
        channel.title = "Archivio";
        const auto archive = must(admin.add_channel(channel));
        const std::string archive_chat = "-100" + std::to_string(archive);
        sim::BotSpec lib_bot;
        lib_bot.owner = owner;
        lib_bot.username = "lib_bot";
        const std::string token = must(admin.add_bot(lib_bot)).token;
        mtproto::AdminRights rights;
        rights.post_messages = true;
        rights.edit_messages = true;
        rights.delete_messages = true;
        if (!admin.set_admin(archive_chat, "@lib_bot", rights).ok())
            std::abort();

        bot = std::make_shared<lb::RuntimeBot>();
        bot->token = token;
        bot->bot_key = qv::identities::library_bot_key(token);
        bot->token_id = token.substr(0, token.find(':'));
        bot->token_sig = qv::identities::token_sig(token);
        bot->label = "Libreria";
        bot->username = "@lib_bot";

        auto index = must(qv::storage::sqlite::open(qv::storage::index::get_db_name()));
        index->exec("INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('serie', "
                    "'Serie', '', '', 'folder', 'active')");
        SQLite::Database media_conn(media.file().string(), SQLite::OPEN_READWRITE);
        media_conn.exec(
            "INSERT INTO media_libraries (name, type, root_folder_id, enabled, "
            "responsible_bot_key, created_at, updated_at) VALUES ('Serie', 'series', 'serie', 1, '" +
            bot->bot_key + "', 'x', 'x')");
        const auto library = media_conn.execAndGet("SELECT MAX(id) FROM media_libraries").getInt64();
        media_conn.exec("INSERT INTO media_library_bots (bot_key, token_hint, username, created_at, "
                        "updated_at) VALUES ('" +
                        bot->bot_key + "', 'hint', '@lib_bot', 'x', 'x')");
        media_conn.exec("INSERT INTO media_library_bot_links (library_id, bot_key, enabled, created_at, "
                        "updated_at) VALUES (" +
                        std::to_string(library) + ", '" + bot->bot_key + "', 1, 'x', 'x')");

        const fs::path upload = root / "episode.mkv";
        std::ofstream(upload) << "bytes of an episode";
        for (int i = 0; i < kItems; ++i) {
            const std::string n = std::to_string(i);
            sim::PostFileSpec file;
            file.chat = archive_chat;
            file.path = upload;
            file.as = owner;
            file.document = true;
            file.name = "Episodio " + n + ".mkv";
            const auto message = must(admin.post_file(file));
            SQLite::Statement indexed(*index,
                                      "INSERT INTO files (message_id, channel_id, peso, file_name, date, "
                                      "caption, parent_id, type, ext, status) VALUES (?, ?, 1, ?, "
                                      "'2024-01-01', '', 'serie', 'file', 'mkv', 'active')");
            indexed.bind(1, std::to_string(message.id));
            indexed.bind(2, std::to_string(archive));
            indexed.bind(3, file.name);
            indexed.exec();
            SQLite::Statement item(
                media_conn,
                "INSERT INTO media_items (library_id, type, title, file_channel_id, "
                "file_message_id, file_name, folder_id, created_at, updated_at) VALUES (?, "
                "'episode', ?, ?, ?, ?, 'serie', 'x', 'x')");
            item.bind(1, library);
            item.bind(2, "Episodio " + n);
            item.bind(3, archive_chat);
            item.bind(4, std::to_string(message.id));
            item.bind(5, file.name);
            item.exec();
            items.push_back(media_conn.execAndGet("SELECT MAX(id) FROM media_items").getInt64());
            messages.push_back(message.id);

            sim::UserSpec user;
            user.phone = "+39000010" + std::string(4 - n.size(), '0') + n;
            user.first_name = "Utente";
            user.username = "utente_" + n;
            users.push_back(must(admin.add_user(user)));
            must(admin.post_text("@lib_bot", "/start", user.phone));
            must(qv::storage::bot::request_bot_user_access(users.back(), bot->bot_key, {}));
            if (!qv::storage::bot::set_bot_user_access(users.back(), bot->bot_key, 1, 0).ok())
                std::abort();
        }
        channel_ref = archive_chat;
        // The day's limit on, far above the load, so that each delivery reads the user's count.
        policy = root / "policy.json";
        std::ofstream(policy)
            << R"({"daily_download_limit_enabled": true, "daily_download_limit": 1000000000})";

        qv::identities::scheduler::BotRuntimeManager manager{qv::storage::bot_access::BotAccessDb()};
        if (!manager.init_runtime_db().ok())
            std::abort();
        scheduler = std::make_unique<qv::identities::scheduler::AsyncBotRuntime>(std::move(manager), runner);

        mtproto::ClientOptions options;
        options.api_id = 12345;
        options.api_hash = qv::bench::BotBed::kApiHash;
        bot->client =
            bed.server->factory()->file_client(bed.ioc.get_executor(), root / "lib_bot_session", options);
        bed.run(bot->client->connect());
        (void)bed.run(bot->client->start_bot(token));
        for (int i = 0; i < kItems; ++i)
            (void)bed.run(bot->client->get_entity("@utente_" + std::to_string(i)));

        env.clock = &qv::system_clock();
        env.db = &db;
        env.scheduler = scheduler.get();
        env.media = media;
        env.index_db = qv::storage::index::get_db_name();
        env.policy_path = policy;
        env.jitter = [] {
            return 0.0;
        };
        env.find_bot = [b = bot](const std::string& key) {
            return key == b->bot_key ? b : nullptr;
        };
    }

    ~LibraryBed()
    {
        bed.run(bot->client->disconnect());
        bot.reset();
        scheduler.reset();
        pool->stop();
    }

    LibraryBed(const LibraryBed&) = delete;
    LibraryBed& operator=(const LibraryBed&) = delete;

    qv::bench::BotBed bed;
    fs::path root;
    UseRoot use{root};
    qv::storage::media::MediaDb media;
    std::unique_ptr<qv::WorkerPool> pool;
    qv::WorkerPoolRunner runner;
    qv::BoundedRunner db;
    std::unique_ptr<qv::identities::scheduler::AsyncBotRuntime> scheduler;
    std::shared_ptr<lb::RuntimeBot> bot;
    lb::LibraryBotEnv env;
    fs::path policy;
    std::string channel_ref;
    std::vector<std::int64_t> items;
    std::vector<mtproto::MessageId> messages;
    std::vector<std::int64_t> users;
};

mtproto::Task<int> deliver_all(LibraryBed& b)
{
    int ok = 0;
    for (int i = 0; i < kItems; ++i) {
        auto task = lb::send_item_to_user(b.env,
                                          b.bot->bot_key,
                                          b.users[static_cast<std::size_t>(i)],
                                          b.items[static_cast<std::size_t>(i)],
                                          "");
        const auto outcome = co_await std::move(task);
        ok += outcome.ok ? 1 : 0;
    }
    co_return ok;
}

void BM_LibraryBotDeliveries(benchmark::State& state)
{
    qv::log::get("library_bot")->set_level(qv::log::level::warn);
    LibraryBed b;
    for (auto _ : state) {
        // Each user gets one file per round; the per-chat gap belongs to the user, not to the bot's rate.
        state.PauseTiming();
        b.bot->next_send_by_chat.clear();
        state.ResumeTiming();
        const int ok = b.bed.run(deliver_all(b));
        if (ok != kItems) {
            state.SkipWithError("a delivery failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

/// The bare re-sends: each stored message sent again by reference with the caption a delivery would give.
mtproto::Task<int> send_all(LibraryBed& b, const std::vector<mtproto::Message>& sources)
{
    int sent = 0;
    for (int i = 0; i < kItems; ++i) {
        const auto& source = sources[static_cast<std::size_t>(i)];
        mtproto::SendFileOptions options;
        options.caption =
            mtproto::FormattedText{qv::bot::append_delivery_marker(
                                       "Episodio " + std::to_string(i),
                                       qv::bot::delivery_marker(b.items[static_cast<std::size_t>(i)], 1, 1)),
                                   {}};
        auto task = b.bot->client->send_file(
            mtproto::PeerRef(static_cast<mtproto::PeerId>(b.users[static_cast<std::size_t>(i)])),
            mtproto::MediaSource(mtproto::ref_of(source.media)),
            options);
        (void)co_await std::move(task);
        ++sent;
    }
    co_return sent;
}

void BM_LibraryBotBareSends(benchmark::State& state)
{
    LibraryBed b;
    std::vector<mtproto::Message> sources;
    for (const auto id : b.messages) {
        auto found = b.bed.run(lb::get_message(b.bot, b.channel_ref, std::to_string(id)));
        if (!found)
            std::abort();
        sources.push_back(*found);
    }
    for (auto _ : state) {
        const int sent = b.bed.run(send_all(b, sources));
        benchmark::DoNotOptimize(sent);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

} // namespace

BENCHMARK(BM_LibraryBotBareSends)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryBotDeliveries)->Unit(benchmark::kMillisecond);
