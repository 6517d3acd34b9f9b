// qvctl media caption enqueue | run, media covers sync: the catalogue's TMDB and skip lines written into
// the captions of its messages by the saved login's account, and its pending covers uploaded through the
// main-account lane, in this process.

#include <iostream>
#include <mutex>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/ids.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "media/writeback/caption_backfill.h"
#include "media/writeback/cover_sync.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "rename_options.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/media/caption_tasks.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace wb = media::writeback;
namespace sm = storage::media;

std::int64_t library_option(const Context& ctx)
{
    const auto id = ctx.cl.integer("library");
    if (!id || *id <= 0)
        throw UsageError("--library ID is required");
    return *id;
}

/// --type tmdb|skip (or the task type's own name) as the task type.
std::string task_type_option(const Context& ctx)
{
    const std::string type = ctx.cl.required("type");
    if (type == "tmdb" || type == sm::kCaptionTmdbTask)
        return std::string(sm::kCaptionTmdbTask);
    if (type == "skip" || type == sm::kCaptionSkipTask)
        return std::string(sm::kCaptionSkipTask);
    throw UsageError("--type is tmdb or skip");
}

std::shared_ptr<mtproto::ClientFactory> telegram_factory()
{
    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure(factory.error().message);
    return std::move(factory).value();
}

storage::index::FileRowStore index_option(const Context& ctx)
{
    return storage::index::FileRowStore(index_db_option(ctx), storage::index::IdentifierKeys::current());
}

int caption_enqueue(const Context& ctx)
{
    ctx.max_words(3);
    const auto library = library_option(ctx);
    const auto type = task_type_option(ctx);
    const auto media = media_db_option(ctx);
    const json summary = checked(type == sm::kCaptionTmdbTask ? sm::enqueue_caption_tmdb_tasks(media, library)
                                                               : sm::enqueue_caption_skip_tasks(media, library),
                                 "media caption enqueue");
    return ctx.print(summary, summary.dump());
}

int caption_run(const Context& ctx)
{
    ctx.max_words(3);
    const auto library = library_option(ctx);
    const auto type = task_type_option(ctx);
    std::optional<std::int64_t> rate;
    if (const auto text = ctx.cl.option("rate")) {
        const auto n = parse_int64(*text);
        if (!n)
            throw UsageError("--rate N takes a whole number of messages a minute");
        rate = *n;
    }
    const std::string phone = ctx.cl.required("phone");
    auto factory = telegram_factory();
    auto loop = std::make_shared<qv::Loop>("qvctl-account");
    loop->start();
    auto client = open_account_client(*loop, *factory, phone);

    qv::WorkerPool workers(2);
    qv::WorkerPoolRunner runner(workers);
    const identities::scheduler::BotRuntimeManager manager{storage::bot_access::BotAccessDb()};
    auto scheduler = std::make_shared<identities::scheduler::AsyncBotRuntime>(manager, runner);

    wb::CaptionBackfillSetup setup(media_db_option(ctx), index_option(ctx), client, loop);
    setup.scheduler = scheduler;
    wb::CaptionBackfill job(type, library, std::move(setup), rate);
    // The job's lines reach standard error through the log.
    const auto result = job.run();

    auto disconnect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> { co_await c->disconnect(); };
    (void)loop->submit(disconnect(client), std::chrono::seconds(10));
    loop->stop();
    workers.stop();
    ctx.print(json{{"ok", result.ok}, {"message", result.message}}, result.message);
    return result.ok ? 0 : 1;
}

int covers_sync(const Context& ctx)
{
    ctx.max_words(3);
    const auto library = library_option(ctx);
    const auto account = saved_account(ctx.cl.required("phone"));
    qv::WorkerPool workers(2);
    qv::WorkerPoolRunner runner(workers);
    wb::CoverSyncSetup setup(media_db_option(ctx), index_option(ctx));
    setup.factory = telegram_factory();
    setup.session_string = account.session;
    setup.client_options = account.options;
    setup.runner = &runner;
    wb::CoverSyncResult result;
    {
        wb::CoverSync job(library, std::move(setup));
        std::mutex err_mutex;
        job.on_progress = [&err_mutex](int percent, const std::string& text) {
            const std::lock_guard lock(err_mutex);
            print_progress(percent, text);
        };
        result = job.run();
    }
    workers.stop();
    ctx.print(json{{"ok", result.ok}, {"message", result.message}, {"counts", result.counts}}, result.message);
    return result.ok ? 0 : 1;
}

} // namespace

std::optional<int> run_media_writeback(const Context& ctx, const std::string& command)
{
    if (command == "caption") {
        const auto& what = ctx.cl.word(2, "caption command (enqueue, run)");
        if (what == "enqueue")
            return caption_enqueue(ctx);
        if (what == "run")
            return caption_run(ctx);
        throw UsageError("unknown media caption command (enqueue, run)");
    }
    if (command == "covers") {
        const auto& what = ctx.cl.word(2, "covers command (sync)");
        if (what == "sync")
            return covers_sync(ctx);
        throw UsageError("unknown media covers command (sync)");
    }
    return std::nullopt;
}

} // namespace qv::qvctl
