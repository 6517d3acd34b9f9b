/*
 * Checks the steps that turn a copy of the media database into a snapshot for publishing:
 * sanitising, validating, pruning for a variant, slimming, and prepare_tv_snapshot, which runs
 * them for a named variant. A test puts rows into the live database, copies the file, runs a step
 * on the copy and reads the copy back, so live rows have to exist before the copy is taken. The
 * pruning and slimming tests start from a sanitised copy. The steps report either counters looked
 * up by name or an error, whose message is compared word for word.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "media/publishing/tv_snapshot.h"
#include "publish_fixture.h"
#include "storage/media/media_settings.h"

namespace qv::media::publishing {
namespace {

namespace fs = std::filesystem;
namespace sm = storage::media;

// Starts each test with one film library holding one movie. The SQL in the tests refers to both by
// the literal id 1, so nothing may be inserted into those tables before them.
class TvSnapshotPrep : public test::PublishFixture
{
protected:
    void SetUp() override
    {
        PublishFixture::SetUp();
        m_films = library("Film", "movie");
        m_film = item(m_films, "movie", "Alien");
    }

    // A stored NULL is returned as '<null>', which keeps it apart from a value blanked to ''.
    static std::string setting(const fs::path& file, const std::string& key)
    {
        return scalar(file, "SELECT COALESCE(value, '<null>') FROM media_settings WHERE key = '" + key + "'");
    }

    /// A copy as the steps after sanitising receive it.
    [[nodiscard]] fs::path sanitized_copy(const std::string& name = "copy.db") const
    {
        const auto file = copy(name);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns a path.
        EXPECT_TRUE(sanitize_android_media_db_snapshot(file).ok());
        return file;
    }

    std::int64_t m_films = 0;
    std::int64_t m_film = 0;
};

// The rule is a list of public keys, not a list of secret ones. That is why some_future_secret, a
// key made up for this test, must be blanked too: a new setting stays private until it is listed.
TEST_F(TvSnapshotPrep, SanitisingKeepsOnlyPublicSettings)
{
    ASSERT_TRUE(sm::set_setting(media(), "tmdb_api_key", "secret-tmdb").ok());
    ASSERT_TRUE(sm::set_setting(media(), "tidal_client_secret", "secret-tidal").ok());
    ASSERT_TRUE(sm::set_setting(media(), "tidal_client_id", "client-id").ok());
    ASSERT_TRUE(sm::set_setting(media(), "media_db_fallback_key", "key-text").ok());
    ASSERT_TRUE(sm::set_setting(media(), "some_future_secret", "planted").ok());
    ASSERT_TRUE(sm::set_setting(media(), "metadata_language", "en").ok());
    // Makes sure the live database has a value here; otherwise finding it empty in the copy would
    // prove nothing.
    ASSERT_FALSE(setting(media().file(), "image_cache_dir").empty());
    const auto file = copy();
    ASSERT_TRUE(sanitize_android_media_db_snapshot(file).ok());
    for (const char* key : {"tmdb_api_key",
                            "tidal_client_secret",
                            "media_db_fallback_key",
                            "tidal_client_id",
                            "image_cache_dir",
                            "some_future_secret",
                            "default_media_backup_channels"})
        EXPECT_EQ(setting(file, key), "") << key;
    EXPECT_EQ(setting(file, "metadata_language"), "en");
    // The test does not set this key or the next one, so these are values the live database
    // already held, and they must pass through unchanged.
    EXPECT_EQ(setting(file, "tmdb_match_threshold"), "72");
    EXPECT_EQ(setting(file, "media_db_remote_name"), "quiverly_media_index.enc");
    // Every row stays, blanked or not.
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM media_settings"),
              scalar(media().file(), "SELECT COUNT(*) FROM media_settings"));
    // Validation refuses a private value the copy still holds.
    exec(file, "UPDATE media_settings SET value = 'x' WHERE key = 'some_future_secret'");
    // The copy was clean until the update above, so the refusal comes from that one row. The
    // message names the key but does not repeat its value.
    const auto refused = validate_android_media_db_snapshot(file);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "Snapshot Android non valido: impostazione non pubblica some_future_secret.");
}

// Both content and order are compared, so making a setting public or private means changing this
// list as well. That turns publishing a setting into a deliberate step.
TEST_F(TvSnapshotPrep, ThePublicListIsFixed)
{
    const std::vector<std::string_view> expected = {"metadata_language",
                                                    "metadata_country",
                                                    "movie_scraper",
                                                    "series_scraper",
                                                    "music_scraper",
                                                    "tmdb_download_posters",
                                                    "tmdb_download_backdrops",
                                                    "tmdb_download_season_images",
                                                    "tmdb_download_episode_images",
                                                    "tmdb_live_scraper_images",
                                                    "save_images_to_telegram",
                                                    "music_use_tidal_album_id",
                                                    "music_use_local_tags",
                                                    "music_use_local_cover",
                                                    "music_only_new_or_incomplete",
                                                    "music_skip_complete_albums",
                                                    "music_use_genre_fallback",
                                                    "tmdb_match_threshold",
                                                    "media_db_remote_name",
                                                    "media_db_publish_variants",
                                                    "media_db_auto_backup_enabled",
                                                    "media_db_auto_backup_frequency",
                                                    "media_db_keep_versions",
                                                    "encrypt_media_db"};
    EXPECT_EQ(public_setting_keys(), expected);
}

TEST_F(TvSnapshotPrep, SanitisingClearsBotSecretsPathsAndPerUserData)
{
    // One bot has a username and the other has none, because the published label depends on it.
    exec("INSERT INTO media_library_bots (bot_key, token_id, token_hint, label, username, last_error, "
         "created_at,"
         " updated_at) VALUES ('k1', 'tid', 'hint', 'My bot', 'my_bot', 'boom', 'x', 'x'),"
         " ('k2', 'tid2', 'hint2', 'Other', NULL, NULL, 'x', 'x')");
    // Both rows come from the same provider and expire far in the future, so neither goes because
    // of its age: only the cache key tells the token from the album data.
    exec("INSERT INTO music_scrape_cache (provider, cache_key, response_json, expires_at, created_at, "
         "updated_at)"
         " VALUES ('tidal', 'oauth_token', '{}', 9999999999, 'x', 'x'), ('tidal', 'album:1', '{}', "
         "9999999999, 'x', 'x')");
    exec("UPDATE media_items SET source_path = '/home/user/films/alien.mkv'");
    exec("INSERT INTO media_images (item_id, type, local_path, created_at) VALUES (1, 'poster', "
         "'/home/u/a.jpg', 'x'),"
         " (1, 'poster', '/home/u/b.jpg', 'x')");
    // One row in each table that has to be emptied; without them the zero counts below would hold
    // even if nothing were deleted.
    exec(
        "INSERT INTO media_watch_state (item_id, profile, watched, updated_at) VALUES (1, 'default', 1, 'x');"
        "INSERT INTO media_playback_progress (item_id, position_ms, updated_at) VALUES (1, 5000, 'x');"
        "INSERT INTO media_favorites (item_id, updated_at) VALUES (1, 'x');"
        "INSERT INTO media_remote_backups (channel_id, message_id, file_name, created_at) VALUES ('-100', "
        "'5', 'f', 'x')");
    const auto file = copy();
    ASSERT_TRUE(sanitize_android_media_db_snapshot(file).ok());
    // The label is replaced by the username: 'My bot' becomes 'my_bot', and k2, which has no
    // username, gets an empty label. Token fields and the last error end up as '', even where
    // last_error was NULL, while a missing username stays NULL.
    EXPECT_EQ(
        strings(file,
                "SELECT bot_key, token_id, token_hint, label, username, last_error FROM media_library_bots"
                " ORDER BY bot_key"),
        (std::vector<std::string>{"k1|||my_bot|my_bot|", "k2||||<null>|"}));
    EXPECT_EQ(strings(file, "SELECT cache_key FROM music_scrape_cache"), std::vector<std::string>{"album:1"});
    // Paths are set to NULL, unlike the token fields, which become empty text. The rows themselves
    // stay.
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM media_items WHERE source_path IS NOT NULL"), "0");
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM media_images WHERE local_path IS NOT NULL"), "0");
    for (const char* table :
         {"media_watch_state", "media_playback_progress", "media_favorites", "media_remote_backups"})
        EXPECT_EQ(scalar(file, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
    // The live file is untouched.
    EXPECT_EQ(scalar(media().file(), "SELECT COUNT(*) FROM media_watch_state"), "1");
}

// The sanitiser and the validator have to cope with a database whose bot table lacks the
// token_hint column and which has no link table at all.
TEST_F(TvSnapshotPrep, ABotTableWithoutTokenHint)
{
    const auto file = copy();
    // The schema is changed in the copy, so the live database keeps its own. The link table is
    // dropped before the bot table, since its rows refer to bots by bot_key.
    exec(file,
         "DROP TABLE media_library_bot_links; DROP TABLE media_library_bots;"
         " CREATE TABLE media_library_bots (bot_key TEXT PRIMARY KEY, token_id TEXT, label TEXT, username "
         "TEXT,"
         " last_error TEXT); INSERT INTO media_library_bots VALUES ('k', 'tid', 'L', 'u', 'e')");
    ASSERT_TRUE(sanitize_android_media_db_snapshot(file).ok());
    // Token and error are blank and the label 'L' has become the username 'u', the same result as
    // with the full table.
    EXPECT_EQ(scalar(file, "SELECT token_id || '|' || label || '|' || last_error FROM media_library_bots"),
              "|u|");
    const auto stats = validate_android_media_db_snapshot(file);
    ASSERT_TRUE(stats.ok()) << stats.error().message;
    // A missing link table counts as zero links, not as an error.
    EXPECT_EQ(stats->at("bot_links"), 0);
}

// Runs single changes against the validator. Several cases come in pairs that differ in one
// detail, to show where the limit between refused and accepted lies.
TEST_F(TvSnapshotPrep, ValidationCases)
{
    // The SQL runs on a copy that has already been sanitised, and the error is the complete
    // expected message.
    struct Case
    {
        std::string what;
        std::string sql;
        std::string error; // empty: passes
    };

    // A link without its bot matters only while it is enabled. A movie needs a Telegram reference,
    // either its own or that of a part, and an empty channel counts as missing. Series and seasons
    // need none.
    const std::vector<Case> cases = {
        {"enabled link without its bot",
         "INSERT INTO media_library_bot_links (library_id, bot_key, enabled, created_at, updated_at)"
         " VALUES (1, 'gone', 1, 'x', 'x')",
         "Snapshot Android non valido: 1 link bot senza bot configurato."},
        {"disabled link without its bot",
         "INSERT INTO media_library_bot_links (library_id, bot_key, enabled, created_at, updated_at)"
         " VALUES (1, 'gone', 0, 'x', 'x')",
         ""},
        {"a token field left",
         "INSERT INTO media_library_bots (bot_key, token_hint, created_at, updated_at) VALUES ('k', 'h', "
         "'x', 'x')",
         "Snapshot Android non valido: contiene riferimenti token bot non pubblici."},
        {"a part without a message",
         "INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, updated_at)"
         " VALUES (1, 0, '-100', '', 'x', 'x')",
         "Snapshot Android non valido: 1 parti senza channel_id/message_id."},
        {"a movie without references",
         "UPDATE media_items SET file_channel_id = ''",
         "Snapshot Android non valido: 1 media senza riferimenti Telegram."},
        {"a movie without a channel but with a part",
         "UPDATE media_items SET file_channel_id = NULL; INSERT INTO media_item_parts (item_id, part_index,"
         " channel_id, message_id, created_at, updated_at) VALUES (1, 0, '-100', '7', 'x', 'x')",
         ""},
        {"a series and a season without references",
         "INSERT INTO media_items (library_id, type, title, created_at, updated_at) VALUES (1, 'series', "
         "'S', 'x',"
         " 'x'), (1, 'season', 'S1', 'x', 'x')",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so that one change cannot affect the next. It is sanitised
        // before the SQL runs, because sanitising afterwards would clear the planted token hint.
        const auto file = sanitized_copy();
        exec(file, c.sql);
        const auto result = validate_android_media_db_snapshot(file);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error().message;
            // The counter covers enabled links only, so it is 0 for the disabled link without a
            // bot too.
            EXPECT_EQ(result->at("broken_bot_links"), 0);
            EXPECT_EQ(result->at("item_missing_refs"), 0);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

// The fixture holds just the film library, so pruning to music leaves no library and no item. The
// pruning step validates its own result and returns that error instead of an empty catalogue.
TEST_F(TvSnapshotPrep, MusicOnlyWithoutMusicFailsTheGeneralValidation)
{
    const auto file = sanitized_copy();
    const auto result = prune_non_music_from_android_snapshot(file);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "DB media incompleto: librerie=0, media=0");
}

TEST_F(TvSnapshotPrep, MusicOnlyKeepsMusicAndNoPeople)
{
    const auto music = library("Musica", "music");
    const auto track = item(music, "track", "Song");
    // Person and metadata are attached to item 1, the movie, so they have to go together with it.
    exec("INSERT INTO media_people (name, created_at, updated_at) VALUES ('Actor', 'x', 'x');"
         "INSERT INTO media_item_people (item_id, person_id, role_type, sort_order, created_at)"
         " VALUES (1, 1, 'actor', 0, 'x');"
         "INSERT INTO media_metadata (item_id, provider, created_at, updated_at) VALUES (1, 'tmdb', 'x', "
         "'x')");
    const auto file = sanitized_copy();
    const auto stats = prune_non_music_from_android_snapshot(file);
    ASSERT_TRUE(stats.ok()) << stats.error().message;
    EXPECT_EQ(stats->at("music_only"), 1);
    EXPECT_EQ(stats->at("music_libraries_kept"), 1);
    // The Film library and its one movie; the music library and its track are counted as kept or
    // simply left in place.
    EXPECT_EQ(stats->at("non_music_libraries_removed"), 1);
    EXPECT_EQ(stats->at("non_music_items_removed"), 1);
    EXPECT_EQ(strings(file, "SELECT id FROM media_items"), std::vector<std::string>{std::to_string(track)});
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM media_people"), "0");
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM media_metadata"), "0");
}

TEST_F(TvSnapshotPrep, NoMusicRemovesTheMusicCatalogue)
{
    // Without music nothing goes.
    const auto plain = sanitized_copy("plain.db");
    // Having nothing to remove is a success with zero counters, whereas the music-only variant
    // fails when no music is left.
    const auto none = prune_music_from_android_snapshot(plain);
    ASSERT_TRUE(none.ok()) << none.error().message;
    EXPECT_EQ(none->at("music_libraries_removed"), 0);
    EXPECT_EQ(none->at("music_items_removed"), 0);

    const auto music = library("Musica", "music");
    item(music, "track", "Song");
    // Library 2 is Musica, the second one created after Film. Its artist row must disappear along
    // with the library.
    exec("INSERT INTO music_artists (library_id, name, normalized_name, created_at, updated_at) VALUES (2, "
         "'A', 'a', 'x', 'x')");
    const auto file = sanitized_copy();
    const auto stats = prune_music_from_android_snapshot(file);
    ASSERT_TRUE(stats.ok()) << stats.error().message;
    EXPECT_EQ(stats->at("music_libraries_removed"), 1);
    EXPECT_EQ(stats->at("music_items_removed"), 1);
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM music_artists"), "0");
    EXPECT_EQ(strings(file, "SELECT name FROM media_libraries"), std::vector<std::string>{"Film"});
}

// The people sit on both sides of each limit. An actor is kept at position 23 and dropped at 24;
// the director at 7 stays and the creator at 8 goes. An actor without a position is dropped, and
// so is a writer even at position 0.
TEST_F(TvSnapshotPrep, SlimmingTrimsPeople)
{
    // The role 'Actor' is written with a capital on purpose: the role has to match whatever its
    // case.
    exec("INSERT INTO media_people (id, name, extra_json, created_at, updated_at) VALUES"
         " (1, 'a23', '{\"x\":1}', 'x', 'x'), (2, 'a24', '', 'x', 'x'), (3, 'anull', '', 'x', 'x'),"
         " (4, 'writer', '', 'x', 'x'), (5, 'd7', '', 'x', 'x'), (6, 'd8', '', 'x', 'x');"
         "INSERT INTO media_item_people (item_id, person_id, role_type, role_name, sort_order, created_at) "
         "VALUES"
         " (1, 1, 'Actor', 'r', 23, 'x'), (1, 2, 'actor', 'r', 24, 'x'), (1, 3, 'actor', 'r', NULL, 'x'),"
         " (1, 4, 'writer', 'r', 0, 'x'), (1, 5, 'director', 'r', 7, 'x'), (1, 6, 'creator', 'r', 8, 'x');"
         "INSERT INTO media_metadata (item_id, provider, people_json, extra_json, created_at, updated_at) "
         "VALUES"
         " (1, 'tmdb', '[1]', '{\"status\":\"Released\"}', 'x', 'x')");
    const auto file = sanitized_copy();
    // The second argument asks for the extra no-music optimisation, which shows up below as the
    // no_music_optimized counter.
    const auto stats = slim_android_media_db_snapshot(file, true);
    ASSERT_TRUE(stats.ok()) << stats.error().message;
    EXPECT_EQ(strings(file, "SELECT person_id FROM media_item_people ORDER BY person_id"),
              (std::vector<std::string>{"1", "5"}));
    // The two people left have lost their extra JSON: person 1 started with {"x":1} and now reads
    // "1:".
    EXPECT_EQ(strings(file, "SELECT id || ':' || extra_json FROM media_people ORDER BY id"),
              (std::vector<std::string>{"1:", "5:"}));
    // Six relations less the two kept makes 4. The same four people then have no relation left, so
    // their own rows are deleted too.
    EXPECT_EQ(stats->at("people_relations_removed"), 4);
    EXPECT_EQ(stats->at("people_removed"), 4);
    EXPECT_EQ(stats->at("metadata_rows_slimmed"), 1);
    EXPECT_EQ(stats->at("people_json_rows_slimmed"), 1);
    EXPECT_EQ(stats->at("android_slimmed"), 1);
    EXPECT_EQ(stats->at("no_music_optimized"), 1);
    EXPECT_EQ(stats->at("optimized_tables"), 13);
    // In SQL a NULL on either side would make the whole result NULL, so empty text means that both
    // columns hold ''.
    EXPECT_EQ(scalar(file, "SELECT extra_json || people_json FROM media_metadata"), "");
    // The detail payload took its field before the JSON was blanked.
    EXPECT_EQ(scalar(file, "SELECT status FROM qv_app_detail_payload"), "Released");
}

// Takes one movie and one track through the complete preparation for each variant name.
TEST_F(TvSnapshotPrep, EveryVariantRunsOnASmallCatalogue)
{
    const auto music = library("Musica", "music");
    item(music, "track", "Song");
    exec("INSERT INTO media_watch_state (item_id, profile, watched, updated_at) VALUES (1, 'default', 1, "
         "'x')");
    for (const char* variant : {"full", "no_music", "music_only"}) {
        SCOPED_TRACE(variant);
        // Copied straight from the live database and not sanitised here: prepare_tv_snapshot has
        // to do that itself, as the emptied watch state below shows.
        const auto file = copy(std::string(variant) + ".db");
        const auto stats = prepare_tv_snapshot(file, variant);
        ASSERT_TRUE(stats.ok()) << stats.error().message;
        // Confirms that the copy really is under 1 MiB, so the success above shows that no minimum
        // of that size is enforced.
        EXPECT_LT(stats->at("size"), 1048576) << "small copies are published too";
        EXPECT_EQ(stats->at("android_slimmed"), 1);
        EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM media_watch_state"), "0");
        // The full variant has a card for the movie and one for the track; the other two keep one
        // of them.
        EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM qv_app_media_cards"),
                  std::string(variant) == "full" ? "2" : "1");
    }
    // An unknown variant name is an error; it does not fall back to the full copy.
    EXPECT_FALSE(prepare_tv_snapshot(copy(), "everything").ok());
}

} // namespace
} // namespace qv::media::publishing
