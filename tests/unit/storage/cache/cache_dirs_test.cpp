#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/cache_dirs.h"
#include "support/temp_data_root.h"

namespace {

namespace fs = std::filesystem;

int mode_of(const fs::path& path)
{
    return static_cast<int>(fs::status(path).permissions() & fs::perms::mask);
}

/// The umask of a usual shell for the test's span, so that a folder made without a mode shows as 0755.
class UsualUmask
{
public:
    UsualUmask()
        : m_old(::umask(022))
    {}

    ~UsualUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

TEST(CacheDirs, TheFoldersMadeForOpenedFilesAndThumbnailsAreTheOwnersOnlyAndOneThatWasThereStays)
{
    const UsualUmask mask;
    const qv::test::TempDataRoot root;

    const auto cache = qv::storage::get_cache_dir();
    ASSERT_TRUE(cache.ok()) << cache.error().message;
    EXPECT_EQ(*cache, root / "tmp");
    EXPECT_EQ(mode_of(*cache), 0700);

    const auto thumbs = qv::storage::get_smartphone_thumbnail_cache_dir();
    ASSERT_TRUE(thumbs.ok()) << thumbs.error().message;
    for (const auto& folder : {root / "cache", root / "cache" / "smartphone"})
        EXPECT_EQ(mode_of(folder), 0700) << folder;

    const auto nested = qv::storage::ensure_writable_dir(root / "a" / "b", "a");
    ASSERT_TRUE(nested.ok()) << nested.error().message;
    EXPECT_EQ(mode_of(root / "a"), 0700);
    EXPECT_EQ(mode_of(root / "a" / "b"), 0700);

    fs::create_directories(root / "mine");
    fs::permissions(root / "mine", static_cast<fs::perms>(0755));
    ASSERT_TRUE(qv::storage::ensure_writable_dir(root / "mine").ok());
    EXPECT_EQ(mode_of(root / "mine"), 0755) << "a folder the user made keeps its mode";
}

} // namespace
