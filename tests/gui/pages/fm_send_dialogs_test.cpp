/*
 * Exercises sending files from the File Manager: first the review and destination dialogs alone,
 * then the whole send flow against a simulated account. Each test has its own index database,
 * filled with the folders and files it needs. In the flow tests run_dialog accepts the dialogs at
 * once and records what they show, while copy_kit records whether the copy was asked to register.
 * The flow works in the background, so these tests spin the Qt event loop until its signals
 * arrive, and stop the worker pool before they end.
 */
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "pages/file_manager/dialogs/send_to_telegram.h"
#include "pages/file_manager/send_flow.h"
#include "storage/index/index_db.h"
#include "support/fake_prompter.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace fm = qv::file_manager;
using qv::pages::file_manager::SendToChannelDestinationDialog;
using qv::pages::file_manager::SendToChannelReviewDialog;
using Col = SendToChannelReviewDialog::Column;

// Builds a job as the collecting step would hand it to the review. Ids and folder are the same for
// each item; an empty copy_from stands for a file whose origin is unknown.
fm::SendJob item(const std::string& name, const std::string& caption, const std::string& copy_from)
{
    fm::SendJob job;
    job.src_message_id = "1";
    job.src_channel_id = "1001";
    job.file_name = name;
    job.source_caption = caption;
    job.folder_path = "Cartella Radice / Film";
    job.display_path = "Cartella Radice / Film / " + name;
    job.destination_display_path = job.display_path;
    job.copy_from = copy_from;
    return job;
}

/// On a real display (QV_SHOT_DIR set, xcb) the dialog is shown and kept as a picture to look at.
void shoot(QWidget& dialog, const char* name)
{
    // Both conditions must hold, so an ordinary offscreen run returns here without showing the
    // dialog.
    const QByteArray shots = qgetenv("QV_SHOT_DIR");
    if (shots.isEmpty() || QGuiApplication::platformName() != QStringLiteral("xcb"))
        return;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // The picture is taken from the screen, not from the widget, so the window needs time to be
    // painted after it is exposed.
    QTest::qWait(300);
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(dialog.winId());
    ASSERT_TRUE(shot.save(QString::fromLocal8Bit(shots) + "/" + name + ".png"));
}

// Presses a button found by object name. A failed ASSERT leaves just this helper, so the calling
// test carries on after a missing button.
void click(QWidget& dialog, const char* name)
{
    auto* button = dialog.findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
}

class FmSendDialogs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        db = root / "database.db";
        const auto created = qv::storage::index::create_tables(db);
        ASSERT_TRUE(created.ok()) << created.error().message;
    }

    // Works on the caller's connection, which lets a test insert many folders inside one
    // transaction.
    void folder(const std::string& id, const std::string& parent, const std::string& name, SQLite::Database& index)
    {
        SQLite::Statement insert(index, "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                                        " VALUES (?, ?, '', ?, 'folder', 'active')");
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.exec();
    }

    /// A flow over this index and the simulated account, copying with the user's client only.
    qv::pages::file_manager::SendFlowServices flow_services(qv::test::FakePrompter& prompter)
    {
        // The simulation and its loop are kept in the fixture because the callbacks below reach
        // them through this; the services must therefore not outlive the test.
        sim = builder.build();
        loop = std::make_shared<qv::Loop>("account");
        loop->start();
        qv::pages::file_manager::SendFlowServices services;
        services.index = [path = db] { return fm::IndexRef{path, {}}; };
        services.pool = std::make_shared<qv::WorkerPool>(1);
        services.current_account = [this]() -> std::optional<qv::ui::CurrentAccount> {
            return qv::ui::CurrentAccount{sim->user_client(), loop};
        };
        services.prompter = &prompter;
        services.copy_kit = [this](const qv::ui::CurrentAccount& account, bool registers) {
            // One entry per copy, so a test can check both how many copies started and whether
            // each was to be registered.
            registering.push_back(registers);
            qv::pages::file_manager::CopyKit kit;
            kit.services.client = account.client;
            kit.runner = std::make_shared<qv::InlineRunner>();
            // A raw pointer into the kit's own shared runner: kit.runner has to stay alive for as
            // long as the services are used.
            kit.services.runner = kit.runner.get();
            kit.services.clock = &qv::system_clock();
            return kit;
        };
        return services;
    }

    void TearDown() override
    {
        // Null in the tests that use the dialogs alone and do not call flow_services().
        if (loop)
            loop->stop();
    }

    qv::test::TempDataRoot root;
    std::filesystem::path db;
    qv::test::SimTelegramBuilder builder;
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::shared_ptr<qv::Loop> loop;
    std::vector<bool> registering; // what each copy was asked
};

TEST_F(FmSendDialogs, TheReviewStartsWithEveryFileUsedAndNoMetadataLine)
{
    // One character over the limit: 121 characters are shown as 117 plus "...", which makes 120.
    const std::string long_line(121, 'x');
    qv::test::FakePrompter prompter;
    // The first file has old Path and CopyFrom lines in its caption and a known origin; the second
    // has neither, so its origin box must be disabled.
    SendToChannelReviewDialog review({item("a.mkv", "Titolo\nPath: vecchio\nCopyFrom: -1009", "-1001001 (Src)"),
                                      item("b.mkv", long_line, "")},
                                     "Dst", std::string(), nullptr, &prompter, {"Gruppo.mkv"});
    QTableWidget* table = review.table();
    ASSERT_EQ(table->rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(table->item(row, Col::kUse)->checkState(), Qt::Checked);
        EXPECT_EQ(table->item(row, Col::kPath)->checkState(), Qt::Unchecked);
        EXPECT_EQ(table->item(row, Col::kOrigin)->checkState(), Qt::Unchecked);
    }
    EXPECT_TRUE(table->item(0, Col::kPath)->flags() & Qt::ItemIsEnabled);
    EXPECT_EQ(table->item(0, Col::kPath)->toolTip(), "vecchio") << "the caption's own Path line";
    EXPECT_FALSE(table->item(1, Col::kOrigin)->flags() & Qt::ItemIsEnabled);
    EXPECT_EQ(table->item(1, Col::kOrigin)->toolTip(), "Origine non disponibile.");
    EXPECT_EQ(table->item(1, Col::kCaption)->text(), QString(117, 'x') + "...");
    // The editor opens on the first row and shows the source caption untouched; the metadata lines
    // are removed only from the caption to be sent.
    EXPECT_EQ(review.editor()->toPlainText(), "Titolo\nPath: vecchio\nCopyFrom: -1009");
    // What could not be collected is named before anything is sent.
    EXPECT_TRUE(review.summary()->text().contains("Non raccolti: <b>1</b> (Gruppo.mkv)")) << review.summary()->text().toStdString();
    EXPECT_TRUE(review.summary()->text().contains("Percorso FM: <b>Cartella Radice</b>"));
    shoot(review, "send_review");

    // Unticked boxes: the copy carries neither line, whatever the caption held.
    const auto jobs = review.selected_jobs();
    ASSERT_EQ(jobs.size(), 2U);
    // Of the three lines in the source caption only "Titolo" is left, since Path and CopyFrom are
    // written back only when their boxes are ticked.
    EXPECT_EQ(jobs[0].final_caption, "Titolo");
    // An edited caption is what is sent; "Origine a tutti" cannot reach a row without an origin.
    review.editor()->setPlainText("Nuovo\nPath: X");
    // One answer is queued, for the question that including the origin raises.
    prompter.choices = {QString("Sì")};
    click(review, "originAllButton");
    click(review, "pathAllButton");
    const auto edited = review.selected_jobs();
    // The typed "Path: X" is dropped in favour of the path from the original caption, "vecchio".
    // The origin comes from copy_from, not from the old "-1009" line.
    EXPECT_EQ(edited[0].final_caption, "Nuovo\nPath: vecchio\nCopyFrom: -1001001 (Src)");
    // This caption has no Path line of its own, so the folder path is used without its root:
    // "Cartella Radice / Film" gives "Film". The full 121 characters are sent, as the shortening
    // affects the table alone.
    EXPECT_EQ(edited[1].final_caption, long_line + "\nPath: Film");
    click(review, "deselectAllButton");
    EXPECT_TRUE(review.selected_jobs().empty());
}

TEST_F(FmSendDialogs, OriginIsConfirmedOnceAndNoKeepsTheReviewOpen)
{
    qv::test::FakePrompter prompter;
    SendToChannelReviewDialog all({item("a.mkv", "", "-1001 (A)")}, "Dst", std::nullopt, nullptr, &prompter);
    prompter.choices = {QString("Sì")};
    click(all, "originAllButton");
    // The first yes is remembered by the dialog, so neither this click nor the send asks again.
    click(all, "originAllButton");
    click(all, "sendButton");
    EXPECT_EQ(prompter.boxes.size(), 1U) << "asked once";
    EXPECT_TRUE(prompter.boxes.front().starts_with("Origine visibile | Stai per includere l'origine")) << prompter.boxes.front();
    EXPECT_TRUE(prompter.boxes.front().ends_with(" Sì *No")) << "No is the default";
    EXPECT_EQ(all.result(), QDialog::Accepted);

    qv::test::FakePrompter second;
    SendToChannelReviewDialog one({item("a.mkv", "", "-1001 (A)")}, "Dst", std::nullopt, nullptr, &second);
    // Shown so that isVisible() below can tell a review that stayed open from one that closed.
    one.show();
    one.table()->item(0, Col::kOrigin)->setCheckState(Qt::Checked);
    second.choices = {QString("No")};
    click(one, "sendButton");
    EXPECT_EQ(second.boxes.size(), 1U);
    EXPECT_TRUE(one.isVisible());
    EXPECT_NE(one.result(), QDialog::Accepted);
    // Saying no cancels the send but leaves the tick, so the user can change the choice or try
    // again.
    EXPECT_EQ(one.table()->item(0, Col::kOrigin)->checkState(), Qt::Checked);
    // A no is not remembered: the next send asks once more and needs an answer of its own.
    second.choices = {QString("Sì")};
    click(one, "sendButton");
    EXPECT_EQ(one.result(), QDialog::Accepted);
    // With an empty caption the origin line stands alone, with no blank line before it.
    EXPECT_EQ(one.selected_jobs().at(0).final_caption, "CopyFrom: -1001 (A)");
}

TEST_F(FmSendDialogs, TheDestinationSelectsAFolderBeyondTheFirstChunkById)
{
    {
        SQLite::Database index(db.string(), SQLite::OPEN_READWRITE);
        // A single transaction, as SQLite would otherwise commit each of the 500 and more inserts
        // separately.
        SQLite::Transaction tx(index);
        char name[32];
        for (int i = 0; i < 505; ++i) {
            // The zero padding makes alphabetical order match numeric order, so "child 0504" comes
            // after the other children.
            std::snprintf(name, sizeof name, "child %04d", i);
            folder("f" + std::to_string(i), "0000000000", name, index);
        }
        // Placed below the last child: to select it by id, the dialog has to reach a parent far
        // down the root's list.
        folder("deep", "f504", "C", index);
        folder("pct", "0000000000", "50%", index);
        tx.commit();
    }
    qv::test::FakePrompter prompter;
    qv::pages::file_manager::DestinationServices services;
    services.index = [path = db] { return path; };
    services.prompter = &prompter;
    SendToChannelDestinationDialog dialog(nullptr, services, "deep");
    dialog.show();
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog.idle() && dialog.selected_folder() == "deep"; }));
    // Awaited separately, because the path label may be filled in after the folder has been
    // selected.
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog.idle() && dialog.path_label()->text().endsWith(" C"); }));
    EXPECT_EQ(dialog.path_label()->text(), "Percorso scelto: Cartella Radice / child 0504 / C");
    QTreeWidgetItem* current = dialog.folder_tree()->currentItem();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->parent()->text(0), "child 0504");
    EXPECT_TRUE(current->parent()->isExpanded());
    int rows_of_parent = 0;
    // Counts the rows carrying the parent's id: revealing the deep folder must not leave that
    // parent listed twice.
    for (int i = 0; i < dialog.folder_tree()->topLevelItem(0)->childCount(); ++i)
        rows_of_parent += dialog.folder_tree()->topLevelItem(0)->child(i)->data(0, Qt::UserRole).toString() == "f504";
    EXPECT_EQ(rows_of_parent, 1);
    shoot(dialog, "send_destination");

    // A filter is matched literally: "%" finds the one folder whose name holds it.
    dialog.filter_field()->setText("%");
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog.idle() && dialog.selected_folder() == "pct"; }));
    // As an SQL LIKE wildcard "%" would match each of the 506 folders below the root; one row
    // shows it was taken literally.
    EXPECT_EQ(dialog.folder_tree()->topLevelItem(0)->childCount(), 1);
    // Cleared, the whole tree is back with the folder picked in the filter still selected.
    dialog.filter_field()->clear();
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog.idle() && dialog.path_label()->text().endsWith("50%"); }));
    // A lower bound rather than an exact count: the root has 505 numbered children and "50%".
    EXPECT_GT(dialog.folder_tree()->topLevelItem(0)->childCount(), 500);
    click(dialog, "okButton");
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog.result() == QDialog::Accepted; }));
    // The path leaves out the root's name, so a folder directly below it is just its own name.
    EXPECT_EQ(dialog.selected_path(), std::optional<std::string>("50%"));

    SendToChannelDestinationDialog off(nullptr, services);
    off.show();
    ASSERT_TRUE(qv::test::wait_until([&] { return off.idle(); }));
    // Registration switched off needs no folder: the tree is disabled and the chosen path is
    // nullopt, which is distinct from the empty path of the root.
    off.register_box()->setChecked(false);
    EXPECT_FALSE(off.folder_tree()->isEnabled());
    click(off, "okButton");
    EXPECT_EQ(off.result(), QDialog::Accepted);
    EXPECT_EQ(off.selected_path(), std::nullopt);
}

/// Recipients saved in the address book, all ticked by the user.
class FakeAddressBook final : public qv::pages::file_manager::AddressBookSource
{
public:
    qv::Result<std::vector<qv::pages::file_manager::AddressRecipient>> selected_recipients(const std::string& kind) override
    {
        // The record lets the test prove that a refused send does not even read the address book.
        asked.push_back(kind);
        std::vector<qv::pages::file_manager::AddressRecipient> out;
        for (const char* id : {"501", "502", "503"})
            out.push_back({id, std::string("U") + id, "", "", 0, "", ""});
        return out;
    }

    std::optional<std::vector<qv::pages::file_manager::AddressRecipient>>
    choose(QWidget*, const std::string&, const std::vector<qv::pages::file_manager::AddressRecipient>& rows) override
    {
        // Returns the rows it was given, as if the user had confirmed the whole list.
        return rows;
    }

    std::vector<std::string> asked;
};

TEST_F(FmSendDialogs, SendingToThreeUsersCountsEveryCopyAndOneSendRunsAtATime)
{
    {
        SQLite::Database index(db.string(), SQLite::OPEN_READWRITE);
        folder("film", "0000000000", "Film", index);
        index.exec("INSERT INTO files (message_id, channel_id, file_name, parent_id, type, status) VALUES"
                   " ('1', '-1001', 'a.mkv', 'film', 'file', 'active'), ('2', '-1001', 'b.mkv', 'film', 'file', 'active')");
    }
    qv::test::FakePrompter prompter;
    auto book = std::make_shared<FakeAddressBook>();
    auto services = flow_services(prompter);
    services.address_book = book;
    std::vector<std::string> reviewed;
    // Stands in for running a dialog: true accepts it with its defaults, and the review's summary
    // is kept on the way. It is called for other dialogs too, hence the cast.
    services.run_dialog = [&](QDialog& dialog) {
        if (auto* review = qobject_cast<SendToChannelReviewDialog*>(&dialog))
            reviewed.push_back(review->summary()->text().toStdString());
        return true;
    };
    qv::pages::file_manager::SendFlow flow(services);
    QSignalSpy ended(&flow, &qv::pages::file_manager::SendFlow::flow_finished);
    const std::vector<QStringList> picked{{"folder", "film", "Film"}};
    flow.send_to_address_book(picked, "user");
    // Called before the event loop runs again, so the first send is still in progress and this one
    // must be refused.
    flow.send_to_address_book(picked, "group");
    ASSERT_FALSE(prompter.boxes.empty());
    EXPECT_EQ(prompter.boxes.front(), "Invia a gruppo | C'è già un invio Telegram in corso.");
    // Two signals for two calls: the refused send also reports its end.
    ASSERT_TRUE(qv::test::wait_until([&] { return ended.count() >= 2; }, 60000));
    // Only the first kind was looked up, so the refusal came before the address book was read.
    EXPECT_EQ(book->asked, std::vector<std::string>{"user"});
    ASSERT_EQ(reviewed.size(), 1U) << ::testing::PrintToString(prompter.boxes);
    EXPECT_TRUE(reviewed[0].starts_with("Destinazione: <b>3 utenti</b> · File: <b>2</b>")) << reviewed[0];
    // Two files for three recipients make 2 x 3 = 6 copies, counted over the whole send rather
    // than per recipient.
    EXPECT_EQ(flow.copy_total(), 6);
    EXPECT_EQ(registering, std::vector<bool>{false}) << "copies to people are never registered";
    EXPECT_FALSE(flow.running());
    services.pool->stop();

    // Without the address book module the user is told so, and nothing else opens.
    qv::test::FakePrompter plain;
    services.prompter = &plain;
    services.address_book = nullptr;
    // A new pool, because the earlier one has been stopped and the services still point to it.
    services.pool = std::make_shared<qv::WorkerPool>(1);
    qv::pages::file_manager::SendFlow missing(services);
    QSignalSpy told(&missing, &qv::pages::file_manager::SendFlow::flow_finished);
    missing.send_to_address_book(picked, "group");
    ASSERT_TRUE(qv::test::wait_until([&] { return told.count() == 1; }));
    // Comparing the whole list also proves that no second box followed the notice.
    EXPECT_EQ(plain.boxes,
              std::vector<std::string>{"Invia a gruppo | Le Rubriche non sono disponibili in questa "
                                       "build: l'invio a utenti e gruppi non è possibile."});
    EXPECT_EQ(plain.box_kinds, std::vector<qv::ui::BoxKind>{qv::ui::BoxKind::information});
    services.pool->stop();
}

TEST_F(FmSendDialogs, AChannelSendGoesFromTheListThroughTheReviewToARegisteringCopy)
{
    {
        SQLite::Database index(db.string(), SQLite::OPEN_READWRITE);
        folder("film", "0000000000", "Film", index);
        index.exec("INSERT INTO files (message_id, channel_id, file_name, parent_id, type, status) VALUES"
                   " ('1', '-1001', 'a.mkv', 'film', 'file', 'active')");
    }
    qv::test::FakePrompter prompter;
    auto services = flow_services(prompter);
    // Offers a single channel, so accepting the selection dialog as it opens is enough to choose
    // "Archivio".
    services.channels = [](const qv::ui::CurrentAccount&) -> qv::Result<std::vector<qv::identities::ChannelEntry>> {
        return std::vector<qv::identities::ChannelEntry>{{"Archivio", 777}};
    };
    services.channel_title = [](const fm::IndexRef&, const std::string& bare) {
        // The title is looked up by bare id: the row's "-1001" without its "-100" prefix is "1".
        // The tooltip checked below still shows the full id before the title.
        return bare == "1" ? std::string("Sorgente") : std::string();
    };
    std::vector<std::string> shown;
    services.run_dialog = [&](QDialog& dialog) {
        // Recorded in call order, which makes the vector a trace of the steps; the review adds its
        // summary and origin tooltip after its name.
        shown.push_back(dialog.objectName().toStdString());
        if (auto* review = qobject_cast<SendToChannelReviewDialog*>(&dialog)) {
            shown.push_back(review->summary()->text().toStdString());
            shown.push_back(review->table()->item(0, Col::kOrigin)->toolTip().toStdString());
        }
        return true;
    };
    qv::pages::file_manager::SendFlow flow(services);
    QSignalSpy ended(&flow, &qv::pages::file_manager::SendFlow::flow_finished);
    flow.send_to_channel({{"folder", "film", "Film"}});
    // The second call finds the first still running; its notice is the first box, ahead of
    // whatever the real send reports.
    flow.send_to_channel({{"folder", "film", "Film"}});
    ASSERT_TRUE(qv::test::wait_until([&] { return ended.count() >= 2; }, 60000));
    ASSERT_GE(prompter.boxes.size(), 2U);
    EXPECT_EQ(prompter.boxes.front(), "Invia a canale | C'è già un invio a canale in corso.");
    // The page's current folder is unknown here: the destination opens on the root, which registers.
    EXPECT_EQ(shown, (std::vector<std::string>{"SendToChannelSelectDialog", "SendToChannelDestinationDialog",
                                               "SendToChannelReviewDialog",
                                               "Destinazione: <b>Archivio</b> · File: <b>1</b> · Percorso FM: <b>Cartella Radice</b>",
                                               "-1001 (Sorgente)"}));
    // One copy, asked to register because the destination dialog was accepted with a folder
    // chosen.
    EXPECT_EQ(registering, std::vector<bool>{true});
    EXPECT_EQ(flow.copy_total(), 1);
    // Only the title is fixed here; the rest of the closing message is printed if the check fails.
    EXPECT_TRUE(prompter.boxes.back().starts_with("Invia a canale | ")) << prompter.boxes.back();
    // Stopped while the flow and the locals its callbacks capture by reference still exist.
    services.pool->stop();
}

} // namespace
