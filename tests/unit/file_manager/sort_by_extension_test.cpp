#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "file_manager/sort_by_extension.h"
#include "fm_fixture.h"
#include "storage/index/folder_counters.h"

namespace qv::file_manager::test {
namespace {

namespace idx = storage::index;

// The real clock that asks the sort to stop at its n-th reading: each new folder reads it once.
class StoppingClock final : public Clock
{
public:
    StoppingClock(StopSource& source, int stop_at)
        : m_source(source)
        , m_stop_at(stop_at)
    {}

    std::chrono::system_clock::time_point system_now() const override
    {
        if (++m_reads == m_stop_at)
            m_source.request_stop();
        return system_clock().system_now();
    }

    std::chrono::steady_clock::time_point steady_now() const override { return system_clock().steady_now(); }

    boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) override
    {
        return system_clock().sleep_until(when);
    }

private:
    StopSource& m_source;
    int m_stop_at;
    mutable int m_reads = 0;
};

class SortByExt : public FmDb
{
protected:
    void SetUp() override
    {
        FmDb::SetUp();
        folder("f000000001", "0000000000", "F");
    }

    /// "<folder name>:<file name>" of every active file below F's subfolders, sorted.
    std::vector<std::string> placed()
    {
        SQLite::Statement q(
            db(),
            "SELECT d.name || ':' || f.file_name FROM files f JOIN folders d ON d.id = f.parent_id"
            " WHERE f.status = 'active' ORDER BY 1");
        std::vector<std::string> out;
        while (q.executeStep())
            out.push_back(q.getColumn(0).getString());
        return out;
    }
};

TEST_F(SortByExt, FilesGoIntoOneFolderPerLogicalExtension)
{
    folder("f000000002", "f000000001", "PDF"); // reused
    folder("f000000003", "f000000001", "mkv"); // not MKV: never reused
    folder("f000000004", "f000000001", "Sub");
    file(FileSpec{"1", "f000000001", "a.mkv", 10, "2024-01-01", ".mkv"});
    file(FileSpec{"2", "f000000001", "b.MKV", 20});
    file(FileSpec{"3", "f000000001", "c.pdf", 30, "2024-01-01", "pdf"});
    file(FileSpec{"4", "f000000001", "README", 40});
    file(FileSpec{"5", "f000000001", "archive.tar.gz", 50, "2024-01-01", ".gz"});
    file(FileSpec{"6", "f000000001", "Film.avi.001", 60});
    file(FileSpec{"7", "f000000001", "Film.avi.002", 70});
    file(FileSpec{"8", "f000000001", "Other.avi.003", 80, "2024-01-01", "003"});
    file(FileSpec{"9", "f000000004", "deep.txt", 90});
    ASSERT_TRUE(idx::repair_folder_counters(index().db_path));

    const auto moved = sort_files_by_extension(index(), FolderId{"f000000001"});
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(*moved, 7); // the set is one unit
    EXPECT_EQ(placed(),
              (std::vector<std::string>{"AVI:Film.avi.001",
                                        "AVI:Film.avi.002",
                                        "AVI:Other.avi.003",
                                        "GZ:archive.tar.gz",
                                        "MKV:a.mkv",
                                        "MKV:b.MKV",
                                        "PDF:c.pdf",
                                        "SENZA_ESTENSIONE:README",
                                        "Sub:deep.txt"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'PDF'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE parent_id = 'f000000003'"), 0);
    expect_counters_exact();
    // Nothing left directly in F: a second run moves nothing and says so.
    std::vector<std::string> reports;
    ProgressCallback progress([&](int percent, std::string_view text) {
        reports.push_back(std::to_string(percent) + " " + std::string(text));
    });
    EXPECT_EQ(SortFilesThread(index(), FolderId{"f000000001"}).run(StopToken{}, progress).value(), 0);
    EXPECT_EQ(reports, std::vector<std::string>{"100 Nessun file da ordinare."});
}

TEST_F(SortByExt, AnInterruptedSortCommitsWhatItMovedAndReportsIt)
{
    // 300 distinct extensions, so every unit creates its folder and reads the clock once.
    db().exec("BEGIN");
    for (int i = 1; i <= 300; ++i)
        file(FileSpec{
            std::to_string(i), "f000000001", "f" + std::to_string(i) + ".e" + std::to_string(1000 + i), 1});
    db().exec("COMMIT");
    ASSERT_TRUE(idx::repair_folder_counters(index().db_path));

    StopSource stop;
    StoppingClock clock(stop, 120);
    std::vector<std::string> reports;
    ProgressCallback progress([&](int percent, std::string_view text) {
        reports.push_back(std::to_string(percent) + " " + std::string(text));
    });
    EXPECT_EQ(SortFilesThread(index(), FolderId{"f000000001"}, clock).run(stop.token(), progress).value(), 120);
    EXPECT_EQ(reports,
              (std::vector<std::string>{"0 Ordino per estensione… 1/300",
                                        "16 Ordino per estensione… 50/300",
                                        "33 Ordino per estensione… 100/300",
                                        "100 Completato. Spostati: 120"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE parent_id = 'f000000001'"), 180);
    expect_counters_exact();
}

TEST_F(SortByExt, ErrorsAreReportedAndLeaveTheFolderAsItWas)
{
    file(FileSpec{"1", "f000000001", "a.mkv", 1});
    db().exec(
        "CREATE TRIGGER no_new_folders BEFORE INSERT ON folders BEGIN SELECT RAISE(ABORT, 'bloccato'); END");
    const auto strict = sort_files_by_extension(index(), FolderId{"f000000001"});
    EXPECT_FALSE(strict.ok());
    std::vector<std::string> reports;
    ProgressCallback progress([&](int, std::string_view text) { reports.emplace_back(text); });
    EXPECT_EQ(SortFilesThread(index(), FolderId{"f000000001"}).run(StopToken{}, progress).value(), 0);
    EXPECT_EQ(reports.back(), "Completato. Spostati: 0"); // the unit failed alone and stayed
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE parent_id = 'f000000001'"), 1);

    // A run that cannot read the index fails as a whole and says so.
    reports.clear();
    const auto missing = SortFilesThread(IndexRef{m_root / "missing.db", {}}, FolderId{"f000000001"})
                             .run(StopToken{}, progress);
    ASSERT_FALSE(missing.ok());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "Errore: " + missing.error().message);
}

} // namespace
} // namespace qv::file_manager::test
