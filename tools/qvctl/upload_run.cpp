// upload run: one watched folder into its channel to the end, as the upload folders page runs it: the
// console lines on standard error, the summary on standard output; SIGINT or SIGTERM cancels the run.

#include <csignal>
#include <iostream>
#include <mutex>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_promotion.h"
#include "identities/index_media_catalog.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/upload_library_bots.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/data_root.h"
#include "storage/index/upload_schema.h"
#include "transfers/upload/bot_pool.h"
#include "transfers/upload/bot_records.h"
#include "transfers/upload/landed_message.h"
#include "transfers/upload/upload_run.h"
#include "transfers/upload/upload_run_lanes.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::qvctl {

namespace {

namespace up = transfers::upload;
namespace idx = storage::index;

constexpr auto kUnbounded = std::chrono::hours(24 * 365);

/// The console of a run: every line on standard error.
class StderrSink final : public up::UploadEventSink
{
public:
    void progress_update(const std::string&, std::int64_t, std::int64_t) override {}
    void file_uploaded(const std::string& name) override { line("📌 file_uploaded " + name); }
    void counts_update(int, int, bool) override {}
    void no_files_to_upload() override {}
    void error_occurred(const std::string& text) override { line(text); }
    void log_update(const std::string& text) override
    {
        // The lanes' progress lines redraw one console row; a shell log keeps only the final lines.
        if (!text.empty() && text.front() == '\r')
            return;
        line(text);
    }
    void upload_canceled(const std::string& name) override { line("🛑 upload_canceled " + name); }

private:
    void line(const std::string& text)
    {
        const std::lock_guard lock(m_mutex);
        std::cerr << text << std::endl;
    }
    std::mutex m_mutex;
};

/// The run, cancelled by SIGINT or SIGTERM as cancel_upload cancels it.
mtproto::Task<up::UploadRunSummary> interruptible_run(up::UploadRun& run)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
    signals->async_wait([&run](const boost::system::error_code& failed, int) {
        if (!failed)
            run.cancel();
    });
    const up::UploadRunSummary summary = co_await run.run();
    signals->cancel();
    co_return summary;
}

std::vector<idx::UploadPathRecord> list_or_fail(Result<std::vector<idx::UploadPathRecord>> records)
{
    if (!records.ok())
        throw Failure("upload run: " + records.error().message);
    return std::move(records).value();
}

up::UploadRunOptions options_of(const Context& ctx, const std::filesystem::path& db)
{
    if (const auto id = ctx.cl.integer("id")) {
        auto records = list_or_fail(idx::list_upload_path_records(db));
        for (const auto& r : records)
            if (r.id == *id)
                return up::UploadRunOptions::from_record(r);
        throw Failure("upload run: no watched folder " + std::to_string(*id));
    }
    const auto folder = ctx.cl.option("folder");
    const auto channel = ctx.cl.option("channel");
    if (!folder || !channel)
        throw UsageError("upload run needs --id N or --folder DIR --channel C");
    idx::UploadPathRecord record;
    record.folder_path = typed_path(*folder).string();
    const auto channel_id = up::parse_tunable_int(*channel);
    if (!channel_id)
        throw UsageError("--channel must be a channel id");
    record.channel_id = *channel_id;
    return up::UploadRunOptions::from_record(record);
}

} // namespace

int run_upload_run(const Context& ctx)
{
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    const auto db = storage::data_root() / "database.db";
    auto options = options_of(ctx, db);
    if (ctx.cl.flag("no-bots"))
        options.bot_multi_upload = false;
    if (ctx.cl.flag("delete-after"))
        options.delete_after_upload = true;
    if (!std::filesystem::is_directory(options.folder))
        throw Failure("upload run: not a folder: " + options.folder.string());
    const auto account = saved_account(phone);

    auto made = mtproto::make_telegram_factory(qv::system_clock());
    if (!made.ok())
        throw Failure(made.error().message);
    std::shared_ptr<mtproto::ClientFactory> factory = std::move(made).value();
    qv::Loop account_loop("qvctl-account");
    account_loop.start();
    auto client = open_account_client(account_loop, *factory, phone);
    qv::WorkerPool workers(4);
    qv::WorkerPoolRunner runner(workers);
    const storage::bot_access::BotAccessDb access;
    identities::scheduler::BotRuntimeManager manager(access);
    auto scheduler = std::make_shared<identities::scheduler::AsyncBotRuntime>(manager, runner);

    identities::BotChannelServices promotion;
    promotion.factory = factory;
    promotion.clock = &qv::system_clock();
    promotion.runner = &runner;
    promotion.registry = std::make_shared<identities::AsyncBotAccess>(runner, access);
    promotion.catalog = std::make_shared<identities::IndexMediaCatalog>(runner, promotion.registry, "");
    promotion.scheduler = scheduler;

    const std::string channel = options.channel_id;
    up::UploadRunServices services;
    services.runner = &runner;
    services.db_path = db;
    services.data_root = storage::data_root();
    services.keys = idx::IdentifierKeys::current();
    services.landed = [&account_loop, client](const up::LandedLookup& q) -> std::optional<up::LandedMessage> {
        const mtproto::PeerRef where = up::upload_channel_peer_ref(q.channel_id);
        auto found = account_loop.submit(up::find_landed_message(*client, where, q.file_name, q.size, q.caption, q.since),
                                         std::chrono::minutes(1));
        if (!found.ok())
            throw std::runtime_error(found.error().message);
        if (!*found)
            return std::nullopt;
        return up::LandedMessage{(*found)->id, (*found)->file_size()};
    };
    up::RealLaneServices lanes;
    lanes.factory = factory;
    lanes.session_string = account.session;
    lanes.client_options = account.options;
    lanes.runner = &runner;
    lanes.data_root = storage::data_root();
    lanes.scheduler = scheduler.get();
    lanes.landed = services.landed;
    services.main_lane = up::main_lane_factory(lanes);
    services.bot_lane = up::bot_lane_factory(lanes);
    services.bot_records = [&access, &manager, channel] {
        identities::NoUploadLibraryBots library;
        up::BotRecordSources sources;
        sources.access = &access;
        sources.library = &library;
        sources.scheduler = &manager;
        return up::bot_records_for_channel(channel, sources);
    };
    up::UploadBotPoolServices pool_services{factory, &qv::system_clock(), &runner, storage::data_root()};
    const int api_id = account.options.api_id;
    const std::string api_hash = account.options.api_hash;
    const mtproto::ClientOptions bot_options = account.options;
    services.promote_candidate = [&promotion, client, channel, pool_services, api_id, api_hash, bot_options](
                                     nlohmann::json record) -> mtproto::Task<up::CandidatePromotion> {
        // The bot is named by the id its own token answers with, and promoted in the destination channel only.
        const std::string token = record.value("token", std::string());
        const auto here = co_await boost::asio::this_coro::executor;
        auto pool = up::get_upload_bot_pool(here, pool_services, api_id, api_hash, bot_options);
        std::vector<std::string> tokens{token};
        const std::vector<std::shared_ptr<up::UploadBotPoolEntry>> started =
            co_await pool->ensure_tokens(std::move(tokens), std::string(), false, {});
        if (started.empty() || !started.front()->client)
            co_return up::CandidatePromotion{false, "bot non avviabile"};
        const mtproto::User me = co_await started.front()->client->get_me();
        const identities::AdminCheck check =
            co_await identities::ensure_bot_channel_admin(promotion, client.get(), channel, std::to_string(me.id), false);
        co_return up::CandidatePromotion{check.ok, check.message};
    };

    StderrSink sink;
    up::UploadRunSummary summary;
    {
        up::UploadRun run(options, services, sink);
        auto done = account_loop.submit(interruptible_run(run), kUnbounded);
        if (!done.ok())
            throw Failure("upload run: " + done.error().message);
        summary = *done;
    }
    (void)account_loop.submit(up::close_upload_bot_pools(), std::chrono::seconds(15));
    auto disconnect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> { co_await c->disconnect(); };
    (void)account_loop.submit(disconnect(client), std::chrono::seconds(10));
    account_loop.stop();
    workers.stop();
    ctx.out << "found=" << summary.found << " uploaded=" << summary.uploaded << " failed=" << summary.failed
            << " skipped_db=" << summary.skipped_db << " skipped_filter=" << summary.skipped_filter << "\n";
    ctx.out.flush();
    return summary.failed == 0 && !summary.fatal && !summary.stopped ? 0 : 1;
}

} // namespace qv::qvctl
