// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "base/loop.h"
#include "pages/uploads/upload_folder_dialog.h"
#include "pages/uploads/upload_tab.h"
#include "pages/uploads/upload_worker.h"
#include "storage/index/index_db.h"
#include "storage/index/upload_schema.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "transfers/upload/main_lane.h"
#include "transfers/upload/upload_run_kit.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::pages::uploads {
namespace {

namespace fs = std::filesystem;
namespace idx = storage::index;
namespace up = transfers::upload;
using namespace std::chrono_literals;
using qv::test::wait_until;

// SetUp uses this one number to register the user, to own the channel and to log in, so the
// session belongs to the channel's owner.
constexpr const char* kOwner = "+390000000001";

/// The account's real lane, counting the files handed to it: once one is, that file is in flight.
class CountingLane final : public up::UploadLane
{
public:
    // Takes over the real lane but keeps just a reference to the counter, which must outlive the
    // lane. In these tests it is a member of the fixture.
    CountingLane(std::unique_ptr<up::UploadLane> lane, std::atomic<int>& handed)
        : m_lane(std::move(lane))
        , m_handed(handed)
    {}
    void start() override { m_lane->start(); }
    bool is_alive() const override { return m_lane->is_alive(); }
    bool is_cancelled() const override { return m_lane->is_cancelled(); }
    void enqueue(up::UploadJob job) override
    {
        // The job goes to the real lane before the count rises. A test that reads 1 therefore
        // knows the lane already has the file, not that it is about to get it.
        m_lane->enqueue(std::move(job));
        ++m_handed;
    }
    void cancel(bool disconnect, std::exception_ptr reason) override { m_lane->cancel(disconnect, reason); }
    bool join(std::chrono::milliseconds timeout) override { return m_lane->join(timeout); }
    void pause() override { m_lane->pause(); }
    void resume() override { m_lane->resume(); }

private:
    std::unique_ptr<up::UploadLane> m_lane;
    std::atomic<int>& m_handed;
};

/// The product's kit on the simulator: the account's lane only, no clock check on the network.
class KitParts final : public UploadRunParts
{
public:
    KitParts(up::UploadKitOptions options, up::UploadAccount account, const std::string& channel, std::atomic<int>& handed)
        : m_kit(std::move(options), std::move(account), channel)
        , m_services(m_kit.services())
    {
        // The init capture copies the real factory before the assignment replaces it. A lambda
        // that read m_services.main_lane when called would find itself there and recurse without
        // end.
        m_services.main_lane = [real = m_services.main_lane, &handed](const up::LaneSetup& setup) {
            return std::make_unique<CountingLane>(real(setup), handed);
        };
    }
    const up::UploadRunServices& services() const override { return m_services; }
    void close(bool last_run) override { m_kit.close(last_run); }

private:
    // Declared before m_services, which is initialised from m_kit.services(). Members are built in
    // declaration order, so swapping the two would read a kit that does not exist yet.
    up::UploadRunKit m_kit;
    up::UploadRunServices m_services;
};

template <class T> T* child(const QWidget& parent, const char* name)
{
    // EXPECT instead of ASSERT, because the function returns a value and a fatal assertion needs a
    // void one. A missing widget is reported by name and the caller gets null.
    auto* found = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

/// A channel on the simulated account (1 MiB file limit: files above 512 KiB go in parts), the account on
/// a loop of its own, a watched folder and a temporary database.db.
class UploadPageGui : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").channel(kOwner, "Film");
        sim = builder.build();
        channel = builder.channels().front();
        mtproto::sim::UploadLimits limits;
        // Two parts make the 1 MiB limit, so one part counts as 512 KiB here. The small limit lets
        // a file of a few MiB exercise splitting.
        limits.max_parts_free = 2;
        limits.max_parts_premium = 4;
        ASSERT_TRUE(sim->admin().set_upload_limits(limits).ok());
        session = sim->login(kOwner)->session_string();
        ASSERT_TRUE(idx::create_tables(db).ok());
        ASSERT_TRUE(idx::ensure_upload_schema(db).ok());
        fs::create_directories(watched);
        loop->start();
        client = sim->factory()->user_client(loop->executor(), session, sim->options());
        // The client comes in as a parameter, not a capture. A coroutine copies its parameters
        // into its frame, so the client stays alive across each co_await, while a capture would
        // live in the lambda object.
        auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
            co_await c->connect();
            (void)co_await c->get_dialogs();
        };
        // The loop has to be running before this, since the connection is made on it. The 10 s
        // limit turns a hung connection into a failed setup.
        ASSERT_TRUE(loop->submit(connect(client), 10s).ok());
    }

    void TearDown() override
    {
        // The page goes first because its worker may still be using the loop and the client. The
        // loop stops next, so that nothing runs on it when the client is released. The logout test
        // has already stopped the loop by then, so stop() is called a second time there.
        page.reset();
        loop->stop();
        client.reset();
    }

    void file(const std::string& name, std::size_t size)
    {
        // Each call passes a new seed, 1 for the first file and 2 for the next. The temporary
        // stream closes at the end of the statement, so the bytes are written out before the page
        // can scan the folder.
        std::ofstream(watched / name, std::ios::binary) << qv::test::pattern_bytes(size, ++seed);
    }

    // Builds the page on the simulated account and returns once it has loaded. The service lambdas
    // capture the fixture, so the page must not outlive it. The assertion leaves just this helper:
    // the calling test goes on after a failure.
    void open_page()
    {
        UploadPageServices services;
        services.db_path = db;
        services.prompter = &prompter;
        services.current_account = [this] { return std::optional<ui::CurrentAccount>({client, loop}); };
        // Called when a run is built, so each run gets a kit of its own. The kit receives the loop
        // as a raw pointer, which the fixture's shared_ptr keeps valid, and shares the fixture's
        // counter through handed.
        services.run_parts = [this](const ui::CurrentAccount& account, const up::UploadRunOptions& options) {
            up::UploadKitOptions kit;
            kit.factory = sim->factory();
            kit.data_root = root.path();
            kit.db_path = db;
            kit.tunables = &tunables;
            kit.clock_check_urls = std::vector<std::string>{};
            kit.bots = false;
            up::UploadAccount a{account.client, account.loop.get(), session, sim->options()};
            return std::make_unique<KitParts>(std::move(kit), std::move(a), options.channel_id, handed);
        };
        // Takes the place of the modal dialog and returns the record add_watched() has just
        // stored, so no window waits for a user. The arguments are ignored.
        services.edit_record = [this](QWidget*, const idx::UploadPathRecord&, const std::vector<identities::ChannelEntry>&) {
            return next_record;
        };
        // The longest the page may wait for its worker when it is destroyed. The test that resets
        // the page during a run depends on the worker ending within it.
        services.stop_bound = 10s;
        page = std::make_unique<UploadTab>(std::move(services));
        page->resize(1000, 800);
        ASSERT_TRUE(wait_until([&] { return loaded(); }));
    }

    // Looks the table up directly instead of through child(), which would record a failure at each
    // poll made before the table exists.
    bool loaded() const { return page->findChild<QTableWidget*>(QStringLiteral("folderTableWidget")) != nullptr; }

    /// Adds the watched folder through the page and selects its row.
    void add_watched(const fs::path& folder, bool bots = false)
    {
        idx::UploadPathRecord r;
        r.folder_path = folder.string();
        r.channel_id = channel;
        r.channel_name = "Film";
        r.bot_multi_upload = bots ? 1 : 0;
        r.fast_scan = 0;
        next_record = r;
        // Read before the click, so the wait below sees the new record even when other folders are
        // already listed.
        const auto before = page->records().size();
        click("addFolderButton");
        ASSERT_TRUE(wait_until([&] { return page->records().size() == before + 1; }));
        // The newest folder is shown first, so row 0 is the one just added. The start button works
        // on the selected row, so a run needs this selection.
        table()->selectRow(0);
    }

    void click(const char* name) { child<QPushButton>(*page, name)->click(); }
    QTableWidget* table() const { return page->findChild<QTableWidget*>(QStringLiteral("folderTableWidget")); }
    QString console() const { return child<QTextEdit>(*page, "uploadConsoleTextEdit")->toPlainText(); }
    QString counts() const { return child<QLabel>(*page, "uploadCountsLabel")->text(); }
    // Looks at the first record, which is enough because each test that starts a run adds a single
    // folder. Gives null while there is no record.
    UploadWorker* worker() const { return page->records().empty() ? nullptr : page->worker_of(page->records().front().id); }

    bool console_has(const QString& text) const { return console().contains(text); }

    /// Starts the selected folder's run and keeps its worker.
    UploadWorker* start()
    {
        // click() runs the button's slots before it returns, so the worker can be looked up on the
        // next line without waiting.
        click("startUploadButton");
        UploadWorker* w = worker();
        // The queued connection puts this increment behind the reports already posted to the GUI
        // thread, so ended > 0 means they were delivered. It also keeps the counter on the GUI
        // thread, and the page as context drops the connection when the page is destroyed.
        if (w != nullptr)
            QObject::connect(w, &QThread::finished, page.get(), [this] { ++ended; }, Qt::QueuedConnection);
        return w;
    }

    /// Starts the run and pauses it at once: its first file is handed to the account's lane and held there.
    UploadWorker* start_held()
    {
        UploadWorker* w = start();
        click("pauseUploadButton");
        // Waiting for the lane to have a file gives the tests a known state. A cancel sent earlier
        // could find nothing in flight and so have no file to name. Null means that no worker
        // started or that no file arrived in time.
        if (w == nullptr || !wait_until([&] { return handed.load() >= 1; }))
            return nullptr;
        return w;
    }

    /// Until the run's thread ended and every report it queued before reached the page.
    [[nodiscard]] bool wait_run_end()
    {
        const bool done = wait_until([&] { return ended > 0; }, 60000);
        // The wait can return as soon as ended changes. This pass delivers what is still queued,
        // so that the checks which follow read a settled page.
        QCoreApplication::processEvents();
        return done;
    }

    qv::test::TempDataRoot root;
    // The paths below are built from root, so root must stay declared above them. It is also
    // destroyed after them.
    fs::path db = root / "database.db";
    fs::path watched = root / "watched";
    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId channel = 0;
    std::string session;
    std::shared_ptr<Loop> loop = std::make_shared<Loop>("account");
    std::shared_ptr<mtproto::Client> client;
    // Built from the pairs given here. The kit receives a pointer to this object, so it must stay
    // alive as long as a run does.
    up::UploadTunables tunables = up::UploadTunables::from_env({{"QUIVERLY_UPLOAD_SPLIT_MARGIN_MIB", "1"},
                                                               {"QUIVERLY_UPLOAD_ADAPTIVE", "0"},
                                                               {"QUIVERLY_UPLOAD_SHA256_BACKGROUND", "0"}});
    qv::test::FakePrompter prompter;
    std::optional<idx::UploadPathRecord> next_record;
    std::unique_ptr<UploadTab> page;
    std::uint32_t seed = 0;
    // A plain int is enough because the queued slot changes it on the GUI thread, where the tests
    // also read it.
    int ended = 0;
    // Atomic because a lane's enqueue() raises it during the run while the GUI thread polls it.
    std::atomic<int> handed{0};
};

TEST_F(UploadPageGui, AnAddedFolderShowsFirstInTheTable)
{
    open_page();
    fs::create_directories(root / "older");
    add_watched(root / "older");
    add_watched(watched);
    ASSERT_EQ(table()->rowCount(), 2);
    EXPECT_EQ(table()->item(0, 0)->text().toStdString(), watched.string());
    EXPECT_EQ(table()->item(0, 1)->text(), QStringLiteral("Film"));
    EXPECT_EQ(table()->item(1, 0)->text().toStdString(), (root / "older").string());
}

TEST_F(UploadPageGui, TheDialogFillsEveryOptionOfTheRow)
{
    prompter.directories.push_back(QString::fromStdString(watched.string()));
    idx::UploadPathRecord fresh;
    UploadFolderDialog dialog(fresh, {{"Film", 1234}, {"Serie", 5678}}, prompter);
    child<QPushButton>(dialog, "browseFolderButton")->click();
    // Index 1 is the second channel passed in, Serie, which is why id 5678 is expected below.
    child<QComboBox>(dialog, "channelComboBox")->setCurrentIndex(1);
    child<QCheckBox>(dialog, "streamableCheckBox")->setChecked(false);
    child<QCheckBox>(dialog, "excludeModeCheckBox")->setChecked(false);
    child<QLineEdit>(dialog, "includeExtensionsLineEdit")->setText(QStringLiteral("mkv, mp4"));
    child<QLineEdit>(dialog, "forwardIdsLineEdit")->setText(QStringLiteral("111,222"));
    child<QCheckBox>(dialog, "tmdbRadarCheckBox")->setChecked(true);
    child<QCheckBox>(dialog, "deleteAfterUploadCheckBox")->setChecked(true);
    child<QSpinBox>(dialog, "botParallelLimitSpinBox")->setValue(5);
    child<QCheckBox>(dialog, "saveOnDbFilesCheckBox")->setChecked(true);
    child<QLineEdit>(dialog, "saveOnDbExtensionsLineEdit")->setText(QStringLiteral("srt"));
    const auto r = dialog.record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->folder_path, watched.string());
    EXPECT_EQ(r->channel_id, 5678);
    EXPECT_EQ(r->channel_name, "Serie");
    EXPECT_EQ(r->streamable, 0);
    // The test never touches this option, so the 1 is what the dialog gives for a fresh record.
    EXPECT_EQ(r->insert_path, 1);
    EXPECT_EQ(r->exclude_mode, 0);
    EXPECT_EQ(r->include_extensions, "mkv, mp4");
    EXPECT_EQ(r->forward_ids, "111,222");
    EXPECT_EQ(r->tmdb_radar, 1);
    EXPECT_EQ(r->delete_after_upload, 1);
    EXPECT_EQ(r->bot_parallel_limit, 5);
    EXPECT_EQ(r->save_on_db_files, 1);
    EXPECT_EQ(r->save_on_db_extensions, "srt");

    // A typed id is a channel too; text that is no id is refused.
    child<QComboBox>(dialog, "channelComboBox")->setEditText(QStringLiteral("-1009876"));
    // The typed id keeps its minus sign, and the record is read again because each call to
    // record() reflects the fields as they are now.
    ASSERT_TRUE(dialog.record());
    EXPECT_EQ(dialog.record()->channel_id, -1009876);
    child<QComboBox>(dialog, "channelComboBox")->setEditText(QStringLiteral("non un id"));
    EXPECT_FALSE(dialog.record());
}

TEST_F(UploadPageGui, StartUploadsThreeFilesWithCountsCaptionAndSummary)
{
    file("a.txt", 1000);
    file("b.txt", 2000);
    file("c.txt", 3000);
    open_page();
    add_watched(watched);
    ASSERT_NE(start(), nullptr);
    ASSERT_TRUE(wait_run_end()) << console().toStdString();
    EXPECT_EQ(counts(), QStringLiteral("Trovati: 3 · Caricati: 3 · scansione completata"));
    const QString text = console();
    EXPECT_TRUE(text.contains(QStringLiteral("📝 Caption:\nFileName: b.txt\nPath:\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("✅ Upload terminato: 3/3 file caricati · falliti 0 · saltati DB 0, filtro 0.")))
        << text.toStdString();
    // Each file is below the size at which splitting starts, so one sendMedia call per file is
    // expected.
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), 3);
    // The newest recorded file below the folder.
    ASSERT_TRUE(wait_until([&] {
        return child<QLabel>(*page, "lastUploadedLabel")->text().startsWith(
            QStringLiteral("Ultimo file caricato: %1/").arg(QString::fromStdString(watched.string())));
    }));
}

TEST_F(UploadPageGui, ASecondStartIsRefusedWhilePauseHoldsTheLaneAndResumeFinishes)
{
    file("a.txt", 1000);
    file("b.txt", 2000);
    file("c.txt", 3000);
    open_page();
    add_watched(watched);
    ASSERT_NE(start_held(), nullptr);
    ASSERT_TRUE(wait_until([&] { return console_has(QStringLiteral("⏸️ Upload in pausa")); }));
    // The walk goes on; the account's lane holds its first file at its next progress report.
    ASSERT_TRUE(wait_until([&] { return counts().startsWith(QStringLiteral("Trovati: 3")); }));
    // A call that must not happen cannot be waited for. The pause gives a lane that ignored the
    // hold time to send, which the next check would then show.
    QTest::qWait(300);
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), 0);

    // A second click, and a second page, find the running worker.
    UploadWorker* running = worker();
    ASSERT_NE(running, nullptr);
    click("startUploadButton");
    EXPECT_EQ(worker(), running);
    EXPECT_TRUE(console_has(QStringLiteral("⚠️ Upload già in corso per questa cartella: avvio rifiutato.")));
    {
        UploadPageServices second;
        second.db_path = db;
        second.prompter = &prompter;
        second.current_account = [this] { return std::optional<ui::CurrentAccount>({client, loop}); };
        // The second page must refuse before it builds anything, so reaching this factory is
        // itself a failure.
        second.run_parts = [](const ui::CurrentAccount&, const up::UploadRunOptions&) -> std::unique_ptr<UploadRunParts> {
            ADD_FAILURE() << "a second run was built";
            return nullptr;
        };
        UploadTab other(std::move(second));
        ASSERT_TRUE(wait_until([&] { return other.records().size() == 1; }));
        other.findChild<QTableWidget*>(QStringLiteral("folderTableWidget"))->selectRow(0);
        other.start_upload();
        EXPECT_FALSE(other.has_running_work());
        // Running workers are found by channel id, as text, and folder path, not by page. That is
        // how a page that never started the run still sees it. The second page is then destroyed,
        // and the first run must still finish its three files.
        EXPECT_EQ(UploadWorker::running_for(std::to_string(channel), watched.string()), running);
    }

    click("resumeUploadButton");
    ASSERT_TRUE(wait_run_end()) << console().toStdString();
    EXPECT_TRUE(console_has(QStringLiteral("▶️ Riprendo upload")));
    EXPECT_EQ(counts(), QStringLiteral("Trovati: 3 · Caricati: 3 · scansione completata"));
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), 3);
}

TEST_F(UploadPageGui, CancelEndsTheRunWithoutASummaryAndNamesTheFileInFlight)
{
    file("a.txt", 1000);
    file("b.txt", 2000);
    open_page();
    add_watched(watched);
    UploadWorker* running = start_held();
    ASSERT_NE(running, nullptr);
    QStringList canceled;
    // There is no context object, so the slot runs on the thread that emits. The adapter test
    // below checks that this is the GUI thread, so the plain list needs no lock.
    QObject::connect(running, &UploadWorker::upload_canceled, [&](const QString& name) { canceled << name; });
    click("cancelUploadButton");
    ASSERT_TRUE(wait_run_end()) << console().toStdString();
    ASSERT_EQ(canceled.size(), 1);
    // Either name is right, because the order in which a directory is walked is not fixed.
    EXPECT_TRUE(canceled.front() == QStringLiteral("a.txt") || canceled.front() == QStringLiteral("b.txt"))
        << canceled.front().toStdString();
    EXPECT_TRUE(console_has(QStringLiteral("🛑 Cancel richiesto: stop completo del worker")));
    EXPECT_FALSE(console_has(QStringLiteral("Upload terminato")));
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), 0);
}

TEST_F(UploadPageGui, ASplitFileShowsItsPartAndThePageDuringARun)
{
    // 2560 KiB is more than two parts of 1024 KiB can hold (2048), so a third is needed. The
    // labels therefore count to 3 and sendMedia is called three times, while the page still counts
    // one file.
    file("big.bin", 2560 * 1024); // three parts of at most 1 MiB
    open_page();
    add_watched(watched);
    UploadWorker* running = start();
    ASSERT_NE(running, nullptr);
    // The page's own slot ran first: its label is what the user sees for this report.
    QStringList shown;
    bool held = false;
    QObject::connect(running, &UploadWorker::progress_update, [&] {
        const QString now = child<QLabel>(*page, "currentFileLabel")->text();
        // Progress is reported many times per part, so a title is kept just when it differs from
        // the last one.
        if (shown.isEmpty() || shown.back() != now)
            shown << now;
        // held makes the pause happen once. Further reports for part 2 arrive after the resume,
        // and without the flag each would pause the run again.
        if (now == QStringLiteral("big.bin · parte 2/3") && !held) {
            held = true; // the page as it stands during the run, for the picture
            running->pause_upload();
        }
    });
    ASSERT_TRUE(wait_until([&] { return shown.contains(QStringLiteral("big.bin · parte 2/3")); }, 60000))
        << shown.join(QStringLiteral(" | ")).toStdString();
    ASSERT_TRUE(wait_until([&] { return console_has(QStringLiteral("⏸️ Upload in pausa")); }));
    qv::test::save_page_shot(*page, QStringLiteral("upload_page.png"), QSize(1000, 800));
    running->resume_upload();
    ASSERT_TRUE(wait_run_end()) << console().toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("big.bin · parte 3/3")));
    EXPECT_EQ(counts(), QStringLiteral("Trovati: 1 · Caricati: 1 · scansione completata"));
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), 3);
}

TEST_F(UploadPageGui, ThePageDestroyedDuringARunStopsItsWorkerWithinTheBound)
{
    file("a.txt", 1000);
    open_page();
    add_watched(watched);
    UploadWorker* running = start_held();
    ASSERT_NE(running, nullptr);
    bool destroyed = false;
    QObject::connect(running, &QObject::destroyed, [&] { destroyed = true; });
    // Blocks until the worker has ended or the 10 s bound has passed. The pointer in running must
    // not be used after this, so the checks below go by the flag and the registry.
    page.reset();
    // The holder destroys a thread only once it ended within the bound; one still running is released.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(UploadWorker::running_for(std::to_string(channel), watched.string()), nullptr);
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), 0);
}

TEST_F(UploadPageGui, ALogoutDuringARunEndsItsThreadWithALineSayingTheAccountDisconnected)
{
    file("a.txt", 1000);
    open_page();
    add_watched(watched);
    UploadWorker* running = start_held();
    ASSERT_NE(running, nullptr);
    // The account's loop stops with the file held in its lane: the run can never finish there.
    loop->stop();
    ASSERT_TRUE(wait_run_end()) << console().toStdString();
    EXPECT_TRUE(console_has(QStringLiteral("Account Telegram disconnesso: upload interrotto")))
        << console().toStdString();
    EXPECT_EQ(UploadWorker::running_for(std::to_string(channel), watched.string()), nullptr);
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), 0);
}

TEST_F(UploadPageGui, TheConsoleRedrawsProgressKeepsMarkupAndShowsACaptionAsOneBlock)
{
    open_page();
    auto* view = child<QTextEdit>(*page, "uploadConsoleTextEdit");
    page->append_console(QStringLiteral("📤 In coda: a <x>.txt"));
    // A leading carriage return marks a progress line, and the next one replaces it: 10% gives way
    // to 90%. The b.txt line follows a caption, not a progress line, so it is added and the a.txt
    // line stays.
    page->append_console(QStringLiteral("\r<b>a.txt</b> 10%"));
    page->append_console(QStringLiteral("\r<b>a.txt</b> 90%"));
    page->append_console(QStringLiteral("__QUIVERLY_CAPTION__\nFileName: a.txt\nPath: x"));
    page->append_console(QStringLiteral("\r<b>b.txt</b> 5%"));
    EXPECT_EQ(view->toPlainText(),
              QStringLiteral("📤 In coda: a <x>.txt\na.txt 90%\n📝 Caption:\nFileName: a.txt\nPath: x\nb.txt 5%"));
    // The text has six lines but four blocks: the queue line, a.txt, the caption with its three
    // lines, and b.txt. Redrawing a progress line must not split or remove part of a caption.
    EXPECT_EQ(view->document()->blockCount(), 4); // the caption's lines are one block
    EXPECT_TRUE(view->toHtml().contains(QStringLiteral("font-weight:600")));
}

TEST(UploadProgressTitle, AMultipartNameReadsAsItsBaseNameAndPart)
{
    const QString marker = QString::fromLatin1(up::MULTIPART_PROGRESS_MARKER);
    const QString sep = QString::fromLatin1(up::MULTIPART_PROGRESS_SEP);
    // Covers the three shapes a name can have. Without a marker it is shown unchanged. With
    // marker, index and total, the base name after the marker is used with "parte 2/3". With a
    // marker but no numbers, the text before the marker is shown.
    const struct
    {
        QString name;
        QString title;
    } cases[] = {
        {QStringLiteral("film.mkv"), QStringLiteral("film.mkv")},
        {QStringLiteral("film.mkv.001") + marker + QStringLiteral("film.mkv") + sep + QStringLiteral("2") + sep + QStringLiteral("3"),
         QStringLiteral("film.mkv · parte 2/3")},
        {QStringLiteral("film.mkv.001") + marker + QStringLiteral("film.mkv"), QStringLiteral("film.mkv.001")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_title(c.name), c.title) << c.name.toStdString();
}

/// Emits the seven signals as a run's threads do, one of them a lane's thread.
TEST(UploadWorkerAdapter, TheSevenSignalsArriveOnTheGuiThreadInTheOrderOneThreadEmittedThem)
{
    up::UploadRunOptions options;
    options.folder = "/tmp/not-run";
    options.channel_id = "1";
    // The worker is never started, so it needs no run parts. The test drives its sink directly.
    UploadWorker worker(options, nullptr, {});
    QStringList got;
    bool all_on_gui = true;
    auto record = [&](const QString& what) {
        all_on_gui = all_on_gui && QThread::currentThread() == qApp->thread();
        got << what;
    };
    QObject::connect(&worker, &UploadWorker::log_update, [&](const QString& l) { record(QStringLiteral("log ") + l); });
    QObject::connect(&worker, &UploadWorker::progress_update, [&](const QString& n, const QVariant& s, const QVariant& t) {
        // 5000000000 does not fit in 32 bits, so the numbers and the type name together show that
        // sizes cross the threads as 64-bit values.
        record(QStringLiteral("progress %1 %2/%3 %4").arg(n).arg(s.toLongLong()).arg(t.toLongLong()).arg(QString::fromLatin1(s.typeName())));
    });
    QObject::connect(&worker, &UploadWorker::counts_update, [&](int f, int u, bool c) {
        record(QStringLiteral("counts %1 %2 %3").arg(f).arg(u).arg(c));
    });
    QObject::connect(&worker, &UploadWorker::file_uploaded, [&](const QString& n) { record(QStringLiteral("uploaded ") + n); });
    QObject::connect(&worker, &UploadWorker::no_files_to_upload, [&] { record(QStringLiteral("none")); });
    QObject::connect(&worker, &UploadWorker::error_occurred, [&](const QString& e) { record(QStringLiteral("error ") + e); });
    QObject::connect(&worker, &UploadWorker::upload_canceled, [&](const QString& n) { record(QStringLiteral("canceled ") + n); });

    // Fixes the order between the two threads. The run thread logs "uno" and sets 1, the lane
    // reports progress and sets 2, and then the run thread goes on. Without it the progress line
    // could land anywhere in the list.
    std::atomic<int> step{0};
    std::thread lane([&] {
        while (step.load() != 1)
            std::this_thread::yield();
        worker.sink().progress_update("a.bin", 5000000000, 6000000000);
        step.store(2);
    });
    std::thread run([&] {
        auto& sink = worker.sink();
        sink.log_update("uno");
        step.store(1);
        while (step.load() != 2)
            std::this_thread::yield();
        sink.log_update("due");
        sink.log_update("Got difference for channel 5 with 3 updates"); // the client's noise stays out
        sink.counts_update(1, 1, true);
        sink.file_uploaded("a.bin");
        sink.no_files_to_upload();
        sink.error_occurred("❌ Fatal: x");
        sink.upload_canceled("a.bin");
    });
    // Joining before the event loop runs is possible because the sink queues its reports and does
    // not wait for the GUI thread to take them.
    lane.join();
    run.join();
    ASSERT_TRUE(wait_until([&] { return got.size() >= 8; }));
    // Nine calls were made and eight reports are expected. The extra 50 ms lets a ninth arrive, if
    // the filtered line got through, before the lists are compared.
    QTest::qWait(50);
    EXPECT_EQ(got,
              (QStringList{QStringLiteral("log uno"),
                           QStringLiteral("progress a.bin 5000000000/6000000000 qlonglong"),
                           QStringLiteral("log due"),
                           QStringLiteral("counts 1 1 1"),
                           QStringLiteral("uploaded a.bin"),
                           QStringLiteral("none"),
                           QStringLiteral("error ❌ Fatal: x"),
                           QStringLiteral("canceled a.bin")}));
    EXPECT_TRUE(all_on_gui);
}

/// The probe process of the test below: reports emitted while the application closes reach no slot.
TEST(UploadWorkerAdapter, ASignalEmittedAfterClosingDownReachesNoSlot)
{
    QProcess probe;
    // The probe's error output goes straight to this process's own, so standard output holds just
    // the result line that is compared below.
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs this same executable again. main() looks for the flag in argv[1], so it must stay the
    // first argument.
    probe.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--upload-closing-probe")});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QString out = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    EXPECT_EQ(probe.exitCode(), 0);
    // The 1 is "prima", delivered before the close, and proves the slot was connected. "in coda",
    // queued earlier, and "tardi", emitted during the close, would each have raised the second
    // number.
    EXPECT_EQ(out, QStringLiteral("before=1 closing=0")) << out.toStdString();
}

} // namespace
} // namespace qv::pages::uploads
