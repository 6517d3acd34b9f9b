/*
 * Runs the page's sort flow end to end over the fixture's index: each test scripts the prompter's
 * answers, starts a sort, waits for flow_finished and then compares the recorded boxes and the
 * files table with what it expects. The signal spy has to exist before the sort starts, or the end
 * of the flow could pass unseen. Sorting by extension asks one yes/no question; the Emby/Jellyfin
 * sort asks two choices and then opens a layout dialog, which a callback armed beforehand
 * operates. The last test checks a text function without a page.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

#include "gui/file_manager/rename_fixture.h"
#include "pages/file_manager/sort_flow.h"
#include "storage/index/folder_counters.h"

namespace qv::pages::file_manager::test {
namespace {

namespace org = qv::file_manager::organiser;

constexpr const char* kFolder = "a000000001";

class FmSorts : public RenameFixture
{
protected:
    void SetUp() override
    {
        // The base comes first: it prepares the index that the folder is then added to.
        RenameFixture::SetUp();
        folder(kFolder, kRootId, "Mix");
    }

    /// A page showing the folder.
    std::unique_ptr<FileManagerTab> page_in_folder()
    {
        auto page = loaded_page();
        // Attached after the initial load, so the signal counted below belongs to the navigation
        // and not to that load.
        QSignalSpy done(&page->content(), &ContentLoader::first_page_done);
        page->navigate_to(QString::fromLatin1(kFolder));
        EXPECT_TRUE(qv::test::wait_until([&] { return done.count() > 0 && !page->has_running_work(); }));
        return page;
    }

    /// Waits for the flow's end box and the reload after it.
    static bool flow_ended(FileManagerTab& page, QSignalSpy& ended)
    {
        // The signal alone is not enough: the reload may still be running, and the checks after it
        // would see the old rows.
        return qv::test::wait_until([&] { return ended.count() > 0 && !page.has_running_work(); });
    }

    // Matches a part of the box. Boxes are recorded as "title | text", so a search without the
    // title finds the text under any title.
    bool has_box(const std::string& text) const
    {
        return std::any_of(m_prompter.boxes.begin(), m_prompter.boxes.end(), [&](const std::string& box) {
            return box.find(text) != std::string::npos;
        });
    }

    /// "<folder>:<file>" of every active file below the folder, sorted.
    std::vector<std::string> layout_of(const std::string& parent)
    {
        // Files directly in the folder get "." as their place, those in a direct subfolder get its
        // name; files deeper down are not returned. "." sorts before letters, so files left in
        // place come first.
        SQLite::Statement query(db(),
                                "SELECT CASE WHEN f.parent_id = ? THEN '.' ELSE d.name END || ':' || f.file_name FROM files f "
                                "LEFT JOIN folders d ON d.id = f.parent_id WHERE f.status = 'active' AND (f.parent_id = ? "
                                "OR d.parent_folders = ?) ORDER BY 1");
        query.bind(1, parent);
        query.bind(2, parent);
        query.bind(3, parent);
        std::vector<std::string> out;
        while (query.executeStep())
            out.push_back(query.getColumn(0).getString());
        return out;
    }
};

TEST_F(FmSorts, SortByExtensionMakesOneFolderPerExtensionAndReloads)
{
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"1", "a.mkv"}, {"2", "b.MKV"}, {"3", "c.pdf"}, {"4", "README"}})
        file({id, kFolder, name});
    // Brings the counters in line with the rows just added, so the exact check at the end is about
    // what the sort changed.
    ASSERT_TRUE(storage::index::repair_folder_counters(index().db_path));
    auto page = page_in_folder();
    QSignalSpy ended(&page->sort_flow(), &SortFlow::flow_finished);
    m_prompter.yes_no = {true};
    page->widgets().act_sort_files->trigger();
    ASSERT_TRUE(flow_ended(*page, ended));
    EXPECT_TRUE(has_box("Ordina | I file verranno ordinati in base all'estensione. Vuoi procedere?"));
    EXPECT_TRUE(has_box("Operazione completata | Operazione completata correttamente."));
    // "a.mkv" and "b.MKV" share one folder because the extension's case is ignored; README, having
    // none, goes to SENZA_ESTENSIONE.
    EXPECT_EQ(layout_of(kFolder),
              (std::vector<std::string>{"MKV:a.mkv", "MKV:b.MKV", "PDF:c.pdf", "SENZA_ESTENSIONE:README"}));
    EXPECT_FALSE(page->widgets().progress_bar->isVisible());
    // The folder shows its new subfolders.
    const auto names = shown_names(page->content_model());
    EXPECT_NE(std::find(names.begin(), names.end(), "MKV"), names.end());
    expect_counters_exact();
}

TEST_F(FmSorts, ARefusedQuestionSortsNothing)
{
    file({"1", kFolder, "a.mkv"});
    auto page = page_in_folder();
    m_prompter.yes_no = {false};
    page->sort_flow().sort_files();
    // No wait is needed: the question is answered inside sort_files, so a refusal is already
    // settled when it returns.
    EXPECT_FALSE(page->sort_flow().running());
    EXPECT_EQ(layout_of(kFolder), std::vector<std::string>{".:a.mkv"});
}

TEST_F(FmSorts, AFailedSortShowsTheWarningNotTheSuccessBox)
{
    file({"1", kFolder, "a.mkv"});
    auto page = page_in_folder();
    // Switched only after the page has loaded, because the page's own reads go through the same
    // source.
    m_counting->point_at(m_root.path() / "gone.db"); // the sort's run cannot open its index
    QSignalSpy ended(&page->sort_flow(), &SortFlow::flow_finished);
    m_prompter.yes_no = {true};
    page->sort_flow().sort_files();
    ASSERT_TRUE(flow_ended(*page, ended));
    EXPECT_FALSE(has_box("Operazione completata correttamente."));
    EXPECT_TRUE(has_box("Operazione non riuscita | Errore: ")) << m_prompter.boxes.back();
    m_counting->point_at(index().db_path);
}

TEST_F(FmSorts, TheLayoutReviewAppliesOnlyTheTickedMoves)
{
    file({"1", kFolder, "Alpha (2010).mkv"});
    file({"2", kFolder, "Beta (2011).mkv"});
    ASSERT_TRUE(storage::index::repair_folder_counters(index().db_path));
    auto page = page_in_folder();
    QSignalSpy ended(&page->sort_flow(), &SortFlow::flow_finished);
    // Answers are used in order: the kind first, then the preset.
    m_prompter.choices = {QStringLiteral("Movie (Film)"), QStringLiteral("Aggregazione profonda")};
    std::vector<std::string> seen;
    // Armed before the sort starts, so the timer is already polling when the dialog opens.
    when_modal<QDialog>([&](QDialog& dialog) {
        auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("layoutSortTable"));
        // On failure this leaves only the lambda, not the test.
        ASSERT_NE(table, nullptr);
        seen.push_back(dialog.findChild<QLabel*>(QStringLiteral("layoutSortSummary"))->text().toStdString());
        // The rows are read before any box is unticked, so the texts are those first offered.
        // Column 0 holds the tick, 1 the file, 2 its target.
        for (int row = 0; row < table->rowCount(); ++row)
            seen.push_back(table->item(row, 1)->text().toStdString() + " -> " + table->item(row, 2)->text().toStdString());
        for (int row = 0; row < table->rowCount(); ++row)
            if (table->item(row, 1)->text().startsWith(QLatin1String("Beta")))
                table->item(row, 0)->setCheckState(Qt::Unchecked);
        dialog.findChild<QPushButton*>(QStringLiteral("layoutSortApplyButton"))->click();
    });
    page->sort_flow().sort_emby_jellyfin();
    ASSERT_TRUE(flow_ended(*page, ended));
    // The summary plus one line for each of the two files.
    ASSERT_EQ(seen.size(), 3u);
    // rfind from position 0 is a "starts with" test; whatever the summary says after the count is
    // left open.
    EXPECT_EQ(seen[0].rfind("Preset: Aggregazione profonda | Elementi: 2", 0), 0u) << seen[0];
    EXPECT_EQ(seen[1], "Alpha (2010).mkv -> Alpha (2010)");
    EXPECT_TRUE(has_box("Operazione completata correttamente."));
    EXPECT_EQ(layout_of(kFolder), (std::vector<std::string>{".:Beta (2011).mkv", "Alpha (2010):Alpha (2010).mkv"}));
    expect_counters_exact();
}

TEST_F(FmSorts, EscapeOnTheKindQuestionOrNothingTickedStartsNothing)
{
    file({"1", kFolder, "Alpha (2010).mkv"});
    auto page = page_in_folder();
    // An empty choice stands for Escape and ends the flow within the call.
    m_prompter.choices = {std::nullopt};
    page->sort_flow().sort_emby_jellyfin();
    EXPECT_FALSE(page->sort_flow().running());

    QSignalSpy ended(&page->sort_flow(), &SortFlow::flow_finished);
    m_prompter.choices = {QStringLiteral("Movie (Film)"), QStringLiteral("Scansione classica")};
    when_modal<QDialog>([](QDialog& dialog) {
        // Unticks every row before applying. The flow still reports its end here, with a box
        // instead of moves.
        dialog.findChild<QPushButton*>(QStringLiteral("layoutSortNoneButton"))->click();
        dialog.findChild<QPushButton*>(QStringLiteral("layoutSortApplyButton"))->click();
    });
    page->sort_flow().sort_emby_jellyfin();
    ASSERT_TRUE(flow_ended(*page, ended));
    EXPECT_TRUE(has_box("Ordina Emby | Nessun elemento selezionato."));
    EXPECT_EQ(layout_of(kFolder), std::vector<std::string>{".:Alpha (2010).mkv"});
}

// Each pair is a folder on the target path and whether it exists. An empty path gives "Da creare",
// a path that exists throughout "Già presente"; otherwise just the missing names are listed, so
// Show (present), Season 01 and x give "Crea: Season 01 / x".
TEST(FmSortTexts, TargetStateOfAFileMove)
{
    EXPECT_EQ(layout_target_state({}).toStdString(), "Da creare");
    EXPECT_EQ(layout_target_state({{"Show", true}, {"Season 01", true}}).toStdString(), "Già presente");
    EXPECT_EQ(layout_target_state({{"Show", true}, {"Season 01", false}, {"x", false}}).toStdString(), "Crea: Season 01 / x");
}

} // namespace
} // namespace qv::pages::file_manager::test
