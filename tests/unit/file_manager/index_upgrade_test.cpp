// A database.db made by the last version (its listing indexes keyed on status, search rows mirroring
// status, a per-row counter trigger) upgraded in place: every row and counter kept, the search and the
// listings answer as before, and a trash keeps the counters exact on either side of the upgrade.

#include <algorithm>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "file_manager/deletes.h"
#include "file_manager/index_access.h"
#include "file_manager/listings.h"
#include "file_manager/search.h"
#include "storage/index/counter_hold.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_db.h"
#include "storage/index/index_statistics.h"
#include "storage/index/performance_migration.h"
#include "storage/index/retired_indexes.h"
#include "storage/index/search_fts.h"
#include "storage/index/trash.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::file_manager {
namespace {

namespace idx = storage::index;

class IndexUpgrade : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_index.db_path = m_root.path() / "database.db";
        SQLite::Database db(m_index.db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(test::read_text_file(test::test_data_path("storage/index/index_v202.sql")));
        ASSERT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 202);
        // The subtree counters as that version's writers kept them.
        ASSERT_TRUE(idx::rebuild_all_counters(db).ok());
        ASSERT_TRUE(idx::counter_mismatches(db).empty());
    }

    std::string rows(const std::string& sql)
    {
        SQLite::Database db(m_index.db_path.string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, sql);
        std::string out;
        while (query.executeStep()) {
            for (int c = 0; c < query.getColumnCount(); ++c)
                out += (query.getColumn(c).isNull() ? std::string("NULL") : query.getColumn(c).getString()) +
                       "|";
            out += "\n";
        }
        return out;
    }

    std::int64_t number(const std::string& sql)
    {
        SQLite::Database db(m_index.db_path.string(), SQLite::OPEN_READONLY);
        return db.execAndGet(sql).getInt64();
    }

    void upgrade()
    {
        const auto created = idx::create_tables(m_index.db_path);
        ASSERT_TRUE(created.ok()) << created.error().message;
        ensure_search_indexes(m_index.db_path);
    }

    std::vector<std::string> mismatches()
    {
        SQLite::Database db(m_index.db_path.string(), SQLite::OPEN_READONLY);
        std::vector<std::string> out;
        for (const auto& m : idx::counter_mismatches(db))
            out.push_back(m.folder_id + " " + std::string(m.column));
        return out;
    }

    test::TempDataRoot m_root;
    IndexRef m_index;
};

constexpr const char* kFileRows = "SELECT rowid, * FROM files ORDER BY rowid";
constexpr const char* kFolderRows = "SELECT rowid, * FROM folders ORDER BY rowid";

} // namespace

TEST_F(IndexUpgrade, EveryRowAndCounterSurvivesAndTheIndexesTakeTheNewForm)
{
    const auto files = rows(kFileRows);
    const auto folders = rows(kFolderRows); // the counters included
    upgrade();
    EXPECT_EQ(number("PRAGMA user_version"), idx::target_user_version());
    EXPECT_EQ(rows(kFileRows), files);
    EXPECT_EQ(rows(kFolderRows), folders);
    EXPECT_TRUE(mismatches().empty());

    for (const auto& retired : idx::retired_indexes())
        EXPECT_EQ(
            number("SELECT COUNT(*) FROM sqlite_master WHERE name = '" + std::string(retired.name) + "'"), 0)
            << retired.name;
    EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_files_trash'"), 1);
    SQLite::Database db(m_index.db_path.string(), SQLite::OPEN_READONLY);
    EXPECT_TRUE(idx::counter_hold_supported(db));
    EXPECT_EQ(idx::search_fts_version(db), idx::SEARCH_FTS_VERSION);
    EXPECT_EQ(number("SELECT COUNT(*) FROM pragma_table_info('qv_files_search_fts')"), 2);

    // The search finds the active names through the rebuilt index, never the trashed one.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"nosferatu", {"Nosferatu 1922.mkv"}},
             {"episodio", {"Episodio 1.mkv", "Episodio 2.mkv"}},
             {"scartato", {}}}) {
        SCOPED_TRACE(text);
        const auto found =
            run_page_search(m_index, PageSearchRequest{text, ""}, StopToken{}, PageSearchSink{});
        ASSERT_FALSE(found.meta.error);
        std::vector<std::string> names;
        for (const auto& row : found.rows)
            names.push_back(row.entry.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
    }
    // A listing gives the active rows in order.
    const auto page = list_files_page(m_index, FolderId{"a000000001"}, KeysetRequest{});
    ASSERT_TRUE(page.ok()) << page.error().message;
    ASSERT_EQ(page->rows.size(), 2u);
    EXPECT_EQ(page->rows[0].file_name, "Metropolis.mp4");
    EXPECT_EQ(page->rows[1].file_name, "Nosferatu 1922.mkv");
}

constexpr const char* kStatistics =
    "SELECT tbl, idx, stat FROM sqlite_stat1 WHERE tbl IN ('files', 'folders') ORDER BY tbl, idx";

TEST_F(IndexUpgrade, IndexesItAddsAreMeasuredWhereTheirTableWasMeasured)
{
    {
        SQLite::Database db(m_index.db_path.string(), SQLite::OPEN_READWRITE);
        db.exec("ANALYZE");
    }
    upgrade();
    // Each index the upgrade made is measured as a full ANALYZE of the upgraded file measures it.
    const auto after_upgrade = rows(kStatistics);
    EXPECT_NE(after_upgrade.find("|idx_files_parent_date_mid_chid|"), std::string::npos) << after_upgrade;
    {
        SQLite::Database db(m_index.db_path.string(), SQLite::OPEN_READWRITE);
        db.exec("ANALYZE");
    }
    EXPECT_EQ(after_upgrade, rows(kStatistics));
}

TEST_F(IndexUpgrade, AFileNeverMeasuredStaysUnmeasured)
{
    // Every index keeps the planner's same guesses: none is measured alone.
    upgrade();
    EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), 0);
}

TEST_F(IndexUpgrade, StatisticsThatCannotBeWrittenLeaveEverythingAsItWas)
{
    {
        SQLite::Database db(m_index.db_path.string(), SQLite::OPEN_READWRITE);
        db.exec("ANALYZE");
        db.exec("CREATE INDEX idx_files_caption_probe ON files(caption)");
    }
    const auto statistics = rows("SELECT * FROM sqlite_stat1 ORDER BY tbl, idx");
    const auto schema = rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    const test::LogCapture log("db");
    SQLite::Database db(m_index.db_path.string(), SQLite::OPEN_READONLY);
    // The probe index is new to it and its table has statistics: it tries, the write is refused.
    EXPECT_TRUE(idx::analyze_added_indexes(db, {}).empty());
    EXPECT_EQ(log.messages_at("warning").size(), 1u);
    EXPECT_EQ(rows("SELECT * FROM sqlite_stat1 ORDER BY tbl, idx"), statistics);
    EXPECT_EQ(rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
    EXPECT_EQ(db.execAndGet("PRAGMA analysis_limit").getInt(), 0);
}

TEST_F(IndexUpgrade, ATrashAndItsRestoreKeepTheCountersOnEitherSide)
{
    for (const bool upgraded : {false, true}) {
        SCOPED_TRACE(upgraded ? "upgraded" : "as the last version left it");
        if (upgraded)
            upgrade();
        {
            SQLite::Database db(m_index.db_path.string(), SQLite::OPEN_READONLY);
            // Without the upgrade the trigger counts row by row and the trash must not count again.
            EXPECT_EQ(idx::counter_hold_supported(db), upgraded);
        }
        const auto trashed = delete_folder_recursive(m_index, FolderId{"b000000001"});
        ASSERT_TRUE(trashed.ok()) << trashed.error().message;
        EXPECT_TRUE(*trashed);
        EXPECT_EQ(
            number("SELECT COUNT(*) FROM files WHERE status = 'deleted' AND message_id IN ('3', '4', '5')"),
            3);
        EXPECT_EQ(number("SELECT files_active_count FROM folders WHERE id = 'c000000001'"), 0);
        EXPECT_EQ(number("SELECT subtree_files_active_count FROM folders WHERE id = '0000000000'"), 4);
        EXPECT_TRUE(mismatches().empty());
        if (upgraded) {
            EXPECT_EQ(number("SELECT COUNT(*) FROM qv_counter_hold"), 0); // given back before the commit
        }

        idx::TrashStore trash(m_index.db_path, m_index.keys);
        ASSERT_TRUE(trash.restore_items({}, {FolderId{"b000000001"}}).ok());
        EXPECT_EQ(number("SELECT COUNT(*) FROM files WHERE status = 'active'"), 7);
        EXPECT_TRUE(mismatches().empty());
    }
}

} // namespace qv::file_manager
