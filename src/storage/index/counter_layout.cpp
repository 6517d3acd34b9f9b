#include "storage/index/counter_layout.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/text/ascii.h"
#include "storage/index/index_names.h"
#include "storage/index/table_columns.h"

namespace qv::storage::index {

namespace {

constexpr std::array<std::string_view, 4> kParentCandidates = {
    "parent_id", "parent_folders", "parent", "parent_folder_id"};
constexpr std::array<std::string_view, 6> kFileFolderCandidates = {
    "folder_id", "parent_id", "parent_folder_id", "parent_folder", "folder", "parent"};
constexpr std::array<std::string_view, 5> kSizeCandidates = {
    "peso", "size_bytes", "file_size", "size", "bytes"};

template <std::size_t N>
std::string first_present(const std::set<std::string, std::less<>>& columns,
                          const std::array<std::string_view, N>& candidates)
{
    for (const auto name : candidates) {
        if (columns.contains(name)) {
            return std::string(name);
        }
    }
    return {};
}

ActiveKind detect_active(const std::set<std::string, std::less<>>& columns)
{
    if (columns.contains("active")) {
        return ActiveKind::int_flag;
    }
    if (columns.contains("status")) {
        return ActiveKind::status_text;
    }
    return ActiveKind::none;
}

std::string_view active_column_name(ActiveKind kind)
{
    switch (kind) {
    case ActiveKind::int_flag:
        return "active";
    case ActiveKind::status_text:
        return "status";
    case ActiveKind::none:
        break;
    }
    return "";
}

std::string active_sql(ActiveKind kind, std::string_view row)
{
    switch (kind) {
    case ActiveKind::int_flag:
        return fmt::format("({0}.\"active\" = 1 OR {0}.\"active\" IS NULL)", row);
    case ActiveKind::status_text:
        // trimmed, lower-cased 'active', or null/blank
        return fmt::format(
            "(lower(trim(COALESCE({}.\"status\", ''), ' ' || char(9, 10, 13))) IN ('active', ''))", row);
    case ActiveKind::none:
        break;
    }
    return "(1)";
}

std::string trim_lower(std::string_view text)
{
    const auto blank = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && blank(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return qv::text::to_lower_ascii(text.substr(begin, end - begin));
}

} // namespace

std::string CounterLayout::signature(std::string_view trigger_mode) const
{
    return fmt::format("{}|{}|{}|{}|{}|{}",
                       folder_parent,
                       file_folder,
                       active_column_name(file_active_kind),
                       size_column,
                       active_column_name(folder_active_kind),
                       trigger_mode);
}

std::string CounterLayout::file_active_sql(std::string_view row) const
{
    return active_sql(file_active_kind, row);
}

std::string CounterLayout::folder_active_sql(std::string_view row) const
{
    return active_sql(folder_active_kind, row);
}

std::string CounterLayout::file_size_sql(std::string_view row) const
{
    if (size_column.empty()) {
        return "0";
    }
    return fmt::format("CAST(COALESCE({}.{}, 0) AS INTEGER)", row, quote_ident(size_column));
}

std::string CounterLayout::file_folder_sql(std::string_view row) const
{
    return fmt::format("{}.{}", row, quote_ident(file_folder));
}

std::string CounterLayout::folder_parent_sql(std::string_view row) const
{
    return fmt::format("{}.{}", row, quote_ident(folder_parent));
}

std::string CounterLayout::file_has_folder_sql(std::string_view row) const
{
    const auto column = file_folder_sql(row);
    return fmt::format("({0} IS NOT NULL AND CAST({0} AS TEXT) <> '')", column);
}

std::string CounterLayout::folder_active_value_sql(std::string_view row) const
{
    if (folder_active_kind == ActiveKind::none) {
        return "NULL";
    }
    return fmt::format("CAST({}.{} AS TEXT)", row, quote_ident(active_column_name(folder_active_kind)));
}

std::optional<CounterLayout> detect_counter_layout(sqlite::Database& db)
{
    CounterLayout layout;
    layout.file_columns = table_columns(db, table::kFiles);
    layout.folder_columns = table_columns(db, table::kFolders);
    if (layout.file_columns.empty() || layout.folder_columns.empty()) {
        return std::nullopt;
    }
    layout.folder_parent = first_present(layout.folder_columns, kParentCandidates);
    layout.file_folder = first_present(layout.file_columns, kFileFolderCandidates);
    layout.file_active_kind = detect_active(layout.file_columns);
    layout.folder_active_kind = detect_active(layout.folder_columns);
    layout.size_column = first_present(layout.file_columns, kSizeCandidates);
    return layout;
}

bool folder_value_is_active(ActiveKind kind, const std::optional<std::string>& value)
{
    switch (kind) {
    case ActiveKind::none:
        return true;
    case ActiveKind::int_flag:
        return !value.has_value() || trim_lower(*value) == "1";
    case ActiveKind::status_text: {
        if (!value.has_value()) {
            return true;
        }
        const auto text = trim_lower(*value);
        return text.empty() || text == "active";
    }
    }
    return true;
}

} // namespace qv::storage::index
