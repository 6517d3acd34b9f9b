#include <iostream>

#include "base/text/unicode.h"
#include "channels/captions/caption_jobs.h"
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
    std::map<std::string, int> counts;
    auto read = storage::sqlite::write_transaction(*db, [&](storage::sqlite::Database& conn) {
        counts = ix::dirty_counts_by_channel(conn, ctx.cl.flag("expand"));
    });
    checked(std::move(read), "captions dirty");
    ordered_json out = ordered_json::object();
    std::string text;
    for (const auto& [channel, count] : counts) {
        out[channel] = count;
        text += channel + ": " + std::to_string(count) + "\n";
    }
    if (!text.empty())
        text.pop_back();
    return ctx.print(out, text.empty() ? "nessun messaggio in coda" : text);
}

/// One job per line: the caption each file of the channel would get.
int plan(const Context& ctx)
{
    ctx.cl.allow_only({"channel", "dirty-only", "media-only", "no-path", "json"});
    ctx.max_words(2);
    const std::string channel(text::trim_unicode(ctx.cl.required("channel")));
    const std::string bare = ix::bare_cid(channel);
    if (bare.empty() || bare.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("not a channel id: " + channel);
    const auto index = checked_index("captions plan");
    cap::CandidateOptions options;
    options.dirty_only = ctx.cl.flag("dirty-only");
    options.media_only = ctx.cl.flag("media-only");
    const auto records =
        checked(cap::load_caption_candidate_records(index, {channel}, options), "captions plan");
    auto db = checked(file_manager::get_db_connection(index.db_path, 45.0), "captions plan");
    cap::JobOptions job_options;
    job_options.media_only = options.media_only;
    const cap::CaptionBuildResult built = cap::build_caption_jobs(*db, {channel}, records, job_options);
    const bool include_path = !ctx.cl.flag("no-path");
    for (const auto& job : built.jobs) {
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
            ctx.out << line.dump() << "\n";
        } else {
            ctx.out << job.message_id << "\t" << job.title() << "\t"
                    << (caption.ok() ? caption.value() : "ERRORE: " + caption.error().message) << "\n";
        }
    }
    ctx.out.flush();
    std::cerr << "jobs: " << built.jobs.size() << ", skipped_trash: " << built.skipped_trash
              << ", skipped_unreliable: " << built.skipped_unreliable << std::endl;
    return 0;
}

} // namespace

int run_captions(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "captions command (dirty, plan)");
    if (command == "dirty")
        return dirty(ctx);
    if (command == "plan")
        return plan(ctx);
    throw UsageError("unknown captions command (dirty, plan)");
}

} // namespace qv::qvctl
