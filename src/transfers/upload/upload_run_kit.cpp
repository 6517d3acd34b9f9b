#include "transfers/upload/upload_run_kit.h"

#include <boost/asio/this_coro.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_promotion.h"
#include "identities/index_media_catalog.h"
#include "identities/library_bot_sync.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/index/identifier_keys.h"
#include "transfers/upload/bot_pool.h"
#include "transfers/upload/bot_records.h"
#include "transfers/upload/landed_message.h"
#include "transfers/upload/upload_run_lanes.h"

namespace qv::transfers::upload {

namespace {

constexpr std::size_t kKitWorkers = 4;
constexpr auto kLandedBound = std::chrono::minutes(1);
constexpr auto kCloseBound = std::chrono::seconds(15);

} // namespace

struct UploadRunKit::Parts
{
    UploadKitOptions options;
    UploadAccount account;
    std::string channel;
    WorkerPool workers{kKitWorkers};
    WorkerPoolRunner runner{workers};
    storage::bot_access::BotAccessDb access;
    identities::scheduler::BotRuntimeManager manager{access};
    std::shared_ptr<identities::scheduler::AsyncBotRuntime> scheduler =
        std::make_shared<identities::scheduler::AsyncBotRuntime>(manager, runner);
    identities::BotChannelServices promotion;
    UploadRunServices services;
    bool closed = false;
};

UploadRunKit::UploadRunKit(UploadKitOptions options, UploadAccount account, std::string channel_id)
    : m(std::make_unique<Parts>())
{
    m->options = std::move(options);
    m->account = std::move(account);
    m->channel = std::move(channel_id);
    Parts& p = *m;

    p.promotion.factory = p.options.factory;
    p.promotion.clock = &qv::system_clock();
    p.promotion.runner = &p.runner;
    p.promotion.registry = std::make_shared<identities::AsyncBotAccess>(p.runner, p.access);
    p.promotion.catalog = std::make_shared<identities::IndexMediaCatalog>(p.runner, p.promotion.registry, "");
    p.promotion.scheduler = p.scheduler;

    UploadRunServices& s = p.services;
    s.runner = &p.runner;
    s.tunables = p.options.tunables;
    s.db_path = p.options.db_path;
    s.data_root = p.options.data_root;
    s.keys = storage::index::IdentifierKeys::current();
    Loop* loop = p.account.loop;
    std::shared_ptr<mtproto::Client> client = p.account.client;
    s.landed = [loop, client](const LandedLookup& q) -> std::optional<LandedMessage> {
        const mtproto::PeerRef where = upload_channel_peer_ref(q.channel_id);
        auto found =
            loop->submit(find_landed_message(*client, where, q.file_name, q.size, q.caption, q.since), kLandedBound);
        if (!found.ok())
            throw std::runtime_error(found.error().message);
        if (!*found)
            return std::nullopt;
        return LandedMessage{(*found)->id, (*found)->file_size()};
    };

    RealLaneServices lanes;
    lanes.factory = p.options.factory;
    lanes.session_string = p.account.session_string;
    lanes.client_options = p.account.options;
    lanes.runner = &p.runner;
    lanes.tunables = p.options.tunables;
    lanes.data_root = p.options.data_root;
    lanes.scheduler = p.scheduler.get();
    lanes.landed = s.landed;
    lanes.clock_check_urls = p.options.clock_check_urls;
    s.main_lane = main_lane_factory(lanes);
    if (!p.options.bots)
        return;
    s.bot_lane = bot_lane_factory(lanes);
    const std::string channel = p.channel;
    s.bot_records = [&p, channel] {
        identities::MediaUploadLibraryBots library;
        BotRecordSources sources;
        sources.tunables = p.options.tunables;
        sources.access = &p.access;
        sources.library = &library;
        sources.scheduler = &p.manager;
        return bot_records_for_channel(channel, sources);
    };
    UploadBotPoolServices pool_services{p.options.factory, &qv::system_clock(), &p.runner, p.options.data_root};
    const int api_id = p.account.options.api_id;
    const std::string api_hash = p.account.options.api_hash;
    const mtproto::ClientOptions bot_options = p.account.options;
    identities::BotChannelServices* promotion = &p.promotion;
    s.promote_candidate = [promotion, client, channel, pool_services, api_id, api_hash, bot_options](
                              nlohmann::json record) -> mtproto::Task<CandidatePromotion> {
        // The bot is named by the @username its own token answers with (a bare id is nothing the account can
        // resolve), and promoted in the destination channel only.
        const std::string token = record.value("token", std::string());
        const auto here = co_await boost::asio::this_coro::executor;
        auto pool = get_upload_bot_pool(here, pool_services, api_id, api_hash, bot_options);
        std::vector<std::string> tokens{token};
        const std::vector<std::shared_ptr<UploadBotPoolEntry>> started =
            co_await pool->ensure_tokens(std::move(tokens), std::string(), false, {});
        if (started.empty() || !started.front()->client)
            co_return CandidatePromotion{false, "bot non avviabile"};
        const mtproto::User me = co_await started.front()->client->get_me();
        if (me.username.empty())
            co_return CandidatePromotion{false, "bot senza username"};
        const identities::AdminCheck check = co_await identities::ensure_bot_channel_admin(
            *promotion, client.get(), channel, "@" + me.username, false, /*chosen_destination=*/true);
        co_return CandidatePromotion{check.ok, check.message};
    };
}

UploadRunKit::~UploadRunKit()
{
    close();
}

const UploadRunServices& UploadRunKit::services() const
{
    return m->services;
}

void UploadRunKit::close(bool close_bot_pools)
{
    if (m->closed)
        return;
    m->closed = true;
    if (close_bot_pools && m->options.bots && m->account.loop != nullptr && m->account.loop->running())
        (void)m->account.loop->submit(close_upload_bot_pools(), kCloseBound);
    m->workers.stop();
}

} // namespace qv::transfers::upload
