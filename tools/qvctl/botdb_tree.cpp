// qvctl botdb tree ..., browse, contents, parts, search, files, catalog ...: the folders the bot offers,
// what it reads of them and the snapshot and records of their catalogue pages.

#include "bot/library/browse.h"
#include "bot/library/catalog_snapshot.h"
#include "bot/ports/null_bot_services.h"
#include "botdb_commands.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/catalog_records.h"

namespace qv::qvctl::botdb {

namespace {

namespace bot = storage::bot;
namespace lib = qv::bot::library;
using nlohmann::ordered_json;

/// The value, or the store's own text for a refused input (exit 1); other failures name the command.
template <class T> T answered(Result<T> result, const std::string& what)
{
    // Both kinds of failure leave by a throw, so the code below runs only with a good result. With
    // the name "tree ls", an error of another code reads "tree ls: " and then the store's message.
    if (!result.ok()) {
        const auto code = result.error().code;
        if (code == ErrorCode::invalid_argument || code == ErrorCode::not_found)
            throw Failure(result.error().message);
        throw Failure(what + ": " + result.error().message);
    }
    // For T = void this return is dropped at compile time, so a call whose result carries no value
    // can go through the same check as one that gives something back.
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

// Splits at each comma and keeps empty pieces, without trimming: "4,7" gives "4" and "7", "4,,7"
// gives "4", "" and "7", and an empty text gives one empty piece. The list therefore has at least
// one item, and the store is the one to judge empty ids.
std::vector<std::string> comma_list(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    // The bound includes size() because a comma at the end leaves at there. For "4," the second
    // pass starts at 2, finds no comma and adds the empty last piece; with < that piece would be
    // lost, and an empty text would give no piece at all.
    while (at <= text.size()) {
        const auto comma = text.find(',', at);
        // A count of npos takes the rest of the text, while comma - at stops just before the
        // comma. For "ab,c" the first pass has at 0 and comma 2 and takes "ab"; the next starts at
        // 3 and takes "c".
        out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return out;
}

// Callers build both forms and the mode picks one: compact JSON on one line, or the plain text.
// The text gets its line end here, so it should come without one, and an empty text still prints a
// blank line. The 0 returned serves as the command's exit status.
int print_value(const Context& ctx, const ordered_json& value, const std::string& text)
{
    if (ctx.json)
        ctx.out << value.dump() << std::endl;
    else
        ctx.out << text << std::endl;
    return 0;
}

// The key shows up in JSON only: three moved nodes print {"moved":3} with --json and a bare 3
// without it.
int count_line(const Context& ctx, const char* key, std::int64_t value)
{
    return print_value(ctx, ordered_json{{key, value}}, std::to_string(value));
}

// For a command that has neither a record nor a count to show after its work, such as tree rm.
int done_line(const Context& ctx)
{
    return print_value(ctx, ordered_json{{"ok", true}}, "ok");
}

// Five columns split by tabs: id, parent, node type, display name, media type. An empty parent or
// media type is written as "-" so that the column stays visible; the other three go out as stored.
std::string record_line(const bot::BotFolderRecord& record)
{
    return record.id + "\t" + (record.bot_parent_id.empty() ? "-" : record.bot_parent_id) + "\t" +
           record.bot_node_type + "\t" + record.display_name + "\t" +
           (record.media_type.empty() ? "-" : record.media_type);
}

int print_records(const Context& ctx, const std::vector<bot::BotFolderRecord>& records)
{
    auto list = ordered_json::array();
    std::string text;
    for (const auto& record : records) {
        list.push_back(bot::to_json(record));
        // The line break goes before each line but the first, so the text ends without one and
        // print_value adds the last.
        text += (text.empty() ? "" : "\n") + record_line(record);
    }
    // An empty list prints nothing at all in text mode instead of a blank line, while JSON mode
    // still prints [].
    if (!ctx.json && text.empty())
        return 0;
    return print_value(ctx, list, text);
}

// An empty record is a normal answer here, not a failure: the text reads "none" and the status
// stays 0. JSON mode prints whatever to_json makes of the empty record.
int print_record(const Context& ctx, const bot::BotFolderRecord& record)
{
    return print_value(ctx, bot::to_json(record), record.empty() ? std::string("none") : record_line(record));
}

// The leading F marks a file line, since browse and contents print these below the D lines of
// folders_text in one listing. The columns after it are message id, file name and channel id.
std::string files_text(const std::vector<lib::FileRow>& files)
{
    std::string text;
    for (const auto& file : files)
        text += (text.empty() ? "" : "\n") +
                ("F\t" + file.message_id + "\t" + file.file_name + "\t" + file.channel_id);
    return text;
}

std::string folders_text(const std::vector<lib::FolderPair>& folders)
{
    std::string text;
    for (const auto& [id, name] : folders)
        text += (text.empty() ? "" : "\n") + ("D\t" + id + "\t" + name);
    return text;
}

// Puts a line break only between two texts that both have content, so a listing with no folders or
// no files shows no blank line: joined("", "x") is "x".
std::string joined(const std::string& a, const std::string& b)
{
    return a.empty() ? b : b.empty() ? a : a + "\n" + b;
}

// Words count from 0: botdb, tree, the command, then its arguments from word 3. A limit of 3 words
// thus means no argument, and 4 means one. Each branch checks its options and word count before it
// calls the store, so keep that order when adding a command that writes.
int tree(const Context& ctx)
{
    const auto& command = ctx.cl.word(
        2,
        "botdb tree command (ls, all, add, rm, mkvirt, rename, mv, delete, impact, alias, preset, context)");
    if (command == "ls") {
        ctx.cl.allow_only({"parent"});
        ctx.max_words(3);
        // Without --parent the store is asked with an empty id, the same form a record without a
        // parent has in bot_parent_id.
        const auto children =
            answered(bot::get_bot_folder_children(ctx.cl.option("parent").value_or("")), "tree ls");
        auto list = ordered_json::array();
        std::string text;
        for (const auto& [id, name] : children) {
            list.push_back({{"id", id}, {"name", name}});
            text += (text.empty() ? "" : "\n") + id + "\t" + name;
        }
        if (!ctx.json && text.empty())
            return 0;
        return print_value(ctx, list, text);
    }
    if (command == "all") {
        ctx.cl.allow_only({});
        ctx.max_words(3);
        return print_records(ctx, answered(bot::get_all_bot_folder_records(), "tree all"));
    }
    if (command == "add") {
        ctx.cl.allow_only({"name", "alias", "type", "parent"});
        ctx.max_words(4);
        const auto name = ctx.cl.option("name");
        if (!name)
            throw UsageError("tree add needs --name N");
        // Options left out reach the store as empty strings. The preset command below differs:
        // there an absent option stays absent.
        answered(bot::add_folder(ctx.cl.word(3, "folder id"),
                                 *name,
                                 ctx.cl.option("alias").value_or(""),
                                 ctx.cl.option("type").value_or(""),
                                 ctx.cl.option("parent").value_or("")),
                 "tree add");
        // Reads the folder again after the write, so the output shows what the store now holds and
        // not what was typed. The preset, rename and alias commands do the same.
        return print_record(ctx,
                            answered(bot::get_bot_folder_record(ctx.cl.word(3, "folder id")), "tree add"));
    }
    if (command == "mkvirt") {
        ctx.cl.allow_only({"parent"});
        ctx.max_words(4);
        const auto made =
            answered(bot::create_virtual_folder(ctx.cl.word(3, "name"), ctx.cl.option("parent").value_or("")),
                     "tree mkvirt");
        // Text mode prints the new id alone, ready to be passed to a following command; JSON mode
        // carries the whole record.
        return print_value(ctx, bot::to_json(made), made.id);
    }
    if (command == "mv") {
        ctx.cl.allow_only({"to"});
        ctx.max_words(4);
        // The ids share one word, so "4,7" asks for two nodes in one call, and the number printed
        // is the one the store returns. Without --to the target is an empty id.
        return count_line(ctx,
                          "moved",
                          answered(bot::move_bot_folder_nodes(comma_list(ctx.cl.word(3, "node ids")),
                                                              ctx.cl.option("to").value_or("")),
                                   "tree mv"));
    }
    if (command == "impact") {
        ctx.cl.allow_only({});
        ctx.max_words(4);
        const auto impact = answered(
            bot::get_bot_folder_delete_impact(comma_list(ctx.cl.word(3, "node ids"))), "tree impact");
        std::string names;
        for (const auto& name : impact.names)
            names += (names.empty() ? "" : ", ") + name;
        // The text is one line, such as "total 3 virtual 1 monitored 2 names A, B, C". The names
        // come last because they may hold spaces themselves.
        return print_value(ctx,
                           bot::to_json(impact),
                           "total " + std::to_string(impact.total) + " virtual " +
                               std::to_string(impact.virtual_count) + " monitored " +
                               std::to_string(impact.monitored) + " names " + names);
    }
    if (command == "preset") {
        ctx.cl.allow_only({"alias", "type"});
        ctx.max_words(4);
        // Both options are passed as optionals, so the store can tell an option that was not given
        // from one given with an empty value. Adding value_or("") here would erase that
        // difference.
        answered(bot::set_folder_bot_settings(
                     ctx.cl.word(3, "folder id"), ctx.cl.option("alias"), ctx.cl.option("type")),
                 "tree preset");
        return print_record(ctx,
                            answered(bot::get_bot_folder_record(ctx.cl.word(3, "folder id")), "tree preset"));
    }
    // The commands below take no options, so one check serves them all. It also comes before the
    // unknown-command error, so a new command with options of its own belongs above this line.
    ctx.cl.allow_only({});
    if (command == "rm") {
        ctx.max_words(4);
        answered(bot::remove_folder(ctx.cl.word(3, "folder id")), "tree rm");
        return done_line(ctx);
    }
    if (command == "rename") {
        ctx.max_words(5);
        answered(bot::rename_bot_folder_node(ctx.cl.word(3, "node id"), ctx.cl.word(4, "name")),
                 "tree rename");
        return print_record(ctx,
                            answered(bot::get_bot_folder_record(ctx.cl.word(3, "node id")), "tree rename"));
    }
    // Unlike rm, which answers just "ok", this prints the number of deletions the store reports.
    if (command == "delete") {
        ctx.max_words(4);
        return count_line(
            ctx, "deleted", answered(bot::delete_bot_folder_node(ctx.cl.word(3, "node id")), "tree delete"));
    }
    if (command == "alias") {
        ctx.max_words(5);
        answered(bot::set_folder_alias(ctx.cl.word(3, "folder id"), ctx.cl.word(4, "alias")), "tree alias");
        return print_record(ctx,
                            answered(bot::get_bot_folder_record(ctx.cl.word(3, "folder id")), "tree alias"));
    }
    if (command == "context") {
        ctx.max_words(4);
        // A folder without such a context may come back as an empty record, which print_record
        // shows as "none".
        return print_record(
            ctx, answered(bot::get_monitored_folder_context(ctx.cl.word(3, "folder id")), "tree context"));
    }
    throw UsageError("unknown botdb tree command (ls, all, add, rm, mkvirt, rename, mv, delete, impact, "
                     "alias, preset, context)");
}

// Builds a full set of fields from the options alone and reads no earlier record. With only
// --items 40 it gives item_count 40, page_count 0, status "missing" and empty texts. The three
// times stay optional, so an absent time differs from an empty one.
bot::CatalogRecordFields catalog_fields(const Context& ctx)
{
    bot::CatalogRecordFields fields;
    fields.root_name = ctx.cl.option("name").value_or("");
    fields.signature = ctx.cl.option("signature").value_or("");
    fields.url = ctx.cl.option("url").value_or("");
    fields.item_count = ctx.cl.integer("items").value_or(0);
    fields.page_count = ctx.cl.integer("pages").value_or(0);
    fields.mode = ctx.cl.option("mode").value_or("");
    fields.status = ctx.cl.option("status").value_or("missing");
    fields.error = ctx.cl.option("error").value_or("");
    fields.generated_at = ctx.cl.option("generated");
    fields.checked_at = ctx.cl.option("checked");
    fields.next_retry_at = ctx.cl.option("retry");
    return fields;
}

} // namespace

int run_tree(const Context& ctx)
{
    return tree(ctx);
}

// Here the command is word 1, so arguments start at word 2. The names browse, contents, parts and
// files are tested and whatever else arrives is handled as search, so a caller must pass on only
// these five commands.
int run_browse(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "botdb command");
    if (command == "browse") {
        ctx.cl.allow_only({"offset", "limit"});
        ctx.max_words(3);
        const auto page =
            answered(lib::get_folder_browse_page(ctx.cl.word(2, "folder id"),
                                                 ctx.cl.integer("offset").value_or(0),
                                                 ctx.cl.integer("limit").value_or(lib::kDefaultPageLimit)),
                     "browse");
        // The line of totals is printed even when the page has no rows, so text output is never
        // empty here.
        return print_value(ctx,
                           lib::to_json(page),
                           joined(joined(folders_text(page.subfolders), files_text(page.files)),
                                  "total " + std::to_string(page.total) + " folders " +
                                      std::to_string(page.folder_count) + " files " +
                                      std::to_string(page.file_count)));
    }
    if (command == "contents") {
        ctx.cl.allow_only({});
        ctx.max_words(3);
        const auto contents = answered(lib::get_folder_contents(ctx.cl.word(2, "folder id")), "contents");
        return print_value(
            ctx, lib::to_json(contents), joined(folders_text(contents.folders), files_text(contents.files)));
    }
    if (command == "parts" || command == "files") {
        ctx.cl.allow_only({});
        // The two queries share this variable because both give file rows. The comma operator
        // checks the word count before the query runs: parts takes one argument, so 3 words, and
        // files takes two, so 4.
        const auto rows =
            command == "parts"
                ? (ctx.max_words(3),
                   answered(lib::get_multipart_file_parts(ctx.cl.word(2, "qvmulti id")), "parts"))
                : (ctx.max_words(4),
                   answered(lib::search_files(ctx.cl.word(2, "folder id"), ctx.cl.word(3, "text")), "files"));
        auto list = ordered_json::array();
        for (const auto& row : rows)
            list.push_back(lib::to_json(row));
        return print_value(ctx, list, files_text(rows));
    }
    // search ROOT TEXT [--limit N]
    ctx.cl.allow_only({"limit"});
    ctx.max_words(4);
    const auto results =
        answered(lib::search_content_folders(ctx.cl.word(2, "root folder id"),
                                             ctx.cl.word(3, "text"),
                                             ctx.cl.integer("limit").value_or(lib::kDefaultSearchLimit),
                                             qv::bot::bot_services().tmdb_cards),
                 "search");
    auto list = ordered_json::array();
    std::string text;
    for (const auto& result : results) {
        list.push_back(lib::to_json(result));
        // Columns are folder id, name, source, score and media type, with "-" for an empty media
        // type as in record_line.
        text += (text.empty() ? "" : "\n") + result.folder_id + "\t" + result.name + "\t" + result.source +
                "\t" + std::to_string(result.score) + "\t" +
                (result.media_type.empty() ? "-" : result.media_type);
    }
    return print_value(ctx, list, text);
}

// The id sits at word 3 for snapshot but at word 4 for record get and set, because record has an
// action word before it. Output goes through print_row, so it is JSON in both modes.
int run_catalog(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "botdb catalog command (snapshot, record)");
    if (command == "snapshot") {
        ctx.cl.allow_only({});
        ctx.max_words(4);
        const auto snapshot =
            answered(lib::get_folder_catalog_snapshot(ctx.cl.word(3, "folder id")), "catalog snapshot");
        return print_row(ctx, lib::to_json(snapshot));
    }
    if (command != "record")
        throw UsageError("unknown botdb catalog command (snapshot, record)");
    const auto& action = ctx.cl.word(3, "botdb catalog record command (get, set, list)");
    if (action == "list") {
        ctx.cl.allow_only({});
        ctx.max_words(4);
        auto list = ordered_json::array();
        // The rows come back by value and the loop keeps that temporary alive until it ends, so
        // each row can be moved into the list.
        for (auto& row : answered(bot::list_telegraph_catalog_records(), "catalog record list"))
            list.push_back(std::move(row));
        return print_row(ctx, list);
    }
    if (action == "get") {
        ctx.cl.allow_only({});
        ctx.max_words(5);
        return print_row(ctx,
                         answered(bot::get_telegraph_catalog_record(ctx.cl.word(4, "root folder id")),
                                  "catalog record get"));
    }
    if (action == "set") {
        // These names match the options catalog_fields reads, one for one. A new field has to be
        // added in both places, or its option is refused or goes unread.
        ctx.cl.allow_only({"name",
                           "signature",
                           "url",
                           "items",
                           "pages",
                           "mode",
                           "status",
                           "error",
                           "generated",
                           "checked",
                           "retry"});
        ctx.max_words(5);
        const auto& root = ctx.cl.word(4, "root folder id");
        answered(bot::upsert_telegraph_catalog_record(root, catalog_fields(ctx)), "catalog record set");
        // This second read reports as "catalog record get", so an error under that name after a
        // set means the write had already gone through.
        return print_row(ctx, answered(bot::get_telegraph_catalog_record(root), "catalog record get"));
    }
    throw UsageError("unknown botdb catalog record command (get, set, list)");
}

} // namespace qv::qvctl::botdb
