#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "storage/formats/multipart_group.h"

// Moving SQLite values between columns, cursors and bound parameters with their storage class intact, so
// a value read for a cursor compares exactly as the stored one when it is bound again.
namespace qv::file_manager {

[[nodiscard]] storage::SqlValue read_value(const SQLite::Column& column);
void bind_value(SQLite::Statement& statement, int index, const storage::SqlValue& value);
[[nodiscard]] std::optional<std::string> optional_text(const SQLite::Column& column);
[[nodiscard]] std::optional<std::int64_t> optional_int(const SQLite::Column& column);

} // namespace qv::file_manager
