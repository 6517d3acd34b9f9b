#pragma once

#include "storage/sqlite/connection.h"

namespace qv::storage::index {

/// Makes the caption-synchronisation tables and the two queueing triggers exist in the connection's
/// database. A database that already holds all of them returns after one catalog query. Runs inside a
/// savepoint when the caller holds a transaction (the caller's transaction is left open), else in its own
/// write transaction. Throws std::exception on failure.
void ensure_caption_sync_schema(sqlite::Database& db);

} // namespace qv::storage::index
