/*
 * Copies the live media database into a new file with VACUUM INTO, and expresses the difference
 * between two such files as a SQLite patch of upserts and deletes. KeyPlan gives each row a stable
 * key and the row's JSON gives it a digest: rows are matched by key and compared by digest. Rows
 * are read along two paths, JSON values (TableReader) and plain cells (CellReader with RowWriter),
 * which must agree on key text and row bytes. The manifest builder then describes a snapshot and
 * its latest patches as JSON.
 */
#include "media/publishing/snapshots.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "identities/bot_registry_records.h"
#include "media/publishing/tv_snapshot.h"
#include "storage/bot/management_snapshot.h"
#include "storage/media/library_bots.h"
#include "storage/sqlite/failure.h"

namespace qv::media::publishing {

namespace fs = std::filesystem;
using nlohmann::json;
namespace jt = qv::json;

namespace {

// Tables that snapshot_tables leaves out, so a change in them alone produces no patch. This list
// governs the comparison only: VACUUM INTO still copies these tables into a snapshot.
constexpr std::array<std::string_view, 6> kExcludedTables = {"app_settings",
                                                             "media_favorites",
                                                             "sqlite_sequence",
                                                             "media_watch_state",
                                                             "media_remote_backups",
                                                             "media_playback_progress"};
// The order here is the order of the parts in a music key, so reordering changes the keys. A
// column the table lacks is skipped, not left as an empty part: with only album_id and title
// present, the key is the table name, then "|album_id|title" with the row's values.
constexpr std::array<std::string_view, 9> kMusicKeyColumns = {
    "library_id", "item_id", "artist_id", "album_id", "track_id", "title", "name", "position", "disc_number"};

log::Logger& logger()
{
    return *log::kept<"media_index_backup">();
}

// Table names cannot be bound as SQL parameters, so they go into the statement as quoted
// identifiers with inner quotes doubled: a"b becomes "a""b".
std::string quoted_identifier(std::string_view name)
{
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

// The one form in which rows are hashed. Sorted keys and no optional spaces make equal rows give
// equal bytes whatever the column order; changing a setting here changes the row hashes and the
// keys built from them.
jt::Style row_style()
{
    jt::Style style;
    style.separators = jt::Style::Separators::compact;
    style.sort_keys = true;
    style.ensure_ascii = false;
    return style;
}

/// A value as key text: numbers in their plain decimal form, text trimmed, null and missing empty.
std::string key_text(const json* value)
{
    // A missing column, SQL NULL and an empty string all end up as the same empty key text.
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return std::string(text::trim_ascii(value->get_ref<const std::string&>()));
    // Floats go through the same writer as CellValues::text uses, so both reading paths spell a
    // number alike in a key.
    if (value->is_number_float())
        return jt::write(*value, row_style());
    return value->dump();
}

// JSON has no binary type, so a BLOB becomes Base64 text. CellReader::next applies the same
// mapping; the two have to change together or the same row would hash differently on each path.
json column_value(const SQLite::Column& column)
{
    switch (column.getType()) {
    case SQLITE_INTEGER:
        return column.getInt64();
    case SQLITE_FLOAT:
        return column.getDouble();
    case SQLITE_TEXT:
        return column.getString();
    case SQLITE_BLOB:
        return crypto::base64_encode(std::string(static_cast<const char*>(column.getBlob()),
                                                 static_cast<std::size_t>(column.getBytes())));
    default:
        return nullptr;
    }
}

/// How a table's key is made, resolved once per table: the column indexes each form reads.
struct KeyPlan
{
    enum class Kind
    {
        library,
        item,
        part,
        metadata,
        image,
        music,
        id,
        hash,
    };
    // Stays `hash` when no rule in the constructor matches. Such a row is identified by its own
    // content, so an edited row shows up in a patch as one upsert under a new key and one delete
    // of the old key.
    Kind kind = Kind::hash;
    std::string table;
    std::vector<int> primary;   // columns of the key (media_items and media_images: with a reference)
    std::vector<int> secondary; // media_items without a file reference, media_images without a cache key
    std::vector<int> condition; // the columns that choose between the two

    // -1 marks a column the table lacks; both `text` implementations turn it into an empty string.
    static int index_of(const std::vector<std::string>& columns, std::string_view name)
    {
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i] == name)
                return static_cast<int>(i);
        return -1;
    }

    // Missing names keep their place as -1, so the number of parts in a key is fixed. For columns
    // {type, name}, asking for type, root_folder_id and name gives {0, -1, 1}, and the key reads
    // "library|tv||Films".
    static std::vector<int> indexes(const std::vector<std::string>& columns,
                                    std::initializer_list<std::string_view> names)
    {
        std::vector<int> out;
        for (const auto name : names)
            out.push_back(index_of(columns, name));
        return out;
    }

    // The first matching rule wins: the tables known by name, then music tables, then any table
    // with an `id` column, and the content hash last. A music table that has both `id` and `title`
    // is therefore keyed by `title`, not by `id`.
    KeyPlan(std::string_view name, const std::vector<std::string>& columns)
        : table(name)
    {
        if (name == "media_libraries") {
            kind = Kind::library;
            primary = indexes(columns, {"type", "root_folder_id", "name"});
        } else if (name == "media_items") {
            kind = Kind::item;
            condition = indexes(columns, {"file_channel_id", "file_message_id"});
            primary = indexes(columns, {"library_id", "file_channel_id", "file_message_id"});
            secondary = indexes(
                columns, {"library_id", "type", "series_key", "season_number", "episode_number", "title"});
        } else if (name == "media_item_parts") {
            kind = Kind::part;
            primary = indexes(columns, {"item_id", "part_index", "channel_id", "message_id"});
        } else if (name == "media_metadata") {
            kind = Kind::metadata;
            primary = indexes(columns, {"item_id", "provider"});
        } else if (name == "media_images") {
            kind = Kind::image;
            condition = indexes(columns, {"cache_key"});
            primary = condition;
            secondary = indexes(columns, {"item_id", "type", "provider", "remote_url", "local_path"});
        } else if (name.starts_with("music_") && [&] {
                       for (const auto column : kMusicKeyColumns)
                           if (index_of(columns, column) >= 0)
                               return true;
                       return false;
                   }()) {
            kind = Kind::music;
            for (const auto column : kMusicKeyColumns)
                if (const int i = index_of(columns, column); i >= 0)
                    primary.push_back(i);
        } else if (const int id = index_of(columns, "id"); id >= 0) {
            kind = Kind::id;
            primary = {id};
        }
    }

    /// `values.text(i)`: the key text of column i (empty for -1, a missing column).
    template <class Values>
    static void append(std::string& out, const Values& values, const std::vector<int>& columns)
    {
        // The separator is written before each part, even an empty one, so a missing value still
        // holds its position.
        for (const int i : columns) {
            out += '|';
            out += values.text(i);
        }
    }

    // `hash` is read only for Kind::hash; callers pass an empty string otherwise and save the
    // conversion to hex. `Values` may be JsonValues or CellValues.
    template <class Values> [[nodiscard]] std::string key(const Values& values, const std::string& hash) const
    {
        std::string out;
        switch (kind) {
        case Kind::library:
            out = "library";
            append(out, values, primary);
            return out;
        case Kind::item: {
            out = "item";
            // Both halves of the file reference must be present. Library 3, channel -1005, message
            // 42 gives "item|3|-1005|42"; without the message the key is built from type, series,
            // season, episode and title instead. An item that gains a reference thus changes key,
            // and a patch holds a delete and an upsert for it.
            const bool referenced = !values.text(condition[0]).empty() && !values.text(condition[1]).empty();
            append(out, values, referenced ? primary : secondary);
            return out;
        }
        case Kind::part:
            out = "part";
            append(out, values, primary);
            return out;
        case Kind::metadata:
            out = "metadata";
            append(out, values, primary);
            return out;
        case Kind::image: {
            out = "image";
            // With a cache key, that key alone identifies the image ("image|abc"), whichever item
            // it belongs to. Text is trimmed before the test, so a cache key made only of spaces
            // counts as absent.
            const bool cached = !values.text(condition[0]).empty();
            append(out, values, cached ? primary : secondary);
            return out;
        }
        case Kind::music:
            // Several tables share this kind and the next one, so the table name leads the key and
            // tells their rows apart.
            out = table;
            append(out, values, primary);
            return out;
        case Kind::id:
            out = table + "|id";
            append(out, values, primary);
            return out;
        case Kind::hash:
            return table + "|hash|" + hash;
        }
        return out;
    }
};

// Holds a reference only: the vector must outlive this view and be long enough for each index in
// the plan.
struct JsonValues
{
    const std::vector<json>& values;

    [[nodiscard]] std::string text(int i) const
    {
        return i < 0 ? std::string() : key_text(&values[static_cast<std::size_t>(i)]);
    }
};

/// One value as read for the patch, without a JSON value of its own.
struct Cell
{
    // Tells which of the other members is current. CellReader reuses its cells from row to row
    // without clearing them, so the members that do not match `type` may still hold an earlier
    // row's value.
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    double real = 0;
    std::string text; // TEXT, or a BLOB's Base64
};

// The counterpart of JsonValues for cells. For the same column value it has to return the same
// text as key_text: integers in decimal, floats through the JSON writer, text trimmed, null empty.
struct CellValues
{
    const std::vector<Cell>& cells;

    [[nodiscard]] std::string text(int i) const
    {
        if (i < 0)
            return {};
        const Cell& cell = cells[static_cast<std::size_t>(i)];
        switch (cell.type) {
        case SQLITE_INTEGER:
            return std::to_string(cell.integer);
        case SQLITE_FLOAT:
            return jt::write(json(cell.real), row_style());
        case SQLITE_TEXT:
        case SQLITE_BLOB:
            return std::string(text::trim_ascii(cell.text));
        default:
            return {};
        }
    }
};

/// Text that goes into JSON as it is: printable ASCII without quote or backslash.
bool plain_json_text(std::string_view text)
{
    for (const char c : text) {
        // char may be signed; without the cast a byte of 0x80 or more could be negative and the
        // range test would depend on the platform.
        const auto u = static_cast<unsigned char>(c);
        // Bytes outside 0x20 to 0x7e, which includes each byte of a non-ASCII UTF-8 character,
        // send the whole text to the JSON writer. Being too strict here costs only time; letting
        // through a character that the writer escapes would change the hash.
        if (u < 0x20 || u > 0x7e || c == '"' || c == '\\')
            return false;
    }
    return true;
}

/// The row JSON of a table's rows written straight from their cells, in the bytes the JSON writer
/// gives (anything but plain text and integers goes through it).
class RowWriter
{
public:
    explicit RowWriter(const std::vector<std::string>& columns)
    {
        for (std::size_t i = 0; i < columns.size(); ++i)
            m_order.push_back(i);
        // Sorted by name because the JSON writer sorts its keys. Columns {name, id} give m_order
        // {1, 0}, and a row with name A and id 7 is written as {"id":7,"name":"A"}.
        std::sort(m_order.begin(), m_order.end(), [&](std::size_t a, std::size_t b) {
            return columns[a] < columns[b];
        });
        // Column names are encoded once per table, colon included, so `write` only appends them.
        for (const std::size_t i : m_order)
            m_keys.push_back(jt::write(json(columns[i]), row_style()) + ":");
    }

    void write(const std::vector<Cell>& cells, std::string& out) const
    {
        // The caller passes the same string for each row; clearing it normally keeps its storage
        // and spares an allocation per row.
        out.clear();
        out += '{';
        for (std::size_t k = 0; k < m_order.size(); ++k) {
            if (k)
                out += ',';
            out += m_keys[k];
            const Cell& cell = cells[m_order[k]];
            switch (cell.type) {
            case SQLITE_INTEGER: {
                // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so 24 are
                // enough and `ec` cannot report an overflow.
                char buffer[24];
                const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, cell.integer);
                out.append(buffer, end);
                break;
            }
            case SQLITE_FLOAT:
                out += jt::write(json(cell.real), row_style());
                break;
            case SQLITE_TEXT:
            case SQLITE_BLOB:
                if (plain_json_text(cell.text)) {
                    out += '"';
                    out += cell.text;
                    out += '"';
                } else {
                    out += jt::write(json(cell.text), row_style());
                }
                break;
            default:
                out += "null";
            }
        }
        out += '}';
    }

private:
    std::vector<std::size_t> m_order;
    std::vector<std::string> m_keys;
};

// Must give the same bytes as RowWriter::write for the same row, since hash keys are derived from
// either. `values` needs at least one entry per column, which TableReader::next provides.
std::string payload_json(const std::vector<std::string>& columns, const std::vector<json>& values)
{
    json payload = json::object();
    for (std::size_t i = 0; i < columns.size(); ++i)
        payload[columns[i]] = values[i];
    return jt::write(payload, row_style());
}

std::string hex_sha256(std::string_view bytes)
{
    return crypto::to_hex(crypto::sha256(bytes));
}

/// Reads a table row by row: its columns, then each row's values, JSON and hash.
class TableReader
{
public:
    TableReader(storage::sqlite::Database& conn, const std::string& table)
        : m_query(conn, "SELECT * FROM " + quoted_identifier(table))
    {
        // The names come from the prepared statement, so they are known before the first step and
        // also for an empty table.
        for (int i = 0; i < m_query.getColumnCount(); ++i)
            m_columns.emplace_back(m_query.getColumnName(i));
    }

    [[nodiscard]] const std::vector<std::string>& columns() const { return m_columns; }

    // Returns false once the rows are used up; a database failure is thrown by SQLiteCpp instead.
    // `values` is overwritten, so a caller that keeps a row must copy it, as read_table_rows does.
    bool next(std::vector<json>& values)
    {
        if (!m_query.executeStep())
            return false;
        values.resize(m_columns.size());
        for (int i = 0; i < m_query.getColumnCount(); ++i)
            values[static_cast<std::size_t>(i)] = column_value(m_query.getColumn(i));
        return true;
    }

private:
    SQLite::Statement m_query;
    std::vector<std::string> m_columns;
};

/// The same reading into cells, for the patch: no JSON value per cell.
class CellReader
{
public:
    CellReader(storage::sqlite::Database& conn, const std::string& table)
        : m_query(conn, "SELECT * FROM " + quoted_identifier(table))
    {
        for (int i = 0; i < m_query.getColumnCount(); ++i)
            m_columns.emplace_back(m_query.getColumnName(i));
        // Sized once; `next` then overwrites the cells in place, so what `cells()` refers to holds
        // a given row only until the following call.
        m_cells.resize(m_columns.size());
    }

    [[nodiscard]] const std::vector<std::string>& columns() const { return m_columns; }

    [[nodiscard]] const std::vector<Cell>& cells() const { return m_cells; }

    bool next()
    {
        if (!m_query.executeStep())
            return false;
        for (int i = 0; i < m_query.getColumnCount(); ++i) {
            const auto column = m_query.getColumn(i);
            Cell& cell = m_cells[static_cast<std::size_t>(i)];
            cell.type = column.getType();
            switch (cell.type) {
            case SQLITE_INTEGER:
                cell.integer = column.getInt64();
                break;
            case SQLITE_FLOAT:
                cell.real = column.getDouble();
                break;
            case SQLITE_TEXT:
                // The length comes from the column, not from a terminator, so text with an
                // embedded zero byte is kept whole.
                cell.text.assign(static_cast<const char*>(column.getText()),
                                 static_cast<std::size_t>(column.getBytes()));
                break;
            case SQLITE_BLOB:
                cell.text = crypto::base64_encode(std::string(static_cast<const char*>(column.getBlob()),
                                                              static_cast<std::size_t>(column.getBytes())));
                break;
            default:
                break;
            }
        }
        return true;
    }

private:
    SQLite::Statement m_query;
    std::vector<std::string> m_columns;
    std::vector<Cell> m_cells;
};

// With `create` off, a missing file is an error rather than a new empty database, which would
// otherwise compare as a snapshot with no tables. Used for both inputs of a patch and for checking
// the finished patch.
storage::sqlite::OpenOptions read_options()
{
    storage::sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.file_mode = std::nullopt;
    return options;
}

const char* py_bool(bool value)
{
    return value ? "True" : "False";
}

} // namespace

std::string tv_snapshot_file_name(std::string_view variant)
{
    if (variant == "no_music")
        return "quiverly_media_index.android.no_music.snapshot.db";
    if (variant == "music_only")
        return "quiverly_media_index.android.music_only.snapshot.db";
    // An unknown variant is not refused; it gets this general name.
    return "quiverly_media_index.android.snapshot.db";
}

const json* TableRow::value(std::string_view column) const
{
    // A null result means the row has no such column. A column holding SQL NULL gives a valid
    // pointer to a JSON null, so callers have to tell the two apart.
    if (!columns)
        return nullptr;
    for (std::size_t i = 0; i < columns->size() && i < values.size(); ++i)
        if ((*columns)[i] == column)
            return &values[i];
    return nullptr;
}

json row_payload(const TableRow& row)
{
    json payload = json::object();
    // Stops at the shorter of the two lists; a row without columns gives an empty object.
    if (row.columns)
        for (std::size_t i = 0; i < row.columns->size() && i < row.values.size(); ++i)
            payload[(*row.columns)[i]] = row.values[i];
    return payload;
}

std::string row_json(const TableRow& row)
{
    return jt::write(row_payload(row), row_style());
}

std::string row_hash(const TableRow& row)
{
    return hex_sha256(row_json(row));
}

// Resolves the key plan on each call, which suits a single row; the loops over whole tables build
// one KeyPlan and reuse it.
std::string stable_row_key(std::string_view table, const TableRow& row)
{
    static const std::vector<std::string> none;
    const auto& columns = row.columns ? *row.columns : none;
    const KeyPlan plan(table, columns);
    std::vector<json> values = row.values;
    // Works on a copy padded with JSON nulls, so each index in the plan is valid even when the row
    // has fewer values than columns. The hash is taken from the row as it was passed.
    values.resize(columns.size());
    return plan.key(JsonValues{values}, plan.kind == KeyPlan::Kind::hash ? row_hash(row) : std::string());
}

// Returns the names in order, without the excluded tables and without any whose name starts with
// "qv_". Both sides of a patch go through it, so a table skipped here is neither upserted nor
// deleted.
std::vector<std::string> snapshot_tables(storage::sqlite::Database& conn)
{
    std::vector<std::string> out;
    SQLite::Statement query(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (query.executeStep()) {
        std::string name = query.getColumn(0).getString();
        if (name.starts_with("qv_"))
            continue;
        bool excluded = false;
        for (const auto table : kExcludedTables)
            excluded = excluded || name == table;
        if (!excluded)
            out.push_back(std::move(name));
    }
    return out;
}

// Unlike a patch, this tolerates repeated keys: the last row's values win while the key keeps its
// first place in `order`. Rows A1, B, A2, with A1 and A2 sharing key A, give order {A, B}, rows[A]
// = A2 and `duplicate` = A.
Result<KeyedRows>
read_table_rows(storage::sqlite::Database& conn, const std::string& table, std::string* duplicate)
{
    try {
        KeyedRows out;
        TableReader reader(conn, table);
        out.columns = reader.columns();
        const KeyPlan plan(table, out.columns);
        std::vector<json> values;
        while (reader.next(values)) {
            const std::string hash = plan.kind == KeyPlan::Kind::hash
                                         ? hex_sha256(payload_json(out.columns, values))
                                         : std::string();
            std::string key = plan.key(JsonValues{values}, hash);
            auto [it, inserted] = out.rows.try_emplace(key);
            if (inserted)
                out.order.push_back(key);
            else if (duplicate && duplicate->empty())
                *duplicate = key;
            it->second.values = values;
        }
        // One shared list serves all the rows, so each can name its columns without a copy and
        // stays usable after the KeyedRows is gone.
        const auto columns = std::make_shared<const std::vector<std::string>>(out.columns);
        for (auto& [key, row] : out.rows)
            row.columns = columns;
        return out;
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
}

// Tables without changes are not listed, because create_incremental_patch enters only those with
// at least one operation.
json PatchResult::stats() const
{
    json per_table = json::object();
    for (const auto& [name, counts] : tables)
        per_table[name] = {{"delete", counts.del}, {"upsert", counts.upsert}};
    return {{"delete", del}, {"tables", per_table}, {"upsert", upsert}};
}

namespace {

// Thrown to leave the nested loops of create_incremental_patch. It does not derive from
// std::exception, so its own handler can turn it into "no patch" while other exceptions become
// errors.
struct RepeatedKey
{
    std::string table;
    std::string key;
};

/// A previous snapshot's table: each key's hash and place.
struct PreviousRow
{
    std::string digest; // raw SHA-256 of the row JSON
    bool seen = false;  // a row of the current snapshot has its key
};

/// A previous snapshot's table: each key's digest, and the keys in select order.
struct PreviousRows
{
    std::unordered_map<std::string, PreviousRow> rows;
    // Points into `rows`, whose elements keep their address when the map grows. A copy of this
    // struct would still point into the original's map. The list exists because an unordered map
    // has no order of its own and deletes are written in select order.
    std::vector<std::pair<const std::string, PreviousRow>*> order;
};

/// Digests of a table's rows by key; false when a key repeats (its text in `duplicate`).
bool read_previous(storage::sqlite::Database& conn,
                   const std::string& table,
                   PreviousRows& out,
                   std::string& duplicate)
{
    CellReader reader(conn, table);
    const KeyPlan plan(table, reader.columns());
    const RowWriter writer(reader.columns());
    std::string text;
    while (reader.next()) {
        writer.write(reader.cells(), text);
        std::string digest = crypto::sha256(text);
        std::string key = plan.key(CellValues{reader.cells()},
                                   plan.kind == KeyPlan::Kind::hash ? crypto::to_hex(digest) : std::string());
        auto [it, inserted] = out.rows.try_emplace(std::move(key));
        if (!inserted) {
            // The key was offered to the map by move, so its text is taken from the entry already
            // there.
            duplicate = it->first;
            return false;
        }
        it->second.digest = std::move(digest);
        out.order.push_back(&*it);
    }
    return true;
}

} // namespace

// An empty optional is not a failure: it means an input is not a regular file, nothing differs, or
// a key repeats. Database failures come back as errors. Only keys and digests of the previous
// snapshot stay in memory, one table at a time, while the current one is streamed.
Result<std::optional<PatchResult>> create_incremental_patch(const fs::path& previous,
                                                            const fs::path& current,
                                                            const fs::path& destination,
                                                            std::string_view variant,
                                                            std::string_view from_version,
                                                            std::string_view to_version)
{
    std::error_code ec;
    if (!fs::is_regular_file(previous, ec) || !fs::is_regular_file(current, ec))
        return std::optional<PatchResult>{};
    // A patch left at this path by an earlier run would make the CREATE TABLE statements below
    // fail.
    fs::remove(destination, ec);
    if (destination.has_parent_path())
        fs::create_directories(destination.parent_path(), ec);

    PatchResult result;
    result.path = destination;
    try {
        QV_TRY(auto old_db, storage::sqlite::open(previous, read_options()));
        QV_TRY(auto new_db, storage::sqlite::open(current, read_options()));
        storage::sqlite::OpenOptions write_options;
        write_options.file_mode = kPrivateFileMode;
        QV_TRY(auto patch, storage::sqlite::open(destination, write_options));
        // The file is built from nothing on each run, so there is no earlier content for a journal
        // to restore. The mode cannot be changed inside a transaction, hence its place before one
        // is opened.
        patch->exec("PRAGMA journal_mode=OFF");
        // `id` records the order in which operations were written: tables by name, and within a
        // table its upserts before its deletes. `row_json` is NULL for a delete; a hash that does
        // not apply is an empty string.
        patch->exec("CREATE TABLE patch_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                    "CREATE TABLE patch_rows (id INTEGER PRIMARY KEY AUTOINCREMENT, table_name TEXT NOT NULL,"
                    " stable_key TEXT NOT NULL, op TEXT NOT NULL CHECK (op IN ('upsert', 'delete')),"
                    " row_json TEXT, row_hash TEXT, old_row_hash TEXT)");
        // One transaction for all the rows and the metadata; otherwise each insert would be
        // committed on its own.
        SQLite::Transaction transaction(*patch);
        SQLite::Statement insert(*patch,
                                 "INSERT INTO patch_rows (table_name, stable_key, op, row_json, row_hash,"
                                 " old_row_hash) VALUES (?, ?, ?, ?, ?, ?)");
        auto append = [&](const std::string& table,
                          const std::string& key,
                          const char* op,
                          const std::string* row,
                          const std::string& hash,
                          const std::string& old_hash) {
            insert.bind(1, table);
            insert.bind(2, key);
            insert.bind(3, op);
            // A reset does not clear bindings, so NULL has to be bound explicitly; a delete would
            // otherwise carry the JSON of the row written before it.
            if (row)
                insert.bind(4, *row);
            else
                insert.bind(4);
            insert.bind(5, hash);
            insert.bind(6, old_hash);
            insert.exec();
            insert.reset();
        };

        // The union of both sides: a table only in the previous snapshot becomes deletes, one only
        // in the current snapshot becomes upserts. The sort comes first because std::unique drops
        // only neighbouring equals.
        std::vector<std::string> tables = snapshot_tables(*old_db);
        for (auto& name : snapshot_tables(*new_db))
            tables.push_back(std::move(name));
        std::sort(tables.begin(), tables.end());
        tables.erase(std::unique(tables.begin(), tables.end()), tables.end());

        // Say the previous table holds keys 1:A, 2:B, 3:C and the current one 1:A, 2:X, 4:D. Key 1
        // is skipped, 2 and 4 are upserted and 3 is deleted, so the counts are upsert 2 and delete
        // 1.
        for (const auto& table : tables) {
            PreviousRows old_rows;
            std::string duplicate;
            // A table absent from the previous snapshot leaves `old_rows` empty, and each current
            // row is then written as new.
            if (storage::sqlite::has_table(*old_db, table) &&
                !read_previous(*old_db, table, old_rows, duplicate))
                throw RepeatedKey{table, duplicate};
            PatchCounts counts;
            if (storage::sqlite::has_table(*new_db, table)) {
                CellReader reader(*new_db, table);
                const KeyPlan plan(table, reader.columns());
                const RowWriter writer(reader.columns());
                // Keys of the current table that the previous one lacks. `seen` exists only on
                // previous rows, so a repeated new key has to be caught here.
                std::unordered_set<std::string> fresh;
                std::string text;
                while (reader.next()) {
                    writer.write(reader.cells(), text);
                    const std::string digest = crypto::sha256(text);
                    // The hex form only where it is used: hash keys and written rows.
                    const std::string hash_key =
                        plan.kind == KeyPlan::Kind::hash ? crypto::to_hex(digest) : std::string();
                    std::string key = plan.key(CellValues{reader.cells()}, hash_key);
                    const auto old = old_rows.rows.find(key);
                    if (old != old_rows.rows.end()) {
                        // Tested before the digests are compared; otherwise a second row with the
                        // same key and unchanged content would be skipped unnoticed.
                        if (old->second.seen)
                            throw RepeatedKey{table, key};
                        old->second.seen = true;
                        // `seen` is already set at this point, so an unchanged row is not taken
                        // for a deleted one below.
                        if (old->second.digest == digest)
                            continue;
                        append(table,
                               key,
                               "upsert",
                               &text,
                               crypto::to_hex(digest),
                               crypto::to_hex(old->second.digest));
                    } else {
                        if (!fresh.insert(key).second)
                            throw RepeatedKey{table, key};
                        append(table, key, "upsert", &text, crypto::to_hex(digest), std::string());
                    }
                    ++counts.upsert;
                }
                // Only after the whole current table has been read is it known which previous keys
                // have no row left.
                for (const auto* row : old_rows.order)
                    if (!row->second.seen) {
                        append(table,
                               row->first,
                               "delete",
                               nullptr,
                               std::string(),
                               crypto::to_hex(row->second.digest));
                        ++counts.del;
                    }
            } else {
                // The table is gone from the current snapshot, so each of its previous keys is
                // deleted.
                for (const auto* row : old_rows.order) {
                    append(table,
                           row->first,
                           "delete",
                           nullptr,
                           std::string(),
                           crypto::to_hex(row->second.digest));
                    ++counts.del;
                }
            }
            if (counts.upsert || counts.del) {
                result.tables[table] = counts;
                result.upsert += counts.upsert;
                result.del += counts.del;
            }
        }

        jt::Style stats_style = jt::spaced_sorted();
        // Written after the rows because `stats` needs the final counts. validate_patch_file reads
        // back the magic and the two versions.
        const std::vector<std::pair<std::string, std::string>> meta = {
            {"magic", INCREMENTAL_PATCH_MAGIC},
            {"variant", std::string(variant)},
            {"from_version", std::string(from_version)},
            {"to_version", std::string(to_version)},
            {"schema_version", std::to_string(storage::media::MEDIA_SCHEMA_VERSION)},
            {"created_at", storage::media::now_iso()},
            {"stats", jt::write(result.stats(), stats_style)},
        };
        SQLite::Statement put(*patch, "INSERT INTO patch_meta (key, value) VALUES (?, ?)");
        for (const auto& [key, value] : meta) {
            put.bind(1, key);
            put.bind(2, value);
            put.exec();
            put.reset();
        }
        transaction.commit();
    } catch (const RepeatedKey& repeated) {
        // The TV app folds rows of one key together, so a patch would leave its copy different.
        logger().warn("Patch incrementale {} non creata: chiave stabile ripetuta nella tabella {} ({})",
                      variant,
                      repeated.table,
                      repeated.key);
        // The connections were opened inside the try block and are closed by the time a handler
        // runs, so the file is no longer held open when it is removed.
        fs::remove(destination, ec);
        return std::optional<PatchResult>{};
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
    // Whether anything differs is known only once all the tables are compared, so an empty patch
    // is first built and then removed.
    if (result.operations() == 0) {
        fs::remove(destination, ec);
        return std::optional<PatchResult>{};
    }
    QV_TRY_VOID(validate_patch_file(destination, from_version, to_version));
    return std::optional<PatchResult>{std::move(result)};
}

Result<void>
validate_patch_file(const fs::path& path, std::string_view from_version, std::string_view to_version)
{
    try {
        QV_TRY(auto db, storage::sqlite::open(path, read_options()));
        std::map<std::string, std::string> meta;
        // A file without this table is reported as having the wrong magic, not as an SQL error.
        // Keys that are absent read as empty strings through operator[].
        if (storage::sqlite::has_table(*db, "patch_meta")) {
            SQLite::Statement query(*db, "SELECT key, value FROM patch_meta");
            while (query.executeStep())
                meta[query.getColumn(0).getString()] = query.getColumn(1).getString();
        }
        if (meta["magic"] != INCREMENTAL_PATCH_MAGIC)
            return Error(ErrorCode::corrupt, "Patch incrementale non valida: magic errato.");
        if (meta["from_version"] != from_version || meta["to_version"] != to_version)
            return Error(ErrorCode::corrupt, "Patch incrementale non valida: versione incoerente.");
        // The count itself is not used. Running the query shows that `patch_rows` exists and can
        // be read; if it does not, the statement throws and the handler returns the error.
        SQLite::Statement rows(*db, "SELECT COUNT(*) FROM patch_rows");
        rows.executeStep();
        return {};
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
}

json build_incremental_manifest(std::string_view variant,
                                bool includes_music,
                                const SentDocument& snapshot,
                                std::string_view version,
                                std::int64_t uncompressed_size,
                                const std::vector<ManifestPatch>& patches,
                                std::string_view created_at)
{
    json listed = json::array();
    // Keeps the last 12 entries in the caller's order: with 15 patches `first` is 3 and indexes 3
    // to 14 are listed. The caller therefore has to pass the newest ones last.
    const std::size_t first = patches.size() > 12 ? patches.size() - 12 : 0;
    for (std::size_t i = first; i < patches.size(); ++i) {
        const auto& p = patches[i];
        listed.push_back({{"channel_id", p.document.channel_id},
                          {"message_id", p.document.message_id},
                          {"file_name", p.document.file_name},
                          {"size", p.document.size},
                          {"sha256", p.document.sha256},
                          {"from_version", p.from_version},
                          {"to_version", p.to_version},
                          {"format", "sqlite-gzip"},
                          {"operations", p.operations},
                          {"stats", p.stats}});
    }
    // `version` fills three fields, among them `uncompressed_sha256`, so it has to be the SHA-256
    // of the uncompressed snapshot. The `sha256` beside it is that of the document as sent.
    return {{"magic", INCREMENTAL_MANIFEST_MAGIC},
            {"schema_version", storage::media::MEDIA_SCHEMA_VERSION},
            {"created_at", std::string(created_at)},
            {"variant", std::string(variant)},
            {"includes_music", includes_music},
            {"latest_version", std::string(version)},
            {"snapshot",
             {{"version", std::string(version)},
              {"file_name", snapshot.file_name},
              {"message_id", snapshot.message_id},
              {"sha256", snapshot.sha256},
              {"uncompressed_sha256", std::string(version)},
              {"uncompressed_size", uncompressed_size}}},
            {"patches", listed}};
}

// The order of steps matters: bot names are refreshed in the live database so that the copy
// includes them, the live file is validated, the copy is made, and only the copy is then extended
// or reduced. The returned stats come from the last step that ran.
Result<SnapshotResult> create_media_db_snapshot(const storage::media::MediaDb& media,
                                                const SnapshotRequest& request)
{
    QV_TRY_VOID(media.init_media_db());
    const bool tv = request.public_for_android;
    if (tv) {
        // Names are a convenience here: a failed refresh, or no way to ask for one, is only logged
        // and the snapshot goes on with what the database holds.
        if (request.get_me) {
            const auto refreshed = identities::refresh_library_bot_public_names(media, request.get_me, 4.0);
            if (!refreshed.ok())
                logger().debug("Risoluzione nomi Bot Librerie non completata: {}", refreshed.error().message);
        } else {
            logger().debug("Risoluzione nomi Bot Librerie non completata: Bot API non disponibile");
        }
    } else if (const auto synced = storage::media::sync_library_bot_public_refs(media); !synced.ok()) {
        logger().debug("Sincronizzazione riferimenti pubblici Bot Librerie non completata: {}",
                       synced.error().message);
    }
    // Checked before the destination is touched, so a live file that fails validation leaves an
    // earlier snapshot in place.
    QV_TRY_VOID(validate_media_db_file(media.file()));

    fs::path destination;
    if (request.destination) {
        destination = *request.destination;
    } else {
        QV_TRY(const auto temp, media_backup_temp_dir(media));
        destination = temp / kDesktopSnapshotName;
    }
    std::error_code ec;
    // VACUUM INTO refuses a destination that already has content. Since the path is deleted here,
    // `destination` must never be the live file. Removing a path that does not exist is not an
    // error.
    fs::remove(destination, ec);
    if (ec)
        return Error(ErrorCode::io, "Snapshot DB media non rimovibile: " + destination.string());
    if (destination.has_parent_path()) {
        fs::create_directories(destination.parent_path(), ec);
        if (ec)
            return Error(ErrorCode::io, "Cartella snapshot DB media non creata: " + ec.message());
    }
    try {
        storage::sqlite::OpenOptions options;
        // A missing live file has to fail here rather than be created empty and copied.
        options.create = false;
        options.file_mode = std::nullopt;
        QV_TRY(auto live, storage::sqlite::open(media.file(), options));
        // Produces a consistent, compacted copy from a single read of the database, including
        // changes still in the write-ahead log, which copying the main file alone could miss.
        SQLite::Statement vacuum(*live, "VACUUM INTO ?");
        vacuum.bind(1, destination.string());
        vacuum.exec();
    } catch (const std::exception& e) {
        // A copy that failed halfway must not be left where a finished snapshot is expected.
        fs::remove(destination, ec);
        return storage::sqlite::to_error(e);
    }
    // The desktop copy carries the bot's users and the settings' secrets.
    fs::permissions(destination, kPrivateFileMode, fs::perm_options::replace, ec);

    // Only the desktop copy receives the bot management data, and failing to add it does not fail
    // the snapshot. It is added before the validation below, so that check sees the file in its
    // extended form.
    if (!tv) {
        const auto exported = request.export_bot_management
                                  ? request.export_bot_management(destination)
                                  : storage::bot::export_bot_management_snapshot(
                                        destination, identities::registry_candidates(), true);
        if (!exported.ok())
            logger().debug("Snapshot gestione bot non incluso nel backup media: {}",
                           exported.error().message);
    }

    SnapshotResult result{destination, {}};
    QV_TRY(result.stats, validate_media_db_file(destination));
    if (tv) {
        // The Android check follows the sanitizing and precedes any pruning; each step hands back
        // fresh stats, so earlier figures are replaced.
        QV_TRY_VOID(sanitize_android_media_db_snapshot(destination));
        QV_TRY(result.stats, validate_android_media_db_snapshot(destination));
        // `music_only` takes precedence when both flags are set, and only one of the two prunings
        // runs. The slimming step still receives `exclude_music` as requested.
        if (request.music_only) {
            QV_TRY(result.stats, prune_non_music_from_android_snapshot(destination));
        } else if (request.exclude_music) {
            QV_TRY(result.stats, prune_music_from_android_snapshot(destination));
        }
        QV_TRY(result.stats, slim_android_media_db_snapshot(destination, request.exclude_music));
    }
    auto stat = [&](const char* key) {
        const auto it = result.stats.find(key);
        // A figure absent from the stats is logged as 0 and not treated as an error.
        return it == result.stats.end() ? std::int64_t{0} : it->second;
    };
    logger().info("Snapshot DB media pronta: {} libs={} items={} images={} size={} android={} "
                  "exclude_music={} music_only={}",
                  destination.string(),
                  stat("libraries"),
                  stat("items"),
                  stat("images"),
                  stat("size"),
                  py_bool(tv),
                  py_bool(request.exclude_music),
                  py_bool(request.music_only));
    return result;
}

} // namespace qv::media::publishing
