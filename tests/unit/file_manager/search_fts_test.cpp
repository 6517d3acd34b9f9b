#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "file_manager/search.h"
#include "storage/index/search_fts.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "unit/file_manager/fm_fixture.h"
#include "unit/file_manager/statement_trace.h"

namespace qv::file_manager::test {

namespace {

namespace idx = storage::index;

const std::string kRoot = "0000000000";

/// Counts the index builds of every connection opened while it is alive: each drops the files table first.
class RebuildLog
{
public:
    [[nodiscard]] int rebuilds() const { return m_rebuilds.load(); }

private:
    std::atomic<int> m_rebuilds{0};
    StatementTrace m_trace{[this](sqlite3_stmt*, const char* sql) {
        if (std::string_view(sql).starts_with("DROP TABLE IF EXISTS qv_files_search_fts"))
            ++m_rebuilds;
    }};
};

class SearchFts : public FmDb
{
protected:
    void build() { ASSERT_TRUE(idx::ensure_search_fts_index(db())); }

    /// The names of the files rows the index finds for `text` (as the page asks it).
    std::set<std::string> file_hits(const std::string& text)
    {
        SQLite::Statement query(db(),
                                "SELECT name FROM qv_files_search_fts WHERE qv_files_search_fts MATCH ?");
        query.bind(1, idx::fts_escape_query(text));
        std::set<std::string> out;
        while (query.executeStep())
            out.insert(query.getColumn(0).getString());
        return out;
    }

    std::set<std::string> objects(const std::string& type)
    {
        SQLite::Statement query(db(), "SELECT name FROM sqlite_master WHERE type = ?");
        query.bind(1, type);
        std::set<std::string> out;
        while (query.executeStep())
            out.insert(query.getColumn(0).getString());
        return out;
    }

    /// Everything both FTS tables store: any write of theirs changes it.
    std::string fts_segment_writes()
    {
        return text(
            "SELECT COALESCE((SELECT group_concat(id || ':' || hex(block)) FROM qv_files_search_fts_data),"
            " '') || '|' || COALESCE((SELECT group_concat(id || ':' || hex(block)) FROM"
            " qv_folders_search_fts_data), '')");
    }

    std::set<std::string> fts_triggers()
    {
        std::set<std::string> out;
        for (const auto& name : objects("trigger"))
            if (name.find("search") != std::string::npos || name.find("trigram") != std::string::npos)
                out.insert(name);
        return out;
    }
};

const std::set<std::string> kSix{"qv_files_search_ai",
                                 "qv_files_search_ad",
                                 "qv_files_search_au",
                                 "qv_folders_search_ai",
                                 "qv_folders_search_ad",
                                 "qv_folders_search_au"};

} // namespace

TEST_F(SearchFts, BuildFillsBothTablesAndIsReadyOnce)
{
    folder("aaaaaaaaaa", kRoot, "Trailers");
    folder("bbbbbbbbbb", kRoot, Text{});
    file("1", "aaaaaaaaaa", "Big Trailer.mkv");
    file(FileSpec{"2", "aaaaaaaaaa", std::string()});
    file(FileSpec{"3", "aaaaaaaaaa", "Gone.mkv", 1, "2024-01-01", {}, "deleted"});
    EXPECT_FALSE(idx::search_fts_ready(db())); // no meta table yet: false, not an error
    build();
    EXPECT_TRUE(idx::search_fts_ready(db()));
    EXPECT_EQ(text("SELECT value FROM qv_search_meta WHERE key = 'fts_version'"), "trigram-v1");
    EXPECT_EQ(fts_triggers(), kSix);
    // The first fill skips empty names but keeps deleted rows; rowids mirror the source rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_files_search_fts"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_folders_search_fts x JOIN folders f ON f.rowid = x.folder_rowid"
                    " WHERE f.id <> '0000000000'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_files_search_fts x JOIN files f ON f.rowid = x.rowid"
                    " AND f.rowid = x.file_rowid AND f.file_name = x.name"),
              2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_folders_search_fts x JOIN folders f ON f.rowid = x.rowid"
                    " AND f.rowid = x.folder_rowid AND f.name = x.name AND f.id = 'aaaaaaaaaa'"),
              1);

    // Ready: a second call rewrites nothing, its build time included.
    db().exec("UPDATE qv_search_meta SET value = '17' WHERE key = 'fts_rebuilt_at'");
    db().exec("DELETE FROM qv_files_search_fts WHERE name = 'Gone.mkv'");
    build();
    EXPECT_EQ(text("SELECT value FROM qv_search_meta WHERE key = 'fts_rebuilt_at'"), "17");
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_files_search_fts"), 1);

    // An absent index, rebuilt whole into the current columns with its triggers replaced, and only once:
    // the tag of a build whose rows held the same columns, and the current tag on tables whose rows mirror
    // ids, parent and status (as older builds made them under it).
    const auto old_layout = [&] {
        db().exec("DROP TABLE qv_files_search_fts");
        db().exec("CREATE VIRTUAL TABLE qv_files_search_fts USING fts5(name, file_rowid UNINDEXED, message_id"
                  " UNINDEXED, channel_id UNINDEXED, parent_id UNINDEXED, status UNINDEXED,"
                  " tokenize='trigram')");
        db().exec("DROP TRIGGER qv_folders_search_au");
    };
    for (const auto& [tag, layout] : {std::pair{"trigram-v2", false}, std::pair{"trigram-v1", true}}) {
        SCOPED_TRACE(tag);
        db().exec("UPDATE qv_search_meta SET value = '17' WHERE key = 'fts_rebuilt_at'");
        db().exec(std::string("UPDATE qv_search_meta SET value = '") + tag + "' WHERE key = 'fts_version'");
        if (layout)
            old_layout();
        EXPECT_FALSE(idx::search_fts_ready(db()));
        build();
        EXPECT_EQ(text("SELECT value FROM qv_search_meta WHERE key = 'fts_version'"), "trigram-v1");
        EXPECT_NE(text("SELECT value FROM qv_search_meta WHERE key = 'fts_rebuilt_at'"), "17");
        db().exec("UPDATE qv_search_meta SET value = '17' WHERE key = 'fts_rebuilt_at'");
        build(); // once rebuilt, current
        EXPECT_EQ(text("SELECT value FROM qv_search_meta WHERE key = 'fts_rebuilt_at'"), "17");
        EXPECT_EQ(count("SELECT COUNT(*) FROM qv_files_search_fts"), 2);
        EXPECT_EQ(fts_triggers(), kSix);
        EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('qv_files_search_fts')"), 2);
        EXPECT_EQ(file_hits("trailer"), std::set<std::string>{"Big Trailer.mkv"});
    }
}

TEST_F(SearchFts, AnOlderLayoutGoesWithTheUpgradeAndTheNextRootSearchBuildsItAgain)
{
    // database.db as version 202 left it: tagged trigram-v1, its rows mirroring ids, parent and status; and
    // the same with a table that can no longer be read (its config row store gone).
    for (const bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "unreadable" : "as made");
        qv::test::TempDataRoot root;
        const IndexRef old{root.path() / "database.db", idx::IdentifierKeys::off()};
        {
            SQLite::Database made(old.db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            made.exec(qv::test::read_text_file(qv::test::test_data_path("storage/index/index_v202.sql")));
            ASSERT_EQ(idx::search_fts_version(made), "trigram-v1");
            ASSERT_EQ(idx::search_fts_triggers(made).size(), 6u);
            if (unreadable)
                made.exec("DROP TABLE qv_files_search_fts_config");
        }
        const auto files_rows = [&] {
            SQLite::Database conn(old.db_path.string(), SQLite::OPEN_READONLY);
            SQLite::Statement query(
                conn,
                "SELECT rowid, quote(message_id), quote(channel_id), quote(file_name),"
                " quote(parent_id), quote(status), quote(peso) FROM files ORDER BY rowid");
            std::vector<std::string> out;
            while (query.executeStep()) {
                std::string row;
                for (int c = 0; c < query.getColumnCount(); ++c)
                    row += query.getColumn(c).getString() + "|";
                out.push_back(row);
            }
            return out;
        };
        const auto files = files_rows();
        ASSERT_FALSE(files.empty());

        const auto created = idx::create_tables(old.db_path);
        ASSERT_TRUE(created.ok()) << created.error().message;
        {
            SQLite::Database conn(old.db_path.string(), SQLite::OPEN_READONLY);
            EXPECT_FALSE(idx::search_fts_ready(conn));
            EXPECT_EQ(idx::search_fts_version(conn), "");
            EXPECT_TRUE(idx::search_fts_triggers(conn).empty());
            EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM qv_search_meta").getInt(), 0);
            if (!unreadable) {
                EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE"
                                          " 'qv_%search_fts%' OR sql LIKE '%search_fts%'")
                              .getInt(),
                          0);
            }
        }
        EXPECT_EQ(files_rows(), files);

        // A damaged table is past dropping: the search reads by name instead.
        const auto found =
            run_page_search(old, PageSearchRequest{"nosferatu", kRoot}, StopToken{}, PageSearchSink{});
        ASSERT_FALSE(found.meta.error);
        ASSERT_EQ(found.rows.size(), 1u);
        EXPECT_EQ(found.rows[0].entry.name, "Nosferatu 1922.mkv");
        EXPECT_EQ(files_rows(), files);
        if (unreadable)
            continue;
        {
            SQLite::Database conn(old.db_path.string(), SQLite::OPEN_READONLY);
            EXPECT_TRUE(idx::search_fts_ready(conn));
            EXPECT_EQ(idx::search_fts_version(conn), "trigram-v1");
            const auto triggers = idx::search_fts_triggers(conn);
            EXPECT_EQ(std::set<std::string>(triggers.begin(), triggers.end()), kSix);
            EXPECT_EQ(
                conn.execAndGet("SELECT COUNT(*) FROM pragma_table_info('qv_files_search_fts')").getInt(), 2);
            EXPECT_EQ(
                conn.execAndGet("SELECT COUNT(*) FROM pragma_table_info('qv_folders_search_fts')").getInt(),
                2);
        }
        EXPECT_EQ(files_rows(), files);
    }
}

TEST_F(SearchFts, ABuildThatFailedIsNotTriedAgainAtEachSearchUntilAnExplicitBuildSucceeds)
{
    file("1", kRoot, "Nosferatu 1922.mkv");
    file("2", kRoot, "Metropolis.mp4");
    build();
    const std::string config_sql =
        text("SELECT sql FROM sqlite_master WHERE name = 'qv_files_search_fts_config'");
    const std::string config_version = text("SELECT v FROM qv_files_search_fts_config WHERE k = 'version'");
    // Damaged past dropping: the build's first step fails every time.
    db().exec("DROP TABLE qv_files_search_fts_config");

    std::atomic<int> attempts{0}; // builds begun on connections opened from here on
    const StatementTrace trace([&](sqlite3_stmt*, const char* sql) {
        if (std::string_view(sql).starts_with("DROP TRIGGER IF EXISTS qv_files_search_ai"))
            ++attempts;
    });
    const qv::test::LogCapture log("file_manager");
    const auto failures = [&] {
        int n = 0;
        for (const auto& message : log.messages_at("error"))
            n += message.find("Indice FTS ricerca non disponibile") != std::string::npos ? 1 : 0;
        return n;
    };
    const auto search = [&] {
        const auto found =
            run_page_search(index(), PageSearchRequest{"nosferatu", ""}, StopToken{}, PageSearchSink{});
        ASSERT_FALSE(found.meta.error);
        ASSERT_EQ(found.rows.size(), 1u); // by name
        EXPECT_EQ(found.rows[0].entry.name, "Nosferatu 1922.mkv");
    };
    // On a connection of its own: the one that built it still holds the table as it was.
    const auto explicit_build = [&] {
        SQLite::Database conn(index().db_path.string(), SQLite::OPEN_READWRITE);
        return idx::ensure_search_fts_index(conn);
    };
    for (int keystroke = 0; keystroke < 3; ++keystroke)
        search();
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_EQ(failures(), 1);

    // An explicit build tries again; the searches still do not.
    EXPECT_FALSE(explicit_build());
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_EQ(failures(), 2);
    search();
    EXPECT_EQ(attempts.load(), 2);

    // Mended: still by name until an explicit build makes the index current; once a search has found it
    // so, an index that needs a build again is built by the next search.
    db().exec(config_sql);
    db().exec("INSERT INTO qv_files_search_fts_config (k, v) VALUES ('version', " + config_version + ")");
    db().exec("UPDATE qv_search_meta SET value = 'trigram-v0' WHERE key = 'fts_version'");
    search();
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_TRUE(explicit_build());
    EXPECT_EQ(attempts.load(), 3);
    search(); // finds it current
    db().exec("UPDATE qv_search_meta SET value = 'trigram-v0' WHERE key = 'fts_version'");
    search();
    EXPECT_EQ(attempts.load(), 4);
    EXPECT_TRUE(explicit_build()); // built by the search: nothing to do
    EXPECT_EQ(attempts.load(), 4);
    EXPECT_EQ(failures(), 2);
}

TEST_F(SearchFts, TheWholeDriveSearchLooksUpItsMatchesByRowidOnAFileWithoutStatistics)
{
    // As the product leaves every file: no ANALYZE, so the planner judges each index by its guesses.
    for (int i = 0; i < 40; ++i) {
        folder("f" + std::to_string(100000000 + i), kRoot, "Season " + std::to_string(i));
        file(std::to_string(i), kRoot, "Episode " + std::to_string(i) + ".mkv");
    }
    build();
    ASSERT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), 0);
    std::mutex mutex;
    std::vector<std::string> matches; // the search's statements over the index, values bound
    {
        const StatementTrace trace([&](sqlite3_stmt* statement, const char*) {
            const auto sql = expanded_sql(statement);
            if (!sql)
                return;
            const std::string& text = *sql;
            std::lock_guard lock(mutex);
            if (text.find("_search_fts MATCH") != std::string::npos && text.rfind("SELECT", 0) == 0)
                matches.push_back(text);
        });
        for (const char* query : {"season 1", "episode"}) {
            const auto found =
                run_page_search(index(), PageSearchRequest{query, ""}, StopToken{}, PageSearchSink{});
            ASSERT_FALSE(found.meta.error);
            EXPECT_FALSE(found.rows.empty());
        }
    }
    ASSERT_GE(matches.size(), 4u); // folders and files, for each text
    for (const auto& sql : matches) {
        std::string plan;
        SQLite::Statement explain(db(), "EXPLAIN QUERY PLAN " + sql);
        while (explain.executeStep())
            plan += explain.getColumn(3).getString() + "; ";
        SCOPED_TRACE(sql + "\n" + plan);
        // Each match found by its rowid, never a walk of every active row through a status index.
        EXPECT_NE(plan.find("USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos);
        EXPECT_EQ(plan.find("(status=?)"), std::string::npos);
    }
}

TEST_F(SearchFts, TwoCallersAtOnceBuildItOnce)
{
    for (int i = 0; i < 50; ++i)
        file(std::to_string(i), kRoot, "Episode " + std::to_string(i) + ".mkv");
    build();
    // Both callers find no index before either takes the write lock; the second must see the first's build.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        db().exec("UPDATE qv_search_meta SET value = 'trigram-v0' WHERE key = 'fts_version'");
        RebuildLog log;
        std::barrier start(2);
        std::vector<std::thread> callers;
        std::atomic<int> built{0};
        for (int c = 0; c < 2; ++c)
            callers.emplace_back([&] {
                SQLite::Database conn(index().db_path.string(), SQLite::OPEN_READWRITE);
                conn.exec("PRAGMA busy_timeout = 30000");
                start.arrive_and_wait();
                if (idx::ensure_search_fts_index(conn))
                    ++built;
            });
        for (auto& caller : callers)
            caller.join();
        EXPECT_EQ(built.load(), 2);
        EXPECT_EQ(log.rebuilds(), 1);
        EXPECT_EQ(file_hits("episode 7"), std::set<std::string>{"Episode 7.mkv"});
    }
}

TEST_F(SearchFts, TheOlderNameIndexGoesWithTheFirstBuild)
{
    file("1", kRoot, "Kept.mkv");
    db().exec("CREATE VIRTUAL TABLE files_name_trigram USING fts5(file_name, tokenize = 'trigram');"
              "CREATE TRIGGER trg_files_name_trigram_ai AFTER INSERT ON files BEGIN"
              " INSERT INTO files_name_trigram(rowid, file_name) VALUES (NEW.rowid, NEW.file_name); END;"
              "CREATE TRIGGER trg_files_name_trigram_ad AFTER DELETE ON files BEGIN"
              " DELETE FROM files_name_trigram WHERE rowid = OLD.rowid; END;"
              "CREATE TRIGGER trg_files_name_trigram_au AFTER UPDATE OF file_name ON files BEGIN"
              " DELETE FROM files_name_trigram WHERE rowid = OLD.rowid; END;");
    build();
    EXPECT_FALSE(objects("table").contains("files_name_trigram"));
    EXPECT_EQ(fts_triggers(), kSix);
    file("2", kRoot, "Later.mkv"); // no trigger is left that names the dropped table
    EXPECT_EQ(file_hits("later"), std::set<std::string>{"Later.mkv"});
}

TEST_F(SearchFts, TriggersFollowTheNamesOnly)
{
    folder("aaaaaaaaaa", kRoot, "Media");
    build();
    file("1", "aaaaaaaaaa", "Old Name.mkv");
    file(FileSpec{"2", kRoot, std::string()});
    db().exec("UPDATE files SET file_name = 'New Name.mkv' WHERE message_id = '1'");
    EXPECT_EQ(file_hits("new name"), std::set<std::string>{"New Name.mkv"});
    EXPECT_TRUE(file_hits("old name").empty());
    // An empty name is indexed and matches nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_files_search_fts WHERE name = ''"), 1);

    // A trash, a move or a counter update writes the source row alone (its FTS row stays, the readers take
    // status and parent from the source row); a rename writes its FTS row too.
    const auto changes_of = [&](const char* sql) {
        const int before = db().getTotalChanges();
        db().exec(sql);
        return db().getTotalChanges() - before;
    };
    for (const char* sql :
         {"UPDATE files SET status = 'deleted' WHERE message_id = '1'",
          "UPDATE files SET parent_id = NULL WHERE message_id = '1'",
          "UPDATE files SET message_id = '9', channel_id = '-1002' WHERE message_id = '1'",
          "UPDATE folders SET status = 'deleted', parent_folders = 'x' WHERE id = 'aaaaaaaaaa'"}) {
        SCOPED_TRACE(sql);
        // The counter trigger may write folders rows besides: count only what reaches the FTS tables.
        const auto fts_rows = count("SELECT (SELECT COUNT(*) FROM qv_files_search_fts) +"
                                    " (SELECT COUNT(*) FROM qv_folders_search_fts)");
        const auto fts_changes_before = fts_segment_writes();
        db().exec(sql);
        EXPECT_EQ(fts_segment_writes(), fts_changes_before);
        EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM qv_files_search_fts) +"
                        " (SELECT COUNT(*) FROM qv_folders_search_fts)"),
                  fts_rows);
    }
    EXPECT_EQ(file_hits("new name"), std::set<std::string>{"New Name.mkv"}); // the trashed row keeps its row
    EXPECT_EQ(changes_of("UPDATE folders SET files_active_count = 7 WHERE id = 'aaaaaaaaaa'"), 1);
    EXPECT_GT(changes_of("UPDATE folders SET name = 'Film' WHERE id = 'aaaaaaaaaa'"), 1);
    EXPECT_EQ(text("SELECT name FROM qv_folders_search_fts WHERE folder_rowid ="
                   " (SELECT rowid FROM folders WHERE id = 'aaaaaaaaaa')"),
              "Film");
    db().exec("DELETE FROM files WHERE message_id = '9'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_files_search_fts"), 1);
}

TEST_F(SearchFts, QueryTextBecomesOneStringOrNothing)
{
    struct Case
    {
        const char* text;
        const char* fts;
    };

    for (const auto& c : {Case{"ab", ""},
                          Case{"  a \t b  ", "\"a b\""},
                          Case{"tà", ""},
                          Case{"città", "\"città\""},
                          Case{"say \"hi\"", "\"say \"\"hi\"\"\""},
                          Case{"12%", "\"12%\""},
                          Case{"   ", ""}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(idx::fts_escape_query(c.text), c.fts);
    }
}

} // namespace qv::file_manager::test
