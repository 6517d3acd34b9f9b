#pragma once

#include <cstdint>
#include <optional>

#include "storage/bot/users.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::bot::detail {

/// get_user's record on an open connection (inside the caller's transaction), or none.
[[nodiscard]] std::optional<Row> read_user_record(sqlite::Database& db, std::int64_t telegram_id);

} // namespace qv::storage::bot::detail
