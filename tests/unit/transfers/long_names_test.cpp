// Names from the index reach the disk: whatever their length, the download lands under a name that fits
// one path component, together with its hidden companions while it is under way.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/file_name_fit.h"
#include "base/text/utf8.h"
#include "download_fixture.h"
#include "transfers/download/download_plan.h"

namespace qv::transfers::dltest {
namespace {

// Builds names from UTF-8 characters of one to four bytes and checks that the local names made
// from them fit one path component, stay valid UTF-8 and keep their extension, through real
// downloads, a second copy and a folder name. The builder adds whole pieces while they fit, so a
// result can fall short: 255 bytes asked with a three-byte piece and ".mkv" give 83 pieces and 253
// bytes.
std::string long_name(std::string_view piece, std::size_t bytes, std::string_view extension)
{
    std::string out;
    while (out.size() + piece.size() + extension.size() <= bytes)
        out += piece;
    return out + std::string(extension);
}

using LongNames = DownloadSim;

TEST_F(LongNames, EveryLengthDownloadsWholeUnderANameThatFits)
{
    env.tunables.block_size = 262144; // several blocks: the .qvparts companion is used
    int n = 0;
    for (const std::string piece : {"a", "\xC3\xA9", "\xE6\xBC\xA2", "\xF0\x9F\x8E\xAC"}) {
        for (const std::size_t bytes : {200u, 238u, 239u, 250u, 255u, 256u, 300u, 1000u, 5004u}) {
            const auto name = long_name(piece, bytes, ".mkv");
            SCOPED_TRACE(std::to_string(name.size()) + " bytes of " + piece);
            const auto local = safe_local_filename(name);
            EXPECT_LE(local.size(), kNameMaxBytes);
            EXPECT_TRUE(text::is_valid_utf8(local));
            EXPECT_TRUE(local.ends_with(".mkv"));
            // A name that already fits must come through unchanged, or files would be renamed
            // without need.
            if (name.size() <= kNameMaxBytes) {
                EXPECT_EQ(local, name);
            }

            const auto bytes_of_file = pattern_bytes(3 * 262144 + 17, static_cast<std::uint32_t>(++n));
            const auto message =
                post(bytes_of_file); // the index's name decides the destination, not the post's
            // A folder for each round, so the listing below holds this download alone.
            const auto folder = out / std::to_string(n);
            const auto destination = folder / local;
            EXPECT_EQ(download(owner, message, destination), destination.string());
            EXPECT_EQ(read_all(destination), bytes_of_file);
            EXPECT_EQ(names_in(folder), std::vector<std::string>{local}) << "nothing hidden is left";
        }
    }
}

TEST_F(LongNames, ASecondCopyOfANameAtTheLimitGetsACounterThatFits)
{
    const auto name = long_name("\xE6\xBC\xA2", kNameMaxBytes, ".mkv");
    ASSERT_LE(name.size(), kNameMaxBytes);
    const auto first = out / name;
    // The first destination is taken just by being in this set; no such file has to exist on disk.
    const std::set<std::filesystem::path> taken{first};
    const auto second = first_free_destination(first, taken);
    const auto text = second.filename().string();
    EXPECT_LE(text.size(), kNameMaxBytes);
    EXPECT_TRUE(text::is_valid_utf8(text));
    // The name is at most two bytes short of the limit, so the four bytes of " (2)" fit only if
    // the stem is cut by whole characters.
    EXPECT_TRUE(text.ends_with(" (2).mkv"));
    EXPECT_EQ(second.parent_path(), out);
}

TEST(LongFolderNames, AFolderNamePastTheLimitIsCutOnACharacter)
{
    // Two-byte characters: a cut at an odd byte would leave half of one, which the UTF-8 check
    // catches.
    const auto name = long_name("\xC3\xA9", 600, "");
    const auto safe = safe_folder_name(name);
    EXPECT_LE(safe.size(), kNameMaxBytes);
    EXPECT_TRUE(text::is_valid_utf8(safe));
    EXPECT_EQ(safe_folder_name("Film"), "Film");
}

} // namespace
} // namespace qv::transfers::dltest
