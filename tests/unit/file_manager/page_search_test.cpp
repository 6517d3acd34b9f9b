#include <atomic>

#include "base/stop_token.h"
#include "file_manager/search.h"
#include "storage/index/search_fts.h"
#include "unit/file_manager/fm_fixture.h"

namespace qv::file_manager::test {

namespace {

const std::string kRoot = "0000000000";

class PageSearch : public FmDb
{
protected:
    PageSearchResults
    search(const std::string& query, const std::string& folder = {}, std::int64_t limit = kPageSearchLimit)
    {
        int calls = 0;
        PageSearchSink sink;
        sink.results_ready = [&](const PageSearchResults&) {
            ++calls;
        };
        auto results =
            run_page_search(index(), PageSearchRequest{query, folder, true, limit}, StopToken{}, sink);
        EXPECT_EQ(calls, 1);
        return results;
    }

    static std::vector<std::string> names(const PageSearchResults& results)
    {
        std::vector<std::string> out;
        for (const auto& row : results.rows)
            out.push_back((row.entry.kind == SearchEntry::Kind::folder ? "D " : "F ") + row.entry.name);
        return out;
    }

    bool fts_built() { return storage::index::search_fts_ready(db()); }

    /// `count` active files "<prefix><n>.bin" (n from 0) in `parent`, in one statement.
    void many_files(int count, const std::string& parent, const std::string& prefix)
    {
        SQLite::Statement insert(
            db(),
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?)"
            " INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, type,"
            " status) SELECT CAST(i + 1 AS TEXT), '-1001', 1, ? || i || '.bin', '2024-01-01', ?,"
            " 'file', 'active' FROM n");
        insert.bind(1, count);
        insert.bind(2, prefix);
        insert.bind(3, parent);
        insert.exec();
    }
};

} // namespace

TEST_F(PageSearch, TheIndexAnswersAtTheRootAndLikeBelowUntilItIsBuilt)
{
    folder("aaaaaaaaaa", kRoot, "Trailers");
    folder("bbbbbbbbbb", "aaaaaaaaaa", "Old trailers");
    file("1", "aaaaaaaaaa", "12 apples.bin");
    file("2", "bbbbbbbbbb", "12% off.bin");
    file("3", kRoot, "x12%y.bin");

    // Scoped, never built: LIKE, and the index stays absent. '%' is a character like any other.
    const auto scoped = search("12%", "aaaaaaaaaa");
    EXPECT_EQ(names(scoped), (std::vector<std::string>{"F 12% off.bin"}));
    EXPECT_FALSE(fts_built());
    EXPECT_TRUE(scoped.meta.completed);
    EXPECT_EQ(scoped.meta.query, "12%");
    EXPECT_EQ(scoped.meta.folder_id, "aaaaaaaaaa");

    // The whole drive builds the index and searches through it: only names holding all three characters.
    EXPECT_EQ(names(search("12%")), (std::vector<std::string>{"F 12% off.bin", "F x12%y.bin"}));
    EXPECT_TRUE(fts_built());
    EXPECT_EQ(names(search("12%", "aaaaaaaaaa")), (std::vector<std::string>{"F 12% off.bin"}));

    // A row the index lost is missed by three characters, found by two (LIKE even when the index is ready).
    db().exec("DELETE FROM qv_files_search_fts WHERE name = '12 apples.bin'");
    EXPECT_EQ(names(search("app")), std::vector<std::string>{});
    EXPECT_EQ(names(search("ap")), std::vector<std::string>{"F 12 apples.bin"});

    // Short queries go through LIKE at the root too: literal there as well, never a pattern of the drive
    // ('_' matches itself or a blank, as a scan stores a Telegram name's underscores).
    EXPECT_EQ(names(search("%")), (std::vector<std::string>{"F 12% off.bin", "F x12%y.bin"}));
    EXPECT_EQ(names(search("_")),
              (std::vector<std::string>{"D Old trailers", "F 12 apples.bin", "F 12% off.bin"}));
    EXPECT_EQ(names(search("%y")), std::vector<std::string>{"F x12%y.bin"});

    // The searched folder is a hit of its own name; paths end with the folder, or give a file's folder.
    const auto folders = search("trailer", "aaaaaaaaaa");
    EXPECT_EQ(names(folders), (std::vector<std::string>{"D Old trailers", "D Trailers"}));
    EXPECT_EQ(folders.rows[0].entry.path, "Cartella Radice / Trailers / Old trailers");
    EXPECT_EQ(search("off.bin").rows.at(0).entry.path, "Cartella Radice / Trailers / Old trailers");
    EXPECT_EQ(search("x12").rows.at(0).entry.path, "Cartella Radice");
}

TEST_F(PageSearch, ACompleteSetIsOneRowAtItsFirstHitAndAnIncompleteOneNone)
{
    folder("aaaaaaaaaa", kRoot, "Videos");
    file(FileSpec{"1", "aaaaaaaaaa", "film.mkv.001", 100, {}, {}, "active", "part 1/3"});
    file(FileSpec{"2", "aaaaaaaaaa", "film.mkv.002", 50, {}, {}, "active", "part 2/3"});
    file(FileSpec{"3", "aaaaaaaaaa", "film.mkv.003", 25, {}, {}, "active", "part 3/3"});
    file(FileSpec{"4", "aaaaaaaaaa", "torn.mkv.001", 10, {}, {}, "active", "part 1/3"});
    file(FileSpec{"5", "aaaaaaaaaa", "torn.mkv.002", 10, {}, {}, "active", "part 2/3"});
    file("6", "aaaaaaaaaa", "aaa mkv.002.txt", 3);
    file("7", "aaaaaaaaaa", "zzz mkv.002.txt", 4);
    for (const std::string& folder : {std::string(), std::string("aaaaaaaaaa")}) {
        SCOPED_TRACE(folder);
        const auto found = search("mkv.002", folder);
        ASSERT_EQ(names(found),
                  (std::vector<std::string>{"F aaa mkv.002.txt", "F film.mkv", "F zzz mkv.002.txt"}));
        const auto& set = found.rows[1];
        EXPECT_EQ(set.entry.channel_id, "qvmulti");
        EXPECT_EQ(set.entry.id.rfind("qvmulti:", 0), 0u);
        EXPECT_EQ(set.size, 175);
        EXPECT_EQ(set.entry.path, "Cartella Radice / Videos");
        EXPECT_EQ(found.rows[0].size, 3);
        EXPECT_EQ(found.rows[0].ext, "");
    }
    EXPECT_TRUE(search("torn").rows.empty());
}

TEST_F(PageSearch, TheLimitCoversBothKindsAndMarksTruncation)
{
    folder("aaaaaaaaaa", kRoot, "hit folder");
    many_files(19999, "aaaaaaaaaa", "hit ");
    const auto exact = search("hit");
    EXPECT_EQ(exact.rows.size(), 20000u);
    EXPECT_TRUE(exact.meta.truncated);
    EXPECT_EQ(exact.meta.limit, 20000);
    const auto below = search("hit", {}, 20001);
    EXPECT_EQ(below.rows.size(), 20000u);
    EXPECT_FALSE(below.meta.truncated);
    const auto floor = search("hit", {}, 3);
    EXPECT_EQ(floor.meta.limit, 50);
    EXPECT_EQ(floor.rows.size(), 50u);
    EXPECT_EQ(floor.rows[0].entry.kind, SearchEntry::Kind::folder);
}

TEST_F(PageSearch, AStopInsideALongScanGivesOneCanceledResult)
{
    many_files(20000, kRoot, "row ");
    // Asked to stop once the whole-drive LIKE scan (two characters) has begun: no check follows that
    // statement, so only its own interruption can end the run canceled.
    StopSource stop;
    int results = 0;
    PageSearchSink sink;
    sink.progress = [&](int percent, const std::string&) {
        if (percent == 55)
            stop.request_stop();
    };
    sink.results_ready = [&](const PageSearchResults&) {
        ++results;
    };
    const auto got =
        run_page_search(index(), PageSearchRequest{"5.", {}, true, kPageSearchLimit}, stop.token(), sink);
    EXPECT_EQ(results, 1);
    EXPECT_TRUE(got.meta.canceled);
    EXPECT_FALSE(got.meta.error);
    EXPECT_TRUE(got.rows.empty());
    // Without the stop the same search completes with rows.
    EXPECT_EQ(search("5.").rows.size(), 2000u);
}

TEST_F(PageSearch, PathsFollowEveryChangeOfTheFoldersBetweenSearches)
{
    folder("aaaaaaaaaa", kRoot, "Media");
    folder("bbbbbbbbbb", "aaaaaaaaaa", "Film");
    folder("cccccccccc", kRoot, "Archive");
    file("1", "bbbbbbbbbb", "clip.mkv");
    const auto path = [&] {
        return search("clip").rows.at(0).entry.path;
    };
    ASSERT_EQ(path(), "Cartella Radice / Media / Film");

    // The folders read for one search stay with this thread's connection for the next: every kind of
    // change in between must still show.
    struct Step
    {
        const char* what;
        std::string sql;
        bool own_connection; // this thread's kept connection, the one the searches read through
        const char* path;
    };

    const Step steps[] = {
        {"renamed by this thread",
         "UPDATE folders SET name = 'Movies' WHERE id = 'aaaaaaaaaa'",
         true,
         "Cartella Radice / Movies / Film"},
        {"moved by another connection",
         "UPDATE folders SET parent_folders = 'cccccccccc' WHERE id = 'bbbbbbbbbb'",
         false,
         "Cartella Radice / Archive / Film"},
        {"an ancestor trashed",
         "UPDATE folders SET status = 'trashed' WHERE id = 'cccccccccc'",
         false,
         "Cartella Radice / Film"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.own_connection) {
            auto own = get_db_connection(index().db_path);
            ASSERT_TRUE(own.ok());
            (*own)->exec(step.sql);
        } else {
            db().exec(step.sql);
        }
        EXPECT_EQ(path(), step.path);
    }
}

TEST_F(PageSearch, TheRootRowIsNeverAHit)
{
    folder("aaaaaaaaaa", kRoot, "Rooted");
    // Three characters go through the index (built by the first), two through LIKE.
    for (const std::string query : {"root", "oot", "ro"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(names(search(query)), std::vector<std::string>{"D Rooted"});
        const auto plain = run_search(index(), SearchRequest{query}, StopToken{}, SearchSink{});
        ASSERT_EQ(plain.entries.size(), 1u);
        EXPECT_EQ(plain.entries[0].id, "aaaaaaaaaa");
    }
}

TEST_F(PageSearch, AnUnderscoreMatchesABlankOrItselfAndEveryOtherCharacterOnlyItself)
{
    folder("aaaaaaaaaa", kRoot, "Backup_Folder");
    file("1", "aaaaaaaaaa", "Backup Photos 2021.zip"); // a scan's form of Backup_Photos_2021.zip
    file("2", "aaaaaaaaaa", "my_notes.txt");           // stored with its underscore
    file("3", "aaaaaaaaaa", "a b.txt");
    file("4", "aaaaaaaaaa", "50% off.bin");
    file("5", "aaaaaaaaaa", "xab.txt");
    file("6", "aaaaaaaaaa", "axb.txt");

    struct Case
    {
        std::string query;
        std::vector<std::string> names;
    };

    const Case cases[] = {
        {"Backup_Photos_2021", {"F Backup Photos 2021.zip"}},
        {"backup_photos", {"F Backup Photos 2021.zip"}},
        {"Backup_", {"D Backup_Folder", "F Backup Photos 2021.zip"}},
        {"my_notes", {"F my_notes.txt"}},
        {"a_b", {"F a b.txt"}},    // never "axb": '_' is no wildcard
        {"my notes", {}},          // a typed blank is itself
        {"0%", {"F 50% off.bin"}}, // '%' is itself
        {"ab", {"F xab.txt"}},     // two letters, literal
        {"%", {"F 50% off.bin"}},
    };
    // The whole drive (its first search builds the full-text index), then the folder's own scope.
    for (const std::string& scope : {std::string(), std::string("aaaaaaaaaa")}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.query + (scope.empty() ? " (drive)" : " (folder)"));
            EXPECT_EQ(names(search(c.query, scope)), c.names); // the searched folder is a hit of its own name
            std::vector<std::string> plain;
            for (const auto& entry :
                 run_search(index(), SearchRequest{c.query}, StopToken{}, SearchSink{}).entries)
                plain.push_back((entry.kind == SearchEntry::Kind::folder ? "D " : "F ") + entry.name);
            if (scope.empty()) {
                EXPECT_EQ(plain, c.names) << "the File Manager's plain search";
            }
        }
    }
}

TEST_F(PageSearch, BadInputAndBrokenIndexes)
{
    file("1", "aaaaaaaaaa", "Trailer.mkv");
    const auto blank = search(" \t ");
    EXPECT_TRUE(blank.rows.empty());
    EXPECT_FALSE(blank.meta.completed || blank.meta.error || blank.meta.canceled);
    EXPECT_EQ(blank.meta.ms, 0);
    EXPECT_FALSE(fts_built());

    // A files index dropped by hand is rebuilt by the next root search; the files rows stay as they were.
    ASSERT_EQ(names(search("trailer")), std::vector<std::string>{"F Trailer.mkv"});
    const auto dump =
        text("SELECT group_concat(rowid || message_id || file_name || parent_id || status) FROM files");
    db().exec("DROP TABLE qv_files_search_fts");
    EXPECT_EQ(names(search("trailer")), std::vector<std::string>{"F Trailer.mkv"});
    EXPECT_TRUE(fts_built());
    EXPECT_EQ(text("SELECT group_concat(rowid || message_id || file_name || parent_id || status) FROM files"),
              dump);

    // A database error is a failure, not an empty result.
    db().exec("ALTER TABLE files RENAME TO files_gone");
    const auto failed = search("trailer", "aaaaaaaaaa");
    EXPECT_TRUE(failed.meta.error);
    EXPECT_FALSE(failed.meta.canceled);
    EXPECT_FALSE(failed.meta.completed);
    EXPECT_TRUE(failed.rows.empty());
}

} // namespace qv::file_manager::test
