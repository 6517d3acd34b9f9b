/*
 * Resolves a media item id to the JSON record that should be played, using item rows in the media
 * database and file rows in the index. A reference to one part of a complete split upload comes
 * back as a single virtual file, a series or album as a child that has a file, and an item unknown
 * to the index with its own stored reference. When nothing can be played the result is an empty
 * record, not an error. The last test checks the rules for stream references and normalised fields
 * on plain JSON, without a database.
 */
#include <gmock/gmock.h>

#include "base/crypto/fernet.h"
#include "media/inspector/playable.h"
#include "storage/index/row_lookup.h"
#include "unit/media/inspector/inspector_fixture.h"

namespace qv::media::inspector::test {
namespace {

namespace ix = storage::index;

class PlayableFile : public InspectorFixture
{
protected:
    /// A files row of the index; ids are stored through `keys` (plain when off).
    void index_file(const std::string& message,
                    const std::string& channel,
                    const std::string& name,
                    int size,
                    const std::string& status = "active",
                    const ix::IdentifierKeys& keys = ix::IdentifierKeys::off())
    {
        // Opened without the create flag, so the index file and its files table must exist
        // already; a missing file throws here.
        SQLite::Database db(m_index.string(), SQLite::OPEN_READWRITE);
        // Every row gets the same parent id, which makes the parts of an upload siblings in one
        // folder. That id returns as filemanager_parent_id.
        SQLite::Statement insert(
            db,
            "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, ext, "
            "status) VALUES (?, ?, ?, ?, '0000000007', 'file', '', ?)");
        insert.bind(1, ix::store_identifier(keys, message).value());
        insert.bind(2, ix::store_identifier(keys, channel).value());
        insert.bind(3, size);
        insert.bind(4, name);
        insert.bind(5, status);
        insert.exec();
        // The hashes are filled in after the insert so that they cover the new row. The ASSERT
        // leaves only this helper, not the test that called it.
        if (keys.on()) {
            ASSERT_TRUE(ix::ensure_lookup_hashes(db, keys).ok());
        }
    }

    /// The three parts of Heat in the index and a film item whose reference is part 2.
    std::int64_t heat(const std::string& part1_status = "active",
                      const ix::IdentifierKeys& keys = ix::IdentifierKeys::off())
    {
        // The sizes differ so that a total is easy to tell from a single part: 100 + 200 + 50 =
        // 350. Only the first part's status can be varied.
        index_file("11", "-1001", "Heat (1995).mkv.001", 100, part1_status, keys);
        index_file("12", "-1001", "Heat (1995).mkv.002", 200, "active", keys);
        index_file("13", "-1001", "Heat (1995).mkv.003", 50, "active", keys);
        const auto lib = library("Film");
        const auto id =
            item(lib, "movie", "Heat", ", file_name, original_filename", ", 'Heat (1995).mkv.002', ''");
        // The item points at the middle part, so the group has to be found from a part other than
        // the first.
        sql("UPDATE media_items SET file_channel_id = '-1001', file_message_id = '12' WHERE id = " +
            std::to_string(id));
        return id;
    }

    // A lookup error fails the test here and yields an empty record, so an expected empty result
    // cannot hide an error.
    Record play(std::int64_t id)
    {
        auto found = m_repo.playable_file_for_item(id);
        EXPECT_TRUE(found.ok());
        return found.ok() ? std::move(found).value() : Record();
    }
};

TEST_F(PlayableFile, APartOfACompleteUploadPlaysAsTheGroup)
{
    const auto record = play(heat());
    EXPECT_EQ(record["file_channel_id"], "qvmulti");
    // Only the prefix is compared, which leaves the rest of the group's token open.
    EXPECT_TRUE(record["file_message_id"].get<std::string>().starts_with("qvmulti:"));
    EXPECT_EQ(record["file_name"], "Heat (1995).mkv");
    EXPECT_EQ(record["size"], 350);
    EXPECT_EQ(record["filemanager_virtual"], true);
    EXPECT_EQ(record["filemanager_parent_id"], "0000000007");
    EXPECT_EQ(record["title"], "Heat");
}

TEST_F(PlayableFile, AnIncompleteGroupLeavesThePartAPlainFile)
{
    // With part 1 in the trash only 12 and 13 are active. The record then describes part 12 alone,
    // with its own size of 200 instead of a total.
    const auto record = play(heat("trash"));
    EXPECT_EQ(record["file_channel_id"], "-1001");
    EXPECT_EQ(record["file_message_id"], "12");
    EXPECT_EQ(record["size"], 200);
    EXPECT_FALSE(record.contains("filemanager_virtual"));
}

TEST_F(PlayableFile, WithIdentifierEncryptionTheKeyedLookupFindsTheGroup)
{
    const auto key = crypto::Fernet::generate_key();
    ASSERT_TRUE(key.ok());
    const auto keys = ix::IdentifierKeys::from_key(key.value());
    ASSERT_TRUE(keys.ok());
    const auto id = heat("active", keys.value());
    // Reading the encrypted rows takes a repository built with the same keys. The fixture's
    // m_repo, which play() uses, serves below as the reader without keys.
    const InspectorRepository repo(m_media, m_index, keys.value());
    const auto record = repo.playable_file_for_item(id);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ((*record)["file_channel_id"], "qvmulti");
    EXPECT_EQ((*record)["size"], 350);
    // Without the keys the tokens name nothing: the item's own reference stays.
    const auto unkeyed = play(id);
    EXPECT_EQ(unkeyed["file_message_id"], "12");
    // The size comes from the index row, so its absence shows that no row was matched.
    EXPECT_FALSE(unkeyed.contains("size"));
}

TEST_F(PlayableFile, AnotherStoredFormOfTheChannelIdIsFound)
{
    // The index holds the bare channel id 777 while the item says -100777. Both forms name the
    // same channel, and the record takes the form found in the index.
    index_file("21", "777", "Solo.mkv", 42);
    const auto lib = library("Film");
    const auto id = item(lib, "movie", "Solo");
    sql("UPDATE media_items SET file_channel_id = '-100777', file_message_id = '21' WHERE id = " +
        std::to_string(id));
    const auto record = play(id);
    EXPECT_EQ(record["size"], 42);
    EXPECT_EQ(record["file_channel_id"], "777");
}

TEST_F(PlayableFile, SeriesAndAlbumsPlayTheirFirstChildWithAFile)
{
    const auto lib = library("Serie", "series");
    const auto series = item(lib, "series", "Show", ", series_key", ", 'show|'");
    // A message id starting with "series:" is no stream reference, so the lookup moves on to the
    // episodes that share the series_key.
    sql("UPDATE media_items SET file_channel_id = 'qvmulti', file_message_id = 'series:0123456789abcdef01' "
        "WHERE id "
        "= " +
        std::to_string(series));
    item(lib, "episode", "S01E01", ", series_key, season_number, episode_number", ", 'show|', 1, 1");
    // Added after S01E01 and without a season number, yet expected first: episode order decides,
    // not insertion order, and a NULL season sorts before season 1.
    const auto special =
        item(lib, "episode", "S00E02", ", series_key, season_number, episode_number", ", 'show|', NULL, 2");
    EXPECT_EQ(play(series)["id"], special);

    // S01E01 belongs to this season, but a season item is not resolved to its episodes and gives
    // an empty record.
    const auto season = item(lib, "season", "Season 1", ", series_key, season_number", ", 'show|', 1");
    sql("UPDATE media_items SET file_channel_id = 'qvmulti', file_message_id = 'season:0123456789abcdef02' "
        "WHERE id "
        "= " +
        std::to_string(season));
    EXPECT_TRUE(play(season).empty());

    const auto music = library("Musica", "music");
    const auto album = item(music, "album", "Album");
    sql("UPDATE media_items SET file_channel_id = 'qvmulti', file_message_id = 'album:0123456789abcdef03' "
        "WHERE id = " +
        std::to_string(album));
    // Tracks are tied to their album through parent_id, not through a series_key.
    const auto first = item(music, "track", "One", ", parent_id", ", " + std::to_string(album));
    item(music, "track", "Two", ", parent_id", ", " + std::to_string(album));
    EXPECT_EQ(play(album)["id"], first);

    const auto empty_album = item(music, "album", "Empty");
    sql("UPDATE media_items SET file_channel_id = 'qvmulti', file_message_id = 'album:0123456789abcdef04' "
        "WHERE id = " +
        std::to_string(empty_album));
    const auto silent = item(music, "track", "No file", ", parent_id", ", " + std::to_string(empty_album));
    // item() gives a new row a file reference by default, so it has to be blanked for the album to
    // have no playable track.
    sql("UPDATE media_items SET file_message_id = '' WHERE id = " + std::to_string(silent));
    EXPECT_TRUE(play(empty_album).empty());
}

TEST_F(PlayableFile, ItemsOutsideTheIndexKeepTheirOwnReference)
{
    const auto lib = library("Film");
    // An item that already carries a group reference is returned as stored, although the index has
    // no row for it.
    const auto virtual_file = item(lib, "movie", "Group");
    sql("UPDATE media_items SET file_channel_id = 'qvmulti', file_message_id = 'qvmulti:abc', file_name = "
        "'G.mkv' "
        "WHERE id = " +
        std::to_string(virtual_file));
    const auto grouped = play(virtual_file);
    EXPECT_EQ(grouped["file_message_id"], "qvmulti:abc");
    EXPECT_EQ(grouped["file_name"], "G.mkv");

    // The index knows nothing of this item, so the name comes from original_filename, which is
    // preferred to the part name in file_name.
    const auto missing =
        item(lib, "movie", "Film", ", file_name, original_filename", ", 'Film.mkv.001', 'Film.mkv'");
    const auto record = play(missing);
    EXPECT_EQ(record["file_name"], "Film.mkv");
    EXPECT_FALSE(record.contains("size"));
    EXPECT_EQ(record["file_channel_id"], "-1001");

    // Zero and an unknown id are both answered with a successful, empty record.
    EXPECT_TRUE(play(0).empty());
    EXPECT_TRUE(play(424242).empty());
}

TEST_F(PlayableFile, APartListGivesTheFirstPart)
{
    index_file("31", "-1002", "Doc.mkv", 10);
    const auto lib = library("Film");
    const auto id = item(lib, "movie", "Doc", ", file_name", ", ''");
    sql("UPDATE media_items SET file_channel_id = '', file_message_id = '' WHERE id = " + std::to_string(id));
    // Part 2 is added before part 1, so the expected answer depends on the part number and not on
    // insertion order. The item's own name is blank, so the name and size come from the index row
    // of message 31.
    part(id, 2, "-1002", "32");
    part(id, 1, "-1002", "31");
    const auto record = play(id);
    EXPECT_EQ(record["file_message_id"], "31");
    EXPECT_EQ(record["size"], 10);
    EXPECT_EQ(record["file_name"], "Doc.mkv");
}

TEST(PlayableRules, StreamReferences)
{
    // Both ids must be non-blank after trimming. The channel "qvmulti" counts only with a
    // "qvmulti:" message, and messages starting with "series:", "album:" or "collection:" are
    // refused even in an ordinary channel.
    const struct
    {
        const char* channel;
        const char* message;
        bool streamable;
    } cases[] = {
        {"", "1", false},
        {"-1001", " ", false},
        {" qvmulti ", "qvmulti:tok", true},
        {"qvmulti", "series:abc", false},
        {"-1001", "album:x", false},
        {"-1001", "collection:x", false},
        {"-1001", "15", true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + "/" + c.message);
        EXPECT_EQ(has_real_stream_ref({{"file_channel_id", c.channel}, {"file_message_id", c.message}}),
                  c.streamable);
    }
    // Null becomes empty text, the number 5 becomes "5", and an extension missing from the name is
    // appended, so "a" with "mkv" gives "a.mkv".
    const auto normal = normalize_playable(
        {{"file_channel_id", nullptr}, {"file_message_id", 5}, {"file_name", "a"}, {"ext", "mkv"}});
    EXPECT_EQ(normal["file_channel_id"], "");
    EXPECT_EQ(normal["file_message_id"], "5");
    EXPECT_EQ(normal["file_name"], "a.mkv");
}

} // namespace
} // namespace qv::media::inspector::test
