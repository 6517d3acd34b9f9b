/*
 * Seeds rows in a fixture database, scans a folder tree for multipart sets with gaps, repeats or
 * lone parts, and runs the cleanup on what such a scan reports. The base fixture supplies the
 * folder "F" that the default scan starts from, and the derived one adds cipher keys and several
 * rows for one message at known rowids. Set problems and repeated rows of one message travel in
 * separate lists of the same report. The cleanup cases share one database and run in order, so
 * each starts from the rows the previous one left.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_manager/integrity.h"
#include "fm_fixture.h"
#include "storage/index/row_lookup.h"

namespace qv::file_manager::test {
namespace {

using Numbers = std::vector<std::int64_t>;

class Integrity : public FmDb
{
protected:
    void SetUp() override
    {
        FmDb::SetUp();
        folder("f000000001", "0000000000", "F");
    }

    IntegrityReport scan(const std::string& folder_id = "f000000001", bool subfolders = true)
    {
        auto report = scan_multipart_integrity(index(), FolderId{folder_id}, subfolders);
        // This is an EXPECT because a fatal gtest assertion needs a void function. After a failure
        // the caller goes on with an empty report, and the error message is read only then.
        EXPECT_TRUE(report.ok()) << report.error().message;
        return report.ok() ? *report : IntegrityReport{};
    }

    /// "<reason>:<file name>" of every orphan part, in report order.
    static std::vector<std::string> orphans(const IntegrityReport& report)
    {
        std::vector<std::string> out;
        for (const auto& o : report.orphan_parts)
            out.push_back(o.reason + ":" + o.part.file_name);
        return out;
    }
};

TEST_F(Integrity, PartSetsAreJudgedByTheirNumbers)
{
    // The length of `issue` is the number of issues expected. When it is empty, `missing` and
    // `repeated` are not compared at all.
    struct Case
    {
        const char* name;
        std::vector<FileSpec> files;
        std::vector<std::string> issue; // reason, then "missing" and "repeated" numbers as text
        Numbers missing;
        Numbers repeated;
        std::vector<std::string> orphans;
    };

    const std::string f = "f000000001";
    // Numbers 1, 2 and 4 leave 3 missing, which gives one issue plus three orphans, four problems
    // in all. A repeated number is an issue without orphans, since no part is lacking. A lone part
    // 1 is the reverse, an orphan without an issue, while a lone part 3 proves that 1 and 2 are
    // missing. Captions that say 1/5 and 2/5 raise the total to 5 although the four names run
    // without a gap.
    const std::vector<Case> cases = {
        {"one number missing",
         {{"1", f, "movie.mkv.001"}, {"2", f, "movie.mkv.002"}, {"3", f, "movie.mkv.004"}},
         {"missing_parts"},
         {3},
         {},
         {"missing_parts:movie.mkv.001", "missing_parts:movie.mkv.002", "missing_parts:movie.mkv.004"}},
        {"a number held twice",
         {{"1", f, "movie.mkv.001"}, {"2", f, "movie.mkv.002"}, {"3", f, "movie.mkv.002"}},
         {"duplicate_part_indexes"},
         {},
         {2},
         {}},
        {"a lone first part", {{"1", f, "movie.mkv.001"}}, {}, {}, {}, {"single_orphan_part:movie.mkv.001"}},
        {"a lone third part",
         {{"1", f, "movie.mkv.003"}},
         {"missing_parts"},
         {1, 2},
         {},
         {"missing_parts:movie.mkv.003"}},
        {"a caption total above the largest part",
         {{"1", f, "s.bin.001", 1, "2024", "", "active", "Part: 1/5"},
          {"2", f, "s.bin.002", 1, "2024", "", "active", "Part: 2/5"},
          {"3", f, "s.bin.003"},
          {"4", f, "s.bin.004"}},
         {"missing_parts"},
         {5},
         {},
         {"missing_parts:s.bin.001",
          "missing_parts:s.bin.002",
          "missing_parts:s.bin.003",
          "missing_parts:s.bin.004"}},
        {"a whole set", {{"1", f, "ok.mkv.001"}, {"2", f, "ok.mkv.002"}}, {}, {}, {}, {}},
        {"plain files", {{"1", f, "a.mkv"}, {"2", f, "b.mkv"}}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the message ids from "1" up, so the rows of the previous case must go
        // first.
        db().exec("DELETE FROM files");
        for (const auto& file : c.files)
            FmDb::file(file);
        const auto report = scan();
        // This has to be fatal, because front() below on an empty list would be undefined
        // behaviour.
        ASSERT_EQ(report.issues.size(), c.issue.size());
        if (!c.issue.empty()) {
            const auto& issue = report.issues.front();
            EXPECT_EQ(issue.reason, c.issue.front());
            EXPECT_EQ(issue.missing_indexes, c.missing);
            EXPECT_EQ(issue.duplicate_indexes, c.repeated);
            EXPECT_EQ(issue.parent_id, f);
            EXPECT_EQ(issue.folder_path, "F");
            // The issue carries the whole set and not just the parts at fault. With 1, 2 and 2 it
            // holds three parts, both copies of 2 included.
            EXPECT_EQ(issue.parts.size(), c.files.size());
        }
        EXPECT_EQ(orphans(report), c.orphans);
        EXPECT_TRUE(report.exact_duplicate_refs.empty());
        // The total adds issues and orphan parts. A gap in a set of three gives 1 + 3 = 4, and a
        // whole set gives 0.
        EXPECT_EQ(report.problem_count(), static_cast<std::int64_t>(c.issue.size() + c.orphans.size()));
    }
}

TEST_F(Integrity, ASingleFileNamedAsPartOneOfOneIsAnOrphan)
{
    // The name has no number suffix, so the part number and the total can come only from the
    // caption. The set is complete by count, with one part of one, and is still reported as a lone
    // part.
    file(FileSpec{
        "1", "f000000001", "movie.mkv", 7, "2024", ".mkv", "active", "fileName: movie.mkv\nPart: 1/1"});
    const auto report = scan();
    EXPECT_TRUE(report.issues.empty());
    ASSERT_EQ(report.orphan_parts.size(), 1U);
    EXPECT_EQ(report.orphan_parts.front().reason, "single_orphan_part");
    EXPECT_EQ(report.orphan_parts.front().expected_total, 1);
    EXPECT_EQ(report.orphan_parts.front().part.index, 1);
}

TEST_F(Integrity, AHugeCaptionTotalListsABoundedNumberOfMissingParts)
{
    // The total is the largest signed 64-bit value, so adding one to it would overflow, and
    // listing every absent number would exhaust memory.
    file(FileSpec{"1", "f000000001", "a.bin.001", 1, "2024", "", "active", "Part: 1/9223372036854775807"});
    const auto report = scan();
    ASSERT_EQ(report.issues.size(), 1U);
    const auto& issue = report.issues.front();
    EXPECT_EQ(issue.reason, "missing_parts");
    EXPECT_EQ(issue.expected_total, 9223372036854775807);
    // Part 1 is present, so the list starts at 2 and stops after 10000 entries, at 10001. The
    // expected total above is still reported uncut.
    ASSERT_EQ(issue.missing_indexes.size(), 10000U);
    EXPECT_EQ(issue.missing_indexes.front(), 2);
    EXPECT_EQ(issue.missing_indexes.back(), 10001);
    EXPECT_EQ(report.orphan_parts.size(), 1U);
}

TEST_F(Integrity, TheReportCoversSubfoldersOnlyWhenAskedAndCarriesThePageKeys)
{
    folder("f000000002", "f000000001", "Sub");
    file(FileSpec{"1", "f000000002", "movie.mkv.001", 10});
    file(FileSpec{"2", "f000000002", "movie.mkv.002", 20});
    file(FileSpec{"3", "f000000002", "movie.mkv.004", 40});
    file("9", "f000000001", "top.txt");

    // Without subfolders only top.txt is looked at, and a plain file belongs to no set.
    EXPECT_EQ(scan("f000000001", false).problem_count(), 0);
    const auto report = scan();
    EXPECT_EQ(report.total_groups, 1);
    const auto j = to_json(report);
    EXPECT_EQ(j["root_folder_id"], "f000000001");
    EXPECT_EQ(j["issues_count"], 1);
    EXPECT_EQ(j["orphan_parts_count"], 3);
    // One issue for the gap plus the three parts that are present.
    EXPECT_EQ(j["problem_count"], 4);
    const auto& issue = j["issues"][0];
    EXPECT_EQ(issue["issue_type"], "multipart_group");
    EXPECT_EQ(issue["folder_path"], "F/Sub");
    // No caption gives a total here, so the largest number in the names, 4, stands for it.
    EXPECT_EQ(issue["expected_total"], 4);
    EXPECT_EQ(issue["present_count"], 3);
    EXPECT_EQ(issue["present_indexes"], (Numbers{1, 2, 4}));
    const auto& orphan = j["orphan_parts"][2];
    EXPECT_EQ(orphan["issue_type"], "orphan_multipart_part");
    EXPECT_EQ(orphan["file_name"], "movie.mkv.004");
    EXPECT_EQ(orphan["size"], 40);
    EXPECT_EQ(orphan["index"], 4);
    EXPECT_EQ(orphan["base_name"], "movie.mkv");
    EXPECT_EQ(orphan["missing_indexes"], Numbers{3});
    // The expected rowid is read from the table, so the test doesn't depend on the order of the
    // inserts.
    EXPECT_EQ(orphan["rowid"], count("SELECT rowid FROM files WHERE message_id = '3'"));
}

// The files table keys rows by their stored pair, so several rows of one message exist only when the
// identifier cipher is on: each write stores new tokens, and the reference is known by its plain ids.
class IntegrityRefs : public Integrity
{
protected:
    void SetUp() override
    {
        Integrity::SetUp();
        // The keys must be set before the first row(), which stores both ids through them.
        m_index.keys = fresh_keys();
        // Three rows of one message: the second and third share the latest date.
        row("7", "-1001", "a.mkv", "2024-01-02");
        row("7", "-1001", "a.mkv", "2024-03-01");
        row("7", "-1001", "a.mkv", "2024-03-01");
        // The insert order fixes the rowids the tests use: 1 to 3 for message 7, then 4 for
        // message 8, then 5 and 6 for the virtual pair.
        row("8", "-1001", "b.mkv", "2024");
        row("qvmulti:x", "qvmulti", "v.mkv", "2024");
        row("qvmulti:x", "qvmulti", "v.mkv", "2024");
        // The inserts in row() fill no hash column, so the lookup hashes are built here, once all
        // the rows are in.
        ASSERT_TRUE(storage::index::ensure_lookup_hashes(db(), m_index.keys).ok());
        settle();
    }

    void row(const std::string& message,
             const std::string& channel,
             const std::string& name,
             const std::string& date)
    {
        SQLite::Statement insert(
            db(),
            "INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id,"
            " type, status) VALUES (?, ?, 1, ?, ?, 'f000000001', 'file', 'active')");
        insert.bind(1, storage::index::store_identifier(m_index.keys, message).value());
        insert.bind(2, storage::index::store_identifier(m_index.keys, channel).value());
        insert.bind(3, name);
        insert.bind(4, date);
        insert.exec();
    }

    std::int64_t active_rows_of(const std::string& message)
    {
        // The stored ids are tokens, so the rows are found by their plain ids first. Each rowid
        // then adds 1 if its row is active and 0 if it is trashed or gone.
        std::int64_t n = 0;
        for (const auto rowid : storage::index::find_file_rowids(db(), m_index.keys, "-1001", message))
            n += count("SELECT COUNT(*) FROM files WHERE status = 'active' AND rowid = " +
                       std::to_string(rowid));
        return n;
    }
};

TEST_F(IntegrityRefs, RowsOfOneMessageKeepTheLatest)
{
    const auto report = scan();
    ASSERT_EQ(report.exact_duplicate_refs.size(), 1U); // the virtual ids are passed over
    const auto& ref = report.exact_duplicate_refs.front();
    EXPECT_EQ(ref.message_id, "7");
    EXPECT_EQ(ref.count, 3);
    // Rows 2 and 3 share the latest date and the higher rowid wins the tie. The older row 1 comes
    // last among the discards.
    EXPECT_EQ(ref.keep.rowid, 3);
    EXPECT_EQ(ref.discard_rowids, (Numbers{2, 1}));
    // One row of the three is kept, so 3 - 1 = 2 count as surplus.
    EXPECT_EQ(report.exact_duplicate_rows_count(), 2);
}

TEST_F(IntegrityRefs, CleanupNeverRemovesTheLastActiveRowOfAMessage)
{
    struct Case
    {
        const char* name;
        Numbers rowids;
        std::int64_t requested;
        std::int64_t deleted;
        std::int64_t left; // active rows of message 7
    };

    // The order matters. Asking for all three rows deletes none of them, not even the two surplus
    // ones. The second case then removes 2 and 1, which leaves row 3 as the last one, and the
    // third case is refused it. In the fourth, 0 and -5 are dropped and the two 2s count once, so
    // one row is requested, and it is already gone.
    const Case cases[] = {
        {"every row of the message", {1, 2, 3}, 3, 0, 3},
        {"the discarded rows", {2, 1}, 2, 2, 1},
        {"the last row", {3}, 1, 0, 1},
        {"invalid ids and repeats are ignored, a row gone is skipped", {0, -5, 2, 2}, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto done = cleanup_multipart_integrity(index(), c.rowids, {});
        ASSERT_TRUE(done.ok()) << done.error().message;
        EXPECT_EQ(done->db_duplicate_rows_requested, c.requested);
        EXPECT_EQ(done->db_duplicate_rows_deleted, c.deleted);
        EXPECT_EQ(done->db_duplicate_rows_skipped(), c.requested - c.deleted);
        EXPECT_EQ(active_rows_of("7"), c.left);
        {
            // The cleanup's connection is the one this thread keeps: its temporary table is gone.
            auto kept = get_db_connection(index().db_path);
            ASSERT_TRUE(kept.ok());
            // A temporary table is visible only to the connection that made it, so the look has to
            // go through this connection and not through db().
            EXPECT_EQ((*kept)
                          ->execAndGet("SELECT COUNT(*) FROM temp.sqlite_master"
                                       " WHERE name = '_qv_integrity_delete_rowids'")
                          .getInt64(),
                      0);
        }
        expect_counters_exact();
    }
    // Blanks around the number are allowed. Zero, negative numbers, words and empty text give no
    // id, in line with the cleanup above, which ignores ids below 1.
    for (const auto& [text, id] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
             {"4", 4}, {" 12 ", 12}, {"0", {}}, {"-5", {}}, {"abc", {}}, {"", {}}})
        EXPECT_EQ(parse_integrity_rowid(text), id) << text;
}

TEST_F(IntegrityRefs, CleanupWithOnlyOrphanPairsTrashesThem)
{
    // The repeated pair counts once and the pair without a channel is dropped, so three entries
    // make one request.
    const auto done = cleanup_multipart_integrity(index(), {}, {{"-1001", "8"}, {"-1001", "8"}, {"", "9"}});
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(done->db_duplicate_rows_requested, 0);
    EXPECT_EQ(done->orphan_parts_requested, 1);
    EXPECT_EQ(done->orphan_parts_marked_deleted, 1);
    EXPECT_EQ(done->deleted(), 1);
    EXPECT_EQ(active_rows_of("8"), 0);
    // The row stays in the table with its status changed, unlike the duplicate rows, which are
    // deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'deleted'"), 1);
    // The comparison is on text, so the order of the keys is checked as well as their values. A
    // default nlohmann object would sort them by name and put "ok" last.
    EXPECT_EQ(to_json(*done).dump(),
              R"({"ok":true,"db_duplicate_rows_requested":0,"db_duplicate_rows_deleted":0,)"
              R"("db_duplicate_rows_skipped":0,"orphan_parts_requested":1,"orphan_parts_marked_deleted":1,)"
              R"("deleted":1})");
    expect_counters_exact();
}

} // namespace
} // namespace qv::file_manager::test
