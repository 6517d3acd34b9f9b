// Every statement the listings, the searches, the counters and the trash send over `files` keeps a plan as
// good as before the index's upgrade retired the indexes that repeat others or carry `status`: EXPLAIN QUERY
// PLAN of each, on the older index set and on the one that took its place.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "file_manager/deletes.h"
#include "file_manager/duplicates.h"
#include "file_manager/listings.h"
#include "file_manager/live_totals.h"
#include "file_manager/search.h"
#include "fm_fixture.h"
#include "statement_trace.h"
#include "storage/index/retired_indexes.h"
#include "storage/index/trash.h"

namespace qv::file_manager {
namespace {

// Every statement any connection of this process runs while a log is alive, with its values bound.
struct StatementLog
{
    void note(sqlite3_stmt* statement)
    {
        const auto sql = test::expanded_sql(statement);
        if (!sql)
            return;
        const std::string& text = *sql;
        std::lock_guard lock(mutex);
        if (text.rfind("CREATE TEMP", 0) == 0 || text.rfind("CREATE INDEX temp.", 0) == 0)
            temp_tables.push_back(text);
        else
            statements.insert(text);
    }

    std::mutex mutex;
    std::set<std::string> statements;
    std::vector<std::string> temp_tables; // in order: the trash's statements name them
    test::StatementTrace trace{[this](sqlite3_stmt* statement, const char*) {
        note(statement);
    }};
};

/// Whether a statement reads or writes `files` rows (not DDL, not the trigram table alone).
bool touches_files(const std::string& sql)
{
    const auto starts = [&](const char* word) {
        return sql.rfind(word, 0) == 0;
    };
    const bool dml = starts("SELECT") || starts("UPDATE") || starts("DELETE") || starts("WITH");
    return dml &&
           (sql.find("FROM files") != std::string::npos || sql.find("UPDATE files") != std::string::npos ||
            sql.find("JOIN files") != std::string::npos);
}

struct Plan
{
    bool full_scan = false;  // a SCAN of files without any index
    bool temp_order = false; // a temporary b-tree for ORDER BY / GROUP BY
    std::string text;
};

class IndexPlans : public test::FmDb
{
protected:
    Plan plan_of(const std::string& sql)
    {
        Plan out;
        SQLite::Statement explain(db(), "EXPLAIN QUERY PLAN " + sql);
        while (explain.executeStep()) {
            const std::string detail = explain.getColumn(3).getString();
            out.text += detail + "; ";
            if (detail.find("INDEX") != std::string::npos)
                continue;
            // `files` by its name or by the alias a statement gives it
            for (const std::string alias : {"files", "f", "fi"})
                if (detail == "SCAN " + alias &&
                    (alias == "files" || sql.find("files " + alias + " ") != std::string::npos ||
                     sql.find("files " + alias + ",") != std::string::npos))
                    out.full_scan = true;
            if (detail.find("USE TEMP B-TREE") != std::string::npos)
                out.temp_order = true;
        }
        return out;
    }

    /// The listing, search and trash operations the page runs, so the log holds their statements.
    void run_the_page()
    {
        const FolderId folder{"a000000001"};
        for (const char* sort : {"name", "date", "ext", "peso", "size"}) {
            for (const bool ascending : {true, false}) {
                KeysetRequest keyset{50, sort, ascending, std::nullopt};
                const auto first = list_files_page(index(), folder, keyset);
                ASSERT_TRUE(first.ok()) << first.error().message;
                keyset.cursor = first->next_cursor;
                ASSERT_TRUE(list_files_page(index(), folder, keyset).ok());
                ASSERT_TRUE(list_folders_page(index(), FolderId::root(), keyset).ok());
                OffsetRequest offset{std::string(sort), ascending ? "ASC" : "DESC", 50, 10};
                ASSERT_TRUE(list_files(index(), folder, offset).ok());
                ASSERT_TRUE(list_folders(index(), FolderId::root(), offset).ok());
            }
        }
        ASSERT_TRUE(list_tree_children(index(), FolderId::root()).ok());
        ASSERT_TRUE(get_folder_children_counts(index(), folder).ok());
        for (const char* query : {"film", "fi", "ilm 10"}) {
            for (const bool scoped : {false, true}) {
                SearchRequest request;
                request.query = query;
                if (scoped) {
                    request.current_folder_id = FolderId::root();
                    request.only_current = true;
                }
                EXPECT_FALSE(run_search(index(), request, StopToken{}, SearchSink{}).meta.error);
                PageSearchRequest page{query, scoped ? "a000000001" : ""};
                EXPECT_FALSE(run_page_search(index(), page, StopToken{}, PageSearchSink{}).meta.error);
            }
        }
        ASSERT_TRUE(compute_folder_totals_live(index(), FolderId::root(), true).ok());
        storage::index::TrashStore trash(index().db_path, index().keys);
        ASSERT_TRUE(delete_file(index(), "5", "-1001").ok());
        ASSERT_TRUE(mark_files_deleted(index(), {FilePair{ChannelRef{"-1001"}, MessageRef{"6"}}}).ok());
        ASSERT_TRUE(delete_folder_recursive(index(), FolderId{"b000000001"}).ok());
        ASSERT_TRUE(trash.get_top_level_trash_items().ok());
        ASSERT_TRUE(trash.get_trash_items_in_folder(FolderId{"b000000001"}).ok());
        ASSERT_TRUE(trash.list_empty_trash_folders().ok());
        ASSERT_TRUE(
            trash.restore_items({FilePair{ChannelRef{"-1001"}, MessageRef{"5"}}}, {FolderId{"b000000001"}})
                .ok());
        ASSERT_TRUE(delete_folder_recursive(index(), FolderId{"b000000001"}).ok());
        ASSERT_TRUE(trash.empty_trash().ok());
    }
};

} // namespace

TEST_F(IndexPlans, NoListingSearchOrTrashStatementLosesItsIndex)
{
    // Logged from the start: the file manager keeps each thread's connection, and only connections opened
    // afterwards report their statements.
    StatementLog log;
    // The indexes as older builds left them (without the ones that took their place), then enough rows for
    // the planner to prefer indexes.
    ensure_search_indexes(index().db_path);
    storage::index::create_retired_indexes(db());
    for (const auto& retired : storage::index::retired_indexes())
        if (!retired.repeats.empty())
            db().exec("DROP INDEX IF EXISTS " + std::string(retired.repeats));
    folder("a000000001", "0000000000", "A");
    folder("b000000001", "0000000000", "B");
    db().exec("BEGIN");
    for (int i = 0; i < 400; ++i)
        file(test::FileSpec{std::to_string(i),
                            i % 2 ? "a000000001" : "b000000001",
                            "Film " + std::to_string(1000 + i) + ".mkv",
                            1000.0 + i,
                            "2024-01-" + std::to_string(10 + i % 20),
                            ".mkv"});
    db().exec("COMMIT");
    settle(); // no ANALYZE: the application's databases have no statistics either

    {
        std::lock_guard lock(log.mutex);
        log.statements.clear();
    }
    run_the_page();
    std::set<std::string> statements;
    {
        std::lock_guard lock(log.mutex);
        for (const auto& sql : log.statements)
            if (touches_files(sql))
                statements.insert(sql);
    }
    ASSERT_GT(statements.size(), 20u);
    // The temporary tables the statements read, empty, on this connection.
    for (const auto& sql : log.temp_tables) {
        try {
            db().exec(sql);
        } catch (const std::exception&) {
            // made twice by the operations: once is enough here
        }
    }

    std::map<std::string, Plan> before;
    for (const auto& sql : statements)
        before[sql] = plan_of(sql);
    const auto dropped = storage::index::drop_retired_indexes(db());
    EXPECT_FALSE(dropped.empty());
    for (const auto& retired : storage::index::retired_indexes())
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM sqlite_master WHERE name = '" + std::string(retired.name) + "'"), 0)
            << retired.name;
    // Of the files indexes only two name `status`: the trashed rows' partial index and the recount's tail.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'files'"
                    " AND sql LIKE '%status%' AND name NOT IN ('idx_files_trash', "
                    "'idx_files_parent_peso_mid_status')"),
              0);
    const bool verbose = std::getenv("QV_SHOW_PLANS") != nullptr;
    for (const auto& sql : statements) {
        const Plan after = plan_of(sql);
        SCOPED_TRACE(sql + "\nbefore: " + before[sql].text + "\nafter: " + after.text);
        if (verbose)
            std::cout << sql << "\n  before: " << before[sql].text << "\n  after:  " << after.text << "\n";
        // A sort may replace the ordered walk of every active row (a status-only key), where the statement
        // now seeks the rows it names (rowids, parent folders) instead: it sorts its few matches.
        const bool walked_every_active_row = before[sql].text.find(" (status=?)") != std::string::npos;
        // And a table scan may replace a walk of every active row through a status index that had to read
        // each row anyway (not covering): the same rows, read in order.
        const bool read_every_active_row =
            walked_every_active_row && before[sql].text.find("COVERING INDEX") == std::string::npos;
        const bool seeks_its_rows = after.text.find("(rowid=?)") != std::string::npos ||
                                    after.text.find("(parent_id=?)") != std::string::npos;
        EXPECT_FALSE(after.full_scan && !before[sql].full_scan && !read_every_active_row);
        EXPECT_FALSE(after.temp_order && !before[sql].temp_order &&
                     !(walked_every_active_row && seeks_its_rows));
    }
}

} // namespace qv::file_manager
