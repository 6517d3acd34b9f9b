#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace qv::storage::address_book {

// `telegram_address_book.db`: the users and groups the logged-in account may send files to, one table
// keyed by (account, kind, peer). Plain functions: each opens the file, works in one transaction and
// closes it; no retries beyond SQLite's busy time-out. Blocking: never call them on an event loop.

inline constexpr const char* kFileName = "telegram_address_book.db";

/// A stored row, every column of `telegram_address_book`.
struct AddressBookRow
{
    std::string account_user_id, kind, peer_id, entity_type, access_hash, username, phone, first_name,
        last_name, title, display_name;
    std::optional<std::string> avatar_path; // none in rows stored before the column existed
    int selected = 0, is_bot = 0;
    std::string source, last_seen_at, created_at, updated_at;
};

/// What a scan hands to save_entries; empty fields count as missing.
struct AddressBookEntry
{
    std::string peer_id, entity_type, access_hash, username, phone, first_name, last_name, title,
        display_name, avatar_path;
    bool is_bot = false;
    std::string source;
};

/// "group" for exactly "group", else "user".
[[nodiscard]] std::string normal_kind(const std::string& kind);

/// The display-name rule: display_name, title, first and last name, "@username", peer_id (each trimmed).
[[nodiscard]] std::string display_name(const AddressBookEntry& entry);
[[nodiscard]] std::string display_name(const AddressBookRow& row);

/// The file under the runtime root (the settings document's ROOT_DIR, else the constant, else the working
/// directory), the root created when missing.
[[nodiscard]] std::filesystem::path address_book_db_path();

/// Creates the table and index when missing and adds the late `avatar_path` column.
[[nodiscard]] Result<void> init_address_book_db();

/// Upserts a batch for one account and kind; the number of entries written (entries without peer, or an
/// empty account, are dropped).
[[nodiscard]] Result<int> save_entries(const std::string& account_user_id,
                                       const std::string& kind,
                                       const std::vector<AddressBookEntry>& entries);

/// The account's rows of the kind: selected first, then by display name and username ignoring ASCII case.
[[nodiscard]] Result<std::vector<AddressBookRow>>
list_entries(const std::string& account_user_id, const std::string& kind, bool selected_only = false);

/// Makes exactly `peer_ids` the selected rows; the number of distinct non-empty ids given.
[[nodiscard]] Result<int> set_selected(const std::string& account_user_id,
                                       const std::string& kind,
                                       const std::vector<std::string>& peer_ids);

/// The row as a JSON object keyed by column (`selected`, `is_bot` as integers, a missing avatar as null).
[[nodiscard]] nlohmann::json row_json(const AddressBookRow& row);

} // namespace qv::storage::address_book
