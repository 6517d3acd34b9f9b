/*
 * Finds the file to stream for a media item and returns it as a record with channel id, message id
 * and file name. The item is read from the media database; its own reference is used if it is a
 * real one, else its first part, else the first suitable child of a container such as an album or
 * a series. The reference found is then looked up in the files index, where a part of a complete
 * multi-part upload is replaced by its whole group. Trouble in the index only leaves the media
 * row's own data in place, while trouble in the media database is returned as an error.
 */
#include "media/inspector/playable.h"

#include <exception>
#include <optional>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "media/inspector/detail/record_fields.h"
#include "media/inspector/inspector_repository.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/row_lookup.h"
#include "storage/media/media_rows.h"
#include "storage/sqlite/like_pattern.h"

namespace qv::media::inspector {

namespace {

namespace sm = storage::media;
namespace ix = storage::index;

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

using detail::field;

std::string text_at(const Record& row, std::string_view key)
{
    return detail::field_text(row, key);
}

std::string trimmed_at(const Record& row, std::string_view key)
{
    return std::string(text::trim_unicode(text_at(row, key)));
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes)
{
    for (const auto prefix : prefixes)
        if (text.starts_with(prefix))
            return true;
    return false;
}

// The code below reads these columns from the record by name, so a column dropped here would be
// missing in has_real_stream_ref and resolve_playable.
constexpr const char* kItemColumns =
    "id, library_id, type, series_key, file_channel_id, file_message_id, file_name, "
    "original_filename, title, path, source_path, ext, mime_type";

std::optional<Record> read_item(storage::sqlite::Database& db, std::int64_t item_id)
{
    SQLite::Statement q(db, std::string("SELECT ") + kItemColumns + " FROM media_items WHERE id = ?");
    q.bind(1, item_id);
    auto rows = sm::all_rows(q);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

/// A files column as text, or empty text when the table lacks it.
std::string column_or(const std::set<std::string>& columns, const char* name, const char* as_text)
{
    // The empty literal keeps the column's place in the SELECT, so the positions that
    // read_index_row counts on do not shift.
    return columns.contains(name) ? std::string(as_text) : std::string("''");
}

/// One files row, ids in their plain form.
struct IndexRow
{
    std::string message_id;
    std::string channel_id;
    std::string file_name;
    std::string parent_id;
    std::int64_t size = 0;
    std::string date;
    std::string ext;
    std::string caption;
};

// The order is a contract with read_index_row, which reads the eight values by position 0 to 7. A
// new column belongs at the end of both. The first three are named without a check, so the table
// must have them.
std::string selected_columns(const std::set<std::string>& columns)
{
    return "CAST(message_id AS TEXT), CAST(channel_id AS TEXT), COALESCE(file_name, ''), " +
           column_or(columns, "parent_id", "COALESCE(CAST(parent_id AS TEXT), '')") + ", " +
           column_or(columns, "peso", "CAST(COALESCE(peso, 0) AS INTEGER)") + ", " +
           column_or(columns, "date", "COALESCE(CAST(date AS TEXT), '')") + ", " +
           column_or(columns, "ext", "COALESCE(ext, '')") + ", " +
           column_or(columns, "caption", "COALESCE(caption, '')");
}

// Expects the current row of a statement built with selected_columns. Both ids go through
// plain_identifier, so rows can be compared with each other whatever form the index keeps them in.
IndexRow read_index_row(SQLite::Statement& q, const ix::IdentifierKeys& keys)
{
    const auto text = [&](int i) {
        return q.getColumn(i).isNull() ? std::string() : q.getColumn(i).getString();
    };
    IndexRow row;
    row.message_id = ix::plain_identifier(keys, text(0));
    row.channel_id = ix::plain_identifier(keys, text(1));
    row.file_name = text(2);
    // Kept as stored: the sibling query compares it with CAST(parent_id AS TEXT), and a converted
    // value might not match.
    row.parent_id = text(3);
    // When the table has no peso column the value is the text '', which SQLite converts to 0.
    row.size = q.getColumn(4).isNull() ? 0 : q.getColumn(4).getInt64();
    row.date = text(5);
    row.ext = text(6);
    row.caption = text(7);
    return row;
}

/// The row ids of the pair, whatever form the index stores it in: every spelling of the channel id through
/// the keyed lookup, then the texts exactly as given.
std::vector<std::int64_t> rowids_for(storage::sqlite::Database& db,
                                     const ix::IdentifierKeys& keys,
                                     const std::string& channel_id,
                                     const std::string& message_id)
{
    // The first spelling with a hit wins; the remaining ones are not tried and hits are not
    // merged.
    for (const auto& variant : storage::channel_id_variants(channel_id)) {
        auto found = ix::find_file_rowids(db, keys, variant, message_id);
        if (!found.empty())
            return found;
    }
    // With keys on, the loop has searched only by keyed values, so one more lookup with keys off
    // finds rows stored as plain text. With keys off, the loop was already a plain search.
    if (keys.on())
        return ix::find_file_rowids(db, ix::IdentifierKeys::off(), channel_id, message_id);
    return {};
}

/// The group record of a part of a complete multi-part upload; empty when the row is none, or its group
/// is incomplete.
Record multipart_playable_from_main_row(storage::sqlite::Database& db,
                                        const IndexRow& row,
                                        const std::set<std::string>& columns,
                                        const ix::IdentifierKeys& keys)
{
    const auto part = storage::parse_part_name(row.file_name, row.caption, row.ext);
    if (!part)
        return Record::object();
    const std::string base(text::trim_unicode(part->base_name));
    const std::string parent(text::trim_unicode(row.parent_id));
    // Siblings are found by their common parent and base name, so without both, or without the
    // column to filter on, there is no group to build.
    if (base.empty() || parent.empty() || !columns.contains("parent_id"))
        return Record::object();
    std::vector<storage::MultipartRow> siblings;
    try {
        // Escaping makes a % or _ in the base name match itself instead of acting as a wildcard.
        // The first value is compared with = and therefore stays unescaped.
        const std::string escaped = storage::sqlite::escape_like(base);
        std::vector<std::string> values{base, escaped + ".part%", escaped + ".%"};
        // The conditions cast a wide net on purpose: for the base "film" they take "film" and
        // "film.001", and further down also rows that only look like parts by caption or
        // extension. Which rows really belong together is left to group_rows.
        std::string conditions =
            "file_name = ? OR file_name LIKE ? ESCAPE '\\' OR file_name LIKE ? ESCAPE '\\'";
        if (columns.contains("caption")) {
            // LIKE ignores ASCII case, so one pattern takes both "fileName: " and "filename: ".
            conditions += " OR caption LIKE ? ESCAPE '\\' OR lower(caption) LIKE '%part%'";
            // Values must be pushed in the order of their question marks. The caption test on
            // '%part%' and the ext test below carry no parameter, so they add no value.
            values.push_back("%fileName: " + escaped + "%");
        }
        if (columns.contains("ext"))
            conditions += " OR ext GLOB '[0-9]*'";
        // The brackets around the conditions are needed because AND binds tighter than OR; without
        // them rows from other parents, or inactive ones, would slip in.
        std::string sql = "SELECT " + selected_columns(columns) +
                          " FROM files WHERE CAST(parent_id AS TEXT) = ?" +
                          (columns.contains("status") ? " AND status = 'active'" : "") + " AND (" +
                          conditions + ") ORDER BY file_name ASC";
        SQLite::Statement q(db, sql);
        q.bind(1, parent);
        // Parameter 1 is the parent, so values[0] goes to parameter 2. With a caption column there
        // are four values, bound to 2 through 5.
        for (std::size_t i = 0; i < values.size(); ++i)
            q.bind(static_cast<int>(i + 2), values[i]);
        while (q.executeStep()) {
            const auto sibling = read_index_row(q, keys);
            storage::MultipartRow grouped;
            grouped.message_id = sibling.message_id;
            grouped.file_name = sibling.file_name;
            grouped.peso = sibling.size;
            grouped.date = sibling.date;
            grouped.channel_id = sibling.channel_id;
            grouped.ext = sibling.ext;
            grouped.parent_id = sibling.parent_id;
            grouped.caption = sibling.caption;
            siblings.push_back(std::move(grouped));
        }
    } catch (const std::exception&) {
        // A failed query is treated like "not a part", so the caller goes on with the single file.
        logger()->debug("Risoluzione multipart non riuscita per {}", base);
        return Record::object();
    }
    storage::GroupedRows grouped;
    try {
        grouped = storage::group_rows(siblings, parent);
    } catch (const std::exception&) {
        logger()->debug("Grouping multipart non riuscito per {}", base);
        return Record::object();
    }
    for (const auto& group : grouped.groups) {
        const auto& members = group.hidden_parts.empty() ? group.parts : group.hidden_parts;
        // The same parent can hold several groups, so the one wanted is the one that contains the
        // starting row. Both ids are compared, as a message id alone may occur in more than one
        // channel.
        const bool holds = std::any_of(members.begin(), members.end(), [&](const storage::MultipartPart& p) {
            return p.message_id == row.message_id && p.channel_id == row.channel_id;
        });
        if (!holds)
            continue;
        Record out = Record::object();
        out["file_channel_id"] = std::string(storage::VIRTUAL_CHANNEL_ID);
        out["file_message_id"] = group.virtual_message_id();
        out["file_name"] = group.base_name;
        out["original_filename"] = group.base_name;
        out["ext"] = group.ext();
        out["size"] = group.total_size();
        out["filemanager_parent_id"] = group.parent_id;
        out["filemanager_virtual"] = true;
        return out;
    }
    return Record::object();
}

} // namespace

// Tells whether the row's reference can be streamed itself or merely stands for a container. An
// ordinary channel with message "4711" passes; message "album:12" does not, and neither does a row
// lacking either id.
bool has_real_stream_ref(const Record& row)
{
    const std::string channel = trimmed_at(row, "file_channel_id");
    const std::string message = trimmed_at(row, "file_message_id");
    if (channel.empty() || message.empty())
        return false;
    // Must come before the channel test: a message id with this prefix is accepted even under
    // VIRTUAL_CHANNEL_ID, which the next test refuses for everything else.
    if (message.starts_with(storage::VIRTUAL_PREFIX))
        return true;
    if (channel == storage::VIRTUAL_CHANNEL_ID)
        return false;
    return !starts_with_any(message, {"album:", "artist:", "collection:", "season:", "series:"});
}

// Gives a playable record its common shape: both ids as text and a file name, with the other keys
// kept. The name is worked out last, from the copy that already holds the ids as text.
Record normalize_playable(const Record& row)
{
    Record out = row.is_object() ? row : Record::object();
    out["file_channel_id"] = text_at(row, "file_channel_id");
    out["file_message_id"] = text_at(row, "file_message_id");
    out["file_name"] = playable_file_name(out);
    return out;
}

// Lists the columns the files table really has, so that queries name only those. A missing table
// yields no rows and thus an empty set, which filemanager_playable_for_ref takes as "nothing to
// find".
std::set<std::string> main_file_columns(storage::sqlite::Database& db)
{
    std::set<std::string> columns;
    try {
        SQLite::Statement q(db, "PRAGMA table_info(files)");
        while (q.executeStep())
            columns.insert(q.getColumn(1).getString());
    } catch (const std::exception&) {
        // Drops names gathered before the failure, so that a partial list is not mistaken for the
        // table's real columns.
        columns.clear();
    }
    return columns;
}

// Looks a reference up in the files index. An empty record stands for each kind of miss: blank
// ids, a database that does not open, no active row, or a failed query. Callers can therefore keep
// what they have without handling an error.
Record InspectorRepository::filemanager_playable_for_ref(const std::string& channel_in,
                                                         const std::string& message_in) const
{
    const std::string channel_id(text::trim_unicode(channel_in));
    const std::string message_id(text::trim_unicode(message_in));
    if (channel_id.empty() || message_id.empty())
        return Record::object();
    const auto failed = [&] {
        logger()->debug("Risoluzione File Manager fallita per channel={} message={}", channel_id, message_id);
        return Record::object();
    };
    auto opened = m_index_db.empty() ? sm::connect_main_db() : sm::connect_main_db(m_index_db);
    if (!opened.ok())
        return failed();
    auto& db = *opened.value();
    try {
        const auto columns = main_file_columns(db);
        if (columns.empty())
            return Record::object();
        // Keys set on the repository take precedence over the current ones.
        const auto keys = m_keys ? *m_keys : ix::IdentifierKeys::current();
        std::optional<IndexRow> found;
        // The lookup yields row ids without regard to status, so the status is tested here. An
        // inactive row is passed over and the next id tried; the first active one ends the search.
        for (const auto rowid : rowids_for(db, keys, channel_id, message_id)) {
            SQLite::Statement q(db,
                                "SELECT " + selected_columns(columns) + " FROM files WHERE rowid = ?" +
                                    (columns.contains("status") ? " AND status = 'active'" : ""));
            q.bind(1, rowid);
            if (q.executeStep()) {
                found = read_index_row(q, keys);
                break;
            }
        }
        if (!found)
            return Record::object();
        // The group is tried first, because a single part of a split upload is not the whole file.
        // An empty result means the row stands for itself.
        if (auto group = multipart_playable_from_main_row(db, *found, columns, keys); !group.empty())
            return normalize_playable(group);
        Record out = Record::object();
        out["file_channel_id"] = found->channel_id;
        out["file_message_id"] = found->message_id;
        out["file_name"] = found->file_name;
        out["original_filename"] = found->file_name;
        out["ext"] = found->ext;
        out["size"] = found->size;
        out["filemanager_parent_id"] = found->parent_id;
        return normalize_playable(out);
    } catch (const std::exception&) {
        return failed();
    }
}

// Lays the index's values over the row: keys found there replace the row's, while others such as
// title or mime_type stay. If nothing is found the loop does nothing and the row is merely
// normalized.
Record InspectorRepository::with_filemanager_playable(Record row) const
{
    const auto found =
        filemanager_playable_for_ref(text_at(row, "file_channel_id"), text_at(row, "file_message_id"));
    for (const auto& [key, value] : found.items())
        row[key] = value;
    return normalize_playable(row);
}

Result<Record> InspectorRepository::playable_file_for_item(std::int64_t item_id) const
{
    return resolve_playable(item_id, 0);
}

// Tries the sources in order of closeness: the item's own reference, its first part, then one
// child. An item that is missing or has nothing to play gives an empty record, not an error. The
// depth is 0 for the item asked for and 1 for its child.
Result<Record> InspectorRepository::resolve_playable(std::int64_t item_id, int depth) const
{
    if (item_id == 0)
        return Record::object();
    QV_TRY(auto db, open_media());
    try {
        const auto item = read_item(*db, item_id);
        if (!item)
            return Record::object();
        if (has_real_stream_ref(*item))
            return with_filemanager_playable(*item);
        // An item made of parts is represented by the one with the lowest part_index. If the index
        // knows that part as a member of a complete group, with_filemanager_playable swaps in the
        // group.
        SQLite::Statement parts(
            *db,
            "SELECT channel_id, message_id, file_name, mime_type FROM media_item_parts WHERE "
            "item_id = ? ORDER BY part_index LIMIT 1");
        parts.bind(1, item_id);
        if (parts.executeStep()) {
            const auto text = [&](int i) {
                return parts.getColumn(i).isNull() ? std::string() : parts.getColumn(i).getString();
            };
            Record row = Record::object();
            // Descriptive values come from the item, while the ids set below come from the part,
            // since the item's own reference was just found unusable.
            for (const char* key : {"id",
                                    "library_id",
                                    "type",
                                    "series_key",
                                    "original_filename",
                                    "title",
                                    "path",
                                    "source_path",
                                    "ext"})
                row[key] = field(*item, key);
            row["file_channel_id"] = text(0);
            row["file_message_id"] = text(1);
            // Stays null until a candidate with text turns up. The item's names go before the
            // part's, and the title is used only when all three are empty.
            Record name;
            for (const auto& candidate :
                 {field(*item, "file_name"), field(*item, "original_filename"), Record(text(2))}) {
                if (candidate.is_string() && !candidate.get_ref<const std::string&>().empty()) {
                    name = candidate;
                    break;
                }
            }
            row["file_name"] = name.is_null() ? field(*item, "title") : name;
            row["mime_type"] = !text(3).empty() ? Record(text(3)) : field(*item, "mime_type");
            return with_filemanager_playable(std::move(row));
        }
        // Stops the search after one level. A child without a usable reference or part ends here,
        // so containers nested in each other, or even a loop of parents, cannot cause endless
        // recursion.
        if (depth > 0)
            return Record::object();
        const std::string type = text_at(*item, "type");
        std::optional<std::int64_t> child;
        // These containers point to their children through parent_id. The query takes only
        // children with both ids filled in and picks the lowest season, episode and id, with
        // missing numbers counted as 0: among tracks numbered 2, 1 and 3 the one numbered 1 is
        // chosen.
        if (type == "album" || type == "artist" || type == "collection") {
            SQLite::Statement q(
                *db,
                "SELECT id FROM media_items WHERE library_id = ? AND parent_id = ? AND type IN "
                "('track', 'audio', 'music', 'movie', 'video', 'episode') AND "
                "COALESCE(file_channel_id, '') <> '' AND COALESCE(file_message_id, '') <> '' ORDER BY "
                "COALESCE(season_number, 0), COALESCE(episode_number, 0), id LIMIT 1");
            q.bind(1, field(*item, "library_id").get<std::int64_t>());
            q.bind(2, item_id);
            if (q.executeStep())
                child = q.getColumn(0).getInt64();
        } else if (type == "series") {
            // Episodes are tied to their series by series_key within the same library, not by
            // parent_id. Season 1 episode 2 comes before season 2 episode 1, because the season is
            // compared first.
            SQLite::Statement q(
                *db,
                "SELECT id FROM media_items WHERE library_id = ? AND COALESCE(series_key, '') = ? AND "
                "type = 'episode' AND COALESCE(file_channel_id, '') <> '' AND "
                "COALESCE(file_message_id, '') <> '' ORDER BY COALESCE(season_number, 0), "
                "COALESCE(episode_number, 0), id LIMIT 1");
            q.bind(1, field(*item, "library_id").get<std::int64_t>());
            q.bind(2, text_at(*item, "series_key"));
            if (q.executeStep())
                child = q.getColumn(0).getInt64();
        }
        if (!child)
            return Record::object();
        // The child goes through the same steps, so its reference is checked and looked up in the
        // index as well. A child whose message id is only a container mark may still be played
        // through its parts.
        return resolve_playable(*child, depth + 1);
    } catch (const std::exception& e) {
        // Also catches JSON type errors, for example a null library_id read as a number above, so
        // callers get them as a Result instead of an exception.
        return storage::sqlite::to_error(e);
    }
}

} // namespace qv::media::inspector
