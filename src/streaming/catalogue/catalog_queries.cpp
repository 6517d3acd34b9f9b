/*
 * Answers the catalogue's folder listing and search requests from a read-only SQLite index. Both
 * first verify the token, which names the topmost folder it opens, then open the database, check
 * that the requested folder lies at or below that one, and load its record. Folders and files are
 * selected with one shared column list, joined by UNION ALL, and turned into JSON items by
 * position. Listing pages by sort name and id through a cursor, while search returns a single page
 * taken from the whole subtree. One CatalogDb serves each request and carries the schema's columns
 * and a path cache; exceptions inside either operation become a 500.
 */
#include "streaming/catalogue/catalog_queries.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "base/env.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/index/folder_tree.h"
#include "storage/index/index_names.h"
#include "storage/index/search_fts.h"
#include "storage/index/table_columns.h"
#include "storage/sqlite/connection.h"
#include "streaming/tokens/catalog_token.h"

namespace qv::streaming::catalogue {

namespace {

namespace table = storage::index::table;
namespace fc = storage::index::files_col;
namespace dc = storage::index::folders_col;
using ordered_json = nlohmann::ordered_json;
using storage::sqlite::column_text;

constexpr std::string_view kTelegramLinkHost = "https://t.me/";

auto logger()
{
    return qv::log::get("catalog");
}

CatalogReply refused(int status, std::string text)
{
    return CatalogReply{status, std::move(text), {}};
}

/// A stored number as JSON: integers as they are, whole reals as integers, anything else 0.
ordered_json number_of(const SQLite::Column& column)
{
    if (column.isInteger())
        return column.getInt64();
    if (column.isFloat()) {
        const double value = column.getDouble();
        // The cast drops any fraction, so 12.0 and 12.7 both come out as 12.
        return static_cast<std::int64_t>(value);
    }
    // SQLite types each value rather than the column, so a count or size may be stored as text.
    // Text that does not parse falls through to 0.
    if (column.isText()) {
        if (const auto parsed = parse_int_text(column.getString()))
            return *parsed;
    }
    // NULL ends here too, so a counter column that folder_column replaced with NULL reads as 0.
    return 0;
}

std::int64_t integer_of(const ordered_json& value)
{
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

// Trims the name and drops one leading '@', so " @films_bot " gives "films_bot", the form that the
// link path needs.
std::string bot_name(std::string_view bot)
{
    auto name = text::trim_unicode(bot);
    if (name.starts_with('@'))
        name.remove_prefix(1);
    return std::string(name);
}

/// Telegram's link to the bot that delivers the file; empty unless both ids read as integers.
std::string deep_link(const std::string& bot, const std::string& message_id, const std::string& channel_id)
{
    // The link is built from the parsed numbers, not from the stored text. Message 42 in channel
    // -1007 gives the start value f_42_-1007; if either id does not parse, or there is no bot
    // name, the file simply gets no link.
    const auto message = parse_int_text(message_id);
    const auto channel = parse_int_text(channel_id);
    if (bot.empty() || !message || !channel)
        return {};
    return std::string(kTelegramLinkHost) + bot + "?start=f_" + std::to_string(*message) + "_" +
           std::to_string(*channel);
}

/// The read-only connection of one request, and what its schema holds.
class CatalogDb final
{
public:
    explicit CatalogDb(std::unique_ptr<storage::sqlite::Database> db)
        : m_db(std::move(db))
        , m_folder_columns(storage::index::table_columns(*m_db, table::kFolders))
        , m_file_columns(storage::index::table_columns(*m_db, table::kFiles))
    {}

    storage::sqlite::Database& db() { return *m_db; }

    /// The first of the folder counter columns that exist, as an SQL expression (NULL when none).
    [[nodiscard]] std::string folder_column(std::string_view column) const
    {
        // The result refers to the alias f, so the query that uses it must name the folders table
        // f. Putting NULL in place of an absent column keeps the number and order of the selected
        // columns, on which the reads by position depend.
        return m_folder_columns.contains(column) ? "f." + std::string(column) : "NULL";
    }

    [[nodiscard]] std::string file_size_expression() const
    {
        // size_bytes is NOT NULL DEFAULT 0 and rows of other writers may leave it so: a 0 there says nothing.
        std::string out = "COALESCE(";
        // With size_bytes 0 and peso 700 the expression gives 700; with size_bytes 900 it gives
        // 900. The peso and 0 arguments are always present, so COALESCE has its minimum of two
        // even when the size_bytes column does not exist. The query must alias files as fi.
        if (m_file_columns.contains(fc::kSizeBytes))
            out += "NULLIF(fi.size_bytes, 0), ";
        return out + "fi.peso, 0)";
    }

    [[nodiscard]] bool has_search_index()
    {
        // Both tables must exist, because one search reads files and folders together. With just
        // one of them, the search falls back to the base tables for both halves.
        return storage::index::existing_objects(
                   *m_db, "table", {storage::index::kFilesSearchFts, storage::index::kFoldersSearchFts})
                   .size() == 2;
    }

    /// The folder's active row, or none.
    std::optional<std::pair<std::string, std::string>> active_parent(const std::string& id)
    {
        SQLite::Statement query(*m_db,
                                "SELECT parent_folders FROM folders WHERE id = ? AND status = 'active'");
        query.bind(1, id);
        if (!query.executeStep())
            return std::nullopt;
        return std::make_pair(id, column_text(query.getColumn(0)));
    }

    /// The folder's stored path, else (a folder made by hand keeps none) the one its names give.
    std::string path_of(const std::string& folder)
    {
        auto found = m_paths.find(folder);
        // The names are walked once per folder. A search that finds fifty files in one folder
        // without a stored path costs a single path_from_names call, and an empty answer is
        // remembered as well.
        if (found == m_paths.end())
            found = m_paths.emplace(folder, storage::index::path_from_names(*m_db, folder)).first;
        return found->second;
    }

    /// The folder record of an active folder, or null.
    ordered_json folder_record(const std::string& id)
    {
        SQLite::Statement query(
            *m_db,
            "SELECT f.id, COALESCE(f.name, ''), COALESCE(f.path, ''), f.parent_folders, " +
                folder_column(dc::kFilesActiveCount) + ", " + folder_column(dc::kFilesActiveBytes) + ", " +
                folder_column(dc::kChildFoldersActiveCount) + ", " +
                folder_column(dc::kSubtreeFilesActiveCount) + ", " +
                folder_column(dc::kSubtreeFilesActiveBytes) + ", " +
                folder_column(dc::kSubtreeFoldersActiveCount) +
                " FROM folders f WHERE f.id = ? AND f.status = 'active'");
        query.bind(1, id);
        // The JSON null returned for an absent or inactive folder is what authorise tests to
        // answer 404.
        if (!query.executeStep())
            return nullptr;
        ordered_json record;
        record["id"] = column_text(query.getColumn(0));
        record["name"] = column_text(query.getColumn(1));
        record["path"] = column_text(query.getColumn(2));
        if (record["path"].get_ref<const std::string&>().empty())
            record["path"] = path_of(id);
        // A NULL parent stays null in the JSON, distinct from a parent stored as empty text.
        record["parent_folders"] = query.getColumn(3).isNull()
                                       ? ordered_json(nullptr)
                                       : ordered_json(column_text(query.getColumn(3)));
        // These names match the SELECT by position, starting at column 4: "child_count" is index 2
        // and so reads column 6, the active child folders. Adding or moving a counter means
        // changing the SELECT, this list and the loop bound together.
        const char* counters[] = {"files_count",
                                  "files_bytes",
                                  "child_count",
                                  "subtree_files_count",
                                  "subtree_files_bytes",
                                  "subtree_folders_count"};
        for (int i = 0; i < 6; ++i)
            record[counters[i]] = number_of(query.getColumn(4 + i));
        return record;
    }

private:
    // Must stay the first member: the constructor reads both column sets through *m_db, and
    // members are initialised in the order of their declaration.
    std::unique_ptr<storage::sqlite::Database> m_db;
    // The transparent comparator std::less<> lets contains take a string_view without building a
    // string.
    std::set<std::string, std::less<>> m_folder_columns;
    std::set<std::string, std::less<>> m_file_columns;
    std::map<std::string, std::string> m_paths; // path_of's answers for this request
};

std::unique_ptr<CatalogDb> open_catalog_db(const std::filesystem::path& db_path)
{
    storage::sqlite::OpenOptions options;
    // A wrong path fails instead of leaving a new empty database behind.
    options.create = false;
    options.read_only = true;
    options.file_mode = std::nullopt;
    options.lock_wait_seconds = kCatalogLockWaitSeconds;
    auto db = storage::sqlite::open(db_path, options);
    // Thrown rather than returned as a reply: guarded catches it, logs the message and answers
    // 500.
    if (!db.ok())
        throw std::runtime_error(db.error().message);
    return std::make_unique<CatalogDb>(std::move(db).value());
}

/// The folder the request's token authorises, or the 403 of the failed check. Reads the bot
/// configuration (the key), never the index: a request with a bad token costs no database open.
std::variant<CatalogReply, std::string> token_root(const CatalogRequest& request, std::int64_t now_seconds)
{
    if (text::trim_unicode(request.token).empty())
        return refused(403, "Token catalogo mancante");
    const auto payload = tokens::verify_catalog_token(request.token, std::nullopt, now_seconds);
    if (!payload.ok())
        return refused(403, payload.error().message);
    // The "f" entry is the id of the folder that the token opens. An absent entry or one that is
    // not a string leaves root empty, which is refused below.
    const auto folder = payload->find("f");
    std::string root = folder != payload->end() && folder->is_string()
                           ? std::string(text::trim_unicode(folder->get_ref<const std::string&>()))
                           : std::string();
    // This only requires that both folders are given. Whether the requested one belongs under root
    // needs the index and is decided later, in assert_folder_allowed.
    if (root.empty() || text::trim_unicode(request.folder).empty())
        return refused(403, "Token catalogo non coerente");
    return root;
}

/// 403 unless `requested` lies at or below the token's folder among active folders (a trashed folder,
/// or one below it, is refused).
std::optional<CatalogReply>
assert_folder_allowed(CatalogDb& db, const std::string& root, const std::string& requested)
{
    // The token's own folder passes without a lookup, so its status is not looked at here. If it
    // is inactive, folder_record finds nothing and the answer is 404 instead of 403.
    if (requested == root)
        return std::nullopt;
    std::set<std::string> seen;
    std::string current = requested;
    // Climbs from the requested folder through its parents. With root A and the chain C, B, A, the
    // first lookup gives B and the second gives A, so C is allowed. The set of visited ids ends a
    // loop in the parent links, and the depth limit bounds the number of lookups.
    while (seen.size() < static_cast<std::size_t>(storage::index::kMaxFolderDepth) &&
           seen.insert(current).second) {
        const auto row = db.active_parent(current);
        // An inactive folder anywhere on the way up returns no row, so everything below it is
        // refused even if its own status is still active.
        if (!row)
            break;
        current = row->second;
        if (current == root)
            return std::nullopt;
    }
    return refused(403, "Cartella fuori dal catalogo autorizzato");
}

// Climbs the parents as assert_folder_allowed does, but records a step for each folder, the root
// included. It is called after that check, with a folder already known to be allowed.
ordered_json breadcrumb(CatalogDb& db, const std::string& root, const std::string& requested)
{
    std::vector<ordered_json> steps;
    std::set<std::string> seen;
    std::string current = requested;
    while (seen.insert(current).second &&
           seen.size() <= static_cast<std::size_t>(storage::index::kMaxFolderDepth)) {
        SQLite::Statement query(
            db.db(),
            "SELECT COALESCE(name, ''), parent_folders FROM folders WHERE id = ? AND status = 'active'");
        query.bind(1, current);
        if (!query.executeStep())
            break;
        std::string name = column_text(query.getColumn(0));
        // An unnamed folder gets a general label, since the crumb's text is its clickable link on
        // the page.
        steps.push_back(ordered_json{{"id", current}, {"name", name.empty() ? "Cartella" : name}});
        // Stopping at the token's folder keeps the names and ids of the folders above it out of
        // the reply.
        if (current == root)
            break;
        current = column_text(query.getColumn(1));
    }
    // The climb collects from the requested folder upwards, while the page prints from the root
    // down.
    std::reverse(steps.begin(), steps.end());
    return ordered_json(steps);
}

/// The SELECT list every row query shares, in this order: kind, id, name, sort name, path, size, files,
/// folders, ext, message id, channel id, date, and the folder whose names give the path when it is empty
/// (NULL: none wanted).
std::string folder_row_select(const CatalogDb& db, std::string_view path)
{
    // Both halves of a UNION ALL need the same columns in the same order, so a change here must be
    // repeated in file_row_select and read_rows. COALESCE skips NULL but not 0: subtree bytes NULL
    // and own bytes 300 give 300, while subtree bytes 0 stay 0. The path argument is pasted in as
    // SQL, so it must be a fixed expression and never text from a request.
    return "SELECT 'folder' AS kind, f.id AS id, COALESCE(f.name, '') AS name, LOWER(COALESCE(f.name, '')) "
           "AS "
           "sort_name, " +
           std::string(path) + " AS path, COALESCE(" + db.folder_column(dc::kSubtreeFilesActiveBytes) + ", " +
           db.folder_column(dc::kFilesActiveBytes) + ", 0) AS size_bytes, COALESCE(" +
           db.folder_column(dc::kSubtreeFilesActiveCount) + ", " + db.folder_column(dc::kFilesActiveCount) +
           ", 0) AS files_count, COALESCE(" + db.folder_column(dc::kSubtreeFoldersActiveCount) + ", " +
           db.folder_column(dc::kChildFoldersActiveCount) +
           ", 0) AS folders_count, '' AS ext, NULL AS message_id, NULL AS channel_id, '' AS date,"
           " f.id AS path_folder";
}

// A file's id joins message and channel, for instance "42:-1007", and breaks ties between equal
// names in the sort and in the cursor. Both path arguments are pasted in as SQL, as in
// folder_row_select. Passing "NULL" as path_folder makes read_rows leave an empty path empty.
std::string file_row_select(const CatalogDb& db, std::string_view path, std::string_view path_folder)
{
    return "SELECT 'file' AS kind, COALESCE(fi.message_id, '') || ':' || COALESCE(fi.channel_id, '') AS id, "
           "COALESCE(fi.file_name, '') AS name, LOWER(COALESCE(fi.file_name, '')) AS sort_name, " +
           std::string(path) + " AS path, " + db.file_size_expression() +
           " AS size_bytes, 1 AS files_count, 0 AS folders_count, COALESCE(fi.ext, '') AS ext, "
           "fi.message_id AS message_id, fi.channel_id AS channel_id, COALESCE(fi.date, '') AS date, " +
           std::string(path_folder) + " AS path_folder";
}

struct Row
{
    ordered_json item;
    // Kept beside the item because the cursor needs it and the reply does not carry it.
    std::string sort_name;
};

// Reads columns by their position in the shared SELECT list, so it works for any query built from
// folder_row_select and file_row_select. The query must already have its values bound.
std::vector<Row> read_rows(SQLite::Statement& query, const std::string& bot, CatalogDb& db)
{
    std::vector<Row> rows;
    while (query.executeStep()) {
        const std::string kind = column_text(query.getColumn(0));
        const bool file = kind == "file";
        const std::string name = column_text(query.getColumn(2));
        const std::string message = column_text(query.getColumn(9));
        const std::string channel = column_text(query.getColumn(10));
        ordered_json item;
        item["kind"] = kind;
        item["id"] = column_text(query.getColumn(1));
        item["name"] = name;
        item["icon"] = file ? catalog_file_icon(name) : std::string("\U0001F4C1");
        item["path"] = column_text(query.getColumn(4));
        // Column 12 names the folder whose path is wanted. Files in a plain listing have NULL
        // there and keep an empty path, which the page then does not print.
        if (item["path"].get_ref<const std::string&>().empty() && !query.getColumn(12).isNull())
            item["path"] = db.path_of(column_text(query.getColumn(12)));
        item["size_bytes"] = number_of(query.getColumn(5));
        item["files_count"] = number_of(query.getColumn(6));
        item["folders_count"] = number_of(query.getColumn(7));
        item["ext"] = column_text(query.getColumn(8));
        // Ids are sent as strings, so one beyond 2^53 would reach JavaScript without rounding.
        // Folders have neither id and send null.
        item["message_id"] = file ? ordered_json(message) : ordered_json(nullptr);
        item["channel_id"] = file ? ordered_json(channel) : ordered_json(nullptr);
        item["date"] = column_text(query.getColumn(11));
        item["deep_link"] = file ? deep_link(bot, message, channel) : std::string();
        rows.push_back(Row{std::move(item), column_text(query.getColumn(3))});
    }
    return rows;
}

// Moves the items out of the rows, so anything still needed from them, such as the cursor, must be
// read before this call. Starting from an array makes an empty result [] and not null.
ordered_json items_of(std::vector<Row>& rows, std::size_t count)
{
    ordered_json items = ordered_json::array();
    for (std::size_t i = 0; i < std::min(count, rows.size()); ++i)
        items.push_back(std::move(rows[i].item));
    return items;
}

/// A request whose token allows its folder, an active one: its connection and the folder's record.
struct Authorised
{
    // Statements prepared on this connection must be gone before it closes. Both operations
    // declare their statement after the Authorised value, so it is destroyed first.
    std::unique_ptr<CatalogDb> db;
    std::string root;
    std::string folder;
    ordered_json record;
};

/// The token is checked before the index is opened.
std::variant<CatalogReply, Authorised>
authorise(const CatalogRequest& request, const std::filesystem::path& db_path, const std::string& root)
{
    Authorised out;
    out.root = root;
    out.folder = std::string(text::trim_unicode(request.folder));
    out.db = open_catalog_db(db_path);
    // The access check comes before the record is read, so a folder outside the token's reach gets
    // the same 403 whether or not it exists.
    if (auto refusal = assert_folder_allowed(*out.db, out.root, out.folder))
        return *refusal;
    out.record = out.db->folder_record(out.folder);
    // Any other folder was just found active on the way up, so this 404 mainly concerns the
    // token's own folder.
    if (out.record.is_null())
        return refused(404, "Cartella non trovata");
    return out;
}

// Takes the record out of open, so the stats that derive from it must be computed before the call.
// The breadcrumb needs just the connection and the two folder ids.
CatalogReply answer(Authorised& open, ordered_json stats, ordered_json items, std::string next_cursor)
{
    CatalogReply reply;
    reply.body["folder"] = std::move(open.record);
    reply.body["breadcrumb"] = breadcrumb(*open.db, open.root, open.folder);
    reply.body["stats"] = std::move(stats);
    reply.body["items"] = std::move(items);
    reply.body["next_cursor"] = std::move(next_cursor);
    return reply;
}

// Refusals are ordinary return values and pass through unchanged; a thrown std::exception is
// logged and becomes a 500 with empty text, so database messages stay in the log.
template <class Body> CatalogReply guarded(std::string_view what, Body&& body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        logger()->warn("{} fallita: {}", what, e.what());
        return refused(500, {});
    }
}

} // namespace

// Absent or unreadable text gives the default, and numbers are pulled into range: "0" and "-5"
// both give 1. The lower bound matters to the listing, which reads the row at index limit - 1.
std::int64_t catalog_limit(const std::optional<std::string>& text)
{
    const auto value = text ? parse_int_text(*text) : std::nullopt;
    return std::clamp(value.value_or(DEFAULT_LIMIT), std::int64_t{1}, MAX_LIMIT);
}

std::string catalog_file_icon(std::string_view file_name)
{
    // The last dot decides and case is ignored: "Film.2020.MKV" is looked up as "mkv". A name
    // without a dot, or ending in one, has an empty extension, matches no list and gets the
    // general parcel icon.
    const auto dot = file_name.rfind('.');
    const std::string ext =
        dot == std::string_view::npos ? std::string() : text::to_lower(file_name.substr(dot + 1));
    const auto in = [&ext](std::initializer_list<std::string_view> list) {
        return std::find(list.begin(), list.end(), ext) != list.end();
    };
    if (in({"avi", "m4v", "mkv", "mov", "mp4", "wmv", "webm"}))
        return "\U0001F3AC";
    if (in({"aac", "m4a", "m4b", "mp3", "ogg", "wav", "flac", "opus"}))
        return "\U0001F3B5";
    if (in({"gif", "jpg", "png", "jpeg", "webp"}))
        return "\U0001F5BC\uFE0F";
    if (in({"azw", "pdf", "txt", "azw3", "epub", "mobi"}))
        return "\U0001F4C4";
    return "\U0001F4E6";
}

// Checks that a folder is given and that the token verifies, without opening the index or
// comparing the two; the listing and search requests do that. A default CatalogReply means that
// access is granted.
CatalogReply check_page_access(const CatalogRequest& request, std::int64_t now_seconds)
{
    if (text::trim_unicode(request.folder).empty())
        return refused(400, "Cartella mancante");
    if (text::trim_unicode(request.token).empty())
        return refused(403, "Token catalogo mancante");
    const auto payload = tokens::verify_catalog_token(request.token, std::nullopt, now_seconds);
    if (!payload.ok())
        return refused(403, payload.error().message);
    return CatalogReply{};
}

CatalogReply list_catalog_folder(const CatalogRequest& request,
                                 const std::filesystem::path& db_path,
                                 std::int64_t now_seconds)
{
    return guarded("Lettura catalogo", [&]() -> CatalogReply {
        const auto root = token_root(request, now_seconds);
        if (const auto* refusal = std::get_if<CatalogReply>(&root))
            return *refusal;
        // Decoded before the index is opened, so a malformed cursor is answered with 400 at no
        // database cost.
        const auto cursor = tokens::decode_catalog_cursor(request.cursor);
        if (!cursor.ok()) {
            logger()->info("Cursore catalogo non valido: {}", cursor.error().message);
            return refused(400, "Cursore catalogo non valido");
        }
        auto opened = authorise(request, db_path, std::get<std::string>(root));
        if (auto* refusal = std::get_if<CatalogReply>(&opened))
            return *refusal;
        auto& open = std::get<Authorised>(opened);
        auto& db = open.db;
        const std::string& folder = open.folder;
        auto& record = open.record;
        const std::int64_t limit = catalog_limit(request.limit);
        // An empty cursor means the first page. Either field alone is enough, since an unnamed
        // item has an empty name but still has an id.
        const bool paged = cursor->has_value() && (!(*cursor)->name.empty() || !(*cursor)->id.empty());
        // Resumes after the last row seen instead of counting an offset: after ("alfa", "42:-7")
        // come other rows named "alfa" with a greater id, then later names. The WHERE and the
        // ORDER BY must agree on the order, or pages would skip or repeat rows; sort_name is
        // already lowercased, so NOCASE does not reorder it.
        SQLite::Statement query(db->db(),
                                "SELECT * FROM (" + folder_row_select(*db, "COALESCE(f.path, '')") +
                                    " FROM folders f WHERE f.parent_folders = ?1 AND f.status = 'active'"
                                    " UNION ALL " +
                                    file_row_select(*db, "''", "NULL") +
                                    " FROM files fi WHERE fi.parent_id = ?1 AND fi.status = 'active')"
                                    " WHERE ?2 = 0 OR sort_name > ?3 OR (sort_name = ?3 AND id > ?4)"
                                    " ORDER BY sort_name COLLATE NOCASE, id LIMIT ?5");
        query.bind(1, folder);
        query.bind(2, paged ? 1 : 0);
        query.bind(3, paged ? (*cursor)->name : std::string());
        query.bind(4, paged ? (*cursor)->id : std::string());
        // One row more than the page holds shows whether another page follows. With a limit of 80,
        // 81 rows mean there is one and 80 rows mean the end, without a separate count.
        query.bind(5, limit + 1);
        auto rows = read_rows(query, bot_name(request.bot), *db);
        std::string next;
        if (rows.size() > static_cast<std::size_t>(limit)) {
            // The cursor comes from the last row sent, index 79 for a limit of 80, and not from
            // the extra row, which opens the next page.
            const auto& last = rows[static_cast<std::size_t>(limit) - 1];
            next = tokens::encode_catalog_cursor(tokens::CatalogCursor{
                last.sort_name, last.item["id"].get<std::string>(), last.item["kind"].get<std::string>()});
        }
        ordered_json stats;
        stats["folders_count"] = integer_of(record["child_count"]);
        const auto subtree_files = integer_of(record["subtree_files_count"]);
        const auto subtree_bytes = integer_of(record["subtree_files_bytes"]);
        // Here a 0 also falls back, unlike in the row query: a subtree count of 0 with 12 files
        // directly in the folder reports 12.
        stats["files_count"] = subtree_files != 0 ? subtree_files : integer_of(record["files_count"]);
        stats["bytes"] = subtree_bytes != 0 ? subtree_bytes : integer_of(record["files_bytes"]);
        return answer(open, std::move(stats), items_of(rows, static_cast<std::size_t>(limit)), next);
    });
}

CatalogReply search_catalog_folder(const CatalogRequest& request,
                                   const std::filesystem::path& db_path,
                                   std::int64_t now_seconds)
{
    const std::string query_text(text::trim_unicode(request.query));
    // Counts characters, not bytes, so a lone "è" is too short although it takes two bytes in
    // UTF-8. The reply is fixed and empty, so neither token nor index is consulted.
    if (text::code_point_count(query_text) < 2) {
        CatalogReply empty;
        empty.body["items"] = ordered_json::array();
        empty.body["next_cursor"] = "";
        empty.body["breadcrumb"] = ordered_json::array();
        empty.body["stats"] = ordered_json::object();
        return empty;
    }
    return guarded("Ricerca catalogo", [&]() -> CatalogReply {
        const auto root = token_root(request, now_seconds);
        if (const auto* refusal = std::get_if<CatalogReply>(&root))
            return *refusal;
        auto opened = authorise(request, db_path, std::get<std::string>(root));
        if (auto* refusal = std::get_if<CatalogReply>(&opened))
            return *refusal;
        auto& open = std::get<Authorised>(opened);
        auto& db = open.db;
        const std::string& folder = open.folder;
        const std::int64_t limit = catalog_limit(request.limit);
        // The scope follows parent_folders from the searched folder down through active folders, so no
        // folder name (with '_' or '%' in it) can widen it; the query's own '%' and '_' stay wildcards.
        const std::string scope =
            "WITH RECURSIVE scope(id, depth) AS (SELECT ?1, 0 UNION SELECT c.id, s.depth + 1 FROM folders c"
            " JOIN scope s ON c.parent_folders = s.id WHERE c.status = 'active' AND s.depth < " +
            std::to_string(storage::index::kMaxFolderDepth) + ") ";
        std::string folders_sql;
        std::string files_sql;
        // Both branches select the same columns and use the same placeholders, so the binding
        // below serves either. Status and scope are tested on the base tables in both, which keeps
        // inactive rows out whatever the search tables hold.
        if (db->has_search_index()) {
            folders_sql = folder_row_select(*db, "COALESCE(f.path, '')") + " FROM " +
                          std::string(storage::index::kFoldersSearchFts) +
                          " x JOIN folders f ON f.rowid = x.folder_rowid"
                          " WHERE x.name LIKE ?2 AND f.status = 'active'"
                          " AND f.id IN (SELECT id FROM scope)";
            // A file shows its parent folder's path; where that is empty, parent_id lets read_rows
            // build it from the names. The join on an active parent also leaves out files whose
            // folder is inactive.
            files_sql = file_row_select(*db, "COALESCE(p.path, '')", "fi.parent_id") + " FROM " +
                        std::string(storage::index::kFilesSearchFts) +
                        " x JOIN files fi ON fi.rowid = x.file_rowid"
                        " JOIN folders p ON p.id = fi.parent_id AND p.status = 'active'"
                        " WHERE x.name LIKE ?2 AND fi.status = 'active'"
                        " AND fi.parent_id IN (SELECT id FROM scope)";
        } else {
            folders_sql = folder_row_select(*db, "COALESCE(f.path, '')") +
                          " FROM folders f WHERE f.name LIKE ?2 AND f.status = 'active'"
                          " AND f.id IN (SELECT id FROM scope)";
            files_sql = file_row_select(*db, "COALESCE(p.path, '')", "fi.parent_id") +
                        " FROM files fi JOIN folders p ON p.id = fi.parent_id AND p.status = 'active'"
                        " WHERE fi.file_name LIKE ?2 AND fi.status = 'active'"
                        " AND fi.parent_id IN (SELECT id FROM scope)";
        }
        // The scope clause must open the statement, since both halves refer to it. The searched
        // folder is in it at depth 0, so it can itself match by name. Each turn of a parent loop
        // gives a new depth, which UNION does not discard, so it is the depth limit that ends the
        // recursion.
        SQLite::Statement query(db->db(),
                                scope + "SELECT * FROM (" + folders_sql + " UNION ALL " + files_sql +
                                    ") ORDER BY sort_name COLLATE NOCASE, id LIMIT ?3");
        query.bind(1, folder);
        // The text is bound and not pasted in, so quotes in it cannot change the SQL. Searching
        // "ma" binds "%ma%", which finds "Roma.mkv".
        query.bind(2, "%" + query_text + "%");
        // No extra row is requested, because search offers no next page: its cursor is always
        // empty and the page hides the button.
        query.bind(3, limit);
        auto rows = read_rows(query, bot_name(request.bot), *db);
        std::int64_t bytes = 0;
        // Adds up the rows returned, so the total stops at the limit even when more items match.
        for (const auto& row : rows)
            bytes += integer_of(row.item["size_bytes"]);
        ordered_json stats;
        stats["folders_count"] = 0;
        stats["files_count"] = static_cast<std::int64_t>(rows.size());
        stats["bytes"] = bytes;
        return answer(open, std::move(stats), items_of(rows, rows.size()), "");
    });
}

} // namespace qv::streaming::catalogue
