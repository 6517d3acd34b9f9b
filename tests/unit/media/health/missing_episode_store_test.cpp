// The missing-episode snapshots, marks and notes: the two keys, the marking rules, what a new TMDB id
// loses, marks across reports, filtered reads, notes kept whole, the legacy file, and atomic runs.

#include <fstream>

#include "base/atomic_file.h"
#include "health_fixture.h"
#include "media/health/health_report_file.h"
#include "media/health/missing_episode_keys.h"
#include "media/health/missing_episode_notes.h"
#include "media/health/missing_episodes.h"
#include "storage/media/missing_episodes_store.h"

namespace qv::media::health::test {
namespace {

// Stores snapshots and marks in the media database and notes in a JSON file, and checks how the
// three find each other again through keys. A report made from hand-built rows is saved as a run
// and read back as the newest one; its rows are then decorated with the marks, and only after that
// counted as active or resolved. Marks and notes belong to an episode key and not to a run, so
// they outlive the report they were made on but are lost when the key changes. Tables are also
// read directly, to see what a call really stored.
Record row(std::int64_t lib,
           const std::string& tmdb,
           int season,
           int episode,
           const std::string& status = "missing",
           const std::string& key = "lost|2004")
{
    return Record{{"library_id", lib},
                  {"library_name", "TV"},
                  {"series_item_id", 1},
                  {"series_key", key},
                  {"series_title", "Lost"},
                  {"series_year", 2004},
                  {"tmdb_id", tmdb},
                  {"poster_source", ""},
                  {"season_number", season},
                  {"episode_number", episode},
                  {"episode_title", "E"},
                  {"air_date", ""},
                  {"status", status},
                  {"source", "tmdb-season-count"},
                  {"merge_suggestion", Record::object()}};
}

// Decorating and marking take a vector of rows, while a report holds a JSON array, so this copies
// them over. Changes to the result do not reach the report.
std::vector<Record> rows_from(const Record& report)
{
    return std::vector<Record>(report["rows"].begin(), report["rows"].end());
}

// The missing count is simply the number of rows, whatever their status. The default library 3
// matches the rows most tests pass in.
Record report_of(std::vector<Record> rows, std::vector<std::int64_t> ids = {3})
{
    Record r{{"created_at", "2026-06-15 10:00:00"},
             {"library_ids", ids},
             {"alignment", Record::object()},
             {"summary", {{"missing_episodes", rows.size()}}}};
    r["rows"] = rows;
    return r;
}

class MissingEpisodeStore : public HealthFixture
{
};

TEST_F(MissingEpisodeStore, TheAccountingKeyAndTheSnapshotRowKeyDifferWhenASeriesHasBoth)
{
    // The TMDB id comes first in the accounting key, the season is padded to two digits and the
    // episode to four. Without an id the series key steps in, and since "lost|2004" contains a bar
    // itself, the key gains a part.
    EXPECT_EQ(missing_episode_accounting_key(row(3, "42", 1, 5)), "3|42|S01|E0005");
    EXPECT_EQ(missing_episode_accounting_key(row(3, "", 1, 5)), "3|lost|2004|S01|E0005");
    // With neither id nor key, the trimmed, lower-cased title and the year identify the series. A
    // row without a library counts as library 0.
    Record untitled = row(0, "", 12, 123, "missing", "");
    untitled["series_title"] = "  The Wire ";
    untitled.erase("library_id");
    EXPECT_EQ(missing_episode_accounting_key(untitled), "0|the wire|2004|S12|E0123");
    // The snapshot key prefers the series key and turns to the TMDB id, with the prefix "tmdb:",
    // when there is none. For this row the two functions therefore disagree.
    EXPECT_EQ(sm::missing_episode_snapshot_row_key(row(3, "42", 1, 5)), "3|lost|2004|S01|E0005");
    EXPECT_EQ(sm::missing_episode_snapshot_row_key(row(3, "42", 1, 5, "missing", "")), "3|tmdb:42|S01|E0005");

    auto id = sm::save_missing_episode_snapshot(m_media, report_of({row(3, "42", 1, 5)}));
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_GT(*id, 0);
    // The accounting_key column holds the snapshot key, so it cannot be used to look up a mark.
    EXPECT_EQ(scalar("SELECT accounting_key FROM media_missing_episode_rows"), "3|lost|2004|S01|E0005");
    auto latest = sm::latest_missing_episode_snapshot(m_media);
    ASSERT_TRUE(latest.ok());
    EXPECT_EQ((*latest)["db_run_id"], *id);
    // Decorating computes the accounting key afresh from the row's fields, which gives 3|42 again.
    // Rows read from the store need this step before their marks can be matched.
    const auto decorated = decorate_missing_episode_rows(rows_from(*latest), {});
    EXPECT_EQ(decorated[0]["accounting_key"], "3|42|S01|E0005");
}

TEST_F(MissingEpisodeStore, AFutureRowIsNeverMarkedAndUnmarkingAnUnmarkedRowCounts)
{
    // A future row is skipped without an error: the call succeeds and reports 0 rows.
    auto marked = sm::set_missing_episode_accounting(m_media, {row(3, "42", 1, 5, "future")}, true);
    ASSERT_TRUE(marked.ok());
    EXPECT_EQ(*marked, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_missing_episode_accounting"), "0");
    // The result counts the rows handled, not the changes in the table. Unmarking a row that had
    // no mark gives 1, and marking the same row twice gives 2 while one entry is stored.
    auto unmarked = sm::set_missing_episode_accounting(m_media, {row(3, "42", 1, 6)}, false);
    ASSERT_TRUE(unmarked.ok());
    EXPECT_EQ(*unmarked, 1);
    auto twice = sm::set_missing_episode_accounting(m_media, {row(3, "42", 1, 6), row(3, "42", 1, 6)}, true);
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(*twice, 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_missing_episode_accounting"), "1");
}

TEST_F(MissingEpisodeStore, ANewTmdbIdLosesMarksAndNotes)
{
    auto decorated = decorate_missing_episode_rows({row(3, "42", 1, 5)}, {});
    ASSERT_TRUE(sm::set_missing_episode_accounting(m_media, decorated, true).ok());
    const auto marks = load_missing_episode_marks(m_media);
    ASSERT_EQ(marks.count("3|42|S01|E0005"), 1u);
    EXPECT_EQ(marks.at("3|42|S01|E0005")["state"], "added");
    EXPECT_TRUE(decorate_missing_episode_rows({row(3, "42", 1, 5)}, marks)[0]["manual_added"].get<bool>());
    // The same episode under TMDB id 43 has the key 3|43|S01|E0005, which no mark carries, so it
    // appears as not added. Nothing moves the old mark over.
    EXPECT_FALSE(decorate_missing_episode_rows({row(3, "43", 1, 5)}, marks)[0]["manual_added"].get<bool>());
    const Record group42{{"library_id", 3}, {"tmdb_id", "42"}, {"series_key", "lost|2004"}};
    const Record group43{{"library_id", 3}, {"tmdb_id", "43"}, {"series_key", "lost|2004"}};
    // A series note key names its source, as in "tmdb:42" or "title:lost|2004", while an episode
    // note key is the accounting key behind "episode|". Both contain the TMDB id when there is
    // one, so a new id hides the old notes.
    EXPECT_EQ(missing_episode_series_note_key(group42), "series|3|tmdb:42");
    EXPECT_NE(missing_episode_series_note_key(group42), missing_episode_series_note_key(group43));
    EXPECT_EQ(missing_episode_row_note_key(row(3, "42", 1, 5)), "episode|3|42|S01|E0005");
    EXPECT_NE(missing_episode_row_note_key(row(3, "42", 1, 5)),
              missing_episode_row_note_key(row(3, "43", 1, 5)));
    EXPECT_EQ(missing_episode_series_note_key(
                  Record{{"library_id", 1}, {"series_title", " Lost "}, {"series_year", 2004}}),
              "series|1|title:lost|2004");
}

TEST_F(MissingEpisodeStore, AMarkAppliesToTheNextReportAndSingleOpenEpisodesDoNotCount)
{
    const auto lib = library("TV");
    series(lib,
           "Lost",
           "lost|2004",
           "42",
           Record::array(
               {{{"season_number", 1}, {"episode_count", 3}}, {{"season_number", 2}, {"episode_count", 1}}}));
    // The ids are empty, so the alignment has nothing to do and the empty file index does not stop
    // the scan, as it would for a named library. The empty progress callback is accepted too.
    auto first = run_missing_episode_scan(m_media, m_index, {}, {}, "t");
    ASSERT_TRUE(first.ok()) << first.error().message;
    auto latest = sm::latest_missing_episode_snapshot(m_media);
    ASSERT_TRUE(latest.ok());
    auto rows = decorate_missing_episode_rows(rows_from(*latest), load_missing_episode_marks(m_media));
    auto counts = missing_episode_accounting_counts(rows);
    EXPECT_EQ(counts.active, 3); // season 1's three count, season 2's single one does not
    EXPECT_EQ(counts.resolved, 0);
    // The row comes from the first run, but the mark is stored under the episode's key, which is
    // why the second run finds it.
    ASSERT_TRUE(sm::set_missing_episode_accounting(m_media, {rows[0]}, true).ok());

    auto second = run_missing_episode_scan(m_media, m_index, {}, {}, "t");
    ASSERT_TRUE(second.ok());
    EXPECT_NE((*second)["db_run_id"], (*first)["db_run_id"]);
    rows = decorate_missing_episode_rows(rows_from(*second), load_missing_episode_marks(m_media));
    // One of season 1's three episodes is now resolved and two stay active. Season 2's single
    // episode is still left out, so the sum is 3 although there are four rows.
    counts = missing_episode_accounting_counts(rows);
    EXPECT_EQ(counts.resolved, 1);
    EXPECT_EQ(counts.active, 2);
    EXPECT_TRUE(rows[0]["manual_added"].get<bool>());
}

TEST_F(MissingEpisodeStore, AFilteredReadHasItsRowsButTheWholeSummary)
{
    Record report = report_of({row(3, "42", 1, 5), row(4, "42", 1, 5), row(3, "42", 1, 6)}, {3, 4});
    report["summary"] = Record{{"libraries", 2}, {"missing_episodes", 3}};
    ASSERT_TRUE(sm::save_missing_episode_snapshot(m_media, report).ok());
    // Id 0 is dropped from the filter, leaving library 4 with one row. The summary and the library
    // list still describe the whole run, so the 3 missing episodes do not match the rows returned.
    auto only = sm::latest_missing_episode_snapshot(m_media, {4, 0});
    ASSERT_TRUE(only.ok());
    ASSERT_EQ((*only)["rows"].size(), 1u);
    EXPECT_EQ((*only)["rows"][0]["library_id"], 4);
    EXPECT_EQ((*only)["summary"]["missing_episodes"], 3);
    EXPECT_EQ((*only)["library_ids"], Record::array({3, 4}));
    // A filter that fits no row does not fall back on an older run or fail. It returns the newest
    // run with its rows emptied.
    auto none = sm::latest_missing_episode_snapshot(m_media, {9});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE((*none)["rows"].empty()); // the newest run all the same
    EXPECT_EQ((*none)["summary"]["libraries"], 2);
    auto all = sm::latest_missing_episode_snapshot(m_media);
    EXPECT_EQ((*all)["rows"].size(), 3u);
}

TEST_F(MissingEpisodeStore, ABlankNoteIsDroppedAndNotesAreWrittenWhole)
{
    const auto file = m_root / "missing_episode_notes.json";
    {
        // The inner block closes the stream, so the text is on disk before it is loaded. Entry "a"
        // has a blank note and "c" is not an object, so "b" alone is kept.
        std::ofstream out(file);
        out << R"({"entries": {"a": {"scope": "series", "note": "  "}, "b": {"scope": "episode", "note": "già visto"},
                   "c": "x"}})";
    }
    auto notes = load_missing_episode_notes(file);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes.at("b")["note"], "già visto");
    // Key and text are both trimmed before they are stored. A blank key is refused with false,
    // whereas an empty text is a valid request that deletes the note and returns true.
    EXPECT_TRUE(set_missing_episode_note(notes, "series", " k ", "  Stagione 3 "));
    EXPECT_EQ(notes.at("k")["note"], "Stagione 3");
    EXPECT_FALSE(set_missing_episode_note(notes, "series", "  ", "x"));
    EXPECT_TRUE(set_missing_episode_note(notes, "episode", "b", ""));
    EXPECT_EQ(notes.count("b"), 0u);
    ASSERT_TRUE(save_missing_episode_notes(file, notes).ok());
    // The notes are written to a temporary file that then takes the real name, so a finished save
    // leaves nothing under the temporary one.
    EXPECT_FALSE(std::filesystem::exists(m_root / std::string(kNotesTempName)));
    const auto text = read_file(file);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\n  \"entries\": {"), std::string::npos);
    const auto again = load_missing_episode_notes(file);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again.at("k")["scope"], "series");
    // A temporary file left by an interrupted save does not stop the next one.
    {
        std::ofstream(m_root / std::string(kNotesTempName)) << "{half";
    }
    ASSERT_TRUE(save_missing_episode_notes(file, {}).ok());
    EXPECT_TRUE(load_missing_episode_notes(file).empty());
    EXPECT_TRUE(load_missing_episode_notes(m_root / "absent.json").empty());
}

TEST_F(MissingEpisodeStore, TheLegacyFileIsIgnoredWhileTheStoreReads)
{
    auto dir = missing_episodes_report_dir(m_media);
    ASSERT_TRUE(dir.ok());
    {
        // The old marks file sits in the report folder beside the database, with one entry added
        // and one removed.
        std::ofstream out(*dir / std::string(kLegacyMarksFileName));
        out << R"({"entries": {"9|1|S01|E0001": {"state": "added"}, "9|1|S01|E0002": {"state": "removed"}}})";
    }
    // As long as the database can be read its answer counts, even when it holds no marks. The file
    // is not merged in.
    EXPECT_TRUE(load_missing_episode_marks(m_media).empty());
    const auto legacy = load_legacy_missing_episode_marks(*dir / std::string(kLegacyMarksFileName));
    // Entries in the state "removed" are not loaded, so one of the two is left.
    ASSERT_EQ(legacy.size(), 1u);
    EXPECT_EQ(legacy.count("9|1|S01|E0001"), 1u);
    // A media database that cannot be opened falls back on the file beside it.
    sm::MediaDb broken(m_root / "not-a-db");
    // A folder at the path of the database file makes opening it fail. The report folder is found
    // from the path alone, so the old file can still be reached.
    std::filesystem::create_directories(broken.file());
    // (its report folder is the same one, beside it)
    EXPECT_EQ(load_missing_episode_marks(broken).size(), 1u);
}

TEST_F(MissingEpisodeStore, ASnapshotWhoseRowsFailStoresNoRun)
{
    // Reading creates the tables if they are not there yet. It has to come first, since the
    // trigger below needs an existing table.
    ASSERT_TRUE(sm::latest_missing_episode_snapshot(m_media).ok()); // the tables exist
    // The trigger refuses episode 6 and lets episode 5 pass, so the save fails after the run and
    // one row have already gone in.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON media_missing_episode_rows WHEN NEW.episode_number = 6 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto saved =
        sm::save_missing_episode_snapshot(m_media, report_of({row(3, "42", 1, 5), row(3, "42", 1, 6)}));
    EXPECT_FALSE(saved.ok());
    // Both tables are empty again: the run and its rows are one transaction. A run without its
    // rows would otherwise become the newest snapshot.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_missing_episode_runs"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_missing_episode_rows"), "0");
    auto latest = sm::latest_missing_episode_snapshot(m_media);
    ASSERT_TRUE(latest.ok());
    EXPECT_TRUE(latest->empty());
    // A report with no rows is a valid result and is stored as a run with a row count of 0. This
    // differs from having no run at all, for which reading gives an empty object.
    auto empty_run = sm::save_missing_episode_snapshot(m_media, report_of({}));
    ASSERT_TRUE(empty_run.ok());
    EXPECT_EQ(scalar("SELECT row_count FROM media_missing_episode_runs"), "0");
}

} // namespace
} // namespace qv::media::health::test
