#pragma once

#include <map>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/crypto/fernet.h"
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

/// The counters as the operations left them must equal a fresh whole-database recount.
inline void expect_counters_equal_recount(SQLite::Database& db)
{
    const auto kept = stored_counters(db);
    const auto rebuilt = rebuild_all_counters(db);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
    const auto fresh = stored_counters(db);
    ASSERT_EQ(kept.size(), fresh.size());
    for (const auto& [id, want] : fresh) {
        SCOPED_TRACE("folder " + id);
        EXPECT_EQ(kept.at(id), want) << "kept " << index_test::describe(kept.at(id)) << "\nfresh "
                                     << index_test::describe(want);
    }
}

} // namespace qv::storage::index::rows_test
