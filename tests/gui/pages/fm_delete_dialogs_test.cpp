// The File Manager's two delete entries offscreen: the progress dialog's states, the database-only delete
// and the permanent delete through the page's flows, the latter on the simulated Telegram with the account
// on a loop of its own and a real database.db.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/loop.h"
#include "base/worker_pool.h"
#include "mtproto/peer_id.h"
#include "pages/file_manager/delete_flows.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_db.h"
#include "support/fake_prompter.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace pfm = qv::pages::file_manager;
using pfm::PermanentTelegramDeleteDialog;

// Key of the simulated account; the same value creates the user, owns the channel, logs in and
// posts the files.
constexpr const char* kOwner = "+390000000001";

// Finds a button by its visible text, so the result follows the label: after a pause "Pausa" is
// found under "Riprendi". Returns null when no label matches.
QPushButton* button(QDialog& dialog, const QString& text)
{
    for (auto* b : dialog.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

TEST(FmDeleteDialogs, TheProgressDialogStaysOpenWhileItRunsAndStopsOnEscape)
{
    PermanentTelegramDeleteDialog dialog;
    QSignalSpy stops(&dialog, &PermanentTelegramDeleteDialog::stop_requested);
    QSignalSpy pauses(&dialog, &PermanentTelegramDeleteDialog::pause_toggled);
    EXPECT_EQ(dialog.windowTitle(), "Elimina definitivamente");
    EXPECT_EQ(dialog.phase_text(), "Preparazione eliminazione...");
    ASSERT_NE(button(dialog, "Pausa"), nullptr);
    // Until set_delete_running(true) there is nothing to pause, and "Chiudi" stays disabled until
    // mark_finished().
    EXPECT_FALSE(button(dialog, "Pausa")->isEnabled());
    EXPECT_FALSE(button(dialog, "Chiudi")->isEnabled());
    dialog.show();
    dialog.reject(); // Escape while running: a stop, and the dialog stays
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(stops.count(), 1);
    EXPECT_TRUE(dialog.log_text().contains("[delete] Stop richiesto dall'utente."));
    EXPECT_EQ(dialog.detail_text(), "Interruzione richiesta: attendo il punto sicuro di arresto...");

    // Enables the pause button; click() on a disabled QPushButton does nothing, so the signal
    // check below depends on this call.
    dialog.set_delete_running(true);
    button(dialog, "Pausa")->click();
    EXPECT_EQ(pauses.count(), 1);
    EXPECT_TRUE(pauses.at(0).at(0).toBool());
    EXPECT_NE(button(dialog, "Riprendi"), nullptr);
    // An empty detail means "leave the detail line alone", so a phase change does not wipe the
    // pending stop message.
    dialog.set_phase("Fase", "");
    EXPECT_EQ(dialog.phase_text(), "Fase");
    EXPECT_EQ(dialog.detail_text(), "Interruzione richiesta: attendo il punto sicuro di arresto..."); // kept
    // Unlike the empty detail above, a non-empty text replaces the stop message.
    dialog.set_pause_progress(40, "FloodWait account principale delete: attendo 3s.");
    EXPECT_EQ(dialog.detail_text(), "FloodWait account principale delete: attendo 3s.");
    dialog.append_log("   ");
    dialog.mark_finished();
    EXPECT_EQ(dialog.detail_text(), "Operazione conclusa.");
    EXPECT_TRUE(button(dialog, "Chiudi")->isEnabled());
    // The label is still "Riprendi" because the dialog was paused when it finished; the button is
    // looked up by that text and must be disabled.
    EXPECT_FALSE(button(dialog, "Riprendi")->isEnabled());
    // Once finished, the same call closes the dialog and asks for no further stop, so the count
    // stays at 1.
    dialog.reject();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(stops.count(), 1);
}

// Gives each test a temporary database, a simulated Telegram with one owner and one channel, and a
// connected client on its own running loop. Tests add rows and messages with folder() and file(),
// build the flows with make(), then compare the database through count() with the channel through
// posts().
class DeleteFlowsFixture : public ::testing::Test
{
protected:
    DeleteFlowsFixture()
    {
        // Set before anything else in the body, so code that looks up the data directory from here
        // on lands in the temporary root.
        qputenv("QUIVERLY_DATA_DIR", QByteArray::fromStdString(root.path().string()));
        index.db_path = root / "database.db";
        EXPECT_TRUE(qv::storage::index::create_tables(index.db_path).ok());
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").channel(kOwner, "Vault", "vault");
        sim = builder.build();
        channel = builder.channels()[0];
        // The session string lets a second client, bound to the loop's executor, act as the same
        // owner the simulation already knows.
        const auto session = sim->login(kOwner)->session_string();
        // Must come before the submits below: each blocks this thread for up to ten seconds until
        // the loop has run its coroutine.
        loop->start();
        account_client = sim->factory()->user_client(loop->executor(), session, sim->options());
        EXPECT_TRUE(loop->submit(account_client->connect(), std::chrono::seconds(10)).ok());
        EXPECT_TRUE(loop->submit(dialogs(account_client), std::chrono::seconds(10)).ok());
    }

    // The order matters: the flows go first because they use the pool and the client, then the
    // pool stops, and the client disconnects while the loop can still run that coroutine. The loop
    // stops last.
    ~DeleteFlowsFixture() override
    {
        flows.reset();
        pool->stop();
        (void)loop->submit(account_client->disconnect(), std::chrono::seconds(10));
        loop->stop();
    }

    // Takes the shared pointer by value so that the coroutine frame keeps the client alive while
    // it is suspended.
    static qv::Awaitable<void> dialogs(std::shared_ptr<mtproto::Client> client)
    {
        (void)co_await client->get_dialogs(0);
    }

    // Builds the flows under test. Without an account the current_account callback stays unset. A
    // second call replaces the flows, so a reference returned by an earlier call must not be used
    // afterwards.
    pfm::DeleteFlows& make(bool with_account = true)
    {
        pfm::DeleteFlowServices services;
        // Copied into the lambda, so the callback does not refer back to the fixture.
        const auto ref = index;
        services.index = [ref] { return ref; };
        services.pool = pool;
        if (with_account)
            services.current_account = [this]() -> std::optional<qv::ui::CurrentAccount> {
                return qv::ui::CurrentAccount{account_client, loop};
            };
        services.prompter = &prompter;
        services.refresh = [this] { ++refreshed; };
        flows = std::make_shared<pfm::DeleteFlows>(std::move(services));
        return *flows;
    }

    // Inserts an active folder directly below the root, whose id is "0000000000".
    void folder(const std::string& id, const std::string& name)
    {
        SQLite::Database db(index.db_path.string(), SQLite::OPEN_READWRITE);
        SQLite::Statement q(db, "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, ?, '', '0000000000', 'folder', 'active')");
        q.bind(1, id);
        q.bind(2, name);
        q.exec();
    }

    /// A posted document with its row below `parent`; its message id.
    std::string file(const std::string& name, const std::string& parent, const std::string& status = "active")
    {
        // Posted first because the row needs the message id Telegram assigns; matching ids are
        // what let a delete find both the row and the message.
        const auto m = sim->post_document(std::to_string(channel), kOwner, "bytes of " + name, name);
        SQLite::Database db(index.db_path.string(), SQLite::OPEN_READWRITE);
        SQLite::Statement q(db, "INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, type, status) VALUES (?, ?, 5, ?, '2024-01-01', ?, 'file', ?)");
        q.bind(1, std::to_string(m.id));
        // The row stores the bare channel id, while the simulation is addressed with the full peer
        // id.
        q.bind(2, std::to_string(mtproto::bare_id(channel)));
        q.bind(3, name);
        q.bind(4, parent);
        q.bind(5, status);
        q.exec();
        return std::to_string(m.id);
    }

    // Opens a fresh connection for each query, so it sees what the flows have committed. The SQL
    // must yield a single number, as only the first column of the first row is read.
    std::int64_t count(const std::string& sql)
    {
        return SQLite::Database(index.db_path.string()).execAndGet(sql).getInt64();
    }

    std::size_t posts()
    {
        mtproto::HistoryQuery query;
        query.limit = 100;
        auto owner = sim->login(kOwner);
        // Reads the history with the simulation's own login, independently of the client the flows
        // use.
        auto page = sim->run(owner->get_history(channel, query)).messages;
        // Service messages are dropped so that the number covers the posted documents alone.
        std::erase_if(page, [](const mtproto::Message& m) { return m.is_service; });
        return page.size();
    }

    // Runs the event loop for up to 20 seconds and returns the text of the latest signal. One
    // recorded before the call also counts, though only after the wait has run out. An empty
    // string means nothing arrived.
    QString finished_after(QSignalSpy& spy)
    {
        EXPECT_TRUE(spy.wait(20000) || spy.count() > 0);
        return spy.isEmpty() ? QString() : spy.last().at(0).toString();
    }

    // Members are destroyed in reverse order, so the temporary directory, declared first, outlives
    // the database path, clients and flows that use it.
    qv::test::TempDataRoot root;
    qv::file_manager::IndexRef index;
    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId channel = 0;
    std::shared_ptr<qv::Loop> loop = std::make_shared<qv::Loop>("account");
    std::shared_ptr<mtproto::Client> account_client;
    std::shared_ptr<qv::WorkerPool> pool = std::make_shared<qv::WorkerPool>(2);
    qv::test::FakePrompter prompter;
    std::shared_ptr<pfm::DeleteFlows> flows;
    int refreshed = 0;
};

using FmDeleteFlows = DeleteFlowsFixture;

TEST_F(FmDeleteFlows, TheDatabaseOnlyDeleteAsksThenForgetsTheRowsAndKeepsTheMessages)
{
    folder("bx00000001", "Box");
    const auto a = file("a.txt", "bx00000001");
    const auto d = file("d.txt", "0000000000");
    // No account is given: forgetting rows must work without a Telegram client.
    auto& f = make(false);
    QSignalSpy done(&f, &pfm::DeleteFlows::flow_finished);
    f.delete_from_database({QStringList{}}); // nothing selected: nothing asked
    EXPECT_TRUE(prompter.boxes.empty());
    prompter.choices.push_back(QString("No"));
    // A file is picked as type, message id, bare channel id and name; a folder as type, id and
    // name.
    f.delete_from_database({QStringList{"file", QString::fromStdString(d), QString::number(mtproto::bare_id(channel)), "d.txt"}});
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_NE(prompter.boxes[0].find("Vuoi cancellare dal database 1 elemento/i selezionato/i?"), std::string::npos);
    EXPECT_NE(prompter.boxes[0].find(" *No"), std::string::npos); // No is the default
    EXPECT_EQ(count("SELECT count(*) FROM files"), 2);

    // The refusal above left both rows in place, so the same file can be picked again, now
    // together with the folder.
    prompter.choices.push_back(QString("Sì"));
    f.delete_from_database({QStringList{"file", QString::fromStdString(d), QString::number(mtproto::bare_id(channel)), "d.txt"},
                            QStringList{"folder", "bx00000001", "Box"}});
    // Two files although one was picked: d.txt by itself and a.txt because it lies in the removed
    // folder.
    EXPECT_EQ(finished_after(done), "Operazione completata.\n\nFile rimossi dal DB: 2\nCartelle rimosse dal DB: 1");
    EXPECT_EQ(count("SELECT count(*) FROM files"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id = 'bx00000001'"), 0);
    EXPECT_EQ(posts(), 2u); // the messages stay in the channel
    EXPECT_GE(refreshed, 1);
    (void)a;
}

TEST_F(FmDeleteFlows, APermanentDeleteOfAFolderTakesTheFileTrashedInsideItToo)
{
    folder("bx00000001", "Box");
    (void)file("a.txt", "bx00000001");
    (void)file("b.txt", "bx00000001", "deleted");
    (void)file("c.txt", "0000000000");
    // The rows are one active and one trashed file in the folder, plus one file at the root that
    // must survive.
    auto& f = make();
    QSignalSpy done(&f, &pfm::DeleteFlows::flow_finished);
    prompter.choices.push_back(QString("Sì"));
    f.delete_permanently({QStringList{"folder", "bx00000001", "Box"}});
    // The question counts what was picked, one folder, and not the two files inside it.
    EXPECT_NE(prompter.boxes.at(0).find("Stai per eliminare definitivamente 1 elemento/i selezionato/i."), std::string::npos);
    // The dialog exists as soon as the call returns, before the work has finished.
    ASSERT_NE(f.dialog(), nullptr);
    // One at a time: a second one is refused while the first runs.
    f.delete_permanently({QStringList{"folder", "bx00000001"}});
    EXPECT_NE(prompter.boxes.back().find("Una cancellazione definitiva è già in corso."), std::string::npos);
    EXPECT_EQ(finished_after(done), "Cancellazione definitiva completata.");
    // The two messages are a.txt and the already trashed b.txt, so the row's status does not
    // shield its message.
    EXPECT_NE(prompter.boxes.back().find("Messaggi Telegram eliminati: 2\nGià assenti su Telegram: 0\nCartelle rimosse dal DB: 1"),
              std::string::npos)
        << prompter.boxes.back();
    EXPECT_EQ(posts(), 1u); // c.txt
    EXPECT_EQ(count("SELECT count(*) FROM files"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id = 'bx00000001'"), 0);
    SQLite::Database db(index.db_path.string());
    // The stored folder counters must still agree with the remaining rows after the delete.
    EXPECT_TRUE(qv::storage::index::counter_mismatches(db).empty());
    ASSERT_NE(f.dialog(), nullptr);
    EXPECT_TRUE(f.dialog()->finished());
    EXPECT_TRUE(f.dialog()->log_text().contains("[prepare] Operazione avviata."));
}

TEST_F(FmDeleteFlows, APermanentDeleteNeedsTheAccountAndAYes)
{
    folder("bx00000001", "Box");
    (void)file("a.txt", "bx00000001");
    auto& without = make(false);
    // The missing account is reported before any question: there is one box, and no answer was
    // queued for it.
    without.delete_permanently({QStringList{"folder", "bx00000001"}});
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_NE(prompter.boxes[0].find("Client Telegram non pronto."), std::string::npos);
    // Replaces the flows just used; the prompter is shared, so its list of boxes goes on growing.
    auto& with = make();
    prompter.choices.push_back(QString("No"));
    with.delete_permanently({QStringList{"folder", "bx00000001"}});
    // A refusal comes before the progress dialog is created, so there is none, and both row and
    // message remain.
    EXPECT_EQ(with.dialog(), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE status = 'active'"), 1);
    EXPECT_EQ(posts(), 1u);
}

TEST_F(FmDeleteFlows, EmptyFoldersGoStraightToTheFinalisation)
{
    folder("em00000001", "Empty");
    auto& f = make();
    QSignalSpy done(&f, &pfm::DeleteFlows::flow_finished);
    prompter.choices.push_back(QString("Sì"));
    // The folder holds no files, hence no message to delete, yet the run must still remove its row
    // and report completion.
    f.delete_permanently({QStringList{"folder", "em00000001"}});
    EXPECT_EQ(finished_after(done), "Cancellazione definitiva completata.");
    EXPECT_NE(prompter.boxes.back().find("Cartelle rimosse dal DB: 1"), std::string::npos) << prompter.boxes.back();
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id = 'em00000001'"), 0);
}

} // namespace
