#include <memory>
#include <string>
#include <vector>

#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "gui/shell/modal_script.h"
#include "gui/shell/shell_fixture.h"
#include "shell/channel_controls.h"
#include "shell/header_ports.h"
#include "shell/login/login_flow.h"
#include "shell/main_window_header.h"

namespace qv::shell {
namespace {

using test::ModalScript;

class FakeScanner final : public ChannelScanner
{
public:
    void start() override { running = true; }

    bool isRunning() const override { return running; }

    bool paused() const override { return m_paused; }

    void request_pause() override { m_paused = true; }

    void request_resume() override { m_paused = false; }

    void request_stop() override { stop_requested = true; }

    void cancel() { Q_EMIT scan_cancelled(QStringLiteral("annullata")); }

    bool running = false;
    bool stop_requested = false;

private:
    bool m_paused = false;
};

class FakeScanPort final : public ChannelScanPort
{
public:
    Result<void> available() override { return ok_result(); }

    Result<std::unique_ptr<ChannelScanner>> make_scanner(const ScanRequest& request) override
    {
        requests.push_back(request);
        auto scanner = std::make_unique<FakeScanner>();
        last = scanner.get();
        return std::unique_ptr<ChannelScanner>(std::move(scanner));
    }

    std::vector<ScanRequest> requests;
    FakeScanner* last = nullptr;
};

class FakePicker final : public FolderPickerPort
{
public:
    Result<std::optional<std::string>> pick_destination_folder(QWidget*, const QString&) override
    {
        return std::optional<std::string>("0000000000");
    }
};

class ChannelControlsTest : public test::ShellTest
{
protected:
    ChannelControlsTest()
    {
        MainWindowServices s = services();
        s.ports.channel_scan = scan;
        s.ports.folder_picker = std::make_shared<FakePicker>();
        window = std::make_unique<MainWindow>(std::move(s));
        window->set_client_worker(std::make_unique<test::FakeAccountWorker>(
            calls, false, std::make_shared<std::atomic<bool>>(false)));
        header = window->header();
        controls = &window->channel_controls();
        QComboBox* combo = header->combo_channels();
        combo->addItem(QStringLiteral("Messaggi salvati"), QVariant::fromValue<qlonglong>(777));
        combo->addItem(QStringLiteral("Film"), QVariant::fromValue<qlonglong>(12345));
    }

    ~ChannelControlsTest() override { window->stop_client_worker(0); }

    /// Starts a fast scan of the combo's selection through the mode dialog.
    void start_scan()
    {
        ModalScript script({test::click("scanFastButton")});
        controls->scan_channel();
        EXPECT_EQ(script.seen(), std::vector<std::string>{"ScanModeDialog"});
    }

    std::shared_ptr<FakeScanPort> scan = std::make_shared<FakeScanPort>();
    std::unique_ptr<MainWindow> window;
    MainWindowHeader* header = nullptr;
    ChannelControls* controls = nullptr;
};

TEST_F(ChannelControlsTest, TheSelectionDecidesTheChannel)
{
    struct Case
    {
        int index;
        const char* field;
        const char* reference;
    };

    const Case cases[] = {
        {1, "", "me"},
        {2, "", "-10012345"},
        {0, "@mychannel", "@mychannel"},
        {0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        header->combo_channels()->setCurrentIndex(c.index);
        if (c.index == 1) {
            EXPECT_EQ(header->edit_channel()->text(), "-100777")
                << "the field shows the id, the scan uses me";
        }
        header->edit_channel()->setText(QString::fromUtf8(c.field));
        EXPECT_EQ(controls->selected_channel_reference(), c.reference);
    }
    controls->scan_channel();
    EXPECT_EQ(prompter.boxes.back(), "Attenzione | Inserisci un canale valido");
    EXPECT_TRUE(scan->requests.empty());

    header->combo_channels()->setCurrentIndex(1);
    start_scan();
    ASSERT_EQ(scan->requests.size(), 1u);
    EXPECT_EQ(scan->requests[0].channel, "me");
    EXPECT_FALSE(scan->requests[0].accurate);
    EXPECT_EQ(scan->requests[0].destination_folder, "0000000000");
}

TEST_F(ChannelControlsTest, StatesSetEveryControl)
{
    struct Case
    {
        const char* name;
        std::function<void()> enter;
        bool combo_and_scan, smartphone_enabled, scan_bar, finalize_bar, pause_and_stop;
        const char* pause_text;
    };

    const Case cases[] = {
        {"idle", [&] { controls->set_scan_ui_running(false); }, true, true, false, false, false, "Pausa"},
        {"scanning", [&] { controls->set_scan_ui_running(true); }, false, false, true, false, true, "Pausa"},
        {"paused",
         [&] { controls->set_scan_ui_running(true, true); },
         false,
         false,
         true,
         false,
         true,
         "Riprendi"},
        {"finalising",
         [&] { controls->set_scan_finalize_ui(true, 140, QStringLiteral("Indici")); },
         false,
         false,
         false,
         true,
         false,
         nullptr},
    };
    header->set_authenticated_controls_enabled(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.enter();
        EXPECT_EQ(!header->combo_channels()->isHidden(), c.combo_and_scan);
        EXPECT_EQ(!header->scan_button()->isHidden(), c.combo_and_scan);
        EXPECT_EQ(header->smartphone_button()->isEnabled(), c.smartphone_enabled);
        EXPECT_EQ(!header->scan_progress_bar()->isHidden(), c.scan_bar);
        EXPECT_EQ(!header->finalize_progress_bar()->isHidden(), c.finalize_bar);
        EXPECT_EQ(!header->scan_pause_button()->isHidden(), c.pause_and_stop);
        EXPECT_EQ(!header->scan_stop_button()->isHidden(), c.pause_and_stop);
        if (c.pause_text != nullptr) {
            EXPECT_EQ(header->scan_pause_button()->text(), c.pause_text);
        }
    }
    EXPECT_EQ(header->finalize_progress_bar()->value(), 100);
    EXPECT_EQ(header->finalize_progress_bar()->format(), "Indici 100%");
}

TEST_F(ChannelControlsTest, ProgressStopAndASingleScan)
{
    header->combo_channels()->setCurrentIndex(2);
    start_scan();
    ASSERT_NE(scan->last, nullptr);
    FakeScanner* scanner = scan->last;

    controls->on_progress_update(0, 0);
    EXPECT_EQ(header->scan_progress_bar()->format(), "Scansione canale... 0/1 (%p%)");
    EXPECT_EQ(controls->scan_state(), ScanState::scanning);
    controls->on_progress_update(9, 5);
    EXPECT_EQ(header->scan_progress_bar()->format(), "Scansione canale... 5/5 (%p%)");
    EXPECT_EQ(controls->scan_state(), ScanState::finalising);
    controls->on_progress_update(1, 5);
    EXPECT_EQ(controls->scan_state(), ScanState::scanning) << "a reading report brings the scan bar back";

    // A second request, also after an error of the account worker during the scan, is refused.
    LoginFlowServices login;
    login.prompter = &prompter;
    LoginFlow flow(std::move(login));
    flow.attach(window.get());
    flow.on_error(QStringLiteral("[ConnectionError] rete assente"));
    controls->scan_channel();
    EXPECT_EQ(prompter.boxes.back(), "Scansione canale | C'è già una scansione canale in corso.");
    EXPECT_EQ(scan->requests.size(), 1u);
    EXPECT_EQ(controls->scanner(), scanner);

    controls->stop_scan_channel();
    EXPECT_TRUE(scanner->stop_requested);
    EXPECT_FALSE(header->scan_pause_button()->isEnabled());
    EXPECT_FALSE(header->scan_stop_button()->isEnabled());
    EXPECT_EQ(header->scan_progress_bar()->format(), "Annullamento scansione...");
    scanner->cancel();
    EXPECT_TRUE(header->scan_pause_button()->isEnabled());
    EXPECT_TRUE(header->scan_stop_button()->isEnabled());
    EXPECT_EQ(controls->scan_state(), ScanState::idle);
    EXPECT_EQ(controls->scanner(), nullptr);

    // The scanner's own error ends its scan: a new one may start.
    start_scan();
    ASSERT_EQ(scan->requests.size(), 2u);
    Q_EMIT scan->last->error(QStringLiteral("Canale non trovato"));
    EXPECT_EQ(prompter.boxes.back(), "Errore | Canale non trovato");
    EXPECT_EQ(controls->scanner(), nullptr);
    EXPECT_EQ(controls->scan_state(), ScanState::idle);
}

TEST_F(ChannelControlsTest, TheStatusLineKnowsTheChannelAndItsLastCompletedScan)
{
    header->combo_channels()->setCurrentIndex(2);
    EXPECT_EQ(controls->selected_channel_title(), header->combo_channels()->itemText(2).trimmed());
    EXPECT_EQ(controls->last_scan_text(), "") << "no scan yet";

    start_scan();
    ASSERT_NE(scan->last, nullptr);
    scan->last->cancel();
    EXPECT_EQ(controls->last_scan_text(), "") << "a cancelled scan is no scan";

    start_scan();
    Q_EMIT scan->last->scan_completed(QStringLiteral("-10012345"));
    const QString at = controls->last_scan_text();
    EXPECT_TRUE(QDateTime::fromString(at, QStringLiteral("dd/MM/yyyy HH:mm")).isValid()) << at.toStdString();

    header->combo_channels()->setCurrentIndex(1);
    EXPECT_EQ(controls->last_scan_text(), "") << "another channel has its own";
    header->combo_channels()->setCurrentIndex(0);
    header->edit_channel()->setText(QStringLiteral(" @mychannel "));
    EXPECT_EQ(controls->selected_channel_title(), "@mychannel") << "a typed reference names itself";
    header->combo_channels()->setCurrentIndex(2);
    EXPECT_EQ(controls->last_scan_text(), at);
}

TEST_F(ChannelControlsTest, WithoutAScannerTheScanSaysSoAndStaysIdle)
{
    MainWindowServices s = services(); // no channel scanner in this build
    MainWindow bare(std::move(s));
    bare.header()->edit_channel()->setText(QStringLiteral("@chan"));
    ModalScript script; // nothing more is asked
    bare.channel_controls().scan_channel();
    EXPECT_TRUE(script.seen().empty());
    EXPECT_EQ(prompter.boxes.back(), "Errore | modulo 'channels' non disponibile in questa build");
    EXPECT_EQ(bare.channel_controls().scan_state(), ScanState::idle);
}

} // namespace
} // namespace qv::shell
