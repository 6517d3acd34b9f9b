// The trash page offscreen over a real database.db: its listing folder by folder, the filter by name and by
// the ids as the Info dialog shows them, the restore questions, the index-only removals and, on the simulated
// Telegram with the account on a loop of its own, the delete for good and its stop.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include "base/loop.h"
#include "base/worker_pool.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/faults.h"
#include "pages/trash/trash_manager_tab.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_db.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace trash = qv::pages::trash;

// The account that owns both channels; the page's client and posts() each work under it.
constexpr const char* kOwner = "+390000000001";

// Each test gets a fresh data root, database.db, simulated Telegram with two channels, and account
// client on its own loop. A test writes its rows with folder() and file() first, then calls
// make(), which recounts the folder counters and opens the page. After that it drives the page and
// waits with settle() or finished_after() before reading the table, the database or the channels.
class TrashPageFixture : public ::testing::Test
{
protected:
    TrashPageFixture()
    {
        // The environment belongs to the process, so each fixture overwrites the value the test
        // before it left there.
        qputenv("QUIVERLY_DATA_DIR", QByteArray::fromStdString(root.path().string()));
        index.db_path = root / "database.db";
        EXPECT_TRUE(qv::storage::index::create_tables(index.db_path).ok());
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").channel(kOwner, "Vault", "vault").channel(kOwner, "Archive", "archive");
        sim = builder.build();
        // The ids are read after build() and follow the order of the channel() calls, Vault first
        // and Archive second.
        vault = builder.channels()[0];
        archive = builder.channels()[1];
        const auto session = sim->login(kOwner)->session_string();
        // The loop has to run before the first submit: both submits below wait here for their
        // coroutine, ten seconds at most.
        loop->start();
        account_client = sim->factory()->user_client(loop->executor(), session, sim->options());
        EXPECT_TRUE(loop->submit(account_client->connect(), std::chrono::seconds(10)).ok());
        EXPECT_TRUE(loop->submit(dialogs(account_client), std::chrono::seconds(10)).ok());
    }

    // The page goes first, while the pool, the loop and the client it was given are still alive.
    // The disconnect is a coroutine on the account's loop, so the loop stops last.
    ~TrashPageFixture() override
    {
        tab.reset();
        pool->stop();
        (void)loop->submit(account_client->disconnect(), std::chrono::seconds(10));
        loop->stop();
    }

    // The client is taken by value: the coroutine frame then holds its own shared pointer across
    // the await.
    static qv::Awaitable<void> dialogs(std::shared_ptr<mtproto::Client> client)
    {
        (void)co_await client->get_dialogs(0);
    }

    // Opens the page over the rows written so far and returns once its first listing is in, so a
    // test can read the table straight away. Rows added afterwards with folder() or file() would
    // miss the recount.
    trash::TrashManagerTab& make()
    {
        trash::TrashPageServices services;
        // The getter hands out its own copy of the reference and does not reach back into the
        // fixture.
        const auto ref = index;
        services.index = [ref] {
            return ref;
        };
        services.pool = pool;
        services.current_account = [this]() -> std::optional<qv::ui::CurrentAccount> {
            return qv::ui::CurrentAccount{account_client, loop};
        };
        services.prompter = &prompter;
        // Titles are looked up by the bare id, the form file() stores in channel_id. An id of
        // neither channel gives an empty title.
        services.channel_title = [this](const qv::file_manager::IndexRef&,
                                        const std::string& bare) -> std::string {
            if (bare == std::to_string(mtproto::bare_id(vault)))
                return "Vault";
            if (bare == std::to_string(mtproto::bare_id(archive)))
                return "Archive";
            return {};
        };
        // Rows written by hand above: their counters start from a recount.
        EXPECT_TRUE(qv::storage::index::repair_folder_counters(index.db_path));
        tab = std::make_unique<trash::TrashManagerTab>(std::move(services));
        settle();
        return *tab;
    }

    // qWaitFor keeps the event loop turning, so results that the pool and the account's loop send
    // to this thread can arrive; a plain sleep would hold them back. On a timeout the ASSERT
    // leaves settle() alone, and the calling test goes on with a failure recorded.
    void settle()
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return tab->idle(); }, 20000));
        // Handles what is still queued at the moment the page turns idle.
        QApplication::processEvents();
    }

    void exec(const std::string& sql)
    {
        SQLite::Database db(index.db_path.string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }

    void folder(const std::string& id,
                const std::string& name,
                const std::string& parent,
                const std::string& status)
    {
        SQLite::Database db(index.db_path.string(), SQLite::OPEN_READWRITE);
        SQLite::Statement q(db,
                            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, "
                            "?, ?, ?, 'folder', ?)");
        q.bind(1, id);
        q.bind(2, name);
        // The path is built from the name alone, also for a nested folder: "Inner" inside "Empty"
        // gets "/Inner". The nesting itself is in parent_folders.
        q.bind(3, "/" + name);
        q.bind(4, parent);
        q.bind(5, status);
        q.exec();
    }

    /// A posted document with its row stored under the bare channel id; its message id.
    std::string file(const std::string& name,
                     const std::string& parent,
                     const std::string& status,
                     double size,
                     const std::string& date,
                     mtproto::PeerId channel = 0)
    {
        // Zero stands for Vault, because a default argument cannot name a non-static member.
        channel = channel == 0 ? vault : channel;
        // The document really goes into the channel and the row takes its message id, so a test
        // can compare index and channel. The size in the row is independent of it: a.mkv says 2048
        // bytes while its content is "bytes of a.mkv".
        const auto m = sim->post_document(std::to_string(channel), kOwner, "bytes of " + name, name);
        SQLite::Database db(index.db_path.string(), SQLite::OPEN_READWRITE);
        SQLite::Statement q(db,
                            "INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, "
                            "type, status) VALUES (?, ?, ?, ?, ?, ?, 'file', ?)");
        q.bind(1, std::to_string(m.id));
        q.bind(2, std::to_string(mtproto::bare_id(channel)));
        q.bind(3, size);
        q.bind(4, name);
        q.bind(5, date);
        q.bind(6, parent);
        q.bind(7, status);
        q.exec();
        return std::to_string(m.id);
    }

    /// A trashed folder "Box" with two files, a loose trashed file, and one active file.
    void trash_fixture()
    {
        // "0000000000" is the root's id, so the page opens on two rows, Box and loose.txt, with
        // a.mkv and b.mkv one level down.
        folder("bx00000001", "Box", "0000000000", "deleted");
        a = file("a.mkv", "bx00000001", "deleted", 2048, "2024-01-02");
        b = file("b.mkv", "bx00000001", "deleted", 4096, "2024-01-03");
        loose = file("loose.txt", "0000000000", "deleted", 10, "2024-02-01", archive);
        (void)file("kept.txt", "0000000000", "active", 5, "2024-01-01");
    }

    std::int64_t count(const std::string& sql)
    {
        // A new connection for each call reads what has been committed by then. The temporary
        // database lives to the end of the full expression, which is long enough for getInt64().
        return SQLite::Database(index.db_path.string()).execAndGet(sql).getInt64();
    }

    // Counts what the channel itself holds, whatever the index says. After trash_fixture() that is
    // three in Vault (a.mkv, b.mkv, kept.txt) and one in Archive.
    std::size_t posts(mtproto::PeerId channel)
    {
        mtproto::HistoryQuery query;
        query.limit = 100;
        auto owner = sim->login(kOwner);
        auto page = sim->run(owner->get_history(channel, query)).messages;
        // Service messages are no posted documents and would raise the count.
        std::erase_if(page, [](const mtproto::Message& m) { return m.is_service; });
        return page.size();
    }

    // Needs an item in each cell, blank ones too: a folder's empty size and date are items with
    // empty text.
    QStringList row(int r) const
    {
        QStringList out;
        for (int c = 0; c < tab->table()->columnCount(); ++c)
            out.push_back(tab->table()->item(r, c)->text());
        return out;
    }

    QStringList names() const
    {
        QStringList out;
        for (int r = 0; r < tab->table()->rowCount(); ++r)
            out.push_back(tab->table()->item(r, 0)->text());
        return out;
    }

    // Replaces the selection with the rows whose first column is in the list. A name that is not
    // shown is skipped without a failure, so a wrong name surfaces later, in the counts.
    void select(const QStringList& wanted)
    {
        tab->table()->clearSelection();
        // Each match is added to the selection, and the Rows flag widens it from the first cell to
        // the whole row.
        for (int r = 0; r < tab->table()->rowCount(); ++r)
            if (wanted.contains(tab->table()->item(r, 0)->text()))
                tab->table()->selectionModel()->select(tab->table()->model()->index(r, 0),
                                                       QItemSelectionModel::Select |
                                                           QItemSelectionModel::Rows);
    }

    // Returns the text of the latest operation_finished, or an empty string if none came.
    QString finished_after(QSignalSpy& spy)
    {
        // The count is checked first because wait() reacts only to a new signal and would miss one
        // that has already arrived. When the spy still holds the signal of an earlier operation,
        // this passes at once and settle() does the waiting.
        EXPECT_TRUE(spy.count() > 0 || spy.wait(30000));
        settle();
        return spy.isEmpty() ? QString() : spy.last().at(0).toString();
    }

    // Compares the stored counters with a fresh recount and reports each difference as a failure
    // of its own, with folder, column and both values.
    void expect_counters_exact()
    {
        SQLite::Database db(index.db_path.string());
        const auto mismatches = qv::storage::index::counter_mismatches(db);
        for (const auto& m : mismatches)
            ADD_FAILURE() << "counter of " << m.folder_id << " " << m.column << ": " << m.stored
                          << " != " << m.recount;
    }

    // Declared first and so destroyed last: the data root outlives the members below that work
    // inside it.
    qv::test::TempDataRoot root;
    qv::file_manager::IndexRef index;
    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId vault = 0;
    mtproto::PeerId archive = 0;
    std::shared_ptr<qv::Loop> loop = std::make_shared<qv::Loop>("account");
    std::shared_ptr<mtproto::Client> account_client;
    std::shared_ptr<qv::WorkerPool> pool = std::make_shared<qv::WorkerPool>(2);
    // Answers are queued before the action that asks, and the boxes shown are kept as "title |
    // text". The page holds a plain pointer to it.
    qv::test::FakePrompter prompter;
    // Null until make(), so settle(), row(), names() and select() need that call first.
    std::unique_ptr<trash::TrashManagerTab> tab;
    // Message ids as text, filled by trash_fixture().
    std::string a, b, loose;
};

using TrashPageGui = TrashPageFixture;

TEST_F(TrashPageGui, TheTrashListsFolderByFolderWithSizesChannelsAndOrigins)
{
    trash_fixture();
    auto& page = make();
    ASSERT_EQ(page.table()->rowCount(), 2);
    // A folder row leaves size, date and channel blank; its last column is the place it was
    // trashed from.
    EXPECT_EQ(row(0), (QStringList{"Box", "", "", "", "/"}));
    EXPECT_EQ(row(1), (QStringList{"loose.txt", "10 B", "2024-02-01", "Archive", "/"}));
    EXPECT_EQ(page.breadcrumb(), QStringList{"Cestino"});

    page.open_folder("bx00000001", "Box");
    settle();
    EXPECT_EQ(page.breadcrumb(), (QStringList{"Cestino", "Box"}));
    ASSERT_EQ(page.table()->rowCount(), 2);
    // Files come newest first, so b.mkv of 3 January stands above a.mkv of 2 January. 4096 bytes
    // divided by 1024 are shown as 4.0 KB.
    EXPECT_EQ(row(0), (QStringList{"b.mkv", "4.0 KB", "2024-01-03", "Vault", "/Box"}));
    EXPECT_EQ(row(1), (QStringList{"a.mkv", "2.0 KB", "2024-01-02", "Vault", "/Box"}));

    // Crumb 0 is the trash itself; going there drops Box from the breadcrumb.
    page.open_crumb(0);
    settle();
    EXPECT_EQ(page.breadcrumb(), QStringList{"Cestino"});
    EXPECT_EQ(names(), (QStringList{"Box", "loose.txt"}));
    qv::test::save_page_shot(page, "trash_page.png", QSize(1100, 600));
}

TEST_F(TrashPageGui, TheFilterFindsARowByNameAndByItsIdsInEveryForm)
{
    trash_fixture();
    auto& page = make();
    const QString bare = QString::number(mtproto::bare_id(vault));
    const QString message = QString::fromStdString(b);
    // With a bare channel id of 123 and message 7 the forms are "-100123:7", "123:7" and "-123:7";
    // the last entry is part of the name in the other case. The filter is set at the root while
    // b.mkv lies in Box, so a match has to be found below the folder on show.
    const QStringList filters{QStringLiteral("-100") + bare + ":" + message,
                              bare + ":" + message,
                              QStringLiteral("-") + bare + ":" + message,
                              QStringLiteral("B.MK")};
    for (const QString& filter : filters) {
        page.set_filter(filter);
        settle();
        EXPECT_EQ(names(), QStringList{"b.mkv"}) << filter.toStdString();
    }
    // The channel is right and the message unknown, so matching the channel half must not be
    // enough.
    page.set_filter(bare + ":999999");
    settle();
    EXPECT_EQ(page.table()->rowCount(), 0);
    // Clearing the filter brings back the root listing of Box and loose.txt.
    page.set_filter("");
    settle();
    EXPECT_EQ(page.table()->rowCount(), 2);
}

TEST_F(TrashPageGui, RestoreAsksTheQuestionsAndADeclineChangesNothing)
{
    trash_fixture();
    (void)file("c.mkv", "bx00000001", "deleted", 1, "2024-01-04");
    auto& page = make();
    QSignalSpy done(&page, &trash::TrashManagerTab::operation_finished);
    select({"loose.txt"});
    prompter.yes_no.push_back(false);
    page.restore_selected();
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_EQ(prompter.boxes[0], "Ripristina | Ripristinare questo file?");
    settle();
    // All four are still trashed: a.mkv, b.mkv, c.mkv and loose.txt.
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE status = 'deleted'"), 4);
    // A declined question ends without operation_finished, so the spy is still empty for the next
    // restore.
    EXPECT_EQ(done.count(), 0);

    // No answer is queued this time, and the restore is expected to go ahead.
    page.restore_selected();
    EXPECT_EQ(finished_after(done), "Elementi ripristinati.\n\nFile: 1\nCartelle: 0");
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE status = 'active' AND file_name = 'loose.txt'"), 1);
    EXPECT_EQ(names(), QStringList{"Box"});

    // Three rows of the trashed folder; the folder above stays in the trash.
    page.open_folder("bx00000001", "Box");
    settle();
    select({"a.mkv", "b.mkv", "c.mkv"});
    prompter.yes_no.push_back(false);
    page.restore_selected();
    // Several rows get the plural question, a single file the one checked above.
    EXPECT_EQ(prompter.boxes.back(), "Ripristina | Ripristinare tutti gli elementi selezionati?");
    settle();
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE status = 'deleted'"), 3);
    page.restore_selected();
    EXPECT_EQ(finished_after(done), "Elementi ripristinati.\n\nFile: 3\nCartelle: 0");
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id = 'bx00000001' AND status = 'deleted'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE status = 'deleted'"), 0);
    expect_counters_exact();
}

TEST_F(TrashPageGui, DatabaseOnlyRemovalAndEmptyingLeaveNoTrashedRowAndExactCounters)
{
    trash_fixture();
    auto& page = make();
    QSignalSpy done(&page, &trash::TrashManagerTab::operation_finished);
    select({"loose.txt"});
    // This question is answered by the text of the button, not by yes or no.
    prompter.choices.push_back(QString("Sì"));
    page.remove_selected_from_db();
    EXPECT_NE(prompter.boxes.at(0).find("Una scansione accurata del canale li riporta nell'indice."),
              std::string::npos);
    EXPECT_EQ(finished_after(done), "File rimossi dal DB: 1\nCartelle rimosse dal DB: 0");
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE file_name = 'loose.txt'"), 0);
    EXPECT_EQ(posts(archive), 1u); // the message stays

    prompter.choices.push_back(QString("Rimuovi solo dal DB"));
    page.empty_trash();
    // loose.txt has already gone, which leaves a.mkv, b.mkv and the folder Box to count.
    EXPECT_EQ(finished_after(done),
              "Cestino svuotato dal database.\n\nFile rimossi dal DB: 2\nCartelle rimosse dal DB: 1");
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE status = 'deleted'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE status = 'deleted'"), 0);
    // kept.txt is active, so emptying the trash must pass it by.
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE status = 'active'"), 1);
    EXPECT_EQ(page.table()->rowCount(), 0);
    // The removals touched the index alone: Vault still has all three documents.
    EXPECT_EQ(posts(vault), 3u);
    expect_counters_exact();
}

TEST_F(TrashPageGui, EmptyTrashedFoldersAreListedThenDeleted)
{
    // Empty contains just Inner, which has nothing in it, so the whole branch counts as empty.
    // Full holds x.txt and has to stay.
    folder("em00000001", "Empty", "0000000000", "deleted");
    folder("em00000002", "Inner", "em00000001", "deleted");
    folder("fu00000001", "Full", "0000000000", "deleted");
    (void)file("x.txt", "fu00000001", "deleted", 1, "2024-01-01");
    auto& page = make();
    QSignalSpy done(&page, &trash::TrashManagerTab::operation_finished);
    prompter.choices.push_back(QString("Sì"));
    page.clear_empty_folders();
    EXPECT_EQ(finished_after(done),
              "Cancellate 2 cartelle con successo."); // the empty one and the one inside
    // The question counts the topmost empty folder, one, while the result counts two because Inner
    // goes with it.
    EXPECT_NE(prompter.boxes.at(0).find("Eliminare 1 cartelle vuote dal cestino?"), std::string::npos);
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id LIKE 'em%'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id = 'fu00000001'"), 1);
    // With nothing empty left, the answer still arrives through operation_finished.
    page.clear_empty_folders();
    EXPECT_EQ(finished_after(done), "Nessuna cartella vuota nel cestino.");
}

TEST_F(TrashPageGui, DeletingForGoodRemovesTheMessagesAndTheRows)
{
    // The folder is active and only two of its files are trashed, so they are listed at the root,
    // where select() finds them.
    folder("bx00000001", "Box", "0000000000", "active");
    const auto one = file("one.bin", "bx00000001", "deleted", 1, "2024-01-01");
    const auto two = file("two.bin", "bx00000001", "deleted", 1, "2024-01-02");
    (void)file("stay.bin", "bx00000001", "active", 1, "2024-01-03");
    auto& page = make();
    QSignalSpy done(&page, &trash::TrashManagerTab::operation_finished);
    select({"one.bin", "two.bin"});
    prompter.choices.push_back(QString("Sì"));
    page.delete_selected_permanently();
    // Checked before the event loop turns again: the work must already count as running when the
    // call returns.
    EXPECT_TRUE(page.has_running_work());
    const QString text = finished_after(done);
    EXPECT_TRUE(text.contains("Messaggi Telegram eliminati: 2")) << text.toStdString();
    // The message of stay.bin is the one left, as is its row.
    EXPECT_EQ(posts(vault), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE file_name = 'stay.bin' AND status = 'active'"), 1);
    EXPECT_EQ(page.table()->rowCount(), 0);
    expect_counters_exact();
}

TEST_F(TrashPageGui, AStopAfterTheFirstDeleteKeepsTheSecondTrashed)
{
    // One file in each channel: the run takes the channels one after the other.
    (void)file("one.bin", "0000000000", "deleted", 1, "2024-01-02", vault);
    (void)file("two.bin", "0000000000", "deleted", 1, "2024-01-01", archive);
    // The second channel's delete meets a long flood wait: the stop comes while the run waits, after the
    // first channel's message went.
    mtproto::sim::Match second;
    second.method = "channels.deleteMessages";
    // The first channels.deleteMessages passes and the next one gets the wait. Its 600 seconds are
    // far longer than the 30 this test waits, so the run can end in time only through the stop.
    second.skip = 1;
    sim->faults().add(second, mtproto::sim::Action::flood(600));
    auto& page = make();
    QSignalSpy done(&page, &trash::TrashManagerTab::operation_finished);
    select({"one.bin", "two.bin"});
    prompter.choices.push_back(QString("Sì"));
    page.delete_selected_permanently();
    // The two posts drop to one as soon as the first delete is through; the sum is used because
    // either channel may come first.
    ASSERT_TRUE(QTest::qWaitFor([this] { return posts(vault) + posts(archive) == 1; }, 30000));
    page.stop();
    const QString text = finished_after(done);
    EXPECT_TRUE(text.contains("Operazione interrotta. Gli elementi non completati restano nel cestino."))
        << text.toStdString();
    EXPECT_TRUE(text.contains("Messaggi Telegram eliminati: 1")) << text.toStdString();
    EXPECT_EQ(posts(vault) + posts(archive), 1u);
    ASSERT_EQ(count("SELECT count(*) FROM files"), 1);
    // The row whose delete did not happen stays trashed and can be deleted again later.
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE status = 'deleted'"), 1);
    // The row left is the one whose message is still in its channel.
    const QString kept = posts(vault) == 1 ? QStringLiteral("one.bin") : QStringLiteral("two.bin");
    EXPECT_EQ(names(), QStringList{kept});
}

} // namespace
