// The library bot registry: the configured tokens mirrored into the media database, assignments of bots to
// libraries, their states and usernames, and the copy of those usernames onto the catalogue.

#include <stdexcept>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "identities/library_bot_sync.h"
#include "storage/media/library_bots.h"
#include "storage/media/media_db.h"
#include "support/log_capture.h"
#include "unit/identities/bot_fixture.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::identities {
namespace {

namespace media = storage::media;
using media::test::scalar;

// The library tokens start with different digits because fake_get_me builds a username from the
// first one. Their readable middle parts, such as BBBsecret, are what the logging test searches
// for.
constexpr const char* kMain = "100000:MAINsecretAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kA = "111111:AAAsecretAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kB = "222222:BBBsecretBBBBBBBBBBBBBBBBBBBBBBB";
constexpr const char* kC = "333333:CCCsecretCCCCCCCCCCCCCCCCCCCCCCC";

// Gives each test three configured library bots and two libraries with nobody assigned. Tests act
// through the registry functions and read the outcome back with raw SQL, so a wrong row cannot
// hide behind the code that wrote it.
class LibraryBotRegistry : public ::testing::Test
{
protected:
    // The order matters: the sync reads the settings that configure writes and fills tables that
    // init_media_db creates. The libraries come last, as their rows need the schema too.
    void SetUp() override
    {
        configure({kA, kB, kC});
        ASSERT_TRUE(m_media.init_media_db().ok());
        ASSERT_TRUE(sync_library_bots_from_config(m_media).ok());
        m_films = library("Film");
        m_series = library("Serie");
    }

    // Writes the settings and nothing more; the media database keeps its old rows until something
    // syncs. The main token goes into BOT_TOKENS as well, so each sync has to filter it out.
    void configure(const std::vector<std::string>& tokens)
    {
        nlohmann::json list = nlohmann::json::array({kMain});
        for (const auto& t : tokens)
            list.push_back(t);
        m_data.write_settings({{"BOT_TOKEN", kMain}, {"BOT_TOKENS", list}});
    }

    void sql(const std::string& statements) { media::test::exec(m_media.file(), statements); }

    std::string one(const std::string& query) { return scalar(m_media.file(), query); }

    // Inserts a library without a responsible bot and returns its id. MAX(id) finds the new row
    // because ids grow with each insert and these tests delete none.
    std::int64_t library(const std::string& name)
    {
        sql("INSERT INTO media_libraries (name, type, root_folder_id, created_at, updated_at) VALUES ('" +
            name + "', 'series', 'r', 'x', 'x')");
        return std::stoll(one("SELECT MAX(id) FROM media_libraries"));
    }

    // Renders the links of one library as sorted text, each as bot letter, enabled and primary
    // flags, then priority. "A:11:7 B:10:100" reads: A enabled and primary with priority 7, B
    // enabled, not primary, priority 100. A key other than those of kA and kB prints as C.
    std::string links_of(std::int64_t lib)
    {
        return one("SELECT GROUP_CONCAT(k, ' ') FROM (SELECT CASE bot_key WHEN '" + bot_key(kA) +
                   "' THEN 'A' WHEN '" + bot_key(kB) +
                   "' THEN 'B' ELSE 'C' END || ':' || enabled || is_primary || ':' || priority AS k "
                   "FROM media_library_bot_links WHERE library_id = " +
                   std::to_string(lib) + " ORDER BY k)");
    }

    // Prints a NULL as "<null>", so that a cleared key can be told from an empty text; without
    // COALESCE one NULL would turn the whole concatenation into NULL.
    std::string responsible(std::int64_t lib)
    {
        return one(
            "SELECT COALESCE(responsible_bot_key, '<null>') || '|' || COALESCE(responsible_bot_username, "
            "'<null>') FROM media_libraries WHERE id = " +
            std::to_string(lib));
    }

    // A failed ASSERT leaves this helper but not the calling test, which goes on with its own
    // checks.
    void assign(std::int64_t lib, const char* token, bool primary = true)
    {
        const auto done = identities::assign_library_bot(m_media, lib, bot_key(token), primary);
        ASSERT_TRUE(done.ok()) << done.error().message;
    }

    /// getMe answering "@<first six digits>_bot", or failing for `failing`.
    BotGetMe fake_get_me(const std::string& failing = "", const std::string& without_name = "")
    {
        // Captures by value, since the returned function outlives the parameters of this call.
        return
            [failing, without_name](const std::string& token, std::chrono::milliseconds) -> nlohmann::json {
                // The error text holds the token twice, once inside a URL and once bare, so that
                // the logging test covers both forms.
                if (token == failing)
                    throw std::runtime_error("GET https://api.example/bot" + token + "/getMe: HTTP 502 for " +
                                             token);
                if (token == without_name)
                    return nlohmann::json{{"id", 1}};
                // The doubled @ makes normalisation visible: kA yields "@@b1_bot", which must be
                // stored as "@b1_bot".
                return nlohmann::json{{"username", "@@b" + token.substr(0, 1) + "_bot"}};
            };
    }

    // Must be declared before m_media, whose path is built from m_data.root; members are
    // initialised in declaration order.
    test::BotDataRoot m_data;
    media::MediaDb m_media{m_data.root / media::kMediaDbFileName};
    std::int64_t m_films = 0;
    std::int64_t m_series = 0;
};

TEST_F(LibraryBotRegistry, MainAndPluginTokensAreNeverLibraryBotsAndRepeatsCountOnce)
{
    // Five entries leave two: the main token drops out, kA counts once and kC belongs to the
    // plugin. The order of the list is kept, which the index checks below rely on.
    m_data.write_settings({{"BOT_TOKEN", kMain}, {"BOT_TOKENS", {kMain, kA, kA, kB, kC}}});
    m_data.write_plugin({{"bot_token", kC}});
    const auto tokens = configured_library_bot_tokens();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].bot_key, bot_key(kA));
    EXPECT_EQ(tokens[1].bot_key, bot_key(kB));
    EXPECT_EQ(library_bot_key(kA), bot_key(kA));
}

TEST_F(LibraryBotRegistry, ARemovedTokenGoesMissingAndComesBackWithItsNames)
{
    assign(m_series, kC);
    ASSERT_TRUE(media::store_library_bot_usernames(m_media, {{bot_key(kC), "c_bot"}}).ok());
    configure({kA, kB});
    // No sync is called after configure, so the listing itself has to bring the registry in line
    // with the new settings for kC to show up as missing.
    auto listed = identities::list_library_bots(m_media);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ(listed->back()["bot_key"], bot_key(kC)); // not configured: last
    EXPECT_EQ(listed->back()["configured"], 0);
    EXPECT_EQ(listed->back()["last_status"], "missing");
    EXPECT_EQ(listed->back()["library_count"], 1);
    // With false the bots that are no longer configured are left out, so 3 becomes 2.
    EXPECT_EQ(identities::list_library_bots(m_media, false)->size(), 2u);
    const auto assigned = assigned_library_bot_tokens(m_media);
    ASSERT_TRUE(assigned.ok());
    EXPECT_TRUE(assigned->empty()); // C serves the library but is no longer configured
    configure({kA, kB, kC});
    ASSERT_TRUE(sync_library_bots_from_config(m_media).ok());
    // The four columns are joined without separators: configured 1, status "configured", then
    // label and username, both "@c_bot". The name stored before the removal has survived it, and
    // "c_bot" gained its @ on the way in.
    EXPECT_EQ(one("SELECT configured || last_status || label || username FROM media_library_bots WHERE "
                  "bot_key = '" +
                  bot_key(kC) + "'"),
              "1configured@c_bot@c_bot");
    // The assignment was never undone, so putting the token back is enough for the bot to serve
    // its library again.
    ASSERT_EQ(assigned_library_bot_tokens(m_media)->size(), 1u);
    EXPECT_EQ(assigned_library_bot_tokens(m_media)->front().token, kC);
}

TEST_F(LibraryBotRegistry, ARunningBotKeepsItsStateThroughSyncsAndRefreshes)
{
    // Set before both the sync and the refresh, each of which could otherwise put the status back
    // to "configured".
    ASSERT_TRUE(media::set_library_bot_runtime_status(m_media, bot_key(kA), "running").ok());
    ASSERT_TRUE(sync_library_bots_from_config(m_media).ok());
    const auto updated = refresh_library_bot_public_names(m_media, fake_get_me());
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(*updated, 3);
    EXPECT_EQ(one("SELECT last_status || ' ' || username FROM media_library_bots WHERE bot_key = '" +
                  bot_key(kA) + "'"),
              "running @b1_bot");
    // Outer blanks are trimmed and several leading @ become one; a text with no name left gives an
    // empty string, not a lone @.
    EXPECT_EQ(media::normalize_bot_username(" @@name "), "@name");
    EXPECT_EQ(media::normalize_bot_username("  "), "");
    EXPECT_EQ(media::normalize_bot_username("@"), "");
}

TEST_F(LibraryBotRegistry, AFailingOrNamelessBotIsSkippedAndItsTokenNeverLogged)
{
    // Starting from "error" shows who is touched: a successful refresh puts kA back to
    // "configured", while the skipped bots keep their error.
    sql("UPDATE media_library_bots SET last_status = 'error'");
    test::LogCapture log("media_db");
    const auto updated = refresh_library_bot_public_names(m_media, fake_get_me(kB, kC));
    ASSERT_TRUE(updated.ok());
    // Of three bots kB throws and kC answers without a username, so one is updated; neither stops
    // the loop nor fails the call.
    EXPECT_EQ(*updated, 1);
    EXPECT_EQ(
        one("SELECT GROUP_CONCAT(last_status || ':' || COALESCE(username, '-'), ' ') FROM (SELECT * FROM "
            "media_library_bots ORDER BY token_id)"),
        "configured:@b1_bot error:- error:-");
    // The hint tells the maintainer which bot failed without exposing the token.
    ASSERT_TRUE(log.contains("Risoluzione username bot non riuscita per " + token_hint(kB)));
    for (const auto& line : log.messages()) {
        EXPECT_EQ(line.find("BBBsecret"), std::string::npos) << line;
        EXPECT_EQ(line.find("/bot222222"), std::string::npos) << line;
    }
}

TEST_F(LibraryBotRegistry, AssigningReplacesTheResponsibleBotAndAnAdditionalOneJoinsIt)
{
    assign(m_series, kA);
    ASSERT_TRUE(media::store_library_bot_usernames(m_media, {{bot_key(kA), "a_bot"}}).ok());
    ASSERT_TRUE(media::sync_library_bot_public_refs(m_media).ok());
    // Sets a priority that differs from the 100 a new link gets, so that the later checks show
    // whether an assignment keeps or resets it.
    sql("UPDATE media_library_bot_links SET priority = 7, channel_status = 'valid'");
    EXPECT_EQ(responsible(m_series), bot_key(kA) + "|@a_bot");
    // An additional bot: A stays responsible and primary, both links enabled.
    assign(m_series, kB, false);
    // B's link is new and starts at 100; joining as an additional bot leaves A's flags and its
    // priority of 7 alone.
    EXPECT_EQ(links_of(m_series), "A:11:7 B:10:100");
    EXPECT_EQ(responsible(m_series), bot_key(kA) + "|@a_bot");
    // B made responsible: A's link disabled, B primary with its old priority; B's name unknown keeps A's.
    sql("UPDATE media_library_bot_links SET priority = 9 WHERE bot_key = '" + bot_key(kB) + "'");
    assign(m_series, kB);
    EXPECT_EQ(links_of(m_series), "A:00:7 B:11:9");
    EXPECT_EQ(responsible(m_series), bot_key(kB) + "|@a_bot");
    // The name is stored first and copied onto the libraries by the next call; until that copy
    // runs, the library still shows A's name.
    ASSERT_TRUE(media::store_library_bot_usernames(m_media, {{bot_key(kB), "b_bot"}}).ok());
    ASSERT_TRUE(media::sync_library_bot_public_refs(m_media).ok());
    EXPECT_EQ(responsible(m_series), bot_key(kB) + "|@b_bot");
    // The failures of an assignment.
    EXPECT_EQ(identities::assign_library_bot(m_media, m_series, "  ").error().message, "Bot non valido");
    EXPECT_EQ(identities::assign_library_bot(m_media, m_series, "nope").error().message,
              "Bot non trovato nella configurazione");
    // An unknown library fails even with a valid bot, and the count below proves that no orphan
    // link was left behind.
    EXPECT_FALSE(identities::assign_library_bot(m_media, 999, bot_key(kA)).ok());
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_library_bot_links WHERE library_id = 999"), "0");
}

TEST_F(LibraryBotRegistry, RemovalLeavesTheResponsibleBotUnlessItIsTheOneRemoved)
{
    assign(m_series, kA);
    assign(m_series, kB, false);
    ASSERT_TRUE(media::unassign_library_bot(m_media, m_series, bot_key(kB)).ok());
    // No username was ever stored for A, so the part after the bar is empty text rather than NULL.
    EXPECT_EQ(responsible(m_series), bot_key(kA) + "|");
    // Removing the responsible bot clears the library's key to NULL; the additional bot is gone by
    // then, so no other could take over.
    ASSERT_TRUE(media::unassign_library_bot(m_media, m_series, bot_key(kA)).ok());
    EXPECT_EQ(responsible(m_series), "<null>|");
    // Removal disables the links and keeps their rows, with the priority of 100 intact.
    EXPECT_EQ(links_of(m_series), "A:00:100 B:00:100");
}

TEST_F(LibraryBotRegistry, AssignedTokensCountResponsibleKeysOfEnabledLibrariesOnly)
{
    assign(m_series, kA);
    // Runs before kB is assigned, so it disables A's link alone. A still counts through the
    // library's own responsible key, while B, with an enabled link, drops out because its library
    // is disabled.
    sql("UPDATE media_library_bot_links SET enabled = 0");
    assign(m_films, kB);
    sql("UPDATE media_libraries SET enabled = 0 WHERE id = " + std::to_string(m_films));
    const auto assigned = assigned_library_bot_tokens(m_media);
    ASSERT_TRUE(assigned.ok());
    ASSERT_EQ(assigned->size(), 1u);
    EXPECT_EQ(assigned->front().bot_key, bot_key(kA));
}

TEST_F(LibraryBotRegistry, UsernamesFollowTheEffectiveBotOfItemsAndParts)
{
    assign(m_series, kA);
    ASSERT_TRUE(
        media::store_library_bot_usernames(m_media, {{bot_key(kA), "a_bot"}, {bot_key(kC), "c_bot"}}).ok());
    const std::string s = std::to_string(m_series);
    // Item 1 names no bot and takes A from its library; item 2 names C itself. Part 1 of item 2
    // names none and takes C from the item, not A from the library. The last part names a key no
    // bot has.
    sql("INSERT INTO media_items (id, library_id, type, responsible_bot_key, created_at, updated_at) VALUES "
        "(1, " +
        s + ", 'episode', NULL, 'x', 'x'), (2, " + s + ", 'episode', '" + bot_key(kC) +
        "', 'x', 'x');"
        "INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, responsible_bot_key, "
        "created_at, updated_at) VALUES (1, 1, '-1', '1', NULL, 'x', 'x'), (2, 1, '-1', '2', NULL, 'x', "
        "'x'), "
        "(2, 2, '-1', '3', 'gone', 'x', 'x')");
    ASSERT_TRUE(media::sync_library_bot_public_refs(m_media).ok());
    EXPECT_EQ(one("SELECT GROUP_CONCAT(responsible_bot_username, ' ') FROM (SELECT * FROM media_items ORDER "
                  "BY id)"),
              "@a_bot @c_bot");
    // NULLIF and COALESCE show a missing name as "-". The part with the unknown key ends up
    // without a name instead of falling back to the bot of its item.
    EXPECT_EQ(one("SELECT GROUP_CONCAT(COALESCE(NULLIF(responsible_bot_username, ''), '-'), ' ') FROM "
                  "(SELECT * FROM "
                  "media_item_parts ORDER BY id)"),
              "@a_bot @c_bot -");
    // A channel status for a pair without a link creates nothing.
    ASSERT_TRUE(media::set_library_bot_channel_status(m_media, m_films, bot_key(kA), "valid").ok());
    EXPECT_EQ(
        one("SELECT COUNT(*) FROM media_library_bot_links WHERE library_id = " + std::to_string(m_films)),
        "0");
    // An empty status is stored as "unknown" while the error text is kept, hence "unknownx" when
    // both are joined.
    ASSERT_TRUE(media::set_library_bot_channel_status(m_media, m_series, bot_key(kA), "", "x").ok());
    EXPECT_EQ(one("SELECT channel_status || channel_error FROM media_library_bot_links"), "unknownx");
}

TEST_F(LibraryBotRegistry, TheBestEffortSyncOverALockedFileWritesNothing)
{
    // Drops two bots from the settings, so a sync that did write would leave one configured row
    // instead of three.
    configure({kA});
    SQLite::Database holder(m_media.file().string(), SQLite::OPEN_READWRITE);
    // BEGIN IMMEDIATE takes the write lock at once, before any write. This same thread releases it
    // after the call below, so the sync has to give up by itself.
    holder.exec("BEGIN IMMEDIATE");
    test::LogCapture log("media_db");
    const auto records = sync_library_bots_from_config_best_effort(m_media, media::LockWait{1, 50});
    holder.exec("ROLLBACK");
    ASSERT_TRUE(records.ok()) << records.error().message;
    // The records come from the settings although the table could not be updated: one bot is
    // returned while three rows stay marked as configured.
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().bot_key, bot_key(kA));
    EXPECT_TRUE(log.contains("Config bot librerie non sincronizzata ora per DB occupato"));
    EXPECT_EQ(one("SELECT SUM(configured) FROM media_library_bots"), "3"); // the old rows as they were
}

} // namespace
} // namespace qv::identities
