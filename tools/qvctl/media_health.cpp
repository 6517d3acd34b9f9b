// qvctl media missing | folder-dupes | duplicates: the library health checks. `missing` runs the
// missing-episode scan as the page's worker does, reads the newest snapshot and marks its rows;
// `folder-dupes` finds series lying in several folders, lists the stored groups and merges one only when
// asked.

#include <charconv>
#include <iostream>
#include <set>

#include <fmt/format.h>
#include <unistd.h>

#include "base/json_text.h"
#include "media/health/duplicate_delete_job.h"
#include "media/health/missing_episode_export.h"
#include "media/health/missing_episode_keys.h"
#include "media/health/missing_episode_notes.h"
#include "media/health/missing_episodes.h"
#include "media/health/series_folder_duplicates.h"
#include "media/health/tmdb_duplicates.h"
#include "qvctl.h"
#include "rename_options.h"
#include "stop_on_signal.h"
#include "storage/media/libraries.h"
#include "storage/media/missing_episodes_store.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace health = qv::media::health;
namespace sm = storage::media;

// Collects the values of a repeatable option in the order given, keeping repeats. One bad value
// refuses the whole command: "7" passes, while "7x", "0" and "-3" throw. The lower bound is
// stricter than in the catalogue's id_word, which lets zero and negatives through.
std::vector<std::int64_t> library_options(const Context& ctx, bool required)
{
    std::vector<std::int64_t> ids;
    for (const auto& text : ctx.cl.option_values("library")) {
        std::int64_t id = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (ec != std::errc{} || end != text.data() + text.size() || id <= 0)
            throw UsageError("--library takes a library id above 0");
        ids.push_back(id);
    }
    // When the option is not required, an empty list is returned and passed on as it is, so the
    // called function decides what no libraries means.
    if (required && ids.empty())
        throw UsageError("--library ID is required (repeat it for more libraries)");
    return ids;
}

int print_json(const Context& ctx, const ordered_json& value)
{
    qv::json::Style style;
    style.ensure_ascii = false;
    style.indent = 2;
    return ctx.print(json(value), qv::json::write(value, style));
}

// Reads one total from the report's summary, giving 0 when the summary or the key is absent.
std::int64_t summary_int(const ordered_json& report, const char* key)
{
    // value() returns a copy here, and binding it to a reference keeps that copy alive. The object
    // test is needed because value() throws on anything that isn't an object, such as a null
    // summary.
    const auto& summary = report.value("summary", ordered_json::object());
    return summary.is_object() ? summary.value(key, std::int64_t{0}) : 0;
}

// Gives an empty list when the report has no "rows" or when it is not an array, so callers can go
// on without a check of their own.
std::vector<ordered_json> rows_of(const ordered_json& report)
{
    std::vector<ordered_json> rows;
    if (report.contains("rows") && report["rows"].is_array())
        rows.assign(report["rows"].begin(), report["rows"].end());
    return rows;
}

// Runs the scan, then joins its rows with the stored marks to find which are still open. The
// counts of open and resolved rows come from that join, while the episode totals come from the
// scan's own summary.
int missing_scan(const Context& ctx)
{
    ctx.max_words(3);
    const auto ids = library_options(ctx, true);
    const auto media = media_db_option(ctx);
    // The last argument is the process id in hexadecimal, for example "ff" for 255, which differs
    // between processes running at the same time.
    const auto report = checked(health::run_missing_episode_scan(
                                    media, index_db_option(ctx), ids, {}, fmt::format("{:x}", ::getpid())),
                                "media missing scan");
    // Loaded after the scan has finished, so the join uses the marks as they stand at that moment.
    const auto marks = health::load_missing_episode_marks(media);
    const auto decorated = health::decorate_missing_episode_rows(rows_of(report), marks);
    const auto counts = health::missing_episode_accounting_counts(decorated);
    const std::string text = fmt::format(
        "series {} expected {} present {} missing {} future {} open {} resolved {} rows {} run {} report {}",
        summary_int(report, "series"),
        summary_int(report, "expected_episodes"),
        summary_int(report, "present_episodes"),
        summary_int(report, "missing_episodes"),
        summary_int(report, "future_episodes"),
        counts.active,
        counts.resolved,
        decorated.size(),
        report.value("db_run_id", std::int64_t{0}),
        report.value("report_path", std::string()));
    // "future" here is counted over the decorated rows, whereas the text line above takes its
    // future figure from the scan's summary.
    json out{{"summary", json(report.value("summary", ordered_json::object()))},
             {"open", counts.active},
             {"resolved", counts.resolved},
             {"future", counts.future},
             {"rows", static_cast<std::int64_t>(decorated.size())},
             {"db_run_id", report.value("db_run_id", std::int64_t{0})},
             {"report_path", report.value("report_path", std::string())}};
    return ctx.print(out, text);
}

// Prints the stored snapshot as it is, without joining the marks. --library is optional here,
// unlike for a scan.
int missing_latest(const Context& ctx)
{
    ctx.max_words(3);
    const auto latest =
        checked(sm::latest_missing_episode_snapshot(media_db_option(ctx), library_options(ctx, false)),
                "media missing latest");
    return print_json(ctx, latest);
}

// Marks rows by their accounting key. It works on the newest snapshot only, so a key from an older
// one is refused.
int missing_mark(const Context& ctx)
{
    ctx.max_words(3);
    const std::string key = ctx.cl.required("key");
    const auto media = media_db_option(ctx);
    const auto latest = checked(sm::latest_missing_episode_snapshot(media), "media missing mark");
    // The rows are decorated before the search because the key is read from the decorated form.
    // Rows without a key compare as empty text.
    const auto marks = health::load_missing_episode_marks(media);
    std::vector<ordered_json> chosen;
    // Collects each row that carries the key instead of stopping at the first, so rows sharing a
    // key change together.
    for (const auto& row : health::decorate_missing_episode_rows(rows_of(latest), marks))
        if (row.value("accounting_key", std::string()) == key)
            chosen.push_back(row);
    if (chosen.empty())
        throw Failure("media missing mark: no row of the newest snapshot has the key " + key);
    // The last argument is true to mark the rows as handled and false with --restore, which takes
    // the mark back.
    const auto handled = checked(sm::set_missing_episode_accounting(media, chosen, !ctx.cl.flag("restore")),
                                 "media missing mark");
    return ctx.print(json{{"handled", handled}}, "handled " + std::to_string(handled));
}

// The page's exports from the newest snapshot; the libraries the snapshot lacks write nothing.
int missing_export(const Context& ctx)
{
    ctx.max_words(3);
    const auto ids = library_options(ctx, true);
    const auto media = media_db_option(ctx);
    // Read without a library filter; the requested ids go to the writer instead, which is given
    // the whole snapshot.
    const auto latest = checked(sm::latest_missing_episode_snapshot(media), "media missing export");
    std::vector<ordered_json> libraries;
    // A failed listing does not end the command: the list stays empty and the export goes on with
    // the ids alone.
    if (auto rows = sm::list_libraries(media); rows.ok())
        for (const auto& lib : *rows)
            libraries.push_back(ordered_json{{"id", lib.id},
                                             {"name", lib.name},
                                             {"type", lib.type},
                                             {"item_count", lib.item_count},
                                             {"root_path", lib.root_path},
                                             {"root_folder_id", lib.root_folder_id}});
    const auto inputs = checked(health::missing_episode_export_inputs(media), "media missing export");
    // A snapshot that is not exportable is replaced by a null JSON value, so the writer is still
    // called, but without any report.
    const auto paths =
        checked(health::write_missing_episode_library_exports(
                    health::missing_episode_report_exportable(latest) ? latest : ordered_json(),
                    ids,
                    libraries,
                    inputs),
                "media missing export");
    // Both forms list the written files, one path per entry. When nothing was written the result
    // is an empty array or empty text, and the exit code does not come from the number of files.
    json out = json::array();
    std::string text;
    for (const auto& path : paths) {
        out.push_back(path.string());
        text += (text.empty() ? "" : "\n") + path.string();
    }
    return ctx.print(out, text);
}

// Bundles the media database and the index for both the folder-dupes and the duplicates commands.
// The values are given by position, so their order must match the fields of the context type.
health::FolderDuplicateContext folder_context(const Context& ctx)
{
    return {media_db_option(ctx), rename_index(ctx), {}};
}

// Only searches and reports: this command makes no call that merges or changes a group's status.
int dupes_find(const Context& ctx)
{
    ctx.max_words(3);
    const auto ids = library_options(ctx, true);
    const auto report = checked(health::find_series_folder_duplicate_candidates(folder_context(ctx), ids),
                                "media folder-dupes find");
    const std::string text = fmt::format("groups {} folders {} series {} report {}",
                                         report.value("group_count", std::int64_t{0}),
                                         report.value("folder_count", std::int64_t{0}),
                                         report.value("series_checked", std::int64_t{0}),
                                         report.value("report_path", std::string()));
    // The run id is read as text here but as a number in missing_scan. The type has to match the
    // report, since value() throws when a stored value cannot be converted.
    return ctx.print(json{{"group_count", report.value("group_count", std::int64_t{0})},
                          {"folder_count", report.value("folder_count", std::int64_t{0})},
                          {"series_checked", report.value("series_checked", std::int64_t{0})},
                          {"db_run_id", report.value("db_run_id", std::string())},
                          {"report_path", report.value("report_path", std::string())}},
                     text);
}

// --closed is passed on as a switch to the loading call, and --library may be left out. No groups
// gives an empty array.
int dupes_list(const Context& ctx)
{
    ctx.max_words(3);
    const auto groups = checked(health::load_series_folder_duplicate_groups(
                                    folder_context(ctx), library_options(ctx, false), ctx.cl.flag("closed")),
                                "media folder-dupes list");
    ordered_json out = ordered_json::array();
    for (const auto& g : groups)
        out.push_back(g);
    return print_json(ctx, out);
}

// Merges either a stored group named by its key or a list of folders typed by the user. Both ways
// need --target and --name and give a result of the same form.
int dupes_merge(const Context& ctx)
{
    ctx.max_words(3);
    const std::string target = ctx.cl.required("target");
    const std::string name = ctx.cl.required("name");
    const auto group = ctx.cl.option("group");
    const auto folders = ctx.cl.option_values("folder");
    // The two sides are equal when both choices are given (true and true) or when neither is
    // (false and false), and both cases are refused. With just --group the sides are true and
    // false, so the command goes on.
    if (group.has_value() == !folders.empty())
        throw UsageError("give either --group KEY or --folder F --folder F2 ...");
    const auto fd = folder_context(ctx);
    const auto result = group ? checked(health::apply_series_folder_duplicate_group(fd, *group, target, name),
                                        "media folder-dupes merge")
                              : checked(health::apply_series_folder_merge(fd, folders, target, name),
                                        "media folder-dupes merge");
    print_json(ctx, result);
    // The result is printed in either case, and only the exit code tells a script that some step
    // failed. A missing or empty "errors" counts as success.
    return result.contains("errors") && !result["errors"].empty() ? 1 : 0;
}

// Changes only the stored status of a group; no merge function is called.
int dupes_ignore(const Context& ctx)
{
    ctx.max_words(3);
    const std::string key = ctx.cl.required("group");
    const auto fd = folder_context(ctx);
    // Looked up only to learn whether the key exists. An unknown key gives an empty group and ends
    // in a Failure before the status update is made.
    const auto group =
        checked(health::get_series_folder_duplicate_group(fd, key), "media folder-dupes ignore");
    if (group.empty())
        throw Failure("media folder-dupes ignore: Gruppo cartelle non trovato nel database.");
    checked(health::update_series_folder_duplicate_group_status(
                fd, key, "ignored", "", "", ordered_json::object()),
            "media folder-dupes ignore");
    return ctx.print(json{{"key", key}, {"status", "ignored"}}, "ignored " + key);
}

// Builds the short text line for people and the full report for JSON output, where --library is
// optional.
int duplicates_find(const Context& ctx)
{
    ctx.max_words(3);
    const auto report =
        checked(health::find_tmdb_duplicates(folder_context(ctx), library_options(ctx, false)),
                "media duplicates find");
    const std::string text = fmt::format("groups {} items {} report {}",
                                         report.value("group_count", std::int64_t{0}),
                                         report.value("duplicate_item_count", std::int64_t{0}),
                                         report.value("report_path", std::string()));
    // The text form leaves here with a null JSON value, because the full report is needed only for
    // the JSON form.
    if (!ctx.json)
        return ctx.print(json(), text);
    ordered_json out = report;
    // Removing the key and adding it again moves it to the end, since ordered_json keeps insertion
    // order and a plain assignment would leave it in its old place. It also makes the key present,
    // as empty text, when the report had none.
    out.erase("report_path");
    out["report_path"] = report.value("report_path", std::string());
    return print_json(ctx, out);
}

// Follows the same rules as library_options, but at least one id is always required, so a deletion
// can't start with an empty selection.
std::vector<std::int64_t> item_options(const Context& ctx)
{
    std::vector<std::int64_t> ids;
    for (const auto& text : ctx.cl.option_values("item")) {
        std::int64_t id = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (ec != std::errc{} || end != text.data() + text.size() || id <= 0)
            throw UsageError("--item takes a catalogue item id above 0");
        ids.push_back(id);
    }
    if (ids.empty())
        throw UsageError("--item ID is required (repeat it for more items)");
    return ids;
}

/// The batch folder's library as the page picks it: the one library of the ids, else "piu_librerie" for
/// several, "doppioni_tmdb" for none.
std::string library_name_of(const health::DuplicateContext& fd, const std::vector<std::int64_t>& ids)
{
    // The libraries are found through the catalogue rows of the items, not from any --library
    // option.
    const auto rows = checked(health::duplicate_action_rows(fd, ids), "media duplicates delete");
    // A set, so several items of one library count once: rows with libraries 3, 3 and 0 leave only
    // 3 and use that library's name, while 3 and 5 give the name for several. Rows without a
    // library are ignored.
    std::set<std::int64_t> libraries;
    for (const auto& r : rows)
        if (r.value("library_id", std::int64_t{0}) != 0)
            libraries.insert(r.value("library_id", std::int64_t{0}));
    if (libraries.size() > 1)
        return "piu_librerie";
    if (libraries.empty())
        return "doppioni_tmdb";
    // The library may be gone or have an empty name; both fall back to the same text as having no
    // library.
    const auto library = checked(sm::get_library(fd.media, *libraries.begin()), "media duplicates delete");
    const std::string name = library ? library->name : std::string();
    return name.empty() ? "doppioni_tmdb" : name;
}

// Deletes the chosen items through a job that reports after each one, and can be stopped by a
// signal between items. The exit code tells whether nothing was left over.
int duplicates_delete(const Context& ctx)
{
    ctx.max_words(3);
    const auto ids = item_options(ctx);
    const bool filesystem = ctx.cl.flag("filesystem");
    const auto fd = folder_context(ctx);
    std::string batch;
    // Without --filesystem the batch name stays empty and --library-name is not read. With it, a
    // given name wins, and the catalogue is asked only when there is none.
    if (filesystem) {
        const auto given = ctx.cl.option("library-name");
        batch = health::duplicate_trash_batch_name(given ? *given : library_name_of(fd, ids));
    }
    health::DuplicateDeleteJob job(fd, ids, filesystem, batch);
    // The signal handling must be in place before the job runs. The stop source is declared first
    // so that it outlives the handler, as locals are destroyed in reverse order.
    StopSource stop;
    const StopOnSignal on_signal(stop);
    const auto token = stop.token();
    // Called with the progress of each item. It captures the job by reference so that it can ask
    // it to stop, and prints lines such as "3/10 item 42 catalog 1 folders 1 already 0 files 2".
    // An item with an error shows its message instead of the counts.
    const auto result = job.run([&](const ordered_json& p) {
        std::string line = fmt::format("{}/{} item {}",
                                       p.value("current", std::int64_t{0}),
                                       p.value("total", std::int64_t{0}),
                                       p.value("item_id", std::int64_t{0}));
        if (p.contains("error"))
            line += " error " + p.value("error", std::string());
        else
            line += fmt::format(" catalog {} folders {} already {} files {}",
                                p.value("catalog_deleted", std::int64_t{0}),
                                p.value("folders_trashed", std::int64_t{0}),
                                p.value("folders_already_trashed", std::int64_t{0}),
                                p.value("files_trashed", std::int64_t{0}));
        print_progress(-1, line);
        // A signal asks the stop after the current item.
        if (token.stop_requested())
            job.request_stop();
    });
    qv::json::Style style;
    style.ensure_ascii = false;
    style.indent = 2;
    // Written straight to standard output rather than through print(), so the result is JSON
    // whichever output form was chosen.
    std::cout << qv::json::write(result, style) << std::endl;
    // Success needs both a "completed" status and an empty list of remaining ids. A result without
    // that list counts as not done, so a script sees exit code 1.
    const bool done = result.value("status", std::string()) == "completed" &&
                      result.contains("remaining_ids") && result["remaining_ids"].empty();
    return done ? 0 : 1;
}

} // namespace

// run_media has already matched the command name, so an unknown word here is refused at once
// instead of being offered to another group.
int run_media_duplicates(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "duplicates command (find, delete)");
    if (command == "find")
        return duplicates_find(ctx);
    if (command == "delete")
        return duplicates_delete(ctx);
    throw UsageError("unknown duplicates command (find, delete)");
}

// `scan` and `export` insist on --library, `latest` accepts it, and `mark` chooses by --key alone.
int run_media_missing(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "missing command (scan, latest, mark, export)");
    if (command == "scan")
        return missing_scan(ctx);
    if (command == "latest")
        return missing_latest(ctx);
    if (command == "mark")
        return missing_mark(ctx);
    if (command == "export")
        return missing_export(ctx);
    throw UsageError("unknown missing command (scan, latest, mark, export)");
}

// `merge` and `ignore` can act on a group key as shown by an earlier `list`, so finding and
// changing stay separate steps.
int run_media_folder_dupes(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "folder-dupes command (find, list, merge, ignore)");
    if (command == "find")
        return dupes_find(ctx);
    if (command == "list")
        return dupes_list(ctx);
    if (command == "merge")
        return dupes_merge(ctx);
    if (command == "ignore")
        return dupes_ignore(ctx);
    throw UsageError("unknown folder-dupes command (find, list, merge, ignore)");
}

} // namespace qv::qvctl
