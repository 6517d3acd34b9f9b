#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/sqlite/connection.h"

// The phone backup import's six tables inside database.db: devices with their settings, each device's
// progress per account (peer = the account's user id), the messages the importer owns, the catalogue of
// every backup message seen, album and collection membership, and meta values. Every call opens its own
// connection and closes it; times are whole Unix seconds. The read operations only probe for the tables
// (a bounded check that never waits long on a lock) and answer empty without them.
namespace qv::storage::index {

inline constexpr std::string_view kSmartphoneRootName = "Quiverly Media";
inline constexpr std::string_view kMediaSearchQuery = "Quiverly-Media";
inline constexpr std::string_view kLegacyMediaSearchQuery = "Quiverly-Gallery";
inline constexpr std::int64_t kDefaultSmartphoneInterval = 0; // never automatic
inline constexpr std::string_view kActivePeerKey = "active_saved_messages_peer_id";

/// One phone; `catalog_count` only in listings.
struct SmartphoneDevice
{
    std::string device_id;
    std::string device_name;
    bool enabled = true;
    std::int64_t interval_seconds = 0;
    bool cache_enabled = true;
    std::int64_t last_message_id = 0;
    std::int64_t latest_message_id = 0;
    std::int64_t last_import_at = 0;
    std::string last_result;
    std::string root_folder_id;
    bool due = false;
    std::optional<std::int64_t> catalog_count;

    /// The device dictionary: its eleven fields in order, then `catalog_count` when set.
    [[nodiscard]] nlohmann::json to_json() const;
};

/// Enabled, an interval above 0, and never imported or imported at least the interval ago.
[[nodiscard]] bool
smartphone_device_due(bool enabled, std::int64_t interval, std::int64_t last_import_at, std::int64_t now);

/// Lower-case hex SHA-256 of "saved:<peer>:<message>" (both trimmed).
[[nodiscard]] std::string smartphone_message_key(std::string_view peer_id, std::string_view message_id);

/// The readiness key of a database path: home expanded, absolute, symbolic links resolved.
[[nodiscard]] std::string smartphone_schema_key(const std::filesystem::path& db_path);

/// Creates the six tables and their indexes when missing, and files.additional_info / files.sha256 when
/// an existing files table lacks them.
[[nodiscard]] Result<void> ensure_smartphone_import_schema(const std::filesystem::path& db_path);
/// The bounded probe: true once the six tables were seen (remembered for the process); a lock held longer
/// than 250 ms, a missing file or any other failure answers false and is not remembered.
[[nodiscard]] bool smartphone_schema_available(const std::filesystem::path& db_path);

/// Every device of the active account's view (all devices with their progress over every account when no
/// account was resolved yet), by name (NOCASE) then id, with `catalog_count`.
[[nodiscard]] Result<std::vector<SmartphoneDevice>>
list_smartphone_devices(const std::filesystem::path& db_path, std::int64_t now);

struct SmartphoneSettingsChange
{
    std::optional<bool> enabled;
    std::optional<std::int64_t> interval_seconds;
    std::optional<bool> cache_enabled;
};

/// Stores only the given settings (registering an unknown id under its own name); the device's row.
/// invalid_argument "device_id mancante" or "interval_seconds non puo' essere negativo".
[[nodiscard]] Result<SmartphoneDevice> set_smartphone_device_settings(const std::filesystem::path& db_path,
                                                                      std::string_view device_id,
                                                                      const SmartphoneSettingsChange& change,
                                                                      std::int64_t now);

/// The device whose root folder is the folder or its nearest ancestor (200 levels at most), none else.
[[nodiscard]] Result<std::optional<SmartphoneDevice>> smartphone_device_for_folder(
    const std::filesystem::path& db_path, std::string_view folder_id, std::int64_t now);

struct SmartphoneCollection
{
    std::string collection_kind;
    std::string collection_id;
    std::string collection_name;
    std::int64_t item_count = 0;

    bool operator==(const SmartphoneCollection&) const = default;
};

/// The device's albums and collections, counted among `peer_id`'s catalogue (else the active account's;
/// every account without one).
[[nodiscard]] Result<std::vector<SmartphoneCollection>>
list_smartphone_collections(const std::filesystem::path& db_path,
                            std::string_view device_id,
                            std::optional<std::string> peer_id = std::nullopt);

struct SavedMessagesQuery
{
    std::vector<std::string> device_ids;
    std::optional<std::int64_t> cursor; // the last message id of the previous page; offset ignored then
    std::int64_t offset = 0;
    std::int64_t limit = 100; // 0: 100; clamped to 1..500
    std::optional<std::string> peer_id;
};

struct SavedMessagesPage
{
    std::vector<nlohmann::json> items;
    std::optional<std::int64_t> next_cursor;
    bool has_more = false;
    std::optional<std::int64_t> total; // none without the tables

    [[nodiscard]] nlohmann::json to_json() const;
};

/// One page of the catalogue, newest message first.
[[nodiscard]] Result<SavedMessagesPage> list_smartphone_saved_messages(const std::filesystem::path& db_path,
                                                                       const SavedMessagesQuery& query);

// The steps the import runs inside its own transactions: they never commit, and throw SQLite::Exception.

/// An ordinary connection: 60 s lock wait.
[[nodiscard]] Result<std::unique_ptr<sqlite::Database>>
smartphone_connect(const std::filesystem::path& db_path);

/// Registers a device or refreshes a known one (name replaced, latest id only grows, root only by a
/// non-blank value); a blank id does nothing.
void register_smartphone_device(sqlite::Database& conn,
                                std::string_view device_id,
                                std::string_view device_name,
                                std::int64_t latest_message_id,
                                std::string_view root_folder_id,
                                std::int64_t now);

struct PeerProgress
{
    std::optional<std::int64_t> cursor;
    std::optional<std::int64_t> latest;
    std::optional<std::int64_t> imported_at;
    std::optional<std::string> result;
};

/// The progress of (peer, device): cursor and latest only grow, time and result only when given.
void upsert_peer_progress(sqlite::Database& conn,
                          std::string_view peer_id,
                          std::string_view device_id,
                          const PeerProgress& progress,
                          std::int64_t now);

/// The peer row's import cursor, 0 when there is none.
[[nodiscard]] std::int64_t
peer_cursor(sqlite::Database& conn, std::string_view peer_id, std::string_view device_id);

[[nodiscard]] std::string smartphone_meta_value(sqlite::Database& conn, std::string_view key);
void set_smartphone_meta_value(sqlite::Database& conn, std::string_view key, std::string_view value);

/// Every device row with its progress over all accounts (no peer view, no catalogue count).
[[nodiscard]] std::vector<SmartphoneDevice> all_smartphone_devices(sqlite::Database& conn, std::int64_t now);

} // namespace qv::storage::index
