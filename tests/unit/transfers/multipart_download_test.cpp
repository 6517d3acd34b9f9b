#include <gtest/gtest.h>

#include "base/crypto/digest.h"
#include "download_fixture.h"
#include "storage/formats/multipart_group.h"
#include "support/log_capture.h"
#include "transfers/download/download_errors.h"
#include "transfers/download/multipart_download.h"

namespace qv::transfers::dltest {
namespace {

namespace fs = std::filesystem;
using qv::test::LogCapture;

constexpr const char* kFolder = "f000000001";

std::string hex_sha256(const std::string& bytes)
{
    return crypto::to_hex(crypto::sha256(bytes));
}

/// A three-part group posted to the channel and indexed in one folder.
class MultipartDownload : public DownloadSim
{
protected:
    void SetUp() override
    {
        DownloadSim::SetUp();
        env.tunables.block_size = 262144;
        parts = {pattern_bytes(kMiB + 70000, 11), pattern_bytes(300000, 12), pattern_bytes(5000, 13)};
        whole = parts[0] + parts[1] + parts[2];
        SQLite::Database db(index_db.string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO folders (id, name, path, parent_folders, type, status)"
                " VALUES ('" +
                std::string(kFolder) + "', 'Film', '', '0000000000', 'folder', 'active')");
    }

    /// Posts and indexes the parts; `part_hashes` and `whole_hashes` go into each part's caption.
    void index_parts(std::vector<std::string> part_hashes, std::vector<std::string> whole_hashes)
    {
        SQLite::Database db(index_db.string(), SQLite::OPEN_READWRITE);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const auto name = "film.mkv.00" + std::to_string(i + 1);
            const auto message = post(parts[i], name);
            std::string caption = "Part: " + std::to_string(i + 1) + "/3\n";
            if (!part_hashes[i].empty())
                caption += "Part-SHA256: " + part_hashes[i] + "\n";
            if (!whole_hashes[i].empty())
                caption += "SHA256: " + whole_hashes[i] + "\n";
            SQLite::Statement insert(
                db,
                "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption,"
                " parent_id, type, ext, status) VALUES (?, ?, ?, ?, '2026', ?, ?, 'file',"
                " '.mkv', 'active')");
            insert.bind(1, message);
            insert.bind(2, channel_text());
            insert.bind(3, static_cast<std::int64_t>(parts[i].size()));
            insert.bind(4, name);
            insert.bind(5, caption);
            insert.bind(6, kFolder);
            insert.exec();
        }
    }

    void index_checked_parts()
    {
        index_parts({hex_sha256(parts[0]), hex_sha256(parts[1]), hex_sha256(parts[2])},
                    {hex_sha256(whole), hex_sha256(whole), hex_sha256(whole)});
    }

    [[nodiscard]] std::string virtual_id() const
    {
        return std::string(storage::VIRTUAL_PREFIX) + storage::encode_token(kFolder, "film.mkv");
    }

    std::vector<std::string> parts;
    std::string whole;
};

TEST_F(MultipartDownload, TheGroupIsRebuiltPartByPartAndChecked)
{
    index_checked_parts();
    const auto destination = out / "film.mkv";
    std::vector<std::int64_t> reported;
    sim->run(
        download_file_async(env, owner, "qvmulti", virtual_id(), destination, [&](auto current, auto, auto) {
            reported.push_back(current);
        }));
    EXPECT_EQ(read_all(destination), whole);
    EXPECT_EQ(names_in(out), std::vector<std::string>{"film.mkv"}) << "the staging folder is gone";
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front(), 0);
    EXPECT_EQ(reported.back(), static_cast<std::int64_t>(whole.size()));
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
}

TEST_F(MultipartDownload, CaptionsThatDisagreeOrPartsThatDoNotMatchFail)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> part_hashes;
        std::vector<std::string> whole_hashes;
        std::string error;
        bool staging_left;
    };

    const std::string a(64, 'a'), b(64, 'b');
    const Case cases[] = {
        {"two whole-file hashes",
         {"", "", ""},
         {a, b, ""},
         "metadata multipart non coerenti: SHA256 completi discordanti",
         false},
        {"a part whose hash is not its caption's",
         {"", a, ""},
         {"", "", ""},
         "hash parte multipart non valido: indice=2",
         true},
        {"a joined file whose hash is not the captions'",
         {"", "", ""},
         {a, a, a},
         "hash SHA256 del file multipart ricostruito non valido",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SQLite::Database(index_db.string(), SQLite::OPEN_READWRITE).exec("DELETE FROM files");
        index_parts(c.part_hashes, c.whole_hashes);
        const auto destination = out / "film.mkv";
        try {
            sim->run(download_file_async(env, owner, "qvmulti", virtual_id(), destination));
            FAIL() << "must fail";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(e.code(), ErrorCode::io);
        }
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_EQ(fs::exists(staging_folder_for(destination)), c.staging_left);
        fs::remove_all(out);
    }
}

TEST_F(MultipartDownload, PartsOnDiskAreReusedOnlyUnderTheirOwnManifest)
{
    index_checked_parts();
    const auto destination = out / "film.mkv";
    const auto staging = staging_folder_for(destination);
    // A first run stopped in the third part leaves two checked parts.
    EXPECT_THROW(sim->run(download_file_async(env,
                                              owner,
                                              "qvmulti",
                                              virtual_id(),
                                              destination,
                                              [&](auto current, auto, auto) {
                                                  if (current > static_cast<std::int64_t>(parts[0].size() +
                                                                                          parts[1].size()))
                                                      throw DownloadPaused();
                                              })),
                 DownloadPaused);
    ASSERT_TRUE(fs::exists(staging / ".quiverly-multipart-resume.json"));
    ASSERT_TRUE(fs::exists(staging / "part_000002"));

    std::vector<std::int64_t> reported;
    const auto mark = sim->calls().mark();
    sim->run(
        download_file_async(env, owner, "qvmulti", virtual_id(), destination, [&](auto current, auto, auto) {
            reported.push_back(current);
        }));
    EXPECT_EQ(read_all(destination), whole);
    const auto first_two = static_cast<std::int64_t>(parts[0].size() + parts[1].size());
    ASSERT_GE(reported.size(), 3u);
    EXPECT_EQ((std::vector<std::int64_t>{reported[0], reported[1], reported[2]}),
              (std::vector<std::int64_t>{0, static_cast<std::int64_t>(parts[0].size()), first_two}));
    for (const auto& call : file_calls(mark))
        EXPECT_LT(call.offset, static_cast<std::int64_t>(parts[2].size())) << "only the third part is asked";

    // The complete destination is accepted at once, with one report.
    reported.clear();
    const auto again = sim->calls().mark();
    sim->run(download_file_async(
        env, owner, "qvmulti", virtual_id(), destination, [&](auto current, auto total, double elapsed) {
            reported.push_back(current);
            EXPECT_EQ(total, static_cast<std::int64_t>(whole.size()));
            EXPECT_EQ(elapsed, 0.0);
        }));
    EXPECT_EQ(reported, std::vector<std::int64_t>{static_cast<std::int64_t>(whole.size())});
    EXPECT_TRUE(file_calls(again).empty());

    // A staging folder without its manifest is never adopted.
    fs::remove(destination);
    fs::create_directories(staging);
    write_all(staging / "part_000001", std::string(parts[0].size(), 'x'));
    LogCapture log("download");
    sim->run(download_file_async(env, owner, "qvmulti", virtual_id(), destination));
    EXPECT_TRUE(log.contains("Resume multipart legacy senza manifest: azzero " + staging.string()));
    EXPECT_EQ(read_all(destination), whole);
}

} // namespace
} // namespace qv::transfers::dltest
