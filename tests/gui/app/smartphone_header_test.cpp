// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include "app/window_services.h"
#include "base/loop.h"
#include "gui/shell/modal_script.h"
#include "mtproto/client.h"
#include "pages/smartphone/dashboard_format.h"
#include "pages/smartphone/import_page.h"
#include "shell/account_worker.h"
#include "shell/channel_controls.h"
#include "shell/header_ports.h"
#include "shell/header_tools.h"
#include "shell/login/login_flow.h"
#include "shell/main_window.h"
#include "shell/main_window_header.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "support/fake_prompter.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
namespace sp = pages::smartphone;

// The fixture creates the user, looks up its id and logs in with this same string, so the three
// always mean one account.
constexpr const char* kPhone = "+390000000001";

/// The account signed in on a loop of its own over the simulated Telegram.
class SimAccount final : public shell::AccountWorker
{
public:
    // The loop has to run before anything is submitted to it. submit() blocks for up to 10
    // seconds, so the client is connected once the constructor returns, or a test failure has been
    // recorded.
    explicit SimAccount(qv::test::SimTelegram& sim, const std::string& session)
        : m_loop(std::make_shared<Loop>("sim-account"))
    {
        m_loop->start();
        m_client = sim.factory()->user_client(m_loop->executor(), session, sim.options());
        // The client is passed as a parameter and not captured. A coroutine keeps its parameters
        // in its own frame, while captures live in the lambda object, which would be gone if the
        // coroutine outlasted this constructor.
        auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
            co_await c->connect();
            (void)co_await c->get_me();
        };
        EXPECT_TRUE(m_loop->submit(connect(m_client), 10s).ok());
    }

    // The loop is stopped before the members go, so nothing runs on it while the client is
    // released. The client is declared after the loop and therefore destroyed first.
    ~SimAccount() override { m_loop->stop(); }

    // Only the flag changes. Loop and client stay usable until the destructor, so work already
    // submitted can still finish or be cancelled.
    void stop() override { m_running = false; }

    // There is no thread of its own to wait for, so this reports the end at once and a shutdown is
    // not held up.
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

/// A channel scan that runs until the test ends it.
class HeldScanner final : public shell::ChannelScanner
{
public:
    // Starting only raises the flag. No work is done and nothing finishes by itself, which gives a
    // test a scan that is reliably still in progress.
    void start() override { running = true; }

    bool isRunning() const override { return running; }

    bool paused() const override { return false; }

    void request_pause() override {}

    void request_resume() override {}

    void request_stop() override
    {
        // The flag falls before the signal goes out, so a directly connected slot that asks
        // isRunning() already gets false.
        running = false;
        Q_EMIT scan_cancelled(QStringLiteral("annullata"));
    }

    bool running = false;
};

class HeldScans final : public shell::ChannelScanPort
{
public:
    Result<void> available() override { return ok_result(); }

    // The request is ignored and each call makes a new scanner, owned by the caller.
    Result<std::unique_ptr<shell::ChannelScanner>> make_scanner(const shell::ScanRequest&) override
    {
        // The conversion to the base pointer is spelled out so that the Result is built from
        // exactly its value type.
        return std::unique_ptr<shell::ChannelScanner>(std::make_unique<HeldScanner>());
    }
};

class RootPicker final : public shell::FolderPickerPort
{
public:
    // Answers at once without a dialog, which would block the test. An optional with a value means
    // a folder was chosen.
    Result<std::optional<std::string>> pick_destination_folder(QWidget*, const QString&) override
    {
        return std::optional<std::string>("0000000000");
    }
};

/// The product's window with the account signed in and three phone backups in its Saved Messages.
class SmartphoneHeaderGui : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // setPath() affects only QSettings objects created after it, so it comes before the first
        // one. It keeps the onboarding flag written next out of the user's own settings where the
        // native format is file based.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings_dir.path());
        QSettings(QStringLiteral("Quiverly"), QStringLiteral("Quiverly"))
            .setValue(QLatin1String(sp::kOnboardingKey), true);
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
        ASSERT_TRUE(storage::settings::save_config({{"SERVER_AUTO_START_DELAY_MS", 120000}}));
        // The index tables have to exist before the window opens the same database file.
        ASSERT_TRUE(storage::index::create_tables(m_root / "database.db").ok());

        qv::test::SimTelegramBuilder builder;
        builder.user(kPhone, "Owner");
        m_sim = builder.build();
        const auto owner = m_sim->admin().account_id(kPhone).value();
        // This login serves twice: it posts to the account's own Saved Messages below, and its
        // session string later signs in the window's worker. Both are thus the same user, and the
        // import finds these messages.
        auto poster = m_sim->login(kPhone);
        const auto self = m_sim->run(poster->get_input_peer(mtproto::Self{}));
        // The contents differ ("bytes 1" to "bytes 3") but the device id in the captions is the
        // same. The import should therefore count three files and a single phone.
        for (int n = 1; n <= 3; ++n) {
            const auto blob = m_sim->server().store().put_blob_bytes("bytes " + std::to_string(n));
            const mtproto::sim::DocumentSpec document{
                *blob, "IMG_" + std::to_string(n) + ".jpg", {}, false, {}};
            const std::string caption =
                "Quiverly-Media: 1\nDevice ID: pixel-8\nDevice Name: Pixel 8\nfileName: IMG_" +
                std::to_string(n) + ".jpg";
            (void)m_sim->server().send_document(
                mtproto::sim::Caller::as(owner), self, document, {caption, {}});
        }

        auto flow = std::make_shared<shell::LoginFlow>(shell::LoginFlowServices{});
        shell::MainWindowServices services = window_services(m_sim->factory(), flow);
        services.db_path = m_root / "database.db";
        services.close_log_on_shutdown = false;
        services.prompter = &m_prompter;
        // The ports are replaced after window_services() has filled them and before the services
        // are moved into the window. Later changes to this object would not reach it.
        services.ports.channel_scan = std::make_shared<HeldScans>();
        services.ports.folder_picker = std::make_shared<RootPicker>();
        m_window = std::make_unique<shell::MainWindow>(std::move(services));
        flow->attach(m_window.get());
        m_window->resize(1280, 900);
        m_window->show();
        // The worker has to be in place before finish_connected_startup(), which continues the
        // startup as if the login had just succeeded.
        m_window->set_client_worker(std::make_unique<SimAccount>(*m_sim, poster->session_string()));
        m_window->finish_connected_startup();
        // Appended last, so a test can select this channel as the final entry of the box.
        m_window->header()->combo_channels()->addItem(QStringLiteral("Messaggi salvati"),
                                                      QVariant::fromValue<qlonglong>(777));
    }

    void TearDown() override
    {
        // The window is null when a test has already destroyed it, or when SetUp failed before
        // building it; TearDown runs in both cases.
        if (m_window)
            m_window->shut_down();
        m_window.reset();
        // The account worker goes by deleteLater, and its loop with it: before the simulated Telegram.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Returns null when the click opened no page, so callers check the result. Message boxes
    // recorded up to that point are reported as failures, because a refusal would otherwise only
    // show as a missing page.
    sp::SmartphoneImportDialog* open_page()
    {
        QPushButton* button = m_window->header()->smartphone_button();
        EXPECT_TRUE(button->isVisible() && button->isEnabled()) << button->isVisible() << button->isEnabled();
        QTest::mouseClick(button, Qt::LeftButton);
        for (const auto& box : m_prompter.boxes)
            ADD_FAILURE() << box;
        auto* page = m_window->tab_widget()->findChild<sp::SmartphoneImportDialog*>();
        return page;
    }

    /// Whether the File Manager's folder views show a folder of this name.
    bool file_manager_shows(const QString& name) const
    {
        QWidget* fm = m_window->page("file_manager_tab");
        if (fm == nullptr)
            return false;
        for (auto* view : fm->findChildren<QAbstractItemView*>()) {
            QAbstractItemModel* model = view->model();
            if (model == nullptr)
                continue;
            // Walks the model depth first with an explicit stack, starting from the invalid index
            // that stands for the root. Only column 0 is read.
            std::vector<QModelIndex> todo{QModelIndex()};
            while (!todo.empty()) {
                const QModelIndex parent = todo.back();
                todo.pop_back();
                for (int r = 0; r < model->rowCount(parent); ++r) {
                    const QModelIndex at = model->index(r, 0, parent);
                    // A partial match is enough, so a folder label may carry more than the name.
                    if (at.data().toString().contains(name))
                        return true;
                    seen.push_back(at.data().toString().toStdString());
                    todo.push_back(at);
                }
            }
        }
        return false;
    }

    // Texts passed on the way, kept for the failure message. It is mutable because the search is
    // const, and it grows with every poll, so entries repeat.
    mutable std::vector<std::string> seen;

    std::string activity(sp::SmartphoneImportDialog& page) const
    {
        std::string out;
        for (int i = 0; i < page.activity_list()->count(); ++i)
            out += page.activity_list()->item(i)->text().toStdString() + "\n";
        return out;
    }

    // The simulated Telegram is declared before the window, so it is destroyed after it. TearDown
    // normally empties m_window earlier still.
    QTemporaryDir m_settings_dir;
    qv::test::TempDataRoot m_root;
    qv::test::ScopedEnv m_session_delay{"QUIVERLY_SESSION_LOAD_DELAY_MS", "30000"};
    qv::test::ScopedEnv m_maintenance_delay{"QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "180000"};
    std::unique_ptr<qv::test::SimTelegram> m_sim;
    qv::test::FakePrompter m_prompter;
    std::unique_ptr<shell::MainWindow> m_window;
};

TEST_F(SmartphoneHeaderGui, TheHeaderButtonOpensThePageAndImportNowFillsTheFileManager)
{
    ASSERT_TRUE(qv::test::wait_until([&] { return m_window->page("file_manager_tab") != nullptr; }));

    sp::SmartphoneImportDialog* page = open_page();
    ASSERT_NE(page, nullptr) << (m_prompter.boxes.empty() ? "" : m_prompter.boxes.back());
    QTabWidget& stack = *m_window->tab_widget();
    EXPECT_EQ(stack.tabText(stack.currentIndex()).toStdString(), "Backup smartphone");
    EXPECT_TRUE(page->isVisible());
    EXPECT_FALSE(page->onboarding_shown());

    // Seeing the root folder first proves that the tree is loaded. Only then does the missing
    // "Pixel 8" mean that nothing was imported yet.
    ASSERT_TRUE(qv::test::wait_until([&] { return file_manager_shows(QStringLiteral("Cartella Radice")); }));
    EXPECT_FALSE(file_manager_shows(QStringLiteral("Pixel 8")));
    QTest::mouseClick(page->import_button(), Qt::LeftButton);
    // Checked right after the click without a wait, so the import has to be marked as running
    // before the click handler returns.
    EXPECT_TRUE(m_window->header()->smartphone_button()->toolTip().endsWith(
        QStringLiteral("Controllo smartphone in corso: apri per avanzamento e annullamento")));
    EXPECT_FALSE(m_window->header()->scan_button()->isEnabled());
    // A channel scan asked now is refused.
    m_window->channel_controls().scan_channel();
    ASSERT_FALSE(m_prompter.boxes.empty());
    EXPECT_EQ(m_prompter.boxes.back(),
              "Scansione canale | È già in corso un controllo dei backup smartphone nei Messaggi salvati.");

    ASSERT_TRUE(qv::test::wait_until(
        [&] { return page->state_label()->text() == QStringLiteral("Controllo completato"); }, 60000))
        << activity(*page);
    EXPECT_NE(activity(*page).find("importati su"), std::string::npos) << activity(*page);
    ASSERT_TRUE(qv::test::wait_until([&] { return page->device_cards().size() == 1; }));
    // Three backups with one device id make one phone here, while the second statistic below
    // counts the 3 files.
    EXPECT_EQ(page->stat_value(0)->text().toStdString(), "1");
    EXPECT_TRUE(m_window->header()->scan_button()->isEnabled());
    EXPECT_TRUE(m_window->header()->smartphone_button()->toolTip().endsWith(QStringLiteral(
        "Controlla e importa i backup Quiverly Media dai Messaggi salvati dell'account principale")));
    EXPECT_TRUE(qv::test::wait_until([&] { return page->stat_value(1)->text() == QStringLiteral("3"); }))
        << page->stat_value(1)->text().toStdString();

    // The File Manager reloaded its tree: the phone's folder is there.
    EXPECT_TRUE(qv::test::wait_until([&] { return file_manager_shows(QStringLiteral("Pixel 8")); }))
        << ::testing::PrintToString(seen);
}

TEST_F(SmartphoneHeaderGui, AnImportAskedDuringAChannelScanIsRefusedWithItsLine)
{
    sp::SmartphoneImportDialog* page = open_page();
    ASSERT_NE(page, nullptr);
    QComboBox* channels = m_window->header()->combo_channels();
    channels->setCurrentIndex(channels->count() - 1);
    // The script has to exist before scan_channel(), which opens a modal dialog and would
    // otherwise block with nobody to press its button.
    qv::shell::test::ModalScript script({qv::shell::test::click("scanFastButton")});
    m_window->channel_controls().scan_channel();
    for (const auto& box : m_prompter.boxes)
        ADD_FAILURE() << box;
    // The held scanner never finishes on its own, so the scan is certain to be running when the
    // import is asked for.
    ASSERT_TRUE(m_window->channel_controls().channel_scan_is_running());
    QTest::mouseClick(page->import_button(), Qt::LeftButton);
    EXPECT_NE(activity(*page).find("Completa o interrompi prima la scansione canale già in corso."),
              std::string::npos)
        << activity(*page);
    EXPECT_EQ(page->state_label()->text().toStdString(), "Nessuna scansione attiva");
    // Ends the held scan so that the window is not shut down with a scan still running.
    m_window->channel_controls().stop_scan_channel();
}

TEST_F(SmartphoneHeaderGui, TheWindowClosesDuringAnImport)
{
    sp::SmartphoneImportDialog* page = open_page();
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(page->import_button(), Qt::LeftButton);
    // These two checks prove that an import is really under way; without them the test could pass
    // by closing an idle window.
    ASSERT_FALSE(page->import_button()->isEnabled());
    ASSERT_TRUE(m_window->header_tools().smartphone_import_busy());
    m_window->shut_down();
    EXPECT_FALSE(m_window->header_tools().smartphone_import_busy()) << "no coordinator is left";
    // The window is destroyed and its deferred deletions are run inside the test body, so that a
    // late callback would show up here. TearDown then finds a null window and skips the shutdown.
    m_window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    SUCCEED() << "the import was asked to stop and nothing waited for it";
}

} // namespace
} // namespace qv::app
