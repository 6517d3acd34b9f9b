#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The bot database's record of each monitored root's Telegraph catalogue (bot_telegraph_catalogs): its
// snapshot signature, page address, counts, status and times. The publisher writes it at each state change
// and its recovery pass lists them. Each operation holds DB_LOCK around its own connection.
// Thread: any thread that may block.
namespace qv::storage::bot {

/// Every field an upsert replaces; the times other than checked_at are stored as given, none as null.
struct CatalogRecordFields
{
    std::string root_name;
    std::string signature;
    std::string url;
    std::int64_t item_count = 0;
    std::int64_t page_count = 0;
    std::string mode;
    std::string status = "missing";
    std::string error;
    std::optional<std::string> generated_at;
    std::optional<std::string> checked_at; // none: now, UTC to the second
    std::optional<std::string> next_retry_at;
};

/// The record's twelve fields, or {} for an empty id or a root without a record.
[[nodiscard]] Result<nlohmann::ordered_json> get_telegraph_catalog_record(const std::string& root_folder_id);
/// Inserts the record or replaces every other field of the stored one; an empty root id does nothing, an
/// empty status is "missing".
[[nodiscard]] Result<void> upsert_telegraph_catalog_record(const std::string& root_folder_id,
                                                           const CatalogRecordFields& fields = {});
/// Every record, by root name without case, then root id.
[[nodiscard]] Result<std::vector<nlohmann::ordered_json>> list_telegraph_catalog_records();

} // namespace qv::storage::bot
