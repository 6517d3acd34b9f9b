/*
 * Runs the smartphone page on a real coordinator over the fakes and checks what its widgets show.
 * Each test builds the coordinator, then the page that refers to it, and acts through clicks,
 * coordinator calls or edits to the store. Device lists, settings writes and summary figures
 * arrive through the worker pool, so checks on them wait with the event loop running. The
 * onboarding flag lives in settings that each test starts empty, which is why most tests set it
 * before making the page.
 */
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "base/worker_pool.h"
#include "gui/smartphone/fakes.h"
#include "pages/smartphone/dashboard_format.h"
#include "pages/smartphone/device_card.h"
#include "pages/smartphone/import_page.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::smartphone {
namespace {

using nlohmann::json;
using test::FakeControl;
using test::FakeStore;
using test::phone;

class SmartphonePageGui : public ::testing::Test
{
protected:
    SmartphonePageGui()
    {
        // The page's preferences go to a folder of the test's own.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings_dir.path());
        // Set for both formats and before a QSettings object is made here, since an existing
        // object keeps the path it began with.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settings_dir.path());
        QSettings(QStringLiteral("Quiverly"), QStringLiteral("Quiverly")).clear();
    }

    ~SmartphonePageGui() override
    {
        // The page refers to the coordinator and the coordinator uses the pool, so they go in this
        // order and the pool stops last.
        page.reset();
        coordinator.reset();
        pool->stop();
    }

    void make_coordinator(json devices)
    {
        store = std::make_shared<FakeStore>(std::move(devices));
        auto owned = std::make_unique<FakeControl>();
        control = owned.get();
        CoordinatorParts parts;
        parts.control = std::move(owned);
        parts.store = store;
        parts.pool = pool;
        // The can_start and on_import_completed parts stay unset here; runs must start and end
        // without them.
        parts.now = [] {
            return std::int64_t{1700000000};
        };
        coordinator = std::make_unique<SmartphoneImportCoordinator>(std::move(parts));
        // Waits for the first list. With no devices the sizes match from the start and nothing is
        // waited for.
        ASSERT_TRUE(
            qv::test::wait_until([&] { return coordinator->devices().size() == store->devices.size(); }));
    }

    std::unique_ptr<SmartphoneImportDialog> make_page(bool embedded = true)
    {
        SmartphonePageOptions options;
        options.embedded = embedded;
        options.prompter = &prompter;
        auto made = std::make_unique<SmartphoneImportDialog>(*coordinator, nullptr, options);
        // Every summary query of the page lands before the next step.
        EXPECT_TRUE(qv::test::wait_until([&] { return made->summary_worker() == nullptr; }));
        return made;
    }

    static void pass_onboarding()
    {
        // Stored before make_page, this lets the page open on the dashboard instead of the
        // onboarding.
        QSettings(QStringLiteral("Quiverly"), QStringLiteral("Quiverly"))
            .setValue(QLatin1String(kOnboardingKey), true);
    }

    std::vector<std::string> activity_lines() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < page->activity_list()->count(); ++i)
            out.push_back(page->activity_list()->item(i)->text().toStdString());
        return out;
    }

    // Declared first and so destroyed last, after the members that may still write settings.
    QTemporaryDir m_settings_dir;
    std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(1);
    std::shared_ptr<FakeStore> store;
    FakeControl* control = nullptr;
    std::unique_ptr<SmartphoneImportCoordinator> coordinator;
    std::unique_ptr<SmartphoneImportDialog> page;
    qv::test::FakePrompter prompter;
};

TEST_F(SmartphonePageGui, TheFirstStartShowsTheOnboardingUntilThePanelIsOpened)
{
    make_coordinator(json::array());
    page = make_page();
    EXPECT_TRUE(page->onboarding_shown());
    EXPECT_TRUE(page->action_bar()->isHidden());
    QTest::mouseClick(page->open_panel_button(), Qt::LeftButton);
    EXPECT_FALSE(page->onboarding_shown());
    EXPECT_FALSE(page->action_bar()->isHidden());
    EXPECT_TRUE(QSettings(QStringLiteral("Quiverly"), QStringLiteral("Quiverly"))
                    .value(QLatin1String(kOnboardingKey))
                    .toBool());
    page.reset();
    page = make_page();
    EXPECT_FALSE(page->onboarding_shown()) << "the next page starts on the dashboard";
}

TEST_F(SmartphonePageGui, TheGuidedCheckOpensTheDashboardAndLooksForBackups)
{
    make_coordinator(json::array());
    page = make_page();
    QTest::mouseClick(page->guided_button(), Qt::LeftButton);
    EXPECT_FALSE(page->onboarding_shown());
    EXPECT_EQ(control->discoveries, 1);
}

TEST_F(SmartphonePageGui, DevicesArrivingDuringTheOnboardingLeaveItInPlace)
{
    make_coordinator(json::array());
    page = make_page();
    // Editing the store alone tells nobody; the refresh below makes the coordinator read it again.
    store->devices = json::array({phone("p1", "Pixel"), phone("p2", "Galaxy")});
    (void)coordinator->refresh_local_devices();
    ASSERT_TRUE(qv::test::wait_until([&] { return page->device_cards().size() == 2; }));
    EXPECT_TRUE(page->onboarding_shown());
    EXPECT_EQ(page->stat_value(0)->text().toStdString(), "2");
    // Two phones with a catalog_count of 3 each make 6, while the fake's own query would answer
    // with more than 1000.
    EXPECT_EQ(page->stat_value(1)->text().toStdString(), "6")
        << "the catalogue counts, until the query lands";
}

TEST_F(SmartphonePageGui, WithOnePhoneARunMarksItsCard)
{
    pass_onboarding();
    make_coordinator(json::array({phone("p1", "Pixel 8")}));
    page = make_page();
    ASSERT_EQ(page->device_cards().size(), 1u);
    // An empty id stands for every device. With a single phone the one being read is still known,
    // so its card is marked.
    EXPECT_EQ(page->current_device_id().toStdString(), "");
    QTest::mouseClick(page->import_button(), Qt::LeftButton);
    ASSERT_EQ(control->imports.size(), 1u);
    EXPECT_TRUE(control->imports.front().empty()) << "every device";
    SmartphoneDeviceCard* card = page->device_cards().front();
    EXPECT_EQ(card->status_label()->text().toStdString(), "↻  Backup in corso");
    EXPECT_EQ(page->state_label()->text().toStdString(), "Scansione Pixel 8");
    EXPECT_FALSE(page->import_button()->isEnabled());
    EXPECT_FALSE(card->menu_button()->isEnabled());
    EXPECT_TRUE(page->cancel_button()->isVisible() || !page->isVisible());
    // The page is never shown in this test, so isVisible is false for its children whatever their
    // state; isHidden tells whether the button itself was hidden.
    EXPECT_FALSE(page->cancel_button()->isHidden());
    EXPECT_EQ(page->progress_bar()->maximum(), 0) << "busy bar";
    EXPECT_FALSE(page->interval_box()->isEnabled());

    control->finish(json::array({phone("p1", "Pixel 8", 0, 1700000000)}), {{"imported", 1}, {"scanned", 1}});
    ASSERT_TRUE(qv::test::wait_until([&] { return page->summary_worker() == nullptr; }));
    // Fetched again, so the checks do not depend on the old card outliving the new list. The
    // phone's last_result is empty, hence the badge.
    card = page->device_cards().front();
    EXPECT_EQ(card->status_label()->text().toStdString(), "!  Da controllare");
    EXPECT_EQ(page->state_label()->text().toStdString(), "Controllo completato");
    EXPECT_EQ(page->percent_label()->text().toStdString(), "100%");
    EXPECT_TRUE(page->cancel_button()->isHidden());
    EXPECT_TRUE(page->interval_box()->isEnabled()) << "every device's interval can be set again";
}

TEST_F(SmartphonePageGui, WithTwoPhonesAndEveryDeviceNoCardIsMarked)
{
    pass_onboarding();
    make_coordinator(json::array({phone("p1", "Pixel"), phone("p2", "Galaxy")}));
    page = make_page();
    QTest::mouseClick(page->import_button(), Qt::LeftButton);
    // Nothing says which of the two is being read, so both keep the badge of their empty
    // last_result.
    for (auto* card : page->device_cards())
        EXPECT_EQ(card->status_label()->text().toStdString(), "!  Da controllare");
    EXPECT_EQ(page->state_label()->text().toStdString(), "Scansione backup smartphone");
}

TEST_F(SmartphonePageGui, AnIntervalForEveryDeviceWritesEachAndAddsOneLine)
{
    pass_onboarding();
    make_coordinator(json::array({phone("p1", "Pixel", 3600), phone("p2", "Galaxy", 3600)}));
    page = make_page();
    EXPECT_EQ(page->interval_box()->currentText().toStdString(), "Ogni ora") << "shared by all";
    page->interval_box()->setCurrentIndex(page->interval_box()->findText(QStringLiteral("Ogni 6 ore")));
    ASSERT_TRUE(qv::test::wait_until([&] { return store->writes.size() == 2; }));
    // The placeholder line also counts as one item, so the count alone would be true too early;
    // the text shows that the real line has arrived.
    ASSERT_TRUE(qv::test::wait_until([&] {
        return page->activity_list()->count() == 1 &&
               activity_lines().front().find("Intervallo") != std::string::npos;
    }));
    EXPECT_NE(activity_lines().front().find("Intervallo di Tutti i dispositivi aggiornato: Ogni 6 ore."),
              std::string::npos);
    for (const auto& d : store->devices) {
        EXPECT_EQ(d["interval_seconds"], 21600);
        EXPECT_EQ(d["enabled"], true);
    }
    ASSERT_TRUE(
        qv::test::wait_until([&] { return coordinator->devices().front()["interval_seconds"] == 21600; }));
    EXPECT_EQ(page->interval_box()->currentText().toStdString(), "Ogni 6 ore");

    // Differing intervals show the first entry.
    store->devices[0]["interval_seconds"] = 3600;
    (void)coordinator->refresh_local_devices();
    // 3600 and 21600 have no common entry, so the box falls back to the first. That change comes
    // from data and must not count as a pick, or the refresh would write an interval to both
    // phones.
    EXPECT_TRUE(qv::test::wait_until(
        [&] { return page->interval_box()->currentText() == QStringLiteral("Solo manuale"); }));
    EXPECT_EQ(page->activity_list()->count(), 1) << "refreshing adds no line";
}

TEST_F(SmartphonePageGui, AFailedIntervalWriteAddsNoChangeLine)
{
    pass_onboarding();
    make_coordinator(json::array({phone("p1", "Pixel", 3600)}));
    page = make_page();
    store->fail_writes = true;
    page->device_box()->setCurrentIndex(1);
    page->interval_box()->setEnabled(true);
    page->interval_box()->setCurrentIndex(2);
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return page->state_label()->text() == QStringLiteral("Controllo non completato"); }));
    const auto lines = activity_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find("database is locked"), std::string::npos);
    EXPECT_TRUE(prompter.boxes.empty()) << "embedded, no box";
}

TEST_F(SmartphonePageGui, ProgressShowsItsPercentOrTheBusyBar)
{
    pass_onboarding();
    make_coordinator(json::array({phone("p1", "Pixel")}));
    page = make_page();
    coordinator->on_progress(5, 10, QString());
    EXPECT_EQ(page->percent_label()->text().toStdString(), "50%");
    EXPECT_EQ(page->progress_bar()->maximum(), 10);
    EXPECT_EQ(page->progress_bar()->value(), 5);
    EXPECT_EQ(page->progress_text()->text().toStdString(), "Elaborazione messaggi e media…");
    EXPECT_EQ(page->progress_bar()->toolTip().toStdString(), "Elaborazione messaggi e media… · 5/10 (50%)");
    // A total of 0 allows no percentage, so the bar turns to its busy form and the label to an
    // ellipsis.
    coordinator->on_progress(0, 0, QString());
    EXPECT_EQ(page->progress_bar()->maximum(), 0);
    EXPECT_EQ(page->percent_label()->text().toStdString(), "…");
    EXPECT_EQ(page->progress_text()->text().toStdString(), "Controllo in corso…");
    // The bar stops at its maximum of 10, while the label shows the plain ratio of 12 to 10 as
    // 120%.
    coordinator->on_progress(12, 10, QStringLiteral("Importazione"));
    EXPECT_EQ(page->progress_bar()->value(), 10);
    EXPECT_EQ(page->percent_label()->text().toStdString(), "120%");
    EXPECT_EQ(page->progress_text()->text().toStdString(), "Importazione");
}

TEST_F(SmartphonePageGui, TheActivityListKeepsSixLinesAndFoldsNumbers)
{
    pass_onboarding();
    make_coordinator(json::array());
    page = make_page();
    EXPECT_EQ(activity_lines(), (std::vector<std::string>{"●  Nessuna attività recente"}));
    // Seven lines for a list of six: alfa drops off the front, and the placeholder has made way
    // for the real lines.
    const char* words[] = {"alfa", "beta", "gamma", "delta", "epsilon", "zeta", "eta"};
    for (const char* w : words)
        page->append_activity(QString::fromUtf8(w));
    auto lines = activity_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines.front().find("beta"), std::string::npos);
    EXPECT_NE(lines.back().find("eta"), std::string::npos);
    EXPECT_EQ(lines.back().rfind("●  ", 0), 0u);

    page->append_activity(QStringLiteral("Importati 3/10"));
    // Once trimmed, this differs from the line before just in its number, so it replaces it; the
    // empty text after it adds nothing. Six lines remain, with eta at index 4 and Importati 4/10
    // at index 5.
    page->append_activity(QStringLiteral("  Importati 4/10 "));
    page->append_activity(QStringLiteral(""));
    lines = activity_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines.back().find("Importati 4/10"), std::string::npos);
    EXPECT_EQ(lines[4].find("Importati"), std::string::npos);
}

/// Holds every summary query of the page at its start until release().
struct QueryGate
{
    std::promise<void> open;
    // Built from open, so it must be declared after it. A shared future lets several workers wait
    // on one release.
    std::shared_future<void> opened{open.get_future().share()};

    // May be called once per gate; a second set_value throws.
    void release() { open.set_value(); }

    void hold(SmartphoneImportDialog& p)
    {
        // The hook receives a worker before its query starts and gives it a copy of the future.
        // The wait has to happen off the GUI thread, or the test could never reach release.
        p.on_summary_worker = [wait = opened](DashboardSummaryWorker& w) {
            w.before_query = [wait] {
                wait.wait();
            };
        };
    }
};

TEST_F(SmartphonePageGui, RequestsDuringASummaryCollapseIntoOneMoreAndOnlyTheNewestShows)
{
    pass_onboarding();
    make_coordinator(json::array({phone("p1", "Pixel")}));
    page = make_page();
    const int before = store->summaries;
    QueryGate gate;
    gate.hold(*page);
    page->load_dashboard_summary();
    ASSERT_NE(page->summary_worker(), nullptr);
    page->on_summary_worker = nullptr; // the follow-up runs at once
    // These three calls find a query under way, so they leave one follow-up between them.
    page->load_dashboard_summary();
    page->load_dashboard_summary();
    page->load_dashboard_summary();
    gate.release();
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return store->summaries == before + 2 && page->summary_worker() == nullptr; }));
    // Leaves time for a surplus query to show itself before the count is checked again.
    QTest::qWait(50);
    EXPECT_EQ(store->summaries, before + 2) << "one more, not three";
    EXPECT_EQ(store->summary_limit, 1);
    // The fake answers 1000 plus its query count, so the figure identifies the newest query: with
    // before at 1, it is 1.003 and not 1.002.
    EXPECT_EQ(page->stat_value(1)->text().toStdString(), readable_count(1000 + before + 2).toStdString());
    EXPECT_EQ(page->stat_value(2)->text().toStdString(), "1");
}

TEST_F(SmartphonePageGui, DisposeDuringASummaryHidesAtOnceAndDeletesAfter)
{
    pass_onboarding();
    make_coordinator(json::array({phone("p1", "Pixel")}));
    page = make_page();
    page->show();
    QueryGate gate;
    gate.hold(*page);
    page->load_dashboard_summary();
    // Turns null when the page is destroyed, so the deletion can be seen without touching the dead
    // object.
    QPointer<SmartphoneImportDialog> watched(page.get());
    // From here the page deletes itself, so the unique_ptr has to let go or it would be deleted
    // twice.
    SmartphoneImportDialog* raw = page.release();
    raw->dispose();
    EXPECT_FALSE(raw->isVisible());
    QTest::qWait(50);
    EXPECT_FALSE(watched.isNull()) << "kept while its query runs";
    raw->show_and_refresh();
    EXPECT_FALSE(raw->isVisible()) << "disposed pages stay hidden";
    gate.release();
    EXPECT_TRUE(qv::test::wait_until([&] { return watched.isNull(); }));
}

TEST_F(SmartphonePageGui, AFailedRunInAWindowOpensTheWarningButEmbeddedNot)
{
    pass_onboarding();
    make_coordinator(json::array());
    page = make_page(false);
    ASSERT_TRUE(coordinator->import_now());
    control->running = false;
    coordinator->on_error(QStringLiteral("rete assente"));
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_EQ(prompter.boxes.front(), "Importa file smartphone | rete assente");
    EXPECT_EQ(page->state_label()->text().toStdString(), "Controllo non completato");
    EXPECT_EQ(page->percent_label()->text().toStdString(), "!");
    EXPECT_EQ(page->progress_text()->styleSheet().toStdString(), "color:#b42318; font-weight:700;");

    // With the window gone, the next error reaches the embedded page alone, and the box count must
    // stay at one.
    page.reset();
    page = make_page(true);
    coordinator->on_error(QStringLiteral("rete assente"));
    EXPECT_EQ(prompter.boxes.size(), 1u);
}

TEST_F(SmartphonePageGui, AScaleChangeRebuildsTheSizesOfThePageAndItsCards)
{
    pass_onboarding();
    make_coordinator(json::array({phone("p1", "Pixel")}));
    page = make_page();
    SmartphoneDeviceCard* card = page->device_cards().front();
    EXPECT_EQ(card->height(), sp(228));
    const int before = card->height();
    qApp->setProperty(ui::kScaleProperty, 1.5);
    // Sent by hand, since the scale is a property of the application object and no style is
    // changed here.
    QEvent change(QEvent::StyleChange);
    QCoreApplication::sendEvent(page.get(), &change);
    const bool rebuilt = qv::test::wait_until([&] { return card->height() != before; });
    // Restored before the ASSERT, which could leave the test early and pass the 1.5 on to later
    // ones. It must also follow the wait, because the rebuild reads the scale.
    qApp->setProperty(ui::kScaleProperty, 1.0);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(card->height(), 280) << "228 at the dashboard scale 1.23";
}

TEST_F(SmartphonePageGui, ACardsMenuImportsThatPhone)
{
    pass_onboarding();
    make_coordinator(json::array({phone("p1", "Pixel"), phone("p2", "Galaxy")}));
    page = make_page();
    page->show();
    SmartphoneDeviceCard* card = page->device_cards().back();
    ASSERT_EQ(json_text(card->device()["device_id"]).toStdString(), "p1") << "sorted by title";
    // Armed before the click, because the open menu is expected to hold up the click until it
    // closes. The timer then fires inside that wait and picks the first entry.
    QTimer::singleShot(50, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->actions().size(), 2);
        EXPECT_EQ(menu->actions().at(1)->text().toStdString(), "Controlla nuovi backup");
        menu->setActiveAction(menu->actions().at(0));
        QTest::keyClick(menu, Qt::Key_Return);
    });
    QTest::mouseClick(card->details_button(), Qt::LeftButton);
    ASSERT_EQ(control->imports.size(), 1u);
    EXPECT_EQ(control->imports.front(), (std::vector<std::string>{"p1"}));
}

TEST_F(SmartphonePageGui, ClosingAWindowHidesItAndShowAndRefreshBringsItBack)
{
    pass_onboarding();
    make_coordinator(json::array());
    page = make_page(false);
    page->show();
    // Closing hides the window and keeps the object, which the lines below go on using.
    page->close();
    EXPECT_FALSE(page->isVisible());
    store->devices = json::array({phone("p1", "Pixel")});
    // Has to bring about a fresh read: the phone was added to the store without telling the
    // coordinator.
    page->show_and_refresh();
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(qv::test::wait_until([&] { return page->device_cards().size() == 1; }));
}

TEST_F(SmartphonePageGui, ThreePhonesAndARunUnderWayOnARealDisplay)
{
    pass_onboarding();
    json devices = json::array({phone("p1", "Google Pixel 8"),
                                phone("p2", "Samsung Galaxy S23", 3600),
                                phone("p3", "Xiaomi Redmi Note 12", 86400)});
    devices[0]["last_result"] = "Importati 12 elementi";
    devices[0]["last_import_at"] = 1700000000;
    devices[1]["last_result"] = "Errore: connessione interrotta";
    devices[2]["catalog_count"] = 1234;
    make_coordinator(devices);
    page = make_page();
    page->resize(1240, 1060);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    EXPECT_TRUE(qv::test::wait_until([&] { return page->card_columns() == 3; }));
    ASSERT_EQ(page->device_cards().size(), 3u);
    // With three phones and fresh settings each takes a free palette, so the set holds three
    // different ones.
    std::set<int> palettes;
    for (auto* card : page->device_cards())
        palettes.insert(card->palette_index());
    EXPECT_EQ(palettes, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(page->card_columns(), 3);
    ASSERT_TRUE(coordinator->import_now());
    coordinator->on_progress(37, 120, QStringLiteral("Importazione Samsung Galaxy S23: 37/120"));
    // Differs from the previous text in numbers alone, so the list ends with three lines: the
    // start, this progress and the album. 38 of 120 is 31.67 percent, shown as 31.
    coordinator->on_progress(38, 120, QStringLiteral("Importazione Samsung Galaxy S23: 38/120"));
    page->append_activity(QStringLiteral("Album \"Vacanze\" aggiornato"));
    EXPECT_EQ(page->percent_label()->text().toStdString(), "31%");
    EXPECT_EQ(page->activity_list()->count(), 3);
    qv::test::save_page_shot(*page, QStringLiteral("smartphone_page.png"), QSize(1240, 1060));
}

} // namespace
} // namespace qv::pages::smartphone
