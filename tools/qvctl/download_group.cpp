// download get: one stored record to a local path with download_with_pool, on the saved login's client
// and the configured bots; fm restore-tree --phone reads its sidecars through the same engine.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <iostream>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "file_manager/tree_restore.h"
#include "identities/bot_access.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/download_queue/download_queue_store.h"
#include "storage/data_root.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/index_db.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/streamer/stream_scheduler.h"
#include "transfers/download/download_errors.h"
#include "transfers/download/pool_download.h"
#include "transfers/download/queue_runner.h"
#include "transfers/download/stream_pool_source.h"

namespace qv::qvctl {

namespace {

namespace tr = qv::transfers;

constexpr auto kDownloadUnbounded = std::chrono::hours(24 * 365);
constexpr int kPausedExit = 4;

std::optional<int> int_option(const Context& ctx, const std::string& name, int min, int max)
{
    const auto text = ctx.cl.option(name);
    if (!text)
        return std::nullopt;
    const auto value = parse_int_text(*text);
    if (!value || *value < min || *value > max)
        throw UsageError("--" + name + " must be a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max));
    return static_cast<int>(*value);
}

tr::DownloadEnv download_env(BlockingRunner& runner)
{
    tr::DownloadEnv env;
    env.runner = &runner;
    env.index_db = storage::index::get_db_name();
    env.keys = storage::index::IdentifierKeys::current();
    return env;
}

/// The stream side's bot pool over the configured bots, as the stream server builds it.
struct BotSide
{
    std::shared_ptr<identities::scheduler::AsyncBotRuntime> runtime;
    std::shared_ptr<identities::AsyncBotAccess> access;
    std::shared_ptr<streaming::StreamBotPool> pool;
    std::unique_ptr<tr::StreamPoolSource> source;
};

BotSide make_bot_side(std::shared_ptr<mtproto::Client> main,
                      std::shared_ptr<mtproto::ClientFactory> factory,
                      BlockingRunner& runner)
{
    BotSide side;
    const storage::bot_access::BotAccessDb db;
    identities::scheduler::BotRuntimeManager manager{db};
    if (auto made = manager.init_runtime_db(); !made.ok())
        throw Failure("bot_access.db: " + made.error().message);
    side.runtime = std::make_shared<identities::scheduler::AsyncBotRuntime>(std::move(manager), runner);
    side.access = std::make_shared<identities::AsyncBotAccess>(runner, db);
    streaming::StreamPoolServices services;
    services.client_factory = std::move(factory);
    services.scheduler = streaming::scheduler_port(side.runtime);
    services.access = side.access;
    services.runner = &runner;
    services.data_root = storage::data_root();
    side.pool = std::make_shared<streaming::StreamBotPool>(std::move(main), std::move(services));
    side.source = std::make_unique<tr::StreamPoolSource>(side.pool);
    return side;
}

mtproto::Task<tr::DownloadClientResult> download_through_pool(const tr::DownloadEnv& env,
                                                              tr::PoolDownloadRequest request,
                                                              std::shared_ptr<streaming::StreamBotPool> pool)
{
    std::exception_ptr failure;
    tr::DownloadClientResult result;
    try {
        result = co_await tr::download_with_pool(env, std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (pool)
        co_await pool->close();
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

mtproto::Task<void> disconnect(std::shared_ptr<mtproto::Client> client)
{
    co_await client->disconnect();
}

std::shared_ptr<mtproto::ClientFactory> telegram_factory()
{
    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure(factory.error().message);
    return std::move(factory).value();
}

int get(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "channel", "message", "out", "bots", "no-main", "pause-at", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    const auto out = typed_path(ctx.cl.required("out"));
    const auto bots = int_option(ctx, "bots", 0, 64);
    const auto pause_at = int_option(ctx, "pause-at", 0, 100);

    auto factory = telegram_factory();
    qv::Loop loop("qvctl-download");
    qv::WorkerPool workers;
    qv::WorkerPoolRunner runner(workers);
    loop.start();
    const auto client = open_account_client(loop, *factory, phone);
    const auto env = download_env(runner);

    tr::PoolDownloadRequest request;
    request.main_client = client;
    request.channel_id = ctx.cl.required("channel");
    request.message_id = ctx.cl.required("message");
    request.destination_path = out;
    request.bot_limit = bots.value_or(0);
    request.use_bots = bots.value_or(1) > 0;
    request.allow_main_fallback = !ctx.cl.flag("no-main");
    if (pause_at)
        request.progress_callback = [pct = *pause_at](std::int64_t current, std::int64_t total, double) {
            if (total > 0 && current * 100 >= total * pct)
                throw tr::DownloadPaused();
        };
    BotSide side;
    if (request.use_bots) {
        side = make_bot_side(client, factory, runner);
        request.bot_pool = side.source.get();
    }
    const auto resumed = tr::resume_bytes_on_disk(out);
    auto done = loop.submit(download_through_pool(env, std::move(request), side.pool), kDownloadUnbounded);
    (void)loop.submit(disconnect(client), std::chrono::seconds(10));
    side = {};
    loop.stop();
    workers.stop();
    if (!done.ok()) {
        if (done.error().message.find(tr::kPausedMarker) != std::string::npos) {
            std::cerr << "qvctl: download in pausa: stato di ripresa conservato in "
                      << out.parent_path().string() << std::endl;
            return kPausedExit;
        }
        throw Failure(done.error().message);
    }
    std::error_code ec;
    const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(done->path, ec));
    const nlohmann::json value{{"path", done->path},
                               {"bytes", bytes},
                               {"label", done->label},
                               {"bot", done->is_bot},
                               {"resumed", resumed}};
    return ctx.print(value,
                     "downloaded " + done->path + " " + std::to_string(bytes) + " label=" + done->label +
                         " bot=" + (done->is_bot ? "true" : "false") + " resumed=" + std::to_string(resumed));
}

/// Sidecars fetched by the account into <data root>/tmp.
class AccountSidecarReader final : public file_manager::SidecarReader
{
public:
    AccountSidecarReader(const tr::DownloadEnv& env, std::shared_ptr<mtproto::Client> client, Loop& loop)
        : m_env(env)
        , m_client(std::move(client))
        , m_loop(loop)
    {}

    std::optional<std::filesystem::path> download_file_to_temp(const file_manager::SidecarItem& item) override
    {
        return tr::download_file_to_temp(m_env,
                                         m_client,
                                         m_loop,
                                         item.channel_id,
                                         item.message_id,
                                         item.file_name,
                                         storage::data_root() / "tmp");
    }

private:
    const tr::DownloadEnv& m_env;
    std::shared_ptr<mtproto::Client> m_client;
    Loop& m_loop;
};

} // namespace

Result<file_manager::TreeRestoreResult> restore_tree_with_account(const std::string& phone,
                                                                  const file_manager::IndexRef& index,
                                                                  const FolderId& folder)
{
    auto factory = telegram_factory();
    qv::Loop loop("qvctl-restore");
    qv::WorkerPool workers;
    qv::WorkerPoolRunner runner(workers);
    loop.start();
    const auto client = open_account_client(loop, *factory, phone);
    const auto env = download_env(runner);
    AccountSidecarReader reader(env, client, loop);
    file_manager::TreeRestoreOptions options;
    options.sidecars = &reader;
    auto done = file_manager::restore_tree_from_paths(index, folder, options);
    (void)loop.submit(disconnect(client), std::chrono::seconds(10));
    loop.stop();
    workers.stop();
    return done;
}

namespace {

namespace dq = storage::download_queue;

std::string job_line(const dq::DownloadJob& job)
{
    std::string line = std::to_string(job.id) + " " + job.status + " " + std::to_string(job.downloaded_bytes) + "/" +
                       std::to_string(job.total_bytes) + " " + job.dest_path;
    if (!job.worker_label.empty())
        line += " label=" + job.worker_label;
    if (!job.error.empty())
        line += " error=" + job.error;
    return line;
}

std::int64_t job_id_word(const Context& ctx)
{
    const auto value = parse_int_text(ctx.cl.word(3, "job id"));
    if (!value || *value <= 0)
        throw UsageError("the job id must be a positive whole number");
    return *value;
}

int queue_add(const Context& ctx, const dq::DownloadQueueStore& store)
{
    ctx.cl.allow_only({"message", "channel", "dest", "bots", "priority"});
    ctx.max_words(3);
    dq::NewJob job;
    job.message_id = ctx.cl.required("message");
    job.channel_id = ctx.cl.required("channel");
    // An empty --dest reaches the store, which refuses it with its own text.
    const auto dest = ctx.cl.option("dest");
    if (!dest)
        throw UsageError("--dest is required");
    job.dest_path = dest->empty() ? std::string() : typed_path(*dest).string();
    if (const auto bots = int_option(ctx, "bots", 0, 64))
        job.requested_bot_limit = *bots;
    job.priority = int_option(ctx, "priority", -1000000, 1000000).value_or(0);
    job.source = "qvctl";
    const auto id = checked(store.create_job(job), "download queue add");
    return ctx.print(nlohmann::json{{"id", id}}, std::to_string(id));
}

int queue_list(const Context& ctx, const dq::DownloadQueueStore& store)
{
    ctx.cl.allow_only({"all", "limit"});
    ctx.max_words(3);
    const auto limit = int_option(ctx, "limit", 1, 1000000).value_or(1000);
    const auto jobs = checked(store.list_jobs(ctx.cl.flag("all"), limit), "download queue list");
    if (ctx.json) {
        auto rows = nlohmann::json::array();
        for (const auto& job : jobs)
            rows.push_back(dq::job_to_json(job));
        ctx.out << rows.dump() << std::endl;
        return 0;
    }
    for (const auto& job : jobs)
        ctx.out << job_line(job) << '\n';
    ctx.out.flush();
    return 0;
}

int queue_run(const Context& ctx, const dq::DownloadQueueStore& store)
{
    ctx.cl.allow_only({"phone"});
    ctx.max_words(3);
    const std::string phone = ctx.cl.required("phone");
    auto factory = telegram_factory();
    auto loop = std::make_shared<qv::Loop>("qvctl-download-queue");
    qv::WorkerPool workers;
    qv::WorkerPoolRunner runner(workers);
    loop->start();
    const auto client = open_account_client(*loop, *factory, phone);
    BotSide side = make_bot_side(client, factory, runner);
    std::atomic<bool> failed{false};
    {
        tr::QueueRunner queue(store, download_env(runner));
        queue.set_finished_listener([&ctx, &failed](const dq::DownloadJob& job) {
            failed = failed || job.status == "error";
            ctx.out << job_line(job) << std::endl;
        });
        // The source keeps the pool alive; the runner holds it as long as a download runs.
        std::shared_ptr<tr::DownloadBotPool> pool(side.source.get(), [](tr::DownloadBotPool*) {});
        queue.set_account(client, loop, pool);
        queue.start(true);
        queue.schedule();
        while (!queue.wait_until_idle(std::chrono::seconds(1))) {
        }
    }
    if (side.pool)
        (void)loop->submit(side.pool->close(), std::chrono::seconds(10));
    (void)loop->submit(disconnect(client), std::chrono::seconds(10));
    side = {};
    loop->stop();
    workers.stop();
    // A job that ended in error in this run makes the run a failure; older error jobs wait for a retry.
    return failed ? 1 : 0;
}

int queue_retry(const Context& ctx, const dq::DownloadQueueStore& store)
{
    ctx.cl.allow_only({"keep-partial"});
    ctx.max_words(4);
    const auto id = job_id_word(ctx);
    if (!checked(store.prepare_retry(id, !ctx.cl.flag("keep-partial")), "download queue retry"))
        throw Failure("download queue retry: job " + std::to_string(id) + " is done or missing");
    return ctx.print(nlohmann::json{{"id", id}, {"status", "queued"}}, std::to_string(id) + " queued");
}

int run_queue(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "download queue command (add, list, run, retry, reconcile, clear)");
    const dq::DownloadQueueStore store;
    if (command == "add")
        return queue_add(ctx, store);
    if (command == "list")
        return queue_list(ctx, store);
    if (command == "run")
        return queue_run(ctx, store);
    if (command == "retry")
        return queue_retry(ctx, store);
    if (command == "reconcile" || command == "clear") {
        ctx.cl.allow_only({});
        ctx.max_words(3);
        const auto count = command == "reconcile" ? checked(store.reconcile_completed_jobs(), "download queue reconcile")
                                                  : checked(store.clear_terminal_jobs(), "download queue clear");
        return ctx.print(nlohmann::json{{"count", count}}, std::to_string(count));
    }
    throw UsageError("unknown download queue command: " + command + " (add, list, run, retry, reconcile, clear)");
}

} // namespace

int run_download(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "download command (get, queue)");
    if (command == "get")
        return get(ctx);
    if (command == "queue")
        return run_queue(ctx);
    throw UsageError("unknown download command: " + command + " (get, queue)");
}

} // namespace qv::qvctl
