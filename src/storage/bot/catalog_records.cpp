/*
 * Stores and reads one row per Telegraph catalogue in bot_telegraph_catalogs, keyed by root folder
 * id. Ids are trimmed before use, and a blank one returns before the database is opened: an empty
 * object for the read, plain success for the write. The write is a single upsert, so callers need
 * not know whether a row exists. All three operations run their SQL inside store_call.
 */
#include "storage/bot/catalog_records.h"

#include <chrono>

#include <SQLiteCpp/Statement.h>

#include "storage/bot/detail/store_call.h"

namespace qv::storage::bot {

namespace {

using detail::row_json;
using detail::store_call;
using detail::trimmed;

// Shared by both reads, so a single record and the list carry the same columns. The upsert spells
// out its own list and binds by position; a new column has to be added in both places.
constexpr const char* kColumns =
    "root_folder_id, root_name, signature, url, item_count, page_count, mode, status, error, generated_at, "
    "checked_at, next_retry_at";

// Binding an index without a value stores SQL NULL, which keeps "no time" distinct from an empty
// text.
void bind_optional(SQLite::Statement& query, int index, const std::optional<std::string>& value)
{
    if (value)
        query.bind(index, *value);
    else
        query.bind(index);
}

} // namespace

Result<nlohmann::ordered_json> get_telegraph_catalog_record(const std::string& root_folder_id)
{
    const std::string id = trimmed(root_folder_id);
    if (id.empty())
        return nlohmann::ordered_json::object();
    return store_call("the catalogue records", [&](sqlite::Database& db) {
        SQLite::Statement query(db,
                                std::string("SELECT ") + kColumns +
                                    " FROM bot_telegraph_catalogs WHERE "
                                    "root_folder_id = ?");
        query.bind(1, id);
        return query.executeStep() ? row_json(query) : nlohmann::ordered_json::object();
    });
}

Result<void> upsert_telegraph_catalog_record(const std::string& root_folder_id,
                                             const CatalogRecordFields& fields)
{
    const std::string id = trimmed(root_folder_id);
    if (id.empty())
        return ok_result();
    // Fixed before the store call, so it is the time of the request and not of the write.
    const std::string checked =
        fields.checked_at ? *fields.checked_at : pyforms::iso_seconds(std::chrono::system_clock::now());
    return store_call("the catalogue records", [&](sqlite::Database& db) {
        // On an existing root id every column but the key is overwritten, including with the
        // defaults of fields the caller left unset.
        SQLite::Statement upsert(
            db,
            "INSERT INTO bot_telegraph_catalogs (root_folder_id, root_name, signature, url, item_count, "
            "page_count, "
            "mode, status, error, generated_at, checked_at, next_retry_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, "
            "?) ON CONFLICT(root_folder_id) DO UPDATE SET root_name = excluded.root_name, signature = "
            "excluded.signature, url = excluded.url, item_count = excluded.item_count, page_count = "
            "excluded.page_count, mode = excluded.mode, status = excluded.status, error = excluded.error, "
            "generated_at = excluded.generated_at, checked_at = excluded.checked_at, next_retry_at = "
            "excluded.next_retry_at");
        upsert.bind(1, id);
        upsert.bind(2, fields.root_name);
        upsert.bind(3, fields.signature);
        upsert.bind(4, fields.url);
        upsert.bind(5, fields.item_count);
        upsert.bind(6, fields.page_count);
        upsert.bind(7, fields.mode);
        // The struct's default covers an unset status; this covers one explicitly set to empty.
        upsert.bind(8, fields.status.empty() ? std::string("missing") : fields.status);
        upsert.bind(9, fields.error);
        bind_optional(upsert, 10, fields.generated_at);
        upsert.bind(11, checked);
        bind_optional(upsert, 12, fields.next_retry_at);
        upsert.exec();
    });
}

Result<std::vector<nlohmann::ordered_json>> list_telegraph_catalog_records()
{
    return store_call("the catalogue records", [](sqlite::Database& db) {
        // A null name sorts as the empty text, ahead of named roots, and the id settles equal
        // names.
        SQLite::Statement query(
            db,
            std::string("SELECT ") + kColumns +
                " FROM bot_telegraph_catalogs ORDER BY COALESCE(root_name, '') COLLATE NOCASE, "
                "root_folder_id");
        std::vector<nlohmann::ordered_json> out;
        while (query.executeStep())
            out.push_back(row_json(query));
        return out;
    });
}

} // namespace qv::storage::bot
