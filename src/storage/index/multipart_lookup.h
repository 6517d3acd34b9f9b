#pragma once

#include <string_view>

#include "base/result.h"
#include "storage/formats/multipart_group.h"
#include "storage/sqlite/connection.h"

namespace qv::crypto {
class Fernet;
}

namespace qv::storage::index {

/// Resolves a qvmulti token (or "qvmulti:<token>") to its complete group of active parts in the token's
/// folder, through the caller's connection. A malformed token is invalid_argument; no complete group is
/// not_found "Gruppo multipart non trovato o incompleto: <base name>". Stored identifiers are read through
/// `cipher` (the settings' cipher when null). Any thread; reads only.
[[nodiscard]] Result<MultipartGroup> fetch_group_from_db(sqlite::Database& db, std::string_view token);
[[nodiscard]] Result<MultipartGroup>
fetch_group_from_db(sqlite::Database& db, std::string_view token, const crypto::Fernet* cipher);

} // namespace qv::storage::index
