#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json_fwd.hpp>

namespace qv::storage::bot_access::detail {

// Statement helpers shared by the tables of bot_access.db. Values always travel as bound parameters;
// only counts of placeholders are written into SQL text.

/// A column that files written before it lack; `declaration` is code, never input.
struct AddedColumn
{
    const char* name;
    const char* declaration;
};

/// An index and the statement that creates it ("if not exists").
struct IndexDef
{
    const char* name;
    const char* sql;
};

/// "?, ?, ?" for n values.
[[nodiscard]] std::string placeholders(std::size_t n);
/// "<column> IN (?, ...)" for n values.
[[nodiscard]] std::string in_list(const char* column, std::size_t n);
/// Binds the texts from parameter `first` on; returns the next parameter index.
int bind_texts(SQLite::Statement& q, int first, const std::vector<std::string>& values);
/// The current row as an object keyed by column name (NULL as null).
[[nodiscard]] nlohmann::json row_json(SQLite::Statement& q);

} // namespace qv::storage::bot_access::detail
