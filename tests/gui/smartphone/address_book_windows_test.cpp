// "Rubriche Telegram" and the recipient picker over the simulated account on a real loop: masking, the
// private cells, the tabs' loads, scans and saves, and the close of a tab whose scan hangs.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include "base/blocking_runner.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "pages/smartphone/address_book/address_book_windows.h"
#include "pages/smartphone/address_book/address_book_workers.h"
#include "storage/address_book/address_book_db.h"
#include "storage/settings/settings_store.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace ab = qv::storage::address_book;
namespace sp = qv::pages::smartphone;
using mtproto::sim::Action;
using mtproto::sim::Match;

constexpr const char* kOwner = "+390000000001";

mtproto::sim::UserSpec
sim_user(std::string phone, std::string first, std::string last = {}, std::string username = {})
{
    mtproto::sim::UserSpec s;
    s.phone = std::move(phone);
    s.first_name = std::move(first);
    s.last_name = std::move(last);
    s.username = std::move(username);
    return s;
}

QVariantMap row(const QString& id,
                const QString& name,
                const QString& phone = {},
                const QString& source = {},
                int selected = 0)
{
    QVariantMap m;
    m.insert(QStringLiteral("peer_id"), id);
    m.insert(QStringLiteral("display_name"), name);
    m.insert(QStringLiteral("phone"), phone);
    m.insert(QStringLiteral("source"), source);
    m.insert(QStringLiteral("selected"), selected);
    m.insert(QStringLiteral("username"), QString(QStringLiteral("u") + id));
    return m;
}

void click_cell(QTableWidget* table, int r, int c)
{
    const QRect rect = table->visualItemRect(table->item(r, c));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rect.center());
}

class AddressBookWindowsGui : public ::testing::Test
{
protected:
    AddressBookWindowsGui()
    {
        // The settings of this test's root: the process's store would still read the first test's.
        qv::storage::settings::testing::reset_settings_store(
            qv::storage::settings::settings_paths_from_environment(root.path()));
        qv::test::SimTelegramBuilder builder;
        builder.user(sim_user(kOwner, "Owner", "", "owner"));
        builder.user(sim_user("+393330000011", "Anna", "Rossi", "anna"));
        builder.user(sim_user("+393330000012", "Bruno", "", "bruno"));
        builder.user(sim_user("+393330000013", "Carla", "", "carla"));
        sim = builder.build();
        for (const char* p : {"+393330000011", "+393330000012", "+393330000013"})
            EXPECT_TRUE(sim->admin().set_contact(kOwner, p, true).ok());
        EXPECT_TRUE(sim->admin().post_text("@owner", "ciao", "+393330000011").ok());
        owner_id = QString::number(sim->admin().account_id(kOwner).value());
        loop = std::make_shared<qv::Loop>("account");
        loop->start();
        const auto session = sim->login(kOwner)->session_string();
        client = sim->factory()->user_client(loop->executor(), session, sim->options());
    }

    ~AddressBookWindowsGui() override
    {
        // Workers of the closed windows are deleted later: before the loop and the store go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        loop->stop();
        pool.stop();
    }

    /// Waits for the tab's next result.
    static void settle(sp::AddressBookTab* tab)
    {
        QSignalSpy applied(tab, &sp::AddressBookTab::result_applied);
        ASSERT_TRUE(applied.wait(20000)) << tab->status_label()->text().toStdString();
    }

    qv::test::TempDataRoot root;
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::shared_ptr<qv::Loop> loop;
    std::shared_ptr<mtproto::Client> client;
    qv::WorkerPool pool{1};
    std::shared_ptr<qv::BlockingRunner> runner = std::make_shared<qv::WorkerPoolRunner>(pool);
    QString owner_id;
};

TEST(AddressBookMasking, KeepsTheLengthAndShowsTheEndsByLength)
{
    const QString m(QChar(0x2022));
    EXPECT_EQ(sp::mask_private_value(QString()), QString());
    EXPECT_EQ(sp::mask_private_value(QStringLiteral("  ")), QString());
    EXPECT_EQ(sp::mask_private_value(QStringLiteral("abcd")), m.repeated(4));
    EXPECT_EQ(sp::mask_private_value(QStringLiteral("abcde")),
              QString(QStringLiteral("a") + m.repeated(3) + "e"));
    EXPECT_EQ(sp::mask_private_value(QStringLiteral("abcdefgh")),
              QString(QStringLiteral("a") + m.repeated(6) + "h"));
    EXPECT_EQ(sp::mask_private_value(QStringLiteral("abcdefghi")),
              QString(QStringLiteral("ab") + m.repeated(4) + "ghi"));
    EXPECT_EQ(sp::mask_private_value(QStringLiteral(" abcdefghijkl ")),
              QString(QStringLiteral("ab") + m.repeated(7) + "jkl"));
    for (int n = 1; n <= 30; ++n)
        EXPECT_EQ(sp::mask_private_value(QString(n, QLatin1Char('7'))).size(), n);
}

TEST(AddressBookMasking, SourcesShowInItalian)
{
    EXPECT_EQ(sp::source_label("contacts+dialogs", false), QStringLiteral("contatto + chat"));
    EXPECT_EQ(sp::source_label("dialogs", false), QStringLiteral("chat"));
    EXPECT_EQ(sp::source_label(" contacts + + telegram", false), QStringLiteral("contatto + telegram"));
    EXPECT_EQ(sp::source_label("", true), QStringLiteral("salvato"));
    EXPECT_EQ(sp::source_label("", false), QString());
}

TEST_F(AddressBookWindowsGui, ThePhoneInTheTabTheIdInThePickerAndAClickReveals)
{
    sp::AddressBookTab tab(QStringLiteral("user"), client, loop, runner);
    tab.resize(900, 400);
    tab.show();
    tab.populate({row("5001", "Anna", "393330000011", "contacts+dialogs", 1), row("5002", "Bruno")});
    auto* table = tab.table();
    auto* phone = table->item(0, 3);
    EXPECT_EQ(phone->text(), sp::mask_private_value("393330000011"));
    EXPECT_EQ(phone->toolTip(),
              QStringLiteral("Dato privato offuscato. Clicca per mostrarlo temporaneamente."));
    EXPECT_EQ(table->item(1, 3)->text(), sp::mask_private_value("5002")) << "no phone: the id";
    EXPECT_EQ(table->item(0, 4)->text(), QStringLiteral("contatto + chat"));
    EXPECT_EQ(table->item(0, 2)->text(), QStringLiteral("@u5001"));
    EXPECT_EQ(table->item(0, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(table->item(1, 0)->checkState(), Qt::Unchecked);
    click_cell(table, 0, 3);
    EXPECT_EQ(phone->text(), QStringLiteral("393330000011"));
    EXPECT_EQ(phone->toolTip(), QStringLiteral("Dato visibile. Clicca per oscurarlo di nuovo."));
    EXPECT_TRUE(phone->data(sp::PRIVATE_REVEALED_ROLE).toBool());
    click_cell(table, 0, 1); // another column changes nothing
    EXPECT_EQ(phone->text(), QStringLiteral("393330000011"));
    click_cell(table, 0, 3);
    EXPECT_EQ(phone->text(), sp::mask_private_value("393330000011"));

    sp::AddressBookSelectDialog picker(QStringLiteral("user"), {row("5001", "Anna", "393330000011")});
    EXPECT_EQ(picker.windowTitle(), QStringLiteral("Invia a utente"));
    EXPECT_EQ(picker.table()->item(0, 3)->text(), sp::mask_private_value("5001"))
        << "the picker shows the id";
}

TEST_F(AddressBookWindowsGui, ThePickerStartsAllTickedAndItsCopiesAreItsOwn)
{
    sp::AddressBookSelectDialog picker(QStringLiteral("group"), {row("1", "Uno"), row("2", "Due")});
    EXPECT_EQ(picker.windowTitle(), QStringLiteral("Invia a gruppo"));
    auto chosen = picker.selected_rows();
    ASSERT_EQ(chosen.size(), 2);
    QVariantMap changed = chosen[0].toMap();
    changed.insert(QStringLiteral("peer_id"), QStringLiteral("999"));
    chosen[0] = changed;
    EXPECT_EQ(picker.selected_rows()[0].toMap().value("peer_id").toString(), QStringLiteral("1"));
    QTest::mouseClick(picker.select_none_button(), Qt::LeftButton);
    picker.accept();
    EXPECT_TRUE(picker.selected_rows().isEmpty());
    QTest::mouseClick(picker.select_all_button(), Qt::LeftButton);
    EXPECT_EQ(picker.selected_rows().size(), 2);
}

TEST_F(AddressBookWindowsGui, SavingBeforeALoadCountsNothingAndNothingTickedClears)
{
    ab::AddressBookEntry e;
    e.peer_id = "5001";
    e.first_name = "Anna";
    ASSERT_TRUE(ab::save_entries(owner_id.toStdString(), "user", {e}).ok());
    ASSERT_TRUE(ab::set_selected(owner_id.toStdString(), "user", {"5001"}).ok());
    sp::AddressBookTab unloaded(QStringLiteral("user"), client, loop, runner);
    unloaded.populate({row("5001", "Anna")});
    unloaded.set_all(true);
    EXPECT_EQ(unloaded.save_selection(), 0);
    EXPECT_EQ(ab::list_entries(owner_id.toStdString(), "user", true).value().size(), 1U) << "store untouched";

    sp::AddressBookTab tab(QStringLiteral("user"), client, loop, runner);
    tab.load_saved();
    settle(&tab);
    EXPECT_EQ(tab.account_id(), owner_id);
    EXPECT_EQ(tab.status_label()->text(), QStringLiteral("1 utenti in rubrica, 1 selezionati."));
    ASSERT_EQ(tab.checked_rows().size(), 1);
    QVariantList copies = tab.checked_rows();
    copies[0] = QVariantMap{{QStringLiteral("peer_id"), QStringLiteral("x")}};
    EXPECT_EQ(tab.checked_peer_ids(), QStringList{QStringLiteral("5001")})
        << "a changed copy leaves the table";
    QTest::mouseClick(tab.none_button(), Qt::LeftButton);
    EXPECT_EQ(tab.save_selection(), 0);
    EXPECT_TRUE(ab::list_entries(owner_id.toStdString(), "user", true).value().empty());
}

TEST_F(AddressBookWindowsGui, AScanFillsTheUsersTabAndTheDialogSavesBothTabs)
{
    sp::TelegramAddressBookDialog dialog(client, loop, runner);
    QString told;
    dialog.set_box([&](const QString&, const QString& text, bool) { told = text; });
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Rubriche Telegram"));
    EXPECT_EQ(dialog.tabs()->tabText(0), QStringLiteral("Utenti"));
    EXPECT_EQ(dialog.tabs()->tabText(1), QStringLiteral("Gruppi"));
    auto* users = dialog.users_tab();
    settle(users);
    EXPECT_EQ(users->status_label()->text(), QStringLiteral("0 utenti in rubrica, 0 selezionati."));
    QTest::mouseClick(users->scan_button(), Qt::LeftButton);
    EXPECT_FALSE(users->scan_button()->isEnabled()) << "busy";
    EXPECT_FALSE(users->progress_bar()->isHidden());
    settle(users);
    EXPECT_TRUE(users->scan_button()->isEnabled());
    EXPECT_TRUE(users->progress_bar()->isHidden());
    ASSERT_EQ(users->table()->rowCount(), 3);
    EXPECT_EQ(users->status_label()->text(), QStringLiteral("3 utenti in rubrica, 0 selezionati."));
    // "Tutti" and "Nessuno" work while a scan runs.
    QTest::mouseClick(users->scan_button(), Qt::LeftButton);
    ASSERT_FALSE(users->scan_button()->isEnabled());
    QTest::mouseClick(users->all_button(), Qt::LeftButton);
    EXPECT_EQ(users->checked_rows().size(), 3);
    QTest::mouseClick(users->none_button(), Qt::LeftButton);
    EXPECT_TRUE(users->checked_rows().isEmpty());
    settle(users);
    users->table()->item(0, 0)->setCheckState(Qt::Checked);
    users->table()->item(2, 0)->setCheckState(Qt::Checked);
    if (dialog.groups_tab()->current_worker() != nullptr)
        settle(dialog.groups_tab());
    QSignalSpy saved(&dialog, &sp::TelegramAddressBookDialog::saved);
    // Through the button, as a person saves: a store opened on the GUI thread would stop the test here.
    auto* box = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->button(QDialogButtonBox::Save), Qt::LeftButton);
    ASSERT_TRUE(saved.wait(10000));
    EXPECT_EQ(told, QStringLiteral("Rubrica salvata: 2 utenti, 0 gruppi."));
    EXPECT_EQ(ab::list_entries(owner_id.toStdString(), "user", true).value().size(), 2U);

    // The picture: ticked and unticked rows, masked phones and one revealed.
    users->table()->item(1, 0)->setCheckState(Qt::Unchecked);
    click_cell(users->table(), 0, 3);
    qv::test::save_page_shot(dialog, QStringLiteral("address_book.png"), QSize(920, 620));
}

TEST_F(AddressBookWindowsGui, AStalledContactListShowsItsErrorAndAClosedTabStopsItsScan)
{
    Match match;
    match.method = "contacts.getContacts";
    (void)sim->faults().add(match, Action::delay(std::chrono::hours(1)));
    sp::AddressBookTab tab(QStringLiteral("user"), client, loop, runner);
    tab.set_scan_bounds(std::chrono::milliseconds(300), std::chrono::milliseconds(5000));
    tab.scan_live();
    ASSERT_NE(tab.current_worker(), nullptr);
    settle(&tab);
    EXPECT_EQ(tab.status_label()->text(), QStringLiteral("Errore: Telegram non ha risposto entro 300 ms."));
    EXPECT_EQ(tab.table()->rowCount(), 0);

    // A hanging scan ends within its bound once the tab closes, never blocking for good.
    tab.set_scan_bounds(std::chrono::milliseconds(60000), std::chrono::milliseconds(600));
    tab.scan_live();
    QPointer<QThread> worker = tab.current_worker();
    ASSERT_TRUE(worker);
    tab.close();
    EXPECT_EQ(tab.current_worker(), nullptr);
    EXPECT_TRUE(!worker || worker->isFinished());
}

TEST_F(AddressBookWindowsGui, TheListWorkerGivesUpAfterItsBound)
{
    Match match;
    match.method = "users.getUsers";
    match.times = -1;
    (void)sim->faults().add(match, Action::delay(std::chrono::hours(1)));
    auto fresh = sim->factory()->user_client(loop->executor(), client->session_string(), sim->options());
    sp::AddressBookListWorker worker(fresh, loop, QStringLiteral("user"), true);
    worker.set_bound(std::chrono::milliseconds(300));
    QSignalSpy done(&worker, &sp::AddressBookListWorker::done);
    worker.start();
    ASSERT_TRUE(done.wait(10000));
    EXPECT_TRUE(done.at(0).at(1).toList().isEmpty());
    EXPECT_TRUE(done.at(0).at(2).toString().isEmpty());
    EXPECT_FALSE(done.at(0).at(3).toString().isEmpty());
    worker.wait(5000);
}

} // namespace
