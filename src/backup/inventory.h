#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Which files of the data root a backup holds, grouped into the user's categories. Writes nothing.
namespace qv::backup {

/// The settings a plain archive's `config_snapshot.json` leaves blank (with `BOT_TOKENS` emptied), and
/// that a restore takes from this machine where the snapshot has them blank.
inline constexpr std::array<const char*, 5> kSnapshotSecretKeys = {"ENCRYPTION_KEY_ENC",
                                                                   "PASSWORD_HASH",
                                                                   "BOT_TOKEN",
                                                                   "WEBDAV_AUTH_PASSWORD_SALT",
                                                                   "WEBDAV_AUTH_PASSWORD_HASH"};

struct BackupCategory
{
    std::string_view id;
    std::string_view label;
    std::string_view description;
    bool is_default = true;
    bool heavy = false;
    bool sensitive = false;
};

/// The categories in check-box order, which is also the order that decides who owns a file named twice.
[[nodiscard]] const std::vector<BackupCategory>& BACKUP_CATEGORIES();
/// The ids whose default flag is set, in table order.
[[nodiscard]] std::vector<std::string> DEFAULT_CATEGORY_IDS();
[[nodiscard]] const BackupCategory* find_category(std::string_view id);

/// Files a plain (unencrypted) archive never holds, because they log in by themselves.
inline constexpr std::array<std::string_view, 3> kPlainExcludedFiles = {
    "plugin/bot/config.json", "plugin/bot/config-hold.json", "app_config.json"};

/// The accepted extensions of the inventory and of the restore (lower case, with the dot).
[[nodiscard]] bool is_light_allowed_extension(std::string_view lower_ext);
/// True for "<name>.db-wal" and the other SQLite companions.
[[nodiscard]] bool has_sqlite_sidecar_suffix(std::string_view lower_name);
/// A legacy settings file (`NAME = literal` lines): any name with the legacy extension.
[[nodiscard]] bool is_legacy_settings_name(std::string_view lower_name);
/// The extension is .db/.sqlite/.sqlite3 and the file starts with the SQLite header.
[[nodiscard]] bool is_sqlite_file(const std::filesystem::path& file);

struct BackupItem
{
    std::string source_path;
    std::string archive_path;
    std::string category_id;
    std::string kind; // "sqlite" or "file"
    std::int64_t size = 0;

    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

/// Known ids, trimmed, first position kept, input order; DEFAULT_CATEGORY_IDS when nothing remains.
[[nodiscard]] std::vector<std::string> normalize_category_ids(const std::vector<std::string>& selected);

struct Discovery
{
    std::vector<BackupItem> items;
    nlohmann::ordered_json manifest;
};

/// The files of the selected categories with their archive paths, and the selective manifest. Never fails.
/// `plain`: leave out the sensitive categories and kPlainExcludedFiles; the manifest then ends with
/// `excluded_categories`.
[[nodiscard]] Discovery discover_backup_items(const std::filesystem::path& data_root,
                                              const std::optional<std::filesystem::path>& app_root,
                                              const nlohmann::json& config,
                                              const std::vector<std::string>& selected_categories,
                                              bool plain = false);

} // namespace qv::backup
