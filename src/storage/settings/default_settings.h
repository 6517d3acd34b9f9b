#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::storage::settings {

/// How a key's stored value is normalised on every read.
enum class SettingKind
{
    switch_value,   // boolean
    integer,        // integer, optionally clamped into [min, max]
    number,         // kept as stored; readers convert it
    decimal,        // decimal number clamped into [min_decimal, max_decimal]
    text,           // kept as stored unless the key has its own rule
    directory,      // absolute, writable folder
    database_file,  // the index database path
    file,           // an absolute file path or empty
    extension_list, // non-empty list
    list,
    object,
    fixed, // always the table value
    export_list,
    category_list,
    time_of_day,
    frequency, // "daily" or "weekly"
    remote_name,
    mount_point,
    cache_mode,
    size,
    duration,
    rc_address,
};

struct SettingSpec
{
    std::string_view key;
    SettingKind kind;
    std::string_view default_json; // the default as JSON text; root-dependent keys are filled in code
    bool has_range = false;
    std::int64_t min = 0;
    std::int64_t max = 0;
    double min_decimal = 0.0;
    double max_decimal = 0.0;
};

inline constexpr std::size_t kSettingsKeyCount = 139;

/// Every key of the settings document, in the order coalescing visits them.
[[nodiscard]] std::span<const SettingSpec> setting_specs();
[[nodiscard]] const SettingSpec* find_setting(std::string_view key);

/// The raw default table (`DEFAULTS`) for a data root: ROOT_DIR is the root, IMAGE_CACHE_PATH and
/// BACKUP_DIR lie under it, BACKUP_SELECTED_CATEGORIES holds DEFAULT_CATEGORY_IDS.
[[nodiscard]] nlohmann::json default_settings(const std::filesystem::path& project_root);

/// The default list of `key` when it is an extension list (empty otherwise).
[[nodiscard]] nlohmann::json default_extension_list(std::string_view key);

} // namespace qv::storage::settings
