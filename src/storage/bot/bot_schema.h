#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "storage/sqlite/connection.h"

// The schema of bot_manager.db: every table, index and trigger, and the bootstrap that creates them and
// brings files of older builds up to date, additively and in a fixed order, once per file and process.
// Thread: any thread that may block.
namespace qv::storage::bot {

/// Makes sure the bot database in use carries the whole schema. Once a file (path, device, inode) was
/// bootstrapped in this process, a call costs one stat and takes no lock; a file replaced under the same
/// path is bootstrapped again. A failure of an unguarded step is returned, and the next call tries again.
[[nodiscard]] Result<void> create_tables();

/// Adds the activity columns of help_tickets and their index, and fills them for tickets that lack them.
/// Only a failure to open the connection is returned; later failures are logged.
[[nodiscard]] Result<void> ensure_help_ticket_activity_schema();
/// The same on an open connection (the bootstrap's caller may already hold one).
void ensure_help_ticket_activity_schema(sqlite::Database& db);

/// The file's tables, indexes and triggers, sorted by type and name, each its SQL with every run of white
/// space as one blank (SQLite's own objects left out).
[[nodiscard]] std::vector<std::string> schema_lines(sqlite::Database& db);
/// The number of the file's own tables.
[[nodiscard]] int table_count(sqlite::Database& db);

namespace testing {
/// Forgets which file was bootstrapped, as a new process would.
void reset_schema_ready();
} // namespace testing

} // namespace qv::storage::bot
