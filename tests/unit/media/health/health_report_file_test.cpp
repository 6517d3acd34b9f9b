// The health reports' one writer: a write that fails halfway leaves the previous files as they were and no
// stray file; the files are private; non-ASCII text is written as it is.

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "health_fixture.h"
#include "media/health/health_report_file.h"

namespace qv::media::health::test {
namespace {

/// Files larger than `bytes` cannot be written while it lives (as root too): writes fail with EFBIG.
class FileSizeLimit
{
public:
    // Lowers only the soft limit: the hard one stays, so the destructor can raise the limit again
    // without privileges. SIGXFSZ is ignored first, because its default action would end the test
    // process before the write could return an error.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }

    ~FileSizeLimit()
    {
        // The limit goes back before the handler, so at no moment is the low limit in force with
        // the default action of the signal.
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_handler);
    }

    // A copy would restore the limit and the handler a second time, possibly in the middle of
    // another object's life.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_handler)(int) = nullptr;
};

std::vector<std::string> names_in(const std::filesystem::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted to make two listings
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
}

class HealthReportFile : public HealthFixture
{
};

TEST_F(HealthReportFile, AWriteFailingHalfwayLeavesThePreviousLatestFileByteForByteAndNoStrayFile)
{
    auto dir = missing_episodes_report_dir(m_media);
    ASSERT_TRUE(dir.ok());
    // The last two keys are there to be dropped: the checks below expect neither in the file.
    const Record small{{"rows", Record::array({1, 2})}, {"report_path", "dropped"}, {"db_run_id", 4}};
    auto first = write_health_report(
        *dir, "quiverly_missing_episodes_", "latest_missing_episodes.json", small, "20260101-000000");
    ASSERT_TRUE(first.ok());
    const auto before = read_file(*dir / "latest_missing_episodes.json");
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before->find("report_path"), std::string::npos);
    EXPECT_EQ(before->find("db_run_id"), std::string::npos);
    const auto names = names_in(*dir);

    // Each row takes at least 30 bytes, so 4000 rows come to 120,000 or more, far beyond the 8192
    // allowed below.
    Record big{{"rows", Record::array()}};
    for (int i = 0; i < 4000; ++i)
        big["rows"].push_back(Record{{"episode_title", "Episodio " + std::to_string(i)}});
    {
        // The limit applies to the whole process, so the block ends it before the files are read
        // back.
        FileSizeLimit limit(8192);
        auto failed = write_health_report(
            *dir, "quiverly_missing_episodes_", "latest_missing_episodes.json", big, "20260101-000001");
        EXPECT_FALSE(failed.ok());
    }
    const auto after = read_file(*dir / "latest_missing_episodes.json");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, *before);
    // The same names as before: neither the stamped file of the failed write nor a temporary one
    // is left.
    EXPECT_EQ(names_in(*dir), names);
}

TEST_F(HealthReportFile, BothFilesArePrivateTwoSpaceJsonWithRawUtf8)
{
    auto dir = missing_episodes_report_dir(m_media);
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, m_root / "release" / "reports" / "missing_episodes");
    const Record report{{"title", "Città è già"}, {"n", 1}};
    auto stamped = write_health_report(*dir,
                                       "quiverly_series_folder_duplicates_",
                                       "latest_series_folder_duplicates.json",
                                       report,
                                       "20260102-030405");
    ASSERT_TRUE(stamped.ok());
    EXPECT_EQ(stamped->filename(), "quiverly_series_folder_duplicates_20260102-030405.json");
    for (const auto& file : {*stamped, *dir / "latest_series_folder_duplicates.json"}) {
        // The word struct is needed because the function stat() hides the type of the same name.
        struct stat st
        {
        };

        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type from the mode and keeps the permissions: read and write for
        // the owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600) << file;
        const auto text = read_file(file);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, "{\n  \"title\": \"Città è già\",\n  \"n\": 1\n}");
    }
}

} // namespace
} // namespace qv::media::health::test
