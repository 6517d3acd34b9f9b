/*
 * Finds the complete multipart group a token names, in two stages. The decoded token first becomes
 * a broad SQL filter over one folder's active rows; the rows read are then grouped in memory and
 * the group that fits the token is picked. The SQL therefore decides only which rows are looked
 * at, and the grouping code what belongs together. Failures come back as three different errors:
 * from decoding, from the database, or for no match.
 */
#include "storage/index/multipart_lookup.h"

#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "storage/formats/identifier_crypto.h"
#include "storage/sqlite/like_pattern.h"

namespace qv::storage::index {

namespace {

// The SQL text and its bound values, which must be appended in the same order as their question
// marks, parent_id first.
struct Selection
{
    std::string sql;
    std::vector<std::string> values;
};

// The folder's active rows that can belong to the group; grouping decides, so the filter may over-select.
Selection narrowed_rows(sqlite::Database& db, const TokenFields& token)
{
    // A missing optional column is replaced by an empty literal, so the eight result columns keep
    // the positions that read_rows relies on.
    const bool caption = sqlite::has_column(db, "files", "caption");
    const bool date = sqlite::has_column(db, "files", "date");
    const bool ext = sqlite::has_column(db, "files", "ext");
    Selection out;
    out.sql = std::string("SELECT message_id, file_name, CAST(COALESCE(peso, 0) AS INTEGER), ") +
              (date ? "COALESCE(date, '')" : "''") + ", channel_id, " + (ext ? "COALESCE(ext, '')" : "''") +
              ", parent_id, " + (caption ? "COALESCE(caption, '')" : "''") +
              " FROM files WHERE status = 'active' AND parent_id = ? AND (";
    out.values.push_back(token.parent_id);
    std::vector<std::string> conditions;
    // A token with an identity is matched through caption markers alone. If the table has no
    // caption column, no condition is added here.
    if (!token.identity.empty()) {
        if (caption) {
            for (const char* marker : {"multipart:", "stable-id:", "qvg-backup-id:", "qvg-item-id:"}) {
                conditions.push_back("lower(caption) LIKE ?");
                out.values.push_back(std::string("%") + marker + "%");
            }
        }
    } else {
        // Only the LIKE patterns take the escaped name; the equality test needs the raw one. For
        // base name "movie" the patterns accept "movie.part1.rar" and "movie.001".
        const std::string base = sqlite::escape_like(token.base_name);
        conditions.push_back("file_name = ?");
        out.values.push_back(token.base_name);
        conditions.push_back("file_name LIKE ? ESCAPE '\\'");
        out.values.push_back(base + ".part%");
        conditions.push_back("file_name LIKE ? ESCAPE '\\'");
        out.values.push_back(base + ".%");
        if (caption) {
            conditions.push_back("caption LIKE ? ESCAPE '\\'");
            out.values.push_back("%fileName: " + base + "%");
            conditions.push_back("lower(caption) LIKE '%part%'"); // "part" and "parte"
        }
        // Accepts numbered extensions such as ".001", but also ".7z", since just the first
        // character after the dots must be a digit.
        if (ext)
            conditions.push_back("ltrim(ext, '.') GLOB '[0-9]*'");
    }
    // An empty pair of brackets would be a syntax error; the constant 0 makes the query return no
    // rows.
    if (conditions.empty())
        conditions.push_back("0");
    for (std::size_t i = 0; i < conditions.size(); ++i)
        out.sql += (i ? " OR " : "") + conditions[i];
    out.sql += ")";
    return out;
}

std::vector<MultipartRow>
read_rows(sqlite::Database& db, const Selection& selection, const crypto::Fernet* cipher)
{
    SQLite::Statement query(db, selection.sql);
    // SQLite numbers its parameters from 1, the vector from 0.
    for (std::size_t i = 0; i < selection.values.size(); ++i)
        query.bind(static_cast<int>(i + 1), selection.values[i]);
    std::vector<MultipartRow> rows;
    while (query.executeStep()) {
        MultipartRow row;
        // Message and channel ids go through the cipher here, so grouping sees them as read;
        // parent_id is taken as stored and compared directly with the token's.
        row.message_id = read_identifier(query.getColumn(0).getString(), cipher);
        row.file_name = query.getColumn(1).getString();
        row.peso = query.getColumn(2).getInt64();
        row.date = query.getColumn(3).getString();
        row.channel_id = read_identifier(query.getColumn(4).getString(), cipher);
        row.ext = query.getColumn(5).getString();
        row.parent_id = query.getColumn(6).getString();
        row.caption = query.getColumn(7).getString();
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

Result<MultipartGroup> fetch_group_from_db(sqlite::Database& db, std::string_view token)
{
    const auto cipher = get_fernet();
    // The local owner keeps the cipher alive until the call has returned.
    return fetch_group_from_db(db, token, cipher.get());
}

Result<MultipartGroup>
fetch_group_from_db(sqlite::Database& db, std::string_view token, const crypto::Fernet* cipher)
{
    QV_TRY(const TokenFields fields, decode_token_identity(token));
    std::vector<MultipartRow> rows;
    try {
        rows = read_rows(db, narrowed_rows(db, fields), cipher);
    } catch (const std::exception& error) {
        return Error{ErrorCode::database, error.what()};
    }
    for (auto& group : group_rows(rows, fields.parent_id).groups) {
        // With an identity in the token the base name is not compared, and without one the
        // identity of the group is not.
        const bool same =
            fields.identity.empty() ? group.base_name == fields.base_name : group.identity == fields.identity;
        if (same && group.parent_id == fields.parent_id)
            return std::move(group);
    }
    return Error{ErrorCode::not_found, "Gruppo multipart non trovato o incompleto: " + fields.base_name};
}

} // namespace qv::storage::index
