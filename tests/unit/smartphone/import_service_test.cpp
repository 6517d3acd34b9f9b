// The phone backup import over the simulated Telegram (virtual time) into a real database.db, with its
// database steps on a real worker pool: the test thread plays the account's loop, where blocking work
// would stop the test.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "mtproto/errors.h"
#include "smartphone/import_service.h"
#include "storage/index/index_db.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::smartphone {
namespace {

namespace ix = storage::index;
using mtproto::sim::Action;
using mtproto::sim::Caller;
using mtproto::sim::Match;

constexpr const char* kOwner = "+390000000001";

class SmartphoneImport : public ::testing::Test
{
protected:
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    // The smartphone schema is not created here, so tests query its tables only after a service
    // has run a discovery or an import.
    SmartphoneImport()
    {
        db_path = root / "database.db";
        EXPECT_TRUE(ix::create_tables(db_path).ok());
        test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner");
        sim = builder.build();
        client = sim->login(kOwner);
        owner_id = sim->admin().account_id(kOwner).value();
        self = sim->run(client->get_input_peer(mtproto::Self{}));
    }

    // Stops the workers while all the members still exist; they are destroyed only after this body
    // ends.
    ~SmartphoneImport() override { pool.stop(); }

    // The service keeps pointers to the runner and the simulated clock, so it must not outlive the
    // fixture. Identifier encryption is off, which lets the tests compare message_id with plain
    // numbers in SQL. A second service on the same database stands for a restart of the program.
    SmartphoneImportService make_service()
    {
        ImportServices services;
        services.runner = &runner;
        services.clock = &sim->clock;
        services.keys = [] {
            return ix::IdentifierKeys::off();
        };
        return SmartphoneImportService(client, db_path, "", services);
    }

    // With device "p1" and n = 2 the path is "Quiverly Media/Phone_p1/DCIM/IMG_2.jpg", so the file
    // lands in DCIM below the phone's root. The legacy flag changes only the tag line. Extra text
    // is added right after the path and must start with its own line break.
    static std::string
    caption(const std::string& device, int n, bool legacy = false, const std::string& extra = {})
    {
        const std::string name = "IMG_" + std::to_string(n) + ".jpg";
        return std::string(legacy ? "Quiverly-Gallery: 1" : "Quiverly-Media: 1") + "\nDevice ID: " + device +
               "\nDevice Name: Phone " + device + "\nfileName: " + name + "\npath: Quiverly Media/Phone_" +
               device + "/DCIM/" + name + extra;
    }

    // The content depends on n, so different numbers give different blobs. The message goes to the
    // owner's own chat, and the returned id is the one the import stores in files.message_id.
    mtproto::MessageId
    post_backup(const std::string& device, int n, bool legacy = false, const std::string& extra = {})
    {
        const auto blob = sim->server().store().put_blob_bytes("bytes of " + std::to_string(n));
        EXPECT_TRUE(blob.ok());
        const mtproto::sim::DocumentSpec document{*blob, "IMG_" + std::to_string(n) + ".jpg", {}, false, {}};
        return sim->server()
            .send_document(Caller::as(owner_id), self, document, {caption(device, n, legacy, extra), {}})
            .id;
    }

    // Posts a plain message without a tag into the same chat, as noise the import has to leave
    // alone.
    void post_note(const std::string& text)
    {
        ASSERT_TRUE(sim->admin().post_text(std::string("me:") + kOwner, text, kOwner).ok());
    }

    // Drives the coroutine to its end in virtual time. The cancel check is asked once before each
    // message, which the tests use to stop, or to step in, at an exact point.
    ImportResult import(SmartphoneImportService& service,
                        std::vector<std::string> ids = {},
                        bool due_only = false,
                        CancelCheck cancel = {})
    {
        return sim->run(service.import_new(std::move(ids), due_only, {}, std::move(cancel)));
    }

    // Opens its own read-only connection, so it sees just what the import has committed. The query
    // must give a row, as the result of the step is not checked; a NULL reads as 0.
    std::int64_t count(const std::string& sql)
    {
        SQLite::Database db(db_path.string());
        SQLite::Statement q(db, sql);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }

    std::string text(const std::string& sql)
    {
        SQLite::Database db(db_path.string());
        SQLite::Statement q(db, sql);
        return q.executeStep() ? q.getColumn(0).getString() : std::string("<none>");
    }

    // Writes through a separate connection, playing a person or another part of the program that
    // changes the database behind the service's back.
    void exec(const std::string& sql)
    {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }

    test::TempDataRoot root;
    std::filesystem::path db_path;
    std::unique_ptr<test::SimTelegram> sim;
    std::shared_ptr<mtproto::Client> client;
    std::int64_t owner_id = 0;
    mtproto::InputPeer self;
    WorkerPool pool{2};
    // Declared after the pool because it refers to it: members are built in this order and
    // destroyed in reverse.
    WorkerPoolRunner runner{pool};
};

TEST_F(SmartphoneImport, AFirstRunImportsEveryBackupAndASecondRightAfterImportsNothing)
{
    post_note("shopping list");
    post_backup("p1", 1);
    // Contains the product word but neither tag, so a search for the bare word would raise the
    // scanned count above 3.
    post_note("Quiverly is nice");
    post_backup("p1", 2);
    post_backup("p1", 3);
    auto service = make_service();
    const auto first = import(service);
    EXPECT_EQ(first.status, "done");
    EXPECT_EQ(first.imported, 3);
    EXPECT_EQ(first.scanned, 3) << "only the tagged messages cross the network";
    EXPECT_EQ(first.devices, std::vector<std::string>{"p1"});
    EXPECT_EQ(count("SELECT count(*) FROM files"), 3);
    EXPECT_EQ(text("SELECT last_result FROM smartphone_import_devices"), "Importati 3; gia' presenti 0");
    EXPECT_EQ(count("SELECT count(*) FROM smartphone_import_catalog WHERE status = 'imported'"), 3);
    // Taken before the second run to show that this run does ask the server again. It scans
    // nothing because the cursor is already past the three backups, not because the search was
    // left out.
    const int searches = sim->calls().count("messages.search");
    const auto second = import(service);
    EXPECT_EQ(second.status, "done");
    EXPECT_EQ(second.imported, 0);
    EXPECT_EQ(second.scanned, 0);
    EXPECT_GT(sim->calls().count("messages.search"), searches);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 3);
}

TEST_F(SmartphoneImport, ATrashedFileIsNotImportedAgainAndAMovedOneKeepsItsNameAndPlace)
{
    const auto a = post_backup("p1", 1);
    const auto b = post_backup("p1", 2);
    auto service = make_service();
    ASSERT_EQ(import(service).imported, 2);
    // The row stays in the table with another status, and that is what keeps the message from
    // coming back as a new file.
    exec("UPDATE files SET status = 'deleted' WHERE message_id = '" + std::to_string(a) + "'");
    exec("INSERT INTO folders (id, name, parent_folders, status) VALUES ('aaaaaaaaaa', 'Mine', '0000000000', "
         "'active')");
    exec("UPDATE files SET file_name = 'renamed.jpg', parent_id = 'aaaaaaaaaa' WHERE message_id = '" +
         std::to_string(b) + "'");
    // As after a crash before any cursor was stored, and without the reservations: the index alone decides.
    exec("UPDATE smartphone_import_device_peers SET last_message_id = 0");
    exec("UPDATE smartphone_import_meta SET value = '0' WHERE key LIKE 'discovery_last_message_id:%'");
    exec("DELETE FROM smartphone_import_messages");
    // With the cursor at 0 both messages are read again and must be recognised from their rows in
    // files. The trashed one stays trashed, and the other keeps its new name and folder.
    const auto again = import(service, {"p1"});
    EXPECT_EQ(again.imported, 0);
    EXPECT_EQ(again.skipped_existing, 2);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 2);
    EXPECT_EQ(text("SELECT status FROM files WHERE message_id = '" + std::to_string(a) + "'"), "deleted");
    EXPECT_EQ(text("SELECT file_name || ' ' || parent_id FROM files WHERE message_id = '" +
                   std::to_string(b) + "'"),
              "renamed.jpg aaaaaaaaaa");
}

TEST_F(SmartphoneImport, AMessageMatchingBothTextsIsProcessedOnce)
{
    // The first line carries the current tag and the note carries the legacy one, so both searches
    // return this message. Without merging by id it would be scanned twice.
    post_backup("p1", 1, false, "\nnote: Quiverly-Gallery");
    auto service = make_service();
    const auto result = import(service);
    EXPECT_EQ(result.scanned, 1);
    EXPECT_EQ(result.imported, 1);
}

TEST_F(SmartphoneImport, TwoDevicesWithCursorsFiveHundredAndZero)
{
    // The notes push the message ids of the backups to 500 and above, so a cursor set from one of
    // them is well away from zero.
    for (int i = 0; i < 500; ++i)
        post_note("note " + std::to_string(i));
    const auto a_old = post_backup("A", 1);
    const auto b_old = post_backup("B", 2);
    auto service = make_service();
    (void)sim->run(service.discover_devices());
    // Discovery has registered both devices. A's cursor now stands at B's first backup, just above
    // A's own first one, while B's stays at 0.
    exec("UPDATE smartphone_import_device_peers SET last_message_id = " + std::to_string(b_old) +
         " WHERE device_id = 'A'");
    const auto a_new = post_backup("A", 3);
    post_backup("B", 4);
    const auto result = import(service, {"A", "B"});
    EXPECT_GE(b_old, 500);
    // One stream serves both devices and starts above the smaller cursor, 0, so all four backups
    // are read. A's first one lies below A's cursor and is dropped without counting as existing,
    // which leaves three to import.
    EXPECT_EQ(result.scanned, 4) << "the stream starts above the smaller cursor";
    EXPECT_EQ(result.imported, 3) << "A's message at or below its cursor is passed over";
    EXPECT_EQ(result.skipped_existing, 0);
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE message_id = '" + std::to_string(a_old) + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE message_id = '" + std::to_string(a_new) + "'"), 1);
    // Both cursors must reach the newest message, A's too, although the last backup is B's. A
    // cursor left behind would make the next shared stream start too early.
    const auto newest = count("SELECT max(message_id) FROM smartphone_import_catalog");
    EXPECT_GE(count("SELECT min(last_message_id) FROM smartphone_import_device_peers"), newest);
}

TEST_F(SmartphoneImport, AnAutomaticRunWithNothingDueOnlyResolvesSavedMessages)
{
    post_backup("p1", 1);
    auto service = make_service();
    (void)sim->run(service.discover_devices());
    const int searches = sim->calls().count("messages.search");
    // No ids and due_only set is the form of an automatic run. A device that discovery has only
    // just registered is not due, so not one search may be sent.
    const auto result = import(service, {}, true);
    EXPECT_EQ(result.status, "done");
    EXPECT_EQ(result.scanned, 0);
    EXPECT_TRUE(result.devices.empty());
    EXPECT_EQ(sim->calls().count("messages.search"), searches);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 0);
}

TEST_F(SmartphoneImport, UnregisteredAndNeverPostedDevices)
{
    post_backup("p1", 1);
    auto service = make_service();
    // An id that is unknown even after discovery is left out and is not an error: the run ends as
    // done with an empty device list.
    const auto ghost = import(service, {"ghost"});
    EXPECT_EQ(ghost.status, "done");
    EXPECT_TRUE(ghost.devices.empty());
    EXPECT_EQ(count("SELECT count(*) FROM smartphone_import_devices WHERE device_id = 'p1'"), 1)
        << "the discovery ran first";
    // Saving settings registers a device that has never posted anything. It is switched off here,
    // yet a run that names it still takes it.
    ix::SmartphoneSettingsChange change;
    change.enabled = false;
    ASSERT_TRUE(ix::set_smartphone_device_settings(db_path, "quiet", change, 1).ok());
    const auto quiet = import(service, {"quiet"});
    EXPECT_EQ(quiet.devices, std::vector<std::string>{"quiet"});
    // The one message read belongs to p1. It is counted as skipped for "quiet" and not imported
    // under the wrong device.
    EXPECT_EQ(quiet.scanned, 1) << "from cursor 0";
    EXPECT_EQ(quiet.skipped_non_gallery, 1);
    EXPECT_EQ(quiet.imported, 0);
}

TEST_F(SmartphoneImport, APhoneFolderTrashedDuringARunGetsANewRootForTheRest)
{
    for (int i = 1; i <= 4; ++i)
        post_backup("p1", i);
    auto service = make_service();
    (void)sim->run(service.discover_devices());
    int asked = 0;
    std::string old_root;
    // The cancel check serves as a hook between two messages and always answers false, so the run
    // goes on. The third question comes after two messages are written. The update works from a
    // second connection only because the import holds no write transaction at that moment.
    const auto result = import(service, {"p1"}, false, [&] {
        if (++asked == 3) { // two messages written: the person trashes the phone's folder meanwhile
            old_root = text("SELECT root_folder_id FROM smartphone_import_devices");
            exec("UPDATE folders SET status = 'deleted' WHERE id = '" + old_root + "'");
        }
        return false;
    });
    EXPECT_EQ(result.imported, 4);
    const std::string new_root = text("SELECT root_folder_id FROM smartphone_import_devices");
    ASSERT_FALSE(old_root.empty());
    EXPECT_NE(new_root, old_root);
    // Counts files two levels down: the file's folder must be called DCIM and sit directly below
    // the given root. The split of 2 and 2 shows that the root is checked again during the run and
    // not just at its start.
    const auto files_under = [&](const std::string& root_id) {
        return count(
            "SELECT count(*) FROM files f JOIN folders d ON d.id = f.parent_id WHERE d.parent_folders = '" +
            root_id + "' AND d.name = 'DCIM'");
    };
    EXPECT_EQ(files_under(old_root), 2);
    EXPECT_EQ(files_under(new_root), 2);
}

TEST_F(SmartphoneImport, ACancelKeepsWhatWasImportedAndLeavesTimeAndResultUnchanged)
{
    for (int i = 1; i <= 5; ++i)
        post_backup("p1", i);
    auto service = make_service();
    (void)sim->run(service.discover_devices());
    int asked = 0;
    // The first three questions answer false and the fourth answers true, so exactly three of the
    // five messages are written.
    const auto result = import(service, {"p1"}, false, [&] { return ++asked > 3; });
    EXPECT_EQ(result.status, "cancelled");
    EXPECT_EQ(result.imported, 3);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 3);
    // Time and result describe completed runs only, so a cancelled one leaves both as they were.
    // The cursor does move, which lets the next run go on after the third message.
    EXPECT_EQ(count("SELECT last_import_at FROM smartphone_import_devices"), 0);
    EXPECT_EQ(text("SELECT last_result FROM smartphone_import_devices"), "");
    EXPECT_GT(count("SELECT last_message_id FROM smartphone_import_device_peers"), 0);
}

TEST_F(SmartphoneImport, ADroppedLinkIsRetriedOnceWhileResolvingAndFailsTheRunMidScan)
{
    post_backup("p1", 1);
    post_backup("p1", 2);
    auto service = make_service();
    // The history request is used while Saved Messages is being resolved. One dropped link there
    // is made good by a retry, and the run still imports both backups.
    Match history;
    history.method = "messages.getHistory";
    const auto dropped = sim->faults().add(history, Action::disconnect());
    const auto first = import(service, {"p1"});
    EXPECT_EQ(sim->faults().hits(dropped), 1);
    EXPECT_EQ(first.status, "done");
    EXPECT_EQ(first.imported, 2);

    post_backup("p1", 3);
    post_backup("p1", 4);
    Match search;
    search.method = "messages.search";
    // Lets the first search through and drops each later one, so the link fails after the scan has
    // begun. Here the error reaches the caller, and it is also kept in the device's last result.
    search.skip = 1;
    search.times = -1;
    const auto mid_scan = sim->faults().add(search, Action::disconnect());
    EXPECT_ANY_THROW((void)import(service, {"p1"}));
    EXPECT_GE(sim->faults().hits(mid_scan), 1);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 2) << "the earlier run's rows stay as they were";
    EXPECT_TRUE(text("SELECT last_result FROM smartphone_import_devices").starts_with("Errore: "))
        << text("SELECT last_result FROM smartphone_import_devices");
}

TEST_F(SmartphoneImport, NoAuthorisationCheckWhenConnected)
{
    post_backup("p1", 1);
    auto service = make_service();
    // Compared as a difference, because the login in the fixture may already have made such calls.
    const int checks = sim->calls().count("updates.getState");
    (void)import(service);
    EXPECT_EQ(sim->calls().count("updates.getState"), checks);
}

TEST_F(SmartphoneImport, LegacyBackupsInterleavedACancelAfterSixtyAndANewRunImportEachOnce)
{
    std::vector<mtproto::MessageId> backups;
    for (int i = 1; i <= 150; ++i) {
        // Every fifth backup carries the legacy tag, 30 of 150, so the two searches return
        // interleaved ids that must be merged in order. Reading the current tag alone, 60 messages
        // would reach backup 74 and move the cursor past 14 legacy ones, which the next run would
        // then miss.
        backups.push_back(post_backup("p1", i, i % 5 == 0));
        if (i % 7 == 0)
            post_note("Quiverly reminder " + std::to_string(i));
    }
    auto service = make_service();
    (void)sim->run(service.discover_devices());
    int asked = 0;
    const auto stopped = import(service, {"p1"}, false, [&] { return ++asked > 60; });
    EXPECT_EQ(stopped.status, "cancelled");
    EXPECT_EQ(stopped.imported, 60);
    // A new service has no memory of the first run, so the remaining 90 must follow from the
    // database alone.
    auto fresh = make_service(); // as after a restart
    const auto rest = import(fresh, {"p1"});
    EXPECT_EQ(rest.status, "done");
    EXPECT_EQ(rest.imported, 90);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 150);
    // Equal to the row count above, so no message was stored twice across the stop and the
    // restart.
    EXPECT_EQ(count("SELECT count(DISTINCT message_id) FROM files"), 150);
    EXPECT_EQ(count("SELECT count(*) FROM smartphone_import_catalog WHERE status = 'imported'"), 150);
}

TEST_F(SmartphoneImport, ASearchPageThatNeverAnswersEndsTheRunWithinItsBound)
{
    post_backup("p1", 1);
    auto service = make_service();
    (void)sim->run(service.discover_devices());
    Match search;
    search.method = "messages.search";
    search.times = -1;
    // The delay passes in virtual time, and the service measures its limit on the same clock, so
    // the test need not wait two hours.
    sim->faults().add(search, Action::delay(std::chrono::hours(2)));
    const auto started = sim->clock.steady_now();
    std::string failure;
    try {
        (void)import(service, {"p1"});
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A search without an answer must end as an error with a text, not as an empty but successful
    // run. The same text is stored behind "Errore: ", so the person sees what the caller saw.
    EXPECT_NE(failure, "");
    EXPECT_LT(sim->clock.steady_now() - started, std::chrono::minutes(5)) << "virtual time: the 60 s bound";
    EXPECT_EQ(text("SELECT last_result FROM smartphone_import_devices"), "Errore: " + failure);
}

} // namespace
} // namespace qv::smartphone
