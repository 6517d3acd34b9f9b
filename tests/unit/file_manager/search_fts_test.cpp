#include <set>

#include "storage/index/search_fts.h"
#include "unit/file_manager/fm_fixture.h"

namespace qv::file_manager::test {

namespace {

namespace idx = storage::index;

const std::string kRoot = "0000000000";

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
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_folders_search_fts WHERE folder_id <> '0000000000'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_files_search_fts x JOIN files f ON f.rowid = x.rowid"
                    " AND f.rowid = x.file_rowid AND f.file_name = x.name"),
              2);
    EXPECT_EQ(text("SELECT folder_id || '|' || parent_id || '|' || status FROM qv_folders_search_fts"
                   " WHERE name = 'Trailers'"),
              "aaaaaaaaaa|0000000000|active");

    // Ready: a second call rewrites nothing, its build time included.
    db().exec("UPDATE qv_search_meta SET value = '17' WHERE key = 'fts_rebuilt_at'");
    db().exec("DELETE FROM qv_files_search_fts WHERE name = 'Gone.mkv'");
    build();
    EXPECT_EQ(text("SELECT value FROM qv_search_meta WHERE key = 'fts_rebuilt_at'"), "17");
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_files_search_fts"), 1);

    // Another version tag is an absent index: rebuilt whole, triggers replaced.
    db().exec("UPDATE qv_search_meta SET value = 'trigram-v0' WHERE key = 'fts_version'");
    db().exec("DROP TRIGGER qv_folders_search_au");
    EXPECT_FALSE(idx::search_fts_ready(db()));
    build();
    EXPECT_EQ(text("SELECT value FROM qv_search_meta WHERE key = 'fts_version'"), "trigram-v1");
    EXPECT_NE(text("SELECT value FROM qv_search_meta WHERE key = 'fts_rebuilt_at'"), "17");
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_files_search_fts"), 2);
    EXPECT_EQ(fts_triggers(), kSix);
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

TEST_F(SearchFts, TriggersFollowEveryChangeOfTheMirroredColumnsOnly)
{
    folder("aaaaaaaaaa", kRoot, "Media");
    build();
    file("1", "aaaaaaaaaa", "Old Name.mkv");
    file(FileSpec{"2", kRoot, std::string()});
    db().exec("UPDATE files SET parent_id = NULL WHERE message_id = '1'");
    EXPECT_EQ(text("SELECT parent_id FROM qv_files_search_fts WHERE name = 'Old Name.mkv'"), kRoot);
    db().exec("UPDATE files SET file_name = 'New Name.mkv' WHERE message_id = '1'");
    EXPECT_EQ(file_hits("new name"), std::set<std::string>{"New Name.mkv"});
    EXPECT_TRUE(file_hits("old name").empty());
    db().exec("UPDATE files SET status = 'deleted' WHERE message_id = '1'");
    EXPECT_EQ(text("SELECT status FROM qv_files_search_fts WHERE name = 'New Name.mkv'"), "deleted");
    // An empty name is indexed and matches nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_files_search_fts WHERE name = ''"), 1);
    db().exec("DELETE FROM files WHERE message_id = '1'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM qv_files_search_fts"), 1);

    // A counter update writes the folders row alone; a rename writes its FTS row too.
    const auto changes_of = [&](const char* sql) {
        const int before = db().getTotalChanges();
        db().exec(sql);
        return db().getTotalChanges() - before;
    };
    EXPECT_EQ(changes_of("UPDATE folders SET files_active_count = 7 WHERE id = 'aaaaaaaaaa'"), 1);
    EXPECT_GT(changes_of("UPDATE folders SET name = 'Film' WHERE id = 'aaaaaaaaaa'"), 1);
    EXPECT_EQ(text("SELECT name FROM qv_folders_search_fts WHERE folder_id = 'aaaaaaaaaa'"), "Film");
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
