// The File Manager's "Invia a utente" and "Invia a gruppo" over the address book of the simulated account:
// the saved selection offered ticked in the picker, the files sent through the account to the users and
// the basic group still ticked.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "pages/file_manager/send_flow.h"
#include "pages/smartphone/address_book/address_book_source.h"
#include "pages/smartphone/address_book/address_book_windows.h"
#include "storage/address_book/address_book_db.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "support/fake_prompter.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace ab = qv::storage::address_book;
namespace fm = qv::file_manager;
namespace fmp = qv::pages::file_manager;

// The phone the tests log in with. It also creates and posts in the source channel, and its
// numeric account id (owner_id) is the key under which the address book entries are saved.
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

class AddressBookSendGui : public ::testing::Test
{
protected:
    // Builds the world in dependency order: settings, simulated account, index database, then the
    // loop and the client that runs on it. Posting the document before filling the index matters,
    // because the index row needs the id of a message that exists.
    AddressBookSendGui()
    {
        // The settings of this test's root: the process's store would still read the first test's.
        qv::storage::settings::testing::reset_settings_store(
            qv::storage::settings::settings_paths_from_environment(root.path()));
        qv::test::SimTelegramBuilder builder;
        builder.user(sim_user(kOwner, "Owner", "", "owner"));
        builder.user(sim_user("+393330000011", "Anna", "", "anna"));
        builder.user(sim_user("+393330000012", "Bruno", "", "bruno"));
        builder.user(sim_user("+393330000013", "Carla", "", "carla"));
        builder.channel(kOwner, "Archivio", "archivio");
        sim = builder.build();
        owner_id = std::to_string(sim->admin().account_id(kOwner).value());
        const auto posted = sim->post_document("@archivio", kOwner, "dati del film", "a.mkv");
        db = root / "database.db";
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and a
        // constructor cannot use that.
        EXPECT_TRUE(qv::storage::index::create_tables(db).ok());
        SQLite::Database index(db.string(), SQLite::OPEN_READWRITE);
        // The id 'film' links three places: this folder row, the parent_id of the file row below
        // and the selection each sending test passes to send_to_address_book.
        index.exec("INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES "
                   "('film', 'Film', '', '0000000000', 'folder', 'active')");
        SQLite::Statement file(
            index,
            "INSERT INTO files (message_id, channel_id, file_name, parent_id, type, status) "
            "VALUES (?, ?, 'a.mkv', 'film', 'file', 'active')");
        // Both ids are bound as text. They name the message just posted and the one channel of the
        // builder, so the indexed file leads to a real document.
        file.bind(1, std::to_string(posted.id));
        file.bind(2, std::to_string(builder.channels().at(0)));
        file.exec();
        loop = std::make_shared<qv::Loop>("account");
        loop->start();
        client = sim->factory()->user_client(
            loop->executor(), sim->login(kOwner)->session_string(), sim->options());
    }

    ~AddressBookSendGui() override
    {
        // The flow is a local of the test body and is gone by now; what remains is the pool made
        // by flow_services() and the loop. The pool stops first, while the account's loop is still
        // running.
        services.pool->stop();
        loop->stop();
    }

    // Saving and selecting are two steps: this writes the entry and, for a selected user, only
    // remembers the id. The test passes picked_users to set_selected() afterwards. A failed ASSERT
    // leaves this helper but not the test; the id is then missing from picked_users and the later
    // count of 2 fails too.
    void save_user(const std::string& ref, bool selected)
    {
        // As a scan stores it: the id and the account's own access hash.
        const auto user = sim->run(sim->login(kOwner)->get_entity(ref));
        const auto& u = std::get<mtproto::User>(user);
        ab::AddressBookEntry e;
        e.peer_id = std::to_string(u.id);
        e.entity_type = "user";
        e.access_hash = std::to_string(u.access_hash);
        e.first_name = u.first_name;
        ASSERT_EQ(ab::save_entries(owner_id, "user", {e}).value(), 1);
        if (selected)
            picked_users.push_back(e.peer_id);
    }

    // Returns the fixture's own member, which outlives the flow built from it. The callbacks
    // capture the fixture and read client and loop when they are called.
    fmp::SendFlowServices& flow_services()
    {
        services.index = [path = db] {
            return fm::IndexRef{path, {}};
        };
        services.pool = std::make_shared<qv::WorkerPool>(1);
        services.current_account = [this]() -> std::optional<qv::ui::CurrentAccount> {
            return qv::ui::CurrentAccount{client, loop};
        };
        services.prompter = &prompter;
        // Takes the account callback set just above, so that assignment has to come first.
        services.address_book = qv::pages::smartphone::address_book_source(services.current_account);
        // The services hold a bare pointer to the runner while the kit's shared pointer owns it.
        // Whoever uses the services must therefore keep the kit.
        services.copy_kit = [](const qv::ui::CurrentAccount& account, bool) {
            fmp::CopyKit kit;
            kit.services.client = account.client;
            kit.runner = std::make_shared<qv::InlineRunner>();
            kit.services.runner = kit.runner.get();
            kit.services.clock = &qv::system_clock();
            return kit;
        };
        // Dialogs handed to this hook count as accepted without being shown. The recipient picker
        // must open as a real modal window, since answer_picker() finds it as the active modal
        // widget.
        services.run_dialog = [](QDialog&) {
            return true;
        };
        return services;
    }

    /// Answers the picker when it opens: records how many rows came ticked, unticks `untick`, accepts.
    void answer_picker(int untick = -1)
    {
        // Must be armed before the send. The picker blocks its caller in a nested event loop, so
        // the answer has to come from a timer that fires inside that loop; ticks before the picker
        // is up do nothing.
        auto* timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, untick] {
            auto* picker = qobject_cast<qv::pages::smartphone::AddressBookSelectDialog*>(
                QApplication::activeModalWidget());
            if (picker == nullptr)
                return;
            // Stopped before accept(), so one call answers one picker. deleteLater() is used
            // because the timer is still delivering its own signal.
            timer->stop();
            timer->deleteLater();
            // Counted before the untick: with two saved and one unticked, offered is 2 although
            // one recipient remains.
            offered = static_cast<int>(picker->selected_rows().size());
            if (untick >= 0)
                picker->table()->item(untick, 0)->setCheckState(Qt::Unchecked);
            picker->accept();
        });
        timer->start(20);
    }

    // Counts the document messages of a chat as one account sees it: a private chat is named by
    // the other side, so Anna's copy is looked up in "@owner" as "@anna". A failed read records a
    // test failure and counts 0, so an expected 0 cannot hide it.
    int documents_in(const std::string& chat, const std::string& as)
    {
        const auto page = sim->admin().messages(chat, as, {});
        EXPECT_TRUE(page.ok()) << page.error().message;
        int n = 0;
        for (const auto& m : page.ok() ? page->messages : std::vector<mtproto::Message>{})
            n += std::holds_alternative<mtproto::Document>(m.media) ? 1 : 0;
        return n;
    }

    // Members are destroyed in reverse order: the services and the client before the loop, the
    // loop before the simulator, and the data folder last.
    qv::test::TempDataRoot root;
    std::filesystem::path db;
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::shared_ptr<qv::Loop> loop;
    std::shared_ptr<mtproto::Client> client;
    std::string owner_id;
    std::vector<std::string> picked_users;
    qv::test::FakePrompter prompter;
    fmp::SendFlowServices services;
    // Stays -1 until a picker is answered, which tells "never opened" from "opened with nothing
    // ticked".
    int offered = -1;
};

TEST_F(AddressBookSendGui, TwoSelectedUsersAreOfferedTickedAndBothGetTheFile)
{
    save_user("@anna", true);
    save_user("@bruno", true);
    save_user("@carla", false);
    // Carla is in the address book but not in this list, so the picker must offer 2 of the 3
    // entries.
    ASSERT_EQ(ab::set_selected(owner_id, "user", picked_users).value(), 2);
    fmp::SendFlow flow(flow_services());
    QSignalSpy ended(&flow, &fmp::SendFlow::flow_finished);
    answer_picker();
    flow.send_to_address_book({{"folder", "film", "Film"}}, "user");
    ASSERT_TRUE(qv::test::wait_until([&] { return ended.count() >= 1; }, 60000))
        << ::testing::PrintToString(prompter.boxes);
    EXPECT_EQ(offered, 2);
    // One file in the folder times two recipients gives 2 copies.
    EXPECT_EQ(flow.copy_total(), 2);
    EXPECT_EQ(documents_in("@owner", "@anna"), 1) << ::testing::PrintToString(prompter.boxes);
    EXPECT_EQ(documents_in("@owner", "@bruno"), 1);
    EXPECT_EQ(documents_in("@owner", "@carla"), 0) << "an unselected user gets nothing";
}

TEST_F(AddressBookSendGui, NothingSelectedSaysWhereToChooseRecipients)
{
    save_user("@anna", false);
    fmp::SendFlow flow(flow_services());
    QSignalSpy ended(&flow, &fmp::SendFlow::flow_finished);
    flow.send_to_address_book({{"folder", "film", "Film"}}, "user");
    // Waits for the message box and not for the end of the flow. No picker answer is armed,
    // because with nothing selected the flow should stop at the box.
    ASSERT_TRUE(qv::test::wait_until([&] { return !prompter.boxes.empty(); }, 30000));
    EXPECT_EQ(
        prompter.boxes.front(),
        "Invia a utente | Nessun destinatario salvato. Apri Rubriche, carica i contatti/gruppi e seleziona "
        "quelli da usare.");
}

// The entries carry no access hash, unlike those of save_user(): the peer id has to be enough to
// reach the group.
TEST_F(AddressBookSendGui, ABasicGroupIsReachedByItsIdAlone)
{
    const auto group = sim->admin().add_group({kOwner, "Famiglia"}).value();
    // Anna joins so that the delivery can be read from a member other than the sender. A group is
    // addressed by its id with a minus in front, so id 5 would be "-5".
    ASSERT_TRUE(sim->admin().member_add("-" + std::to_string(group), "@anna").ok());
    const auto other = sim->admin().add_group({kOwner, "Lavoro"}).value();
    ab::AddressBookEntry chat;
    chat.peer_id = std::to_string(group);
    chat.entity_type = "chat";
    chat.title = "Famiglia";
    ab::AddressBookEntry work = chat;
    work.peer_id = std::to_string(other);
    work.title = "Lavoro";
    ASSERT_EQ(ab::save_entries(owner_id, "group", {chat, work}).value(), 2);
    ASSERT_EQ(ab::set_selected(owner_id, "group", {chat.peer_id, work.peer_id}).value(), 2);
    fmp::SendFlow flow(flow_services());
    QSignalSpy ended(&flow, &fmp::SendFlow::flow_finished);
    // Row 1 is "Lavoro" as long as the picker lists the two groups in the order they are saved
    // here.
    answer_picker(1); // "Lavoro" unticked in the picker
    flow.send_to_address_book({{"folder", "film", "Film"}}, "group");
    ASSERT_TRUE(qv::test::wait_until([&] { return ended.count() >= 1; }, 60000))
        << ::testing::PrintToString(prompter.boxes);
    EXPECT_EQ(offered, 2);
    EXPECT_EQ(documents_in("-" + std::to_string(group), "@anna"), 1)
        << ::testing::PrintToString(prompter.boxes);
    // Read as the owner, since Anna was not added to this group.
    EXPECT_EQ(documents_in("-" + std::to_string(other), kOwner), 0) << "the unticked group gets nothing";
}

} // namespace
