// qvctl media align | preview | sync-log | tasks | repair-multipart: a library's catalogue kept in line with
// the file manager's index, its quick check, the synchronisation log and the task queue.

#include <charconv>

#include "base/json_text.h"
#include "base/logging.h"
#include "media/catalog/alignment.h"
#include "qvctl.h"
#include "rename_options.h"
#include "storage/media/libraries.h"
#include "storage/media/sync_events.h"
#include "storage/media/tasks.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace media = storage::media;
namespace catalog = qv::media::catalog;

auto logger()
{
    return log::get("media_db");
}

std::int64_t library_option(const Context& ctx)
{
    const auto id = ctx.cl.integer("library");
    if (!id)
        throw UsageError("--library ID is required");
    return *id;
}

/// "key value" lines of a result, in its order.
std::string lines_of(const ordered_json& value)
{
    std::string text;
    for (const auto& [key, item] : value.items())
        text += (text.empty() ? "" : "\n") + key + " " +
                (item.is_string() ? item.get<std::string>() : qv::json::write(item, qv::json::compact()));
    return text;
}

int align(const Context& ctx)
{
    ctx.max_words(2);
    const auto db = media_db_option(ctx);
    const auto library_id = library_option(ctx);
    catalog::AlignOptions options;
    options.allow_empty_index = ctx.cl.flag("allow-empty-index");
    const auto out =
        checked(catalog::align_library_with_filesystem(db, index_db_option(ctx), library_id, options), "media align");
    if (out.contains("index_empty")) {
        ctx.print(json(out), out["message"].get<std::string>());
        return 1;
    }
    if (out.contains("missing_library"))
        throw Failure("media align: no library " + std::to_string(library_id));
    // The audit never stops an alignment: a failure to record it is a warning.
    media::SyncEventInput event;
    event.operation = "align";
    event.library_id = library_id;
    event.stats = json(out);
    if (auto recorded = media::add_sync_event(db, event); !recorded.ok())
        logger()->warn("Sync Log: impossibile registrare l'evento della libreria {}: {}",
                       library_id,
                       recorded.error().message);
    return ctx.print(json(out), lines_of(out));
}

int preview(const Context& ctx)
{
    ctx.max_words(2);
    const auto library_id = library_option(ctx);
    const auto out = checked(
        catalog::preview_library_filesystem_changes(media_db_option(ctx), index_db_option(ctx), library_id),
        "media preview");
    if (out.contains("missing_library"))
        throw Failure("media preview: no library " + std::to_string(library_id));
    return ctx.print(json(out), lines_of(out));
}

int sync_log(const Context& ctx)
{
    ctx.max_words(2);
    const auto db = media_db_option(ctx);
    const auto library_id = ctx.cl.integer("library");
    const std::string operation = ctx.cl.option("operation").value_or("");
    if (ctx.cl.flag("summary")) {
        const auto totals = checked(media::sync_events_summary(db, library_id, operation), "media sync-log");
        return ctx.print(json(totals), lines_of(totals));
    }
    const auto limit = ctx.cl.integer("limit").value_or(media::kSyncEventListDefault);
    const auto events = checked(media::list_sync_events(db, limit, library_id, operation), "media sync-log");
    std::string text;
    for (const auto& e : events)
        text += (text.empty() ? "" : "\n") + std::to_string(e.value("id", std::int64_t{0})) + "\t" +
                e.value("created_at", "") + "\t" + e.value("operation", "") + "\t" + e.value("library_name", "") +
                "\t" + e.value("summary", "");
    return ctx.print(json{{"events", events}}, text);
}

int tasks(const Context& ctx)
{
    ctx.max_words(3);
    const auto db = media_db_option(ctx);
    const auto& command = ctx.cl.word(2, "tasks command (counts, manual)");
    const auto library_id = ctx.cl.integer("library");
    if (command == "counts") {
        const auto type = ctx.cl.required("type");
        const auto counts = checked(media::media_task_status_counts(db, type, library_id), "media tasks counts");
        json out = json::object();
        std::string text;
        for (const auto& [status, n] : counts) {
            out[status] = n;
            text += (text.empty() ? "" : "\n") + status + " " + std::to_string(n);
        }
        return ctx.print(out, text);
    }
    if (command == "manual") {
        const auto items = checked(media::list_manual_identify_items(db, library_id), "media tasks manual");
        std::string text;
        for (const auto& item : items)
            text += (text.empty() ? "" : "\n") + std::to_string(item.value("task_id", std::int64_t{0})) + "\t" +
                    std::to_string(item.value("id", std::int64_t{0})) + "\t" + item.value("title", "") + "\t" +
                    item.value("payload_json", "");
        return ctx.print(json{{"items", items}}, text);
    }
    throw UsageError("unknown tasks command (counts, manual)");
}

int repair(const Context& ctx)
{
    ctx.max_words(2);
    const auto out = checked(
        catalog::repair_multipart_items(media_db_option(ctx), index_db_option(ctx), ctx.cl.integer("library")),
        "media repair-multipart");
    return ctx.print(json(out), lines_of(out));
}

} // namespace

std::optional<int> run_media_sync(const Context& ctx, const std::string& command)
{
    if (command == "align")
        return align(ctx);
    if (command == "preview")
        return preview(ctx);
    if (command == "sync-log")
        return sync_log(ctx);
    if (command == "tasks")
        return tasks(ctx);
    if (command == "repair-multipart")
        return repair(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl
