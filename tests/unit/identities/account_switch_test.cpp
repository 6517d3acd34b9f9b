/*
 * Exercises the account switch on real files: input rules, paths, backup, login replacement, and a
 * journalled reset that a later run can finish. SwitchFixture builds a root with old data; the
 * reset tests take a backup, write a journal that names the backup folder, then apply it from the
 * root alone. That order matters, because the old databases are archived below the backup folder.
 * Databases are compared as text read back through SQL, so equality means equal contents, not
 * equal bytes.
 */
#include <atomic>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "identities/account_switch.h"
#include "storage/index/index_db.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using identities::SwitchLayout;

// One fixed time for each backup: two backups made with it land in the same folder, which the
// suffix checks depend on.
const auto kNow = std::chrono::system_clock::from_time_t(1'800'000'000);

/// Every table's rows as text, tables by name and rows in rowid order: two databases with equal dumps hold
/// the same data.
std::string dump(const fs::path& db)
{
    // Read-only, so a missing database throws instead of being created empty and dumped as
    // nothing.
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    std::string out;
    // Sorting by name keeps the text independent of the order in which tables were created.
    SQLite::Statement tables(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (tables.executeStep()) {
        const std::string name = tables.getColumn(0).getString();
        out += "[" + name + "]\n";
        SQLite::Statement rows(conn, "SELECT * FROM \"" + name + "\"");
        while (rows.executeStep()) {
            // Each value ends in a bar and each row in a newline, so the fixture's notes table
            // gives [notes] and then 1|kept|.
            for (int i = 0; i < rows.getColumnCount(); ++i)
                out += rows.getColumn(i).getString() + "|";
            out += "\n";
        }
    }
    return out;
}

// Gives each login as one string, such as "+390000000002 7 new", in rowid order. Tests compare the
// whole vector, so a leftover old row fails them just as a missing new one does.
std::vector<std::string> login_rows(const fs::path& db)
{
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement rows(conn, "SELECT phone, api_id, api_hash FROM telegram_sessions ORDER BY rowid");
    std::vector<std::string> out;
    while (rows.executeStep())
        out.push_back(rows.getColumn(0).getString() + " " + rows.getColumn(1).getString() + " " +
                      rows.getColumn(2).getString());
    return out;
}

// Creates the file if needed and appends the given number of notes. Callers use different counts,
// 3 and 1, so that two databases with the same file name still have different dumps.
void make_notes_db(const fs::path& db, int rows)
{
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    conn.exec("CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, text TEXT)");
    for (int i = 0; i < rows; ++i)
        conn.exec("INSERT INTO notes (text) VALUES ('note " + std::to_string(i) + "')");
}

/// A data root with the index (its schema, the old login, a table of our own), the media database and the
/// old account's session file.
struct SwitchFixture
{
    // Declared before layout, whose initialiser reads root.path(); members are initialised in
    // declaration order.
    TempDataRoot root;
    SwitchLayout layout = identities::switch_layout(root.path(), root.path());

    SwitchFixture()
    {
        // The schema has to exist before the login can be inserted. EXPECT is used because
        // googletest's ASSERT macros return from the function, which a constructor does not allow.
        EXPECT_TRUE(storage::index::create_tables(layout.main_db).ok());
        SQLite::Database conn(layout.main_db.string(), SQLite::OPEN_READWRITE);
        conn.exec(
            "INSERT INTO telegram_sessions (phone, api_id, api_hash) VALUES ('+390000000001', '1', 'old')");
        // This table is not part of the index schema, so its presence marks the old database:
        // after a reset the new index must not have it.
        conn.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)");
        conn.exec("INSERT INTO notes (text) VALUES ('kept')");
        make_notes_db(root / "quiverly_media.db", 3);
        write_text_file(root / "+390000000001.session", "old session");
    }
};

TEST(AccountSwitch, PhoneAndCredentialRules)
{
    // Raw input, normalised form, validity. Normalising drops spaces, hyphens and parentheses but
    // neither adds a plus nor refuses anything; refusing is left to the validity check, which
    // wants a leading plus and at least 8 characters, the plus included.
    const std::vector<std::tuple<std::string, std::string, bool>> phones = {
        {" +39 (333) 123-4567 ", "+393331234567", true},
        {"+39-12-34-5", "+3912345", true},       // 8 characters
        {"+39 123 4", "+391234", false},         // 7
        {"393331234567", "393331234567", false}, // no leading plus
        {"  ", "", false},
        {"+", "+", false},
    };
    for (const auto& [raw, normalised, valid] : phones) {
        EXPECT_EQ(identities::normalize_switch_phone(raw), normalised) << raw;
        EXPECT_EQ(identities::switch_phone_valid(identities::normalize_switch_phone(raw)), valid) << raw;
    }
    // Outer spaces are trimmed, then digits only are accepted, up to the largest signed 32-bit
    // value: 2147483647 passes and 2147483648 does not. Unlike in a phone, an inner space as in "1
    // 2" is refused and not dropped.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> ids = {
        {" 12345 ", 12345},
        {"12a45", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& [text, value] : ids)
        EXPECT_EQ(identities::parse_switch_api_id(text), value) << text;
    // Both spellings count as expired, the error class name and the upper-case RPC code. The
    // number 400 alone decides nothing, since the invalid-code error below carries it too.
    EXPECT_TRUE(identities::is_expired_code_error(
        "[PhoneCodeExpiredError|400] Codice non valido o scaduto: the confirmation code has expired"));
    EXPECT_TRUE(identities::is_expired_code_error("rpc 400 PHONE_CODE_EXPIRED"));
    EXPECT_FALSE(
        identities::is_expired_code_error("[PhoneCodeInvalidError|400] the confirmation code is invalid"));
}

TEST(AccountSwitch, RootAndDatabasePaths)
{
    // Inputs are added from weakest to strongest and stay set, so each check shows that the newest
    // one beats those before it: working directory, executable directory, root variable, data
    // directory variable, then the setting.
    identities::RootInputs inputs;
    inputs.working_dir = "/w";
    // Already set here, yet the working directory still wins until packaged is true.
    inputs.executable_dir = "/exe";
    EXPECT_EQ(identities::runtime_root(inputs), fs::path("/w"));
    inputs.packaged = true;
    EXPECT_EQ(identities::runtime_root(inputs), fs::path("/exe"));
    inputs.root_env = "/app";
    EXPECT_EQ(identities::runtime_root(inputs), fs::path("/app"));
    inputs.data_dir_env = "/data";
    EXPECT_EQ(identities::runtime_root(inputs), fs::path("/data"));
    // The spaces around the setting are trimmed before it becomes a path.
    inputs.root_dir_setting = " /set ";
    EXPECT_EQ(identities::runtime_root(inputs), fs::path("/set"));

    // An empty setting gives database.db below the root, a relative one is joined to the root, and
    // an absolute one is taken as it stands.
    EXPECT_EQ(identities::main_database_path("", "/r"), fs::path("/r/database.db"));
    EXPECT_EQ(identities::main_database_path("sub/index.db", "/r"), fs::path("/r/sub/index.db"));
    EXPECT_EQ(identities::main_database_path("/abs/x.db", "/r"), fs::path("/abs/x.db"));
    EXPECT_EQ(identities::switch_databases("/r/quiverly_media.db", "/r"),
              (std::vector<fs::path>{
                  "/r/quiverly_media.db", "/r/cache_channels.db", "/r/backend/channel_monitor.db"}))
        << "a main database named like another is listed once";
}

TEST(AccountSwitch, TakenNamesGetNumberedSuffixes)
{
    TempDataRoot root;
    // free_target only picks a name and creates nothing, so the test writes each file itself to
    // make the next call move on to .1 and then .2.
    EXPECT_EQ(identities::free_target(root.path(), "database.db"), root / "database.db");
    write_text_file(root / "database.db", "x");
    EXPECT_EQ(identities::free_target(root.path(), "database.db"), root / "database.db.1");
    write_text_file(root / "database.db.1", "x");
    EXPECT_EQ(identities::free_target(root.path(), "database.db"), root / "database.db.2");

    // Two databases with one file name, and a second backup into the same folder: nothing is overwritten.
    SwitchFixture f;
    SwitchLayout layout = identities::switch_layout(f.root.path(), f.root.path());
    fs::create_directories(f.root / "other");
    make_notes_db(f.root / "other" / "quiverly_media.db", 1);
    // This entry shares its file name with the fixture's media database, so a single backup
    // already has to hold two files called quiverly_media.db.
    layout.databases.push_back(f.root / "other" / "quiverly_media.db");
    const auto first = identities::create_switch_backup(layout, "", "", kNow);
    ASSERT_TRUE(first.ok()) << first.error().message;
    // The same time gives the same folder, so this backup has to fit in beside the first.
    const auto second = identities::create_switch_backup(layout, "", "", kNow);
    ASSERT_TRUE(second.ok()) << second.error().message;
    const fs::path folder = first.value().folder;
    EXPECT_EQ(second.value().folder, folder);
    // The first backup takes database.db, quiverly_media.db and quiverly_media.db.1; the second
    // finds those taken and uses database.db.1, then quiverly_media.db.2 and .3.
    for (const char* name : {"database.db",
                             "quiverly_media.db",
                             "quiverly_media.db.1",
                             "database.db.1",
                             "quiverly_media.db.2",
                             "quiverly_media.db.3"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    // The suffix follows the order of the list: .1 is the copy from "other", with one note where
    // the fixture's database has three.
    EXPECT_EQ(dump(folder / "quiverly_media.db.1"), dump(f.root / "other" / "quiverly_media.db"));
}

TEST(AccountSwitch, ManifestListsEveryCopyInOrder)
{
    SwitchFixture f;
    write_text_file(f.root / "+390000000002.session", "new session");
    // The new phone is given with spaces and must still lead to the file +390000000002.session.
    const auto backup = identities::create_switch_backup(f.layout, "+390000000001", "+39 000 0000002", kNow);
    ASSERT_TRUE(backup.ok()) << backup.error().message;
    const fs::path folder = backup.value().folder;
    EXPECT_EQ(folder.parent_path(), f.root / "backups");
    EXPECT_TRUE(folder.filename().string().starts_with("account-switch-"));

    // The ordered type keeps the keys as written in the file; plain nlohmann::json would sort them
    // and hide a changed order.
    const auto manifest = nlohmann::ordered_json::parse(read_text_file(folder / "manifest.json"));
    std::vector<std::string> keys;
    for (const auto& item : manifest.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "mode", "root", "copied"}));
    EXPECT_EQ(manifest["mode"], "account-switch");
    EXPECT_EQ(manifest["root"], f.root.path().string());
    // Only the length is checked: 19 characters is a date and time down to the second, with no
    // fraction or zone.
    EXPECT_EQ(manifest["created_at"].get<std::string>().size(), 19u);
    // Databases come first, main one leading, then the old phone's session, then the new one's.
    // The manifest does not list itself.
    EXPECT_EQ(manifest["copied"],
              nlohmann::ordered_json::array({(folder / "database.db").string(),
                                             (folder / "quiverly_media.db").string(),
                                             (folder / "+390000000001.session").string(),
                                             (folder / "+390000000002.session").string()}));
    EXPECT_EQ(dump(folder / "database.db"), dump(f.layout.main_db));
    EXPECT_EQ(read_text_file(folder / "+390000000002.session"), "new session");
    // Masking with perms::all leaves the access bits, which must be read, write and search for the
    // owner and nothing for anyone else.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

/// A writer commits pairs of rows that must stay equal while the backup copies: each copy is one moment.
TEST(AccountSwitch, CopiesMadeWhileAnotherConnectionWritesAreConsistent)
{
    SwitchFixture f;
    {
        SQLite::Database conn(f.layout.main_db.string(), SQLite::OPEN_READWRITE);
        // WAL mode is stored in the database file, so the writer's own connection gets it without
        // setting it again. In this mode readers and the one writer do not block each other.
        conn.exec("PRAGMA journal_mode=WAL");
        // Rows of 3000 bytes make the tables span many pages: 50 pairs are already 300,000 bytes,
        // so a copy cannot be a single small read.
        conn.exec("CREATE TABLE a (id INTEGER PRIMARY KEY, v BLOB)");
        conn.exec("CREATE TABLE b (id INTEGER PRIMARY KEY, v BLOB)");
    }
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        SQLite::Database conn(f.layout.main_db.string(), SQLite::OPEN_READWRITE);
        // Waits up to five seconds for a lock instead of throwing at once; an exception that
        // leaves a thread function ends the whole process.
        conn.setBusyTimeout(5000);
        while (!stop) {
            // Takes the write lock at the start, and COMMIT makes both inserts visible together,
            // so at no committed moment do a and b differ in row count.
            conn.exec("BEGIN IMMEDIATE");
            conn.exec("INSERT INTO a (v) VALUES (randomblob(3000))");
            conn.exec("INSERT INTO b (v) VALUES (randomblob(3000))");
            conn.exec("COMMIT");
            // Counted after the commit, so the counter never runs ahead of what the database
            // holds.
            ++commits;
        }
    });
    // Holds the backups back until 50 pairs are committed, which is what lets each copy be checked
    // for at least 50 rows.
    while (commits < 50)
        std::this_thread::yield();
    std::vector<fs::path> folders;
    for (int i = 0; i < 3; ++i) {
        const auto backup = identities::create_switch_backup(f.layout, "", "", kNow);
        ASSERT_TRUE(backup.ok()) << backup.error().message;
        // The first copied path is the main database. The three backups share one folder, so these
        // are three differently suffixed files in it.
        folders.push_back(backup.value().copied.front());
    }
    // The flag is read between transactions, so the writer finishes its pair before it stops.
    stop = true;
    writer.join();
    for (const auto& copy : folders) {
        SQLite::Database conn(copy.string(), SQLite::OPEN_READONLY);
        const int a = conn.execAndGet("SELECT count(*) FROM a").getInt();
        EXPECT_GE(a, 50);
        // A copy stitched from two moments could hold rows in one table without their partners in
        // the other.
        EXPECT_EQ(conn.execAndGet("SELECT count(*) FROM b").getInt(), a) << copy;
        EXPECT_EQ(conn.execAndGet("PRAGMA quick_check").getString(), "ok");
        EXPECT_FALSE(fs::exists(copy.string() + "-wal")) << "the copy is one file";
    }
}

TEST(AccountSwitch, AFolderThatCannotBeWrittenStopsWithNothingChanged)
{
    SwitchFixture f;
    const std::string before = dump(f.layout.main_db);
    // A plain file under this name makes creating the folder fail for every user, even one whom
    // permission bits would not stop.
    write_text_file(f.root / "backups", "a file where the folder would go");
    const auto backup = identities::create_switch_backup(f.layout, "+390000000001", "+390000000001", kNow);
    ASSERT_FALSE(backup.ok());
    EXPECT_EQ(dump(f.layout.main_db), before);
    EXPECT_EQ(read_text_file(f.root / "+390000000001.session"), "old session");
    EXPECT_EQ(read_text_file(f.root / "backups"), "a file where the folder would go");
}

TEST(AccountSwitch, TheSameNumberIsCopiedThenRemoved)
{
    SwitchFixture f;
    write_text_file(f.root / "+390000000001.session-journal", "j");
    // Both numbers normalise to +390000000001 and so to one session file, although their texts
    // differ.
    const auto backup = identities::create_switch_backup(f.layout, "+390000000001", "+39 000 000 0001", kNow);
    ASSERT_TRUE(backup.ok()) << backup.error().message;
    const fs::path copy = backup.value().folder / "+390000000001.session";
    EXPECT_EQ(read_text_file(copy), "old session");
    EXPECT_EQ(std::count(backup.value().copied.begin(), backup.value().copied.end(), copy), 1)
        << "one number is copied once";

    // Removal works on the live folder only: the copy in the backup is read again below and must
    // still be there.
    const auto removed = identities::remove_session_files(f.layout, "+390000000001");
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(removed.value(), 2) << "the session and its journal";
    EXPECT_FALSE(fs::exists(f.root / "+390000000001.session"));
    EXPECT_EQ(read_text_file(copy), "old session");
    // With nothing left to remove the call succeeds with a count of 0, so it can be repeated.
    EXPECT_EQ(identities::remove_session_files(f.layout, "+390000000001").value(), 0);
}

TEST(AccountSwitch, KeepModeReplacesTheLoginRowInOneTransaction)
{
    SwitchFixture f;
    const storage::sessions::StoredLoginTexts row{"+390000000002", "7", "new"};
    ASSERT_TRUE(identities::replace_saved_login(f.layout.main_db, row).ok());
    EXPECT_EQ(login_rows(f.layout.main_db), (std::vector<std::string>{"+390000000002 7 new"}));

    // The insert fails (the table lost a column): the delete is rolled back with it.
    {
        // The refusal comes from a trigger. RAISE(ABORT) undoes only the failed insert and leaves
        // the transaction open, so the deleted row returns only if the transaction is rolled back.
        SQLite::Database conn(f.layout.main_db.string(), SQLite::OPEN_READWRITE);
        conn.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON telegram_sessions BEGIN SELECT RAISE(ABORT, 'no'); END");
    }
    EXPECT_FALSE(identities::replace_saved_login(f.layout.main_db, {"+390000000003", "8", "x"}).ok());
    EXPECT_EQ(login_rows(f.layout.main_db), (std::vector<std::string>{"+390000000002 7 new"}));
}

/// The state a kill leaves: the live databases with their -wal beside them, as a running program has them.
void leave_live_companions(SwitchFixture& f)
{
    const fs::path scratch = f.root / "scratch";
    fs::create_directories(scratch);
    fs::copy_file(f.layout.main_db, scratch / "database.db");
    // The log is produced on a scratch copy, because closing the last connection to a database
    // folds its -wal into the file and deletes it.
    SQLite::Database conn((scratch / "database.db").string(), SQLite::OPEN_READWRITE);
    conn.exec("PRAGMA journal_mode=WAL");
    // This row is now in the -wal alone, so whoever moves database.db without its log loses it.
    conn.exec("INSERT INTO notes (text) VALUES ('only in the log')");
    // Copied while conn is still open, for the same reason. Overwriting is needed because the
    // fixture's database.db is already in the root.
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::copy_file(scratch / (std::string("database.db") + suffix),
                      f.root / (std::string("database.db") + suffix),
                      fs::copy_options::overwrite_existing);
}

// Builds the record the apply works from: backup folder, main database, databases to archive and
// the new login. Its "tok" differs from the fixture's "old", so a later read shows which login was
// saved.
identities::SwitchJournal journal_of(const SwitchFixture& f, const fs::path& backup)
{
    return identities::SwitchJournal{
        backup, f.layout.main_db, f.layout.databases, {"+390000000002", "7", "tok"}};
}

TEST(AccountSwitch, ResetJournalArchivesTheOldDatabasesWhole)
{
    SwitchFixture f;
    const auto backup = identities::create_switch_backup(f.layout, "+390000000001", "+390000000002", kNow);
    ASSERT_TRUE(backup.ok()) << backup.error().message;
    leave_live_companions(f); // what the running program leaves when it restarts
    const std::string index_dump = [&] {
        // Read from a copy: opening the original would fold its log in.
        const fs::path look = f.root / "look";
        // All three files are copied, so the dump contains the logged row while the live files
        // stay as they were.
        fs::create_directories(look);
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::copy_file(f.root / (std::string("database.db") + suffix),
                          look / (std::string("database.db") + suffix));
        return dump(look / "database.db");
    }();
    // Guards the comparison further down: two equal dumps would prove little if both had lost the
    // logged row.
    ASSERT_NE(index_dump.find("only in the log"), std::string::npos);
    const std::string media_dump = dump(f.root / "quiverly_media.db");
    // A name already in the archive: the file and its companions move to the next free name together.
    fs::create_directories(backup.value().folder / "reset-archived-db");
    write_text_file(backup.value().folder / "reset-archived-db" / "database.db", "earlier");
    ASSERT_TRUE(identities::write_switch_journal(f.root.path(), journal_of(f, backup.value().folder)).ok());
    EXPECT_EQ(fs::status(identities::switch_journal_path(f.root.path())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The result has two layers: an error if the apply failed, otherwise an optional that is empty
    // when no journal was waiting.
    const auto applied = identities::apply_pending_switch(f.root.path());
    ASSERT_TRUE(applied.ok()) << applied.error().message;
    ASSERT_TRUE(applied.value());
    EXPECT_EQ(applied.value()->archived, 4) << "database.db, its -wal and -shm, quiverly_media.db";
    const fs::path archive = backup.value().folder / "reset-archived-db";
    EXPECT_EQ(read_text_file(archive / "database.db"), "earlier");
    // SQLite finds a log by adding -wal to the database name. With database.db taken, the pair
    // must become database.db.1 and database.db.1-wal; database.db-wal.1 would never be read.
    EXPECT_TRUE(fs::exists(archive / "database.db.1-wal"));
    EXPECT_EQ(dump(archive / "database.db.1"), index_dump) << "the archived index opens with its log";
    EXPECT_EQ(dump(archive / "quiverly_media.db"), media_dump);
    EXPECT_FALSE(fs::exists(f.root / "quiverly_media.db"));
    EXPECT_EQ(login_rows(f.layout.main_db), (std::vector<std::string>{"+390000000002 7 tok"}));
    SQLite::Database fresh(f.layout.main_db.string(), SQLite::OPEN_READONLY);
    // No notes table but an empty files table: the index was built anew from the schema, not
    // emptied in place.
    EXPECT_EQ(fresh.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'notes'").getInt(), 0);
    EXPECT_EQ(fresh.execAndGet("SELECT count(*) FROM files").getInt(), 0);
    EXPECT_FALSE(fs::exists(identities::switch_journal_path(f.root.path())));
    EXPECT_EQ(read_text_file(f.root / "+390000000001.session"), "old session") << "sessions are not moved";

    const auto again = identities::apply_pending_switch(f.root.path());
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value()) << "nothing is pending any more";
}

/// A child killed at each step of the apply, in turn: the next run finishes the switch, and whatever the
/// step, the old data is whole in the archive and the new index holds only the new login.
TEST(AccountSwitch, AChildKilledAtAnyStepIsFinishedByTheNextRun)
{
    // No upper bound: each pass builds a new fixture and kills one step later, until a child
    // survives. With the eight steps named below, passes 0 to 7 are killed and pass 8 runs to its
    // end.
    for (int kill_at = 0;; ++kill_at) {
        SCOPED_TRACE("killed at step " + std::to_string(kill_at));
        SwitchFixture f;
        const auto backup =
            identities::create_switch_backup(f.layout, "+390000000001", "+390000000002", kNow);
        ASSERT_TRUE(backup.ok()) << backup.error().message;
        leave_live_companions(f);
        const std::string media_dump = dump(f.root / "quiverly_media.db");
        ASSERT_TRUE(
            identities::write_switch_journal(f.root.path(), journal_of(f, backup.value().folder)).ok());

        // The database connections above are closed by now, which matters because SQLite forbids
        // carrying an open one across a fork.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // SIGKILL cannot be caught, so no cleanup runs, as in a real crash. A child that survives
        // leaves through _exit, which skips destructors and the remaining tests.
        if (child == 0) {
            int seen = 0;
            const auto applied = identities::apply_pending_switch(f.root.path(), [&](std::string_view) {
                if (seen++ == kill_at)
                    ::kill(::getpid(), SIGKILL);
            });
            ::_exit(applied.ok() ? 0 : 3);
        }
        int status = 0;
        // Waiting first makes sure the child is gone, and its file locks with it, before the
        // parent applies the same journal.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!killed) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_GE(kill_at, 5) << "planned, four moves, archived, saved, done";
        }
        const auto recovered = identities::apply_pending_switch(f.root.path());
        ASSERT_TRUE(recovered.ok()) << recovered.error().message;
        // A kill at steps 0 to 6 leaves the journal, so the parent has a switch to finish. At step
        // 7 everything is done, and after a full run there is nothing to recover either.
        EXPECT_EQ(recovered.value().has_value(), killed && kill_at < 7)
            << "only the last step left nothing to do";

        const fs::path archive = backup.value().folder / "reset-archived-db";
        // The plain names are expected at every step: a resumed archive must not lose track of a
        // file that was already moved.
        for (const char* name : {"database.db", "database.db-wal", "database.db-shm", "quiverly_media.db"})
            EXPECT_TRUE(fs::exists(archive / name)) << name;
        EXPECT_NE(dump(archive / "database.db").find("only in the log"), std::string::npos);
        EXPECT_EQ(dump(archive / "quiverly_media.db"), media_dump);
        // Exactly one row, so a recovery that saves the login again must not add a second.
        EXPECT_EQ(login_rows(f.layout.main_db), (std::vector<std::string>{"+390000000002 7 tok"}));
        EXPECT_FALSE(fs::exists(identities::switch_journal_path(f.root.path())));
        if (!killed)
            break;
    }
}

} // namespace
} // namespace qv::test
