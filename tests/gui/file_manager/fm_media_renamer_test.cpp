/*
 * Drives the media rename dialog from its first plan through review, preset saving and apply, and
 * checks separately how review entries become override records. Plans run on the pool and raise a
 * counter when they end, so the helpers compare that counter with its earlier value. Reviews open
 * as modal dialogs inside the call that shows them, so a timer set up beforehand has to find and
 * answer them. Most tests give the dialog a start function that only records the request; the last
 * one goes through the page and really moves the file.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "file_manager/organiser/media_rename_settings.h"
#include "gui/file_manager/rename_fixture.h"
#include "pages/file_manager/dialogs/media_renamer_dialog.h"
#include "pages/file_manager/sort_flow.h"
#include "pages/file_manager/workers/media_rename_threads.h"

namespace qv::pages::file_manager::test {
namespace {

namespace org = qv::file_manager::organiser;
using nlohmann::json;

constexpr const char* kFolder = "a000000001";

// on_reviews() has to be called before open() when a review is expected: the first plan may open
// one by itself, and open() waits until no modal dialog is left.
class FmMediaRenamer : public RenameFixture
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first, since the folder row and the preset below are written
        // through what it provides.
        RenameFixture::SetUp();
        folder(kFolder, kRootId, "Inbox");
        // The current preset: series, no year asked.
        ASSERT_TRUE(org::save_media_rename_preset(storage::media::MediaDb(media_path()), "Serie",
                                                  json{{"mode", "series"}, {"require_year", false}})
                        .ok());
    }

    /// A dialog on the folder, its first plan ended.
    std::unique_ptr<MediaRenamerDialog> open(std::vector<RenameMediaThread*>* started = nullptr)
    {
        MediaRenamerServices services{setup(), m_pool, &m_prompter, {}};
        services.start_rename = [started](RenameMediaThread* thread) {
            // The pointers kept here are already deleted when a test sees them, so they may be
            // counted but never followed.
            if (started != nullptr)
                started->push_back(thread);
            delete thread; // never started: the tests look only at what was asked
        };
        auto dialog = std::make_unique<MediaRenamerDialog>(std::move(services), kFolder, nullptr);
        // The unique_ptr owns the dialog. If closing it also deleted it, it would be destroyed
        // twice.
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        EXPECT_TRUE(first_plan(*dialog));
        return dialog;
    }

    // A finished plan alone is not enough: the presets must have arrived, no later plan may be
    // running and no review may still be open, or the table could change under the test.
    static bool first_plan(MediaRenamerDialog& dialog)
    {
        return qv::test::wait_until([&] {
            return dialog.presets_ready() && dialog.plans_finished() > 0 && !dialog.plan_running() &&
                   !QApplication::activeModalWidget();
        });
    }

    /// Starts a plan and waits for it (and for any review it opened to be handled).
    static bool planned(MediaRenamerDialog& dialog)
    {
        // Read before the plan starts, so plans that ended earlier do not satisfy the wait.
        const int before = dialog.plans_finished();
        dialog.start_plan();
        return qv::test::wait_until([&] {
            return dialog.plans_finished() > before && !dialog.plan_running() && !QApplication::activeModalWidget();
        });
    }

    static std::vector<std::string> targets(MediaRenamerDialog& dialog)
    {
        auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("mediaRenameTable"));
        std::vector<std::string> out;
        // Column 3 holds the target path. The rows are taken in table order, and a table without
        // rows gives an empty list.
        for (int row = 0; row < table->rowCount(); ++row)
            out.push_back(table->item(row, 3)->text().toStdString());
        return out;
    }

    /// Counts the review dialogs that open and answers each with `answer` (none: "Chiudi").
    void on_reviews(int& opened, std::function<void(QDialog&)> answer = {})
    {
        // An open review runs its own event loop, which still delivers timer events. That is how
        // the callback gets to answer it while the code that opened it has not returned.
        auto* poll = new QTimer(&m_poll_owner);
        poll->setInterval(5);
        QObject::connect(poll, &QTimer::timeout, [&opened, answer] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || dialog->objectName() != QLatin1String("mediaReviewDialog") ||
                dialog->property("qv_seen").toBool())
                return;
            // Marked before it is answered, because the dialog may still be the active one at the
            // next tick and would be counted again.
            dialog->setProperty("qv_seen", true);
            ++opened;
            if (answer)
                answer(*dialog);
            else
                dialog->findChild<QPushButton*>(QStringLiteral("mediaReviewCloseButton"))->click();
        });
        poll->start();
    }

    // Parent of the polling timers, which therefore stop and go with the fixture.
    QObject m_poll_owner;
};

TEST(FmMediaReview, OverridesTakeOnlyWhatIsMissing)
{
    org::MediaReviewItem series;
    series.key = "s";
    series.media_type = "series";
    series.missing_fields = {"stagione", "anno"};
    org::MediaReviewItem movie;
    movie.key = "m";
    movie.media_type = "movie";
    movie.missing_fields = {"anno"};

    // A null year means the record must have no "year" at all, and season 0 means it must have no
    // season, since 0 is the default used when the key is absent.
    struct Case
    {
        const char* what;
        const org::MediaReviewItem& item;
        MediaReviewEntry entry;
        bool complete;
        const char* year;
        int season;
    };
    const Case cases[] = {
        {"complete series", series, {"Show", "2010", "2", ""}, true, "2010", 2},
        {"year before 1900", series, {"Show", "1898", "2", ""}, false, nullptr, 2},
        {"year after 2099", series, {"Show", "2105", "2", ""}, false, nullptr, 2},
        {"two-digit year", series, {"Show", "10", "2", ""}, false, nullptr, 2},
        {"season not a number", series, {"Show", "2010", "due", ""}, false, "2010", 0},
        {"blank title", series, {"  ", "2010", "2", ""}, false, "2010", 2},
        {"movie ignores season and episode", movie, {"Film", "1999", "3", "4"}, true, "1999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An incomplete entry still gives a record with its valid parts: "due" as season drops the
        // season but keeps 2010, and the year 1898 is dropped while season 2 stays.
        const auto made = media_review_override(c.item, c.entry);
        EXPECT_EQ(made.complete, c.complete);
        EXPECT_EQ(made.record.value("source", ""), "manual");
        if (c.year != nullptr)
            EXPECT_EQ(made.record.value("year", ""), c.year);
        else
            EXPECT_FALSE(made.record.contains("year"));
        EXPECT_EQ(made.record.value("season", 0), c.season);
        // Neither item lists an episode as missing, so none is taken, not even the "4" typed for
        // the movie.
        EXPECT_FALSE(made.record.contains("episode"));
    }
    const auto film = media_review_override(movie, {"Film", "1999", "3", "4"});
    EXPECT_EQ(film.record["movie_title"], "Film");
    // The title is recorded as overridden although missing_fields names only the year.
    EXPECT_EQ(film.record["override_fields"], (json{"title", "year"}));
}

// The file name gives episode 5 but no season, so the first plan leaves it unresolved and opens
// the review. Season 2 typed there leads to a new plan, whose target reads S02E05 in "Season 02".
TEST_F(FmMediaRenamer, ACompletedSeasonReachesTheEngineAndTheReviewOpensByItselfOnce)
{
    file({"1", kFolder, "Show - Ep 05 - Pilot.mkv"});
    int opened = 0;
    on_reviews(opened, [](QDialog& review) {
        review.findChild<QLineEdit*>(QStringLiteral("mediaReviewSeasonEdit"))->setText(QStringLiteral("2"));
        review.findChild<QPushButton*>(QStringLiteral("mediaReviewSaveButton"))->click();
        if (review.isVisible()) // refused as incomplete: the test fails below, without hanging here
            review.reject();
    });
    auto dialog = open();
    // The review opens within the first plan's wait, but the plan that follows the saved answer
    // may still be running, so the targets are awaited too.
    ASSERT_TRUE(qv::test::wait_until([&] { return opened == 1 && !dialog->plan_running() && !targets(*dialog).empty(); }))
        << opened;
    EXPECT_EQ(targets(*dialog), std::vector<std::string>{"Show / Season 02 / Show - S02E05 - Pilot.mkv"});
    ASSERT_EQ(dialog->overrides().size(), 1u);
    EXPECT_EQ(dialog->overrides().begin()->at("season"), 2);

    // Saving a preset keeps the overrides out of it.
    m_prompter.texts = {QStringLiteral("Mio")};
    dialog->findChild<QPushButton*>(QStringLiteral("mediaRenameSavePresetButton"))->click();
    ASSERT_TRUE(qv::test::wait_until([&] {
        return org::get_media_rename_presets(storage::media::MediaDb(media_path())).presets.contains("Mio");
    }));
    const auto saved = org::get_media_rename_presets(storage::media::MediaDb(media_path())).presets["Mio"];
    // Either form is accepted: no "metadata_overrides" key, or one that is empty.
    EXPECT_FALSE(saved.contains("metadata_overrides") && !saved["metadata_overrides"].empty()) << saved.dump();
}

TEST_F(FmMediaRenamer, TheSameUnresolvedItemsOpenTheReviewByThemselvesOnlyOnce)
{
    file({"1", kFolder, "Show - Ep 05 - Pilot.mkv"});
    int opened = 0;
    on_reviews(opened);
    auto dialog = open();
    ASSERT_TRUE(qv::test::wait_until([&] { return opened >= 1 && !QApplication::activeModalWidget(); }));
    ASSERT_TRUE(planned(*dialog));
    // 50 ms leaves the 5 ms poll several chances to notice a second review before the count is
    // checked.
    QTest::qWait(50);
    EXPECT_EQ(opened, 1);
    dialog->findChild<QPushButton*>(QStringLiteral("mediaRenameCompleteButton"))->click();
    // No wait is needed: click() returns after the modal review has been closed, and the poll
    // counted it while it was open.
    EXPECT_EQ(opened, 2);
}

TEST_F(FmMediaRenamer, AChangeDuringThePlanMakesItStaleAndReanalyseNeverRenames)
{
    file({"1", kFolder, "Show - S01E02 - Pilot.mkv"});
    std::vector<RenameMediaThread*> started;
    auto dialog = open(&started);
    ASSERT_EQ(targets(*dialog).size(), 1u);

    m_counting->hold();
    const int before = dialog->plans_finished();
    dialog->start_plan();
    // The toggle must fall inside a plan that has begun reading. Without this wait it could come
    // before the plan's work is under way.
    ASSERT_TRUE(qv::test::wait_until([&] { return m_counting->waiting() > 0; }));
    dialog->findChild<QCheckBox*>(QStringLiteral("mediaRenameRecursiveCheck"))->toggle();
    m_counting->release();
    // Waits only for the plan to end. The stale state is what is under test, so nothing here plans
    // again.
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog->plans_finished() > before; }));
    EXPECT_TRUE(dialog->dirty());
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("mediaRenameSummary"))->text(),
              "Impostazioni cambiate durante l'analisi. Premi Analizza per aggiornare il piano.");

    // "Rianalizza e applica" only plans again.
    auto* apply = dialog->findChild<QPushButton*>(QStringLiteral("mediaRenameApplyButton"));
    EXPECT_EQ(apply->text(), "Rianalizza e applica");
    m_prompter.yes_no = {true};
    const int stale = dialog->plans_finished();
    // With the plan stale, apply() starts an analysis in place of a rename: no thread reaches
    // start_rename, the stored name stays, and the button returns to its normal text.
    dialog->apply();
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog->plans_finished() > stale; }));
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(name_of("1"), "Show - S01E02 - Pilot.mkv");
    EXPECT_FALSE(dialog->dirty());
    EXPECT_EQ(apply->text(), "Applica rinomina");
}

// The dialog gets its services from the page here, so the rename thread really runs and the page's
// flow reports its end.
TEST_F(FmMediaRenamer, AnApplyFromThePageRunsWithThePageBarAndReloads)
{
    file({"1", kFolder, "Show - S01E02 - Pilot.mkv"});
    auto page = loaded_page();
    QSignalSpy ended(&page->sort_flow(), &SortFlow::flow_finished);
    page->open_media_renamer();
    auto* dialog = page->findChild<MediaRenamerDialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(first_plan(*dialog));
    // Queued before apply(), which asks for confirmation before it renames.
    m_prompter.yes_no = {true};
    dialog->apply();
    ASSERT_TRUE(qv::test::wait_until([&] { return ended.count() > 0 && !page->has_running_work(); }));
    // Searches all the boxes because the confirmation is recorded among them too, so the result is
    // not the only entry.
    EXPECT_TRUE(std::any_of(m_prompter.boxes.begin(), m_prompter.boxes.end(), [](const std::string& box) {
        return box.starts_with("Rinomina media | Completato: 1 elementi");
    })) << m_prompter.boxes.back();
    // S01 in the file name puts the file in a folder called "Season 01". The join reads the name
    // of its new parent, which shows that the row was moved and not only renamed.
    EXPECT_EQ(text("SELECT d.name FROM files f JOIN folders d ON d.id = f.parent_id WHERE f.message_id = '1'"), "Season 01");
    expect_counters_exact();
}

} // namespace
} // namespace qv::pages::file_manager::test
