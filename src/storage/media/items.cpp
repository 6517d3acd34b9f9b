/*
 * Stores and reads a media library in SQLite: items, their file parts, provider metadata, external
 * ids, people and a summary of status. The main writes come in two forms, one on a connection the
 * caller already holds and one on a MediaDb, which opens a transaction and then runs the same
 * work. Input arrives as loose JSON, is normalised to text, integers or null, and goes into
 * upserts on natural keys, so repeating a call updates rows instead of doubling them. Telegram
 * file references get special care: on item and part upserts an empty new value does not blank a
 * stored one. The last functions build keys and rows for series and seasons that have no file,
 * ready for the same item upsert.
 */
#include "storage/media/items.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <span>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "storage/media/media_call.h"
#include "storage/media/media_name_parser.h"
#include "storage/media/media_rows.h"

namespace qv::storage::media {

namespace {

using nlohmann::json;

// Fills file_channel_id for series and season rows, which have no file. With it they fit the same
// library, channel and message key as rows of real files.
constexpr std::string_view kVirtualChannel = "qvmulti";

/// A savepoint of its own: inside the caller's transaction when there is one, a transaction by itself
/// otherwise. Released by commit(); rolled back when left without it.
class Savepoint final
{
public:
    // The number from the shared counter gives nested savepoints different names. SQLite resolves
    // a name to the most recent savepoint that bears it, so a repeated name could release or roll
    // back the wrong one. If the exec throws, the destructor does not run, so nothing tries to
    // undo a savepoint that was not opened.
    explicit Savepoint(sqlite::Database& db)
        : m_db(db)
        , m_name("qv_media_items_" + std::to_string(s_next.fetch_add(1)))
    {
        m_db.exec("SAVEPOINT " + m_name);
    }

    // A copy would release or roll back the same named savepoint a second time.
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;

    // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so RELEASE has to
    // follow. Without it an outermost savepoint would keep its transaction open. Exceptions are
    // held back here because one that leaves a destructor ends the program.
    ~Savepoint()
    {
        if (m_done)
            return;
        try {
            m_db.exec("ROLLBACK TO " + m_name);
            m_db.exec("RELEASE " + m_name);
        } catch (const std::exception&) {
            // The connection is unusable; its caller sees the first failure.
        }
    }

    void commit()
    {
        m_db.exec("RELEASE " + m_name);
        // Set after RELEASE has succeeded. If RELEASE throws, the flag is still false and the
        // destructor rolls the work back.
        m_done = true;
    }

private:
    static inline std::atomic<std::uint64_t> s_next{0};
    sqlite::Database& m_db;
    std::string m_name;
    bool m_done = false;
};

// Only null and "" are empty here. 0, false, [] and {} count as given values; stored_empty() below
// is the wider test.
bool empty_value(const json& value)
{
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

/// MTProto text: bytes as standard Base64, anything else its text trimmed; null empty.
std::string mtproto_text(const json& value)
{
    if (value.is_binary()) {
        // The bytes of "abc" become the text "YWJj", so a binary reference can live in a text
        // column and be compared with '' in SQL.
        const auto& bytes = value.get_binary();
        return crypto::base64_encode(std::string(bytes.begin(), bytes.end()));
    }
    return std::string(text::trim_unicode(text_of(value)));
}

/// MTProto integer: null, blank or not a whole number give none.
std::optional<std::int64_t> mtproto_int(const json& value)
{
    if (value.is_null() ||
        (value.is_string() && text::trim_unicode(value.get_ref<const std::string&>()).empty()))
        return std::nullopt;
    return qv::json::whole_number(value);
}

/// The first non-empty of the names.
const json& first_of(const json& object, std::initializer_list<std::string_view> names)
{
    // Names are tried in the order given, and empty binary data is passed over like null and "".
    // For {"mtproto_document_id": "", "document_id": 7} the result is the 7. A match is returned
    // by reference into the object, so the object must outlive it.
    for (const auto name : names) {
        const auto& value = field(object, name);
        if (!empty_value(value) && !(value.is_binary() && value.get_binary().empty()))
            return value;
    }
    return field(object, "");
}

// Picks the SQLite type from the JSON type, with parameter numbers that start at 1. Null becomes
// NULL, true becomes 1, bytes become Base64 text, and arrays and objects go in as one JSON column.
// Text is copied by SQLiteCpp at the bind, so a temporary string may be passed.
void bind_json(SQLite::Statement& query, int index, const json& value)
{
    switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
        query.bind(index);
        break;
    case json::value_t::string:
        query.bind(index, value.get_ref<const std::string&>());
        break;
    case json::value_t::boolean:
        query.bind(index, value.get<bool>() ? 1 : 0);
        break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        query.bind(index, value.get<std::int64_t>());
        break;
    case json::value_t::number_float:
        query.bind(index, value.get<double>());
        break;
    case json::value_t::binary:
        query.bind(index, mtproto_text(value));
        break;
    default:
        query.bind(index, json_column(value));
        break;
    }
}

// An absent value is bound as NULL explicitly. The updates that use COALESCE(?n, column) read that
// NULL as "leave the stored value".
void bind_optional(SQLite::Statement& query, int index, const std::optional<std::int64_t>& value)
{
    if (value)
        query.bind(index, *value);
    else
        query.bind(index);
}

// Each name is both the table column and the key read from the item's JSON, and its position fixes
// its parameter: library_id is ?1, type is ?2, updated_at is ?32. The SQL and the bind loop both
// walk this list, so a column added here is inserted and, unless item_upsert_sql() excepts it,
// updated too.
constexpr std::array<std::string_view, 32> kItemColumns = {"library_id",
                                                           "type",
                                                           "title",
                                                           "original_title",
                                                           "sort_title",
                                                           "year",
                                                           "parent_id",
                                                           "folder_id",
                                                           "file_channel_id",
                                                           "file_message_id",
                                                           "file_id",
                                                           "mtproto_document_id",
                                                           "mtproto_access_hash",
                                                           "mtproto_file_reference",
                                                           "mtproto_dc_id",
                                                           "mtproto_channel_access_hash",
                                                           "responsible_bot_key",
                                                           "responsible_bot_username",
                                                           "file_name",
                                                           "original_filename",
                                                           "path",
                                                           "source_path",
                                                           "ext",
                                                           "mime_type",
                                                           "size",
                                                           "duration",
                                                           "hash",
                                                           "season_number",
                                                           "episode_number",
                                                           "series_key",
                                                           "created_at",
                                                           "updated_at"};

// Kept when the new value is empty text.
constexpr std::array<std::string_view, 5> kKeptWhenEmpty = {"mtproto_document_id",
                                                            "mtproto_access_hash",
                                                            "mtproto_file_reference",
                                                            "mtproto_channel_access_hash",
                                                            "responsible_bot_username"};

/// "a, b, c" and "?1, ?2, ?3" for an INSERT of `names`.
std::pair<std::string, std::string> column_lists(std::span<const std::string_view> names)
{
    std::string columns;
    std::string values;
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns += (i ? ", " : "") + std::string(names[i]);
        values += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    return {columns, values};
}

// In an upsert, "excluded" is the row that could not be inserted and the table name means the
// stored row. COALESCE makes NULL and '' count alike. A stored hash "x" therefore survives a new
// '' or NULL, while a new "y" replaces it.
std::string keep_when_empty(std::string_view table, std::string_view column)
{
    return fmt::format(
        "{1} = CASE WHEN COALESCE(excluded.{1}, '') = '' THEN {0}.{1} ELSE excluded.{1} END", table, column);
}

const std::string& item_upsert_sql()
{
    // Built at the first call and then shared. Initialisation of a local static is thread-safe,
    // and the returned reference stays valid for the rest of the run.
    static const std::string sql = [] {
        const auto [columns, values] = column_lists(kItemColumns);
        // On a conflict every column takes the new value, whatever it is, except the key, the creation
        // time, the references kept when the new one is empty and the two kept when it is null.
        std::string sets;
        // Plain columns copy even NULL, so an item whose "title" is null wipes the stored title.
        // Callers have to pass the whole row, not just the values that changed.
        for (const auto column : kItemColumns) {
            if (column == "library_id" || column == "file_channel_id" || column == "file_message_id" ||
                column == "created_at")
                continue;
            const auto kept = std::find(kKeptWhenEmpty.begin(), kKeptWhenEmpty.end(), column);
            std::string set;
            if (kept != kKeptWhenEmpty.end())
                set = keep_when_empty("media_items", column);
            else if (column == "mtproto_dc_id" || column == "responsible_bot_key")
                set = fmt::format("{0} = COALESCE(excluded.{0}, media_items.{0})", column);
            else
                set = fmt::format("{0} = excluded.{0}", column);
            sets += (sets.empty() ? "" : ", ") + set;
        }
        return "INSERT INTO media_items (" + columns + ") VALUES (" + values +
               ") ON CONFLICT (library_id, file_channel_id, file_message_id) DO UPDATE SET " + sets;
    }();
    return sql;
}

// Finds a row by the same three columns that the upsert uses as its conflict target.
constexpr const char* kItemIdSql =
    "SELECT id FROM media_items WHERE library_id = ? AND file_channel_id = ? AND file_message_id = ?";

/// The upsert and the read of its id, on statements the caller may keep for the next item.
std::int64_t upsert_item_with(sqlite::Database& conn,
                              SQLite::Statement& upsert,
                              SQLite::Statement& read,
                              std::int64_t library_id,
                              const json& given)
{
    // Works on a copy, so the caller's JSON is left as it was. Anything that is not an object is
    // treated as an object with no keys.
    json item = given.is_object() ? given : json::object();
    const std::string now = now_iso();
    // A creation time from the caller is respected, but it counts for a new row alone: on a
    // conflict the stored one stays. updated_at and library_id, set next, override whatever the
    // item carries.
    if (!item.contains("created_at") || item["created_at"].is_null())
        item["created_at"] = now;
    item["updated_at"] = now;
    item["library_id"] = library_id;
    // Null turns into '' and bytes into Base64 before binding. The '' is what the upsert's CASE
    // recognises as "nothing new", so a rescan without references does not lose the stored ones.
    for (const char* key : {"mtproto_document_id",
                            "mtproto_access_hash",
                            "mtproto_file_reference",
                            "mtproto_channel_access_hash"})
        item[key] = mtproto_text(field(item, key));
    // A value that is not a whole number becomes null, which COALESCE in the upsert skips in
    // favour of the stored one.
    const auto dc = mtproto_int(field(item, "mtproto_dc_id"));
    item["mtproto_dc_id"] = dc ? json(*dc) : json();

    // SQLite refuses to bind to a statement that has been stepped and not reset, and these
    // statements may have served an earlier item.
    upsert.reset();
    upsert.clearBindings();
    for (std::size_t i = 0; i < kItemColumns.size(); ++i)
        bind_json(upsert, static_cast<int>(i + 1), field(item, kItemColumns[i]));
    // The count is above zero for the update branch too, and an update leaves the connection's
    // last rowid at some earlier insert. The id is therefore looked up by key first, and the rowid
    // serves only when that finds nothing.
    const bool inserted = upsert.exec() > 0;
    upsert.reset();
    const auto inserted_id = conn.getLastInsertRowid();

    read.reset();
    read.bind(1, library_id);
    bind_json(read, 2, field(item, "file_channel_id"));
    bind_json(read, 3, field(item, "file_message_id"));
    if (read.executeStep()) {
        const auto id = read.getColumn(0).getInt64();
        // Closes the cursor, so a statement kept for the next item does not hold a read open in
        // between.
        read.reset();
        return id;
    }
    read.reset();
    // The lookup can miss after a real insert, for instance when the channel or message is NULL,
    // since "=" does not match NULL in SQL. The new rowid then identifies the row.
    if (inserted && inserted_id > 0)
        return inserted_id;
    // Thrown rather than returned, so that an enclosing Savepoint is left without commit() and
    // undoes the write.
    throw sqlite::TransactionAbort(Error(ErrorCode::database,
                                         fmt::format("Impossibile recuperare media_items.id dopo upsert "
                                                     "library={} channel={} message={}",
                                                     library_id,
                                                     text_of(field(item, "file_channel_id")),
                                                     text_of(field(item, "file_message_id")))));
}

// Prepares both statements for a single item. For long runs MediaItemUpserter keeps them prepared
// across calls.
std::int64_t upsert_item_in_conn(sqlite::Database& conn, std::int64_t library_id, const json& given)
{
    SQLite::Statement upsert(conn, item_upsert_sql());
    SQLite::Statement read(conn, kItemIdSql);
    return upsert_item_with(conn, upsert, read, library_id, given);
}

// Turns one loosely named part into a row whose keys match kPartColumns, plus updated_at. Each
// column name in that list has to be set here, because the insert loop looks them all up.
json part_row(std::int64_t item_id, const json& part, const std::string& now)
{
    // "part_index" wins over "index", and a value that is not a whole number is passed over:
    // {"part_index": "x", "index": 2} gives 2. With neither, the part gets 0. The index is half of
    // the row's key, so parts of one item need different ones.
    const auto index = [&] {
        for (const char* key : {"part_index", "index"})
            if (auto n = qv::json::whole_number(field(part, key)))
                return *n;
        return std::int64_t{0};
    }();
    json row = json::object();
    row["item_id"] = item_id;
    row["part_index"] = index;
    row["channel_id"] = text_of(field(part, "channel_id"));
    row["message_id"] = text_of(field(part, "message_id"));
    row["file_id"] = text_of(field(part, "file_id"));
    // Both the prefixed and the short key are accepted, and the prefixed one wins unless it is
    // null or "". For "access_hash" the code tries "mtproto_access_hash", then "access_hash", and
    // stores the result under the prefixed name.
    for (const char* name : {"document_id", "access_hash", "file_reference", "channel_access_hash"}) {
        const std::string full = std::string("mtproto_") + name;
        const auto& given = !empty_value(field(part, full)) ? field(part, full) : field(part, name);
        row[full] = mtproto_text(given);
    }
    const auto& dc_given =
        !empty_value(field(part, "mtproto_dc_id")) ? field(part, "mtproto_dc_id") : field(part, "dc_id");
    const auto dc = mtproto_int(dc_given);
    row["mtproto_dc_id"] = dc ? json(*dc) : json();
    row["responsible_bot_key"] = text_of(field(part, "responsible_bot_key"));
    row["responsible_bot_username"] = text_of(field(part, "responsible_bot_username"));
    row["file_name"] = text_of(field(part, "file_name"));
    row["mime_type"] = text_of(field(part, "mime_type"));
    // A missing or unreadable size is stored as 0, not as NULL.
    row["size"] = qv::json::whole_number(field(part, "size")).value_or(0);
    row["created_at"] = now;
    row["updated_at"] = now;
    return row;
}

// updated_at is left out on purpose of the loop: the insert adds it as one more parameter after
// these 16, ?17.
constexpr std::array<std::string_view, 16> kPartColumns = {"item_id",
                                                           "part_index",
                                                           "channel_id",
                                                           "message_id",
                                                           "file_id",
                                                           "mtproto_document_id",
                                                           "mtproto_access_hash",
                                                           "mtproto_file_reference",
                                                           "mtproto_dc_id",
                                                           "mtproto_channel_access_hash",
                                                           "responsible_bot_key",
                                                           "responsible_bot_username",
                                                           "file_name",
                                                           "mime_type",
                                                           "size",
                                                           "created_at"};

const std::string& part_insert_sql()
{
    static const std::string sql = [] {
        const auto [columns, values] = column_lists(kPartColumns);
        // created_at is absent from the SET list, so a conflict keeps the first creation time. The
        // reference and bot columns added below give way only to text that is not empty, and the
        // dc only to a value that is not NULL.
        std::string sets =
            "channel_id = excluded.channel_id, message_id = excluded.message_id, file_id = "
            "excluded.file_id, file_name = excluded.file_name, mime_type = excluded.mime_type, "
            "size = excluded.size, updated_at = excluded.updated_at";
        for (const char* column : {"mtproto_document_id",
                                   "mtproto_access_hash",
                                   "mtproto_file_reference",
                                   "mtproto_channel_access_hash",
                                   "responsible_bot_key",
                                   "responsible_bot_username"})
            sets += ", " + keep_when_empty("media_item_parts", column);
        sets += ", mtproto_dc_id = COALESCE(excluded.mtproto_dc_id, media_item_parts.mtproto_dc_id)";
        // The last placeholder follows from the size of kPartColumns, 16 + 1 = ?17, so it moves
        // along when a column is added. The binding in upsert_media_item_parts() uses the same
        // sum.
        return "INSERT INTO media_item_parts (" + columns + ", updated_at) VALUES (" + values + ", ?" +
               std::to_string(kPartColumns.size() + 1) +
               ") ON CONFLICT (item_id, part_index) DO UPDATE SET " + sets;
    }();
    return sql;
}

/// (provider, id) pairs of a metadata dictionary: its provider id, then imdb, tvdb and tmdb of its extras.
std::vector<std::pair<std::string, std::string>> external_ids_of(std::string_view provider,
                                                                 const json& metadata)
{
    // Order matters, because the pairs are upserted one by one on (item, provider) and the later
    // one stays. For provider "tmdb" with provider_id 10 and an extra tmdb_id 12, the list holds
    // both and the row ends with 12.
    std::vector<std::pair<std::string, std::string>> out;
    if (const std::string id = text_of(field(metadata, "provider_id")); !id.empty())
        out.emplace_back(std::string(provider), id);
    const auto& extra = field(metadata, "extra");
    for (const char* key : {"imdb_id", "tvdb_id", "tmdb_id"}) {
        // Cuts the last three characters, "_id", off the key to get the provider: "imdb_id" has 7,
        // so the first 4 give "imdb".
        if (const std::string id = text_of(field(extra, key)); !id.empty())
            out.emplace_back(std::string(key).substr(0, std::string_view(key).size() - 3), id);
    }
    return out;
}

// An item has one row per provider. A conflict replaces the id and sets url back to '', while
// created_at keeps its first value.
void upsert_external_id(sqlite::Database& conn,
                        std::int64_t item_id,
                        const std::string& provider,
                        const std::string& provider_id,
                        const std::string& now)
{
    SQLite::Statement upsert(
        conn,
        "INSERT INTO media_external_ids (item_id, provider, provider_id, url, created_at) "
        "VALUES (?, ?, ?, '', ?) ON CONFLICT (item_id, provider) DO UPDATE SET "
        "provider_id = excluded.provider_id, url = excluded.url");
    upsert.bind(1, item_id);
    upsert.bind(2, provider);
    upsert.bind(3, provider_id);
    upsert.bind(4, now);
    upsert.exec();
}

// Writes a person row, reads its id and links it to the item. Person rows are found by provider,
// id and name, so several items can share one. Links are added or replaced, and those of people no
// longer listed stay. Runs inside the savepoint of upsert_metadata(), so a failure midway leaves
// no half-written list.
void upsert_people(sqlite::Database& conn,
                   std::int64_t item_id,
                   std::string_view provider,
                   const json& people,
                   const std::string& now)
{
    if (!people.is_array())
        return;
    // The three statements are prepared once and reset for each person. ?6 fills both times on
    // insert, and an update leaves created_at alone. An empty profile path keeps the stored one,
    // while extra_json is replaced.
    SQLite::Statement person(
        conn,
        "INSERT INTO media_people (provider, provider_id, name, profile_path, extra_json, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT (provider, "
        "provider_id, name) DO UPDATE SET profile_path = CASE WHEN COALESCE("
        "excluded.profile_path, '') = '' THEN media_people.profile_path ELSE "
        "excluded.profile_path END, extra_json = excluded.extra_json, updated_at = "
        "excluded.updated_at");
    SQLite::Statement read(conn,
                           "SELECT id FROM media_people WHERE provider = ? AND provider_id = ? AND name = ?");
    SQLite::Statement link(
        conn,
        "INSERT OR REPLACE INTO media_item_people (item_id, person_id, role_type, role_name, "
        "sort_order, created_at) VALUES (?, ?, ?, ?, ?, ?)");
    for (std::size_t position = 0; position < people.size(); ++position) {
        const auto& p = people[position];
        // The name is part of the person's key, so an entry whose name is blank after trimming is
        // passed over.
        const std::string name(text::trim_unicode(text_of(field(p, "name"))));
        if (name.empty())
            continue;
        // A person may name a provider of their own. Otherwise the provider of the surrounding
        // metadata applies.
        std::string who = text_of(field(p, "provider"));
        if (who.empty())
            who = std::string(provider);
        const std::string who_id = text_of(field(p, "provider_id"));
        person.reset();
        person.bind(1, who);
        person.bind(2, who_id);
        person.bind(3, name);
        person.bind(4, text_of(field(p, "profile_path")));
        person.bind(5, json_column(p));
        person.bind(6, now);
        person.exec();
        // The id is read by key, since the last rowid says nothing useful when the person already
        // existed and was updated.
        read.reset();
        read.bind(1, who);
        read.bind(2, who_id);
        read.bind(3, name);
        if (!read.executeStep())
            continue;
        const auto person_id = read.getColumn(0).getInt64();
        link.reset();
        link.bind(1, item_id);
        link.bind(2, person_id);
        link.bind(3, text_of(field(p, "type")));
        link.bind(4, text_of(field(p, "role")));
        // Without a usable "order" the place in the incoming array is stored. Skipped entries
        // still count: if entry 1 has no name, entry 2 gets 2, so the given sequence is preserved.
        link.bind(5, qv::json::whole_number(field(p, "order")).value_or(static_cast<std::int64_t>(position)));
        link.bind(6, now);
        link.exec();
    }
}

// Judges values already in the database, and is wider than empty_value(): 0, 0.0, false, [] and {}
// also count as unset. merge_metadata_extra() may fill such values even when it must not
// overwrite.
bool stored_empty(const json& value)
{
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_number() && value == 0) || (value.is_boolean() && !value.get<bool>()) ||
           ((value.is_array() || value.is_object()) && value.empty());
}

std::string text_field(const json& object, std::string_view key)
{
    const auto& value = field(object, key);
    return value.is_null() ? std::string() : text_of(value);
}

// The first 18 hex digits are 9 bytes of the SHA-256. The same key gives the same text in every
// run, which lets an upsert find a virtual row again.
std::string hex18(std::string_view key)
{
    return crypto::to_hex(crypto::sha256(key)).substr(0, 18);
}

/// The MediaDb form of a connection writer: the write in one transaction of its own.
template <class Fn> auto in_own_transaction(const MediaDb& media, Fn&& fn)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        using T = std::invoke_result_t<Fn&, sqlite::Database&>;
        // A void result cannot be stored, hence the two branches. In the other one the result is
        // created before the transaction and assigned inside it, so the type must be default
        // constructible and assignable. Savepoints opened by fn nest inside this transaction.
        if constexpr (std::is_void_v<T>) {
            immediate_transaction(db, [&](sqlite::Database& tx) { fn(tx); });
        } else {
            T out{};
            immediate_transaction(db, [&](sqlite::Database& tx) { out = fn(tx); });
            return out;
        }
    });
}

} // namespace

// The compiled upsert and id lookup that MediaItemUpserter reuses. Both belong to the connection,
// which must outlive them.
struct MediaItemUpserter::Prepared
{
    explicit Prepared(sqlite::Database& conn)
        : upsert(conn, item_upsert_sql())
        , read(conn, kItemIdSql)
    {}

    SQLite::Statement upsert;
    SQLite::Statement read;
};

MediaItemUpserter::MediaItemUpserter(sqlite::Database& conn)
    : m_conn(conn)
    , m_prepared(std::make_unique<Prepared>(conn))
{}

// Defined here, where Prepared is complete: the unique_ptr needs the full type to delete it.
MediaItemUpserter::~MediaItemUpserter() = default;

// Calls share the two statements and reset them, so they must run one at a time. To make several
// items succeed or fail together, the caller has to hold a transaction around the calls.
std::int64_t MediaItemUpserter::operator()(std::int64_t library_id, const json& item)
{
    // One statement writes the row: it needs no savepoint of its own.
    return upsert_item_with(m_conn, m_prepared->upsert, m_prepared->read, library_id, item);
}

std::int64_t upsert_media_item(sqlite::Database& conn, std::int64_t library_id, const json& item)
{
    // If the upsert throws, the savepoint undoes this row alone, and what the caller's transaction
    // did before remains.
    Savepoint savepoint(conn);
    const auto id = upsert_item_in_conn(conn, library_id, item);
    savepoint.commit();
    return id;
}

Result<std::int64_t> upsert_media_item(const MediaDb& media, std::int64_t library_id, const json& item)
{
    // The transaction already makes the write whole, so this goes straight to the inner helper
    // without another savepoint.
    return in_own_transaction(
        media, [&](sqlite::Database& conn) { return upsert_item_in_conn(conn, library_id, item); });
}

std::size_t
upsert_media_items_batch(sqlite::Database& conn, std::int64_t library_id, const std::vector<json>& items)
{
    if (items.empty())
        return 0;
    Savepoint savepoint(conn);
    // All items stand or fall together: a throw at the third also undoes the first two. The result
    // counts items given, not rows, so two items with the same channel and message count as 2 but
    // leave one row.
    for (const auto& item : items)
        (void)upsert_item_in_conn(conn, library_id, item);
    savepoint.commit();
    return items.size();
}

Result<std::size_t>
upsert_media_items_batch(const MediaDb& media, std::int64_t library_id, const std::vector<json>& items)
{
    // Checked before the transaction, so an empty batch does not touch the database.
    if (items.empty())
        return std::size_t{0};
    return in_own_transaction(
        media, [&](sqlite::Database& conn) { return upsert_media_items_batch(conn, library_id, items); });
}

void set_media_item_parent(sqlite::Database& conn,
                           std::int64_t item_id,
                           std::optional<std::int64_t> parent_id)
{
    SQLite::Statement update(conn, "UPDATE media_items SET parent_id = ?, updated_at = ? WHERE id = ?");
    // 0 means "no parent", like an absent value, and both are stored as NULL. An id such as 12
    // goes in unchanged.
    bind_optional(update, 1, parent_id && *parent_id != 0 ? parent_id : std::nullopt);
    update.bind(2, now_iso());
    update.bind(3, item_id);
    update.exec();
}

void set_media_items_parent(sqlite::Database& conn,
                            const std::vector<std::int64_t>& item_ids,
                            std::optional<std::int64_t> parent_id)
{
    if (item_ids.empty())
        return;
    // The ids travel as one JSON text in one parameter: 4 and 9 become "[4,9]", which json_each
    // turns back into two rows. The SQL is thus the same for any number of ids and does not meet
    // SQLite's limit on parameters.
    nlohmann::json ids = nlohmann::json::array();
    for (const auto id : item_ids)
        ids.push_back(id);
    SQLite::Statement update(
        conn, "UPDATE media_items SET parent_id = ?, updated_at = ? WHERE id IN (SELECT value FROM json_each(?))");
    bind_optional(update, 1, parent_id && *parent_id != 0 ? parent_id : std::nullopt);
    update.bind(2, now_iso());
    update.bind(3, ids.dump());
    update.exec();
}

Result<void>
set_media_item_parent(const MediaDb& media, std::int64_t item_id, std::optional<std::int64_t> parent_id)
{
    // The lambda passes a connection, so the call resolves to the overload above and does not come
    // back here.
    return in_own_transaction(
        media, [&](sqlite::Database& conn) { set_media_item_parent(conn, item_id, parent_id); });
}

std::int64_t delete_media_items_by_file_refs(sqlite::Database& conn,
                                             std::int64_t library_id,
                                             const std::vector<FileRef>& refs)
{
    std::vector<const FileRef*> kept;
    // In a reference, first is the message and second the channel. One with either side empty is
    // dropped. The kept pointers refer into refs, which lives through the whole call.
    for (const auto& ref : refs)
        if (!ref.first.empty() && !ref.second.empty())
            kept.push_back(&ref);
    Savepoint savepoint(conn);
    std::int64_t deleted = 0;
    // A statement needs 1 + 2n parameters, so long lists are split to keep that number bounded.
    // With a batch of 2, five references would go as 2, 2 and 1. One savepoint covers all batches,
    // so a later failure also restores rows deleted earlier.
    for (std::size_t from = 0; from < kept.size(); from += kFileRefBatch) {
        const std::size_t n = std::min(kFileRefBatch, kept.size() - from);
        std::string pairs;
        // Gives one pair of placeholders per reference, "(?, ?), (?, ?)" for two.
        for (std::size_t i = 0; i < n; ++i)
            pairs += i ? ", (?, ?)" : "(?, ?)";
        SQLite::Statement del(
            conn,
            "DELETE FROM media_items WHERE library_id = ? AND (file_channel_id, file_message_id) "
            "IN (VALUES " +
                pairs + ")");
        del.bind(1, library_id);
        for (std::size_t i = 0; i < n; ++i) {
            // The library takes parameter 1, so pair i starts at 2 + 2i: channel and message sit
            // at 2 and 3 for the first, 4 and 5 for the second. The SQL names the channel first,
            // hence second is bound before first.
            del.bind(static_cast<int>(2 + 2 * i), kept[from + i]->second);
            del.bind(static_cast<int>(3 + 2 * i), kept[from + i]->first);
        }
        // Counts rows removed, not references, so one that matches nothing adds 0 and a repeated
        // one is not counted twice.
        deleted += std::max(0, del.exec());
    }
    savepoint.commit();
    return deleted;
}

Result<std::int64_t> delete_media_items_by_file_refs(const MediaDb& media,
                                                     std::int64_t library_id,
                                                     const std::vector<FileRef>& refs)
{
    return in_own_transaction(media, [&](sqlite::Database& conn) {
        return delete_media_items_by_file_refs(conn, library_id, refs);
    });
}

void upsert_media_item_parts(sqlite::Database& conn, std::int64_t item_id, const std::vector<json>& parts)
{
    const std::string now = now_iso();
    Savepoint savepoint(conn);
    // Replaces the whole set: the old parts go first, so a shorter list leaves none behind and an
    // empty list just clears them. After that the conflict clause comes into play when two parts
    // in the list have the same index. The savepoint brings the old parts back if an insert fails.
    SQLite::Statement clear(conn, "DELETE FROM media_item_parts WHERE item_id = ?");
    clear.bind(1, item_id);
    clear.exec();
    SQLite::Statement insert(conn, part_insert_sql());
    for (const auto& part : parts) {
        const auto row = part_row(item_id, part, now);
        insert.reset();
        // row is const, and reading a missing key of a const JSON object is undefined in
        // nlohmann::json. A name added to kPartColumns therefore needs a matching entry in
        // part_row().
        for (std::size_t i = 0; i < kPartColumns.size(); ++i)
            bind_json(insert, static_cast<int>(i + 1), row[std::string(kPartColumns[i])]);
        insert.bind(static_cast<int>(kPartColumns.size() + 1), now);
        insert.exec();
    }
    savepoint.commit();
}

Result<void>
upsert_media_item_parts(const MediaDb& media, std::int64_t item_id, const std::vector<json>& parts)
{
    return in_own_transaction(media,
                              [&](sqlite::Database& conn) { upsert_media_item_parts(conn, item_id, parts); });
}

// Renews the Telegram file reference of an item or, when part_index is given, of one of its parts.
// Returns false when the reference is incomplete or no row matches.
bool update_media_mtproto_ref(sqlite::Database& conn,
                              std::int64_t item_id,
                              std::optional<std::int64_t> part_index,
                              const json& ref)
{
    if (item_id <= 0)
        return false;
    // Longer names come first, and the general "id" is used only when neither specific key has a
    // value.
    const std::string document = mtproto_text(first_of(ref, {"mtproto_document_id", "document_id", "id"}));
    const std::string access_hash = mtproto_text(first_of(ref, {"mtproto_access_hash", "access_hash"}));
    const std::string file_reference =
        mtproto_text(first_of(ref, {"mtproto_file_reference", "file_reference"}));
    // Document id, access hash and file reference are written as a set. If one is missing nothing
    // is updated, so the row does not end up with a mixture of old and new.
    if (document.empty() || access_hash.empty() || file_reference.empty())
        return false;
    const auto dc = mtproto_int(first_of(ref, {"mtproto_dc_id", "dc_id"}));
    const std::string channel_hash =
        mtproto_text(first_of(ref, {"mtproto_channel_access_hash", "channel_access_hash"}));
    const std::string origin_peer = mtproto_text(first_of(ref, {"mtproto_origin_peer_id", "origin_peer_id"}));
    const std::string origin_message =
        mtproto_text(first_of(ref, {"mtproto_origin_message_id", "origin_message_id"}));
    const auto updated =
        mtproto_int(first_of(ref, {"mtproto_file_reference_updated_at", "file_reference_updated_at"}));
    const auto size = mtproto_int(first_of(ref, {"mtproto_size_bytes", "size_bytes", "size"}));
    const std::string mime = mtproto_text(first_of(ref, {"mtproto_mime_type", "mime_type"}));
    const std::string name = mtproto_text(first_of(ref, {"mtproto_file_name", "file_name"}));

    // Tests whether an index was given, not its value: part 0 is a real part and goes to
    // media_item_parts.
    const std::string table = part_index ? "media_item_parts" : "media_items";
    // For a column c and index 8 this gives "c = CASE WHEN ?8 = '' THEN c ELSE ?8 END". Inside an
    // UPDATE the bare column name reads the old value, so an empty parameter changes nothing.
    const auto if_given = [&](const char* column, int index) {
        return fmt::format("{0} = CASE WHEN ?{1} = '' THEN {0} ELSE ?{1} END", column, index);
    };
    // Parameters are numbered because some appear twice. ?13 is the item in both forms and ?14
    // exists only for parts, so the numbers here and in the binds below have to change together.
    SQLite::Statement update(
        conn,
        "UPDATE " + table +
            " SET mtproto_document_id = ?1, mtproto_access_hash = ?2, mtproto_file_reference = ?3, "
            "mtproto_dc_id = ?4, " +
            if_given("mtproto_channel_access_hash", 5) + ", " + if_given("mtproto_origin_peer_id", 6) + ", " +
            if_given("mtproto_origin_message_id", 7) + ", " + if_given("mtproto_mime_type", 8) + ", " +
            if_given("mtproto_file_name", 9) +
            ", mtproto_file_reference_updated_at = COALESCE(?10, mtproto_file_reference_updated_at), "
            "mtproto_size_bytes = COALESCE(?11, mtproto_size_bytes), updated_at = ?12 " +
            (part_index ? "WHERE item_id = ?13 AND part_index = ?14" : "WHERE id = ?13"));
    update.bind(1, document);
    update.bind(2, access_hash);
    update.bind(3, file_reference);
    // A missing dc is written as NULL, since its column is set directly. The time and the size
    // below go through COALESCE and keep the stored value instead.
    bind_optional(update, 4, dc);
    update.bind(5, channel_hash);
    update.bind(6, origin_peer);
    update.bind(7, origin_message);
    update.bind(8, mime);
    update.bind(9, name);
    bind_optional(update, 10, updated);
    bind_optional(update, 11, size);
    update.bind(12, now_iso());
    update.bind(13, item_id);
    // The statement for media_items has no ?14, and binding a parameter that does not exist would
    // throw.
    if (part_index)
        update.bind(14, *part_index);
    // SQLite counts rows matched, so the result is true even when the new values equal the old
    // ones.
    return update.exec() > 0;
}

Result<bool> update_media_mtproto_ref(const MediaDb& media,
                                      std::int64_t item_id,
                                      std::optional<std::int64_t> part_index,
                                      const json& ref)
{
    return in_own_transaction(media, [&](sqlite::Database& conn) {
        return update_media_mtproto_ref(conn, item_id, part_index, ref);
    });
}

void upsert_metadata(sqlite::Database& conn,
                     std::int64_t item_id,
                     std::string_view provider,
                     const json& metadata)
{
    if (!metadata.is_object() || metadata.empty())
        return;
    const std::string now = now_iso();
    // Anything but an array is stored as an empty array, so the three list columns hold an array
    // whatever the input was.
    const auto array_of = [&](std::string_view key) {
        const auto& value = field(metadata, key);
        return json_column(value.is_array() ? value : json::array());
    };
    const auto& extra = field(metadata, "extra");
    // The row, its external ids and its people are one write: a reader never sees a half-identified title.
    Savepoint savepoint(conn);
    // There is one row per item and provider, and a conflict replaces everything but created_at.
    // Null values clear stored ones: this takes a full picture of the title, not a patch. To add
    // single keys to the extras, use merge_metadata_extra().
    SQLite::Statement upsert(
        conn,
        "INSERT INTO media_metadata (item_id, provider, provider_id, overview, tagline, "
        "genres_json, people_json, studios_json, rating, release_date, runtime, extra_json, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
        "?13, ?13) ON CONFLICT (item_id, provider) DO UPDATE SET provider_id = "
        "excluded.provider_id, overview = excluded.overview, tagline = excluded.tagline, "
        "genres_json = excluded.genres_json, people_json = excluded.people_json, "
        "studios_json = excluded.studios_json, rating = excluded.rating, release_date = "
        "excluded.release_date, runtime = excluded.runtime, extra_json = excluded.extra_json, "
        "updated_at = excluded.updated_at");
    upsert.bind(1, item_id);
    upsert.bind(2, std::string(provider));
    bind_json(upsert, 3, field(metadata, "provider_id"));
    bind_json(upsert, 4, field(metadata, "overview"));
    bind_json(upsert, 5, field(metadata, "tagline"));
    upsert.bind(6, array_of("genres"));
    upsert.bind(7, array_of("people"));
    upsert.bind(8, array_of("studios"));
    bind_json(upsert, 9, field(metadata, "rating"));
    bind_json(upsert, 10, field(metadata, "release_date"));
    bind_json(upsert, 11, field(metadata, "runtime"));
    upsert.bind(12, json_column(extra.is_object() ? extra : json::object()));
    upsert.bind(13, now);
    upsert.exec();
    // Runs after the main row, in the order of the list, so an id in the extras has the last word
    // for its provider.
    for (const auto& [who, id] : external_ids_of(provider, metadata))
        upsert_external_id(conn, item_id, who, id, now);
    upsert_people(conn, item_id, provider, field(metadata, "people"), now);
    savepoint.commit();
}

Result<void>
upsert_metadata(const MediaDb& media, std::int64_t item_id, std::string_view provider, const json& metadata)
{
    // The same test as in the connection form, repeated so that empty metadata does not open a
    // transaction.
    if (!metadata.is_object() || metadata.empty())
        return ok_result();
    return in_own_transaction(
        media, [&](sqlite::Database& conn) { upsert_metadata(conn, item_id, provider, metadata); });
}

// Merges keys into extra_json of an existing metadata row. It reads, changes and writes back in
// separate statements, so with other writers about the caller should hold a transaction.
bool merge_metadata_extra(sqlite::Database& conn,
                          std::int64_t item_id,
                          std::string_view provider,
                          const json& updates,
                          bool overwrite)
{
    const std::string name(text::trim_unicode(provider));
    if (!updates.is_object() || updates.empty() || name.empty())
        return false;
    SQLite::Statement read(conn, "SELECT extra_json FROM media_metadata WHERE item_id = ? AND provider = ?");
    read.bind(1, item_id);
    read.bind(2, name);
    // No row for this item and provider means nothing to merge into, and none is created.
    if (!read.executeStep())
        return false;
    json extra = safe_json_loads(sqlite::column_optional_text(read.getColumn(0)));
    read.reset();
    // Stored content that is not a JSON object is replaced by an empty one, so the keys below can
    // be set.
    if (!extra.is_object())
        extra = json::object();
    bool changed = false;
    for (const auto& [key, value] : updates.items()) {
        // An empty update does not erase anything, even with overwrite set.
        if (empty_value(value))
            continue;
        // Take stored {"votes": 0, "title": "A"} and updates {"votes": 90, "title": "B"}. Without
        // overwrite, votes becomes 90 because 0 counts as unset, and the title stays "A"; with
        // overwrite both change. The iterator is looked up afresh for each key, as setting a key
        // can invalidate it.
        const auto found = extra.find(key);
        const bool missing = found == extra.end() || stored_empty(*found);
        if ((overwrite || missing) && (found == extra.end() || *found != value)) {
            extra[key] = value;
            changed = true;
        }
    }
    // When nothing differs the row is not written, so updated_at keeps its value.
    if (!changed)
        return false;
    SQLite::Statement update(conn,
                             "UPDATE media_metadata SET extra_json = ?, updated_at = ? WHERE item_id = ? AND "
                             "provider = ?");
    update.bind(1, json_column(extra));
    update.bind(2, now_iso());
    update.bind(3, item_id);
    update.bind(4, name);
    return update.exec() > 0;
}

Result<bool> merge_metadata_extra(const MediaDb& media,
                                  std::int64_t item_id,
                                  std::string_view provider,
                                  const json& updates,
                                  bool overwrite)
{
    // The transaction spans the read and the write, so no other connection can change extra_json
    // between them.
    return in_own_transaction(media, [&](sqlite::Database& conn) {
        return merge_metadata_extra(conn, item_id, provider, updates, overwrite);
    });
}

void update_item_from_metadata(sqlite::Database& conn, std::int64_t item_id, const json& metadata)
{
    if (!metadata.is_object() || metadata.empty())
        return;
    const auto& extra = field(metadata, "extra");
    // The title in the extras beats the one at the top level. The original title falls back from
    // original_title to original_name and then to the title itself, so a title alone fills all
    // three title columns.
    std::string title = text_field(extra, "title");
    if (title.empty())
        title = text_field(metadata, "title");
    std::string original = text_field(extra, "original_title");
    if (original.empty())
        original = text_field(extra, "original_name");
    if (original.empty())
        original = title;
    std::optional<std::int64_t> year;
    const std::string release = text_field(metadata, "release_date");
    // Needs four leading ASCII digits: "1999-03-31" gives 1999, while "99-3" and "" give none. The
    // digit test also means that stoll cannot throw here.
    if (release.size() >= 4 &&
        std::all_of(release.begin(), release.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
        year = std::stoll(release.substr(0, 4));
    // Empty titles and a missing year keep what is stored. sort_title follows the title and takes
    // the same text.
    SQLite::Statement update(
        conn,
        "UPDATE media_items SET title = CASE WHEN ?1 <> '' THEN ?1 ELSE title END, "
        "sort_title = CASE WHEN ?1 <> '' THEN ?1 ELSE sort_title END, original_title = CASE "
        "WHEN ?2 <> '' THEN ?2 ELSE original_title END, year = COALESCE(?3, year), "
        "updated_at = ?4 WHERE id = ?5");
    update.bind(1, title);
    update.bind(2, original);
    bind_optional(update, 3, year);
    update.bind(4, now_iso());
    update.bind(5, item_id);
    update.exec();
}

Result<void> update_item_from_metadata(const MediaDb& media, std::int64_t item_id, const json& metadata)
{
    if (!metadata.is_object() || metadata.empty())
        return ok_result();
    return in_own_transaction(
        media, [&](sqlite::Database& conn) { update_item_from_metadata(conn, item_id, metadata); });
}

void update_media_item_manual(sqlite::Database& conn,
                              std::int64_t item_id,
                              const ManualCorrection& correction)
{
    const std::string title(text::trim_unicode(correction.title));
    json extra = correction.extra.is_object() ? correction.extra : json::object();
    // The title also goes into the extras, the first place where update_item_from_metadata()
    // looks, so applying the "manual" metadata later gives the same title.
    if (!title.empty())
        extra["title"] = title;
    // Only these keys are set, so upsert_metadata() stores the lists of people and studios as
    // empty for the "manual" provider and adds no person links.
    json metadata = {{"provider_id", correction.provider_id},
                     {"overview", correction.overview},
                     {"genres", correction.genres},
                     {"rating", correction.rating ? json(*correction.rating) : json()},
                     {"extra", extra}};
    const std::string now = now_iso();
    // Spans the title, the external id and the metadata. upsert_metadata() opens its own savepoint
    // inside this one, and if it throws, the changed title is undone as well.
    Savepoint savepoint(conn);
    SQLite::Statement update(
        conn,
        "UPDATE media_items SET title = CASE WHEN ?1 <> '' THEN ?1 ELSE title END, "
        "original_title = CASE WHEN ?1 <> '' THEN ?1 ELSE original_title END, sort_title = "
        "CASE WHEN ?1 <> '' THEN ?1 ELSE sort_title END, year = COALESCE(?2, year), "
        "updated_at = ?3 WHERE id = ?4");
    update.bind(1, title);
    bind_optional(update, 2, correction.year);
    update.bind(3, now);
    update.bind(4, item_id);
    update.exec();
    // The id is recorded for "tmdb" here, and upsert_metadata() records it again for "manual". A
    // tmdb_id in the extras is written after this one and replaces it.
    if (const std::string tmdb(text::trim_unicode(correction.provider_id)); !tmdb.empty())
        upsert_external_id(conn, item_id, "tmdb", tmdb, now);
    upsert_metadata(conn, item_id, "manual", metadata);
    savepoint.commit();
}

Result<void>
update_media_item_manual(const MediaDb& media, std::int64_t item_id, const ManualCorrection& correction)
{
    return in_own_transaction(
        media, [&](sqlite::Database& conn) { update_media_item_manual(conn, item_id, correction); });
}

MediaItemStatus media_item_status(sqlite::Database& conn, std::int64_t item_id)
{
    MediaItemStatus out;
    SQLite::Statement providers(conn, "SELECT provider FROM media_metadata WHERE item_id = ?");
    providers.bind(1, item_id);
    // Providers are lowercased on the way in, so a row saved as "TMDB" still satisfies the test
    // for "tmdb" below.
    while (providers.executeStep())
        if (!providers.getColumn(0).isNull())
            out.metadata_providers.insert(text::to_lower(sqlite::column_text(providers.getColumn(0))));
    out.has_tmdb = out.metadata_providers.contains("tmdb");

    // What is known of one image type: whether the selected image has any source at all, and
    // whether its upload is finished.
    struct Seen
    {
        bool present = false;
        bool uploaded = false;
    };

    std::map<std::string, Seen> types;
    // Only selected images count, and a NULL status reads as "pending". The order by id matters:
    // if a type has several selected images, the loop below keeps the last.
    SQLite::Statement images(conn,
                             "SELECT type, local_path, url_original, COALESCE(upload_status, 'pending'), "
                             "filemanager_message_id FROM media_images WHERE item_id = ? AND selected = 1 "
                             "ORDER BY id");
    images.bind(1, item_id);
    while (images.executeStep()) {
        const std::string type = text::to_lower(sqlite::column_text(images.getColumn(0)));
        if (type.empty())
            continue;
        // Column numbers start at 0: 1 is the local path, 2 the original url and 4 the message id.
        // One of them with text that is not blank is enough for the image to be present.
        const auto given = [&](int i) {
            return !text::trim_unicode(sqlite::column_text(images.getColumn(i))).empty();
        };
        types[type] = Seen{given(1) || given(2) || given(4),
                           text::to_lower(sqlite::column_text(images.getColumn(3))) == "uploaded"};
    }
    // Indexing the map adds an entry with both flags false when the type was not seen, so an item
    // without a poster reports false twice.
    out.has_poster = types["poster"].present;
    out.poster_uploaded = types["poster"].uploaded;
    out.has_backdrop = types["backdrop"].present;
    out.backdrop_uploaded = types["backdrop"].uploaded;
    return out;
}

Result<MediaItemStatus> media_item_status(const MediaDb& media, std::int64_t item_id)
{
    // Only reads, so it runs without the transaction wrapper that the writes use.
    return on_media_db(media, [&](sqlite::Database& conn) { return media_item_status(conn, item_id); });
}

std::string media_series_key(std::string_view series_title, std::optional<int> year)
{
    std::string key = normalize_catalog_key(series_title);
    // Normalising can leave nothing of a title. The fallback keeps the text itself, trimmed,
    // lowercased and with runs of whitespace made one space, so such titles do not all share one
    // key.
    if (key.empty())
        key = text::replace_all_literal(
            text::cached_regex(R"(\s+)"), text::to_lower(text::trim_unicode(series_title)), " ");
    // The bar is there even without a year: "dark" and 2017 give "dark|2017", and with no year the
    // key is "dark|". Series of the same name from different years stay apart.
    return key + "|" + (year ? std::to_string(*year) : std::string());
}

std::string media_series_title(std::optional<std::string_view> series_title,
                               std::string_view title,
                               std::string_view file_name)
{
    // Takes the first of series title, title and file name that has text. Titles are returned as
    // given; only the file name is cleaned.
    if (series_title && !series_title->empty())
        return std::string(*series_title);
    if (!title.empty())
        return std::string(title);
    // Only the last extension goes: "a.b.mkv" becomes "a.b". A name without a dot, or whose only
    // dot is the first character, is used whole, since cutting there would leave nothing.
    const auto dot = file_name.rfind('.');
    return clean_title(dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot));
}

// Two digits are a minimum: season 2 of "dark|2017" gives "dark|2017|s02", and season 100 gives
// "s100". Ids and hashes of stored rows derive from this text, so a new format would make new rows
// instead of finding the old ones.
std::string media_season_key(std::string_view series_key, int season_number)
{
    return fmt::format("{}|s{:02d}", series_key, season_number);
}

// Stands where a file row has its message id. It depends on the series key alone, so a second
// upsert in the same library meets the same row.
std::string virtual_series_message_id(std::string_view series_key)
{
    return "series:" + hex18(series_key);
}

// Expects a key from media_season_key(). The prefix keeps seasons apart from series, which use the
// same virtual channel.
std::string virtual_season_message_id(std::string_view season_key)
{
    return "season:" + hex18(season_key);
}

// Builds the JSON for upsert_media_item() and writes nothing itself. The file columns are blank
// and the parent is null, as a series is the top of its tree. Folder and path come from the
// anchor, and the latest upsert decides them.
json virtual_series_item(std::string_view series_key,
                         std::string_view series_title,
                         std::optional<int> year,
                         const FolderAnchor& anchor)
{
    const std::string title(series_title);
    return json{{"type", "series"},
                {"title", title},
                {"original_title", title},
                {"sort_title", title},
                {"file_name", title},
                {"original_filename", title},
                {"year", year ? json(*year) : json()},
                {"file_channel_id", kVirtualChannel},
                {"file_message_id", virtual_series_message_id(series_key)},
                {"file_id", ""},
                {"ext", ""},
                {"mime_type", ""},
                {"size", 0},
                {"hash", "series:" + std::string(series_key)},
                {"series_key", series_key},
                {"season_number", nullptr},
                {"episode_number", nullptr},
                {"parent_id", nullptr},
                {"folder_id", anchor.folder_id},
                {"path", anchor.path}};
}

// The series must be upserted first, because its row id goes into parent_id here. The season then
// hangs below it and carries the same series_key.
json virtual_season_item(std::string_view series_key,
                         std::string_view series_title,
                         int season_number,
                         std::optional<int> year,
                         std::int64_t series_item_id,
                         const FolderAnchor& anchor)
{
    // The shown title is just the season, "Stagione 2", while sort_title holds the series name and
    // a padded number, "Dark S02", so that season 10 sorts after season 2.
    const std::string title = "Stagione " + std::to_string(season_number);
    const std::string season_key = media_season_key(series_key, season_number);
    return json{{"type", "season"},
                {"title", title},
                {"original_title", title},
                {"file_name", title},
                {"original_filename", title},
                {"sort_title", fmt::format("{} S{:02d}", series_title, season_number)},
                {"year", year ? json(*year) : json()},
                {"parent_id", series_item_id},
                {"file_channel_id", kVirtualChannel},
                {"file_message_id", virtual_season_message_id(season_key)},
                {"file_id", ""},
                {"ext", ""},
                {"mime_type", ""},
                {"size", 0},
                {"hash", "season:" + season_key},
                {"season_number", season_number},
                {"episode_number", nullptr},
                {"series_key", series_key},
                {"folder_id", anchor.folder_id},
                {"path", anchor.path}};
}

} // namespace qv::storage::media
