// qvctl channel scan: a Telegram channel (or Saved Messages) into the index, through the user account of a
// saved login, as the window's scan does it. qvctl channel thumbs: one batch of the thumbnail cache filler
// on the same account.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <csignal>
#include <functional>
#include <iostream>
#include <limits>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/worker_pool.h"
#include "channels/scan/channel_scan.h"
#include "channels/thumbnails/thumbnail_downloader.h"
#include "file_manager/index_access.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/index/index_db.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace ch = qv::channels;

constexpr auto kScanBound = std::chrono::hours(48);

/// The destination: the root, or a folder that exists and is active (anything else is a bad argument).
std::string destination_of(const Context& ctx, const std::filesystem::path& db_path)
{
    const std::string folder = ctx.cl.option("folder").value_or(std::string(ch::ROOT_FOLDER_ID));
    if (folder == ch::ROOT_FOLDER_ID)
        return folder;
    auto db = file_manager::get_db_connection(db_path);
    if (!db.ok())
        throw Failure("channel scan: " + db.error().message);
    SQLite::Statement query(**db, "SELECT 1 FROM folders WHERE id = ? AND status = 'active'");
    query.bind(1, folder);
    if (!query.executeStep())
        throw UsageError("--folder is not an active folder");
    return folder;
}

/// `work` on the user account of the saved login of `phone`, on a loop of its own, its blocking steps on
/// a worker pool; the account is disconnected afterwards.
template <class T>
Result<T> on_account(const std::string& phone,
                     const std::function<mtproto::Task<T>(std::shared_ptr<mtproto::Client>, qv::BlockingRunner&)>& work)
{
    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure(factory.error().message);
    qv::Loop loop("qvctl-account");
    qv::WorkerPool pool;
    qv::WorkerPoolRunner runner(pool);
    loop.start();
    const auto client = open_account_client(loop, **factory, phone);
    auto done = loop.submit(work(client, runner), kScanBound);
    auto disconnect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
        co_await c->disconnect();
    };
    (void)loop.submit(disconnect(client), std::chrono::seconds(10));
    loop.stop();
    pool.stop();
    return done;
}

/// The scan, stopped by SIGINT or SIGTERM as the window's Stop button stops it.
mtproto::Task<ch::ScanOutcome> interruptible_scan(ch::ScanServices services,
                                                  ch::ScanRequest request,
                                                  ch::ScanEvents events,
                                                  std::shared_ptr<ch::ScanControl> control)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
    signals->async_wait([control](const boost::system::error_code& failed, int) {
        if (!failed)
            control->request_stop();
    });
    ch::ScanOutcome outcome = co_await ch::scan_channel(std::move(services), std::move(request), std::move(events), control);
    signals->cancel();
    co_return outcome;
}

const char* status_of(ch::ScanEnd end)
{
    switch (end) {
    case ch::ScanEnd::completed:
        return "completed";
    case ch::ScanEnd::cancelled:
        return "cancelled";
    case ch::ScanEnd::error:
        break;
    }
    return "error";
}

int scan(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "channel", "folder", "accurate", "no-caption-paths", "save-on-db", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    ch::ScanRequest request;
    request.channel = ctx.cl.required("channel");
    request.accurate = ctx.cl.flag("accurate");
    request.use_caption_paths = !ctx.cl.flag("no-caption-paths");
    request.save_on_db_files = ctx.cl.flag("save-on-db");
    const auto db_path = storage::index::get_db_name();
    request.destination_folder = destination_of(ctx, db_path);

    ch::ScanEvents events;
    events.post_scan_update = [](int percent, const std::string& message) {
        std::cerr << percent << ' ' << message << std::endl;
    };
    auto done = on_account<ch::ScanOutcome>(
        phone, [&](std::shared_ptr<mtproto::Client> client, qv::BlockingRunner& runner) {
            ch::ScanServices services;
            services.client = std::move(client);
            services.store = std::make_shared<ch::IndexScanStore>(
                db_path, storage::index::IdentifierKeys::current(), qv::system_clock());
            services.runner = &runner;
            services.clock = &qv::system_clock();
            return interruptible_scan(services, request, events, std::make_shared<ch::ScanControl>());
        });
    if (!done.ok())
        throw Failure("channel scan: " + done.error().message);

    const ch::ScanOutcome& outcome = *done;
    if (outcome.end != ch::ScanEnd::completed)
        std::cerr << outcome.text << std::endl;
    if (ctx.json)
        (void)ctx.print(
            json{{"status", status_of(outcome.end)}, {"text", outcome.text}, {"stats", outcome.stats.to_json()}},
            "");
    else if (outcome.end == ch::ScanEnd::completed)
        (void)ctx.print(json(), outcome.text);
    return outcome.end == ch::ScanEnd::completed ? 0 : 1;
}

/// A whole-number option within int's range, or none when not given.
std::optional<int> small_integer(const Context& ctx, const std::string& name)
{
    const auto value = ctx.cl.integer(name);
    if (!value)
        return std::nullopt;
    if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        throw UsageError("--" + name + " is out of range");
    return static_cast<int>(*value);
}

int thumbs(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "force", "root", "limit", "cursor", "size", "quality", "json"});
    ctx.max_words(2);
    // Every argument is checked before the account is opened: a bad one downloads nothing.
    const std::string phone = ctx.cl.required("phone");
    ch::ThumbnailRequest request;
    request.force = ctx.cl.flag("force");
    request.root_folder_ids = ctx.cl.option_values("root");
    if (const auto limit = ctx.cl.integer("limit"))
        request.limit_override = *limit;
    if (const auto cursor = ctx.cl.integer("cursor")) {
        if (*cursor < 0)
            throw UsageError("--cursor is a rowid, 0 or more");
        request.start_before_rowid = *cursor;
    }
    request.thumbnail_size = small_integer(ctx, "size").value_or(256);
    request.jpeg_quality = small_integer(ctx, "quality").value_or(88);

    const ch::ThumbnailProgress progress =
        [](std::int64_t current, std::int64_t total, const std::string& text) {
            std::cerr << current << '/' << total << ' ' << text << std::endl;
        };
    auto done = on_account<ch::ThumbnailResult>(
        phone, [&](std::shared_ptr<mtproto::Client> client, qv::BlockingRunner& runner) {
            ch::ThumbnailServices services;
            services.runner = &runner;
            return ch::download_missing_thumbnails(std::move(client), request, progress, services);
        });
    if (!done.ok())
        throw Failure("channel thumbs: " + done.error().message);
    const ch::ThumbnailResult& result = *done;
    std::string text = "status " + result.status + ": scaricati " + std::to_string(result.downloaded) +
                       ", saltati " + std::to_string(result.skipped);
    if (result.status == "done")
        text +=
            ", tentati " + std::to_string(result.attempted) + ", letti " + std::to_string(result.scanned) +
            (result.exhausted ? ", indice finito"
                              : ", continua con --cursor " + std::to_string(result.next_cursor.value_or(0))) +
            "\ncartella " + result.cache_path;
    (void)ctx.print(result.to_json(), text);
    return result.status == "done" ? 0 : 1;
}

} // namespace

int run_channel(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "channel command (scan, thumbs)");
    if (command == "scan")
        return scan(ctx);
    if (command == "thumbs")
        return thumbs(ctx);
    throw UsageError("unknown channel command (scan, thumbs)");
}

} // namespace qv::qvctl
