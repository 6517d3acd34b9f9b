/*
 * Runs a real main window against a simulated Telegram and checks what its header tools do:
 * choosing administered channels, reporting a failed listing, and opening and removing the
 * smartphone import page. The fixture builds the simulator first, then a window whose account
 * worker has a signed-in client on its own loop. Dialogs are driven by scripts that run while they
 * are open, and message boxes are read back from the prompter. The tests stop the worker at the
 * end, while the simulator it talks to still exists.
 */
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "base/loop.h"
#include "gui/shell/modal_script.h"
#include "gui/shell/shell_fixture.h"
#include "identities/channel_cache_db.h"
#include "identities/profile_cache.h"
#include "mtproto/client.h"
#include "shell/channel_controls.h"
#include "shell/header_ports.h"
#include "shell/header_tools.h"
#include "shell/main_window_header.h"
#include "support/sim_telegram.h"

namespace qv::shell {
namespace {

using test::ModalScript;
using namespace std::chrono_literals;

constexpr const char* kPhone = "+390000000001";

/// The account worker over a simulated Telegram: a loop of its own and a client signed in on it.
class SimAccountWorker final : public AccountWorker
{
public:
    // Sign-in finishes inside the constructor: the submit call gives the result of the coroutine
    // or fails after 10 seconds. A failure is recorded as a test failure and the object is still
    // built, so the window gets a worker either way.
    explicit SimAccountWorker(qv::test::SimTelegram& sim)
        : m_loop(std::make_shared<Loop>("sim-account"))
    {
        // The loop has to be running before the sign-in is submitted, since the coroutine runs on
        // it.
        m_loop->start();
        m_client = sim.factory()->user_client(m_loop->executor(), {}, sim.options());
        // The simulator is passed as a raw pointer, so it must outlive the task. It also has to
        // outlive the worker's client, and the tests ensure this by declaring the simulator before
        // the window.
        auto sign_in = [](std::shared_ptr<mtproto::Client> client,
                          qv::test::SimTelegram* s) -> mtproto::Task<void> {
            co_await client->connect();
            const auto sent = co_await client->send_code(kPhone);
            // The code can be read only after send_code has made the simulator issue one. Signing
            // in needs both that code and the hash from the same send_code answer.
            const auto code = s->admin().last_code(kPhone);
            co_await client->sign_in(kPhone, code.value().code, sent.phone_code_hash);
        };
        const auto done = m_loop->submit(sign_in(m_client, &sim), 10s);
        EXPECT_TRUE(done.ok()) << (done ? "" : done.error().message);
    }

    ~SimAccountWorker() override { m_loop->stop(); }

    // Stopping only clears the running flag. The loop goes on until the destructor, so a client
    // pointer handed out earlier still has a live loop behind it.
    void stop() override { m_running = false; }

    // Reports the end at once whatever the timeout, as there is no thread of the worker's own to
    // wait for apart from the loop.
    bool wait_finished(std::chrono::milliseconds) override { return true; }

    bool is_running() const override { return m_running; }

    bool is_connected() const override { return true; }

    std::shared_ptr<mtproto::Client> client() const override { return m_client; }

    std::shared_ptr<Loop> loop() const override { return m_loop; }

private:
    std::shared_ptr<Loop> m_loop;
    std::shared_ptr<mtproto::Client> m_client;
    bool m_running = true;
};

// Stands in for the import page and records how it is used. It is a widget and the page interface
// in one object, so widget() simply returns the object itself.
class FakePage final : public QWidget, public SmartphoneImportPage
{
public:
    using QWidget::QWidget;

    QWidget* widget() override { return this; }

    void show_and_refresh() override { ++refreshes; }

    // Only sets the flag and does not delete the page, so that the test can still read it after
    // the window has let the page go.
    void dispose() override { disposed = true; }

    int refreshes = 0;
    bool disposed = false;
};

class FakeCoordinator final : public SmartphoneImportCoordinator
{
public:
    using SmartphoneImportCoordinator::SmartphoneImportCoordinator;

    bool busy() const override { return false; }

    // Accepts any client and loop, so a coordinator made once is never reported as belonging to
    // another session.
    bool matches(const mtproto::Client*, const Loop*) const override { return true; }

    void shutdown() override {}
};

// Supplies the fakes through the port the window uses for the smartphone module. It keeps a
// pointer to the last page it made, which is how a test reaches a page the window asked for.
class FakeSmartphone final : public SmartphonePort
{
public:
    Result<SmartphoneImportCoordinator*> make_coordinator(std::shared_ptr<mtproto::Client>,
                                                          std::shared_ptr<Loop>,
                                                          QObject* parent,
                                                          std::function<void(const nlohmann::json&)>,
                                                          std::function<bool()>) override
    {
        // The coordinator is handed the caller's parent and is not kept here; the other arguments
        // are ignored.
        return new FakeCoordinator(parent);
    }

    Result<SmartphoneImportPage*> make_import_page(SmartphoneImportCoordinator&,
                                                   const SmartphonePageSetup& setup) override
    {
        page = new FakePage(setup.parent);
        // The page has two base classes, so the cast picks the interface part of the object
        // explicitly before it is wrapped in the result.
        return static_cast<SmartphoneImportPage*>(page);
    }

    Result<void> run_address_book(std::shared_ptr<mtproto::Client>, std::shared_ptr<Loop>, QWidget*) override
    {
        return ok_result();
    }

    // Does not own the page, which is created under the parent given in the setup. It stays null
    // until a page has been asked for, so a test has to check it first.
    FakePage* page = nullptr;
};

class HeaderToolsTest : public test::ShellTest
{
protected:
    // Two accounts exist, and the title decides the owner: "Foreign" goes to the second number,
    // while "Beta" goes to the number the worker signs in with. A foreign channel thus exists on
    // the server without being administered by the signed-in account.
    std::unique_ptr<qv::test::SimTelegram> sim_with(const std::vector<std::string>& channels)
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kPhone, "Owner").user("+390000000002", "Other");
        for (const auto& title : channels)
            builder.channel(title.starts_with("Foreign") ? "+390000000002" : kPhone, title);
        return builder.build();
    }

    // Without a smartphone argument the port stays null, which is how the tests get a window that
    // lacks the module.
    std::unique_ptr<MainWindow> window_for(qv::test::SimTelegram& sim,
                                           std::shared_ptr<SmartphonePort> smartphone = {})
    {
        MainWindowServices s = services();
        s.ports.smartphone = std::move(smartphone);
        // The flag is looked up on each call, so a test can take the cache away after the window
        // has been built. The pointer is not owning: the fixture keeps the cache, and the window
        // must be gone before it.
        s.channel_cache = [this] {
            return cache_available ? cache.get() : nullptr;
        };
        auto window = std::make_unique<MainWindow>(std::move(s));
        window->set_client_worker(std::make_unique<SimAccountWorker>(sim));
        return window;
    }

    /// Opens "Admin Canali" and runs `inside` on the dialog once it is up.
    void run_admin(MainWindow& window, const std::function<void(AdminChannelsDialog&)>& inside)
    {
        // The script is set up before the dialog is opened, so it is already waiting when the
        // dialog appears. The cast result is dereferenced directly, so the dialog must be an
        // AdminChannelsDialog.
        ModalScript script({[&](QWidget* dialog) {
            inside(*qobject_cast<AdminChannelsDialog*>(dialog));
        }});
        window.header_tools().show_admin_channels_dialog();
        // Both conditions matter: the script must have run to its end, and the header tools must
        // have let go of the dialog, before a caller looks at the results.
        ASSERT_TRUE(test::wait_until(
            [&] { return script.finished() && window.header_tools().admin_dialog() == nullptr; }, 20000));
    }

    // Gives each entry as "title=id", so one comparison covers order, text and stored id. Entry 0
    // is left out, which is why the first test waits for a count of 4 but compares three strings.
    std::vector<std::string> combo_titles(MainWindow& window)
    {
        std::vector<std::string> out;
        const QComboBox* combo = window.header()->combo_channels();
        for (int i = 1; i < combo->count(); ++i)
            out.push_back(combo->itemText(i).toStdString() + "=" +
                          std::to_string(combo->itemData(i).toLongLong()));
        return out;
    }

    std::unique_ptr<identities::ChannelCacheDb> cache =
        identities::ChannelCacheDb::open(m_root / "cache_channels.db", m_root / "fallback_cache.db");
    bool cache_available = true;
};

TEST_F(HeaderToolsTest, AdminChannelsTwoPerRowAndSaveKeepsExactlyTheTicked)
{
    auto sim = sim_with({"Beta", "Alpha | ID: 5", "Gamma", "Foreign"});
    auto window = window_for(*sim);
    std::vector<std::string> offered;
    run_admin(*window, [&](AdminChannelsDialog& dialog) {
        // The grid is found through the parent of the first box, so this needs at least one
        // offered channel.
        auto* grid = qobject_cast<QGridLayout*>(dialog.boxes().front()->parentWidget()->layout());
        ASSERT_NE(grid, nullptr);
        for (std::size_t i = 0; i < dialog.boxes().size(); ++i) {
            QCheckBox* box = dialog.boxes()[i];
            offered.push_back(box->text().toStdString());
            int row = 0, column = 0, rows = 0, columns = 0;
            grid->getItemPosition(grid->indexOf(box), &row, &column, &rows, &columns);
            // Boxes fill the grid row by row: index 0 is at row 0, column 0, index 1 at row 0,
            // column 1, and index 2 at row 1, column 0.
            EXPECT_EQ(std::pair(row, column), std::pair(static_cast<int>(i / 2), static_cast<int>(i % 2)));
        }
        // The boxes are sorted by title, so indexes 0 and 2 are "Alpha | ID: 5" and "Gamma";
        // "Beta" stays unticked and must not be saved.
        dialog.boxes()[0]->setChecked(true);
        dialog.boxes()[2]->setChecked(true);
        test::click("adminChannelsSave")(&dialog);
    });
    EXPECT_EQ(offered, (std::vector<std::string>{"Alpha | ID: 5", "Beta", "Gamma"}))
        << "administered only, by title";
    EXPECT_EQ(prompter.boxes.back(), "Successo | Lista canali salvata.");
    const auto own = sim->admin().account_id(kPhone);
    ASSERT_TRUE(own);
    // The cache keeps its rows per account, under the account id written as text.
    const auto rows = cache->rows(std::to_string(own.value()));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "Alpha | ID: 5");
    EXPECT_EQ(rows[1].title, "Gamma");

    // The channel list keeps a title holding the separator with its own id.
    window->channel_controls().load_channels();
    ASSERT_TRUE(test::wait_until(
        [&] {
            // Four entries are the leading one, the saved messages and the two saved channels. The
            // loading flag is checked too, so a list that is still being filled is not compared.
            return !window->channel_controls().channel_list_loading() &&
                   window->header()->combo_channels()->count() == 4;
        },
        20000));
    EXPECT_EQ(combo_titles(*window),
              (std::vector<std::string>{"Messaggi salvati=" + std::to_string(own.value()),
                                        "Alpha | ID: 5=" + std::to_string(rows[0].channel_id),
                                        "Gamma=" + std::to_string(rows[1].channel_id)}));
    window->stop_client_worker(0);
}

TEST_F(HeaderToolsTest, NoAdministeredChannelGivesTheSmallDialogAndAFailedSaveStaysOpen)
{
    auto sim = sim_with({"Foreign"});
    auto window = window_for(*sim);
    // The window already exists at this point; the change still takes effect because its cache
    // callback reads the flag at call time.
    cache_available = false;
    QSize size;
    bool still_open = false;
    run_admin(*window, [&](AdminChannelsDialog& dialog) {
        size = dialog.size();
        test::click("adminChannelsSave")(&dialog);
        // Visibility is noted right after the click, before the script closes the dialog itself.
        // Without the reject, the dialog would stay open after the failed save and run_admin would
        // run into its timeout.
        still_open = dialog.isVisible();
        dialog.reject();
    });
    EXPECT_EQ(size, QSize(520, 420));
    EXPECT_TRUE(still_open);
    // Only the start of the text is fixed; the reason after the line break is left open and
    // printed if the check fails.
    EXPECT_EQ(prompter.boxes.back().rfind("Errore | Impossibile salvare i canali:\n", 0), 0u)
        << prompter.boxes.back();
    window->stop_client_worker(0);
}

TEST_F(HeaderToolsTest, ADisconnectedListingShowsTheReconnectionText)
{
    auto sim = sim_with({});
    auto window = window_for(*sim);
    mtproto::sim::Match dialogs;
    dialogs.method = "messages.getDialogs";
    // The fault is tied to one method and added after sign-in, so the connection itself works and
    // just the listing of dialogs fails.
    sim->faults().add(dialogs, mtproto::sim::Action::rpc(400, "PEER_DISCONNECTED"));
    window->header_tools().show_admin_channels_dialog();
    ASSERT_TRUE(test::wait_until([&] { return !prompter.boxes.empty(); }, 20000));
    EXPECT_EQ(prompter.boxes.back(),
              "Errore | Non posso caricare i canali:\nIl client Telegram era disconnesso e la riconnessione "
              "automatica non e' riuscita.\nVerifica la rete o riavvia Quiverly, poi riprova.");
    window->stop_client_worker(0);
}

TEST_F(HeaderToolsTest, SmartphonePageComesAndGoesAndNullModulesSaySo)
{
    auto sim = sim_with({});
    auto smartphone = std::make_shared<FakeSmartphone>();
    auto window = window_for(*sim, smartphone);
    // Taken before the import page exists, so the count at the end shows whether that page was
    // fully removed.
    const std::size_t pages_before = window->tab_attr_to_index().size();
    window->header_tools().show_smartphone_import_dialog();
    window->header_tools().show_smartphone_import_dialog();
    ASSERT_NE(smartphone->page, nullptr);
    EXPECT_EQ(smartphone->page->refreshes, 2) << "opened twice, one page";
    const int index = window->tab_attr_to_index().at("smartphone_import_tab");
    EXPECT_EQ(window->tab_widget()->currentIndex(), index);

    // This page is added after the import page to show that indexes behind a removed page move
    // down by one: if the import page were at 11 and this one at 12, it would end up at 11.
    QWidget later;
    window->add_stack_page("later_tab", &later, QIcon(), QStringLiteral("Later"));
    const int later_index = window->tab_attr_to_index().at("later_tab");
    window->stop_client_worker(0);
    EXPECT_TRUE(smartphone->page->disposed);
    EXPECT_EQ(window->tab_attr_to_index().count("smartphone_import_tab"), 0u);
    EXPECT_EQ(window->tab_attr_to_index().at("later_tab"), later_index - 1);
    EXPECT_EQ(window->tab_widget()->currentIndex(), window->tab_attr_to_index().at("file_manager_tab"));
    // One more than at the start: the import page is gone and the later page remains.
    EXPECT_EQ(window->tab_attr_to_index().size(), pages_before + 1);
    // The widget lives on the test's stack, so it is taken out of the window while both still
    // exist.
    window->remove_stack_page("later_tab");

    // Without the module: the address book and the import say so.
    auto bare = window_for(*sim);
    bare->header_tools().show_telegram_address_book_dialog();
    EXPECT_EQ(
        prompter.boxes.back(),
        "Rubriche Telegram | Rubriche non disponibili:\nmodulo 'smartphone' non disponibile in questa build");
    bare->header_tools().show_smartphone_import_dialog();
    EXPECT_EQ(prompter.boxes.back(),
              "Importa file smartphone | modulo 'smartphone' non disponibile in questa build");
    bare->stop_client_worker(0);
}

} // namespace
} // namespace qv::shell
