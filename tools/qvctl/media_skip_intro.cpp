// qvctl media skip-intro ...: the skip-intro radar's queue and its review in the media database, one
// radar run, and one detection that saves nothing. Only the radar saves results.

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/json_text.h"
#include "base/loop.h"
#include "base/stop_token.h"
#include "identities/library_bot_sync.h"
#include "media/radar/energy_probe.h"
#include "media/radar/radar_run.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "rename_options.h"
#include "stop_on_signal.h"
#include "storage/media/item_lists.h"
#include "storage/media/skip_intro_review.h"
#include "storage/media/skip_intro_store.h"
#include "streaming/http/server_config.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace sm = storage::media;

// Refuses a missing option as well as 0 and negative values, all with the same message, so callers
// can pass the result straight to the store.
std::int64_t required_id(const Context& ctx, const char* name)
{
    const auto id = ctx.cl.integer(name);
    if (!id || *id <= 0)
        throw UsageError(std::string("--") + name + " ID is required");
    return *id;
}

// An absent option gives an empty optional, which review hands on as it is; 0 is a real value and
// must not be confused with it.
std::optional<double> seconds_option(const Context& ctx, const char* name)
{
    const auto text = ctx.cl.option(name);
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    // Each test covers a separate case: the empty text, leftovers as in "12s", the words "inf" and
    // "nan" that strtod accepts, and negative numbers. "12.5" passes all four and gives 12.5.
    if (text->empty() || end != text->c_str() + text->size() || !std::isfinite(value) || value < 0)
        throw UsageError(std::string("--") + name + " must be a number of seconds, 0 or more");
    return value;
}

// The text is written from the ordered value and so keeps the order in which the record's fields
// were added. The conversion to plain json, made for the first argument, sorts the keys.
int print_json(const Context& ctx, const ordered_json& value)
{
    return ctx.print(json(value), qv::json::write(value, qv::json::compact()));
}

// Takes the rows by value so that each record can be moved into the array. Row order is kept, and
// no rows gives [] instead of null.
ordered_json list_of(std::vector<sm::SkipRecord> rows)
{
    ordered_json out = ordered_json::array();
    for (auto& r : rows)
        out.push_back(std::move(r));
    return out;
}

int enqueue(const Context& ctx, const sm::MediaDb& media)
{
    const auto c =
        checked(sm::enqueue_skip_intro_jobs(media, required_id(ctx, "library")), "media skip-intro enqueue");
    return ctx.print(json{{"created", c.created}, {"updated", c.updated}, {"total", c.total}},
                     "created " + std::to_string(c.created) + " updated " + std::to_string(c.updated) +
                         " total " + std::to_string(c.total));
}

int results(const Context& ctx, const sm::MediaDb& media)
{
    // Only a missing season is refused, so --season 0 is a valid request.
    const auto season = ctx.cl.integer("season");
    if (!season)
        throw UsageError("--season N is required");
    return print_json(
        ctx,
        list_of(checked(sm::list_skip_intro_results_for_season(
                            media, required_id(ctx, "library"), ctx.cl.required("series-key"), *season),
                        "media skip-intro results")));
}

// Sets the status of one stored result, with optional new bounds. The status is checked first, so
// only the two accepted words reach the store.
int review(const Context& ctx, const sm::MediaDb& media)
{
    const auto status = ctx.cl.required("status");
    if (status != "approved" && status != "rejected")
        throw UsageError("--status is approved or rejected");
    const bool updated = checked(sm::update_skip_intro_result_status(media,
                                                                     required_id(ctx, "result"),
                                                                     status,
                                                                     seconds_option(ctx, "start"),
                                                                     seconds_option(ctx, "end")),
                                 "media skip-intro review");
    ctx.print(json{{"updated", updated}}, updated ? "updated true" : "updated false");
    // The exit code tells whether a result was updated; the value returned by print is not used. A
    // script gets 1 together with the "updated false" output.
    return updated ? 0 : 1;
}

// Needs library, series key and season, since it works on one season at a time; requeue_deep, in
// contrast, can do without the last two.
int promote(const Context& ctx, const sm::MediaDb& media)
{
    const auto season = ctx.cl.integer("season");
    if (!season)
        throw UsageError("--season N is required");
    const auto p = checked(sm::auto_promote_skip_intro_doubts_for_season(
                               media, required_id(ctx, "library"), ctx.cl.required("series-key"), *season),
                           "media skip-intro promote");
    return ctx.print(json{{"promoted", p.promoted},
                          {"remaining", p.remaining},
                          {"reference_samples", p.reference_samples}},
                     "promoted " + std::to_string(p.promoted) + " remaining " + std::to_string(p.remaining) +
                         " reference_samples " + std::to_string(p.reference_samples));
}

int requeue_deep(const Context& ctx, const sm::MediaDb& media)
{
    // Season and series key are both optional filters. When absent they are passed as empty
    // optionals, not as 0 or an empty string, so the store can tell the difference.
    std::optional<std::int64_t> season;
    if (const auto n = ctx.cl.integer("season"))
        season = *n;
    const auto n = checked(sm::requeue_skip_intro_doubts_for_deep_review(
                               media, required_id(ctx, "library"), ctx.cl.option("series-key"), season),
                           "media skip-intro requeue-deep");
    return ctx.print(json{{"requeued", n}}, "requeued " + std::to_string(n));
}

// The item id is a positional word here, not an option, which is why this command checks its own
// word count.
int item(const Context& ctx, const sm::MediaDb& media)
{
    ctx.max_words(4);
    const auto& text = ctx.cl.word(3, "item id");
    char* end = nullptr;
    const long long id = std::strtoll(text.c_str(), &end, 10);
    // Comparing end with the end of the text refuses input that was only partly read, such as
    // "15x"; the empty test is needed because there the two pointers are equal.
    if (text.empty() || end != text.c_str() + text.size())
        throw UsageError("item id must be a whole number");
    const auto found = checked(sm::get_skip_intro_for_item(media, id), "media skip-intro item");
    // An item without a stored result prints null and is not treated as a failure.
    return print_json(ctx, found ? *found : ordered_json());
}

// Reduces the bot sync to success or error, the form that the radar's sync callback returns.
Result<void> sync_bots(const sm::MediaDb& media)
{
    QV_TRY_VOID(identities::sync_library_bots_from_config(media));
    return ok_result();
}

/// One radar run to its end; SIGINT or SIGTERM is its safe stop.
int radar_run(const Context& ctx, const sm::MediaDb& media)
{
    const auto library = required_id(ctx, "library");
    // An empty snapshot is taken as an unknown library. The check comes before the loop, the
    // account client and the radar are created, so a wrong id has nothing to undo.
    if (checked(sm::skip_intro_library_snapshot(media, library), "media skip-intro run").empty())
        throw Failure("media skip-intro run: no library " + std::to_string(library));
    // Both stay null without --phone. The loop is declared first so that this function's reference
    // to the client is released before its reference to the loop.
    std::shared_ptr<qv::Loop> loop;
    std::shared_ptr<mtproto::Client> client;
    if (const auto phone = ctx.cl.option("phone")) {
        auto factory = mtproto::make_telegram_factory(qv::system_clock());
        if (!factory.ok())
            throw Failure(factory.error().message);
        // The loop is started before the client is opened on it.
        loop = std::make_shared<qv::Loop>("qvctl-account");
        loop->start();
        client = open_account_client(*loop, *factory.value(), *phone);
    }
    media::radar::RadarSetup setup;
    setup.media = media;
    setup.library_id = library;
    // True only when --phone led to an open client; otherwise the run is told that there is no
    // main user.
    setup.main_user = client != nullptr && loop != nullptr;
    setup.booking = media::radar::scheduler_booking();
    // Captures media by value, so the callback does not depend on the caller's reference.
    setup.sync = [media] {
        return sync_bots(media);
    };
    // Serialises the radar's log lines with the final message below, so two lines can't mix on
    // standard error. It is declared before the run, whose log callback holds a reference to it,
    // and therefore outlives it.
    std::mutex err_mutex;
    media::radar::RadarEvents events;
    events.log_line = [&err_mutex](const std::string& line) {
        const std::lock_guard lock(err_mutex);
        std::cerr << line << std::endl;
    };
    media::radar::SkipIntroRadarRun run(std::move(setup), std::move(events));
    StopSource stop;
    media::radar::RadarResult result;
    {
        // Bridges a signal to the radar. The run blocks this thread, so a second one looks at the
        // stop source every 100 ms and calls request_stop once; the run then ends by itself and
        // still returns a result.
        StopOnSignal signals(stop);
        std::atomic<bool> done{false};
        std::thread watch([&] {
            while (!done.load()) {
                if (stop.stop_requested()) {
                    run.request_stop();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        result = run.run();
        // done releases the watcher when no signal came, after at most about one sleep interval.
        // The join must finish before the block ends, because the thread uses done, stop and run
        // by reference.
        done = true;
        watch.join();
    }
    // The account is disconnected only after the run has returned, and before the loop that
    // carries the coroutine is stopped.
    if (client && loop) {
        // The client is a by-value parameter, so the coroutine frame owns a reference of its own
        // for as long as it is suspended. The outcome is ignored, as it can't change the result of
        // the run.
        auto disconnect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
            co_await c->disconnect();
        };
        (void)loop->submit(disconnect(client), std::chrono::seconds(10));
        loop->stop();
    }
    {
        const std::lock_guard lock(err_mutex);
        std::cerr << result.message << std::endl;
    }
    // The summary is read from the database by library id, not counted from this run, so it
    // describes the state of the library's jobs after the run.
    const auto stats = checked(sm::skip_intro_live_stats(media, library), "media skip-intro run");
    const auto jobs = stats.contains("jobs") ? stats["jobs"] : ordered_json::object();
    // Adds up each status, including those not named below. With detected 5, failed 1 and 2 jobs
    // in an unlisted status, the line says jobs=8 although the listed ones make 6.
    std::int64_t total = 0;
    for (const auto& [status, n] : jobs.items())
        total += n.get<std::int64_t>();
    // A status without jobs may be absent from the object; it counts as 0, so the five fields are
    // always printed.
    const auto count = [&](const char* status) {
        return jobs.contains(status) ? jobs[status].get<std::int64_t>() : std::int64_t(0);
    };
    json summary{{"ok", result.ok}, {"message", result.message}, {"jobs", total}};
    std::string line = "jobs=" + std::to_string(total);
    for (const char* status : {"detected", "low_confidence", "fallback_required", "failed", "pending"}) {
        summary[status] = count(status);
        line += std::string(" ") + status + "=" + std::to_string(count(status));
    }
    ctx.print(summary, line);
    return result.ok ? 0 : 1;
}

/// One detection of an item or a file, printed and never saved.
int detect(const Context& ctx, const sm::MediaDb& media)
{
    const auto item = ctx.cl.integer("item");
    const auto file = ctx.cl.option("file");
    // Equal means both or neither were given, and both cases are refused; exactly one source must
    // be named.
    if ((item.has_value()) == (file.has_value()))
        throw UsageError("detect takes --item ID or --file PATH");
    // Declared before the detector so that it is destroyed after it: the detector works with this
    // path until the end of the function.
    media::radar::RadarTempDir temp(media::radar::RadarTempDir::default_base());
    media::radar::DetectorSetup setup;
    setup.media = media;
    setup.stream_base_url = streaming::http::Config(streaming::http::Config::load_values()).stream_base_url();
    setup.temp_dir = temp.path();
    media::radar::HybridSkipIntroDetector detector(std::move(setup));
    ordered_json job = ordered_json::object();
    ordered_json context = ordered_json::object();
    if (item) {
        if (*item <= 0)
            throw UsageError("--item ID is required");
        // An item brings its database context along, and an empty one means that the id is
        // unknown. A file gets only a source path, with no media id and no channel reference in
        // the job.
        context = checked(sm::skip_intro_media_context(media, *item), "media skip-intro detect");
        if (context.empty())
            throw Failure("media skip-intro detect: no media item " + std::to_string(*item));
        job["media_id"] = *item;
        // The reference the radar's job reads: the logical episode's, else the item's own file.
        auto [channel, message] = sm::skip_intro_channel_for_row(context);
        // Lists the logical episodes of the item's library and looks for this id among them.
        // Without a matching row, the pair taken from the item's context stays in place.
        const auto rows =
            checked(sm::list_skip_intro_logical_episodes(media, sm::skip_intro_int(context, "library_id")),
                    "media skip-intro detect");
        for (const auto& row : rows)
            if (row.fields.id == *item) {
                // channel and message are copies held by this function, so overwriting them leaves
                // the context unchanged.
                channel = row.channel_id;
                message = row.message_id;
            }
        job["channel_id"] = channel;
        job["message_id"] = message;
    } else {
        context["source_path"] = typed_path(*file).string();
    }
    // Both flags are written for items and files alike, as true or false, so the keys are present
    // in each job.
    job["skip_intro_force_deep_probe"] = ctx.cl.flag("force-deep");
    job["skip_intro_suppress_deep_probe"] = ctx.cl.flag("suppress-deep");
    return print_json(ctx, detector.detect_with_context(job, context));
}

} // namespace

// Resolves the database option once and passes it to the chosen command. Each branch returns, so
// the error at the end is reached only by an unknown word.
int run_media_skip_intro(const Context& ctx)
{
    const auto media = media_db_option(ctx);
    const auto& command = ctx.cl.word(2,
                                      "skip-intro command (enqueue, snapshot, live, seasons, results, "
                                      "review, promote, requeue-deep, item, run, detect)");
    // item takes its id as a fourth word and sets its own limit; the others stop at three, so a
    // stray word is refused before anything runs.
    if (command != "item")
        ctx.max_words(3);
    if (command == "run")
        return radar_run(ctx, media);
    if (command == "detect")
        return detect(ctx, media);
    if (command == "enqueue")
        return enqueue(ctx, media);
    // Passes a bot sync callback along with the library, unlike the existence check in radar_run,
    // which asks for the snapshot without one.
    if (command == "snapshot")
        return print_json(ctx,
                          checked(sm::skip_intro_library_snapshot(
                                      media,
                                      required_id(ctx, "library"),
                                      [&]() -> Result<void> {
                                          QV_TRY_VOID(identities::sync_library_bots_from_config(media));
                                          return ok_result();
                                      }),
                                  "media skip-intro snapshot"));
    if (command == "live")
        return print_json(
            ctx,
            checked(sm::skip_intro_live_stats(media, required_id(ctx, "library")), "media skip-intro live"));
    if (command == "seasons")
        return print_json(
            ctx,
            list_of(checked(sm::list_skip_intro_completed_seasons(media, required_id(ctx, "library")),
                            "media skip-intro seasons")));
    if (command == "results")
        return results(ctx, media);
    if (command == "review")
        return review(ctx, media);
    if (command == "promote")
        return promote(ctx, media);
    if (command == "requeue-deep")
        return requeue_deep(ctx, media);
    if (command == "item")
        return item(ctx, media);
    // Repeats the list given above for a missing command word; a new command has to be added to
    // both texts as well as to the branches.
    throw UsageError(
        "unknown skip-intro command (enqueue, snapshot, live, seasons, results, review, promote, "
        "requeue-deep, item, run, detect)");
}

} // namespace qv::qvctl
