/*
 * Tests recording plays, keeping favourites and paging through both lists, against a real database
 * file. The fixture creates the tables and users 5 and 6, and builds descriptors for episodes and
 * movies. Plays are recorded at chosen seconds, so the rules on repeats, late events and the
 * history cap do not depend on the clock. The library functions take no handle; the fixture's own
 * connection only prepares users and checks rows with plain SQL.
 */
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot_db_fixture.h"
#include "storage/bot/personal_library.h"

namespace qv::storage::bot {
namespace {

using std::chrono::seconds;

class PersonalLibrary : public test_support::BotDbTest
{
protected:
    // A constructor cannot use ASSERT macros, hence EXPECT_TRUE. The tables must exist before the
    // users are inserted.
    PersonalLibrary()
    {
        EXPECT_TRUE(create_tables().ok());
        m_db = open_db(get_db_path());
        m_db->exec("INSERT INTO users (telegram_id, request_date, status) VALUES (5, 'x', 1), (6, 'x', 1)");
    }

    long long scalar(const std::string& sql) { return count(*m_db, sql); }

    // Episode n is message 100 + n in channel -1001, so episode(1) has the target file:1:101.
    // Episodes with the same series folder share one history entry, 'series:sf' by default.
    static Descriptor episode(int number, const std::string& series_folder = "sf")
    {
        return {{"content_type", "episode"},
                {"message_id", std::to_string(100 + number)},
                {"channel_id", "-1001"},
                {"series_folder_id", series_folder},
                {"series_name", "Show"},
                {"season_number", 1},
                {"episode_number", number},
                {"file_name", "e.mkv"},
                {"is_video", true}};
    }

    // Whether folder equals root decides the media key: a folder of its own identifies the film,
    // while the root folder does not.
    static Descriptor movie(const std::string& message, const std::string& folder, const std::string& root)
    {
        return {{"content_type", "movie"},
                {"message_id", message},
                {"channel_id", "1"},
                {"folder_id", folder},
                {"root_folder_id", root},
                {"title", "Film"},
                {"is_video", true}};
    }

    // Counts from a fixed base, so differences between two plays are exact and the same in each
    // run.
    static pyforms::TimePoint at(int second)
    {
        return pyforms::TimePoint{} + std::chrono::hours(24 * 365 * 56) + seconds(second);
    }

    // Gives the stored history row, or an empty one when the play was not recorded. The source
    // name is overlong on purpose, to show the cut to 32 characters.
    static Row watch(const Descriptor& d, int second, std::int64_t user = 5)
    {
        WatchOptions options;
        options.source = "http_stream_with_a_source_name_longer_than_32";
        options.played_at = at(second);
        auto out = record_watch_descriptor(user, d, options);
        EXPECT_TRUE(out.ok()) << out.error().message;
        return out.value();
    }

    // Stores the reference if needed and gives its token. The same descriptor yields the same
    // token, which the tests use for comparison.
    static std::string token(const Descriptor& d) { return remember_content_ref(d).value()["ref_token"]; }

    std::unique_ptr<sqlite::Database> m_db;
};

TEST_F(PersonalLibrary, RepeatsWithinTheDebounceWriteOnce)
{
    watch(episode(1), 0);
    EXPECT_EQ(watch(episode(1), 30)["play_count"], 1);
    // Second 121 is 91 seconds after the ignored repeat and 121 after the first play, so it counts
    // whichever of them the wait is measured from.
    const auto row = watch(episode(1), 30 + 91);
    EXPECT_EQ(row["play_count"], 2);
    EXPECT_EQ(row["last_source"], "http_stream_with_a_source_name_l");
    EXPECT_EQ(row["media_key"], "series:sf");
    EXPECT_EQ(row["category"], "series");
    EXPECT_EQ(row["title"], "Show");
    // A later play moves the last time but leaves the first one alone.
    EXPECT_EQ(row["first_played_at"], pyforms::iso_seconds(at(0)));
}

TEST_F(PersonalLibrary, TheNextEpisodeMovesTheSeriesEntryAtOnce)
{
    watch(episode(5), 0);
    // Ten seconds would be a repeat for the same episode. A different episode skips the wait,
    // updates the shared series row and points it at the new reference.
    const auto row = watch(episode(6), 10);
    EXPECT_EQ(row["play_count"], 2);
    EXPECT_EQ(row["subtitle"], "S01E06");
    EXPECT_EQ(row["ref_token"], token(episode(6)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_watch_history"), 1);
}

TEST_F(PersonalLibrary, ALateEventNeverMovesAnEntryBack)
{
    watch(episode(2), 100);
    // Episode 1 arrives second but was played at 50, before the stored 100, so the row comes back
    // unchanged and the count stays at 1.
    const auto row = watch(episode(1), 50);
    EXPECT_EQ(row["subtitle"], "S01E02");
    EXPECT_EQ(row["play_count"], 1);
}

TEST_F(PersonalLibrary, MediaKeys)
{
    struct Case
    {
        Descriptor d;
        std::string key;
    };

    // A movie in the root folder is keyed by its message, one in its own folder by that folder. A
    // missing library id leaves its place empty, as in 'series-media::k'. Plain files get an empty
    // key, which keeps them out of the history.
    const std::vector<Case> cases = {
        {movie("1", "root", "root"), "movie:file:1:1"},
        {movie("1", "own", "root"), "movie:own"},
        {{{"content_type", "episode"}, {"series_key", "show-2008"}, {"library_id", 3}},
         "series-media:3:show-2008"},
        {{{"content_type", "episode"}, {"series_key", "k"}}, "series-media::k"},
        {{{"content_type", "episode"}, {"target_key", "file:-1001:2"}}, "file:1:2"},
        {{{"content_type", "file"}, {"target_key", "file:1:2"}}, ""},
    };
    // Keys are taken from normalised descriptors, as the -100 prefix has to be gone first.
    for (const auto& c : cases)
        EXPECT_EQ(watch_media_key(normalize_descriptor_identity(c.d)), c.key) << c.d.dump();
}

TEST_F(PersonalLibrary, NothingIsRecordedWithoutAVideoAKeyOrAUser)
{
    // Each descriptor fails for one reason: it is no video, it has nothing to build a key from, or
    // it is a plain file.
    Descriptor not_video = episode(1);
    not_video["is_video"] = false;
    Descriptor bare = {{"content_type", "episode"}, {"is_video", true}, {"title", "x"}};
    Descriptor plain = {
        {"content_type", "file"}, {"message_id", "1"}, {"channel_id", "1"}, {"is_video", true}};
    for (const auto& d : {not_video, bare, plain})
        EXPECT_TRUE(watch(d, 0).empty()) << d.dump();
    EXPECT_TRUE(watch(episode(1), 0, -77).empty());
    // An unknown token is not an error; it gives an empty row.
    EXPECT_TRUE(record_watch_event(5, "unknown").value().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_watch_history"), 0);
}

TEST_F(PersonalLibrary, TheCapDropsTheOldestLastPlay)
{
    // Plays f0 to f200 are one second apart, so the 201st pushes out f0, the oldest.
    for (int i = 0; i < 201; ++i)
        watch(movie(std::to_string(i + 1), "f" + std::to_string(i), "root"), i);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_watch_history WHERE user_id = 5"), 200);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_watch_history WHERE media_key = 'movie:f0'"), 0);
    WatchOptions small;
    small.max_items = 1; // clamped to 4
    small.played_at = at(1000);
    ASSERT_TRUE(record_watch_descriptor(6, movie("9", "x", "root"), small).ok());
    // Each play is later than the one before. Six films in total pass through a limit raised from
    // 1 to 4, so four rows remain.
    for (int i = 0; i < 5; ++i) {
        small.played_at = at(1001 + i);
        ASSERT_TRUE(
            record_watch_descriptor(6, movie(std::to_string(50 + i), "y" + std::to_string(i), "r"), small)
                .ok());
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_watch_history WHERE user_id = 6"), 4);
}

TEST_F(PersonalLibrary, TwoThreadsRecordingOneEventWriteItOnce)
{
    // The reference is stored before the threads start, so they compete only over the history row.
    // Both events carry the same time, and the second must be taken as a repeat.
    const std::string t = token(episode(3));
    WatchOptions options;
    options.played_at = at(10);
    std::thread a([&] { EXPECT_TRUE(record_watch_event(5, t, options).ok()); });
    std::thread b([&] { EXPECT_TRUE(record_watch_event(5, t, options).ok()); });
    a.join();
    b.join();
    EXPECT_EQ(scalar("SELECT play_count FROM bot_watch_history"), 1);
}

TEST_F(PersonalLibrary, FavouritesByCategoryAndOwner)
{
    const auto film = token(movie("1", "f", "r"));
    const auto ep = token(episode(1));
    // Refusals arrive as an error entry inside a successful result, so the result itself must not
    // be taken as proof of success.
    EXPECT_EQ(set_favorite(5, "nope", true).value()["error"], "reference_missing");
    EXPECT_EQ(set_favorite(0, film, true).value()["error"], "user_missing");
    EXPECT_TRUE(set_favorite(5, film, true).value()["ok"].get<bool>());
    EXPECT_TRUE(set_favorite(5, ep, true).value()["ok"].get<bool>());
    EXPECT_TRUE(set_favorite(5, ep, true).value()["ok"].get<bool>()); // the same row again
    const auto counts = favorite_counts(5).value();
    EXPECT_EQ(counts["movies"], 1);
    EXPECT_EQ(counts["series"], 1);
    EXPECT_EQ(counts["total"], 2);
    // The key is normalised before the lookup: FILE:-1001:101 becomes file:1:101, the target of
    // episode(1).
    EXPECT_TRUE(is_favorite(5, "FILE:-1001:101").value());
    // An unknown category falls back to 'other'.
    EXPECT_EQ(list_favorites(5, "cartoons").value()["category"], "other");
    const auto series = list_favorites(5, "series").value();
    ASSERT_EQ(series["items"].size(), 1U);
    const std::int64_t id = series["items"][0]["id"];
    EXPECT_EQ(series["items"][0]["subtitle"], "S01E01");
    // A row id is not enough: user 6 can neither remove nor read a favourite of user 5.
    EXPECT_FALSE(remove_favorite(6, id).value());
    EXPECT_TRUE(get_favorite(6, id).value().empty());
    EXPECT_FALSE(get_favorite(5, id).value().empty());
    EXPECT_TRUE(remove_favorite(5, id).value());
    EXPECT_FALSE(set_favorite(5, film, false).value().contains("error"));
    // The episode went by its row id and the film by switching it off, so both ways of removal
    // count here.
    EXPECT_EQ(favorite_counts(5).value()["total"], 0);
}

TEST_F(PersonalLibrary, PageLimitsAreClamped)
{
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(
            set_favorite(5, token(movie(std::to_string(i + 1), "f" + std::to_string(i), "r")), true).ok());
    // The limit of 50 is cut to 20, while the total still counts all 25 rows.
    const auto page = list_favorites(5, "movies", 0, 50).value();
    EXPECT_EQ(page["limit"], 20);
    EXPECT_EQ(page["items"].size(), 20U);
    EXPECT_EQ(page["total"], 25);
    // A limit of 0 becomes 8, and a negative offset is accepted.
    EXPECT_EQ(list_favorites(5, "movies", -3, 0).value()["limit"], 8);
    for (int i = 0; i < 60; ++i)
        watch(movie(std::to_string(i + 1), "f" + std::to_string(i), "r"), i);
    const auto history = list_watch_history(5, 0, 500).value();
    // History allows larger pages, up to 50, and lists the latest play first.
    EXPECT_EQ(history["items"].size(), 50U);
    EXPECT_EQ(history["items"][0]["media_key"], "movie:f59");
    EXPECT_EQ(list_watch_history(5).value()["limit"], 20);
    const std::int64_t first = history["items"][0]["id"];
    EXPECT_TRUE(get_watch_history_item(6, first).value().empty());
    EXPECT_EQ(get_watch_history_item(5, first).value()["media_key"], "movie:f59");
}

TEST_F(PersonalLibrary, TheRecentSwitchNeedsAUser)
{
    // User 99 has no row, so nothing is updated. The result tells whether a user was found, not
    // the value of the switch: the next call stores false and gives true.
    EXPECT_FALSE(set_show_recent_on_start(99, false).value());
    EXPECT_TRUE(set_show_recent_on_start(5, false).value());
    EXPECT_EQ(scalar("SELECT show_recent_on_start FROM users WHERE telegram_id = 5"), 0);
}

} // namespace
} // namespace qv::storage::bot
