// Content descriptors over a small drive (index, bot tree, media library), and the streaming server's
// statistics recorded through the bot database.

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "bot/library/descriptors.h"
#include "bot/library/stream_event_sink.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/bot_index_reads.h"
#include "storage/media/media_db.h"
#include "streaming/stats/stream_stats.h"
#include "streaming/tokens/stream_identity.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::bot {
namespace {

using storage::bot::test_support::BotIndexTest;

// One small drive described in three stores: the file index, the bot's folder tree and the media
// library. They are tied together by ids alone, so folder 'fm' and message 201 mean the same film
// in index and library. A change to an id has to be made in each store that uses it.
class ContentDescriptors : public BotIndexTest
{
protected:
    ContentDescriptors()
    {
        // The tables have to exist before the bot rows below are inserted.
        EXPECT_TRUE(storage::bot::create_tables().ok());
        // The drive: a series root with Lost/Season 1 and three episodes, a film root with one film in its
        // own folder, and an unmonitored folder with a document and a two-part file.
        folder("root", "", "Serie TV");
        folder("show", "root", "Lost");
        folder("s1", "show", "Season 1");
        // Message id, name and size all follow n: n = 2 gives message 102, Lost.S01E02.mkv, 1002
        // bytes.
        for (int n = 1; n <= 3; ++n)
            file(std::to_string(100 + n), "s1", "Lost.S01E0" + std::to_string(n) + ".mkv", 1000 + n);
        folder("films", "", "Film");
        folder("fm", "films", "Matrix (1999)");
        file("201", "fm", "Matrix.1999.mkv", 5000);
        folder("docs", "", "Documenti");
        file("301", "docs", "notes.pdf", 12);
        // The endings .001 and .002 make these two rows one multi-part file when the folder is
        // grouped.
        file("401", "docs", "big.mkv.001", 100);
        file("402", "docs", "big.mkv.002", 50);
        // 'root' and 'films' exist in the index as well, while 'botvirt_kids' is a folder of the
        // bot's tree alone. It covers descriptors that cannot come from the index.
        bot_sql("INSERT INTO folders (id, name, alias, media_type, bot_parent_id, bot_node_type) VALUES "
                "('root', 'Serie TV', 'Serie', 'series', '', 'monitored'), "
                "('films', 'Film', '', 'movie', '', 'monitored'), "
                "('botvirt_kids', 'Bambini', '', '', '', 'virtual')");
        m_media = std::make_unique<storage::media::MediaDb>();
        EXPECT_TRUE(m_media->init_media_db().ok());
        // The libraries point at the index folders 'root' and 'films'. 'docs' belongs to neither,
        // so its files have no media row.
        media_sql(
            "INSERT INTO media_libraries (id, name, type, root_folder_id, created_at, updated_at) VALUES "
            "(1, 'Serie', 'series', 'root', 't', 't'), (2, 'Film', 'movie', 'films', 't', 't')");
        // The items form a chain by parent id: series 10, season 11, then the episodes. The shared
        // series_key runs through all of them.
        media_sql("INSERT INTO media_items (id, library_id, type, title, folder_id, series_key, created_at, "
                  "updated_at) VALUES (10, 1, 'series', 'Lost', 'show', 'lost-2004', 't', 't')");
        media_sql(
            "INSERT INTO media_items (id, library_id, type, title, parent_id, folder_id, season_number, "
            "series_key, created_at, updated_at) VALUES (11, 1, 'season', 'Stagione 1', 10, 's1', 1, "
            "'lost-2004', 't', 't')");
        // Item ids start after the season: n = 2 gives item 13, which points at message 102 and is
        // episode 2.
        for (int n = 1; n <= 3; ++n)
            media_sql(
                "INSERT INTO media_items (id, library_id, type, title, parent_id, folder_id, "
                "file_channel_id, file_message_id, season_number, episode_number, series_key, created_at, "
                "updated_at) VALUES (" +
                std::to_string(11 + n) + ", 1, 'episode', 'Episode " + std::to_string(n) +
                "', 11, 's1', '-1001', '" + std::to_string(100 + n) + "', 1, " + std::to_string(n) +
                ", 'lost-2004', 't', 't')");
        media_sql(
            "INSERT INTO media_items (id, library_id, type, title, year, folder_id, file_channel_id, "
            "file_message_id, created_at, updated_at) VALUES (20, 2, 'movie', 'The Matrix', 1999, 'fm', "
            "'-1001', '201', 't', 't')");
        // The film alone gets an overview, an external id and a poster, so these fields can be
        // looked for in its descriptor and missed when the library cannot be read.
        media_sql("INSERT INTO media_metadata (item_id, provider, overview, created_at, updated_at) VALUES "
                  "(20, 'tmdb', 'Neo wakes up.', 't', 't')");
        media_sql("INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES (20, "
                  "'tmdb', '603', 't')");
        media_sql("INSERT INTO media_images (item_id, type, local_path, created_at, updated_at) VALUES (20, "
                  "'poster', '/posters/603.jpg', 't', 't')");
    }

    void bot_sql(const std::string& sql)
    {
        auto db = open_db(storage::bot::get_db_path());
        db->exec(sql);
    }

    void media_sql(const std::string& sql)
    {
        auto db = m_media->connect_media_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    // Groups the rows of 'docs' to learn the virtual id of big.mkv, which cannot be written down
    // as a constant. The result is empty when there is no group, and the caller has to check for
    // that.
    std::string multipart_id()
    {
        const auto rows = storage::index::active_file_rows(index_db(), "docs");
        const auto grouped = storage::group_rows(rows, "docs");
        // A function that returns a value cannot use ASSERT, hence EXPECT here and the guard in
        // the return.
        EXPECT_EQ(grouped.groups.size(), 1U);
        return grouped.groups.empty() ? std::string() : grouped.groups[0].virtual_message_id();
    }

    /// The descriptor without the media row, whose columns follow the media schema, not this layer.
    static Descriptor without_media_row(Descriptor d)
    {
        // The row is replaced by its id, so the golden file still pins which item was linked. The
        // key is tested first because operator[] would add a missing one as null.
        if (d.contains("media"))
            d["media"] = d["media"].value("id", 0);
        return d;
    }

    std::unique_ptr<storage::media::MediaDb> m_media;
};

TEST_F(ContentDescriptors, GoldenDescriptors)
{
    // ordered_json keeps the keys in the order they were written, and its comparison respects that
    // order, so moving a key in a descriptor changes the result of this test.
    const auto golden = nlohmann::ordered_json::parse(
        qv::test::read_text_file(qv::test::test_data_path("bot/descriptors.json")));
    const std::string multi = multipart_id();
    // Has to stop the test: searching for an empty id below would match at position 0 forever.
    ASSERT_FALSE(multi.empty());
    nlohmann::ordered_json got;
    got["plain_file"] = describe_file("301", "-1001");
    got["multipart_file"] = describe_file(multi, "QVMULTI");
    // Uses channel "1" where the film uses "-1001". Both are the same channel once the -100 prefix
    // is stripped.
    got["episode"] = without_media_row(describe_file("102", "1"));
    got["film"] = without_media_row(describe_file("201", "-1001"));
    got["index_folder"] = without_media_row(describe_folder("show"));
    got["bot_virtual_folder"] = describe_folder("botvirt_kids");
    got["media_item_film"] = without_media_row(describe_media_item(20));
    // The multi-part token depends on the run's settings; the golden file names it as <multi>.
    std::string text = got.dump(2);
    // Starts again from the front after each replacement and ends because the placeholder does not
    // contain the id.
    for (auto at = text.find(multi); at != std::string::npos; at = text.find(multi))
        text.replace(at, multi.size(), "<multi>");
    // The variable counts as set whatever its value. The golden file was read before this point,
    // so a run that rewrites it still compares with the old content and may fail once.
    if (std::getenv("QV_WRITE_GOLDEN") != nullptr)
        std::ofstream(qv::test::test_data_path("bot/descriptors.json")) << text << "\n";
    EXPECT_EQ(nlohmann::ordered_json::parse(text), golden) << text;
}

TEST_F(ContentDescriptors, EpisodeNavigationOfTheMiddleEpisode)
{
    // Index is counted from 0, so the second of three episodes has index 1, while its
    // episode_number is 2.
    const auto nav = episode_navigation(describe_file("102", "-1001"));
    EXPECT_EQ(nav["total"], 3);
    EXPECT_EQ(nav["index"], 1);
    EXPECT_EQ(nav["previous"]["message_id"], "101");
    EXPECT_EQ(nav["next"]["message_id"], "103");
    EXPECT_EQ(nav["current"]["episode_number"], 2);
    const auto film = episode_navigation(describe_file("201", "-1001"));
    // The result is const, and operator[] on a const object needs the key to exist. The film's
    // missing neighbours are therefore stored as null, not left out.
    EXPECT_TRUE(film["previous"].is_null());
    EXPECT_TRUE(film["next"].is_null());
}

TEST_F(ContentDescriptors, NormalizeChannelId)
{
    // The -100 prefix is removed when digits follow it, then leading zeros go: "-100007" becomes
    // "007" and then "7". A bare "-100" and a short "-12" stay as they are, and "0" is not
    // emptied. Words are trimmed and put in lower case; null gives an empty string.
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {"", ""},
        {nullptr, ""},
        {"QvMulti", "qvmulti"},
        {"-1001234", "1234"},
        {"-100007", "7"},
        {"+0042", "42"},
        {"00123", "123"},
        {1234, "1234"},
        {" AbC ", "abc"},
        {"-12", "-12"},
        {"-100", "-100"},
        {"0", "0"},
    };
    // dump() shows the JSON type, so the number 1234 can be told from a string in a failure
    // message.
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_channel_id(in), out) << in.dump();
}

TEST_F(ContentDescriptors, SeriesAndSeasonItemsAreTheirFolders)
{
    // A scan gives series and season items virtual message ids; they name no stored file.
    media_sql("UPDATE media_items SET file_message_id = 'series:abc' WHERE id = 10");
    media_sql("UPDATE media_items SET file_message_id = 'season:def' WHERE id = 11");
    // The target key comes from the folder although the row now has a message id, so the virtual
    // id is not taken for a file.
    const auto series = describe_media_item(10);
    EXPECT_EQ(series["content_type"], "series");
    EXPECT_EQ(series["target_key"], "folder:show");
    EXPECT_EQ(series["series_name"], "Lost");
    EXPECT_EQ(series["root_folder_id"], "root");
    const auto season = describe_media_item(11);
    EXPECT_EQ(season["target_key"], "folder:s1");
    EXPECT_EQ(season["season_number"], 1);
    // The season's own title is 'Stagione 1', so this name has to come from above it: the parent
    // item and its folder are both called Lost.
    EXPECT_EQ(season["series_name"], "Lost");
}

TEST_F(ContentDescriptors, UnknownFilesAndItemsAreEmpty)
{
    EXPECT_TRUE(describe_file("999", "-1001").empty());
    EXPECT_TRUE(describe_file("", "-1001").empty());
    EXPECT_TRUE(describe_folder("nowhere").empty());
    EXPECT_TRUE(describe_folder("botvirt_missing").empty());
    EXPECT_TRUE(describe_media_item(0).empty());
    EXPECT_TRUE(describe_media_item(9999).empty());
    // Three entries in, two out: an entry without an id is skipped, while an unknown id keeps its
    // place as an empty descriptor. An entry may be an array that starts with the id or an object
    // with folder_id.
    const auto folders = describe_folders(nlohmann::json::array(
        {nlohmann::json::array({"show", "x"}), {{"title", "no id"}}, {{"folder_id", "nowhere"}}}));
    ASSERT_EQ(folders.size(), 2U);
    EXPECT_EQ(folders[0]["target_key"], "folder:show");
    EXPECT_TRUE(folders[1].empty());
    // Unlike describe_file, which is empty for message 999 above, the list form describes an
    // unknown file from the given values. The key holds the normalized channel, "-1001" as "1".
    const auto files = describe_files("docs", {{"999", "lost.pdf", "-1001"}});
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0]["target_key"], "file:1:999");
}

TEST_F(ContentDescriptors, AnUnreadableMediaDatabaseGivesPlainDescriptors)
{
    {
        std::ofstream(m_media->file(), std::ios::trunc) << "this is no database";
    }
    std::error_code ec;
    // SQLite's side files have to go too, since they may still hold pages of the old database.
    // Errors land in ec and do not throw.
    for (const char* suffix : {"-wal", "-shm"})
        std::filesystem::remove(m_media->file().string() + suffix, ec);
    // Has to be in place before the first description, whose warning is checked at the end.
    qv::test::LogCapture logs("bot.library");
    const auto d = describe_file("201", "-1001");
    // With a readable library this film has a media row and an overview. Here the type falls back
    // to "file", while name and root folder still come from the index.
    EXPECT_EQ(d["content_type"], "file");
    EXPECT_EQ(d["file_name"], "Matrix.1999.mkv");
    EXPECT_EQ(d["root_folder_id"], "films");
    EXPECT_FALSE(d.contains("overview"));
    EXPECT_TRUE(describe_media_item(20).empty());
    EXPECT_FALSE(logs.messages_at("warning").empty());
}

/// The streaming server's statistics with the real sink over the bot database.
class BotStreamSink : public ContentDescriptors
{
protected:
    // Members are initialised before this body runs, so the test secret is already in the
    // environment when a cached key is dropped.
    BotStreamSink() { streaming::tokens::reset_signing_key_cache(); }

    // Runs before the members are destroyed and clears the key made from the test secret, so it
    // does not outlive the fixture.
    ~BotStreamSink() override { streaming::tokens::reset_signing_key_cache(); }

    // Plays the film of the fixture from one fixed address; tests vary just token and method.
    // Scheduling needs the io_context to run, so the rows can be read once this returns.
    void play(const std::string& token, const std::string& method = "GET")
    {
        const streaming::StatRequest request{method, "192.168.1.20", std::string("VLC/3.0"), token};
        m_stats.schedule_stream_stat(
            m_ioc.get_executor(), request, true, {"-1001", "201", "Matrix.1999.mkv", "fm"});
        run_until_idle(m_ioc, m_clock);
    }

    // Signed with the fake clock's time, the same clock the statistics get, so the real time of
    // the run plays no part.
    std::string signed_token(std::int64_t user)
    {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(m_clock.system_now().time_since_epoch()).count();
        return streaming::tokens::sign_stream_identity(user, "s:1:201", now)->token;
    }

    // Reads one number, from a COUNT as well as from a plain column such as streams.
    long long bot_scalar(const std::string& sql)
    {
        auto db = open_db(storage::bot::get_db_path());
        return count(*db, sql);
    }

    qv::test::ScopedEnv m_secret{"QUIVERLY_STREAM_IDENTITY_SECRET", "sink test secret"};
    FakeClock m_clock;
    boost::asio::io_context m_ioc;
    InlineRunner m_inline;
    // Holds pointers to the runner and the clock, so both are declared before it and destroyed
    // after it.
    streaming::StreamStatistics m_stats{{std::make_shared<BotStreamEventSink>(), &m_inline, &m_clock}};
};

// Two playbacks of the same film by one user raise streams to 2, but the history keeps one row
// with play_count 1. The media key 'movie:fm' is built from the film's folder, not from its
// message id.
TEST_F(BotStreamSink, ASignedPlaybackGivesAStreamRowAndAHistoryRow)
{
    play(signed_token(4242));
    play(signed_token(4242));
    EXPECT_EQ(bot_scalar("SELECT streams FROM bot_stream_user_stats WHERE user_id = 4242"), 2);
    EXPECT_EQ(bot_scalar("SELECT COUNT(*) FROM bot_watch_history WHERE user_id = 4242"), 1);
    EXPECT_EQ(bot_scalar("SELECT play_count FROM bot_watch_history WHERE media_key = 'movie:fm' AND "
                         "last_source = 'http_stream'"),
              1);
}

TEST_F(BotStreamSink, AnAnonymousPlaybackCountsAStreamOnly)
{
    play("");
    // An empty token leads to a negative user id and a name made from the client's address. No
    // history row is written for it.
    EXPECT_EQ(
        bot_scalar("SELECT COUNT(*) FROM bot_stream_user_stats WHERE user_id < 0 AND user_name = 'Stream "
                   "anonimo 192.168.1.20'"),
        1);
    EXPECT_EQ(bot_scalar("SELECT COUNT(*) FROM bot_watch_history"), 0);
}

TEST_F(BotStreamSink, HeadRecordsNothing)
{
    // The token is as valid as in the signed playback above; the method alone differs, so the
    // empty tables are due to HEAD.
    play(signed_token(4242), "HEAD");
    EXPECT_EQ(bot_scalar("SELECT COUNT(*) FROM bot_stream_user_stats"), 0);
    EXPECT_EQ(bot_scalar("SELECT COUNT(*) FROM bot_watch_history"), 0);
}

} // namespace
} // namespace qv::bot
