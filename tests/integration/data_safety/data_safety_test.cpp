/*
 * Checks that stored data outlives awkward conditions: a session sealed with another key, folder
 * cycles, a row moved mid-deletion, an oversized blob, a damaged database and an unusable cache
 * folder. The row cases build folders and files in the fixture's index database, run store
 * functions against it, then compare the saved counters with a recount or read the rows back. The
 * file cases use a temporary root of their own and compare what is on disk. Order matters in the
 * setups: rows written by plain SQL are settled before the operation under test, and reference
 * bytes are read before the guard runs.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>

#include "base/crypto/fernet.h"
#include "identities/channel_cache_db.h"
#include "launcher/activation_protocol.h"
#include "launcher/activation_server.h"
#include "launcher/boot_log.h"
#include "launcher/db_guard.h"
#include "storage/index/file_rows.h"
#include "storage/index/save_on_db_files.h"
#include "storage/index/trash.h"
#include "storage/sqlite/failure.h"
#include "support/process_faults.h"
#include "support/qt_events.h"
#include "support/test_data.h"
#include "unit/identities/login_fixture.h"
#include "unit/storage/rows/rows_test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
namespace ix = storage::index;
using storage::sqlite::FailureKind;

// Each call generates a new key, so a token from one call cannot be opened by the cipher of
// another. The session case relies on this to make a foreign token.
std::shared_ptr<const crypto::Fernet> make_cipher()
{
    return std::make_shared<crypto::Fernet>(
        crypto::Fernet::from_key(crypto::Fernet::generate_key().value()).value());
}

// Looks at the folder itself, not its subfolders, and returns matches in no particular order. A
// missing folder makes the iterator throw.
std::vector<fs::path> files_named(const fs::path& folder, const std::string& prefix)
{
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Searching backwards from position 0 can match only at the start of the name, which makes
        // this a prefix test.
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(entry.path());
    }
    return out;
}

// Every case starts from a fresh data root with an index database; the row cases use it.
class DataSafety : public ix::index_test::IndexDbFixture
{
protected:
    ix::TrashStore trash() { return ix::TrashStore(path(), ix::IdentifierKeys::off()); }

    // Joins parent and path with one space, so parent T and path /L read as "T /L". A NULL parent
    // gives a leading space, and a missing row gives "gone", which lets one string comparison
    // cover all outcomes.
    [[nodiscard]] std::string parent_of_folder(const std::string& id)
    {
        SQLite::Statement q(db(), "SELECT COALESCE(parent_folders, ''), path FROM folders WHERE id = ?");
        q.bind(1, id);
        return q.executeStep() ? q.getColumn(0).getString() + " " + q.getColumn(1).getString() : "gone";
    }
};

TEST_F(DataSafety, ASessionFileTheCipherCannotReadYetIsKept)
{
    struct Case
    {
        const char* what;
        bool foreign_token; // sealed with another key, else plain text from before the switch
    };

    for (const Case c :
         {Case{"plain file after encryption is switched on", false}, Case{"token of an earlier key", true}}) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case keeps the log and session file of one from showing up in the
        // other.
        LoginFixture f;
        const auto session = f.authorised_session();
        const std::string stored = c.foreign_token ? make_cipher()->encrypt(session).value() : session;
        ASSERT_TRUE(qv::write_file_atomic(f.session_file(), stored).ok());
        // Set after the file is written and before the login is made, so the login meets a file
        // that this cipher did not seal.
        f.cipher = make_cipher();

        auto login = f.make_login();
        f.sim->run(login->main());
        if (!c.foreign_token) {
            // Read as it was, then kept sealed with the current key.
            EXPECT_EQ(f.log, (std::vector<std::string>{"connected"}));
            // A missing file becomes an empty string, which fails the token check below instead of
            // throwing.
            const auto text = f.file_text().value_or("");
            ASSERT_TRUE(crypto::is_fernet_token(text)) << text;
            EXPECT_EQ(f.cipher->decrypt(text).value_or(""), login->client()->session_string());
            continue;
        }
        // Not readable now, but a later key may open it: moved aside, never deleted.
        EXPECT_EQ(f.log, (std::vector<std::string>{"code_required"}));
        // The prefix stops at the hyphen, so the check does not depend on how the rest of the name
        // is chosen. Exactly one match is required before aside[0] is read.
        const auto aside = files_named(f.root.path(), "+390000000001.session.undecryptable-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_text_file(aside[0]), stored);
    }
}

TEST_F(DataSafety, TrashOperationsOnAParentCycleReturnAndKeepCountersExact)
{
    // L (active) -> T (trashed) -> L: the nearest live ancestor of T is L itself.
    struct Case
    {
        const char* what;
        std::function<Result<void>(ix::TrashStore&)> run;
        const char* l_after; // L's parent and path afterwards
    };

    // L ends differently in each case. Emptying the trash removes T and hangs L from the root
    // 0000000000; restoring T leaves L beneath it; deleting T permanently takes L along, since L
    // is T's child.
    const Case cases[] = {
        {"empty_trash",
         [](ix::TrashStore& t) -> Result<void> {
             // The value of a successful call is dropped so that the lambdas share one
             // Result<void> signature.
             QV_TRY_VOID(t.empty_trash());
             return ok_result();
         },
         "0000000000 nL"},
        {"restore_items", [](ix::TrashStore& t) { return t.restore_items({}, {FolderId{"T"}}); }, "T /L"},
        {"delete_items_permanently",
         [](ix::TrashStore& t) -> Result<void> {
             QV_TRY_VOID(t.delete_items_permanently({}, {FolderId{"T"}}));
             return ok_result();
         },
         "gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases leave different trees behind, so each starts again from the root folder alone.
        db().exec("DELETE FROM files; DELETE FROM folders WHERE id <> '0000000000'");
        folder("L", "0000000000");
        folder("T", "L", "deleted");
        file("1", "L", 10);
        file("2", "T", 20);
        // The loop is closed last, once both folders exist: T was created under L, and now L goes
        // under T.
        db().exec("UPDATE folders SET parent_folders = 'T' WHERE id = 'L'");
        // Plain SQL set up the tree, so the counters are settled first; otherwise a mismatch in
        // the recount could come from the setup and not from the operation.
        ix::rows_test::settle_counters(db());

        // A named store is needed because run takes a non-const reference, which a temporary
        // cannot bind to.
        auto store = trash();
        const auto done = c.run(store);
        ASSERT_TRUE(done.ok()) << done.error().message;
        EXPECT_EQ(parent_of_folder("L"), c.l_after);
        ix::rows_test::expect_counters_equal_recount(db());
    }
}

TEST_F(DataSafety, FolderMovesAndEncryptedRescansKeepCountersExactAndAddNoRow)
{
    const auto keys = ix::rows_test::fresh_keys();
    ix::FileRowStore rows(path(), keys);
    for (const char* id : {"A", "B"})
        ASSERT_TRUE(ix::insert_folder(path(), {id, id, id, std::string("0000000000"), std::nullopt}).ok());
    ASSERT_TRUE(ix::insert_folder(path(), {"C", "C", "A/C", std::string("A"), std::nullopt}).ok());
    ASSERT_TRUE(ix::insert_folder(path(), {"D", "D", "A/C/D", std::string("C"), std::nullopt}).ok());

    ix::FileRow row;
    row.message_id = "7";
    row.channel_id = "-1001";
    row.peso = 700;
    row.file_name = "film.mkv";
    row.parent_id = "D";
    // Message and channel stay the same while the name changes, so the second insert has to find
    // the first row by those two. A lookup that missed it would leave a count of 2.
    for (const char* name : {"film.mkv", "film (rescan).mkv"}) {
        row.file_name = name;
        ASSERT_TRUE(rows.insert_file(row).ok());
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 1) << "a rescan with encryption on adds no row";
    ix::rows_test::expect_counters_equal_recount(db());

    struct Step
    {
        const char* what;
        ix::FolderRow row;
    };

    // The steps build on one another: C goes to B, is trashed there, and returns to A. A step
    // without a parent or status asks for no change to it. The order also matters after the loop,
    // where the cycle attempt needs the chain A, C, D to be back in place.
    const Step steps[] = {
        {"move C (with D and the file) from A to B", {"C", "C", "B/C", std::string("B"), std::nullopt}},
        {"trash C where it is", {"C", "C", "B/C", std::nullopt, std::string("deleted")}},
        {"restore C into A", {"C", "C", "A/C", std::string("A"), std::string("active")}},
        {"rename only", {"D", "Dee", "A/C/Dee", std::nullopt, std::nullopt}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(ix::insert_folder(path(), step.row).ok());
        ix::rows_test::expect_counters_equal_recount(db());
    }
    // D sits below C, which sits below A, so giving A the parent D would close a loop. The call
    // must fail and leave A under the root.
    const auto cycle = ix::insert_folder(path(), {"A", "A", "A", std::string("D"), std::nullopt});
    ASSERT_FALSE(cycle.ok());
    EXPECT_EQ(cycle.error().code, ErrorCode::invalid_argument);
    EXPECT_EQ(db().execAndGet("SELECT parent_folders FROM folders WHERE id = 'A'").getString(), "0000000000");
}

TEST_F(DataSafety, ARowMovedIntoAnEmptyTrashFolderBeforeTheDeletionSurvives)
{
    folder("E", "0000000000", "deleted");
    file("1", "0000000000", 5);
    ix::rows_test::settle_counters(db());
    // Proves that E is a candidate at this point; without it, a deletion count of 0 could just
    // mean that E was never eligible.
    ASSERT_EQ(trash().list_empty_trash_folders()->size(), 1u);

    // Another writer moves the file in after the candidates could have been listed.
    BeforeNextWriteTransaction mover([this] {
        // A second connection commits the move on its own, as a separate writer would.
        SQLite::Database other(path().string(), SQLite::OPEN_READWRITE);
        other.exec("UPDATE files SET parent_id = 'E' WHERE message_id = '1'");
    });
    const auto deleted = trash().delete_empty_trash_folders(std::nullopt, ix::EmptyFolderSelection::all());
    // If the hook had not run, the checks below would pass or fail without the race having taken
    // place.
    ASSERT_TRUE(mover.ran());
    ASSERT_TRUE(deleted.ok()) << deleted.error().message;
    // E was empty when listed but holds the file once the write transaction starts, so emptiness
    // has to be judged again there.
    EXPECT_EQ(deleted->deleted, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE parent_id = 'E'"), 1) << "the moved file is kept";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE id = 'E'"), 1);
}

TEST_F(DataSafety, SavedBytesFindTheirEncryptedRowAndRefuseWhatSqliteCannotHold)
{
    const auto keys = ix::rows_test::fresh_keys();
    ix::FileRow row;
    row.message_id = "9";
    row.channel_id = "-1002";
    row.file_name = "poster.jpg";
    row.parent_id = "0000000000";
    ASSERT_TRUE(ix::FileRowStore(path(), keys).insert_file(row).ok());

    // The same keys serve the insert and this lookup, since the row is found through a hash made
    // with them. The text "jpeg bytes" is 10 bytes long, which is the length expected below.
    const auto saved = ix::register_saved_bytes(
        db(), keys, ChannelRef{"-1002"}, MessageRef{"9"}, "poster.jpg", "jpeg bytes");
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    ASSERT_TRUE(saved->has_value()) << "the row is found through its lookup hash";
    EXPECT_EQ(scalar("SELECT length(saved_blob) FROM files"), 10);

    // The limit belongs to this connection only, and register_saved_bytes is handed the same one.
    // Lowering it to 100000 lets a 200000-byte string exceed it without allocating a blob of
    // SQLite's default maximum size.
    sqlite3_limit(db().getHandle(), SQLITE_LIMIT_LENGTH, 100000);
    const auto big = ix::register_saved_bytes(
        db(), keys, ChannelRef{"-1002"}, MessageRef{"9"}, "big.json", std::string(200000, 'b'));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().code, ErrorCode::invalid_argument);
    EXPECT_NE(big.error().message.find("limite SQLite 100000"), std::string::npos) << big.error().message;
    EXPECT_EQ(scalar("SELECT length(saved_blob) FROM files"), 10) << "the earlier copy stays";
}

TEST_F(DataSafety, FailuresAreJudgedByCodeAndOnlyDamageQuarantines)
{
    struct Code
    {
        const char* what;
        int code;
        FailureKind kind;
    };

    // The table mixes primary and extended codes. An extended code keeps its primary code in the
    // low byte: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
    const Code codes[] = {
        {"corrupt", SQLITE_CORRUPT, FailureKind::damaged},
        {"corrupt index", SQLITE_CORRUPT_INDEX, FailureKind::damaged},
        {"not a database", SQLITE_NOTADB, FailureKind::damaged},
        {"busy", SQLITE_BUSY, FailureKind::busy},
        {"database table is locked", SQLITE_LOCKED, FailureKind::busy},
        {"locking protocol", SQLITE_PROTOCOL, FailureKind::busy},
        {"I/O", SQLITE_IOERR_READ, FailureKind::access},
        {"full", SQLITE_FULL, FailureKind::access},
        {"out of memory", SQLITE_NOMEM, FailureKind::access},
        {"cannot open", SQLITE_CANTOPEN, FailureKind::access},
        {"hot journal on a read-only open", SQLITE_READONLY_ROLLBACK, FailureKind::access},
        {"no such table", SQLITE_ERROR, FailureKind::other},
    };
    for (const auto& c : codes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(storage::sqlite::classify_result_code(c.code), c.kind);
        // The text never decides: a misleading message keeps the code's verdict.
        EXPECT_EQ(storage::sqlite::classify(SQLite::Exception("database disk image is malformed", c.code)),
                  c.kind);
    }
    // Each errno is tried both bare and wrapped in a filesystem_error, and both routes must agree.
    for (const int error : {EIO, ESTALE, ENOSPC, EACCES, EROFS}) {
        SCOPED_TRACE(std::strerror(error));
        EXPECT_EQ(storage::sqlite::classify_errno(error), FailureKind::access);
        EXPECT_EQ(storage::sqlite::classify(
                      fs::filesystem_error("stat", std::error_code(error, std::generic_category()))),
                  FailureKind::access);
    }
    // A plain runtime_error carries no code, so even text that names damage yields other. The
    // abort below does carry an error code, and corrupt there counts as damage.
    EXPECT_EQ(storage::sqlite::classify(std::runtime_error("file is not a database")), FailureKind::other);
    EXPECT_EQ(storage::sqlite::classify(storage::sqlite::TransactionAbort(Error(ErrorCode::corrupt, "x"))),
              FailureKind::damaged);
}

TEST_F(DataSafety, ADamagedDatabaseIsQuarantinedWithItsWalAsOneSetSqliteStillPairs)
{
    TempDataRoot root;
    launcher::start_boot_log(root.path());
    const fs::path db = root / "database.db";
    {
        // A crashed run: rows checkpointed into the file, newer commits only in the -wal.
        SQLite::Database live((root / "live.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // With automatic checkpoints off, commits stay in the -wal until the explicit checkpoint
        // below.
        live.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
        live.exec("CREATE TABLE keep (x TEXT)");
        // 200 rows of 100 characters exceed 20000 bytes, so the table spreads over several
        // 4096-byte pages.
        for (int i = 0; i < 200; ++i)
            live.exec("INSERT INTO keep VALUES ('" + std::string(100, 'k') + "')");
        // Moves everything so far into the main file and cuts the -wal to zero length, so that
        // afterwards it holds only the commits for `recent`.
        live.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        live.exec("CREATE TABLE recent (x INTEGER); INSERT INTO recent VALUES (7);");
        // Both copies are taken while the connection is open, because closing the last connection
        // would normally checkpoint the -wal and delete it.
        fs::copy_file(root / "live.db", db);
        fs::copy_file(root / "live.db-wal", root / "database.db-wal");
    }
    // A page of `keep`, which the -wal does not hold, gets a page type SQLite does not know.
    std::string bytes = read_text_file(db);
    // Pages count from 1, so offset 2 * 4096 = 8192 is the start of page 3, and the first byte of
    // its header is the page type. Replacing 8 bytes with 8 keeps the file size unchanged.
    bytes.replace(2 * 4096, 8, std::string(8, '\xff'));
    write_text_file(db, bytes);
    const std::string wal = read_text_file(root / "database.db-wal");

    launcher::DbGuardOptions options;
    options.platform = storage::Platform::linux_like;
    // The damage sits in a table page that merely opening the database need not read, so a check
    // that walks the pages is required.
    options.check = launcher::DbCheck::quick_check;
    const auto outcome = launcher::run_database_guard(root.path(), options);
    ASSERT_FALSE(outcome.messages.quarantined.empty()) << outcome.messages.access_error;

    // The prefix also matches side files such as the -wal itself. The main file is the one whose
    // full name plus "-wal" exists, which is the name SQLite looks for when it pairs them.
    const auto moved = files_named(root / launcher::kQuarantineDirRel, "database.db.malformed-");
    fs::path main;
    for (const auto& file : moved) {
        if (fs::exists(file.string() + "-wal"))
            main = file;
    }
    ASSERT_FALSE(main.empty()) << "no quarantined database with its -wal beside it";
    EXPECT_EQ(read_text_file(main), bytes) << "the probe did not fold the -wal into the file";
    EXPECT_EQ(read_text_file(main.string() + "-wal"), wal) << "nor rewrite or delete the -wal";
    // Opened only after the byte comparisons, so that the reopen cannot influence them. Table
    // `recent` exists solely in the -wal, so reading 7 shows that SQLite still joins the two
    // files, and the query does not need the damaged page of `keep`.
    SQLite::Database reopened(main.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(reopened.execAndGet("SELECT x FROM recent").getInt(), 7) << "the -wal's commit is there";
}

TEST_F(DataSafety, TheChannelCacheFallbackHasItsTables)
{
    TempDataRoot root;
    // A regular file cannot act as a folder, so the first path given to open cannot be created and
    // the second has to serve.
    write_text_file(root / "blocker", "a file where the folder should be");
    auto cache =
        identities::ChannelCacheDb::open(root / "blocker" / "cache_channels.db", root / "fallback.db");
    ASSERT_NE(cache, nullptr);
    // Writing and reading back shows that the fallback has usable tables, which a non-null pointer
    // alone would not.
    ASSERT_TRUE(cache->replace(UserId{42}, {{"Film", 1001}}).ok());
    EXPECT_EQ(cache->rows(UserId{42}), (std::vector<identities::ChannelEntry>{{"Film", 1001}}));
}

TEST_F(DataSafety, ActivationSocketsLiveInTheDataRoot)
{
    TempDataRoot root;
    launcher::start_boot_log(root.path());
    int argc = 1;
    char name[] = "qv_data_safety_tests";
    char* argv[] = {name, nullptr};
    // Qt keeps references to argc and argv, so both are locals that outlive the application
    // object. The server is declared after it and is therefore destroyed first.
    QCoreApplication app(argc, argv);
    launcher::ActivationServer server(root.path());
    int requests = 0;
    QObject::connect(&server, &launcher::ActivationServer::activation_requested, &app, [&] { ++requests; });
    ASSERT_TRUE(server.start().ok());

    for (const auto& socket : launcher::local_socket_paths(root.path())) {
        SCOPED_TRACE(socket);
        EXPECT_TRUE(fs::is_socket(socket));
        // The root is resolved first because a temporary folder may be reached through a symbolic
        // link, which would make equal folders compare as different.
        EXPECT_EQ(fs::path(socket).parent_path(), fs::weakly_canonical(root.path()));
        EXPECT_FALSE(fs::exists(fs::path(QDir::tempPath().toStdString()) / fs::path(socket).filename()))
            << "nothing in the shared temporary folder";
    }
    // Only the sockets can answer: the TCP side has no activation file.
    fs::remove(root / launcher::kActivationFileName);
    // The server lives in this same process, so its events must be served while the request waits
    // for an answer.
    EXPECT_TRUE(run_serving_events([&] { return launcher::request_activation(root.path()); }));
    EXPECT_EQ(requests, 1);
}

} // namespace
} // namespace qv::test
