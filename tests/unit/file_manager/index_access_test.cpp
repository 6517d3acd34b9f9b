#include <set>

#include "file_manager/index_access.h"
#include "file_manager/search.h"
#include "storage/index/search_fts.h"
#include "storage/sqlite/reader_cache.h"
#include "support/temp_data_root.h"
#include "unit/file_manager/fm_fixture.h"

namespace qv::file_manager::test {

namespace {

std::int64_t pragma(SQLite::Database& db, const std::string& name)
{
    return db.execAndGet("PRAGMA " + name).getInt64();
}

std::set<std::string> index_names(SQLite::Database& db)
{
    std::set<std::string> out;
    SQLite::Statement query(db,
                            "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' AND "
                            "tbl_name IN ('files', 'folders')");
    while (query.executeStep())
        out.insert(query.getColumn(0).getString());
    return out;
}

// An old layout: files without date, ext and peso, folders without counters, journal not WAL.
std::filesystem::path old_layout_db(const qv::test::TempDataRoot& root)
{
    const auto path = root / "old.db";
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE files (message_id TEXT, channel_id TEXT, file_name TEXT, parent_id TEXT,"
            " status TEXT DEFAULT 'active', PRIMARY KEY (channel_id, message_id));"
            "CREATE TABLE folders (id TEXT PRIMARY KEY, name TEXT, parent_folders TEXT, status TEXT)");
    return path;
}

} // namespace

TEST(FmAccess, BusyTimeoutIsTheCallersWaitWithAThirtySecondFloor)
{
    qv::test::TempDataRoot root;
    const auto path = old_layout_db(root);

    struct Case
    {
        double timeout;
        std::int64_t busy_ms;
    };

    for (const auto& c :
         {Case{0, 30000}, Case{10, 30000}, Case{-4, 30000}, Case{45.5, 45500}, Case{120, 120000}}) {
        SCOPED_TRACE(c.timeout);
        auto db = get_db_connection(path, c.timeout);
        ASSERT_TRUE(db.ok()) << db.error().message;
        EXPECT_EQ(pragma(**db, "busy_timeout"), c.busy_ms);
    }
    auto by_default = get_db_connection(path);
    ASSERT_TRUE(by_default.ok());
    EXPECT_EQ(pragma(**by_default, "busy_timeout"), 30000);
}

TEST(FmAccess, ConnectionSettingsAndTheirSwitches)
{
    qv::test::TempDataRoot root;
    const auto path = old_layout_db(root);
    {
        qv::test::ScopedEnv wal("QUIVERLY_SQLITE_SET_WAL_ON_CONNECT", "true"); // only "1" switches it on
        auto db = get_db_connection(path);
        ASSERT_TRUE(db.ok());
        EXPECT_EQ(pragma(**db, "synchronous"), 1); // NORMAL
        EXPECT_EQ(pragma(**db, "cache_size"), -65536);
        EXPECT_EQ(pragma(**db, "temp_store"), 2); // MEMORY
        EXPECT_EQ(pragma(**db, "mmap_size"), 268435456);
        EXPECT_EQ((*db)->execAndGet("PRAGMA journal_mode").getString(), "delete");
    }
    release_thread_connection(); // the switches apply when a connection is opened
    qv::test::ScopedEnv wal("QUIVERLY_SQLITE_SET_WAL_ON_CONNECT", "1");
    auto db = get_db_connection(path);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ((*db)->execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST(FmAccess, ReusesAThreadsConnectionOnlyForTheSameFile)
{
    qv::test::TempDataRoot root;
    const auto path = old_layout_db(root);
    const auto count = [&](Connection& db) {
        return db->execAndGet("SELECT COUNT(*) FROM folders").getInt();
    };
    SQLite::Database* first = nullptr;
    {
        auto db = get_db_connection(path);
        ASSERT_TRUE(db.ok());
        first = db->get();
        (*db)->exec("INSERT INTO folders VALUES ('a', 'A', NULL, 'active')");
    }
    {
        auto again = get_db_connection(path, 90);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->get(), first);
        EXPECT_EQ(pragma(**again, "busy_timeout"), 90000); // the caller's wait, also when reused
        auto nested = get_db_connection(path);             // the kept one is in use: a second connection
        ASSERT_TRUE(nested.ok());
        EXPECT_NE(nested->get(), first);
        (*again)->exec("BEGIN"); // released inside a transaction: closed, not kept
    }
    auto after = get_db_connection(path);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(count(*after), 1); // the open transaction was not left behind
    after->reset();

    // Another file moved over the path: the kept connection is dropped, the new file is read.
    const auto other = root / "other.db";
    {
        SQLite::Database db(other.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE folders (id TEXT PRIMARY KEY, name TEXT, parent_folders TEXT, status TEXT)");
    }
    std::filesystem::rename(other, path);
    auto replaced = get_db_connection(path);
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(count(*replaced), 0);
}

TEST(FmAccess, AReusedConnectionKeepsItsStatementsAndFileState)
{
    qv::test::TempDataRoot root;
    const auto path = old_layout_db(root);
    const std::string sql = "SELECT COUNT(*) FROM folders";
    const SQLite::Statement* prepared = nullptr;
    {
        auto db = get_db_connection(path);
        ASSERT_TRUE(db.ok());
        auto& kept = connection_statements(*db);
        prepared = &*kept.statement(sql);
        kept.file_state<int>("answer") = 42;
    }
    {
        auto again = get_db_connection(path);
        ASSERT_TRUE(again.ok());
        auto& kept = connection_statements(*again);
        EXPECT_EQ(&*kept.statement(sql), prepared);
        EXPECT_EQ(kept.file_state<int>("answer"), 42);
        (*again)->exec("BEGIN"); // released inside a transaction: closed with its statements
    }
    auto fresh = get_db_connection(path);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(connection_statements(*fresh).file_state<int>("answer"), 0);
}

TEST(FmAccess, MissingFileIsNotFoundAndLeavesNothingBehind)
{
    qv::test::TempDataRoot root;
    const auto db = get_db_connection(root / "typo.db");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().code, ErrorCode::not_found);
    EXPECT_FALSE(std::filesystem::exists(root / "typo.db"));
}

TEST(FmAccess, FailedCaptionSyncSetUpStillGivesAUsableConnection)
{
    qv::test::TempDataRoot root;
    const auto path = root / "bare.db";
    {
        // No files table: the caption-sync triggers on files cannot be created.
        SQLite::Database bare(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        bare.exec("CREATE TABLE folders (id TEXT PRIMARY KEY, name TEXT, parent_folders TEXT, status TEXT)");
    }
    auto db = get_db_connection(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    (*db)->exec("INSERT INTO folders VALUES ('a', 'A', NULL, 'active')");
    EXPECT_EQ((*db)->execAndGet("SELECT COUNT(*) FROM folders").getInt(), 1);
}

TEST(FmAccess, ColumnProbe)
{
    qv::test::TempDataRoot root;
    const auto old_path = old_layout_db(root);
    auto old = get_db_connection(old_path);
    ASSERT_TRUE(old.ok());
    EXPECT_TRUE(table_columns(**old, "no_such_table").empty());
    EXPECT_EQ(table_columns(**old, "folders"),
              (std::set<std::string, std::less<>>{"id", "name", "parent_folders", "status"}));
    EXPECT_FALSE(db_has_folder_counters(**old));
    EXPECT_FALSE(db_has_child_folder_counter(**old));
    (*old)->exec("ALTER TABLE folders ADD COLUMN subtree_files_active_count INTEGER");
    EXPECT_FALSE(db_has_folder_counters(**old)); // the bytes column is missing still
    (*old)->exec("ALTER TABLE folders ADD COLUMN subtree_files_active_bytes INTEGER");
    EXPECT_TRUE(db_has_folder_counters(**old)); // seen at once: probed per call

    const auto current = root / "database.db";
    ASSERT_TRUE(storage::index::create_tables(current).ok());
    auto db = get_db_connection(current);
    ASSERT_TRUE(db.ok());
    EXPECT_TRUE(db_has_folder_counters(**db));
    EXPECT_TRUE(db_has_child_folder_counter(**db));
}

TEST(FmAccess, SearchIndexesSkipMissingColumnsAndAreIdempotent)
{
    qv::test::TempDataRoot root;
    const auto path = old_layout_db(root);
    ensure_search_indexes(path);
    SQLite::Database db(path.string());
    const auto first = index_names(db);
    EXPECT_EQ(first,
              (std::set<std::string>{"idx_folders_parent_status_name",
                                     "idx_folders_status_name",
                                     "idx_folders_id_parent",
                                     "idx_files_name",
                                     "idx_files_parent_name_mid",
                                     "idx_files_parent_name_mid_chid",
                                     "idx_folders_parent_status_name_id"}));
    EXPECT_TRUE(storage::index::search_fts_ready(db));
    const auto schema = db.execAndGet("SELECT group_concat(name) FROM sqlite_master").getString();
    ensure_search_indexes(path);
    EXPECT_EQ(db.execAndGet("SELECT group_concat(name) FROM sqlite_master").getString(), schema);
}

TEST(FmAccess, SearchIndexesStopAtTheFirstThatCannotBeMade)
{
    qv::test::TempDataRoot root;
    const auto path = old_layout_db(root);
    {
        // A table holding the fourth index's name makes that CREATE INDEX fail.
        SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE idx_files_name (x)");
    }
    ensure_search_indexes(path);
    SQLite::Database db(path.string());
    EXPECT_EQ(index_names(db),
              (std::set<std::string>{
                  "idx_folders_parent_status_name", "idx_folders_status_name", "idx_folders_id_parent"}));
}

TEST(FmAccess, TrigramIndexFollowsEveryNameChange)
{
    qv::test::TempDataRoot root;
    const auto path = old_layout_db(root);
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO files VALUES ('1', 'c', 'Before Fill.mkv', 'p', 'active')");
    ensure_search_indexes(path);
    db.exec("INSERT INTO files VALUES ('2', 'c', 'Second Movie.mkv', 'p', 'active');"
            "UPDATE files SET file_name = 'Renamed Fill.mkv' WHERE message_id = '1';"
            "INSERT OR REPLACE INTO files VALUES ('2', 'c', 'Replaced.mkv', 'p', 'active')");
    const auto names = [&](const char* pattern) {
        const auto rows = trigram_candidates(db, pattern, 10);
        EXPECT_TRUE(rows.has_value());
        std::set<std::string> out;
        for (const auto rowid : rows.value_or(std::vector<std::int64_t>{})) {
            SQLite::Statement q(db, "SELECT file_name FROM files WHERE rowid = ?");
            q.bind(1, rowid);
            if (q.executeStep())
                out.insert(q.getColumn(0).getString());
        }
        return out;
    };
    EXPECT_EQ(names("fill"), std::set<std::string>{"Renamed Fill.mkv"});
    EXPECT_TRUE(names("Before").empty());
    EXPECT_EQ(names("REPLACED"), std::set<std::string>{"Replaced.mkv"});
    EXPECT_TRUE(names("Second").empty());
    EXPECT_TRUE(names("d \"F").empty()); // a quote is a character of the text, not of the query language
    EXPECT_FALSE(trigram_candidates(db, ".mkv", 1).has_value()); // above the cap
    EXPECT_TRUE(text_uses_trigrams("città"));
    EXPECT_FALSE(text_uses_trigrams("ab"));
    EXPECT_FALSE(text_uses_trigrams("tà"));
}

} // namespace qv::file_manager::test
