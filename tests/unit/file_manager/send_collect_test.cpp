#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_manager/send_collect.h"
#include "fm_fixture.h"
#include "storage/formats/caption_format.h"
#include "storage/formats/multipart_group.h"

namespace qv::file_manager::test {
namespace {

// ---- captions of sent copies ----

struct MetadataCase
{
    const char* name;
    std::string caption, path, origin, expected;
};

TEST(SendCaptions, MetadataLinesAreReplacedInBothLanguagesAndLineEnds)
{
    const std::vector<MetadataCase> cases{
        {"CR LF, path trimmed of slashes", "Titolo\r\nPath: vecchio", "/Film/2020/", "", "Titolo\nPath: Film/2020"},
        {"lone CR", "Titolo\rPercorso : vecchio\rAltro", "Film", "", "Titolo\nAltro\nPath: Film"},
        {"Italian path, leading blanks", "  percorso :x\nT", "A", "", "T\nPath: A"},
        {"Pathfinder is no Path line", "Pathfinder: x", "A", "", "Pathfinder: x\nPath: A"},
        {"origin, four spellings",
         "CopyFrom: a\nOrigine: b\ncopy   from: c\nCopiato\tda : d\nT",
         "",
         "-1001 (X)",
         "T\nCopyFrom: -1001 (X)"},
        {"both, origin last", "T\nPath: p\nOrigine: o", "Q", "-1002", "T\nPath: Q\nCopyFrom: -1002"},
        {"blank base gives only the new lines", "Path: old\n \n", "", "-1003", "Path: old\nCopyFrom: -1003"},
        {"empty caption and origin", "", "", "-1004", "CopyFrom: -1004"},
        {"neither: LF only, Path lines kept", "A\r\nPath: x\r\n", "", "", "A\nPath: x\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(storage::caption_with_metadata(c.caption, c.path, c.origin), c.expected) << c.name;
    EXPECT_EQ(storage::strip_caption_metadata("A\r\nPath: x\r\nCopy from: y \r\n\r\n", true, false),
              "A\nCopy from: y");
}

TEST(SendCaptions, VirtualPathsAndChannelIds)
{
    EXPECT_EQ(storage::normalize_virtual_path("Cartella Radice / Film\\2020//./"), "Film/2020");
    EXPECT_EQ(storage::normalize_virtual_path("root"), "");
    EXPECT_EQ(storage::normalize_virtual_path("  "), "");
    EXPECT_EQ(storage::join_virtual_path({"Archivio", ""}), "Archivio");
    EXPECT_EQ(storage::join_virtual_path({"", "Film/2020"}), "Film/2020");
    for (const char* id : {"1234567890", "-1234567890", "-1001234567890"})
        EXPECT_EQ(storage::display_channel_id(id), "-1001234567890") << id;
    EXPECT_EQ(storage::display_channel_id(" me "), "me");
    EXPECT_EQ(storage::copy_from_text("1234", " Archivio "), "-1001234 (Archivio)");
    EXPECT_EQ(storage::copy_from_text("1234", " "), "-1001234");
}

SendJob reviewed(std::string caption)
{
    SendJob job;
    job.file_name = "a.mkv";
    job.source_caption = std::move(caption);
    job.folder_path = "Cartella Radice";
    job.display_path = "Cartella Radice / a.mkv";
    job.destination_display_path = job.display_path;
    job.copy_from = "-1001 (Src)";
    return job;
}

TEST(SendCaptions, ReviewedCaptionsCarryOnlyTheChosenLines)
{
    // A Path line typed into the editor with the box unticked is not sent.
    EXPECT_EQ(final_send_caption(reviewed("T"), "T\nPath: X", false, "", false), "T");
    // "Path a tutti" on a row whose path value is empty: computed again from the edited caption.
    EXPECT_EQ(final_send_caption(reviewed("T"), "T\r\nPercorso: /Nuovo/", true, "", false), "T\nPath: Nuovo");
    EXPECT_EQ(final_send_caption(reviewed("T"), "T", true, " Film ", true), "T\nPath: Film\nCopyFrom: -1001 (Src)");
    // A record kept in the database: SaveOnDb stays, last, even when the user deleted it or moved it.
    SendJob kept = reviewed("T\nSaveOnDb: true");
    EXPECT_EQ(final_send_caption(kept, "T", false, "", false), "T\nSaveOnDb: true");
    EXPECT_EQ(final_send_caption(kept, "SaveOnDb: true\nT", true, "F", true),
              "T\nPath: F\nCopyFrom: -1001 (Src)\nSaveOnDb: true");
    kept = reviewed("T");
    kept.save_on_db = true;
    EXPECT_EQ(final_send_caption(kept, "", false, "", false), "SaveOnDb: true");
}

TEST(SendCaptions, PathValueOfARow)
{
    SendJob job = reviewed("");
    EXPECT_EQ(review_path_value(job, "T"), "") << "a root file without a Path line offers none";
    EXPECT_EQ(review_path_value(job, "Path: A//B\nPath: C"), "A/B");
    job.display_path = "Cartella Radice / Film / 2020 / a.mkv";
    job.destination_display_path = job.display_path;
    EXPECT_EQ(review_path_value(job, ""), "Film/2020");
    job.relative_folder_path = "Serie/S1";
    EXPECT_EQ(review_path_value(job, ""), "Serie/S1");
    job.caption_path = "Film/Serie/S1";
    EXPECT_EQ(review_path_value(job, ""), "Film/Serie/S1");
}

// ---- collection ----

constexpr char kRoot[] = "0000000000";
constexpr char kMedia[] = "1000000001";
constexpr char kFilm[] = "1000000002";
constexpr char k2020[] = "1000000003";

class SendCollect : public FmDb
{
protected:
    void SetUp() override
    {
        FmDb::SetUp();
        folder(kMedia, kRoot, std::string("Media"));
        folder(kFilm, kMedia, std::string("Film"));
        folder(k2020, kFilm, std::string("2020"));
    }

    static std::vector<std::string> names_and_paths(const SendCollection& got)
    {
        std::vector<std::string> out;
        for (const auto& job : got.jobs)
            out.push_back(job.relative_folder_path + "|" + job.file_name);
        return out;
    }
};

TEST_F(SendCollect, FoldersGiveRelativePathsAndEachMessageOnce)
{
    file(FileSpec{"1", k2020, std::string("f1.mkv"), 5, std::string("2024"), std::string(".mkv"), "active",
                  std::string("Path: Media/Film/2020")});
    file("2", kFilm, "f2.mkv");
    file("3", kFilm, "Big.mkv.001");
    file("4", kFilm, "Big.mkv.002");
    file("5", kFilm, "Big.mkv.003");
    file(FileSpec{"6", kFilm, std::string("old.mkv"), 1, std::string("2024"), {}, "deleted"});
    const std::string group = "qvmulti:" + storage::encode_token(kFilm, "Big.mkv");
    const auto got = collect_send_jobs(index(),
                                       {{"folder", kFilm, "", "Film"},
                                        {"file", "1", "-1001", "f1.mkv"},
                                        {"file", group, "qvmulti", "Big.mkv"},
                                        {"file", "4", "-1001", "Big.mkv.002"}});
    ASSERT_TRUE(got.error.empty()) << got.error;
    EXPECT_EQ(names_and_paths(got),
              (std::vector<std::string>{"Film|Big.mkv.001", "Film|Big.mkv.002", "Film|Big.mkv.003", "Film|f2.mkv",
                                        "Film/2020|f1.mkv"}));
    const SendJob& f1 = got.jobs.back();
    EXPECT_EQ(f1.folder_path, "Cartella Radice / Media / Film / 2020");
    EXPECT_EQ(f1.caption_path, "Media/Film/2020");
    EXPECT_EQ(f1.display_path, "Cartella Radice / Media / Film / 2020 / f1.mkv");
    EXPECT_EQ(f1.source_caption, "Path: Media/Film/2020");
    EXPECT_EQ(f1.peso, 5);
    EXPECT_TRUE(got.uncollected.empty());

    // A group picked beside one of its parts, and the root: every part once, full paths from the root.
    const auto alone = collect_send_jobs(index(), {{"file", group, "qvmulti", "Big.mkv"}, {"file", "5", "-1001", ""}});
    EXPECT_EQ(names_and_paths(alone), (std::vector<std::string>{"|Big.mkv.001", "|Big.mkv.002", "|Big.mkv.003"}));
    const auto root = collect_send_jobs(index(), {{"folder", kRoot, "", ""}});
    EXPECT_EQ(root.jobs.size(), 5U);
    EXPECT_EQ(root.jobs.back().relative_folder_path, "Media/Film/2020");
}

TEST_F(SendCollect, AGroupThatCannotBeExpandedIsNamedAsMissing)
{
    file("2", kFilm, "f2.mkv");
    const auto got = collect_send_jobs(index(),
                                       {{"file", "qvmulti:" + storage::encode_token(kFilm, "Gone.mkv"), "qvmulti", "Gone.mkv"},
                                        {"file", "qvmulti:not-a-token", "qvmulti", "Bad.mkv"},
                                        {"file", "2", "-1001", "f2.mkv"}});
    EXPECT_EQ(names_and_paths(got), std::vector<std::string>{"|f2.mkv"});
    EXPECT_EQ(got.uncollected, (std::vector<std::string>{"Gone.mkv", "Bad.mkv"}));
}

TEST_F(SendCollect, ACancelDuringTheLastFolderGivesNoJobs)
{
    file("2", kFilm, "f2.mkv");
    StopSource stop;
    SendCollectSink sink;
    std::vector<std::string> steps;
    sink.progress = [&](int, const std::string& text) {
        steps.push_back(text);
        if (text == "Raccolta 2/2…")
            stop.request_stop();
    };
    const auto got = collect_send_jobs(index(), {{"file", "2", "-1001", ""}, {"folder", kFilm, "", ""}}, stop.token(), sink);
    EXPECT_TRUE(got.canceled);
    EXPECT_TRUE(got.jobs.empty());
    EXPECT_EQ(steps.back(), "Raccolta 2/2…");
}

TEST_F(SendCollect, UnderEncryptionTheJobsCarryPlainIdsBesideTheStoredOnes)
{
    const auto keys = fresh_keys();
    m_index.keys = keys;
    FileSpec stored{keys.cipher->encrypt("77").value(), kFilm, std::string("secret.mkv"), 3};
    stored.channel_id = keys.cipher->encrypt("-1005").value();
    file(stored);
    const auto got = collect_send_jobs(index(), {{"folder", kFilm, "", ""}});
    ASSERT_EQ(got.jobs.size(), 1U);
    EXPECT_EQ(got.jobs[0].src_message_id, "77");
    EXPECT_EQ(got.jobs[0].src_channel_id, "-1005");
    EXPECT_EQ(got.jobs[0].stored_message_id, stored.message_id);
    EXPECT_EQ(got.jobs[0].stored_channel_id, stored.channel_id);
}

TEST_F(SendCollect, ABrokenIndexIsAnErrorWithNoJobs)
{
    db().exec("DROP TABLE files");
    const auto got = collect_send_jobs(index(), {{"folder", kFilm, "", ""}});
    EXPECT_FALSE(got.error.empty());
    EXPECT_TRUE(got.jobs.empty());
    EXPECT_FALSE(got.canceled);
}

TEST(SendReview, ItemsGetOriginAndDestinationBelowTheBase)
{
    SendJob folder_file;
    folder_file.src_channel_id = "-1001001";
    folder_file.file_name = "e1.mkv";
    folder_file.relative_folder_path = "Serie/S1";
    folder_file.display_path = "Cartella Radice / X / Serie / S1 / e1.mkv";
    SendJob alone = folder_file;
    alone.src_channel_id = "1001";
    alone.relative_folder_path.clear();
    int asked = 0;
    const auto title = [&](const std::string& bare) {
        ++asked;
        return bare == "1001" ? std::string("Src") : std::string();
    };
    const auto items = prepare_review_items({folder_file, alone}, std::string("/Film/"), title);
    EXPECT_EQ(asked, 1) << "once per bare channel id";
    EXPECT_EQ(items[0].copy_from, "-1001001 (Src)");
    EXPECT_EQ(items[0].caption_path, "Film/Serie/S1");
    EXPECT_EQ(items[0].destination_display_path, "Cartella Radice / Film / Serie / S1 / e1.mkv");
    EXPECT_EQ(items[1].caption_path, "Film");
    const auto unregistered = prepare_review_items({folder_file}, std::nullopt, title);
    EXPECT_EQ(unregistered[0].caption_path, "");
    EXPECT_EQ(unregistered[0].destination_display_path, folder_file.display_path);
    EXPECT_EQ(prepare_review_items({folder_file}, std::string("root"), title)[0].destination_display_path,
              "Cartella Radice / Serie / S1 / e1.mkv");
}

} // namespace
} // namespace qv::file_manager::test
