#pragma once

#include <map>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/crypto/fernet.h"
#include "storage/index/folder_counters.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/performance_migration.h"
#include "unit/storage/index/index_test_db.h"

namespace qv::storage::index::rows_test {

inline IdentifierKeys fresh_keys()
{
    auto key = crypto::Fernet::generate_key();
    EXPECT_TRUE(key.ok());
    auto keys = IdentifierKeys::from_key(key.value());
    EXPECT_TRUE(keys.ok());
    return std::move(keys).value();
}

inline std::map<std::string, FolderCounters> stored_counters(SQLite::Database& db)
{
    std::map<std::string, FolderCounters> out;
    SQLite::Statement q(
        db,
        "SELECT id, files_active_count, files_active_bytes, child_folders_active_count,"
        " subtree_files_active_count, subtree_files_active_bytes, subtree_folders_active_count"
        " FROM folders");
    while (q.executeStep()) {
        out[q.getColumn(0).getString()] = FolderCounters{q.getColumn(1).getInt64(),
                                                         q.getColumn(2).getInt64(),
                                                         q.getColumn(3).getInt64(),
                                                         q.getColumn(4).getInt64(),
                                                         q.getColumn(5).getInt64(),
                                                         q.getColumn(6).getInt64()};
    }
    return out;
}

/// Fixture rows are written without moving subtree counters: start each test from exact ones.
inline void settle_counters(SQLite::Database& db)
{
    const auto rebuilt = rebuild_all_counters(db);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
}

/// The counters as the operations left them must equal a fresh whole-database recount, by the one counter
/// rule: all six of an active folder, the direct ones of a trashed folder (its subtree values are nobody's).
inline void expect_counters_equal_recount(SQLite::Database& db)
{
    for (const auto& m : counter_mismatches(db)) {
        ADD_FAILURE() << "folder " << m.folder_id << " " << m.column << ": kept " << m.stored << ", recount "
                      << m.recount;
    }
}

} // namespace qv::storage::index::rows_test
