#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "storage/sqlite/connection.h"

namespace qv::storage::index {

/// How a table marks its rows active: an `active` integer column, a `status` text column, or not at all.
enum class ActiveKind
{
    none,
    int_flag,
    status_text,
};

inline constexpr std::string_view kTriggerModeDirectOnly = "direct_only";

/// The columns the counters are computed from, detected by PRAGMA table_info so older layouts work too.
/// Every name here comes from a fixed list of candidates, never from outside input.
struct CounterLayout
{
    std::set<std::string, std::less<>> file_columns;
    std::set<std::string, std::less<>> folder_columns;
    std::string folder_parent; // folders' parent column, "" when absent
    std::string file_folder;   // files' folder column, "" when absent
    ActiveKind file_active_kind = ActiveKind::none;
    ActiveKind folder_active_kind = ActiveKind::none;
    std::string size_column; // "" when absent

    [[nodiscard]] bool folders_have_id() const { return folder_columns.contains("id"); }

    [[nodiscard]] bool usable() const
    {
        return folders_have_id() && !folder_parent.empty() && !file_folder.empty();
    }

    [[nodiscard]] bool has_folder_column(std::string_view name) const
    {
        return folder_columns.contains(name);
    }

    /// parent|file folder|file activeness|size|folder activeness|trigger mode
    [[nodiscard]] std::string signature(std::string_view trigger_mode = kTriggerModeDirectOnly) const;

    // SQL fragments over a row alias ("NEW", "OLD", "f", ...).
    [[nodiscard]] std::string file_active_sql(std::string_view row) const;
    [[nodiscard]] std::string folder_active_sql(std::string_view row) const;
    [[nodiscard]] std::string file_size_sql(std::string_view row) const; // whole bytes, null as 0
    [[nodiscard]] std::string file_has_folder_sql(std::string_view row) const;
    [[nodiscard]] std::string file_folder_sql(std::string_view row) const;
    [[nodiscard]] std::string folder_parent_sql(std::string_view row) const;
    /// The columns selected to evaluate activeness in C++ ("NULL" when there is none).
    [[nodiscard]] std::string folder_active_value_sql(std::string_view row) const;
};

/// nullopt when `files` or `folders` is missing.
[[nodiscard]] std::optional<CounterLayout> detect_counter_layout(sqlite::Database& db);

/// The activeness rule applied to a value read from the activeness column (null given as nullopt).
[[nodiscard]] bool folder_value_is_active(ActiveKind kind, const std::optional<std::string>& value);

} // namespace qv::storage::index
