#include "file_manager/part_grouping.h"

#include <SQLiteCpp/Statement.h>

#include "storage/sqlite/like_pattern.h"

namespace qv::file_manager {

namespace {

using storage::MultipartRow;

// Four bound values a base, well below SQLite's limit on bound parameters.
constexpr std::size_t kBasesPerQuery = 100;

RowKey key_of(const MultipartRow& row)
{
    return {row.message_id, row.channel_id};
}

} // namespace

const storage::MultipartGroup* SiblingGrouping::group_for(const MultipartRow& row) const
{
    const auto it = group_of.find(key_of(row));
    return it == group_of.end() ? nullptr : &groups[it->second];
}

std::size_t SiblingGrouping::group_index(const MultipartRow& row) const
{
    const auto it = group_of.find(key_of(row));
    return it == group_of.end() ? std::string::npos : it->second;
}

std::string grouping_select_list(const FileColumns& columns)
{
    return std::string("message_id, file_name, ") +
           (columns.peso ? "CAST(COALESCE(peso, 0) AS INTEGER)" : "0") + ", " +
           (columns.date ? "COALESCE(CAST(date AS TEXT), '')" : "''") + ", channel_id, " +
           (columns.ext ? "COALESCE(ext, '')" : "''") + ", COALESCE(parent_id, ''), " +
           (columns.caption ? "COALESCE(caption, '')" : "''");
}

MultipartRow
read_grouping_row(SQLite::Statement& query, const storage::index::IdentifierKeys& keys, int first)
{
    MultipartRow row;
    row.message_id = storage::index::plain_identifier(keys, query.getColumn(first).getString());
    row.file_name = query.getColumn(first + 1).getString();
    row.peso = query.getColumn(first + 2).getInt64();
    row.date = query.getColumn(first + 3).getString();
    row.channel_id = storage::index::plain_identifier(keys, query.getColumn(first + 4).getString());
    row.ext = query.getColumn(first + 5).getString();
    row.parent_id = query.getColumn(first + 6).getString();
    row.caption = query.getColumn(first + 7).getString();
    return row;
}

std::vector<MultipartRow> read_part_siblings(storage::sqlite::Database& db,
                                             const FileColumns& columns,
                                             const storage::index::IdentifierKeys& keys,
                                             std::string_view parent,
                                             const std::vector<std::string>& bases,
                                             std::string_view order_by)
{
    std::vector<MultipartRow> out;
    for (std::size_t begin = 0; begin < bases.size(); begin += kBasesPerQuery) {
        const std::size_t end = std::min(bases.size(), begin + kBasesPerQuery);
        std::string sql = "SELECT " + grouping_select_list(columns) +
                          " FROM files WHERE parent_id = ? AND status = 'active' AND (";
        std::vector<std::string> values{std::string(parent)};
        for (std::size_t i = begin; i < end; ++i) {
            const std::string escaped = storage::sqlite::escape_like(bases[i]);
            sql += std::string(i == begin ? "" : " OR ") +
                   "file_name = ? OR file_name LIKE ? ESCAPE '\\' OR file_name LIKE ? ESCAPE '\\'";
            values.push_back(bases[i]);
            values.push_back(escaped + ".part%");
            values.push_back(escaped + ".%");
            if (columns.caption) {
                sql += " OR caption LIKE ? ESCAPE '\\'";
                values.push_back("%fileName: " + escaped + "%");
            }
        }
        sql += ") ORDER BY " + std::string(order_by);
        SQLite::Statement query(db, sql);
        for (std::size_t i = 0; i < values.size(); ++i)
            query.bind(static_cast<int>(i + 1), values[i]);
        while (query.executeStep())
            out.push_back(read_grouping_row(query, keys));
    }
    return out;
}

SiblingGrouping group_with_siblings(storage::sqlite::Database& db,
                                    const FileColumns& columns,
                                    const storage::index::IdentifierKeys& keys,
                                    const std::vector<MultipartRow>& rows,
                                    std::string_view default_parent,
                                    std::string_view order_by)
{
    const auto patterns = storage::current_part_patterns();
    SiblingGrouping out;
    std::map<std::string, std::set<std::string>> bases_by_parent;
    for (const auto& row : rows) {
        const auto part = storage::parse_part_name(row.file_name, row.caption, row.ext, *patterns);
        if (!part)
            continue;
        out.parts.insert(key_of(row));
        const std::string parent =
            row.parent_id && !row.parent_id->empty() ? *row.parent_id : std::string(default_parent);
        bases_by_parent[parent].insert(part->base_name);
    }
    if (out.parts.empty())
        return out;
    std::vector<MultipartRow> all = rows;
    std::set<RowKey> present;
    for (const auto& row : rows)
        present.insert(key_of(row));
    for (const auto& [parent, bases] : bases_by_parent) {
        const std::vector<std::string> list(bases.begin(), bases.end());
        for (auto& sibling : read_part_siblings(db, columns, keys, parent, list, order_by)) {
            if (present.insert(key_of(sibling)).second)
                all.push_back(std::move(sibling));
        }
    }
    auto grouped = storage::group_rows(all, default_parent, *patterns);
    out.groups = std::move(grouped.groups);
    for (std::size_t g = 0; g < out.groups.size(); ++g) {
        const auto& group = out.groups[g];
        const auto& members = group.hidden_parts.empty() ? group.parts : group.hidden_parts;
        for (const auto& part : members)
            out.group_of.emplace(RowKey{part.message_id, part.channel_id}, g);
    }
    return out;
}

} // namespace qv::file_manager
