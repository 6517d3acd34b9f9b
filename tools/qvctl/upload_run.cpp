// upload run: one watched folder into its channel to the end, as the upload folders page runs it: the
// console lines on standard error, the summary on standard output; SIGINT or SIGTERM cancels the run.

#include <csignal>
#include <iostream>
#include <mutex>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/clock.h"
#include "base/loop.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/data_root.h"
#include "storage/index/upload_schema.h"
#include "transfers/upload/upload_run.h"
#include "transfers/upload/upload_run_kit.h"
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
    // Per-file progress, running counts and the empty-folder notice are dropped here; the totals
    // reach the user through the summary that run_upload_run prints at the end.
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
        // An empty text also gets here, since front() is only asked of a non-empty string, and it
        // prints as a blank line.
        line(text);
    }
    void upload_canceled(const std::string& name) override { line("🛑 upload_canceled " + name); }

private:
    // Text and line end are written under one lock, so events raised on different threads cannot
    // mix within a line.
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
    // The signal set is bound to the coroutine's own executor, so the handler runs as ordinary
    // loop work, where calling run.cancel() is allowed, and not inside a raw signal handler.
    const auto executor = co_await boost::asio::this_coro::executor;
    auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
    // One wait serves one signal: the first SIGINT or SIGTERM cancels the run, and a second one
    // during the wind-down finds no waiting handler and changes nothing. The handler holds run by
    // reference, so it touches it only when the wait ended without an error.
    signals->async_wait([&run](const boost::system::error_code& failed, int) {
        if (!failed)
            run.cancel();
    });
    const up::UploadRunSummary summary = co_await run.run();
    // A wait that is still pending now ends with an error code, and the handler then leaves run
    // alone.
    signals->cancel();
    co_return summary;
}

// Takes the Result by value so that the vector can be moved out instead of copied.
std::vector<idx::UploadPathRecord> list_or_fail(Result<std::vector<idx::UploadPathRecord>> records)
{
    if (!records.ok())
        throw Failure("upload run: " + records.error().message);
    return std::move(records).value();
}

up::UploadRunOptions options_of(const Context& ctx, const std::filesystem::path& db)
{
    // --id wins: when it is given, --folder and --channel are not looked at. The stored record
    // supplies the settings, and an id with no record is a Failure, not a usage error.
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
    // Only the folder and the channel are filled in; the other fields keep the record's defaults,
    // so both ways of naming a run go through the same from_record.
    idx::UploadPathRecord record;
    record.folder_path = typed_path(*folder).string();
    const auto channel_id = up::parse_tunable_int(*channel);
    if (!channel_id)
        throw UsageError("--channel must be a channel id");
    record.channel_id = *channel_id;
    return up::UploadRunOptions::from_record(record);
}

} // namespace

// Settles options and account before any connection is made, runs the folder on the account loop
// while this thread waits, then takes everything down in reverse order and reports.
int run_upload_run(const Context& ctx)
{
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    const auto db = index_db_path(ctx);
    auto options = options_of(ctx, db);
    // The flags work in one direction only: without them, the values that from_record gave stay as
    // they are.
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
    // Declared before the client, the kit and the run, which all use this loop, so it is destroyed
    // after them.
    qv::Loop account_loop("qvctl-account");
    account_loop.start();
    auto client = open_account_client(account_loop, *factory, phone);
    up::UploadKitOptions kit_options;
    kit_options.factory = factory;
    kit_options.data_root = storage::data_root();
    kit_options.db_path = db;
    up::UploadAccount upload_account{client, &account_loop, account.session, account.options};
    up::UploadRunKit kit(std::move(kit_options), std::move(upload_account), options.channel_id);

    StderrSink sink;
    up::UploadRunSummary summary;
    {
        // The inner scope destroys the run before kit.close(), because the run works with the
        // services of that kit.
        up::UploadRun run(options, kit.services(), sink);
        auto done = account_loop.submit(interruptible_run(run), kUnbounded);
        if (!done.ok())
            throw Failure("upload run: " + done.error().message);
        summary = *done;
    }
    kit.close();
    // The client is a parameter and not a capture: the coroutine's frame then owns its pointer and
    // does not depend on the lambda object. The loop must still be running here, so stop() comes
    // after; a failed or slow disconnect is ignored after ten seconds.
    auto disconnect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> { co_await c->disconnect(); };
    (void)account_loop.submit(disconnect(client), std::chrono::seconds(10));
    account_loop.stop();
    ctx.out << "found=" << summary.found << " uploaded=" << summary.uploaded << " failed=" << summary.failed
            << " skipped_db=" << summary.skipped_db << " skipped_filter=" << summary.skipped_filter << "\n";
    ctx.out.flush();
    // Success needs all three: found=5 uploaded=3 failed=0 skipped_db=2 exits with 0, but the same
    // counts with fatal or stopped set exit with 1. Those two flags are not in the printed line,
    // only in the exit code.
    return summary.failed == 0 && !summary.fatal && !summary.stopped ? 0 : 1;
}

} // namespace qv::qvctl
