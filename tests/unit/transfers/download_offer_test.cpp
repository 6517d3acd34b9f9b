// A split file uploaded into a folder of the upload engine (its id has 32 hex digits) is a group the
// download and the stream can resolve, and a reference the index cannot resolve is said to be one.

#include <filesystem>

#include <gtest/gtest.h>

#include "storage/formats/multipart_group.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/index/index_rows.h"
#include "storage/index/multipart_lookup.h"
#include "storage/sqlite/connection.h"
#include "support/temp_data_root.h"
#include "transfers/download/download_plan.h"

namespace qv::transfers {
namespace {

namespace idx = storage::index;

// Seeds an index database with one folder and the two parts of a split file, then resolves a token
// for that file and one for a name without rows. A token is built from the folder id and the name
// without its part suffix, and download_bot_offer takes it behind the "qvmulti:" prefix. SetUp
// runs anew for each test, so both start from the same rows.
constexpr const char* kUploadFolder = "0123456789abcdef0123456789abcdef";

class DownloadOffer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        index = root / "database.db";
        ASSERT_TRUE(idx::create_tables(index).ok());
        ASSERT_TRUE(idx::insert_folder(
                        index,
                        idx::FolderRow{
                            kUploadFolder, "up", "/w/up", std::string("0000000000"), std::string("active")})
                        .ok());
        idx::FileRowStore store(index, idx::IdentifierKeys::off());
        // Gives message ids 11 and 12 and the names Big.Movie.mkv.001 and .002; the first test
        // expects 11 at the front of the resolved group.
        for (int part = 1; part <= 2; ++part) {
            idx::FileRow row;
            row.message_id = std::to_string(10 + part);
            row.channel_id = "2000000001";
            row.peso = 5;
            row.file_name = "Big.Movie.mkv.00" + std::to_string(part);
            row.original_filename = row.file_name;
            row.caption = "FileName: " + row.file_name;
            // Ties the part to the folder whose id also goes into the token; with another parent
            // the token would not lead to this row.
            row.parent_id = kUploadFolder;
            row.status = std::string("active");
            ASSERT_TRUE(store.insert_file(row).ok());
        }
    }

    qv::test::TempDataRoot root;
    std::filesystem::path index;
};

TEST_F(DownloadOffer, ASplitFileInAnUploadFolderResolvesToItsParts)
{
    const auto token = storage::encode_token(kUploadFolder, "Big.Movie.mkv");
    auto db = storage::sqlite::open_or_throw(index, {});
    const auto group = idx::fetch_group_from_db(*db, token);
    ASSERT_TRUE(group.ok()) << group.error().message;
    ASSERT_EQ(group->parts.size(), 2u);
    EXPECT_EQ(group->parts.front().message_id, "11");

    const auto offer = download_bot_offer(index, root / "bot_access.db", {{"qvmulti", "qvmulti:" + token}});
    EXPECT_FALSE(offer.unresolved);
    EXPECT_EQ(offer.channels, std::vector<std::string>{"2000000001"});
}

TEST_F(DownloadOffer, AReferenceTheIndexDoesNotResolveIsNotAChannelWithoutBots)
{
    const auto missing = storage::encode_token(kUploadFolder, "Other.mkv");
    const auto offer = download_bot_offer(index, root / "bot_access.db", {{"qvmulti", "qvmulti:" + missing}});
    // Zero common bots could also describe a known channel that no bot can reach, so the flag is
    // what tells an unresolved reference apart.
    EXPECT_TRUE(offer.unresolved);
    EXPECT_TRUE(offer.channels.empty());
    EXPECT_EQ(offer.common_bots, 0);
}

} // namespace
} // namespace qv::transfers
