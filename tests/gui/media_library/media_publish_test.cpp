// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The media database published to the backup channels and brought back from the library page: the two
// workers watched by signal spies over scripted jobs, the channel picker and summary, and the page over a
// simulated account that owns its backup channel (real publications and restores).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <QTimer>

#include "base/blocking_runner.h"
#include "base/process_lock.h"
#include "base/worker_pool.h"
#include "media/publishing/channel_publish.h"
#include "media/publishing/restore.h"
#include "pages/media_library/catalog_chains.h"
#include "pages/media_library/channel_picker.h"
#include "pages/media_library/media_library_tab.h"
#include "pages/media_library/workers/media_db_workers.h"
#include "pages/media_library/workers/media_scan_worker.h"
#include "storage/media/media_settings.h"
#include "support/fake_clock.h"
#include "support/fake_prompter.h"
#include "support/fixture_http_server.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "unit/media/catalog/tmdb_fixture.h"
#include "unit/media/writeback/writeback_fixture.h"

namespace qv::pages::media_library {
namespace {

namespace fs = std::filesystem;
namespace sm = storage::media;
namespace pub = media::publishing;
using namespace std::chrono_literals;
using qv::test::wait_until;

/// Runs `fn` on the next modal dialog named `name` once it shows, from a timer inside its exec.
void when_modal(const QString& name, std::function<void(QDialog&)> fn)
{
    // The timer hangs on qApp because this function returns before the dialog exists. Arm it
    // before the click that opens the dialog: exec() blocks that click, and only the dialog's own
    // event loop then delivers the ticks.
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, name, fn] {
        // A tick that finds no modal dialog, one with another object name or one not yet visible
        // does nothing, and the poll goes on 20 ms later.
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->objectName() != name || !dialog->isVisible())
            return;
        // Stopping before the call makes `fn` run once, even if it spins an event loop long enough
        // for another tick. The delete is deferred because the timer is still emitting the signal
        // that runs this lambda, and the captures, `fn` included, live in that connection.
        timer->stop();
        timer->deleteLater();
        fn(*dialog);
    });
    timer->start();
}

/// A door the job's thread waits at until the test opens it.
class Gate
{
public:
    void wait()
    {
        // Marks the arrival, then sleeps until open(). The predicate covers spurious wake-ups and
        // a door opened before the job came. After 60 s the wait gives up, so a test that failed
        // before opening does not leave the job's thread stuck for good.
        std::unique_lock lock(m_mutex);
        m_reached = true;
        m_cv.notify_all();
        m_cv.wait_for(lock, 60s, [&] { return m_open; });
    }

    void open()
    {
        // The flag changes under the mutex the waiter checks it with, so a wake-up cannot slip
        // between its check and its sleep.
        const std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

    [[nodiscard]] bool reached()
    {
        // Returns at once, so the GUI thread can poll it inside wait_until and keep handling
        // events while the job stands at the door.
        const std::lock_guard lock(m_mutex);
        return m_reached;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Both flags go from false to true and never back: an opened gate lets later waits straight
    // through. A test that must hold a second run needs a new Gate.
    bool m_open = false;
    bool m_reached = false;
};

// ---- the backup worker over scripted jobs

class MediaBackupWorker : public media::writeback::test::WritebackFixture
{
protected:
    MediaDbJobSetup setup(PublishJob job)
    {
        // Joins the fixture's media database, client and loop to a scripted job. The clock goes in
        // as a pointer to the fixture's member, so a later clock.advance() moves the time the
        // worker throttles by.
        MediaDbJobSetup out;
        out.media = media;
        out.client = client;
        out.loop = loop;
        out.publish = std::move(job);
        out.clock = &clock;
        return out;
    }

    qv::FakeClock clock;
};

// Calls progress_cb directly and never starts the thread, so the empty job is not needed and each
// signal reaches the spy before the call returns. Each row builds on the reports before it, so
// their order matters: for channel 1 and a.db.gz, 7 % is only 2 points above the last report at 5
// %, while 8 % passes because a second has gone by.
TEST_F(MediaBackupWorker, UploadReportsAreThrottledPerChannelAndFile)
{
    MediaDbBackupWorker worker(setup({}), {QStringLiteral("1")}, true);
    QSignalSpy spy(&worker, &MediaDbBackupWorker::progress);
    // (channel, sent of 100, file, seconds to wait first, reported)
    const std::vector<std::tuple<std::string, int, std::string, int, bool>> cases{
        {"1", 0, "a.db.gz", 0, true},  // 0 % always
        {"1", 1, "a.db.gz", 0, false}, // under 5 points, within a second
        {"1", 2, "a.db.gz", 0, false},
        {"1", 4, "a.db.gz", 0, false},
        {"1", 5, "a.db.gz", 0, true}, // 5 points above the last report
        {"2", 6, "a.db.gz", 0, true}, // another channel has its own count
        {"1", 6, "b.db.gz", 0, true}, // another file too
        {"1", 7, "a.db.gz", 0, false},
        {"1", 8, "a.db.gz", 1, true}, // a second later
        {"1", 9, "a.db.gz", 0, false},
        {"1", 100, "a.db.gz", 0, true}, // 100 % always
    };
    // Running total of signals. Comparing it after every row catches a missing report and an extra
    // one at the row that caused it.
    int expected = 0;
    for (const auto& [to, sent, file, wait, reported] : cases) {
        clock.advance(std::chrono::seconds(wait));
        worker.progress_cb(to, sent, 100, file);
        expected += reported ? 1 : 0;
        ASSERT_EQ(spy.count(), expected) << to << " " << sent << " " << file;
        if (reported) {
            // The signal carries the percentage first and the status text second. With a total of
            // 100 the percentage equals the amount sent.
            EXPECT_EQ(spy.last().at(0).toInt(), sent);
            EXPECT_EQ(spy.last().at(1).toString().toStdString(),
                      "Backup DB media: " + file + " " + std::to_string(sent) + "% sul canale " + to);
        }
    }
    worker.progress_cb("1", 5, 0, "c.db.gz"); // no total: 0 %
    EXPECT_EQ(spy.last().at(0).toInt(), 0);
}

// Runs the real worker thread once per row. The first two rows must be refused before the job is
// called; the others check how a job's error or outcome becomes the flag and the text of
// finished_result.
TEST_F(MediaBackupWorker, RefusalsEndBeforeAnyJobAndTimeOutsNameTheLastStatus)
{
    struct Case
    {
        const char* name;
        QStringList channels;
        bool client;
        // May be null in rows whose job_runs is false, since the wrapper that would call it is
        // then not reached.
        std::function<Result<pub::PublishOutcome>(const pub::PublishRequest&)> job;
        bool job_runs;
        bool ok;
        std::string message;
    };

    const std::vector<Case> cases{
        {"blank channels",
         {QStringLiteral("  "), QString()},
         true,
         nullptr,
         false,
         false,
         "Nessun canale configurato per il backup media."},
        {"no client", {QStringLiteral("1")}, false, nullptr, false, false, "Client Telegram non pronto."},
        {"time-out before progress",
         {QStringLiteral("1")},
         true,
         [](const pub::PublishRequest&) -> Result<pub::PublishOutcome> {
             // The worker does not pass on the job's own text for a time-out. It says the backup
             // is still going and adds the last status, here that no progress came.
             return Error(ErrorCode::timeout, "late");
         },
         true,
         false,
         "Backup DB media ancora in corso ma il worker ha superato il tempo di attesa. Ultimo stato: nessun "
         "progresso ricevuto"},
        {"time-out after progress",
         {QStringLiteral("1")},
         true,
         [](const pub::PublishRequest& r) -> Result<pub::PublishOutcome> {
             // 50 of 100 becomes "x.db.gz 50%", and this report is what the time-out text must
             // quote as the last status.
             r.progress("1", 50, 100, "x.db.gz");
             return Error(ErrorCode::timeout, "late");
         },
         true,
         false,
         "Backup DB media ancora in corso ma il worker ha superato il tempo di attesa. Ultimo stato: Backup "
         "DB "
         "media: x.db.gz 50% sul canale 1"},
        {"other failure",
         {QStringLiteral("1")},
         true,
         [](const pub::PublishRequest&) -> Result<pub::PublishOutcome> {
             // The blanks around the text are there to be trimmed: the expected message is
             // kBusyText alone.
             return Error(ErrorCode::busy, "  " + std::string(pub::kBusyText) + " ");
         },
         true,
         false,
         pub::kBusyText},
        {"a document did not land",
         {QStringLiteral("1")},
         true,
         [](const pub::PublishRequest&) -> Result<pub::PublishOutcome> {
             pub::PublishOutcome out;
             // The call itself succeeds, but `failed` says a document is missing. The worker must
             // report failure and take its reason from the result's "error" entry.
             out.failed = true;
             out.results.push_back({{"variant", "full"}, {"error", "FLOOD"}});
             return out;
         },
         true,
         false,
         "Backup DB media non completato: FLOOD"},
        {"success",
         {QStringLiteral(" 1 "), QStringLiteral("2")},
         true,
         [](const pub::PublishRequest& r) -> Result<pub::PublishOutcome> {
             // " 1 " reaches the request as "1", so channels are trimmed before publishing. The
             // encrypted flag and the variants are those given to the worker's constructor below.
             EXPECT_EQ(r.channels, (std::vector<std::string>{"1", "2"}));
             EXPECT_FALSE(r.encrypted);
             EXPECT_EQ(r.variants, (std::vector<std::string>{"no_music"}));
             pub::PublishOutcome out;
             out.results.push_back({{"variant", "no_music"}, {"message_id", "7"}});
             return out;
         },
         true,
         true,
         "Backup DB media completato."},
    };
    for (const auto& c : cases) {
        // Atomic because the job counts on the worker's thread while the test reads here.
        std::atomic<int> runs{0};
        auto job = c.job;
        // Wraps the scripted job to count its runs and to check that the worker hands over a
        // usable account before calling it.
        auto made = setup([&runs, job](const storage::media::MediaDb&,
                                       const pub::AccountCalls& account,
                                       const pub::PublishRequest& request) {
            ++runs;
            EXPECT_TRUE(account.available());
            return job(request);
        });
        // Drops the client from this row's setup only; the fixture keeps its own for the rows that
        // follow.
        if (!c.client)
            made.client.reset();
        MediaDbBackupWorker worker(made, c.channels, false, nullptr, {QStringLiteral("no_music")});
        // Both spies are connected before start(), so not even the first signal is lost.
        // QSignalSpy records directly on the emitting thread, so the counts are final once wait()
        // returns, with no event loop run in between.
        QSignalSpy progress(&worker, &MediaDbBackupWorker::progress);
        QSignalSpy finished(&worker, &MediaDbBackupWorker::finished_result);
        worker.start();
        ASSERT_TRUE(worker.wait(20000)) << c.name;
        ASSERT_EQ(finished.count(), 1) << c.name;
        EXPECT_EQ(runs.load(), c.job_runs ? 1 : 0) << c.name;
        EXPECT_EQ(finished.first().at(0).toBool(), c.ok) << c.name;
        EXPECT_EQ(finished.first().at(1).toString().toStdString(), c.message) << c.name;
        // A refusal must not move the bar first: no progress signal may precede it.
        if (!c.job_runs) {
            EXPECT_EQ(progress.count(), 0) << c.name << ": nothing reported before the refusal";
        }
        // Success ends on 100 % although this job reported no progress itself, so the worker sends
        // that last step. The third argument of the signal is a map that carries the job's results
        // as a list.
        if (c.ok) {
            EXPECT_EQ(progress.last().at(0).toInt(), 100);
            EXPECT_EQ(finished.first().at(2).toMap().value(QStringLiteral("results")).toList().size(), 1);
        }
    }
}

// ---- the channel picker and the summary

class MediaChannelPicker : public media::writeback::test::WritebackFixture
{
protected:
    void TearDown() override
    {
        // The page goes before the base fixture takes down the database, client and loop that the
        // page and its workers use.
        m_page.reset();
        WritebackFixture::TearDown();
    }

    // Declared before the page because the page holds a raw pointer to it: members are destroyed
    // in reverse order, so the prompter outlives the page.
    qv::test::FakePrompter m_prompter;
    std::unique_ptr<MediaLibraryTab> m_page;
};

// Each line of the cached text is a title, "| ID:" and an id. The "-100" prefix is cut, so
// "-1001234567890" gives "1234567890", while "42" has none and stays as it is.
TEST_F(MediaChannelPicker, TheCachedListTextGivesTitlesAndBareIds)
{
    const std::vector<std::pair<std::string, std::vector<ChannelChoice>>> cases{
        {"Messaggi salvati | ID: 42\nFilm | ID: -1001234567890\n",
         {{"Messaggi salvati", "42"}, {"Film", "1234567890"}}},
        {"A | B | ID: 7", {{"A | B", "7"}}},               // split at the last "| ID:"
        {"  Serie  | ID:  -100555 ", {{"Serie", "555"}}},  // trimmed
        {"| ID: 9\nSenza id | ID:  \nriga qualsiasi", {}}, // an empty part or no marker: left out
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_channels_info(text), expected) << text;
}

// The preselection mixes a prefixed id, a blank and a bare id. "-100222" matches the box of 222
// and the blank matches nothing. The selection comes back in the order of the boxes, not of the
// preselection, and a title with parentheses of its own is not cut at them.
TEST_F(MediaChannelPicker, ThePickerPreselectsBareIdsAndReturnsTitlesWhole)
{
    ChannelBackupPickerDialog dialog({{"Film", "111"}, {"Serie (HD) archivio", "222"}, {"Musica", "333"}},
                                     {"-100222", " ", "111"});
    ASSERT_EQ(dialog.boxes().size(), 3u);
    EXPECT_EQ(dialog.boxes()[1]->text(), QStringLiteral("Serie (HD) archivio (222)"));
    EXPECT_EQ(dialog.selected_channels(),
              (std::vector<ChannelChoice>{{"Film", "111"}, {"Serie (HD) archivio", "222"}}));
    dialog.findChild<QPushButton*>(QStringLiteral("clearChannels"))->click();
    EXPECT_TRUE(dialog.selected_channels().empty());
    dialog.findChild<QPushButton*>(QStringLiteral("selectAllChannels"))->click();
    EXPECT_EQ(dialog.selected_channels().size(), 3u);

    // No channels and no load under way gives the hint on where to get them. The same empty list
    // with the last argument true gives the loading text instead.
    ChannelBackupPickerDialog empty({}, {});
    EXPECT_EQ(empty.findChild<QLabel*>(QStringLiteral("channelsEmpty"))->text(),
              QStringLiteral("Nessun canale trovato. Apri Admin Canali o aggiorna la lista da Telegram."));
    // The list arrives while the picker waits: the first choice is kept.
    ChannelBackupPickerDialog waiting({}, {"333"}, nullptr, true);
    EXPECT_EQ(waiting.findChild<QLabel*>(QStringLiteral("channelsEmpty"))->text(),
              QStringLiteral("Caricamento canali..."));
    // The preselection "333" was given before any box existed, so the dialog has to remember it:
    // Musica arrives ticked and Film does not.
    waiting.set_channels({{"Film", "111"}, {"Musica", "333"}});
    EXPECT_EQ(waiting.selected_channels(), (std::vector<ChannelChoice>{{"Musica", "333"}}));
}

// Follows one list through two states: while the service is held at the gate the summary falls
// back to ids and the picker shows its loading text; once the gate opens, the same dialog fills
// with boxes and the summary can use titles.
TEST_F(MediaChannelPicker, TheSummaryAndThePickerFillInWhenTheListArrives)
{
    // A list that comes only when the test lets it: the page and its picker wait without blocking.
    auto gate = std::make_shared<Gate>();
    MediaLibraryServices services;
    services.media = media;
    services.index_path = [this] {
        return index_path;
    };
    services.prompter = &m_prompter;
    services.current_account = [this] {
        return std::optional<ui::CurrentAccount>(ui::CurrentAccount{client, loop});
    };
    // Stays at the gate until the dialog handler below opens it. The page must call this away from
    // the GUI thread, otherwise the wait below could not see the gate reached while the libraries
    // load.
    services.channels = [gate](const ui::CurrentAccount&, bool) -> Result<std::vector<ChannelChoice>> {
        gate->wait();
        return std::vector<ChannelChoice>{{"Film", "11"}, {"Serie", "33"}, {"Musica", "55"}};
    };
    // Written before the page is built, so the page loads these five ids at the start. "-10022" is
    // id 22 with its prefix.
    sm::test::exec(
        media.file(),
        "UPDATE media_settings SET value = '11,-10022,33,44,55' WHERE key = 'default_media_backup_channels'");
    m_page = std::make_unique<MediaLibraryTab>(std::move(services));
    // Both conditions are needed: the libraries show that the page has loaded, and the gate shows
    // that the channel list was asked for and is still pending.
    ASSERT_TRUE(wait_until([&] { return m_page->libraries_loaded() && gate->reached(); }));
    auto* field = m_page->findChild<QLineEdit*>(QStringLiteral("channels_edit"));
    // With no titles yet, the summary shows the first three of the five ids and counts the other
    // two as "+2".
    EXPECT_EQ(field->text(), QStringLiteral("5 canali: 11, 22, 33 +2"));
    bool loading_shown = false;
    std::vector<ChannelChoice> picked;
    // Armed before the click below, which returns only when the dialog has closed. The references
    // captured here are therefore still valid when the handler runs.
    when_modal(QStringLiteral("channelBackupPickerDialog"), [&](QDialog& d) {
        auto& dialog = static_cast<ChannelBackupPickerDialog&>(d);
        auto* label = dialog.findChild<QLabel*>(QStringLiteral("channelsEmpty"));
        loading_shown = label != nullptr && label->text() == QStringLiteral("Caricamento canali...");
        // Opened only after the label was read, so the list cannot arrive first and hide the
        // loading text.
        gate->open();
        // The list reaches the dialog through the event loop after this handler returns, so a
        // second timer waits for the three boxes. As a child of the dialog it goes away with it.
        auto* timer = new QTimer(&dialog);
        QObject::connect(timer, &QTimer::timeout, &dialog, [&dialog, &picked] {
            if (dialog.boxes().size() != 3)
                return;
            dialog.boxes()[2]->setChecked(false); // Musica
            // Ids 11, 33 and 55 were all stored, so all three boxes arrive ticked and clearing
            // Musica leaves Film and Serie. Read before accept(), while the dialog is still open.
            picked = dialog.selected_channels();
            dialog.accept();
        });
        timer->start(20);
    });
    m_page->findChild<QPushButton*>(QStringLiteral("pick_channels_btn"))->click();
    EXPECT_TRUE(loading_shown);
    EXPECT_EQ(picked, (std::vector<ChannelChoice>{{"Film", "11"}, {"Serie", "33"}}));
    // The stored ids 22 and 44 have no box in the arrived list and are gone from the choice. The
    // summary below now has titles to show.
    EXPECT_EQ(m_page->selected_backup_channels(), (std::vector<std::string>{"11", "33"}));
    EXPECT_EQ(field->text(), QStringLiteral("2 canali: Film, Serie"));
}

// ---- the page over the simulated account

class MediaPublishGui : public media::writeback::test::WritebackFixture
{
protected:
    void SetUp() override
    {
        // The base comes first: it creates the simulated account, the source channel and the
        // database used below.
        WritebackFixture::SetUp();
        mtproto::sim::ChannelSpec spec;
        spec.owner = media::writeback::test::kOwner;
        spec.title = "Backups";
        // Owned by the fixture's own account, so the channel shows up among those the page can
        // list as backup targets.
        const auto bare = sim->admin().add_channel(spec);
        ASSERT_TRUE(bare.ok());
        backups = std::to_string(bare.value());
        // One catalogued film over a real post. The counts in the restore tests start from this
        // single library and single item.
        film_item = item("movie", "-100" + channel, std::to_string(post("")), "Alien");
        // One variant keeps the set of published documents small and predictable: the tests below
        // expect an exact list or number of them.
        media_sql("UPDATE media_settings SET value = 'full' WHERE key = 'media_db_publish_variants'");
    }

    void TearDown() override
    {
        // The page must go while the hooks its services call are still alive. publish_job and
        // restore_job are declared after m_page, so plain member destruction would drop them
        // first.
        m_page.reset();
        WritebackFixture::TearDown();
    }

    MediaLibraryServices services()
    {
        // The callbacks capture `this` and read logged_in, publish_job and restore_job at each
        // call, so a test can change them after the page was built.
        MediaLibraryServices out;
        out.media = media;
        out.index_path = [this] {
            return index_path;
        };
        out.prompter = &m_prompter;
        out.current_account = [this]() -> std::optional<ui::CurrentAccount> {
            // No value means no login; the page then has to refuse work that needs the account.
            if (!logged_in)
                return std::nullopt;
            return ui::CurrentAccount{client, loop};
        };
        out.telegram = sim->factory();
        out.publish = [this](const storage::media::MediaDb& db,
                             const pub::AccountCalls& account,
                             const pub::PublishRequest& request) {
            // Counted before the job runs, for scripted and real publications alike. A job that
            // reads the counter therefore sees its own number: 1 in the first run, 2 in the
            // second.
            ++publications;
            // An empty publish_job means the real engine runs against the simulated account, so a
            // test can go back to real publications by assigning {}.
            return publish_job ? publish_job(db, account, request)
                               : pub::upload_media_db_to_channels(db, account, request);
        };
        out.restore = [this](const storage::media::MediaDb& db,
                             const pub::AccountCalls& account,
                             const pub::RestoreRequest& request) {
            return restore_job ? restore_job(db, account, request)
                               : pub::restore_media_db_from_telegram(db, account, request);
        };
        return out;
    }

    MediaLibraryTab& page(std::optional<MediaLibraryServices> given = std::nullopt)
    {
        // Built on first use and kept. `given` counts only on that first call, so a test with its
        // own services must pass them before any helper that calls page(), such as
        // choose_backups() or button().
        if (!m_page) {
            m_page = std::make_unique<MediaLibraryTab>(given ? std::move(*given) : services());
            m_page->resize(1280, 900);
            // Returns with the first load finished, so no start-up job mixes with what the test
            // does next. EXPECT is used because ASSERT cannot leave a function that returns a
            // reference.
            EXPECT_TRUE(
                wait_until([&] { return m_page->libraries_loaded() && m_page->pending_jobs() == 0; }));
        }
        return *m_page;
    }

    QPushButton* button(const char* name) { return page().findChild<QPushButton*>(QString::fromUtf8(name)); }

    QString log_text() { return page().findChild<QPlainTextEdit*>(QStringLiteral("log"))->toPlainText(); }

    QString pill() { return page().findChild<QLabel*>(QStringLiteral("statusPill"))->text(); }

    // Both parts are needed: short background jobs and long-running workers are counted separately
    // by the page.
    bool idle() { return page().pending_jobs() == 0 && !page().has_running_work(); }

    bool box_shown(const std::string& text)
    {
        // The prompter records each box as "title | text", and this looks for a substring in any
        // of them. Boxes pile up over a test, so clear the list before expecting a text that an
        // earlier step may have produced.
        return std::any_of(m_prompter.boxes.begin(), m_prompter.boxes.end(), [&](const std::string& box) {
            return box.find(text) != std::string::npos;
        });
    }

    /// (id, name) of the backup channel's documents, oldest first.
    std::vector<std::pair<std::int64_t, std::string>> documents()
    {
        // Reads the channel's history from the server side, independent of what the page believes
        // it sent. Messages without a document are skipped, and 100 messages are far more than a
        // test here publishes.
        mtproto::HistoryQuery query;
        query.limit = 100;
        auto history = loop->submit(
            client->get_history(mtproto::PeerRef(static_cast<mtproto::PeerId>(std::stoll("-100" + backups))),
                                query),
            20s);
        EXPECT_TRUE(history.ok());
        std::vector<std::pair<std::int64_t, std::string>> out;
        if (history.ok())
            for (const auto& m : history->messages)
                if (m.document())
                    out.emplace_back(m.id, m.file_name());
        // Pairs compare by message id first, and ids grow with each post, so the order is the
        // order of publication.
        std::sort(out.begin(), out.end());
        return out;
    }

    /// A publication straight through the engine (what an earlier session of the window left).
    void publish_now()
    {
        // The pool and its runner live on this stack frame. That works because the upload below is
        // synchronous and nothing uses them after it returns.
        qv::WorkerPool pool(1);
        qv::WorkerPoolRunner runner(pool);
        pub::AccountCalls account;
        account.client = client;
        account.loop = loop.get();
        account.factory = sim->factory();
        account.runner = &runner;
        account.index_db = index_path;
        pub::PublishRequest request;
        request.channels = {backups};
        request.variants = {"full"};
        // Reports success without writing anything: the snapshot is published without that export.
        request.export_bot_management = [](const fs::path&) {
            return Result<void>{};
        };
        auto done = pub::upload_media_db_to_channels(media, account, request);
        // Stopped before the assertion, which returns from this function when it fails.
        pool.stop();
        ASSERT_TRUE(done.ok()) << done.error().message;
    }

    void choose_backups() { page().set_selected_backup_channels({backups}); }

    bool lock_free()
    {
        // Tests the lock by taking it. The guard ends with this function, so a successful probe
        // leaves the lock free for the next publication.
        auto lock = pub::take_publication_lock(media);
        return lock.ok();
    }

    qv::test::FakePrompter m_prompter;
    std::unique_ptr<MediaLibraryTab> m_page;
    std::string backups;
    std::int64_t film_item = 0;
    bool logged_in = true;
    // Atomic because it is raised on the worker's thread and read by the tests on the GUI thread.
    std::atomic<int> publications{0};
    PublishJob publish_job;
    RestoreJob restore_job;
};

// A full publication through the real engine, held once in the middle of the encrypted file. While
// it is held the test can check the running state and take a picture; after the release it checks
// the log, the pill and the documents that landed.
TEST_F(MediaPublishGui, BackupDbTelegramPublishesTheFullSnapshotAndTheEncryptedBackup)
{
    // An incompressible setting makes the encrypted backup several upload parts long: its bar moves.
    std::mt19937 random(7);
    std::string bulk;
    // Letters drawn evenly from 26 carry about 4.7 bits each, so 1,250,000 of them cannot shrink
    // much below 730 kB. The fixed seed gives the same text in every run.
    for (int i = 0; i < 1'250'000; ++i)
        bulk += static_cast<char>('a' + random() % 26);
    media_sql("INSERT INTO media_settings (key, value) VALUES ('bulk_note', '" + bulk + "')");
    auto gate = std::make_shared<Gate>();
    publish_job = [gate](const storage::media::MediaDb& db,
                         const pub::AccountCalls& account,
                         const pub::PublishRequest& request) {
        // The request arrives const, so a copy gets the wrapped progress callback and keeps
        // everything else the page set.
        pub::PublishRequest held = request;
        auto report = request.progress;
        // Shared, because copies of the callback must agree on whether the hold has been used. The
        // exchange comes last in the condition, so only a report from the middle of the .enc file
        // uses it up.
        auto once = std::make_shared<std::atomic<bool>>(false);
        held.progress = [report, gate, once](const std::string& c,
                                             std::int64_t sent,
                                             std::int64_t total,
                                             const std::string& name) {
            // Reported before the wait: the page must already know the middle percentage when the
            // thread stops, or the bar could not show it.
            report(c, sent, total, name);
            // Part of the encrypted backup sent: the page is pictured there.
            if (name.ends_with(".enc") && sent > 0 && sent < total && !once->exchange(true))
                gate->wait();
        };
        return pub::upload_media_db_to_channels(db, account, held);
    };
    choose_backups();
    // The channels the account runs, asked live: the summary names the chosen one by its title.
    page().load_available_channels(true, false);
    // The loading flag and the job count are awaited together, so the title has reached the
    // summary when it is read.
    ASSERT_TRUE(wait_until([&] { return !page().channels_loading() && page().pending_jobs() == 0; }));
    EXPECT_EQ(page().findChild<QLineEdit*>(QStringLiteral("channels_edit"))->text(),
              QStringLiteral("1 canali: Backups"));
    // Collects each value the bar takes, connected before the click. The check near the end uses
    // it to prove that the bar passed through the middle and did not jump from 0 to 100.
    std::vector<int> bar;
    auto* progress = page().findChild<QProgressBar*>(QStringLiteral("progress"));
    QObject::connect(progress, &QProgressBar::valueChanged, [&bar](int v) { bar.push_back(v); });
    button("backup_tab_btn")->click();
    ASSERT_TRUE(wait_until([&] { return pill() == QStringLiteral("In corso: Backup DB"); }));
    ASSERT_TRUE(wait_until([&] { return gate->reached(); }, 60000)) << log_text().toStdString();
    // The report crosses from the worker's thread to the GUI through the event loop, so the bar
    // may lag behind the gate. A range is used because the exact value depends on where an upload
    // part ends.
    ASSERT_TRUE(wait_until([&] { return progress->value() >= 30 && progress->value() <= 70; }));
    EXPECT_EQ(pill(), QStringLiteral("In corso: Backup DB"));
    // Brings the backup tab to the front for the picture, looking it up by its text in each tab
    // widget of the page.
    for (auto* tabs : page().findChildren<QTabWidget*>())
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabText(i) == QStringLiteral("Backup e archivio"))
                tabs->setCurrentIndex(i);
    qv::test::save_page_shot(page(), QStringLiteral("media_library_publish.png"), QSize(1280, 1000));
    gate->open();
    ASSERT_TRUE(wait_until([&] { return idle(); }, 60000)) << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(QStringLiteral("Backup DB media completato.")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Backup DB media avviato (backup manuale).")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Impostazioni media salvate.")));
    EXPECT_EQ(pill(), QStringLiteral("Pronto"));
    // A backup that succeeds is told in the log only: no box with this title may open, even though
    // the start was manual.
    EXPECT_FALSE(box_shown("Backup DB media |"));
    // The bar went through the upload's middle.
    EXPECT_TRUE(std::any_of(bar.begin(), bar.end(), [](int v) { return v > 0 && v < 100; }));
    std::vector<std::string> names;
    for (const auto& [id, name] : documents())
        names.push_back(name);
    // The order is part of the check: snapshot, then its manifest, then the encrypted backup.
    EXPECT_EQ(names,
              (std::vector<std::string>{"quiverly_media_index.db.gz",
                                        "quiverly_media_index.full.manifest.json.gz",
                                        "quiverly_media_index.db.gz.enc"}));
}

// Checks that the page passes its bot look-up on to the publication request and that the look-up
// runs on the worker's thread.
TEST_F(MediaPublishGui, ThePublicationAsksTheLibraryBotsNamesOffTheGuiThread)
{
    auto services_with = services();
    std::atomic<int> asked{0};
    std::atomic<bool> on_gui{false};
    services_with.library_bot_get_me = [&](const std::string& token, std::chrono::milliseconds) {
        ++asked;
        // Latches: one call on the GUI thread is enough to keep it true, whatever the later calls
        // do.
        on_gui = on_gui || QThread::currentThread() == qApp->thread();
        return nlohmann::json{{"username", token + "_bot"}};
    };
    std::atomic<bool> got{false};
    publish_job = [&](const storage::media::MediaDb&,
                      const pub::AccountCalls&,
                      const pub::PublishRequest& r) -> Result<pub::PublishOutcome> {
        // The TV-app snapshots refresh the bots' names through it, as qvctl's publication does.
        got = r.get_me && r.get_me("b1", 1s).value("username", "") == "b1_bot";
        return pub::PublishOutcome{};
    };
    // These services must go in with the first page() call; choose_backups() would otherwise build
    // the page with the default ones.
    page(std::move(services_with));
    choose_backups();
    button("backup_tab_btn")->click();
    // Waiting for a publication as well keeps the wait from ending on an idle page whose job has
    // not run yet.
    ASSERT_TRUE(wait_until([&] { return publications > 0 && idle(); }, 60000)) << log_text().toStdString();
    EXPECT_TRUE(got);
    // The scripted job asks once, so a count above one would mean the page asked on its own as
    // well.
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(on_gui);
}

// Walks one page through the automatic backup's cases in turn: switched off, no channel, no login,
// queued behind a running backup, queued behind a failing one, and last the app-only publication.
// Later steps rely on the counts and gates left by earlier ones.
TEST_F(MediaPublishGui, AutomaticRequestsQueueOneReasonAndRefusalsSayWhy)
{
    auto gate = std::make_shared<Gate>();
    std::vector<std::tuple<bool, std::vector<std::string>>> seen; // (encrypted, variants)
    std::mutex seen_mutex;
    // A plain bool is enough: it is written while the job stands at the gate or while none runs,
    // and the job reads it after the gate's mutex has ordered the two threads.
    bool fail_next = false;
    publish_job = [&](const storage::media::MediaDb&,
                      const pub::AccountCalls&,
                      const pub::PublishRequest& r) -> Result<pub::PublishOutcome> {
        {
            const std::lock_guard lock(seen_mutex);
            seen.emplace_back(r.encrypted, r.variants);
        }
        // The gate is captured by reference, so each run waits at whichever Gate the test has put
        // in place by then.
        gate->wait();
        if (fail_next)
            return Error(ErrorCode::busy, pub::kBusyText);
        return pub::PublishOutcome{};
    };
    page();
    // Automatic backup off and no force: nothing at all.
    const QString before = log_text();
    page().schedule_auto_backup(QStringLiteral("scansione completata"), false);
    // Leaves time for a delayed start to show itself before the log is compared with the text
    // saved above.
    QTest::qWait(900);
    EXPECT_EQ(log_text(), before);
    // A forced request with no channel: one line.
    page().schedule_auto_backup(QStringLiteral("libreria rimossa"), true);
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("Backup automatico saltato (libreria rimossa): nessun canale configurato.")));
    // Without a login: the manual start warns, the automatic one logs.
    choose_backups();
    logged_in = false;
    // The first argument tells a manual start from an automatic one. With the same missing login,
    // the manual start opens a box and the automatic one only writes a log line.
    page().start_media_db_backup(true, QStringLiteral("backup manuale"));
    EXPECT_TRUE(box_shown("Backup DB media | Client Telegram non pronto. Avvia/autentica Quiverly prima."));
    page().start_media_db_backup(false, QStringLiteral("scansione completata"));
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("Backup automatico saltato (scansione completata): client Telegram non pronto.")));
    EXPECT_EQ(page().backup_worker(), nullptr);
    logged_in = true;

    // Three requests while a backup runs: the last reason waits, and runs once after the success.
    page().schedule_auto_backup(QStringLiteral("primo"), true);
    ASSERT_TRUE(wait_until([&] { return gate->reached(); }));
    for (const char* reason : {"secondo", "terzo", "quarto"})
        page().schedule_auto_backup(QString::fromLatin1(reason), true);
    // One slot, not a list: each new request replaces the waiting reason, so "secondo" and "terzo"
    // are dropped.
    EXPECT_EQ(page().pending_auto_backup_reason(), QStringLiteral("quarto"));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Backup automatico già in corso, accodo: quarto.")));
    auto second = std::make_shared<Gate>();
    // Swapped before the first run is let go, so the queued run already finds the closed gate.
    // After the swap `second` holds the old gate, which keeps it alive for the run still waiting
    // there and lets the next line open it.
    std::swap(gate, second); // the queued run waits at a new door
    second->open();
    ASSERT_TRUE(wait_until([&] { return gate->reached(); }, 5000)) << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(QStringLiteral("Eseguo backup accodato: quarto")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Backup DB media avviato (quarto).")));
    // Four requests made two publications: the first one and the last of the three that queued.
    EXPECT_EQ(publications.load(), 2);
    // That run fails with a request queued: the warning, and nothing after it.
    page().schedule_auto_backup(QStringLiteral("quinto"), true);
    fail_next = true;
    gate->open();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_TRUE(box_shown(std::string("Backup DB media | ") + pub::kBusyText));
    // Time for a queued run to start if the failure had not discarded it. The count must stay at 2
    // and the waiting reason must be empty.
    QTest::qWait(1200);
    EXPECT_EQ(publications.load(), 2);
    EXPECT_TRUE(page().pending_auto_backup_reason().isEmpty());

    // "Rigenera DB app" with encryption ticked: no encrypted backup, the label "DB app".
    fail_next = false;
    // The current gate was opened above and would let this run through before the pill is read, so
    // a closed one takes its place.
    auto third = std::make_shared<Gate>();
    std::swap(gate, third);
    page().findChild<QCheckBox*>(QStringLiteral("encrypt_check"))->setChecked(true);
    // The answer to the confirmation the click brings up. It has to be set beforehand, since the
    // question is asked during the click.
    m_prompter.yes_no = {true};
    button("app_snapshot_tab_btn")->click();
    ASSERT_TRUE(box_shown(
        "Rigenera DB app | Rigenerare e pubblicare gli artefatti Android/TV dal DB media attuale?"));
    ASSERT_TRUE(wait_until([&] { return gate->reached(); }));
    EXPECT_EQ(pill(), QStringLiteral("In corso: DB app"));
    gate->open();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    const std::lock_guard lock(seen_mutex);
    // Three runs in all. The first had encryption on; the third must have it off although the box
    // is ticked, and still carry the variants from the settings.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(std::get<0>(seen[0]));
    EXPECT_FALSE(std::get<0>(seen[2]));
    EXPECT_EQ(std::get<1>(seen[2]), (std::vector<std::string>{"full"}));
}

// The page must still count as busy after one of two parallel jobs has ended: the backup finishes
// while the scan goes on, and a restore asked for then must be refused.
TEST_F(MediaPublishGui, RestoreIsRefusedWhileAScanRunsAfterAnOutsideBackupEnded)
{
    // A TMDB that answers slowly keeps the scan of three films running.
    qv::test::FixtureHttpServer slow([] {
        auto route = media::catalog::test::fixture_route(
            "/3/search/movie", media::catalog::test::tmdb_file("search_empty.json"));
        // Each film search is held back 400 ms by the local server, which gives the scan its
        // length.
        route.answer.delay = 400ms;
        return std::vector<qv::test::FixtureRoute>{route};
    }());
    media_sql("UPDATE media_settings SET value = '0123456789abcdef' WHERE key = 'tmdb_api_key'");
    for (const char* name : {"Matrix (1999).mkv",
                             "Dune (2021).mkv",
                             "Heat (1995).mkv",
                             "Ran (1985).mkv",
                             "Solaris (1972).mkv",
                             "Stalker (1979).mkv"})
        index_file(post("", name), "", name);
    // Returns at once, so the backup ends well before the scan does.
    publish_job = [](const storage::media::MediaDb&,
                     const pub::AccountCalls&,
                     const pub::PublishRequest&) -> Result<pub::PublishOutcome> {
        return pub::PublishOutcome{};
    };
    auto given = services();
    given.tmdb_endpoints = {{slow.base_url() + "/3", slow.base_url() + "/t/p"}};
    page(std::move(given));
    choose_backups();
    page().start_scan(library, false);
    ASSERT_TRUE(wait_until([&] { return page().scan_worker() != nullptr; }));
    page().schedule_auto_backup(QStringLiteral("associazione guidata completata"), true);
    ASSERT_TRUE(
        wait_until([&] { return log_text().contains(QStringLiteral("Backup DB media completato.")); }));
    // Without a scan still running, the refusal below would prove nothing, so the test stops here
    // with a clear message.
    ASSERT_TRUE(page().scan_worker() != nullptr && page().scan_worker()->isRunning())
        << "the scan outlasts the backup";
    page().restore_from_telegram();
    EXPECT_TRUE(box_shown("Ripristino DB media | Attendi il termine dell'operazione in corso."));
    EXPECT_EQ(page().restore_worker(), nullptr);
    // The refusal comes before the confirmation, so the question must not have been asked at all.
    EXPECT_FALSE(box_shown("Ripristinare l'ultimo media DB da Telegram?"));
    // The rest of the scan is not needed. Waiting until the page is idle lets the cancelled worker
    // finish before the local server goes out of scope.
    page().scan_worker()->cancel();
    ASSERT_TRUE(wait_until([&] { return idle(); }, 60000));
}

// The backup holds two libraries and 7 kept versions; the live database is then changed to one
// library and 5. Each value shown afterwards therefore tells whether it came from the backup or
// from a stale page.
TEST_F(MediaPublishGui, RestoreRunsAsAWorkerAndThePageShowsTheRestoredSettings)
{
    media_sql("UPDATE media_settings SET value = '7' WHERE key = 'media_db_keep_versions'");
    sm::LibraryFields extra;
    extra.name = "Serie";
    extra.type = "series";
    extra.root_folder_id = "0000000000";
    const auto series = *sm::add_library(media, extra);
    // Taken after both changes above, so the snapshot contains the second library and the value 7.
    publish_now();
    // The live catalogue moves on: the library gone, five versions kept.
    ASSERT_TRUE(sm::remove_library(media, series).ok());
    media_sql("UPDATE media_settings SET value = '5' WHERE key = 'media_db_keep_versions'");
    auto gate = std::make_shared<Gate>();
    auto swap = std::make_shared<Gate>();
    restore_job = [gate, swap](const storage::media::MediaDb& db,
                               const pub::AccountCalls& account,
                               const pub::RestoreRequest& r) {
        pub::RestoreRequest held = r;
        auto step = r.step;
        // The two holds sit on different sides of the call. At "download" the worker waits before
        // the step is passed on; at "checked" the page is told first and the worker then waits, so
        // the test can see Stop disabled before the live file is replaced.
        held.step = [gate, swap, step](std::string_view name) {
            if (name == "download")
                gate->wait();
            step(name);
            if (name == "checked")
                swap->wait();
        };
        return pub::restore_media_db_from_telegram(db, account, held);
    };
    // First use of the page, after the live changes: it loads 5 kept versions and one library.
    auto* keep = page().findChild<QSpinBox*>(QStringLiteral("keep_spin"));
    EXPECT_EQ(keep->value(), 5);
    EXPECT_EQ(page().library_rows().size(), 1u);
    choose_backups();
    m_prompter.yes_no = {true};
    button("restore_tab_btn")->click();
    EXPECT_TRUE(box_shown("Ripristino DB media | Ripristinare l'ultimo media DB da Telegram? Il DB attuale "
                          "verrà salvato prima."));
    ASSERT_TRUE(wait_until([&] { return gate->reached(); }));
    EXPECT_EQ(pill(), QStringLiteral("In corso: Ripristino DB"));
    // During the download the restore can still be stopped, while the button that would start a
    // backup is locked.
    EXPECT_TRUE(page().findChild<QPushButton*>(QStringLiteral("stop_btn"))->isEnabled());
    EXPECT_FALSE(button("backup_tab_btn")->isEnabled());
    gate->open();
    // Once the checked file is about to take the live file's place, Stop no longer applies.
    ASSERT_TRUE(wait_until([&] { return swap->reached(); }));
    // The step reaches the button through the event loop, hence a wait where a direct check could
    // come too early.
    ASSERT_TRUE(
        wait_until([&] { return !page().findChild<QPushButton*>(QStringLiteral("stop_btn"))->isEnabled(); }));
    EXPECT_EQ(pill(), QStringLiteral("In corso: Ripristino DB"));
    swap->open();
    ASSERT_TRUE(wait_until(
        [&] { return idle() && box_shown("Ripristino DB media | Media DB ripristinato: "); }, 60000))
        << log_text().toStdString();
    EXPECT_EQ(pill(), QStringLiteral("Pronto"));
    EXPECT_EQ(page().library_rows().size(), 2u) << "the list shows the restored catalogue";
    EXPECT_EQ(keep->value(), 7) << "the fields show the restored settings";
    // Writes the fields back to the database. A page still holding the old 5 would overwrite the
    // restored 7 here.
    page().save_settings();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(media_one("SELECT value FROM media_settings WHERE key = 'media_db_keep_versions'"), "7");
}

// Two ways a restore leaves the live database alone: stopped during the download, and declined
// when the backup holds fewer items than the live catalogue.
TEST_F(MediaPublishGui, StopEndsARestoreBeforeTheSwapAndFewerItemsAsk)
{
    publish_now();
    // Added after the publication, so the live catalogue has two items and the backup one.
    item("movie", "-100" + channel, std::to_string(post("")), "Extra");
    auto gate = std::make_shared<Gate>();
    restore_job = [gate](const storage::media::MediaDb& db,
                         const pub::AccountCalls& account,
                         const pub::RestoreRequest& r) {
        pub::RestoreRequest held = r;
        auto step = r.step;
        // Held before the step is passed on, so the stop is already requested when the worker goes
        // on to the download.
        held.step = [gate, step](std::string_view name) {
            if (name == "download")
                gate->wait();
            step(name);
        };
        return pub::restore_media_db_from_telegram(db, account, held);
    };
    choose_backups();
    // Stopped while it downloads: the live file stays.
    m_prompter.yes_no = {true, true};
    page().restore_from_telegram();
    ASSERT_TRUE(wait_until([&] { return gate->reached(); }));
    // Clicked while the worker is held and before the gate opens. The other order would let the
    // restore race the click and perhaps finish.
    page().findChild<QPushButton*>(QStringLiteral("stop_btn"))->click();
    gate->open();
    ASSERT_TRUE(wait_until(
        [&] { return idle() && box_shown("Ripristino DB media | Ripristino media annullato."); }, 60000))
        << log_text().toStdString();
    EXPECT_EQ(media_one("SELECT COUNT(*) FROM media_items"), "2");
    // Fewer items in the backup: both counts asked, and No keeps the live database.
    restore_job = {};
    // Clears the boxes of the cancelled attempt, so the checks below can only match the second
    // one.
    m_prompter.boxes.clear();
    // Two questions are expected: yes to the restore, then no to replacing the catalogue with a
    // smaller one.
    m_prompter.yes_no = {true, false};
    page().restore_from_telegram();
    ASSERT_TRUE(wait_until(
        [&] { return idle() && box_shown("Ripristino DB media | Backup media del messaggio"); }, 60000))
        << log_text().toStdString();
    // Both counts come from the set-up: one library each, with the film and "Extra" in the live
    // database and the film alone in the backup.
    EXPECT_TRUE(box_shown("Catalogo attuale: 1 librerie, 2 elementi\nBackup: 1 librerie, 1 elementi"));
    EXPECT_EQ(media_one("SELECT COUNT(*) FROM media_items"), "2");
    EXPECT_FALSE(box_shown("Media DB ripristinato"));
}

// With no stored channel a restore has to ask for one first, then go on to the confirmation and
// the restore without a second click.
TEST_F(MediaPublishGui, AFreshDataRootPicksTheChannelFirstThenRestores)
{
    publish_now();
    // A new machine: the same key, no media database.
    std::error_code ec;
    // A match at position 0 is a prefix test, so files that carry the database's name plus a
    // suffix go with it. The other files of the root, which the restore needs, stay.
    for (const auto& entry : fs::directory_iterator(root.path()))
        if (entry.path().filename().string().rfind("quiverly_media.db", 0) == 0)
            fs::remove(entry.path(), ec);
    fs::remove_all(root.path() / "media-db-incremental", ec);
    // Built only now, after the removal, so the page starts on an empty catalogue with no
    // libraries and no chosen channel.
    page();
    EXPECT_TRUE(page().selected_backup_channels().empty());
    EXPECT_EQ(page().library_rows().size(), 0u);
    m_prompter.yes_no = {true};
    when_modal(QStringLiteral("channelBackupPickerDialog"), [this](QDialog& d) {
        auto& dialog = static_cast<ChannelBackupPickerDialog&>(d);
        auto* timer = new QTimer(&dialog);
        // The boxes may arrive after the dialog opens, so the timer looks again until one ends in
        // the backup channel's id in parentheses, as the picker writes its labels.
        QObject::connect(timer, &QTimer::timeout, &dialog, [&dialog, this] {
            for (auto* box : dialog.boxes())
                if (box->text().endsWith(QStringLiteral("(") + QString::fromStdString(backups) +
                                         QStringLiteral(")"))) {
                    box->setChecked(true);
                    dialog.accept();
                }
        });
        timer->start(20);
    });
    button("restore_btn")->click();
    ASSERT_TRUE(wait_until(
        [&] { return idle() && box_shown("Ripristino DB media | Media DB ripristinato: "); }, 60000))
        << log_text().toStdString();
    EXPECT_EQ(page().library_rows().size(), 1u);
    // Looked up by the id noted in the set-up: the restored film keeps its row id as well as its
    // title.
    EXPECT_EQ(media_one("SELECT title FROM media_items WHERE id = " + std::to_string(film_item)), "Alien");
}

// The first page is destroyed when one document has landed. A new page on the same data must pick
// the publication up, send only what is missing and post nothing twice.
TEST_F(MediaPublishGui, APageClosedDuringAPublicationLetsTheNextPageCompleteIt)
{
    auto gate = std::make_shared<Gate>();
    publish_job = [gate](const storage::media::MediaDb& db,
                         const pub::AccountCalls& account,
                         const pub::PublishRequest& r) {
        pub::PublishRequest held = r;
        auto step = r.step;
        // Shared by the copies of the step callback, so the hold applies to the first landed
        // document alone.
        auto first = std::make_shared<std::atomic<bool>>(true);
        held.step = [gate, step, first](std::string_view name, const std::string& remote) {
            // After the first document lands the page goes away.
            if (name == "landed" && first->exchange(false))
                gate->wait();
            step(name, remote);
        };
        return pub::upload_media_db_to_channels(db, account, held);
    };
    choose_backups();
    button("backup_tab_btn")->click();
    ASSERT_TRUE(wait_until([&] { return gate->reached(); }, 60000)) << log_text().toStdString();
    // Destroying the page may wait for its worker, which stands at the gate, so the gate has to be
    // opened from another thread. The 200 ms let the destruction begin before the worker moves on.
    std::thread opener([gate] {
        std::this_thread::sleep_for(200ms);
        gate->open();
    });
    m_page.reset();
    opener.join();
    // The publication lock is free only when the interrupted run has really ended. Counting
    // documents or starting again before that could meet the old run still at work.
    ASSERT_TRUE(wait_until([&] { return lock_free(); }, 20000));
    // Proves the interruption took effect: one document landed and the rest were not sent.
    ASSERT_EQ(documents().size(), 1u);
    // Back to the real engine without the hold. The choose_backups() call that follows builds the
    // second page, since the first is gone.
    publish_job = {};
    choose_backups();
    button("backup_tab_btn")->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }, 60000)) << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(QStringLiteral("Riprendo la pubblicazione interrotta")))
        << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(QStringLiteral("Backup DB media completato.")));
    std::vector<std::string> names;
    for (const auto& [id, name] : documents())
        names.push_back(name);
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    // Sorting puts equal names side by side, so adjacent_find reaches the end only if no name
    // occurs twice. With three in total, the second page sent the two that were missing.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a document went twice";
    EXPECT_EQ(names.size(), 3u);
}

TEST_F(MediaPublishGui, ChainBarsAndTheRefreshQuestion)
{
    // (chain, phase, percent, step, steps, bar)
    const std::vector<std::tuple<bool, std::string, int, int, int, int>> cases{
        {true, "align", 50, 0, 0, 17},
        {true, "backup", 40, 0, 0, 91},
        {true, "scan", 50, 1, 2, 72},
        {true, "scan", 0, 0, 0, 85},
        {true, "align", 140, 0, 0, 35},
        {false, "metadata", 0, 2, 4, 42},
        {false, "metadata", 50, 0, 0, 42},
        {false, "backup", 100, 0, 0, 100},
    };
    // The expected bars fit shares of 0-35 for align, 35-85 for scan and 85-100 for backup. Align
    // at 50 % gives 17.5, shown as 17; scan at 50 % of step 1 of 2 gives 35 + 50 * 0.75 = 72.5,
    // shown as 72; backup at 40 % gives 85 + 6 = 91. A percentage of 140 counts as 100, and a scan
    // without steps counts as done.
    for (const auto& [sync, phase, percent, step, steps, bar] : cases)
        EXPECT_EQ(sync ? catalog_sync_progress(phase, percent, step, steps)
                       : refresh_all_progress(phase, percent, step, steps),
                  bar)
            << phase << " " << percent;
    // Twelve names pass the limit of ten listed ones, so the question must end its list with
    // "altre 2" and leave out Libreria 11.
    std::vector<QString> names;
    for (int i = 1; i <= 12; ++i)
        names.push_back(QStringLiteral("Libreria %1").arg(i));
    const QString question = refresh_all_question(names);
    EXPECT_TRUE(question.contains(QStringLiteral("Librerie coinvolte (12):\n• Libreria 1\n")));
    EXPECT_TRUE(question.contains(QStringLiteral("• Libreria 10\n• ... altre 2\n\nAvviare?")));
    EXPECT_FALSE(question.contains(QStringLiteral("Libreria 11")));
    QVariantMap moved{{QStringLiteral("moved_items"), 1}};
    // A moved item changes the database but brings nothing new to scrape, while queued items do
    // need a scan. Items that were merely checked count as no change.
    EXPECT_TRUE(catalog_sync_db_changed(moved));
    EXPECT_FALSE(catalog_sync_needs_scan(moved));
    EXPECT_TRUE(catalog_sync_needs_scan({{QStringLiteral("queued_scrape"), 2}}));
    EXPECT_FALSE(catalog_sync_db_changed({{QStringLiteral("checked_items"), 5}}));
}

// Runs the whole chain over two libraries, first refused for want of a channel and then carried
// through to one publication with encryption off.
TEST_F(MediaPublishGui, RefreshAllRefreshesEveryLibraryThenPublishesWithoutTheEncryptedBackup)
{
    std::vector<bool> encrypted;
    std::mutex seen_mutex;
    publish_job = [&](const storage::media::MediaDb&,
                      const pub::AccountCalls&,
                      const pub::PublishRequest& r) -> Result<pub::PublishOutcome> {
        const std::lock_guard lock(seen_mutex);
        encrypted.push_back(r.encrypted);
        return pub::PublishOutcome{};
    };
    // A second library with nothing indexed under it: the chain has to count it and go through it
    // too.
    sm::LibraryFields extra;
    extra.name = "Serie";
    extra.type = "series";
    extra.root_folder_id = "0000000000";
    ASSERT_TRUE(sm::add_library(media, extra).ok());
    index_file(post("", "Alien (1979).mkv"), "", "Alien (1979).mkv");
    page();
    // Without a channel the chain does not start.
    button("refresh_all_app_db_btn")->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_TRUE(box_shown(
        "Aggiorna e rigenera database | Configura almeno un canale Telegram in Backup e archivio prima "
        "di rigenerare il DB app."));
    choose_backups();
    m_prompter.yes_no = {true};
    button("metadata_refresh_all_btn")->click();
    ASSERT_TRUE(wait_until([&] { return page().refresh_all_active(); }));
    EXPECT_TRUE(box_shown("Librerie coinvolte (2):"));
    EXPECT_EQ(pill(), QStringLiteral("In corso: Aggiorna DB app"));
    // The chain's own flag is checked besides idle(), because the page can be idle for a moment
    // between two steps of the chain.
    ASSERT_TRUE(wait_until([&] { return !page().refresh_all_active() && idle(); }, 60000))
        << log_text().toStdString();
    EXPECT_TRUE(box_shown("Aggiorna e rigenera database | Metadati aggiornati su tutte le librerie e DB app "
                          "rigenerato/pubblicato."))
        << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(QStringLiteral("[1/2 Metadata] Avvio 2/2:")));
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("[2/2 DB app] Rigenero e pubblico snapshot Android/TV su 1 canali.")));
    const std::lock_guard lock(seen_mutex);
    // One element, false: the chain published exactly once and without the encrypted backup.
    EXPECT_EQ(encrypted, (std::vector<bool>{false}));
    EXPECT_EQ(page().findChild<QProgressBar*>(QStringLiteral("progress"))->value(), 100);
}

// Holds the chain in its publication, when no scan worker is running, and asks for a scan by
// calling the page directly. The chain as a whole must count as the running operation.
TEST_F(MediaPublishGui, AScanAskedFromOutsideDuringTheRefreshChainsPublicationIsRefused)
{
    std::atomic<bool> publishing{false};
    std::atomic<bool> release{false};
    publish_job = [&](const storage::media::MediaDb&,
                      const pub::AccountCalls&,
                      const pub::PublishRequest&) -> Result<pub::PublishOutcome> {
        publishing = true;
        // Keeps the publication open until the test has seen the refusal; the flag is atomic
        // because the two threads share it.
        while (!release.load())
            std::this_thread::sleep_for(5ms);
        return pub::PublishOutcome{};
    };
    index_file(post("", "Alien (1979).mkv"), "", "Alien (1979).mkv");
    page();
    choose_backups();
    m_prompter.yes_no = {true};
    button("refresh_all_app_db_btn")->click();
    ASSERT_TRUE(wait_until([&] { return publishing.load(); }, 60000)) << log_text().toStdString();
    // Between the chain's scans: the inspector's scan waits for the chain like the page's own buttons.
    m_prompter.boxes.clear();
    page().start_scan(library, false);
    EXPECT_TRUE(box_shown("Scansione | Attendi il termine dell'operazione in corso."));
    release = true;
    ASSERT_TRUE(wait_until([&] { return !page().refresh_all_active() && idle(); }, 60000))
        << log_text().toStdString();
    // The scan was refused, not postponed: nothing may start it once the chain has ended.
    EXPECT_FALSE(log_text().contains(QStringLiteral("Scansione avviata per libreria")));
}

/// The catalogue sync over films whose TMDB look-ups answer slowly: its scraping phase lasts.
class MediaPublishChains : public MediaPublishGui
{
protected:
    void SetUp() override
    {
        MediaPublishGui::SetUp();
        media_sql("UPDATE media_settings SET value = '0123456789abcdef' WHERE key = 'tmdb_api_key'");
        // Indexed but not yet in the catalogue, so the sync has four films to add and then look
        // up.
        for (const char* name : {"Matrix (1999).mkv", "Dune (2021).mkv", "Heat (1995).mkv", "Ran (1985).mkv"})
            index_file(post("", name), "", name);
    }

    void start_sync()
    {
        // Must be the test's first use of the page: on a page already built, these services would
        // be ignored and the slow server not used.
        auto given = services();
        given.tmdb_endpoints = {{m_slow.base_url() + "/3", m_slow.base_url() + "/t/p"}};
        page(std::move(given));
        choose_backups();
        // Accepts the library choice as it stands. Armed before the click, which blocks while the
        // dialog is open.
        when_modal(QStringLiteral("catalogSyncLibrariesDialog"), [](QDialog& dialog) { dialog.accept(); });
        button("catalog_sync_btn")->click();
        ASSERT_TRUE(wait_until([&] { return page().catalog_sync_active(); }));
        EXPECT_EQ(pill(), QStringLiteral("In corso: Allinea + DB"));
        // Returns once the scraping has begun, which is where the tests below step in. The slow
        // answers leave them time to act before the phase ends.
        ASSERT_TRUE(wait_until(
            [&] {
                return log_text().contains(QStringLiteral("[2/3 Scraping] Avvio incrementale 1/1: Film."));
            },
            30000))
            << log_text().toStdString();
    }

    // A member, so it is up before SetUp and goes only after TearDown has destroyed the page:
    // look-ups still under way keep a server to talk to.
    qv::test::FixtureHttpServer m_slow{[] {
        auto route = media::catalog::test::fixture_route(
            "/3/search/movie", media::catalog::test::tmdb_file("search_empty.json"));
        route.answer.delay = 700ms;
        return std::vector<qv::test::FixtureRoute>{route};
    }()};
};

// The chain has to read the channel choice again when it reaches the publication. One kept from
// the start would still upload here.
TEST_F(MediaPublishChains, TheChannelChoiceEmptiedDuringScrapingSkipsTheUpload)
{
    start_sync();
    page().set_selected_backup_channels({});
    ASSERT_TRUE(wait_until([&] { return !page().catalog_sync_active() && idle(); }, 60000))
        << log_text().toStdString();
    EXPECT_TRUE(box_shown(
        "Allinea e pubblica DB | DB aggiornato ma upload saltato: nessun canale backup configurato."));
    EXPECT_EQ(publications.load(), 0);
    EXPECT_EQ(pill(), QStringLiteral("Pronto"));
    // The set-up left one item, so any other count shows that the alignment's additions were kept
    // although the upload was skipped.
    EXPECT_NE(media_one("SELECT COUNT(*) FROM media_items"), "1") << "the alignment's changes stay";
}

// A backup started from outside occupies the publication when the chain gets there. The chain must
// wait its turn and then publish itself, neither failing nor taking the other backup for its own.
TEST_F(MediaPublishChains, AnOutsideBackupDuringScrapingIsWaitedForThenTheChainPublishes)
{
    auto gate = std::make_shared<Gate>();
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    publish_job = [&, gate](const storage::media::MediaDb&,
                            const pub::AccountCalls&,
                            const pub::PublishRequest&) -> Result<pub::PublishOutcome> {
        // Counts the jobs inside this function at once, and `most` keeps the highest number seen.
        // Two overlapping publications would leave it at 2.
        const int now = ++running;
        most = std::max(most.load(), now);
        if (publications.load() == 1)
            gate->wait(); // the outside backup lasts until the chain has reached its publication
        --running;
        return pub::PublishOutcome{};
    };
    start_sync();
    page().schedule_auto_backup(QStringLiteral("associazione guidata completata"), true);
    ASSERT_TRUE(wait_until([&] { return gate->reached(); }));
    // The gate stays closed until this line appears, so the chain is sure to have met the running
    // backup.
    ASSERT_TRUE(wait_until(
        [&] {
            return log_text().contains(
                QStringLiteral("DB in pubblicazione per un'altra richiesta: attendo la fine."));
        },
        60000))
        << log_text().toStdString();
    EXPECT_TRUE(page().catalog_sync_active());
    // Still the outside backup alone: the chain is active but has not started a publication of its
    // own.
    EXPECT_EQ(publications.load(), 1);
    gate->open();
    ASSERT_TRUE(wait_until([&] { return !page().catalog_sync_active() && idle(); }, 60000))
        << log_text().toStdString();
    EXPECT_TRUE(box_shown("Allinea e pubblica DB | Operazione completata: librerie allineate e DB media "
                          "caricato su Telegram."));
    EXPECT_EQ(publications.load(), 2) << "the chain published after the outside backup";
    EXPECT_EQ(most.load(), 1) << "one backup worker at a time";
    EXPECT_EQ(page().findChild<QProgressBar*>(QStringLiteral("progress"))->value(), 100);
}

// Stop during the scraping must end the whole chain, not just the current scan: the publication
// that would follow may not start.
TEST_F(MediaPublishChains, StopDuringScrapingEndsTheChainWithoutPublishing)
{
    start_sync();
    auto* stop = page().findChild<QPushButton*>(QStringLiteral("stop_btn"));
    ASSERT_TRUE(stop->isEnabled());
    // Set before the click for a confirmation that Stop may ask.
    m_prompter.yes_no = {true};
    stop->click();
    ASSERT_TRUE(wait_until([&] { return !page().catalog_sync_active() && idle(); }, 60000))
        << log_text().toStdString();
    EXPECT_TRUE(box_shown(
        "Allinea e pubblica DB | Scraping incrementale fallito su Film: Scraping incrementale annullato."))
        << log_text().toStdString();
    EXPECT_EQ(publications.load(), 0);
    // The start button is usable again, so the cancelled chain has left no lock on the page.
    EXPECT_TRUE(button("catalog_sync_btn")->isEnabled());
}

TEST_F(MediaPublishChains, ADisabledLibraryIsNotOffered)
{
    sm::LibraryFields extra;
    extra.name = "Vecchia";
    extra.type = "movie";
    extra.root_folder_id = "0000000000";
    const auto old = *sm::add_library(media, extra);
    // Switched off before the page is built, so the page loads it as disabled from the start.
    media_sql("UPDATE media_libraries SET enabled = 0 WHERE id = " + std::to_string(old));
    page();
    choose_backups();
    std::vector<QString> offered;
    when_modal(QStringLiteral("catalogSyncLibrariesDialog"), [&offered](QDialog& d) {
        auto& dialog = static_cast<CatalogSyncLibrariesDialog&>(d);
        // Column 1 holds the library's name. The names are collected before the rows are cleared
        // and the dialog is closed.
        for (int r = 0; r < dialog.table()->rowCount(); ++r)
            offered.push_back(dialog.table()->item(r, 1)->text());
        // No row ticked: OK is refused and the dialog stays.
        dialog.set_all(false);
        // Queued, so OK is clicked from the dialog's own event loop after this handler has
        // returned. OK with nothing ticked must leave the dialog open; reject() then closes it so
        // that the blocked click below can return.
        QMetaObject::invokeMethod(
            &dialog,
            [&dialog] {
                dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
                dialog.reject();
            },
            Qt::QueuedConnection);
    });
    button("catalog_sync_btn")->click();
    ASSERT_TRUE(wait_until([&] { return !offered.empty() && idle(); }));
    // "Vecchia" is missing from the list although it is in the database. The refusal box comes
    // from the OK click, and the closed dialog must not have started the chain.
    EXPECT_EQ(offered, (std::vector<QString>{QStringLiteral("Film")}));
    EXPECT_TRUE(box_shown("Allinea e pubblica DB | Seleziona almeno una libreria."));
    EXPECT_FALSE(page().catalog_sync_active());
}

} // namespace
} // namespace qv::pages::media_library
