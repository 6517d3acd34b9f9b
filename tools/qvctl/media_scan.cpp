// qvctl media scan | item: a film, series, photo or music library scanned into the catalogue in this
// process, and one catalogue item with its metadata and images.

#include <iostream>

#include <SQLiteCpp/Statement.h>

#include "media/catalog/library_scan.h"
#include "media/catalog/pending_scrape.h"
#include "qvctl.h"
#include "qvctl/stop_on_signal.h"
#include "rename_options.h"
#include "storage/media/media_db.h"
#include "storage/sqlite/row_json.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace catalog = qv::media::catalog;
namespace sm = storage::media;

/// Writes each report as "<percent>% <message>" on standard error.
class StderrProgress final : public Progress
{
public:
    // Progress goes to standard error so that standard output carries only what ctx.print writes.
    void report(int percent, std::string_view text) override { print_progress(percent, text); }
};

// Flattens the counters into one line, each entry with a leading space so the result can be
// appended straight to a message. One level of nesting is opened with a dot:
// {"files":{"new":2},"rows":5} becomes " files.new 2 rows 5". Values go through dump(), so strings
// keep their JSON quotes, and an empty object adds nothing.
std::string stats_line(const json& stats)
{
    std::string text;
    for (const auto& [key, value] : stats.items()) {
        if (!value.is_object())
            text += " " + key + " " + value.dump();
        else
            for (const auto& [inner, count] : value.items())
                text += " " + key + "." + inner + " " + count.dump();
    }
    return text;
}

// Checks the options first, then runs the scan in the foreground. The exit code is 0 or 1 after
// result.ok, and the JSON is printed in both cases.
int scan(const Context& ctx)
{
    ctx.max_words(2);
    const auto id = ctx.cl.integer("library");
    if (!id)
        throw UsageError("--library ID is required");
    catalog::ScanOptions options;
    options.library_id = *id;
    options.scan_mode = ctx.cl.option("mode").value_or("deep");
    if (options.scan_mode != "deep" && options.scan_mode != "classic" && options.scan_mode != "metadata")
        throw UsageError("--mode is deep, classic or metadata");
    options.refresh_metadata = ctx.cl.flag("refresh");
    // Kept as an optional because 0 is a valid limit and differs from no limit at all, where
    // stop_before_row stays unset.
    const auto stop_after = ctx.cl.integer("stop-after");
    if (stop_after && *stop_after < 0)
        throw UsageError("--stop-after N takes a number of rows, 0 or more");

    // stop, progress and control are locals of this function because control holds a raw pointer
    // to progress and a token of stop; all of them must outlive the scan call.
    StopSource stop;
    StderrProgress progress;
    catalog::ScanControl control;
    control.stop = stop.token();
    control.progress = &progress;
    if (stop_after)
        control.stop_before_row = [limit = static_cast<std::size_t>(*stop_after)](std::size_t row) {
            // With --stop-after 3 this is false for row 3 and true for row 4; with 0 it is already
            // true for row 1.
            return row > limit;
        };
    catalog::ScanResult result;
    {
        // The signal hook lives only as long as the scan, and the result is declared outside the
        // block so it can still be printed afterwards.
        const StopOnSignal signals(stop);
        result = catalog::run_library_scan(media_db_option(ctx), index_db_option(ctx), options, control);
    }
    const json out{{"ok", result.ok}, {"message", result.message}, {"stats", result.stats}};
    ctx.print(out, result.message + stats_line(result.stats));
    return result.ok ? 0 : 1;
}

// Works through a library's pending metadata tasks, with the same stop and progress wiring as
// scan. The details are reduced to a chosen set of keys before printing.
int scrape(const Context& ctx)
{
    ctx.max_words(2);
    const auto id = ctx.cl.integer("library");
    if (!id)
        throw UsageError("--library ID is required");
    const auto batch = ctx.cl.integer("batch");
    if (batch && *batch < 1)
        throw UsageError("--batch N takes a number of tasks, 1 or more");
    catalog::PendingScrapeOptions options;
    options.library_id = *id;
    options.batch_size = batch.value_or(catalog::kDefaultScrapeBatch);
    const auto media = media_db_option(ctx);
    checked(media.init_media_db(), "media scrape");
    StopSource stop;
    StderrProgress progress;
    catalog::PendingScrapeResult result;
    {
        const StopOnSignal signals(stop);
        result = catalog::run_pending_scrape(media, options, stop.token(), progress);
    }
    json out{{"ok", result.ok}, {"message", result.message}};
    // These four counters are part of every output; one absent from the details is printed as 0.
    for (const char* key : {"processed", "matched", "unmatched", "failed"})
        out[key] = result.details.value(key, std::int64_t{0});
    // These keys appear only when the run reported them, so a reader of the JSON must test for
    // their presence instead of expecting 0.
    for (const char* key : {"skipped", "missing_tmdb_key", "tmdb_unavailable", "deferred"})
        if (result.details.contains(key))
            out[key] = result.details[key];
    // The line is built from the whole output object, so ok and message show up again among the
    // counters, in the key order of the JSON object.
    ctx.print(out, result.message + stats_line(out));
    return result.ok ? 0 : 1;
}

// Steps the statement to its end, one JSON value per row. Parameters must be bound beforehand, and
// no rows gives an empty array, not null.
json rows_of(SQLite::Statement& q)
{
    json out = json::array();
    while (q.executeStep())
        out.push_back(storage::sqlite::row_json(q));
    return out;
}

int item(const Context& ctx)
{
    ctx.max_words(3);
    const auto& word = ctx.cl.word(2, "item id");
    std::int64_t item_id = 0;
    try {
        // stoll stops quietly at the first character it can't use: "12abc" gives 12 with used at
        // 2, while the word has 5 characters. Comparing the two refuses such input, and the
        // handler below turns that, a word without digits and an overflow into one usage error.
        std::size_t used = 0;
        item_id = std::stoll(word, &used);
        if (used != word.size())
            throw std::invalid_argument(word);
    } catch (const std::exception&) {
        throw UsageError("the item id is a number");
    }
    const auto media = media_db_option(ctx);
    checked(media.init_media_db(), "media item");
    // The connection is declared before the three statements that run on it, so it is destroyed
    // after them.
    const auto db = checked(media.connect_media_db(), "media item");
    SQLite::Statement items(*db, "SELECT * FROM media_items WHERE id = ?");
    items.bind(1, item_id);
    auto found = rows_of(items);
    // This test has to come before any use of found[0], and it also spares the two further queries
    // for an unknown id.
    if (found.empty())
        throw Failure("media item: no item " + std::to_string(item_id));
    SQLite::Statement metadata(*db, "SELECT * FROM media_metadata WHERE item_id = ? ORDER BY provider");
    metadata.bind(1, item_id);
    SQLite::Statement images(*db, "SELECT * FROM media_images WHERE item_id = ? ORDER BY id");
    images.bind(1, item_id);
    // The metadata and image queries run here, while the object is built, so their ids must be
    // bound by now. Either list may be empty.
    const json out{{"item", found[0]}, {"metadata", rows_of(metadata)}, {"images", rows_of(images)}};
    // The first line is id, type and title separated by tabs. A title that is null in the database
    // becomes an empty field, because get<std::string>() throws on anything but a string.
    std::string text = std::to_string(item_id) + "\t" + found[0].value("type", "") + "\t" +
                       (found[0]["title"].is_string() ? found[0]["title"].get<std::string>() : std::string());
    for (const auto& m : out["metadata"])
        text += "\nmetadata " + (m["provider"].is_string() ? m["provider"].get<std::string>() : std::string()) + " " +
                (m["provider_id"].is_string() ? m["provider_id"].get<std::string>() : std::string());
    for (const auto& i : out["images"])
        text += "\nimage " + (i["type"].is_string() ? i["type"].get<std::string>() : std::string()) + " " +
                (i["provider"].is_string() ? i["provider"].get<std::string>() : std::string());
    return ctx.print(out, text);
}

} // namespace

// An empty optional means the command is none of these three, which keeps it apart from the exit
// codes 0 and 1.
std::optional<int> run_media_scan(const Context& ctx, const std::string& command)
{
    if (command == "scan")
        return scan(ctx);
    if (command == "item")
        return item(ctx);
    if (command == "scrape")
        return scrape(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl
