/*
 * Builds old or current bot database files, runs the table setup over them and checks what the
 * schema repair leaves in references, favourites and watch history. Tests starting from an old
 * layout write the file first, then the marker, then call bootstrap(), and read the outcome
 * through a fresh connection. Others call the repair on an open handle, or make it fail midway to
 * see that the file is unchanged and a later start succeeds. The last two tests check the token,
 * target key and channel id rules directly, partly without a database.
 */
#include <sqlite3.h>

#include "base/crypto/digest.h"
#include "bot_db_fixture.h"
#include "storage/bot/content_ref_keys.h"
#include "storage/bot/personal_library_migration.h"

namespace qv::storage::bot {
namespace {

using test_support::BotDbTest;
namespace fs = std::filesystem;

// The three tables as early builds made them: no unique constraints, no id columns.
constexpr const char* kEarlyLayout =
    "CREATE TABLE bot_content_refs (ref_token TEXT, target_key TEXT, target_type TEXT, folder_id TEXT, "
    "message_id TEXT, channel_id TEXT, payload_json TEXT, created_at TEXT);"
    "CREATE TABLE bot_favorites (user_id INTEGER, target_key TEXT, ref_token TEXT, category TEXT, "
    "content_type TEXT, title TEXT, snapshot_json TEXT, created_at TEXT);"
    "CREATE TABLE bot_watch_history (user_id INTEGER, media_key TEXT, ref_token TEXT, category TEXT, "
    "content_type TEXT, title TEXT, snapshot_json TEXT, play_count INTEGER, first_played_at TEXT, "
    "last_played_at TEXT);";

// Counts favourites whose token has no reference row. A favourite with a NULL token is counted
// too, because NULL matches nothing in the join.
constexpr const char* kOrphans = "SELECT count(*) FROM bot_favorites f LEFT JOIN bot_content_refs r "
                                 "USING(ref_token) WHERE r.ref_token IS NULL";

// The shortest token form: the first 16 hex digits, which is 64 bits, of the SHA-256 of a target
// key.
std::string sha16(const std::string& key)
{
    return crypto::to_hex(crypto::sha256(key)).substr(0, 16);
}

// Gives the first column of the first row. A query without rows yields a visible text, so a
// missing row shows up as a failed comparison and not as an exception.
std::string text_of(sqlite::Database& db, const std::string& sql)
{
    SQLite::Statement query(db, sql);
    if (!query.executeStep())
        return "(no row)";
    return sqlite::column_text(query.getColumn(0));
}

class PersonalLibraryMigration : public BotDbTest
{
protected:
    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this method, so
    // the calling test is marked failed but still runs on.
    void bootstrap()
    {
        const auto done = create_tables();
        ASSERT_TRUE(done.ok()) << done.error().message;
    }

    // Uses EXPECT_TRUE because a method that returns a value cannot use the ASSERT macros.
    std::unique_ptr<sqlite::Database> connect()
    {
        auto db = connect_bot_db();
        EXPECT_TRUE(db.ok());
        return std::move(db).value();
    }

    void settle_marker() { qv::test::write_text_file(marker(), "{}"); }
};

TEST_F(PersonalLibraryMigration, EarlyLayoutCasesEachOnASmallFixture)
{
    struct Check
    {
        std::string sql;
        std::string expected;
    };

    struct Case
    {
        const char* name;
        // Insertion order matters: of two conflicting rows, the one listed later gets the higher
        // row id and counts as the newer.
        std::string rows;
        std::vector<Check> checks;
        // Comes last so that a case can leave it out. The case about row ids sets its own layout,
        // since the early one has no id column to fill.
        std::string layout = kEarlyLayout;
    };

    // Tokens follow targets, not the other way round. With 's' on folder:A and then folder:B, B
    // keeps 's' and A gets sha16("folder:A"). The favourite moves with A through its target_key,
    // and the history row of user 1 through the target in its snapshot. The row of user 2 names no
    // target, so it stays on 's'. In the legacy case, length 39 is the 7 characters of 'legacy-'
    // plus 32 more.
    const std::vector<Case> cases{
        {"one target, two tokens: the newer survives and both point at it",
         "INSERT INTO bot_content_refs (ref_token, target_key) VALUES ('t1', 'file:5:1'), ('t2', 'file:5:1');"
         "INSERT INTO bot_favorites (user_id, target_key, ref_token) VALUES (1, 'file:5:1', 't1');"
         "INSERT INTO bot_watch_history (user_id, media_key, ref_token, snapshot_json) VALUES (1, 'm', 't1', "
         "'{}');",
         {{"SELECT group_concat(ref_token) FROM bot_content_refs", "t2"},
          {"SELECT ref_token FROM bot_favorites", "t2"},
          {"SELECT ref_token FROM bot_watch_history", "t2"}}},
        {"one token, two targets: the newer keeps it, the older gets its digest",
         "INSERT INTO bot_content_refs (ref_token, target_key) VALUES ('s', 'folder:A'), ('s', 'folder:B');"
         "INSERT INTO bot_favorites (user_id, target_key, ref_token) VALUES (1, 'folder:A', 's');"
         "INSERT INTO bot_watch_history (user_id, media_key, ref_token, snapshot_json) VALUES "
         "(1, 'series:A', 's', '{\"target_key\": \"folder:A\"}'), (2, 'x', 's', '{}');",
         {{"SELECT ref_token FROM bot_content_refs WHERE target_key = 'folder:B'", "s"},
          {"SELECT ref_token FROM bot_content_refs WHERE target_key = 'folder:A'", sha16("folder:A")},
          {"SELECT ref_token FROM bot_favorites", sha16("folder:A")},
          {"SELECT ref_token FROM bot_watch_history WHERE user_id = 1", sha16("folder:A")},
          {"SELECT ref_token FROM bot_watch_history WHERE user_id = 2", "s"}}},
        {"a media key with a -100 channel finds the canonical target",
         "INSERT INTO bot_content_refs (ref_token, target_key) VALUES ('t', 'file:1234:10');"
         "INSERT INTO bot_watch_history (user_id, media_key, ref_token, snapshot_json) VALUES "
         "(1, 'movie:file:-1001234:10', 'old', '{}');",
         {{"SELECT ref_token FROM bot_watch_history", "t"}}},
        {"a series media key of a folder recovers nothing",
         "INSERT INTO bot_content_refs (ref_token, target_key) VALUES ('t', 'folder:F1');"
         "INSERT INTO bot_watch_history (user_id, media_key, ref_token, snapshot_json) VALUES "
         "(1, 'series:F1', 'gone', '{}');",
         {{"SELECT ref_token FROM bot_watch_history", "gone"}}},
        {"a favourite without id takes its row id; of two with one id the newer stays",
         "INSERT INTO bot_favorites (id, user_id, target_key, ref_token) VALUES (NULL, 1, 'k1', 't'), "
         "(5, 1, 'k2', 't'), (5, 1, 'k3', 't');",
         {{"SELECT group_concat(id || ':' || target_key) FROM (SELECT * FROM bot_favorites ORDER BY id)",
           "1:k1,5:k3"}},
         "CREATE TABLE bot_favorites (id INTEGER, user_id INTEGER, target_key TEXT, ref_token TEXT);"},
        {"two favourites of one user with one target: the newer stays",
         "INSERT INTO bot_favorites (user_id, target_key, ref_token, title) VALUES (1, 'k', 't', 'older'), "
         "(1, 'k', 't', 'newer');",
         {{"SELECT group_concat(title) FROM bot_favorites", "newer"}}},
        {"a reference with neither message, folder nor target",
         "INSERT INTO bot_content_refs (ref_token) VALUES (NULL);",
         {{"SELECT target_key = 'legacy:' || ref_token AND ref_token GLOB 'legacy-[0-9a-f]*' AND "
           "length(ref_token) = 39 AND target_type = 'file' AND payload_json = '{}' AND created_at = "
           "last_seen_at "
           "AND created_at <> '' FROM bot_content_refs",
           "1"}}},
        {"movies with content type season: series for a favourite, movies in the history",
         "INSERT INTO bot_favorites (user_id, target_key, ref_token, category, content_type) VALUES "
         "(1, 'k', 't', 'Movies ', ' Season');"
         "INSERT INTO bot_watch_history (user_id, media_key, ref_token, category, content_type, play_count) "
         "VALUES "
         "(1, 'k', 't', 'movies', 'season', 0);",
         {{"SELECT category || '/' || content_type FROM bot_favorites", "series/season"},
          {"SELECT category || '/' || content_type || '/' || play_count FROM bot_watch_history",
           "movies/season/1"}}},
        {"blank titles, snapshots and times are filled",
         "INSERT INTO bot_watch_history (user_id, media_key, ref_token, title, first_played_at, "
         "last_played_at) "
         "VALUES (1, '', '', '  ', '2024-01-01T00:00:00', NULL);",
         {{"SELECT title || '|' || snapshot_json || '|' || last_played_at FROM bot_watch_history",
           "Contenuto|{}|2024-01-01T00:00:00"},
          {"SELECT media_key = 'legacy:' || ref_token || ':1' FROM bot_watch_history", "1"}}},
    };
    // The cases share one database path, so each turn must start from nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Removes the whole directory, not just the database, so that backups made during one case
        // do not reach the next.
        fs::remove_all(runtime().parent_path());
        {
            // The inner block closes this handle before the setup opens the file.
            auto db = open_db(runtime());
            db->exec(c.layout);
            db->exec(c.rows);
        }
        settle_marker();
        bootstrap();
        // Lives until the end of the turn, so the handle is gone before the next case deletes the
        // directory.
        auto db = connect();
        for (const auto& check : c.checks)
            EXPECT_EQ(text_of(*db, check.sql), check.expected) << check.sql;
        // The migration records its name on success, so this also shows that the run went through
        // to its end.
        EXPECT_EQ(text_of(*db, "SELECT name FROM bot_schema_migrations"), kPersonalLibraryMigration);
    }
}

TEST_F(PersonalLibraryMigration, CurrentFileIsLeftAloneWithoutATransaction)
{
    bootstrap();
    auto db = connect();
    // SQLite keeps this counter per connection, counting rows inserted, updated or deleted since
    // it was opened. Both readings must therefore come from the same handle, which is why the
    // repair is called directly and not through bootstrap().
    const auto before = sqlite3_total_changes(db->getHandle());
    ensure_personal_library_schema(*db, runtime());
    // Autocommit is 1 only while no transaction is open on the handle, so the call has not left
    // one behind.
    EXPECT_EQ(sqlite3_get_autocommit(db->getHandle()), 1);
    EXPECT_EQ(sqlite3_total_changes(db->getHandle()), before);
}

TEST_F(PersonalLibraryMigration, EarlyBuildFixtureEndsCurrentWithEveryFavouriteReferenced)
{
    make_from_script(runtime(), "early_personal_library.sql");
    settle_marker();
    bootstrap();
    auto db = connect();
    // Tokens may change during the repair, but each favourite must still find its reference row
    // afterwards.
    EXPECT_EQ(count(*db, kOrphans), 0);
    EXPECT_EQ(text_of(*db, "SELECT name FROM bot_schema_migrations"), kPersonalLibraryMigration);
    EXPECT_EQ(text_of(*db, "SELECT group_concat(ref_token) FROM bot_favorites ORDER BY id"),
              "toknew," + sha16("folder:2000000001"));
    // History agrees with the favourites on the first two tokens: 'toknew', then the digest of the
    // folder target. The third row ends on 'shared'.
    EXPECT_EQ(
        text_of(*db,
                "SELECT group_concat(ref_token) FROM (SELECT ref_token FROM bot_watch_history ORDER BY id)"),
        "toknew," + sha16("folder:2000000001") + ",shared");
    EXPECT_EQ(count(*db, "SELECT count(*) FROM bot_content_refs"), 5);
    EXPECT_EQ(text_of(*db, "SELECT target_key FROM bot_content_refs WHERE ref_token = 'tokfile'"),
              "file:5555:77");
    // The file as it was is kept before its rows change.
    EXPECT_TRUE(fs::exists(runtime().parent_path() / "backups" / "schema-upgrade"));
}

// Compares a text dump of the rows before and after a failed run, then runs the setup again on the
// same file without the failure.
TEST_F(PersonalLibraryMigration, FailureAfterTheRepairRollsEveryRowChangeBack)
{
    make_from_script(runtime(), "early_personal_library.sql");
    settle_marker();
    // Turns each row into a piece such as 'r1=tok>file:1:2', with r, f or h for the table and the
    // rowid after it. COALESCE is needed because joining NULL with || gives NULL, and group_concat
    // skips NULL, so a row with one empty column would vanish from the dump.
    const std::string dump_sql =
        "SELECT group_concat(v, ';') FROM (SELECT 'r' || rowid || '=' || COALESCE(ref_token, '') || '>' || "
        "COALESCE(target_key, '') AS v FROM bot_content_refs UNION ALL SELECT 'f' || rowid || '=' || "
        "COALESCE(ref_token, '') || '>' || COALESCE(target_key, '') || '>' || COALESCE(category, '') FROM "
        "bot_favorites UNION ALL SELECT 'h' || rowid || '=' || COALESCE(ref_token, '') || '>' || "
        "COALESCE(play_count, '') FROM bot_watch_history)";
    // The temporary handle closes at the end of this statement, before the setup touches the file.
    const std::string before = text_of(*open_db(runtime()), dump_sql);
    // A duplicate target slipped in after the repair: the unique index on targets cannot be made.
    testing::set_after_repair([](sqlite::Database& db) {
        // The clash depends on the repaired fixture already holding file:1234:10; if the fixture
        // loses that target, the index can be built and nothing fails.
        db.exec("INSERT INTO bot_content_refs (ref_token, target_key, target_type, payload_json, created_at, "
                "last_seen_at) VALUES ('dup', 'file:1234:10', 'file', '{}', 'x', 'x')");
    });
    const auto failed = create_tables();
    // The hook is set globally, so it is cleared before any check. Left in place, it would also
    // break the second run below.
    testing::set_after_repair({});
    EXPECT_FALSE(failed.ok());
    {
        auto db = open_db(runtime());
        EXPECT_EQ(text_of(*db, dump_sql), before);
        // The table exists but holds no name, so the next start takes the migration as still to be
        // done.
        EXPECT_EQ(count(*db, "SELECT count(*) FROM bot_schema_migrations"), 0);
        // SQLite rolls back schema changes along with rows, so indexes and triggers made before
        // the failure must be gone too.
        EXPECT_EQ(
            count(*db,
                  "SELECT count(*) FROM sqlite_master WHERE name LIKE 'ux_bot_%' OR name LIKE 'trg_bot_%'"),
            0);
    }
    // Same file, now without the hook: the rollback must leave it in a state that can be migrated
    // normally.
    bootstrap();
    auto db = connect();
    EXPECT_EQ(text_of(*db, "SELECT name FROM bot_schema_migrations"), kPersonalLibraryMigration);
    EXPECT_EQ(count(*db, kOrphans), 0);
}

TEST_F(PersonalLibraryMigration, TokenAndTargetRules)
{
    const std::string digest = crypto::to_hex(crypto::sha256("folder:A"));
    // The 16 and 20 digit prefixes are taken, so the next length tried, 24, is the first free one.
    std::set<std::string, std::less<>> occupied{digest.substr(0, 16), digest.substr(0, 20)};
    EXPECT_EQ(migration_unique_ref_token("folder:A", occupied, 3), digest.substr(0, 24));
    // Now all six prefix lengths, 16, 20, 24, 32, 40 and 48, are occupied, which forces the
    // fallback.
    for (const std::size_t length : {24, 32, 40, 48})
        occupied.insert(digest.substr(0, length));
    // The fallback hashes the target, the row id 3 and a 0, separated by NUL bytes, and takes 48
    // digits. The NUL is appended as a char because a "\0" literal would be read as an empty
    // string and add nothing.
    std::string material = "folder:A";
    material += '\0';
    material += "3";
    material += '\0';
    material += "0";
    EXPECT_EQ(migration_unique_ref_token("folder:A", occupied, 3),
              crypto::to_hex(crypto::sha256(material)).substr(0, 48));

    // Keys are trimmed, lowercased and freed of the -100 channel prefix, so "FILE:-100777:5"
    // becomes file:777:5.
    EXPECT_EQ(migration_snapshot_target_key(R"({"target_key": " FILE:-100777:5 "})"), "file:777:5");
    // Without a target_key, the key is built from message and channel, given as number or text.
    // Dropping -100 from -1000042 leaves 0042, and the leading zeros go as well.
    EXPECT_EQ(migration_snapshot_target_key(R"({"message_id": 9, "channel_id": "-1000042"})"), "file:42:9");
    EXPECT_EQ(migration_snapshot_target_key(R"({"folder_id": " 12 "})"), "folder:12");
    // Valid JSON that is not an object gives an empty key, just like text that is not JSON at all.
    EXPECT_EQ(migration_snapshot_target_key("[1]"), "");
    EXPECT_EQ(migration_snapshot_target_key("not json"), "");
    EXPECT_EQ(migration_media_key_target_key("Movie:file:-1001234:10"), "file:1234:10");
    // A blank message id, a series key without a file part and a file key without its movie or
    // series prefix all recover nothing.
    EXPECT_EQ(migration_media_key_target_key("series:file:1234: "), "");
    EXPECT_EQ(migration_media_key_target_key("series:2000000001"), "");
    EXPECT_EQ(migration_media_key_target_key("file:1234"), "");
}

// The allocation of new references keeps a rule of its own beside the repair's: no row id in its fallback.
TEST_F(PersonalLibraryMigration, NewReferenceTokensSkipPrefixesOfOtherTargets)
{
    bootstrap();
    auto db = connect();
    const std::string digest = crypto::to_hex(crypto::sha256("file:1:2"));
    // With no references stored, the shortest prefix is free.
    EXPECT_EQ(allocate_content_ref_token(*db, "file:1:2"), digest.substr(0, 16));
    SQLite::Statement insert(*db,
                             "INSERT INTO bot_content_refs (ref_token, target_key, target_type, created_at, "
                             "last_seen_at) VALUES (?, ?, 'file', 'x', 'x')");
    // One prepared statement serves all rows. SQLite refuses new bindings on a statement that has
    // been stepped and not reset, so the reset comes first.
    auto add = [&](const std::string& token, const std::string& key) {
        insert.reset();
        insert.bind(1, token);
        insert.bind(2, key);
        insert.exec();
    };
    add(digest.substr(0, 16), "file:1:2");
    EXPECT_EQ(allocate_content_ref_token(*db, "file:1:2"), digest.substr(0, 16)); // its own row's token
    add(digest.substr(0, 20), "other:a");
    EXPECT_EQ(allocate_content_ref_token(*db, "file:9:9"),
              crypto::to_hex(crypto::sha256("file:9:9")).substr(0, 16));
    // Removes the target's own row, whose token would otherwise be returned again.
    db->exec("DELETE FROM bot_content_refs");
    const char* others[] = {"o1", "o2", "o3", "o4", "o5", "o6"};
    int i = 0;
    // Each of the six prefixes goes to a different target, so none is left for file:1:2.
    for (const std::size_t length : {16, 20, 24, 32, 40, 48})
        add(digest.substr(0, length), others[i++]);
    // Only the target, a NUL and 0 are hashed here, while the repair also mixes in the row id.
    std::string material = "file:1:2";
    material += '\0';
    material += "0";
    EXPECT_EQ(allocate_content_ref_token(*db, "file:1:2"),
              crypto::to_hex(crypto::sha256(material)).substr(0, 48));
    // Numeric ids lose spaces, sign, -100 prefix and leading zeros; names are only lowercased and
    // keep their @.
    EXPECT_EQ(canonical_channel_id(" -1000042 "), "42");
    EXPECT_EQ(canonical_channel_id("+007"), "7");
    EXPECT_EQ(canonical_channel_id("QVMulti"), "qvmulti");
    EXPECT_EQ(canonical_channel_id("@Canale"), "@canale");
    EXPECT_EQ(canonical_target_key("File:-1005:  9 "), "file:5:9");
    EXPECT_EQ(canonical_target_key("FOLDER: 12 "), "folder:12");
    // Without a message part there is nothing to normalise, so the key comes back as it was.
    EXPECT_EQ(canonical_target_key("file:only"), "file:only");
}

} // namespace
} // namespace qv::storage::bot
