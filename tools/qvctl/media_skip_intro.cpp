// qvctl media skip-intro ...: the skip-intro radar's queue and its review in the media database. No
// command saves a result: only the radar measures.

#include <cmath>
#include <cstdlib>

#include "base/json_text.h"
#include "identities/library_bot_sync.h"
#include "qvctl.h"
#include "rename_options.h"
#include "storage/media/item_lists.h"
#include "storage/media/skip_intro_review.h"
#include "storage/media/skip_intro_store.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace sm = storage::media;

std::int64_t required_id(const Context& ctx, const char* name)
{
    const auto id = ctx.cl.integer(name);
    if (!id || *id <= 0)
        throw UsageError(std::string("--") + name + " ID is required");
    return *id;
}

std::optional<double> seconds_option(const Context& ctx, const char* name)
{
    const auto text = ctx.cl.option(name);
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    if (text->empty() || end != text->c_str() + text->size() || !std::isfinite(value) || value < 0)
        throw UsageError(std::string("--") + name + " must be a number of seconds, 0 or more");
    return value;
}

int print_json(const Context& ctx, const ordered_json& value)
{
    return ctx.print(json(value), qv::json::write(value, qv::json::compact()));
}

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
    const auto season = ctx.cl.integer("season");
    if (!season)
        throw UsageError("--season N is required");
    return print_json(
        ctx,
        list_of(checked(sm::list_skip_intro_results_for_season(
                            media, required_id(ctx, "library"), ctx.cl.required("series-key"), *season),
                        "media skip-intro results")));
}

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
    return updated ? 0 : 1;
}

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
    std::optional<std::int64_t> season;
    if (const auto n = ctx.cl.integer("season"))
        season = *n;
    const auto n = checked(sm::requeue_skip_intro_doubts_for_deep_review(
                               media, required_id(ctx, "library"), ctx.cl.option("series-key"), season),
                           "media skip-intro requeue-deep");
    return ctx.print(json{{"requeued", n}}, "requeued " + std::to_string(n));
}

int item(const Context& ctx, const sm::MediaDb& media)
{
    ctx.max_words(4);
    const auto& text = ctx.cl.word(3, "item id");
    char* end = nullptr;
    const long long id = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size())
        throw UsageError("item id must be a whole number");
    const auto found = checked(sm::get_skip_intro_for_item(media, id), "media skip-intro item");
    return print_json(ctx, found ? *found : ordered_json());
}

} // namespace

int run_media_skip_intro(const Context& ctx)
{
    const auto media = media_db_option(ctx);
    const auto& command = ctx.cl.word(2,
                                      "skip-intro command (enqueue, snapshot, live, seasons, results, "
                                      "review, promote, requeue-deep, item)");
    if (command != "item")
        ctx.max_words(3);
    if (command == "enqueue")
        return enqueue(ctx, media);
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
    throw UsageError(
        "unknown skip-intro command (enqueue, snapshot, live, seasons, results, review, promote, "
        "requeue-deep, item)");
}

} // namespace qv::qvctl
