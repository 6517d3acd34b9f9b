#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "support/temp_data_root.h"
#include "transfers/upload/resume_checkpoint.h"

namespace qv::transfers::upload_test {
namespace {

using namespace qv::transfers::upload;
namespace fs = std::filesystem;

UploadRecord part(int index, std::int64_t id, int total = 5)
{
    UploadRecord r;
    r.id = id;
    r.path = "/src/film.mkv";
    r.size = 100 + index;
    r.cap = "Path: A\npart: " + std::to_string(index) + "/" + std::to_string(total);
    r.db_name = "film.mkv.00" + std::to_string(index);
    r.part_index = index;
    r.total_parts = total;
    return r;
}

class ResumeCheckpointTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        source = root / "film.mkv";
        std::ofstream(source, std::ios::binary) << "0123456789";
        dir = multipart_resume_dir(root.path());
    }

    std::shared_ptr<ResumeCheckpoint> open()
    {
        auto made = ResumeCheckpoint::build(dir, "-100123", source, "film.mkv", "film.mkv");
        EXPECT_TRUE(made.ok()) << made.error().message;
        return *made;
    }

    test::TempDataRoot root;
    fs::path source, dir;
};

TEST_F(ResumeCheckpointTest, TheIdentityTextKeepsRawUtf8AndBytesThatAreNotUtf8)
{
    MultipartResumeIdentity id;
    id.channel_id = "-100123";
    id.source_path = "/src/perch\xC3\xA8/a\xFF.mkv";
    id.upload_name = "a\xFF.mkv";
    id.original_name = "a\xFF.mkv";
    id.size = 10;
    id.mtime_ns = 1700000000123456789;
    const std::string want = "{\"channel_id\": \"-100123\", \"mtime_ns\": 1700000000123456789, \"original_name\": "
                             "\"a\xFF.mkv\", \"size\": 10, \"source_path\": \"/src/perch\xC3\xA8/a\xFF.mkv\", "
                             "\"upload_name\": \"a\xFF.mkv\"}";
    EXPECT_EQ(id.json_text(), want);
    EXPECT_EQ(id.file_name(), crypto::to_hex(crypto::sha256(want)) + ".json");
}

TEST_F(ResumeCheckpointTest, ConfirmedPartsSurviveAndGoWithCleanup)
{
    auto cp = open();
    EXPECT_TRUE(cp->completed_parts(5).empty());
    EXPECT_FALSE(fs::exists(cp->state_path())); // nothing written before a part is confirmed
    cp->record_part(part(1, 11));
    cp->record_part(part(3, 13));
    UploadRecord by_name = part(4, 14);
    by_name.part_index.reset(); // the number comes from the name's ending
    cp->record_part(by_name);
    UploadRecord no_id = part(5, 0);
    cp->record_part(no_id);

    auto again = open(); // a new process sees the same file
    EXPECT_EQ(again->state_path(), cp->state_path());
    EXPECT_EQ(again->completed_parts(5), (std::set<int>{1, 3, 4}));
    EXPECT_TRUE(again->completed_parts(3).empty()) << "a total of 3 is another split";
    const auto info = again->part_info(3);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, 13);
    EXPECT_EQ(info->cap, "Path: A\npart: 3/5");
    EXPECT_EQ(info->db_name, "film.mkv.003");
    EXPECT_FALSE(again->part_info(2));

    const auto text = read_file(cp->state_path());
    ASSERT_TRUE(text.ok());
    const auto doc = json::parse(*text);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["version"], 1);
    EXPECT_EQ((*doc)["total_parts"], 5);
    EXPECT_TRUE((*doc)["parts"]["1"]["sha"].is_null());
    EXPECT_EQ(text->substr(0, 4), "{\n  ") << "indent 2";
    EXPECT_FALSE(fs::exists(fs::path(cp->state_path().string() + ".tmp")));

    again->cleanup();
    EXPECT_FALSE(fs::exists(cp->state_path()));
    again->cleanup(); // a missing file is fine
}

TEST_F(ResumeCheckpointTest, TheCheckpointAndTheFolderItMakesAreTheOwnersOnly)
{
    const auto old_mask = ::umask(022);
    auto cp = open();
    cp->record_part(part(1, 11));
    ::umask(old_mask);
    const auto mode = [](const fs::path& p) {
        return static_cast<int>(fs::status(p).permissions() & fs::perms::mask);
    };
    EXPECT_EQ(mode(cp->state_path()), 0600);
    EXPECT_EQ(mode(dir), 0700);
}

TEST_F(ResumeCheckpointTest, ATouchedSourceOrABrokenFileStartsOver)
{
    auto cp = open();
    cp->record_part(part(1, 11));
    const fs::path old_state = cp->state_path();

    fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
    auto touched = open();
    EXPECT_NE(touched->state_path(), old_state);
    EXPECT_TRUE(touched->completed_parts(5).empty());
    EXPECT_TRUE(fs::exists(old_state)) << "the old checkpoint stays";

    ASSERT_TRUE(write_file_atomic(touched->state_path(), "{not json").ok());
    EXPECT_TRUE(touched->completed_parts(5).empty());
    touched->record_part(part(2, 22)); // a broken file is replaced by a new checkpoint
    EXPECT_EQ(touched->completed_parts(5), (std::set<int>{2}));

    EXPECT_FALSE(ResumeCheckpoint::build(dir, "-100123", root / "gone.mkv", "gone.mkv", "gone.mkv").ok());
}

} // namespace
} // namespace qv::transfers::upload_test
