/*
 * Tests the copies of small files kept inside the index: which captions and extensions ask for
 * one, how its name is cleaned, how large it may be, and how the stored bytes are counted. The
 * first tests run on plain functions with tables of inputs. The later ones use an index database
 * and change its rows both through the library and with direct SQL, then compare the running
 * totals after each step.
 */
#include <fstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/index/save_on_db_files.h"
#include "unit/storage/index/index_test_db.h"

namespace qv::storage::index {
namespace {

TEST(SaveOnDb, CaptionMarker)
{
    struct Case
    {
        const char* caption;
        bool marked;
    };

    // The marker has to fill a line of its own. Case and blanks around the name, colon and value
    // do not matter, but the colon is required and text in front of the name disables it.
    const Case cases[] = {
        {"FileName: a.jpg\n  saveondb \t:  TRUE  \nPath: x", true},
        {"SaveOnDb: true\r\nPath: x", true},
        {"SaveOnDb: false", false},
        {"note SaveOnDb: true here", false},
        {"SaveOnDb true", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(caption_has_save_on_db(c.caption), c.marked);
    }
    EXPECT_EQ(ensure_save_on_db_caption(""), "SaveOnDb: true");
    // Line endings of all three kinds become \n and blanks at the end are removed before the
    // marker is added on a new line. A marker already present keeps its spelling and is not
    // doubled. With false, only the cleaning is done.
    EXPECT_EQ(ensure_save_on_db_caption("a\r\nb\rc  \n"), "a\nb\nc\nSaveOnDb: true");
    EXPECT_EQ(ensure_save_on_db_caption("x\r\nSAVEONDB : True\n\n"), "x\nSAVEONDB : True");
    EXPECT_EQ(ensure_save_on_db_caption("x\r\n", false), "x");
}

TEST(SaveOnDb, ExtensionsAndNames)
{
    // Commas, semicolons and blanks separate; the leading dot and capitals are dropped. The second
    // jpg is a duplicate, and the first position is kept.
    EXPECT_EQ(normalize_extensions(".JPG, png;;nfo  .jpg"), (std::vector<std::string>{"jpg", "png", "nfo"}));
    // An underscore in front, 26 characters or an inner dot each disqualify an entry, which is
    // dropped without an error.
    EXPECT_EQ(normalize_extensions(std::vector<std::string>{"_x", std::string(26, 'a'), "mp4", "tar.gz"}),
              (std::vector<std::string>{"mp4"}));

    struct Case
    {
        const char* name;
        const char* ext;
        bool matches;
    };

    // The empty list passed below falls back to the built-in extensions. A given extension wins
    // over the one in the name, as x.bin with .NFO shows, and a name that is only ".nfo" has no
    // extension.
    const Case cases[] = {
        {"poster.JPG", "", true},
        {"movie.mkv", "", false},
        {".nfo", "", false},
        {"x.bin", ".NFO", true},
        {"a.b.json", "", true},
        {"noext", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_matches_extensions(c.name, c.ext, {}), c.matches);
    }
    EXPECT_EQ(safe_saved_filename("../x/\"a:b\".jpg"), "_a_b_.jpg");
    EXPECT_EQ(safe_saved_filename(""), "file.bin");
    EXPECT_EQ(safe_saved_filename("C:\\dir\\ . poster.png. "), "poster.png");
    EXPECT_EQ(safe_saved_filename(std::string(300, 'n')).size(), 180u);
}

TEST(SaveOnDb, SizeLimitFromEnvironment)
{
    struct Case
    {
        const char* value;
        std::int64_t limit;
    };

    // Numbers are held between 1048576 (1 MiB) and 1073741824 (1 GiB): 10 is raised and 5000000000
    // is lowered. An unset or non-numeric value gives 134217728 (128 MiB).
    const Case cases[] = {
        {nullptr, 134217728},
        {"10", 1048576},
        {"5000000000", 1073741824},
        {"abc", 134217728},
        {" 2097152 ", 2097152},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // The limit differs from one pass to the next, so it has to be read from the environment
        // at each call and not kept from the first.
        qv::test::ScopedEnv env("QUIVERLY_SAVE_ON_DB_MAX_BYTES", c.value);
        EXPECT_EQ(max_blob_size(), c.limit);
    }
}

using SaveOnDbStore = index_test::IndexDbFixture;

SavedBlobStats stats_of(SQLite::Database& db)
{
    const auto stats = saved_blob_storage_stats(db);
    EXPECT_TRUE(stats.ok()) << stats.error().message;
    return stats.ok() ? stats.value() : SavedBlobStats{};
}

TEST_F(SaveOnDbStore, RunningTotalStaysExact)
{
    folder("A", "0000000000");
    file("1", "A", 10);
    file("2", "A", 10);
    file("3", "A", 10);
    // A copy that existed before the statistics did.
    ASSERT_TRUE(register_saved_bytes(db(), "-1001", "1", "p.jpg", "abcd").ok());
    // First statistics call in this test, made after a copy was stored: the 4 bytes of "abcd" have
    // to be counted all the same.
    EXPECT_EQ(stats_of(db()).total_bytes, 4);

    const auto empty = register_saved_bytes(db(), "-1001", "2", "e.nfo", "");
    ASSERT_TRUE(empty.ok());
    ASSERT_TRUE(empty.value().has_value());
    EXPECT_EQ(empty.value()->bytes_stored, 0);
    auto stats = stats_of(db());
    EXPECT_EQ(stats.total_bytes, 4);
    EXPECT_EQ(stats.files, 2) << "an empty copy counts as a file";

    const auto none = register_saved_bytes(db(), "-1001", "404", "x.jpg", "zzz");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value()) << "no row matched: nothing stored";

    // Plain SQL with no library call before the check, so the size row must follow the renamed
    // message without help.
    db().exec("UPDATE files SET message_id = '9' WHERE message_id = '1'");
    EXPECT_EQ(
        db().execAndGet("SELECT blob_bytes FROM quiverly_saved_blob_sizes WHERE message_id = '9'").getInt(),
        4);
    // REPLACE drops the old row together with its copy and inserts one without. The total falls
    // from 4 to 0, and only the empty copy of message 2 is left in the count.
    db().exec("INSERT OR REPLACE INTO files (message_id, channel_id, parent_id) VALUES ('9', '-1001', 'A')");
    stats = stats_of(db());
    EXPECT_EQ(stats.total_bytes, 0);
    EXPECT_EQ(stats.files, 1);
    db().exec("DELETE FROM files WHERE message_id = '2'");
    stats = stats_of(db());
    EXPECT_EQ(stats.files, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM quiverly_saved_blob_sizes"), 0) << "cleared rows are removed";

    qv::test::ScopedEnv limit("QUIVERLY_SAVE_ON_DB_MAX_BYTES", "1048576");
    // One byte over the limit of 1048576. It is refused before anything is stored, so the row of
    // message 3 stays without a copy.
    const auto big = register_saved_bytes(db(), "-1001", "3", "big.json", std::string(1048577, 'b'));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message, "Blob troppo grande per SaveOnDb (1048577 byte, limite 1048576 byte)");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE saved_blob IS NOT NULL"), 0);
}

TEST_F(SaveOnDbStore, SavedFileFromDisk)
{
    folder("A", "0000000000");
    file("1", "A", 10);
    const auto source = m_root / "poster.jpg";
    std::ofstream(source, std::ios::binary) << "jpegbytes";
    const auto saved = register_saved_file(db(), "-1001", "1", source, "dir/poster.jpg");
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    ASSERT_TRUE(saved.value().has_value());
    EXPECT_EQ(saved.value()->file_name, "poster.jpg");
    // The three columns are joined: flag 1, size 9 for "jpegbytes", then the name without its
    // directory.
    EXPECT_EQ(
        db().execAndGet("SELECT save_on_db || saved_size || saved_filename FROM files WHERE message_id = '1'")
            .getString(),
        "19poster.jpg");
    const auto missing = register_saved_file(db(), "-1001", "1", m_root / "nope.jpg", "nope.jpg");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);

    FileRow row;
    row.message_id = "5";
    row.channel_id = "-1001";
    row.file_name = "cover.PNG";
    // The upsert derives two columns by itself: the extension in lower case from the file name,
    // and the flag from the caption marker.
    row.caption = "FileName: cover.PNG\nSaveOnDb: TRUE";
    ASSERT_TRUE(detail::upsert_file_row(db(), row).ok());
    EXPECT_EQ(db().execAndGet("SELECT ext || save_on_db FROM files WHERE message_id = '5'").getString(),
              ".png1");
}

} // namespace
} // namespace qv::storage::index
