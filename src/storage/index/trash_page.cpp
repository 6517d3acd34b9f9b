// The trash page's keyset listing: folders by name, then files newest first, a page at a time, each page
// one seek into the trash index after the last row shown.

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "storage/formats/channel_id_forms.h"
#include "storage/index/base_schema.h"
#include "storage/index/index_db.h"
#include "storage/index/index_names.h"
#include "storage/index/performance_migration.h"
#include "storage/index/row_lookup.h"
#include "storage/index/trash.h"
#include "storage/sqlite/like_pattern.h"

namespace qv::storage::index {
namespace {

// The largest page served, whatever limit a caller asks for.
constexpr std::int64_t kMaxTrashPage = 5000;

// An empty text does not count as digits, which is how trash_filter_pair turns down ":45" and
// "-:45".
bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

/// What the statements of one query share: the condition on the scope and its bound texts.
struct Scope
{
    std::string condition;
    std::vector<std::string> binds;
};

// The filter wins over the folder: with both set, the whole trash is searched by name. The caller
// joins the condition with the status test and binds these texts first, so each condition must
// hold exactly as many placeholders as it has texts in binds.
Scope folder_scope(const TrashQuery& query)
{
    if (!query.filter.empty())
        return {"f.name LIKE ? ESCAPE '\\'", {"%" + sqlite::escape_like(query.filter) + "%"}};
    if (query.folder)
        return {"f.parent_folders = ?", {query.folder->value}};
    // The top level is defined by what the parent is not. A null parent, a parent with no row and
    // an active parent all pass, so their trashed children still show up. Only a trashed parent
    // hides them, because they are then listed inside it.
    return {"NOT EXISTS (SELECT 1 FROM folders p2 WHERE p2.id = f.parent_folders AND p2.status = 'deleted')",
            {}};
}

// The pair form ignores the folder and carries no bound texts: the row ids are integers already,
// so they are written straight into the condition. Ids 7 and 12 give "f.rowid IN (7,12)".
Scope file_scope(const TrashQuery& query, const std::vector<std::int64_t>& pair_rowids, bool by_pair)
{
    if (by_pair) {
        std::string ids;
        for (const auto id : pair_rowids)
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
        // With no ids the list becomes IN (NULL), which matches no row, so a pair that names
        // nothing gives an empty page.
        return {"f.rowid IN (" + (ids.empty() ? std::string("NULL") : ids) + ")", {}};
    }
    if (!query.filter.empty())
        return {"f.file_name LIKE ? ESCAPE '\\'", {"%" + sqlite::escape_like(query.filter) + "%"}};
    if (query.folder)
        return {"f.parent_id = ?", {query.folder->value}};
    return {"NOT EXISTS (SELECT 1 FROM folders p2 WHERE p2.id = f.parent_id AND p2.status = 'deleted')", {}};
}

std::string parent_label(const SQLite::Column& path, const SQLite::Column& name)
{
    std::string text = sqlite::column_text(path);
    if (text.empty())
        text = sqlite::column_text(name);
    return text;
}

void read_folders(
    sqlite::Database& db, const Scope& scope, const TrashCursor& cursor, std::int64_t limit, TrashPage& page)
{
    std::string sql = "SELECT f.id, f.name, f.parent_folders, p.path, p.name FROM folders f"
                      " LEFT JOIN folders p ON p.id = f.parent_folders"
                      " WHERE f.status = 'deleted' AND " +
                      scope.condition;
    // The cursor condition must mirror the ORDER BY below, collation and IFNULL included, or rows
    // would be skipped or repeated between pages. After ("Film", "b2"), a folder "film" with id
    // "c1" still follows by its id, while "film" with id "a9" was already shown.
    if (cursor.started)
        sql += " AND (IFNULL(f.name, '') COLLATE NOCASE > ? OR (IFNULL(f.name, '') COLLATE NOCASE = ? AND "
               "f.id > ?))";
    sql += " ORDER BY IFNULL(f.name, '') COLLATE NOCASE ASC, f.id ASC LIMIT ?";
    SQLite::Statement q(db, sql);
    int at = 1;
    for (const auto& bind : scope.binds)
        q.bind(at++, bind);
    // Placeholders are filled in the order the text was built: scope, cursor, limit. The key is
    // bound twice because the condition names it once for "past this name" and once for "same
    // name, higher id".
    if (cursor.started) {
        q.bind(at++, cursor.key);
        q.bind(at++, cursor.key);
        q.bind(at++, cursor.folder_id);
    }
    q.bind(at, limit);
    while (q.executeStep()) {
        TrashRow row;
        row.is_folder = true;
        row.id = sqlite::column_text(q.getColumn(0));
        row.name = sqlite::column_text(q.getColumn(1));
        row.parent_id = sqlite::column_text(q.getColumn(2));
        row.parent_name = parent_label(q.getColumn(3), q.getColumn(4));
        page.rows.push_back(std::move(row));
    }
}

void read_files(sqlite::Database& db,
                const IdentifierKeys& keys,
                const Scope& scope,
                const TrashCursor& cursor,
                std::int64_t limit,
                TrashPage& page)
{
    std::string sql = "SELECT f.rowid, f.message_id, f.channel_id, f.file_name, COALESCE(f.peso, 0), f.date,"
                      " f.parent_id, p.path, p.name FROM files f LEFT JOIN folders p ON p.id = f.parent_id"
                      " WHERE f.status = 'deleted' AND " +
                      scope.condition;
    // A cursor left by a folder row has no date or rowid to continue from, so the files then start
    // from the newest. The rowid breaks ties between equal dates, descending like the order below.
    const bool after = cursor.started && cursor.in_files;
    if (after)
        sql += " AND (IFNULL(f.date, '') < ? OR (IFNULL(f.date, '') = ? AND f.rowid < ?))";
    sql += " ORDER BY IFNULL(f.date, '') DESC, f.rowid DESC LIMIT ?";
    SQLite::Statement q(db, sql);
    int at = 1;
    for (const auto& bind : scope.binds)
        q.bind(at++, bind);
    if (after) {
        q.bind(at++, cursor.key);
        q.bind(at++, cursor.key);
        q.bind(at++, cursor.rowid);
    }
    q.bind(at, limit);
    while (q.executeStep()) {
        TrashRow row;
        row.rowid = q.getColumn(0).getInt64();
        row.stored_message_id = sqlite::column_text(q.getColumn(1));
        row.stored_channel_id = sqlite::column_text(q.getColumn(2));
        row.id = plain_identifier(keys, row.stored_message_id);
        row.channel_id = plain_identifier(keys, row.stored_channel_id);
        row.name = sqlite::column_text(q.getColumn(3));
        row.size = q.getColumn(4).getDouble();
        row.date = sqlite::column_text(q.getColumn(5));
        row.parent_id = sqlite::column_text(q.getColumn(6));
        row.parent_name = parent_label(q.getColumn(7), q.getColumn(8));
        page.rows.push_back(std::move(row));
    }
}

/// The trashed rows of a pair, in every stored spelling of its channel and through the cipher.
std::vector<std::int64_t> pair_rowids(sqlite::Database& db,
                                      const IdentifierKeys& keys,
                                      const std::string& channel,
                                      const std::string& message)
{
    // A set, because the same row can be found through more than one spelling of the channel. The
    // ids may include rows that are not in the trash: the status test in read_files drops those.
    std::set<std::int64_t> found;
    std::vector<std::string> forms{channel};
    for (auto& form : channel_id_variants(channel))
        forms.push_back(std::move(form));
    for (const auto& form : forms)
        for (const auto rowid : find_file_rowids(db, keys, form, message))
            found.insert(rowid);
    return {found.begin(), found.end()};
}

} // namespace

std::optional<std::pair<std::string, std::string>> trash_filter_pair(std::string_view filter)
{
    const std::string text = trimmed(filter);
    // The last colon splits the text, so whatever precedes it must be a channel on its own:
    // "a:1:2" gives the channel "a:1", which is not numeric, and the filter is taken as a name.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::string channel = trimmed(std::string_view(text).substr(0, colon));
    std::string message = trimmed(std::string_view(text).substr(colon + 1));
    // Only one leading minus is allowed for, and only for this check: "-100123:45" is tested as
    // "100123" but returned with its sign. The view points into channel, so channel may be moved
    // only after the last use of digits.
    const std::string_view digits = !channel.empty() && channel.front() == '-'
                                        ? std::string_view(channel).substr(1)
                                        : std::string_view(channel);
    if (!all_digits(digits) || !all_digits(message))
        return std::nullopt;
    return std::make_pair(std::move(channel), std::move(message));
}

Result<TrashPage>
TrashStore::get_trash_page(const TrashQuery& query, const TrashCursor& cursor, std::int64_t limit)
{
    // A limit of 0 or less becomes 1 and 9000 becomes 5000. At least one row must be kept, since
    // the next cursor is taken from the last row of the page.
    limit = std::clamp<std::int64_t>(limit, 1, kMaxTrashPage);
    QV_TRY(auto db, open_index_connection(m_db_path));
    try {
        ensure_hot_path_indexes(*db);
        TrashPage page;
        const auto pair = query.filter.empty() ? std::nullopt : trash_filter_pair(query.filter);
        std::vector<std::int64_t> rowids;
        if (pair) {
            QV_TRY_VOID(ensure_lookup_hashes(*db, m_keys));
            rowids = pair_rowids(*db, m_keys, pair->first, pair->second);
        }
        // A pair names files only; fetch one row more than asked to know whether another page follows.
        if (!pair && !cursor.in_files)
            read_folders(*db, folder_scope(query), cursor, limit + 1, page);
        // Files fill what the folders leave. With a limit of 50 and 20 folders, up to 31 files are
        // read: 51 rows mean another page follows. With exactly 50 folders, one file is still read
        // just to answer that question, and is then cut off.
        if (static_cast<std::int64_t>(page.rows.size()) <= limit) {
            const auto left = limit + 1 - static_cast<std::int64_t>(page.rows.size());
            read_files(*db, m_keys, file_scope(query, rowids, pair.has_value()), cursor, left, page);
        }
        page.more = static_cast<std::int64_t>(page.rows.size()) > limit;
        if (page.more)
            page.rows.resize(static_cast<std::size_t>(limit));
        // The cursor is taken after the extra row is cut, so that row becomes the first of the
        // next page and is not lost.
        if (!page.rows.empty()) {
            const auto& last = page.rows.back();
            page.next.started = true;
            page.next.in_files = !last.is_folder;
            if (last.is_folder) {
                page.next.key = last.name;
                page.next.folder_id = last.id;
            } else {
                page.next.key = last.date;
                page.next.rowid = last.rowid;
            }
        } else {
            // An empty page hands back the cursor it was given, so asking again resumes at the
            // same place and does not start over.
            page.next = cursor;
        }
        return page;
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

} // namespace qv::storage::index
