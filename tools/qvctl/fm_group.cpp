// qvctl fm ...: the file manager's view of database.db (listings, search, paths, statistics, counters).

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include <SQLiteCpp/Statement.h>

#include "base/json_text.h"
#include "base/stop_token.h"
#include "file_manager/counter_rebuild.h"
#include "file_manager/cut_paste.h"
#include "file_manager/deletes.h"
#include "file_manager/duplicates.h"
#include "file_manager/folder_merge.h"
#include "file_manager/folder_ops.h"
#include "file_manager/folder_stats.h"
#include "file_manager/integrity.h"
#include "file_manager/item_info.h"
#include "file_manager/keyset_cursor.h"
#include "file_manager/listings.h"
#include "file_manager/live_totals.h"
#include "file_manager/moves.h"
#include "file_manager/navigation.h"
#include "file_manager/organiser/layout_sort.h"
#include "file_manager/search.h"
#include "file_manager/sort_by_extension.h"
#include "file_manager/tree_restore.h"
#include "identities/channel_cache_db.h"
#include "channels/bulk/bulk_limits.h"
#include "file_manager/permanent_delete.h"
#include "qvctl.h"
#include "storage/data_root.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_db.h"
#include "storage/index/search_fts.h"
#include "storage/index/trash.h"

namespace qv::qvctl {

namespace {

namespace fm = qv::file_manager;
using nlohmann::ordered_json;

/// One line per entry: compact JSON with --json, else the text for people.
void line(const Context& ctx, const ordered_json& value, const std::string& text)
{
    // Ends with a plain newline and does not flush, which keeps long listings cheap; commands that
    // print many lines flush once at the end.
    ctx.out << (ctx.json ? json::write(value, json::compact()) : text) << '\n';
}

/// A name or path on a text line, escaped as the JSON form writes it (control characters, quotes and
/// backslashes), so no name can break a line or a column of the output.
std::string shown(const std::string& text)
{
    // A JSON string starts and ends with a quote, and `substr` cuts off just those two: `a"b` is
    // written as `"a\"b"` and comes back as `a\"b`. A tab inside a name comes back as a backslash
    // and a `t`, so it cannot be taken for a column separator.
    const std::string quoted = json::write(nlohmann::json(text), json::compact());
    return quoted.substr(1, quoted.size() - 2);
}

std::filesystem::path db_path(const Context& ctx)
{
    return index_db_path(ctx);
}

// Pairs the database path with the current identifier keys. The commands that erase rows for good
// use `checked_index_of` instead, which reports a key problem as a failure before it builds the
// index.
fm::IndexRef index_of(const Context& ctx)
{
    return fm::IndexRef{db_path(ctx), storage::index::IdentifierKeys::current()};
}

// Keeps an absent value (null) distinct from an empty string in the JSON; the text forms fold both
// into an empty column.
ordered_json text_json(const std::optional<std::string>& value)
{
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// A string is returned bare, without JSON quotes; other kinds are dumped as JSON, so a null value
// prints as `null`.
std::string value_text(const storage::SqlValue& value)
{
    const auto j = fm::sort_value_json(value);
    return j.is_string() ? j.get<std::string>() : j.dump();
}

/// An id without a folder row is a bad argument.
void require_folder(const fm::IndexRef& index, const FolderId& folder)
{
    // A database that cannot be opened is a `Failure`, an id without a row a `UsageError`, so
    // callers need no check of their own for either.
    auto db = fm::get_db_connection(index.db_path);
    if (!db.ok())
        throw Failure("fm: " + db.error().message);
    // The query tests the id alone, with no condition on the state of the row. `restore` depends
    // on that, since the folders it looks up are expected to be in the trash.
    SQLite::Statement query(**db, "SELECT 1 FROM folders WHERE id = ?");
    query.bind(1, folder.value);
    if (!query.executeStep())
        throw UsageError("unknown folder id");
}

/// The folder of --folder (the root when absent); an id without a row is a bad argument.
FolderId folder_option(const Context& ctx, const fm::IndexRef& index, const char* name = "folder")
{
    // An absent option and an empty one both become the root. `name` lets `mkdir` use `--parent`
    // and `paste` use `--to` with the same rule.
    const FolderId folder = fm::folder_or_root(FolderId{ctx.cl.option(name).value_or("")});
    require_folder(index, folder);
    return folder;
}

/// The folder of the required --folder (empty: the root); an id without a row is a bad argument.
FolderId required_folder(const Context& ctx, const fm::IndexRef& index)
{
    // The check runs on the id with empty mapped to the root, but the id is returned as it was
    // given, so an empty `--folder` reaches the file manager call still empty.
    const FolderId folder{ctx.cl.required("folder")};
    require_folder(index, fm::folder_or_root(folder));
    return folder;
}

std::int64_t limit_option(const Context& ctx, std::int64_t fallback)
{
    return ctx.cl.integer("limit").value_or(fallback);
}

// The tables come first, and a failure there ends the command before the search indexes are
// touched.
int init(const Context& ctx)
{
    ctx.cl.allow_only({"db"});
    ctx.max_words(2);
    const auto path = db_path(ctx);
    if (const auto made = storage::index::create_tables(path); !made.ok())
        throw Failure("fm init: " + made.error().message);
    fm::ensure_search_indexes(path);
    line(ctx,
         ordered_json{{"db", path.string()}, {"user_version", storage::index::target_user_version()}},
         "database ready: " + path.string());
    return 0;
}

// Lists either the subfolders or the files of one folder, page by page. The same request object
// serves both kinds and carries the cursor from one page to the next.
int ls(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "folders", "sort", "desc", "limit", "cursor", "all", "direct"});
    ctx.max_words(2);
    const auto index = index_of(ctx);
    const FolderId folder = folder_option(ctx, index);
    fm::KeysetRequest request;
    request.limit = limit_option(ctx, fm::kDefaultKeysetLimit);
    request.sort_by = ctx.cl.option("sort").value_or("name");
    request.ascending = !ctx.cl.flag("desc");
    request.cursor = ctx.cl.option("cursor");
    const bool all = ctx.cl.flag("all");
    const bool folders = ctx.cl.flag("folders");
    // A multi-part set is listed on every page holding one of its parts; followed pages show it once.
    std::set<std::string> sets_shown;
    // Runs once without `--all`; with it, the loop goes on until a page brings no next cursor.
    for (;;) {
        std::optional<std::string> next;
        if (folders) {
            const auto page = fm::list_folders_page(index, folder, request);
            if (!page.ok())
                throw Failure("fm ls: " + page.error().message);
            // Counted from the file rows, not the stored counters: the subtree's, or with --direct the
            // folder's own files.
            std::vector<FolderId> ids;
            // The ids of the page are gathered so that one call counts them together instead of
            // one call per row.
            for (const auto& row : page->rows)
                ids.push_back(row.id);
            // The last argument asks for whole subtrees, so `--direct` is passed negated.
            const auto totals = fm::compute_folder_totals_live_many(index, ids, !ctx.cl.flag("direct"));
            if (!totals.ok())
                throw Failure("fm ls: " + totals.error().message);
            for (const auto& row : page->rows) {
                // `at` throws for an id it does not hold, so this relies on the totals having an
                // entry for each id asked, including folders with no files.
                const fm::FolderTotals counted = totals->at(row.id.value);
                line(ctx,
                     ordered_json{{"id", row.id.value},
                                  {"name", text_json(row.name)},
                                  {"parent_folders", text_json(row.parent_folders)},
                                  {"files", counted.files},
                                  {"bytes", counted.bytes}},
                     row.id.value + "\t" + shown(row.name.value_or("")) + "\t" +
                         std::to_string(counted.files) + "\t" + std::to_string(counted.bytes));
            }
            next = page->next_cursor;
        } else {
            const auto page = fm::list_files_page(index, folder, request);
            if (!page.ok())
                throw Failure("fm ls: " + page.error().message);
            for (const auto& row : page->rows) {
                // The order of the tests matters: the id is inserted only for a multi-part set
                // under `--all`. A set found on pages 1 and 3 is inserted and printed on the
                // first, then `insert` reports it as known and the second row is skipped. Without
                // `--all` there is one page, and its rows are printed as they come.
                if (all && row.channel_id == storage::VIRTUAL_CHANNEL_ID &&
                    !sets_shown.insert(row.message_id).second)
                    continue;
                line(ctx,
                     ordered_json{{"message_id", row.message_id},
                                  {"channel_id", row.channel_id},
                                  {"file_name", text_json(row.file_name)},
                                  {"parent_id", row.parent_id},
                                  {"peso", row.peso},
                                  {"date", fm::sort_value_json(row.date)},
                                  {"ext", row.ext}},
                     shown(row.file_name.value_or("")) + "\t" + std::to_string(row.peso) + "\t" +
                         value_text(row.date) + "\t" + row.message_id + "\t" + row.channel_id);
            }
            next = page->next_cursor;
        }
        if (!next)
            break;
        // Without `--all` the cursor is the last line of the output; given back with `--cursor`,
        // it continues the listing after this page.
        if (!all) {
            line(ctx, ordered_json{{"next_cursor", *next}}, "next cursor: " + *next);
            break;
        }
        // Only the cursor changes between pages. Sort column, direction and limit stay as they
        // were, because a keyset cursor marks a position within one particular order.
        request.cursor = next;
    }
    ctx.out.flush();
    return 0;
}

// Shared by both searches, so their rows look the same. The id is called `id` for a folder and
// `message_id` for a file. A file's text joins path and name before escaping, while a folder's
// shows the path alone.
void search_entry_line(const Context& ctx, const fm::SearchEntry& e)
{
    if (e.kind == fm::SearchEntry::Kind::folder)
        line(ctx,
             ordered_json{{"kind", "folder"},
                          {"id", e.id},
                          {"name", e.name},
                          {"parent_id", e.parent_id},
                          {"path", e.path}},
             "folder\t" + e.id + "\t" + shown(e.path));
    else
        line(ctx,
             ordered_json{{"kind", "file"},
                          {"message_id", e.id},
                          {"channel_id", e.channel_id},
                          {"file_name", e.name},
                          {"parent_id", e.parent_id},
                          {"path", e.path}},
             "file\t" + e.id + "\t" + e.channel_id + "\t" + shown(e.path + " / " + e.name));
}

// The page's search: rows in the page's order, then the run's meta; a failed run exits 1.
int page_search(const Context& ctx, const fm::IndexRef& index)
{
    fm::PageSearchRequest request;
    request.query = ctx.cl.word(2, "search text");
    request.limit = limit_option(ctx, fm::kPageSearchLimit);
    // The option is tested first because `folder_option` turns an absent one into the root, which
    // would set a folder where none was asked for.
    if (ctx.cl.option("folder"))
        request.folder_id = folder_option(ctx, index).value;
    // The sink has no callbacks, so nothing is printed during the run; rows and meta are taken
    // from the returned result.
    const auto results = fm::run_page_search(index, request, StopToken{}, fm::PageSearchSink{});
    for (const auto& row : results.rows)
        search_entry_line(ctx, row.entry);
    const auto& m = results.meta;
    ordered_json meta{{"ms", m.ms}, {"canceled", m.canceled}, {"query", m.query}, {"folder_id", m.folder_id}};
    // `truncated` and `limit` are written only for a run that completed, so a reader must expect
    // them to be absent after a canceled or failed one.
    if (m.completed) {
        meta["truncated"] = m.truncated;
        meta["limit"] = m.limit;
    }
    if (m.error)
        meta["error"] = true;
    // The closing meta line is JSON even without `--json`, unlike the rows above it, which follow
    // the chosen form.
    ctx.out << json::write(ordered_json{{"meta", meta}}, json::compact()) << '\n';
    ctx.out.flush();
    // A failed page search still prints its rows and meta before it exits 1; the plain search
    // throws instead and prints no rows.
    return m.error ? 1 : 0;
}

int search(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "limit", "page"});
    ctx.max_words(3);
    const auto index = index_of(ctx);
    // `--page` is tested after the options and the word limit are checked, so both kinds of search
    // accept the same command line.
    if (ctx.cl.flag("page"))
        return page_search(ctx, index);
    fm::SearchRequest request;
    request.query = ctx.cl.word(2, "search text");
    request.limit = limit_option(ctx, fm::kDefaultSearchLimit);
    // Naming a folder also limits the search to it; without the option both fields keep their
    // defaults, and the root is not filled in.
    if (ctx.cl.option("folder")) {
        request.current_folder_id = folder_option(ctx, index);
        request.only_current = true;
    }
    const auto results = fm::run_search(index, request, StopToken{}, fm::SearchSink{});
    if (results.meta.error)
        throw Failure("fm search: the search failed (see the log)");
    for (const auto& e : results.entries)
        search_entry_line(ctx, e);
    ctx.out.flush();
    return 0;
}

// fm fts status | ensure: the full-text name index of the search.
int fts(const Context& ctx)
{
    ctx.cl.allow_only({"db"});
    ctx.max_words(3);
    const auto& action = ctx.cl.word(2, "fts command (status, ensure)");
    const auto index = index_of(ctx);
    auto db = fm::get_db_connection(index.db_path);
    if (!db.ok())
        throw Failure("fm fts: " + db.error().message);
    // `ensure` builds the index and then falls through to the report, so its output is the state
    // after the build, in the same form as `status`. The second test lets `status` pass and
    // refuses other words.
    if (action == "ensure") {
        if (!storage::index::ensure_search_fts_index(**db))
            throw Failure("fm fts ensure: the index could not be built (see the log)");
    } else if (action != "status") {
        throw UsageError("unknown fm fts command (status, ensure)");
    }
    const bool ready = storage::index::search_fts_ready(**db);
    const auto version = storage::index::search_fts_version(**db);
    const auto triggers = storage::index::search_fts_triggers(**db);
    std::string names;
    // The separator goes in front of a name once the list has one: two triggers `a` and `b` give
    // `a, b`, and none give an empty string.
    for (const auto& trigger : triggers)
        names += (names.empty() ? "" : ", ") + trigger;
    line(ctx,
         ordered_json{{"ready", ready}, {"fts_version", version}, {"triggers", triggers}},
         std::string("ready: ") + (ready ? "yes" : "no") + "\nfts_version: " + version +
             "\ntriggers: " + names);
    return 0;
}

int path(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder"});
    ctx.max_words(2);
    const auto index = index_of(ctx);
    const FolderId folder = folder_option(ctx, index);
    const auto text = fm::get_folder_navigation_path(index, folder);
    const auto crumbs = fm::get_breadcrumbs(index, folder);
    const auto name = fm::get_folder_path(index, folder);
    // The three results are read together and checked together before one of them is dereferenced;
    // a single failure gives one message for the whole command.
    if (!text.ok() || !crumbs.ok() || !name.ok())
        throw Failure("fm path: the folder could not be read");
    ordered_json trail = ordered_json::array();
    for (const auto& [id, crumb] : *crumbs)
        trail.push_back(ordered_json{{"id", id.value}, {"name", crumb}});
    line(ctx,
         ordered_json{{"folder_id", folder.value}, {"name", *name}, {"path", *text}, {"breadcrumbs", trail}},
         shown(*text));
    ctx.out.flush();
    return 0;
}

int stats(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder"});
    ctx.max_words(2);
    const auto index = index_of(ctx);
    const FolderId folder = folder_option(ctx, index);
    const auto done = fm::run_folder_stats(index, folder, StopToken{}, fm::FolderStatsSink{});
    // A run that is not ok and carries no error text is reported as canceled.
    if (!done.ok)
        throw Failure("fm stats: " + done.error.value_or("canceled"));
    line(ctx,
         ordered_json{{"ok", true},
                      {"root", done.root},
                      {"folders_total", done.folders_total},
                      {"files_total", done.files_total.value_or(0)},
                      {"bytes_total", done.bytes_total.value_or(0)},
                      {"phase", done.phase},
                      {"elapsed_ms", done.elapsed_ms}},
         "folders: " + std::to_string(done.folders_total) +
             "\nfiles: " + std::to_string(done.files_total.value_or(0)) +
             "\nbytes: " + std::to_string(done.bytes_total.value_or(0)));
    ctx.out.flush();
    return 0;
}

int counters_check(const Context& ctx)
{
    ctx.cl.allow_only({"db"});
    ctx.max_words(3);
    const auto index = index_of(ctx);
    auto db = fm::get_db_connection(index.db_path);
    if (!db.ok())
        throw Failure("fm counters check: " + db.error().message);
    // One entry stands for one counter column of one folder, so a folder with two wrong counters
    // gives two lines, with the stored and the recounted number.
    const auto mismatches = storage::index::counter_mismatches(**db);
    for (const auto& m : mismatches)
        line(ctx,
             ordered_json{{"folder_id", m.folder_id},
                          {"column", std::string(m.column)},
                          {"stored", m.stored},
                          {"recount", m.recount}},
             m.folder_id + "\t" + std::string(m.column) + "\tstored " + std::to_string(m.stored) +
                 "\trecount " + std::to_string(m.recount));
    ctx.out.flush();
    // Exit 1 lets a script test the counters without reading the output. The summary goes to
    // standard error, so standard output holds the mismatches alone.
    if (!mismatches.empty()) {
        std::cerr << "qvctl: " << mismatches.size() << " counters differ from a whole recount\n";
        return 1;
    }
    // With `--json` a clean result is empty output and exit 0, since the sentence is not a
    // mismatch entry.
    if (!ctx.json)
        line(ctx, {}, "counters match a whole recount");
    return 0;
}

int counters_rebuild(const Context& ctx)
{
    ctx.cl.allow_only({"db", "from"});
    ctx.max_words(3);
    const auto index = index_of(ctx);
    // An absent or empty `--from` starts at the root; the start folder is checked before the
    // rebuild begins.
    const FolderId start = fm::folder_or_root(FolderId{ctx.cl.option("from").value_or("")});
    require_folder(index, start);
    // Progress goes out through the callback while the rebuild runs; the second callback of the
    // sink is left empty. The final message is printed once, after the call returns.
    const auto outcome = fm::run_rebuild_counters(
        index,
        start,
        StopToken{},
        fm::RebuildCountersSink{[](int percent, const std::string& text) { print_progress(percent, text); },
                                {}});
    line(ctx, ordered_json{{"ok", outcome.ok}, {"message", outcome.message}}, outcome.message);
    ctx.out.flush();
    return outcome.ok ? 0 : 1;
}

int counters_repair(const Context& ctx)
{
    ctx.cl.allow_only({"db", "around"});
    const auto index = index_of(ctx);
    // The first id is the value of `--around` and further ids are plain words from index 3 on: `fm
    // counters repair --around A B C` gives A, B and C. That is why this command sets no word
    // limit.
    std::vector<FolderId> around{FolderId{ctx.cl.required("around")}};
    for (std::size_t i = 3; i < ctx.cl.words().size(); ++i)
        around.push_back(FolderId{ctx.cl.words()[i]});
    // The whole list is checked before the repair starts, so one unknown id stops the command with
    // no counter changed.
    for (const auto& folder : around)
        require_folder(index, folder);
    const bool ok = storage::index::repair_counters_around(index.db_path, around);
    line(ctx, ordered_json{{"ok", ok}}, ok ? "counters repaired" : "the repair failed (see the log)");
    ctx.out.flush();
    return ok ? 0 : 1;
}

int counters(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "fm counters command (check, rebuild, repair)");
    if (command == "check")
        return counters_check(ctx);
    if (command == "rebuild")
        return counters_rebuild(ctx);
    if (command == "repair")
        return counters_repair(ctx);
    throw UsageError("unknown fm counters command (check, rebuild, repair)");
}

int mkdir(const Context& ctx)
{
    ctx.cl.allow_only({"db", "parent"});
    ctx.max_words(3);
    const auto index = index_of(ctx);
    // The new folder goes under `--parent`, or under the root without it; a parent with no row is
    // refused before the folder is created.
    const FolderId parent = folder_option(ctx, index, "parent");
    const auto made = fm::create_folder(index, ctx.cl.word(2, "folder name"), parent);
    if (!made.ok())
        throw Failure("fm mkdir: " + made.error().message);
    // The text form is the bare id, ready to be passed to another command; the JSON form also says
    // whether the folder was created.
    return ctx.print(ordered_json{{"id", made->id.value}, {"created", made->created}},
                     made->id.value);
}

int rename_folder(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder"});
    ctx.max_words(3);
    const auto index = index_of(ctx);
    // Not mapped to the root: an empty id is looked up as it stands, so leaving the value empty
    // does not turn into a rename of the root.
    const FolderId folder{ctx.cl.required("folder")};
    require_folder(index, folder);
    const auto done = fm::rename_folder(index, folder, ctx.cl.word(2, "new name"));
    if (!done.ok())
        throw Failure("fm rename-folder: " + done.error().message);
    return ctx.print(ordered_json{{"ok", true}, {"name", *done}}, "folder renamed: " + *done);
}

int rename_file(const Context& ctx)
{
    ctx.cl.allow_only({"db", "message", "channel"});
    ctx.max_words(3);
    const auto index = index_of(ctx);
    // `--channel` may be left out here, in which case an empty channel is passed on; `rm` insists
    // on it for a single file.
    const auto done = fm::rename_file(
        index, ctx.cl.required("message"), ctx.cl.option("channel").value_or(""), ctx.cl.word(2, "new name"));
    if (!done.ok())
        throw Failure("fm rename-file: " + done.error().message);
    // An error throws above, while false means that no active file was renamed; that is printed as
    // a normal answer but exits 1.
    ctx.print(ordered_json{{"renamed", *done}}, *done ? "file renamed" : "no active file renamed");
    return *done ? 0 : 1;
}

int rm(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "message", "channel"});
    const auto index = index_of(ctx);
    // `--message` selects the single-file form, which needs `--channel` too and takes no further
    // words. Otherwise the command deals with folders, and `--folder` is required.
    if (const auto message = ctx.cl.option("message")) {
        ctx.max_words(2);
        const auto done = fm::delete_file(index, *message, ctx.cl.required("channel"));
        if (!done.ok())
            throw Failure("fm rm: " + done.error().message);
        ctx.print(ordered_json{{"deleted", *done}}, *done ? "file moved to the trash" : "no active file");
        return *done ? 0 : 1;
    }
    // The first folder is the option's value and the rest are the words after `fm rm`, hence index
    // 2: `fm rm --folder A B C` gives A, B and C.
    std::vector<std::string> folders{ctx.cl.required("folder")};
    for (std::size_t i = 2; i < ctx.cl.words().size(); ++i)
        folders.push_back(ctx.cl.words()[i]);
    // A single folder has its own call with a yes or no answer, and no exits 1. Several folders go
    // through the batch, which reports counts and takes its exit code from `print`.
    if (folders.size() == 1) {
        const auto done = fm::delete_folder_recursive(index, FolderId{folders.front()});
        if (!done.ok())
            throw Failure("fm rm: " + done.error().message);
        ctx.print(ordered_json{{"deleted", *done}}, *done ? "folder moved to the trash" : "no active folder");
        return *done ? 0 : 1;
    }
    const auto done = fm::delete_folders_recursive_batch(index, folders);
    if (!done.ok())
        throw Failure("fm rm: " + done.error().message);
    return ctx.print(ordered_json{{"requested", done->requested},
                                  {"deleted", done->deleted},
                                  {"deleted_ids", done->deleted_ids},
                                  {"folders_marked", done->folders_marked},
                                  {"files_marked", done->files_marked}},
                     "folders: " + std::to_string(done->folders_marked) +
                         "\nfiles: " + std::to_string(done->files_marked));
}

int mv(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "message", "channel", "to", "strategy"});
    ctx.max_words(2);
    const auto index = index_of(ctx);
    // An empty `--to` means the root, but the option itself must be present, so a move needs its
    // destination spelled out.
    const FolderId destination = fm::folder_or_root(FolderId{ctx.cl.required("to")});
    if (const auto message = ctx.cl.option("message")) {
        // A set's virtual id carries its own channel marker.
        const std::string channel = ctx.cl.option("channel").value_or(
            storage::is_virtual_message_id(*message) ? std::string("qvmulti") : ctx.cl.required("channel"));
        // The default strategy depends on what is moved: `allow` for a file here, `error` for a
        // folder below. Both are passed on as text, not checked in this function.
        const auto done =
            fm::move_file(index, *message, channel, destination, ctx.cl.option("strategy").value_or("allow"));
        if (!done.ok())
            throw Failure("fm mv: " + done.error().message);
        ctx.print(ordered_json{{"moved", *done}}, *done ? "file moved" : "file not moved");
        return *done ? 0 : 1;
    }
    const auto done = fm::move_folder(
        index, FolderId{ctx.cl.required("folder")}, destination, ctx.cl.option("strategy").value_or("error"));
    if (!done.ok())
        throw Failure("fm mv: " + done.error().message);
    return ctx.print(ordered_json{{"id", done->value}}, done->value);
}

int merge(const Context& ctx)
{
    ctx.cl.allow_only({"db", "from", "into", "series-rename"});
    ctx.max_words(2);
    const auto index = index_of(ctx);
    fm::MergeOptions options;
    options.rename_series_file_prefixes = ctx.cl.flag("series-rename");
    // Filled by the merge through the pointer and read only after the result is known to be ok. It
    // counts duplicate files deleted for good, which do not go to the trash.
    fm::MergeStats stats;
    const auto done = fm::merge_folder_into(
        index, FolderId{ctx.cl.required("from")}, FolderId{ctx.cl.required("into")}, options, &stats);
    if (!done.ok())
        throw Failure("fm merge: " + done.error().message);
    return ctx.print(ordered_json{{"id", done->value},
                                  {"hard_deleted_duplicate_files", stats.hard_deleted_duplicate_files},
                                  {"renamed_files", stats.renamed_files},
                                  {"renamed_name_collisions", stats.renamed_name_collisions}},
                     done->value);
}

/// --type and --preset as the page offers them (the first choice is the default); anything else is a bad
/// argument.
std::string choice_option(const Context& ctx, const char* name, const std::vector<std::string>& choices)
{
    // The list must not be empty, as its first entry is the default. The message names the first
    // and the last entry, which is complete for the lists of two used here; a longer list would
    // need another wording.
    const std::string given = ctx.cl.option(name).value_or(choices.front());
    if (std::find(choices.begin(), choices.end(), given) == choices.end())
        throw UsageError(std::string("--") + name + " takes " + choices.front() + " or " + choices.back());
    return given;
}

ordered_json action_json(const fm::organiser::LayoutAction& a)
{
    ordered_json j{{"kind", a.kind},
                   {"key", a.key},
                   {"merge_key", a.merge_key},
                   {"source", a.source},
                   {"original_name", a.original_name},
                   {"target_path", a.target_path},
                   {"title", a.title},
                   {"year", a.year},
                   {"season", a.season}};
    // A folder merge is described by its two folder ids, other actions by the levels of their
    // target path with a mark for those that exist already. A reader of the JSON should look at
    // `kind` before using either.
    if (a.kind == "folder_merge") {
        j["source_folder_id"] = a.source_folder_id;
        j["target_folder_id"] = a.target_folder_id;
    } else {
        ordered_json levels = ordered_json::array();
        for (const auto& level : a.existing_path)
            levels.push_back(ordered_json{{"name", level.name}, {"exists", level.exists}});
        j["existing_path"] = levels;
    }
    return j;
}

// `preview` and `apply` share folder, type and preset, so a key taken from a preview must be
// applied with the same three values to refer to the same plan.
int layout(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "fm layout command (preview, apply)");
    ctx.cl.allow_only({"db", "folder", "type", "preset", "keys"});
    const auto index = index_of(ctx);
    const FolderId folder{ctx.cl.required("folder")};
    // The check maps an empty id to the root, but the calls below receive the id as it was given.
    require_folder(index, fm::folder_or_root(folder));
    const std::string type = choice_option(ctx, "type", {"show", "movie"});
    const std::string preset = choice_option(ctx, "preset", {"classic", "deep"});
    if (command == "preview") {
        ctx.max_words(3);
        const auto preview = fm::organiser::preview_sort_for_emby_jellyfin(index, folder, type, preset);
        if (!preview.ok())
            throw Failure("fm layout preview: " + preview.error().message);
        // One line per action, with its key in the last text column; these keys are what `--keys`
        // takes.
        for (const auto& a : preview->actions)
            line(ctx,
                 action_json(a),
                 a.kind + "\t" + a.original_name + "\t-> " + a.target_path + "\t" + a.key);
        // The totals close the output as a line of their own, told apart in JSON by
        // `actions_count`, which the action lines do not have.
        line(ctx,
             ordered_json{{"actions_count", preview->actions_count},
                          {"file_actions_count", preview->file_actions_count},
                          {"folder_merge_actions_count", preview->folder_merge_actions_count},
                          {"child_folders_count", preview->child_folders_count},
                          {"merge_groups_count", preview->merge_groups_count}},
             "actions: " + std::to_string(preview->actions_count) +
                 " (file moves: " + std::to_string(preview->file_actions_count) +
                 ", folder merges: " + std::to_string(preview->folder_merge_actions_count) + ")");
        ctx.out.flush();
        return 0;
    }
    if (command != "apply")
        throw UsageError("unknown fm layout command (preview, apply)");
    // A set, so a key given twice counts once.
    std::set<std::string> keys;
    for (const auto& key : ctx.cl.option_values("keys"))
        keys.insert(key);
    // Words after `fm layout apply` are further keys, which is why the word limit of three is set
    // for `preview` alone.
    for (std::size_t i = 3; i < ctx.cl.words().size(); ++i)
        keys.insert(ctx.cl.words()[i]);
    // A `--keys` that brought no key is refused, so the job receives an empty set only when no key
    // was given in either form.
    if (ctx.cl.option("keys") && keys.empty())
        throw UsageError("--keys takes at least one key");
    ProgressCallback progress([](int percent, std::string_view text) { print_progress(percent, text); });
    fm::organiser::SortFilesEmbyThread job(index, folder, type, preset, keys);
    const auto applied = job.run(StopToken{}, progress);
    if (!applied.ok())
        throw Failure("fm layout apply: " + applied.error().message);
    // Actions whose files changed since they were planned are listed by key, and do not change the
    // exit code.
    std::string text = "applied: " + std::to_string(applied->applied);
    for (const auto& key : applied->changed_keys)
        text += "\nskipped, changed meanwhile: " + key;
    return ctx.print(
        ordered_json{{"applied", applied->applied}, {"changed_meanwhile", applied->changed_keys}}, text);
}

int empty_folders(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "delete"});
    ctx.max_words(2);
    const auto index = index_of(ctx);
    const FolderId parent = folder_option(ctx, index);
    // Deleting does not stop the report at a problem: the deleted ids are printed, the errors go
    // to standard error, and one error is enough for exit 1. Without the flag the same folder is
    // only listed.
    if (ctx.cl.flag("delete")) {
        const auto done = fm::delete_empty_folders(index, parent, fm::EmptyFolderSelection::all());
        for (const auto& id : done.deleted_ids)
            line(ctx, ordered_json{{"deleted", id}}, "deleted\t" + id);
        for (const auto& error : done.errors)
            std::cerr << "qvctl: " << error << "\n";
        ctx.out.flush();
        return done.errors.empty() ? 0 : 1;
    }
    const auto listed = fm::list_empty_folders(index, parent);
    if (!listed.ok())
        throw Failure("fm empty-folders: " + listed.error().message);
    for (const auto& f : *listed)
        line(ctx,
             ordered_json{{"id", f.id}, {"path", f.path}, {"empty_descendants", f.empty_descendants}},
             f.id + "\t" + f.path);
    ctx.out.flush();
    return 0;
}

int dupes(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "no-subfolders"});
    ctx.max_words(2);
    const auto index = index_of(ctx);
    const FolderId folder = required_folder(ctx, index);
    // The last argument asks for subfolders, so `--no-subfolders` is passed negated; without the
    // flag the whole subtree is searched.
    const auto found = fm::find_duplicates_under_folder(index, folder, !ctx.cl.flag("no-subfolders"));
    if (!found.ok())
        throw Failure("fm dupes: " + found.error().message);
    for (const auto& e : *found) {
        // Entries that are not exact duplicates are labelled `same_name`, so the first column
        // tells the two kinds apart.
        const char* kind = e.kind == fm::DuplicateEntry::Kind::duplicate ? "duplicate" : "same_name";
        line(ctx,
             ordered_json{{"kind", kind},
                          {"message_id", e.message_id},
                          {"channel_id", e.channel_id},
                          {"parent_id", e.parent_id},
                          {"file_name", e.file_name}},
             std::string(kind) + "\t" + e.message_id + "\t" + e.channel_id + "\t" + e.file_name);
    }
    ctx.out.flush();
    return 0;
}

int sort_ext(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder"});
    ctx.max_words(2);
    const auto index = index_of(ctx);
    const FolderId folder = required_folder(ctx, index);
    const auto moved = fm::sort_files_by_extension(index, folder);
    if (!moved.ok())
        throw Failure("fm sort-ext: " + moved.error().message);
    return ctx.print(ordered_json{{"moved", *moved}}, "moved: " + std::to_string(*moved));
}

/// A CH:MID word as a pair, or nothing.
std::optional<fm::FilePair> pair_word(const std::string& word)
{
    // Splits at the first colon, so a message id may hold colons itself: `12:qvmulti:ab` is
    // channel `12` and message `qvmulti:ab`. `12`, `:34` and `12:` give nothing, and the caller
    // words the error for its own command.
    const auto colon = word.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == word.size())
        return std::nullopt;
    return fm::FilePair{ChannelRef{word.substr(0, colon)}, MessageRef{word.substr(colon + 1)}};
}

// Written like a JSON array: no numbers give `[]`, and 1 and 3 give `[1, 3]`.
std::string numbers_text(const std::vector<std::int64_t>& numbers)
{
    std::string out = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i)
        out += (i ? ", " : "") + std::to_string(numbers[i]);
    return out + "]";
}

int integrity_cleanup(const Context& ctx, const fm::IndexRef& index)
{
    // --rowids N... --orphans CH:MID...: the first value follows its option, further words are sorted
    // by their form (a pair has a colon); row ids that are no whole number above 0 are ignored.
    std::vector<std::string> rowid_texts = ctx.cl.option_values("rowids");
    std::vector<fm::FilePair> pairs;
    // A value of `--orphans` must be a pair; a malformed one ends the command before the cleanup
    // runs.
    for (const auto& word : ctx.cl.option_values("orphans")) {
        const auto pair = pair_word(word);
        if (!pair)
            throw UsageError("fm integrity cleanup: --orphans takes CHANNEL:MESSAGE pairs");
        pairs.push_back(*pair);
    }
    // In `--rowids 5 7 --orphans 12:34 12:35` the options hold `5` and `12:34`, while `7` and
    // `12:35` arrive as plain words. The colon sends `7` to the row ids and `12:35` to the pairs,
    // whichever option they followed.
    for (std::size_t i = 3; i < ctx.cl.words().size(); ++i) {
        const auto& word = ctx.cl.words()[i];
        if (word.find(':') == std::string::npos) {
            rowid_texts.push_back(word);
        } else if (const auto pair = pair_word(word)) {
            pairs.push_back(*pair);
        } else {
            throw UsageError("fm integrity cleanup: --orphans takes CHANNEL:MESSAGE pairs");
        }
    }
    // Filtering happens after both sources are joined, so row ids from the option and from plain
    // words follow the same rule.
    std::vector<std::int64_t> rowids;
    for (const auto& text : rowid_texts)
        if (const auto id = fm::parse_integrity_rowid(text))
            rowids.push_back(*id);
    const auto done = fm::cleanup_multipart_integrity(index, rowids, pairs);
    if (!done.ok())
        throw Failure("fm integrity cleanup: " + done.error().message);
    // Requested, deleted and skipped rows are shown side by side, because a row that was asked for
    // may be left in place without the cleanup failing.
    return ctx.print(fm::to_json(*done),
                     "rows deleted: " + std::to_string(done->db_duplicate_rows_deleted) + " of " +
                         std::to_string(done->db_duplicate_rows_requested) + " (skipped " +
                         std::to_string(done->db_duplicate_rows_skipped()) +
                         ")\norphan parts trashed: " + std::to_string(done->orphan_parts_marked_deleted) +
                         " of " + std::to_string(done->orphan_parts_requested));
}

int integrity(const Context& ctx)
{
    const auto index = index_of(ctx);
    // A third word can only be `cleanup`; without one the command scans. The option lists are
    // checked separately, so a scan refuses `--rowids` and a cleanup refuses `--folder`.
    if (ctx.cl.words().size() > 2) {
        if (ctx.cl.words()[2] != "cleanup")
            throw UsageError("unknown fm integrity command (cleanup)");
        ctx.cl.allow_only({"db", "rowids", "orphans"});
        return integrity_cleanup(ctx, index);
    }
    ctx.cl.allow_only({"db", "folder", "no-subfolders"});
    const FolderId folder = required_folder(ctx, index);
    const auto report = fm::scan_multipart_integrity(index, folder, !ctx.cl.flag("no-subfolders"));
    if (!report.ok())
        throw Failure("fm integrity: " + report.error().message);
    // The text is a header, one line per finding and a closing count. The first column names the
    // kind: `set` for an incomplete or repeated group, `copies` for rows of the same message,
    // `orphan` for a stray part. The discarded row ids and the orphans' pairs are the values
    // `cleanup` takes.
    std::string text = "groups: " + std::to_string(report->total_groups);
    for (const auto& issue : report->issues)
        text += "\nset\t" + issue.reason + "\t" + issue.folder_path + "\t" + issue.base_name + "\tmissing " +
                numbers_text(issue.missing_indexes) + "\trepeated " + numbers_text(issue.duplicate_indexes);
    for (const auto& ref : report->exact_duplicate_refs)
        text += "\ncopies\t" + ref.channel_id + ":" + ref.message_id + "\tcount " +
                std::to_string(ref.count) + "\tkeep " + std::to_string(ref.keep.rowid) + "\tdiscard " +
                numbers_text(ref.discard_rowids);
    for (const auto& orphan : report->orphan_parts)
        text += "\norphan\t" + orphan.reason + "\t" + orphan.part.channel_id + ":" + orphan.part.message_id +
                "\t" + orphan.part.file_name;
    text += "\nproblems: " + std::to_string(report->problem_count());
    return ctx.print(fm::to_json(*report), text);
}

int restore_tree(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "phone"});
    ctx.max_words(2);
    const auto index = index_of(ctx);
    const FolderId folder = required_folder(ctx, index);
    const auto phone = ctx.cl.option("phone");
    // Both branches give the same kind of result, so the report below is shared; `--phone` selects
    // the restore that works with an account instead of the one from the paths in the index.
    const auto done =
        phone ? restore_tree_with_account(*phone, index, folder) : fm::restore_tree_from_paths(index, folder);
    if (!done.ok())
        throw Failure("fm restore-tree: " + done.error().message);
    std::string text =
        std::string("ok: ") + (done->ok ? "true" : "false") + "\nmoved: " + std::to_string(done->moved) +
        "\nskipped: " + std::to_string(done->skipped) + "\ntotal: " + std::to_string(done->total) +
        "\ncanceled: " + (done->canceled ? "true" : "false");
    // The reason line is added only when the run gives one. A result with `ok` false is still
    // printed as an answer, and the exit code comes from `print`.
    if (done->reason)
        text += "\nreason: " + *done->reason;
    return ctx.print(fm::to_json(*done), text);
}

int trash(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "fm trash command (mark, empty)");
    ctx.cl.allow_only({"db"});
    const auto index = index_of(ctx);
    if (command == "mark") {
        // The words are all parsed before the first file is marked, so one malformed pair leaves
        // the index unchanged.
        std::vector<fm::FilePair> pairs;
        for (std::size_t i = 3; i < ctx.cl.words().size(); ++i) {
            const auto pair = pair_word(ctx.cl.words()[i]);
            if (!pair)
                throw UsageError("fm trash mark takes CHANNEL:MESSAGE pairs");
            pairs.push_back(*pair);
        }
        // `fm trash mark` with no pair is refused instead of reporting that 0 files were marked.
        if (pairs.empty())
            throw UsageError("fm trash mark takes CHANNEL:MESSAGE pairs");
        const auto done = fm::mark_files_deleted(index, pairs);
        if (!done.ok())
            throw Failure("fm trash mark: " + done.error().message);
        return ctx.print(ordered_json{{"marked", *done}}, "marked: " + std::to_string(*done));
    }
    if (command == "empty") {
        ctx.max_words(3);
        // Built from the path and the keys of the same index reference, so the store works on the
        // database chosen by the options.
        auto store = storage::index::TrashStore(index.db_path, index.keys);
        const auto done = store.empty_trash();
        if (!done.ok())
            throw Failure("fm trash empty: " + done.error().message);
        return ctx.print(
            ordered_json{{"files", done->files}, {"folders", done->folders}, {"moved_out", done->moved_out}},
            "files: " + std::to_string(done->files) + "\nfolders: " + std::to_string(done->folders) +
                "\nmoved out: " + std::to_string(done->moved_out));
    }
    throw UsageError("unknown fm trash command (mark, empty)");
}

/// The --folder ids and --item CHANNEL:MESSAGE pairs of paste and restore, in the order given (folders
/// first); a command given neither is a bad argument.
std::vector<fm::CutItem> picked_items(const Context& ctx, const char* command)
{
    // Folders are added in one loop and files in a second, so the order between the two options is
    // lost: `--item 1:2 --folder A` gives A first. Within one option the order is kept.
    std::vector<fm::CutItem> items;
    for (const auto& id : ctx.cl.option_values("folder"))
        items.push_back({fm::CutItem::Kind::folder, id, {}, {}});
    for (const auto& word : ctx.cl.option_values("item")) {
        const auto pair = pair_word(word);
        if (!pair)
            throw UsageError(std::string("fm ") + command + ": --item takes CHANNEL:MESSAGE");
        // The item takes the message id first and the channel second, the reverse of the word on
        // the command line.
        items.push_back({fm::CutItem::Kind::file, pair->message_id.value, pair->channel_id.value, {}});
    }
    if (items.empty())
        throw UsageError(std::string("fm ") + command + ": give --folder ID or --item CHANNEL:MESSAGE");
    return items;
}

int paste(const Context& ctx)
{
    ctx.cl.allow_only({"db", "to", "strategy", "folder", "item"});
    ctx.max_words(2);
    const std::string strategy = ctx.cl.option("strategy").value_or("error");
    // The strategy is plain text further down, so the name is checked here, before the database is
    // opened.
    if (strategy != "error" && strategy != "skip" && strategy != "rename" && strategy != "merge")
        throw UsageError("--strategy takes error, skip, rename or merge");
    const auto index = index_of(ctx);
    const FolderId destination = folder_option(ctx, index, "to");
    const auto items = picked_items(ctx, "paste");
    const auto result = fm::run_cut_paste(index, items, destination, strategy, StopToken{}, {});
    std::string text = "status: " + result.status + "\nmoved: " + std::to_string(result.moved) +
                       "\nfolders: " + std::to_string(result.folders) + "\nfiles: " + std::to_string(result.files) +
                       "\nskipped: " + std::to_string(result.skipped);
    for (const auto& error : result.errors)
        text += "\nerror: " + shown(error);
    // The counts and errors are printed whatever the status. Exit 1 stands for the status
    // `failed`, so a run that lists errors under another status exits 0.
    ctx.print(result.to_json(), text);
    return result.status == "failed" ? 1 : 0;
}

int restore(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "item"});
    ctx.max_words(2);
    const auto index = index_of(ctx);
    std::vector<fm::FilePair> files;
    std::vector<FolderId> folders;
    // The store takes files and folders as separate lists, so the picked items are split by kind.
    // Folder ids are checked for a row on the way, before anything is restored.
    for (const auto& item : picked_items(ctx, "restore")) {
        if (item.kind == fm::CutItem::Kind::folder) {
            require_folder(index, FolderId{item.id});
            folders.push_back(FolderId{item.id});
        } else {
            files.push_back(fm::FilePair{ChannelRef{item.channel_id}, MessageRef{item.id}});
        }
    }
    auto store = storage::index::TrashStore(index.db_path, index.keys);
    const auto restored = checked(store.restore_items_counted(files, folders), "fm restore");
    // One restored file or folder is enough for success; a run that restored nothing says so and
    // exits 1.
    const bool any = restored.files > 0 || restored.folders > 0;
    ctx.print(ordered_json{{"restored_files", restored.files}, {"restored_folders", restored.folders}},
              any ? "restored files: " + std::to_string(restored.files) +
                        "\nrestored folders: " + std::to_string(restored.folders)
                  : std::string("nothing in the trash to restore"));
    return any ? 0 : 1;
}

/// The index with the keys of the settings; an unusable key ends the command before anything changes.
fm::IndexRef checked_index_of(const Context& ctx, const std::string& command)
{
    // Used by `delete-db` and `delete-permanent`, which cannot be undone through the trash. The
    // value is moved out of the result only after the check, as a failed result has none.
    auto keys = channels::bulk::checked_identifier_keys();
    if (!keys.ok())
        throw Failure("fm " + command + ": " + keys.error().message);
    return fm::IndexRef{db_path(ctx), std::move(keys).value()};
}

int delete_db(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "item"});
    ctx.max_words(2);
    // The items are parsed before the index is set up, so a malformed pair is reported first.
    const auto items = picked_items(ctx, "delete-db");
    const auto index = checked_index_of(ctx, "delete-db");
    const auto done = fm::delete_from_database(index, items);
    // Success and failure share one report: the JSON has the same four keys either way, and the
    // exit code follows `ok`.
    std::string text = done.ok ? "File rimossi dal DB: " + std::to_string(done.deleted_files) +
                                     "\nCartelle rimosse dal DB: " + std::to_string(done.deleted_folders)
                               : "error: " + done.error;
    ctx.print(ordered_json{{"ok", done.ok},
                           {"deleted_files", done.deleted_files},
                           {"deleted_folders", done.deleted_folders},
                           {"error", done.error}},
              text);
    return done.ok ? 0 : 1;
}

/// Prepare, delete on Telegram and finalise, as the page's permanent delete runs them.
int delete_permanent(const Context& ctx)
{
    ctx.cl.allow_only({"db", "phone", "folder", "item"});
    ctx.max_words(2);
    // Required before the selection is prepared, so leaving out the account stops the command with
    // nothing changed.
    const std::string phone = ctx.cl.required("phone");
    const auto items = picked_items(ctx, "delete-permanent");
    const auto index = checked_index_of(ctx, "delete-permanent");
    fm::PrepareSink sink;
    // The log lines go to standard error as they come, which keeps the result on standard output
    // readable as a single JSON value.
    sink.log = [](const std::string& line) { std::cerr << line << std::endl; };
    const auto prepared = fm::prepare_permanent_delete(index, items, StopToken{}, sink);
    channels::DeleteRunResult run;
    fm::FolderFinalisation finalised;
    // Nothing is deleted on Telegram unless the preparation is both ok and `done`. Otherwise `run`
    // and `finalised` keep their initial values and the report is built from them.
    if (prepared.ok && prepared.status == "done") {
        // A selection without messages to delete skips the account run and leaves `run` as it was
        // constructed.
        if (!prepared.jobs.empty())
            run = delete_jobs_on_account(phone, index, prepared.jobs);
        // The order protects the index: messages go first, and a failed or stopped run skips the
        // finalising step. After other runs the folder ids are passed only if status and failure
        // count permit it; if not, the list is empty and the folders keep their rows.
        if (run.status != "failed" && run.status != "stopped")
            finalised = fm::finalize_permanent_delete(
                index, fm::telegram_delete_can_finalize_folders(run.status, run.failed) ? prepared.folder_ids
                                                                                        : std::vector<std::string>{});
    }
    const std::string finish = fm::permanent_delete_finish_text(prepared, run.status, run.failed, finalised);
    // A failed preparation overrides the status of the run, which did not start. The single
    // `error` is taken from the earliest step that failed: preparation, then finalising, then the
    // run itself.
    ordered_json out{{"status", prepared.ok ? run.status : std::string("failed")},
                     {"deleted", run.deleted},
                     {"already_missing", run.already_missing},
                     {"failed", run.failed},
                     {"deleted_folders", finalised.deleted_folders},
                     {"finish", finish},
                     {"error", !prepared.ok ? prepared.error : !finalised.ok ? finalised.error : run.error},
                     {"errors", run.errors}};
    ctx.print(out,
              finish + "\nMessaggi Telegram eliminati: " + std::to_string(run.deleted) +
                  "\nGià assenti su Telegram: " + std::to_string(run.already_missing) +
                  "\nErrori: " + std::to_string(run.failed) +
                  "\nCartelle rimosse dal DB: " + std::to_string(finalised.deleted_folders));
    // Success needs all four conditions, so one message that could not be deleted gives exit 1
    // even if the rest went through.
    return prepared.ok && finalised.ok && run.failed == 0 && run.status == "done" ? 0 : 1;
}

/// The information dialog's fields of a file (--message, --channel) or of a folder (--folder).
int info(const Context& ctx)
{
    ctx.cl.allow_only({"db", "message", "channel", "folder"});
    ctx.max_words(2);
    const bool file_asked = ctx.cl.option("message").has_value() || ctx.cl.option("channel").has_value();
    // Equal values mean that both kinds were asked for or neither was. `--channel` alone counts as
    // a file, passes here and is then refused by the required `--message`.
    if (file_asked == ctx.cl.option("folder").has_value())
        throw UsageError("give --message M --channel C, or --folder ID");
    const auto index = index_of(ctx);
    // A result has to start as something; this error is replaced in both branches before it is
    // read.
    Result<fm::InfoDialogContent> read = Error{ErrorCode::unknown, ""};
    if (file_asked) {
        const fm::FileItemRef item{ctx.cl.required("message"), ctx.cl.required("channel"), ""};
        // The callback looks up channel titles in the same database and holds `index` by
        // reference, so `index` must outlive its use.
        read = fm::read_file_info(
            index, item, std::string(fm::ROOT_FOLDER_ID), [&index](const std::string& bare) {
                return identities::channel_title_from_cache(index.db_path, bare);
            });
    } else {
        const FolderId folder = fm::folder_or_root(FolderId{*ctx.cl.option("folder")});
        require_folder(index, folder);
        read = fm::read_folder_info(index, folder, "");
    }
    if (!read.ok())
        throw Failure("fm info: " + read.error().message);
    ordered_json fields = ordered_json::array();
    std::string text = read->title + "\n" + read->subtitle;
    for (const auto& field : read->fields) {
        fields.push_back(ordered_json{{"label", field.label}, {"value", field.value}});
        // The dash for an empty value belongs to the text form; the JSON keeps the empty string.
        text += "\n" + field.label + ": " + shown(field.value.empty() ? "-" : field.value);
    }
    // Sections, the window title and the copy text appear in the JSON only.
    ordered_json sections = ordered_json::array();
    for (const auto& section : read->sections)
        sections.push_back(ordered_json{{"title", section.title}, {"text", section.text}});
    line(ctx,
         ordered_json{{"window_title", read->window_title},
                      {"title", read->title},
                      {"subtitle", read->subtitle},
                      {"fields", fields},
                      {"sections", sections},
                      {"copy_text", read->copy_text}},
         text);
    return 0;
}

} // namespace

// The command is word 1, so the functions called here read their own arguments from word 2 on, and
// each checks its own options and word count. The two lists of names are plain text, not derived
// from the branches: a new command needs its branch and an entry in both.
int run_fm(const Context& ctx)
{
    const auto& command = ctx.cl.word(1,
                                      "fm command (init, info, ls, search, fts, path, stats, counters, mkdir, "
                                      "rename-folder, rename-file, rm, mv, merge, layout, empty-folders, "
                                      "dupes, sort-ext, integrity, restore-tree, trash, paste, restore, "
                                      "media-rename, bulk-rename, collect-send)");
    if (command == "collect-send")
        return run_fm_collect_send(ctx);
    if (command == "init")
        return init(ctx);
    if (command == "info")
        return info(ctx);
    if (command == "ls")
        return ls(ctx);
    if (command == "search")
        return search(ctx);
    if (command == "fts")
        return fts(ctx);
    if (command == "path")
        return path(ctx);
    if (command == "stats")
        return stats(ctx);
    if (command == "counters")
        return counters(ctx);
    if (command == "mkdir")
        return mkdir(ctx);
    if (command == "rename-folder")
        return rename_folder(ctx);
    if (command == "rename-file")
        return rename_file(ctx);
    if (command == "rm")
        return rm(ctx);
    if (command == "mv")
        return mv(ctx);
    if (command == "merge")
        return merge(ctx);
    if (command == "layout")
        return layout(ctx);
    if (command == "empty-folders")
        return empty_folders(ctx);
    if (command == "dupes")
        return dupes(ctx);
    if (command == "sort-ext")
        return sort_ext(ctx);
    if (command == "integrity")
        return integrity(ctx);
    if (command == "restore-tree")
        return restore_tree(ctx);
    if (command == "trash")
        return trash(ctx);
    if (command == "paste")
        return paste(ctx);
    if (command == "restore")
        return restore(ctx);
    if (command == "delete-db")
        return delete_db(ctx);
    if (command == "delete-permanent")
        return delete_permanent(ctx);
    if (command == "media-rename")
        return run_fm_media_rename(ctx);
    if (command == "bulk-rename")
        return run_fm_bulk_rename(ctx);
    throw UsageError(
        "unknown fm command (init, info, ls, search, fts, path, stats, counters, mkdir, rename-folder, "
        "rename-file, rm, mv, merge, layout, empty-folders, dupes, sort-ext, integrity, "
        "restore-tree, trash, paste, restore, delete-db, delete-permanent, media-rename, bulk-rename, collect-send)");
}

} // namespace qv::qvctl
