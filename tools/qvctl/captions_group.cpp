// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <csignal>
#include <iostream>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/text/unicode.h"
#include "channels/captions/caption_jobs.h"
#include "channels/captions/caption_resume.h"
#include "channels/captions/rewrite.h"
#include "channels/captions/rewrite_plan.h"
#include "identities/bot_access.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "storage/bot_access/bot_access_db.h"
#include "file_manager/index_access.h"
#include "qvctl.h"
#include "storage/index/caption_sync.h"
#include "storage/index/index_db.h"

namespace qv::qvctl {

namespace {

using nlohmann::ordered_json;
namespace cap = qv::channels::captions;
namespace ix = qv::storage::index;

/// Queued messages by stored channel id, the folder queue expanded first with --expand.
int dirty(const Context& ctx)
{
    ctx.cl.allow_only({"expand", "json"});
    ctx.max_words(2);
    const auto index = checked_index("captions dirty");
    auto db = checked(file_manager::get_db_connection(index.db_path, 45.0), "captions dirty");
    // The map sorts channel ids as text, so both outputs come in a stable order in which "10"
    // stands before "9".
    std::map<std::string, int> counts;
    // A write transaction rather than a plain read, because --expand changes the queue before
    // counting. The counts leave through the captured map, as the lambda itself returns nothing.
    auto read = storage::sqlite::write_transaction(*db, [&](storage::sqlite::Database& conn) {
        counts = ix::dirty_counts_by_channel(conn, ctx.cl.flag("expand"));
    });
    // Checked before anything is printed, so a failed transaction shows no counts.
    checked(std::move(read), "captions dirty");
    ordered_json out = ordered_json::object();
    std::string text;
    for (const auto& [channel, count] : counts) {
        out[channel] = count;
        text += channel + ": " + std::to_string(count) + "\n";
    }
    if (!text.empty())
        text.pop_back();
    // With nothing queued, text mode prints a sentence instead of a blank line, while JSON mode
    // gives an empty object.
    return ctx.print(out, text.empty() ? "nessun messaggio in coda" : text);
}

/// The bare id of --channel; a UsageError for anything else.
std::string channel_option(const Context& ctx)
{
    const std::string channel(text::trim_unicode(ctx.cl.required("channel")));
    const std::string bare = ix::bare_cid(channel);
    // The test runs on the bare form: an empty one is refused, and so is one with any character
    // other than a digit, such as "12a". The value handed back is the trimmed text, so callers
    // pass on the id as it was typed.
    if (bare.empty() || bare.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("not a channel id: " + channel);
    return channel;
}

/// The caption jobs of one channel's candidate records; a Failure naming `what` when the index refuses.
cap::CaptionBuildResult channel_jobs(const file_manager::IndexRef& index,
                                     const std::string& channel,
                                     const cap::CandidateOptions& options,
                                     const std::string& what)
{
    const auto records = checked(cap::load_caption_candidate_records(index, {channel}, options), what);
    auto db = checked(file_manager::get_db_connection(index.db_path, 45.0), what);
    cap::JobOptions job_options;
    // Carries the same media filter into both steps, the loading of records and the building of
    // jobs. The dirty_only choice acts only on the loading.
    job_options.media_only = options.media_only;
    // The calls above report errors as results, but this one may throw. The catch turns that into
    // the same kind of Failure, with the command's name in front.
    try {
        return cap::build_caption_jobs(*db, {channel}, records, job_options);
    } catch (const std::exception& e) {
        throw Failure(what + ": " + e.what());
    }
}

/// The captions of one channel rewritten from the index on Telegram, with the configured bots that hold
/// the edit right there and the user's account; the result record printed. Stopped by SIGINT or SIGTERM.
int rewrite(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "channel", "dirty-only", "media-only", "no-bots", "no-path", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    const std::string channel = channel_option(ctx);
    const auto index = checked_index("captions rewrite");
    cap::RewriteChoice choice;
    choice.channel = channel;
    choice.dirty_only = ctx.cl.flag("dirty-only");
    choice.media_only = ctx.cl.flag("media-only");
    choice.include_path = !ctx.cl.flag("no-path");
    // The plan is made from the index before the account loop starts, so a refused index or plan
    // ends the command without any Telegram session. built and resume below are references into
    // plan, which must therefore live until the run is over.
    const auto plan = checked(cap::plan_channel_rewrite(index, choice), "captions rewrite");
    const auto& built = plan.built;
    const auto& resume = plan.resume;
    // Progress and counts go to stderr, which leaves stdout to the result record alone.
    std::cerr << "jobs: " << resume.pending_jobs.size() << " pending of " << resume.total_jobs
              << ", skipped_trash: " << built.skipped_trash << ", skipped_unreliable: " << built.skipped_unreliable
              << std::endl;

    cap::RewriteOptions options;
    // Taken from choice so that planning and editing agree on the path. If the two differed, the
    // plan would be made for other captions than those sent.
    options.include_path = choice.include_path;
    options.use_bots = !ctx.cl.flag("no-bots");
    options.session_key = resume.session_key;
    cap::RewriteSink sink;
    sink.log = [](const std::string& line) { std::cerr << line << std::endl; };
    StopSource stop;
    const storage::bot_access::BotAccessDb access;
    cap::RewriteResult result;
    // The coroutine reaches these locals by reference through the closure, so work and all it
    // captures must outlive the run. result is filled inside and read after on_account_loop has
    // returned.
    const AccountTask work = [&](std::shared_ptr<mtproto::Client> client,
                                 qv::BlockingRunner& runner,
                                 std::shared_ptr<mtproto::ClientFactory> factory) -> mtproto::Task<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        // Created inside the coroutine because the signal set has to run on the account loop's own
        // executor, which is known only here.
        auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
        // The handler keeps its own copy of stop, and a signal makes it request a stop through
        // that copy. The cancel at the end of the run also calls it, but with an error code, so a
        // normal finish requests no stop.
        signals->async_wait([stop](const boost::system::error_code& failed, int) mutable {
            if (!failed)
                stop.request_stop();
        });
        // A copy of the options completed with objects that exist only while the loop runs, such
        // as the client, the runner and the factory. The outer options stay free of pointers to
        // them.
        cap::RewriteOptions asked = options;
        asked.services.client = client;
        asked.services.index = index;
        asked.services.runner = &runner;
        asked.services.clock = &qv::system_clock();
        asked.services.settings = channels::bulk::BulkSettings::current();
        asked.services.bots.factory = std::move(factory);
        asked.services.bots.clock = &qv::system_clock();
        asked.services.bots.runner = &runner;
        // The registry and the scheduler are built on the same access database and the same
        // runner.
        asked.services.bots.registry = std::make_shared<identities::AsyncBotAccess>(runner, access);
        asked.services.bots.scheduler = std::make_shared<identities::scheduler::AsyncBotRuntime>(
            identities::scheduler::BotRuntimeManager(access), runner);
        auto running = cap::run_caption_rewrite(resume.pending_jobs, std::move(asked), sink, stop.token(), nullptr);
        result = co_await std::move(running);
        // Ends the wait still pending on the signals, which would otherwise remain as open work on
        // the loop after the rewrite is done.
        signals->cancel();
    };
    checked(on_account_loop(phone, work, std::chrono::hours(48)), "captions rewrite");
    // A plain json object sorts its keys, so "blocked" comes first there, while the text keeps the
    // order written below.
    const nlohmann::json record{{"status", result.status},
                                {"total", result.total},
                                {"changed", result.changed},
                                {"skipped", result.skipped},
                                {"failed", result.failed},
                                {"blocked", result.blocked}};
    (void)ctx.print(record,
                    "status: " + result.status + "\ntotal: " + std::to_string(result.total) +
                        "\nchanged: " + std::to_string(result.changed) + "\nskipped: " + std::to_string(result.skipped) +
                        "\nfailed: " + std::to_string(result.failed) + "\nblocked: " + std::to_string(result.blocked));
    // The record is printed in either case and the exit status is decided here. Skipped messages
    // do not count against success, but failed or blocked ones do: a run that is "done" with 9
    // changed and 1 blocked returns 1.
    return result.status == "done" && result.failed == 0 && result.blocked == 0 ? 0 : 1;
}

/// One job per line: the caption each file of the channel would get.
int plan(const Context& ctx)
{
    ctx.cl.allow_only({"channel", "dirty-only", "media-only", "no-path", "json"});
    ctx.max_words(2);
    const std::string channel = channel_option(ctx);
    const auto index = checked_index("captions plan");
    cap::CandidateOptions options;
    options.dirty_only = ctx.cl.flag("dirty-only");
    options.media_only = ctx.cl.flag("media-only");
    // Uses the channel's jobs directly, with no resume step, so the list holds every job built and
    // not just those rewrite would count as pending.
    const cap::CaptionBuildResult built = channel_jobs(index, channel, options, "captions plan");
    const bool include_path = !ctx.cl.flag("no-path");
    for (const auto& job : built.jobs) {
        // A caption that can't be made concerns only its own job: the error takes the caption's
        // place on that line, the loop goes on and the status stays 0.
        const auto caption = cap::expected_caption(job, true, include_path);
        ordered_json line{{"message_id", job.message_id},
                          {"channel_id", job.channel_id},
                          {"file_name", job.file_name},
                          {"path", job.path}};
        if (caption.ok())
            line["new_caption"] = caption.value();
        else
            line["error"] = caption.error().message;
        if (ctx.json) {
            // One object per line instead of one array, so output can be read job by job. A line
            // break inside a caption is escaped here, whereas in text mode it would split the row.
            ctx.out << line.dump() << "\n";
        } else {
            ctx.out << job.message_id << "\t" << job.title() << "\t"
                    << (caption.ok() ? caption.value() : "ERRORE: " + caption.error().message) << "\n";
        }
    }
    // The loop ends its lines with "\n" and does not flush, so this sends out the whole list
    // before the summary goes to stderr.
    ctx.out.flush();
    std::cerr << "jobs: " << built.jobs.size() << ", skipped_trash: " << built.skipped_trash
              << ", skipped_unreliable: " << built.skipped_unreliable << std::endl;
    return 0;
}

} // namespace

// The command is word 1 and the handlers allow two words in all, so everything else, the channel
// included, has to come as an option.
int run_captions(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "captions command (dirty, plan, rewrite)");
    if (command == "dirty")
        return dirty(ctx);
    if (command == "plan")
        return plan(ctx);
    if (command == "rewrite")
        return rewrite(ctx);
    throw UsageError("unknown captions command (dirty, plan, rewrite)");
}

} // namespace qv::qvctl
