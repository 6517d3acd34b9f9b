// The Skip Intro Radar page's decisions without widgets: bar texts, log colours, the responsive layout,
// the snapshot's counters and notes, the report file's segments, and the result categories, colours,
// series rows, filter texts and corrections of the result browser.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pages/skip_intro/skip_intro_report.h"
#include "pages/skip_intro/skip_intro_view.h"
#include "support/temp_data_root.h"

namespace qv::pages::skip_intro {
namespace {

namespace fs = std::filesystem;

TEST(SkipConsoleView, TheResponsiveLayoutFollowsTheWidth)
{
    // 1300 and 1600 lie on either side of the compact limit. The narrow layout halves the columns
    // from 6 to 3, stacks the panes and needs a taller header.
    const auto narrow = skip_responsive_layout(1300);
    EXPECT_TRUE(narrow.compact);
    EXPECT_EQ(narrow.columns, 3);
    EXPECT_EQ(narrow.header_height, 216);
    EXPECT_TRUE(narrow.vertical);
    EXPECT_EQ(narrow.splitter_min_height, 760);
    EXPECT_EQ(narrow.sizes, (QList<int>{430, 300}));
    EXPECT_EQ(narrow.log_hint, QStringLiteral("Pannello compatto: resta sotto alla scena centrale."));
    EXPECT_TRUE(narrow.scene_hint_visible);

    const auto wide = skip_responsive_layout(1600);
    EXPECT_FALSE(wide.compact);
    EXPECT_EQ(wide.columns, 6);
    EXPECT_EQ(wide.header_height, 154);
    EXPECT_FALSE(wide.vertical);
    EXPECT_EQ(wide.splitter_min_height, 460);
    // The wide pane sizes follow the width: 1120 and 480 are 70% and 30% of 1600 and add up to it.
    EXPECT_EQ(wide.sizes, (QList<int>{1120, 480}));
    EXPECT_TRUE(wide.log_hint.startsWith(QStringLiteral("Serve per capire")));
    EXPECT_TRUE(wide.scene_hint_visible);

    // The scene hint has its own, lower limit: it is still visible in the compact layout at 1300
    // and gone at 1100.
    EXPECT_FALSE(skip_responsive_layout(1100).scene_hint_visible);
    // Scaled down, the minimums hold.
    EXPECT_EQ(skip_responsive_layout(1000, 0.5).header_height, 206);
}

TEST(SkipConsoleView, TheAccountNoteSaysWhereTheAccountsComeFrom)
{
    // No account is stored, but the active connection counts as one, and the note says where that
    // 1 comes from.
    const auto connected = skip_account_note(0, true);
    EXPECT_EQ(connected.count, 1);
    EXPECT_TRUE(connected.note.contains(QStringLiteral("(include account attivo)")));
    const auto alone = skip_account_note(0, false);
    EXPECT_EQ(alone.count, 0);
    EXPECT_TRUE(alone.note.contains(QStringLiteral("(fallback locale/mock)")));
    // With accounts of its own the count needs no explanation, so the note is empty.
    const auto bots = skip_account_note(2, false);
    EXPECT_EQ(bots.count, 2);
    EXPECT_TRUE(bots.note.isEmpty());

    // The library name holds markup characters on purpose: the summary is rich text, and an
    // unescaped name would be read as a tag. The empty account list with an active connection
    // gives the count of 1.
    const SkipRecord snapshot{{"library_name", "Serie <A>"}, {"accounts", SkipRecord::array()}};
    const auto view = skip_snapshot_view(snapshot, QStringLiteral("x"), true);
    EXPECT_TRUE(view.summary.contains(QStringLiteral("account 1 <span")));
    EXPECT_TRUE(view.summary.startsWith(QStringLiteral("<b>Serie &lt;A&gt;</b>")))
        << view.summary.toStdString();
}

TEST(SkipConsoleView, NotFoundCountsFailedAndFallbackJobsBesideTheQuality)
{
    // 4 rejected episodes are already in the quality's not_found.
    const SkipRecord snapshot{
        {"jobs", {{"failed", 3}, {"fallback_required", 2}, {"rejected", 4}, {"pending", 5}}},
        {"result_quality", {{"certain", 1}, {"near", 2}, {"doubtful", 3}, {"not_found", 4}}}};
    // 3 failed, 2 fallback and the 4 of the quality make 9. Adding the rejected jobs as well would
    // count those four episodes twice and give 13.
    EXPECT_EQ(skip_not_found_count(snapshot), 9);
    const auto view = skip_snapshot_view(snapshot, QStringLiteral("Serie"), false);
    EXPECT_EQ(view.not_found, 9);
    // Ready is 1 certain, 2 near and 3 doubtful: a doubtful result is still usable by the player.
    EXPECT_EQ(view.ready, 6);
    EXPECT_EQ(view.pending, 5);
    EXPECT_EQ(view.player_line,
              QStringLiteral("Pronti player/API: <b>6</b> - Stop/Riavvia continua dai pending: <b>5</b>"));
}

TEST(SkipConsoleView, LiveCountersReplaceOnlyWhatTheyCarry)
{
    const SkipRecord stored{
        {"series_count", 3}, {"season_count", 4}, {"episode_count", 9}, {"jobs", {{"pending", 9}}}};
    // A zero count and an empty jobs object mean "nothing to report", so the stored 3 series and 9
    // pending jobs survive. The 5 seasons do replace the stored 4, and the episode count, absent
    // here, is kept.
    const auto merged = merge_skip_live_stats(
        stored, SkipRecord{{"series_count", 0}, {"season_count", 5}, {"jobs", SkipRecord::object()}});
    EXPECT_EQ(merged["series_count"], 3);
    EXPECT_EQ(merged["season_count"], 5);
    EXPECT_EQ(merged["episode_count"], 9);
    EXPECT_EQ(merged["jobs"]["pending"], 9);
    // An empty live record must leave the stored one untouched, not reset its counters.
    EXPECT_EQ(merge_skip_live_stats(stored, SkipRecord::object()), stored);
}

TEST(SkipConsoleView, BarsClampAndRoundTheirPercent)
{
    // 1 of 8 is 12.5%, a tie that goes to the even 12. A total of 0 is raised to 1, which avoids a
    // division by zero, and done is held between 0 and the total: 9 of 8 shows as 8, -2 as 0.
    struct Case
    {
        std::int64_t done, total;
        const char* text;
        int value;
    } cases[] = {{1, 8, "Libreria: 1/8 (12%)", 12},
                 {0, 0, "Libreria: 0/1 (0%)", 0},
                 {9, 8, "Libreria: 8/8 (100%)", 100},
                 {-2, 4, "Libreria: 0/4 (0%)", 0},
                 {1, 200, "Libreria: 1/200 (0%)", 0},  // 0.5 rounds to even
                 {3, 200, "Libreria: 3/200 (2%)", 2}}; // 1.5 too

    for (const auto& c : cases) {
        const auto bar = skip_progress_bar(QStringLiteral("Libreria"), c.done, c.total);
        EXPECT_EQ(bar.text.toStdString(), c.text);
        EXPECT_EQ(bar.value, c.value) << c.text;
    }
    EXPECT_EQ(skip_progress_bar(QStringLiteral("Serie"), 0, 0).text, QStringLiteral("Serie: 0/1 (0%)"));
}

TEST(SkipConsoleView, LogLinesAreColouredByWhatTheyReport)
{
    // For an adaptive line the two numbers decide first: a rise is green. A drop takes its colour
    // from the reason, red for errors and amber for a slow pipeline, and an unchanged or initial
    // value is blue. Other lines go by their words, and a line with none of them stays plain.
    struct Case
    {
        const char* line;
        const char* colour; // nullptr: plain
    } cases[] = {
        {"Parallelismo adattivo: 2->3 (risorse ok).", "#0B7A3B"},
        {"Parallelismo adattivo: 3->1 (errori).", "#B42318"},
        {"Parallelismo adattivo: 4->2 (pipeline lenta).", "#B45309"},
        {"Parallelismo adattivo iniziale 2, massimo 4.", "#1556C0"},
        {"Parallelismo adattivo: 2->2 (stabile).", "#1556C0"},
        {"FloodWait 30s sul bot", "#B42318"},
        {"Job failed", "#B42318"},
        {"pipeline lenta sul job 3", "#B45309"},
        {"Risorse basse", "#B45309"},
        {"Episodio 3 completato", nullptr},
    };

    for (const auto& c : cases) {
        const QString html = skip_intro_log_html(QString::fromUtf8(c.line));
        if (c.colour == nullptr) {
            // A plain line comes back without a wrapper, so equality is checked rather than a
            // missing colour.
            EXPECT_EQ(html, QString::fromUtf8(c.line));
        } else {
            EXPECT_TRUE(html.contains(QString::fromUtf8(c.colour))) << c.line << " -> " << html.toStdString();
            EXPECT_TRUE(html.contains(QStringLiteral("font-weight:700"))) << c.line;
        }
    }
    // Log text is escaped even when it gets no colour, because it ends up in an HTML view where a
    // tag in a message would change the display.
    EXPECT_EQ(skip_intro_log_html(QStringLiteral("<b>x</b>")), QStringLiteral("&lt;b&gt;x&lt;/b&gt;"));
}

TEST(SkipConsoleView, TheReportRollsOverIntoSegmentsAndANewRunStartsANewFile)
{
    qv::test::TempDataRoot root;
    const fs::path dir = root / "reports";
    fs::create_directories(dir);
    SkipIntroReport report;
    // The folder is passed as a function returning a Result, so looking it up can fail without an
    // exception. It captures the path by value and does not depend on the local variable.
    const auto folder = [dir]() -> Result<fs::path> {
        return dir;
    };
    const std::string first = report.start(folder, 7);
    // rfind with position 0 looks at the start only, so this is a prefix test; the rest of the
    // name varies with the time of the start.
    EXPECT_EQ(first.rfind("skip_intro_radar_library_7_", 0), 0u) << first;
    report.append("riga uno");
    // Segment, path and file contents are read after a flush throughout this test, since an append
    // alone does not promise that the line is on disk.
    report.flush();
    ASSERT_EQ(report.segment(), 1);
    const fs::path first_path = report.current_path();
    EXPECT_EQ(first_path, dir / first);

    struct stat st
    {
    };

    ASSERT_EQ(::stat(first_path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Four appends of 1 MiB and one of 1 MiB less 2000 bytes leave 2000 bytes below 5 MiB for the
    // header, the first line and the line ends.
    const std::string big(1024 * 1024, 'x');
    for (int i = 0; i < 4; ++i)
        report.append(big);
    report.append(
        std::string(1024 * 1024 - 2000, 'y')); // just below 5 MiB with the header and the first line
    report.flush();
    ASSERT_LT(fs::file_size(first_path), kSkipReportSegmentBytes);
    // The 15 characters and 2000 dots carry the file over the limit. The size is tested before a
    // line is written, so a line is not split between segments and a file may exceed the limit by
    // its last line.
    report.append("passa il limite" + std::string(2000, '.')); // still the first file: it was below the limit
    report.flush();
    EXPECT_EQ(report.segment(), 1);
    EXPECT_GT(fs::file_size(first_path), kSkipReportSegmentBytes);
    // The file is now over the limit, so this short line is the one that opens the second segment.
    report.append("nel secondo file");
    report.flush();
    EXPECT_EQ(report.segment(), 2);
    const fs::path second = report.current_path();
    // The part number is added to the stem of the first name, which keeps the segments of a run
    // recognisable as a set.
    EXPECT_EQ(second.filename().string(), fs::path(first).stem().string() + "_part2.log");
    std::ifstream in(second);
    std::string header;
    std::string rule;
    std::string line;
    // A later segment starts with its own header and a rule of 96 signs, and then the line that
    // caused the rollover, which must not be lost.
    std::getline(in, header);
    std::getline(in, rule);
    std::getline(in, line);
    EXPECT_EQ(header.rfind("Skip Intro Radar report segment 2 - created_at=", 0), 0u) << header;
    EXPECT_EQ(rule, std::string(96, '='));
    EXPECT_EQ(line, "nel secondo file");
    // Checked again after the rollover: the full first segment was neither truncated nor replaced.
    EXPECT_GT(fs::file_size(first_path), kSkipReportSegmentBytes);

    std::ifstream head(first_path);
    std::getline(head, header);
    EXPECT_EQ(header.rfind("Skip Intro Radar report - library_id=7 - started_at=", 0), 0u) << header;

    // A new run: a new first file, segment 1 again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // the file name carries the second
    // The same object is started again while it stands at segment 2, so this shows that start
    // resets the count and the file name.
    const std::string again = report.start(folder, 7);
    report.append("nuova corsa");
    report.flush();
    EXPECT_EQ(report.segment(), 1);
    EXPECT_EQ(report.current_path(), dir / again);
    EXPECT_NE(again, first);
}

TEST(SkipConsoleView, AReportFolderThatFailsLeavesNoReportAndLosesNothingElse)
{
    SkipIntroReport report;
    // The folder lookup fails, and the calls that follow must still be harmless: a run goes on
    // without its report. Segment 0 and an empty path mean that no file is open.
    report.start([]() -> Result<fs::path> { return Error(ErrorCode::io, "no disk"); }, 3);
    report.append("riga");
    report.flush();
    EXPECT_EQ(report.segment(), 0);
    EXPECT_TRUE(report.current_path().empty());
}

// ---- results

TEST(SkipResultRules, TheCategoryAndColourOfAResult)
{
    // The status chooses the scale and the confidence the step: 0.75 is green when approved but
    // blue when merely detected, which needs more, such as 0.85, to be green. A failed or fallback
    // job is red and a low_confidence one orange even at 0.95. The status is trimmed and its case
    // ignored. Colour and category go in pairs: green certain, blue near, orange doubtful, red
    // not_found.
    struct Case
    {
        const char* status;
        double confidence;
        const char* state;
        const char* category;
    } cases[] = {{"approved", 0.55, "orange", "doubtful"},
                 {"approved", 0.75, "green", "certain"},
                 {"detected", 0.75, "blue", "near"},
                 {"detected", 0.85, "green", "certain"},
                 {"fallback_required", 0.95, "red", "not_found"},
                 {"low_confidence", 0.95, "orange", "doubtful"},
                 {" Failed ", 0.9, "red", "not_found"}};

    for (const auto& c : cases) {
        const SkipRecord row{{"status", c.status}, {"confidence", c.confidence}};
        EXPECT_EQ(skip_quality_state(row).toStdString(), c.state) << c.status << " " << c.confidence;
        EXPECT_EQ(skip_result_category(row).toStdString(), c.category) << c.status;
    }
    EXPECT_EQ(skip_quality_state(SkipRecord{{"status", "detected"}}),
              QStringLiteral("orange")); // no confidence
    EXPECT_EQ(skip_row_colors(QStringLiteral("green"), false).background, QStringLiteral("#EAF8EF"));
    EXPECT_EQ(skip_row_colors(QStringLiteral("red"), true).text, QStringLiteral("#fb7185"));
    // An unknown state still gets a usable text colour instead of an empty one.
    EXPECT_EQ(skip_row_colors(QStringLiteral("none"), false).text, QStringLiteral("#13213A"));
}

TEST(SkipResultRules, SeasonRowsAreFilteredAndColouredByTheirCounters)
{
    // Two non-zero counters put this season in two categories at once, so the filters decide
    // whether it is visible and which colour it shows.
    const SkipRecord mixed{
        {"certain_results", 3}, {"doubtful_results", 1}, {"near_results", 0}, {"not_found_results", 0}};
    // The four values stand for certain, near, doubtful and not_found, in that order.
    SkipFilters doubts{false, false, true, false};
    EXPECT_TRUE(skip_row_visible(mixed, doubts));
    // The colour comes from the categories that are switched on: the same row is orange here and
    // green below, although it has more certain results than doubtful ones.
    EXPECT_EQ(skip_row_state(mixed, doubts), QStringLiteral("orange"));
    SkipFilters certain{true, false, false, false};
    EXPECT_TRUE(skip_row_visible(mixed, certain));
    EXPECT_EQ(skip_row_state(mixed, certain), QStringLiteral("green"));
    SkipFilters none{false, false, false, false};
    EXPECT_FALSE(skip_row_visible(mixed, none));

    // A season whose jobs failed may have no not_found_results counter; the failed jobs alone put
    // it in that category.
    const SkipRecord failed{{"certain_results", 0}, {"failed_jobs", 2}};
    EXPECT_EQ(skip_result_categories_for_row(failed), std::vector<QString>{QStringLiteral("not_found")});
    EXPECT_EQ(skip_row_state(failed, SkipFilters{}), QStringLiteral("red"));
    // A summary without counters, status or confidence is doubtful.
    EXPECT_EQ(skip_result_categories_for_row(SkipRecord::object()),
              std::vector<QString>{QStringLiteral("doubtful")});
}

TEST(SkipResultRules, ASeriesAveragesItsSeasonsUnweighted)
{
    // The first series shows the difference between the two averages: (0.90 + 0.60) / 2 is 0.75,
    // while weighting by 20 and 2 jobs would give about 0.87. The third record has no title and a
    // null confidence.
    const std::vector<SkipRecord> seasons{
        {{"series_key", "show"},
         {"series_title", "Show"},
         {"season_number", 1},
         {"total_jobs", 20},
         {"avg_confidence", 0.90}},
        {{"series_key", "show"},
         {"series_title", "Show"},
         {"season_number", 2},
         {"total_jobs", 2},
         {"avg_confidence", 0.60}},
        {{"series_key", "other"}, {"season_number", 1}, {"total_jobs", 1}, {"avg_confidence", nullptr}},
    };
    const auto rows = skip_series_rows(seasons);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["season_count"], 2);
    EXPECT_EQ(rows[0]["total_jobs"], 22);
    // Compared with a tolerance, because 0.90 and 0.60 have no exact binary form.
    EXPECT_NEAR(rows[0]["avg_confidence"].get<double>(), 0.75, 1e-9);
    EXPECT_EQ(skip_confidence_text(rows[0], "avg_confidence"), QStringLiteral("0.75"));
    // The series key stands in for the missing title.
    EXPECT_EQ(rows[1]["series_title"], "other");
    // A series without any measured confidence shows a dash, not 0.00, which would look like a
    // very poor result.
    EXPECT_EQ(skip_confidence_text(rows[1], "avg_confidence"), QStringLiteral("-"));
}

TEST(SkipResultRules, TheFilterTextsAndOnlyDoubts)
{
    EXPECT_EQ(skip_filter_text(SkipFilters{}), QStringLiteral("tutte le categorie"));
    EXPECT_EQ(skip_filter_text(SkipFilters{false, false, false, false}),
              QStringLiteral("nessuna categoria selezionata"));
    EXPECT_EQ(skip_filter_text(SkipFilters{true, false, true, true}),
              QStringLiteral("certi, dubbi, non trovati"));
    // Filters start with all four categories on. Switching off certain and near still leaves
    // not_found beside doubtful, so only_doubts turns true with the third change.
    SkipFilters filters;
    EXPECT_FALSE(filters.only_doubts());
    filters.set(QStringLiteral("certain"), false);
    filters.set(QStringLiteral("near"), false);
    EXPECT_FALSE(filters.only_doubts());
    filters.set(QStringLiteral("not_found"), false);
    EXPECT_TRUE(filters.only_doubts());

    // The first row is certain at 0.9 and the second, failed, is not_found. With all filters off
    // none is visible, hence 0/2, but the category counts still cover both rows.
    const std::vector<SkipRecord> rows{{{"status", "detected"}, {"confidence", 0.9}},
                                       {{"status", "failed"}, {"confidence", 0}}};
    EXPECT_EQ(
        skip_result_explain({}, 0, rows, SkipFilters{false, false, false, false}),
        QStringLiteral("Seleziona una stagione completata. Visibili: 0/2 (nessuna categoria selezionata). "
                       "Certi 1, quasi certi 0, dubbi 0, non trovati 1."));
}

TEST(SkipResultRules, CorrectionsReadCommasAndRefuseInvertedRanges)
{
    // The comma is accepted as the decimal sign, so "12,5" reads as 12.5.
    const auto ok = skip_parse_correction(QStringLiteral("12,5"), QStringLiteral("95"));
    EXPECT_TRUE(ok.error.isEmpty());
    EXPECT_DOUBLE_EQ(ok.start, 12.5);
    EXPECT_DOUBLE_EQ(ok.end, 95.0);
    // Both values parse, 95 and 12.5, so the message concerns their order and not their format.
    EXPECT_EQ(skip_parse_correction(QStringLiteral("95"), QStringLiteral("12,5")).error,
              QStringLiteral("Il valore end deve essere maggiore di start."));
    EXPECT_EQ(skip_parse_correction(QStringLiteral("abc"), QStringLiteral("12")).error,
              QStringLiteral("Valori non validi."));
    // "inf" can be read as a floating point number, but it is no position in an episode. It is
    // refused as invalid before the range check, which would otherwise report the order instead.
    EXPECT_EQ(skip_parse_correction(QStringLiteral("inf"), QStringLiteral("12")).error,
              QStringLiteral("Valori non validi."));
}

} // namespace
} // namespace qv::pages::skip_intro
