// The end-user bot's deliveries into the in-process simulated Telegram without latency: 200 single-file
// presses of 20 users (ten each, the users side by side) through DeliveryServices with everything a press
// pays for (the user's lock, the day's quota, the live check of the file, the copy through the send queue,
// the counting and the statistics afterwards), against the same forwards and caption edits made bare on
// the bot's client. The send queue's rates never hold a send back. The delivery should stay within twice
// the bare copies.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "bench/bot_bed.h"
#include "bot/conversation/background_tasks.h"
#include "bot/delivery/batch_copy.h"
#include "bot/delivery/delivery_services.h"
#include "bot/runtime/update_context.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/download_stats.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;
using qv::bench::must;

constexpr int kUsers = 20;
constexpr int kPerUser = 10;
constexpr int kFiles = kUsers * kPerUser;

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

/// `dir`, made: the settings and databases of the bed, beside the bot's own configuration.
fs::path made(const fs::path& dir)
{
    fs::create_directories(dir / "plugin" / "bot");
    return dir;
}

/// The bot's bed with channel "Archivio" (the bot its admin) holding 200 documents, each active in the
/// monitored library "Serie", and 20 role-1 users who started the bot, under a day's limit far above the
/// load so that every press reads and raises the user's count.
struct DeliveryBed
{
    DeliveryBed()
        : bed("qv-bot-delivery-throughput-bench")
        , use(made(bed.dir / "data"))
    {
        auto& admin = bed.server->admin();
        const std::string owner = qv::bench::BotBed::kOwnerPhone;
        if (!qv::storage::index::create_tables(qv::storage::index::get_db_name()).ok() ||
            !qv::storage::bot::create_tables().ok())
            std::abort();
        sim::ChannelSpec channel;
        channel.owner = owner;
        channel.title = "Archivio";
        archive = must(admin.add_channel(channel));
        const std::string archive_chat = "-100" + std::to_string(archive);
        mtproto::AdminRights rights;
        rights.post_messages = rights.edit_messages = rights.delete_messages = true;
        if (!admin.set_admin(archive_chat, "@qv_main_bot", rights).ok())
            std::abort();

        auto index = must(qv::storage::sqlite::open(qv::storage::index::get_db_name()));
        index->exec("INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('serie', "
                    "'Serie', '', '', 'folder', 'active')");
        if (!qv::storage::bot::add_folder("serie", "Serie", "", "series").ok())
            std::abort();
        const fs::path upload = bed.dir / "episode.mkv";
        std::ofstream(upload) << "bytes of an episode";
        for (int i = 0; i < kFiles; ++i) {
            sim::PostFileSpec file;
            file.chat = archive_chat;
            file.path = upload;
            file.as = owner;
            file.document = true;
            file.caption = "src";
            file.name = "Episodio " + std::to_string(i) + ".mkv";
            const auto message = must(admin.post_file(file));
            SQLite::Statement indexed(*index,
                                      "INSERT INTO files (message_id, channel_id, peso, file_name, date, "
                                      "caption, parent_id, type, ext, status) VALUES (?, ?, 1, ?, "
                                      "'2024-01-01', '', 'serie', 'file', 'mkv', 'active')");
            indexed.bind(1, std::to_string(message.id));
            indexed.bind(2, std::to_string(archive));
            indexed.bind(3, file.name);
            indexed.exec();
            files.push_back(message.id);
            names.push_back(file.name);
        }
        for (int u = 0; u < kUsers; ++u) {
            const std::string n = std::to_string(u);
            sim::UserSpec user;
            user.phone = "+39000020" + std::string(4 - n.size(), '0') + n;
            user.first_name = "Utente";
            user.username = "utente_" + n;
            users.push_back(must(admin.add_user(user)));
            must(admin.post_text("@qv_main_bot", "/start", user.phone));
            (void)bed.run(bed.client->get_entity("@utente_" + n));
        }
        (void)bed.run(bed.client->get_input_peer(
            mtproto::PeerRef(static_cast<mtproto::PeerId>(-1'000'000'000'000LL - archive))));

        auto config = nlohmann::json::parse(std::ifstream(bed.dir / "config.json"));
        config["daily_download_limit_enabled"] = true;
        config["daily_download_limit"] = 1'000'000'000;
        std::ofstream(bed.dir / "config.json") << config.dump();
        if (!bed.state->config_source().load()->daily_download_limit_enabled) {
            std::fprintf(stderr, "config: %s\n", config.dump().c_str());
            std::abort();
        }
    }

    ~DeliveryBed() { bed.run(tasks.cancel_all(qv::system_clock())); }

    DeliveryBed(const DeliveryBed&) = delete;
    DeliveryBed& operator=(const DeliveryBed&) = delete;

    /// Runs every task on the bed's loop side by side; what they return, summed.
    int run_all(std::vector<mtproto::Task<int>> work)
    {
        std::vector<std::future<int>> futures;
        for (auto& task : work)
            futures.push_back(boost::asio::co_spawn(bed.ioc, std::move(task), boost::asio::use_future));
        bed.ioc.restart();
        int sum = 0;
        for (auto& future : futures) {
            while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                bed.ioc.run_one_for(std::chrono::milliseconds(100));
            sum += future.get();
        }
        return sum;
    }

    /// The background work of the deliveries (their statistics) run to its end.
    void drain()
    {
        bed.ioc.restart();
        while (tasks.running() > 0)
            bed.ioc.run_one_for(std::chrono::milliseconds(100));
    }

    qv::bench::BotBed bed;
    UseRoot use;
    qv::bot::BackgroundTasks tasks;
    std::int64_t archive = 0;
    std::vector<mtproto::MessageId> files;
    std::vector<std::string> names;
    std::vector<std::int64_t> users;
};

/// One user's ten presses, one after the other; how many arrived.
mtproto::Task<int> presses_of(DeliveryBed& b, qv::bot::BotDeliveryServices& delivery, int user)
{
    int arrived = 0;
    const std::int64_t id = b.users[static_cast<std::size_t>(user)];
    for (int k = 0; k < kPerUser; ++k) {
        const auto file = static_cast<std::size_t>(user * kPerUser + k);
        auto update = std::make_shared<qv::bot::UpdateContext>();
        update->chat_id = id;
        update->env = &b.bed.env;
        qv::bot::FileDeliveryRequest request;
        request.chat_id = id;
        request.user_id = id;
        request.user = {{"user_id", id}, {"role", 1}, {"username", "utente_" + std::to_string(user)}};
        request.message_id = std::to_string(b.files[file]);
        request.channel_id = std::to_string(b.archive);
        request.file_name = b.names[file];
        auto task = delivery.send_file_ref_with_quota(qv::bot::DeliveryCall{&b.bed.env, update, &b.tasks},
                                                      std::move(request));
        const auto sent = co_await std::move(task);
        arrived += static_cast<int>(sent.size());
    }
    co_return arrived;
}

void BM_DeliveryThroughput(benchmark::State& state)
{
    qv::log::get("bot")->set_level(qv::log::level::warn);
    qv::log::get("bot.performance")->set_level(qv::log::level::warn);
    DeliveryBed b;
    qv::bot::BotDeliveryServices delivery;
    for (auto _ : state) {
        std::vector<mtproto::Task<int>> work;
        for (int u = 0; u < kUsers; ++u)
            work.push_back(presses_of(b, delivery, u));
        const int arrived = b.run_all(std::move(work));
        b.drain();
        if (arrived != kFiles) {
            state.SkipWithError("a delivery did not arrive");
            break;
        }
    }
    // Every round counted: each user's day holds ten units per round.
    const auto used = qv::storage::bot::get_download_count(
        b.users.front(), qv::storage::bot::download_day(qv::system_clock()));
    if (!used.ok() || used.value() != static_cast<std::int64_t>(state.iterations()) * kPerUser)
        state.SkipWithError("the deliveries were not counted");
    state.SetItemsProcessed(state.iterations() * kFiles);
}

/// The bare copies of one user's ten files: each forwarded without its author, then its caption set.
mtproto::Task<int> bare_copies_of(DeliveryBed& b, int user)
{
    int arrived = 0;
    const mtproto::PeerRef to{static_cast<mtproto::PeerId>(b.users[static_cast<std::size_t>(user)])};
    const mtproto::PeerRef from{static_cast<mtproto::PeerId>(-1'000'000'000'000LL - b.archive)};
    auto& client = *b.bed.client;
    for (int k = 0; k < kPerUser; ++k) {
        const auto file = static_cast<std::size_t>(user * kPerUser + k);
        mtproto::ForwardOptions options;
        options.drop_author = true;
        auto forward = client.forward_messages(to, from, {b.files[file]}, options);
        const auto answer = co_await std::move(forward);
        if (answer.empty() || !answer.front())
            continue;
        mtproto::EditOptions edit;
        edit.text =
            mtproto::FormattedText{qv::bot::delivery_caption(b.bed.state->signature(), b.names[file]), {}};
        auto edited = client.edit_message(to, answer.front()->id, std::move(edit));
        (void)co_await std::move(edited);
        ++arrived;
    }
    co_return arrived;
}

void BM_BareCopies(benchmark::State& state)
{
    DeliveryBed b;
    for (auto _ : state) {
        std::vector<mtproto::Task<int>> work;
        for (int u = 0; u < kUsers; ++u)
            work.push_back(bare_copies_of(b, u));
        const int arrived = b.run_all(std::move(work));
        if (arrived != kFiles) {
            state.SkipWithError("a copy did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

} // namespace

BENCHMARK(BM_BareCopies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliveryThroughput)->Unit(benchmark::kMillisecond);
