// The library side of the bot/channel registry: the channel table's maps, removal, mirrored saves and the
// primary bot, over a temporary bot_access.db and media database.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "identities/bot_access.h"
#include "identities/bot_tokens.h"
#include "identities/library_bot_registry.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/media/media_db.h"
#include "storage/media/stream_bot_channel_cache.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::identities {
namespace {

using nlohmann::json;
namespace media_test = storage::media::test;

// The first two are the bots the fixture configures; kStranger is not among them and serves to be
// refused.
constexpr const char* kFilm = "111111:AAAAaaaaBBBBbbbbCCCCccccDDDDdddd001";
constexpr const char* kSerie = "222222:AAAAaaaaBBBBbbbbCCCCccccDDDDdddd002";
constexpr const char* kStranger = "999999:AAAAaaaaBBBBbbbbCCCCccccDDDDdddd009";

// Runs the registry over two real stores, the access database and the media database. The
// configured bots come from a function passed to the constructor, so these tests need no settings
// file.
class LibraryBotRegistryTest : public ::testing::Test
{
protected:
    // The initialisers depend on the member order below: the root gives both paths, and the
    // registry takes both databases. The body uses EXPECT because an ASSERT returns from its
    // function, which a constructor does not allow.
    LibraryBotRegistryTest()
        : m_access(m_root.path() / "bot_access.db")
        , m_media(m_root.path() / storage::media::kMediaDbFileName)
        , m_registry(m_access, m_media, [] {
            return std::vector<ConfiguredLibraryBot>{
                {bot_key(kFilm), token_id(kFilm), token_hint(kFilm), "Film", "film_bot"},
                {bot_key(kSerie), token_id(kSerie), token_hint(kSerie), "Serie", "serie_bot"}};
        })
    {
        EXPECT_TRUE(m_media.init_media_db().ok());
    }

    // An empty responsible key is stored as NULL through NULLIF, meaning no bot. updated_at
    // decides the position in the library_refs text, so the decoration test picks its dates with
    // care.
    std::int64_t library(const std::string& name,
                         const std::string& updated_at,
                         const std::string& responsible = {},
                         const std::string& type = "movie")
    {
        media_test::exec(
            m_media.file(),
            "INSERT INTO media_libraries (name, type, root_folder_id, responsible_bot_key, created_at, "
            "updated_at) VALUES ('" +
                name + "', '" + type + "', 'root', NULLIF('" + responsible + "', ''), '" + updated_at +
                "', '" + updated_at + "')");
        return std::stoll(media_test::scalar(m_media.file(), "SELECT MAX(id) FROM media_libraries"));
    }

    // The channel of an item is what ties a library to that channel; the library row itself names
    // none.
    void item(std::int64_t library_id, const std::string& channel, int message)
    {
        media_test::exec(
            m_media.file(),
            "INSERT INTO media_items (library_id, type, title, file_channel_id, file_message_id, "
            "created_at, updated_at) VALUES (" +
                std::to_string(library_id) + ", 'movie', 't', '" + channel + "', '" +
                std::to_string(message) + "', 'x', 'x')");
    }

    // Builds a row as a detection would deliver it. Reading is granted throughout; send, edit and
    // delete are the three rights a primary bot needs, so tests vary those. It carries no primary
    // mark.
    static json
    row(const char* token, const std::string& channel, bool send, bool edit, bool remove, bool admin = true)
    {
        return json{{"channel_id", channel},
                    {"token_sig", token_sig(token)},
                    {"bot_key", bot_key(token)},
                    {"token_id", token_id(token)},
                    {"bot_username", std::string(token) == kFilm ? "film_bot" : "serie_bot"},
                    {"can_read", true},
                    {"can_send", send},
                    {"can_edit", edit},
                    {"can_delete", remove},
                    {"is_admin", admin},
                    {"status", "messaggi ok"}};
    }

    void save(const json& rows)
    {
        // The source matters for later answers: rows saved as "settings_detect" settle each
        // permission the table test asks about, unlike those of a stream probe.
        const auto saved =
            m_registry.save_bot_channel_access_rows(rows, SaveAccessOptions{"settings_detect"});
        ASSERT_TRUE(saved.ok()) << saved.error().message;
    }

    // Lists the primary bots of a channel, each as the first six characters of its key and a
    // semicolon. Two primaries would show as two entries and none as an empty string, so one
    // comparison checks both identity and uniqueness.
    std::string primaries(const std::string& channel)
    {
        std::string out;
        const auto rows = list_channel_access(m_access, channel, true);
        EXPECT_TRUE(rows.ok());
        for (const auto& r : *rows)
            if (r.value("is_primary", 0) != 0)
                out += r.value("bot_key", std::string()).substr(0, 6) + ";";
        return out;
    }

    // Has to come first, because the paths of both databases are built from it.
    test::TempDataRoot m_root;
    storage::bot_access::BotAccessDb m_access;
    storage::media::MediaDb m_media;
    LibraryBotRegistry m_registry;
};

TEST_F(LibraryBotRegistryTest, DecorationMapsCoverTheListedChannelsVariantsOnly)
{
    const auto a = library("Alpha", "2026-01-01", bot_key(kSerie));
    const auto b = library("Beta", "2026-03-01");
    const auto c = library("Gamma", "2026-02-01", "", "series");
    const auto d = library("Delta", "2026-02-01");
    // The newest library of all, but on another channel: if the filter failed, it would lead the
    // expected text.
    const auto other = library("Other", "2026-05-01", bot_key(kFilm));
    // The same channel is written in three ways, plain, with the -100 prefix and with blanks
    // around it, and all must be counted as one.
    item(a, "1111", 1);
    item(b, "-1001111", 2);
    item(c, " 1111 ", 3);
    item(d, "1111", 4);
    item(other, "2222", 5);
    // A value in the channel column that must not become a key, neither for a given channel nor
    // when all channels are asked for.
    item(a, "qvmulti", 6);
    save(json::array({row(kFilm, "1111", true, true, true)}));

    const auto maps = m_registry.bot_channel_decoration_maps(std::vector<std::string>{"-1001111"});
    ASSERT_TRUE(maps.ok()) << maps.error().message;
    for (const char* name : {"library_refs", "bot_refs", "detected"})
        for (const auto& [key, _] : (*maps)[name].items()) {
            // One request answers under each spelling of the channel, so a caller can look it up
            // in whichever form it holds.
            EXPECT_TRUE(key == "1111" || key == "-1001111" || key == "-1111") << name << " " << key;
            EXPECT_NE(key, "qvmulti");
        }
    // Beta is newest with 2026-03-01; Delta and Gamma share 2026-02-01 and go by name; Alpha with
    // 2026-01-01 is the fourth, so it is cut and shown as " ...".
    const std::string expected = std::to_string(b) + " - Beta (movie), " + std::to_string(d) +
                                 " - Delta (movie), " + std::to_string(c) + " - Gamma (series) ...";
    EXPECT_EQ((*maps)["library_refs"]["1111"], expected)
        << "newest first, then by name, three and then \" ...\"";
    EXPECT_EQ((*maps)["library_refs"]["-1001111"], expected);
    // The film bot comes from the saved access row. The serie bot has no such row and comes from
    // Alpha's responsible key, although Alpha itself was cut from the text above.
    EXPECT_EQ((*maps)["bot_refs"]["1111"], json({"film_bot", "serie_bot"})) << "sorted labels";
    // A responsible bot is not a detected one: only the film bot has an access row here, so the
    // size is 1.
    ASSERT_EQ((*maps)["detected"]["-1111"].size(), 1u);
    EXPECT_EQ((*maps)["detected"]["-1111"][0]["bot_label"], "film_bot");

    // No list at all means all channels, which brings in 2222.
    const auto all = m_registry.bot_channel_decoration_maps(std::nullopt);
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE((*all)["library_refs"].contains("2222"));
    EXPECT_FALSE((*all)["library_refs"].contains("qvmulti"));
}

TEST_F(LibraryBotRegistryTest, TheOlderCacheIsImportedIntoAnEmptyRegistryAndReadWhenItIsUnreadable)
{
    storage::media::StreamBotChannelCacheRow legacy;
    legacy.channel_id = "3333";
    legacy.bot_sig = token_sig(kFilm);
    legacy.bot_key = bot_key(kFilm);
    legacy.bot_label = "film_bot";
    legacy.can_read = true;
    legacy.source = "stream_probe";
    // Written straight to the media database, bypassing the registry, so the access database knows
    // nothing of this row.
    ASSERT_TRUE(storage::media::upsert_stream_bot_channel_cache(m_media, legacy).ok());
    // Establishes that the registry is empty, which is what makes the single row found later proof
    // of an import.
    ASSERT_TRUE(list_channel_access(m_access, std::nullopt, true)->empty());

    // Asking for the maps has a side effect here: it copies the older cache into the access
    // database before answering.
    const auto maps = m_registry.bot_channel_decoration_maps(std::vector<std::string>{"3333"});
    ASSERT_TRUE(maps.ok());
    ASSERT_EQ((*maps)["detected"]["3333"].size(), 1u);
    EXPECT_EQ(list_channel_access(m_access, std::nullopt, true)->size(), 1u) << "imported into the registry";

    // A registry that cannot be opened: the older cache answers alone.
    const auto dir = m_root.path() / "not_a_db";
    // A directory stands where the database file should be, so SQLite cannot open it.
    std::filesystem::create_directories(dir);
    const LibraryBotRegistry broken(storage::bot_access::BotAccessDb(dir), m_media);
    // Asked with the -100 prefix although the cached row says 3333; the fallback has to match
    // spellings as the registry does.
    const auto fallback = broken.bot_channel_decoration_maps(std::vector<std::string>{"-1003333"});
    ASSERT_TRUE(fallback.ok()) << fallback.error().message;
    ASSERT_EQ((*fallback)["detected"]["3333"].size(), 1u);
    EXPECT_EQ((*fallback)["detected"]["3333"][0]["bot_label"], "film_bot");
}

TEST_F(LibraryBotRegistryTest, RemovalCountsBothStoresAndLeavesAnInactiveRow)
{
    save(json::array({row(kFilm, "-1004444", true, true, true)}));
    // The save wrote to the older cache too. Without this mirrored row the legacy count below
    // could not be 1.
    ASSERT_EQ(media_test::scalar(m_media.file(), "SELECT COUNT(*) FROM stream_bot_channel_cache"), "1");
    // The channel was saved as -1004444 and is removed as 4444. The bot key identifies the bot and
    // the last argument stays empty.
    const json removed = m_registry.remove_bot_channel_access("4444", bot_key(kFilm), "");
    EXPECT_EQ(removed["central_rows"], 1);
    EXPECT_EQ(removed["legacy_rows"], 1);
    // The final true asks for inactive rows as well; a removed row would otherwise be missing from
    // the list.
    const auto rows = list_channel_access(m_access, std::string("4444"), true);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u) << "the row stays, inactive";
    EXPECT_EQ((*rows)[0]["active"], 0);
    EXPECT_EQ((*rows)[0]["status"], "rimosso");
    EXPECT_EQ((*rows)[0]["role"], "rimosso");
    EXPECT_EQ((*rows)[0]["detail"], "Rimosso manualmente dal DB Quiverly");
    // The five rights are joined into one text, so "00000" means that each of them was withdrawn,
    // followed by the same reason as in the access database.
    EXPECT_EQ(
        media_test::scalar(m_media.file(),
                           "SELECT can_read || can_send || can_edit || can_delete || is_admin || ':' || "
                           "last_error FROM stream_bot_channel_cache"),
        "00000:Rimosso manualmente dal DB Quiverly");
    const auto maps = m_registry.bot_channel_decoration_maps(std::vector<std::string>{"4444"});
    EXPECT_FALSE((*maps)["detected"].contains("4444")) << "a removed bot is no longer detected";
    EXPECT_EQ(m_registry.remove_bot_channel_access("4444", "", "")["central_rows"], 0);
}

TEST_F(LibraryBotRegistryTest, SetPrimaryRefusesFourWaysAndReplacesTheOtherBots)
{
    // The serie bot starts as the responsible one, so the test can show it being replaced.
    const auto lib = library("Film", "2026-01-01", bot_key(kSerie));
    item(lib, "5555", 1);
    // The serie bot may send and delete but not edit. That one missing right is enough for its
    // refusal below, even though it is already responsible for the library.
    save(json::array({row(kFilm, "5555", true, true, true), row(kSerie, "5555", true, false, true)}));

    // Turns a result into text, so each refusal can be compared by its message and an unexpected
    // success shows up as "ok".
    const auto refused = [&](const std::string& channel, const std::string& key) {
        const auto r = m_registry.set_primary_bot_for_channel(channel, key);
        return r.ok() ? std::string("ok") : r.error().message;
    };
    EXPECT_EQ(refused("5555", ""), "Bot non valido");
    EXPECT_EQ(refused(" ", bot_key(kFilm)), "Canale non valido");
    // A bot that is not configured gets its own message, not the one about missing rights, though
    // it has no access row either.
    EXPECT_EQ(refused("5555", bot_key(kStranger)), "Bot non trovato nella configurazione");
    EXPECT_EQ(refused("5555", bot_key(kSerie)),
              "Bot non impostabile come principale: prima rilevalo nel canale con permessi invio, modifica e "
              "cancellazione.");

    // The prefixed channel must reach the access rows and the items stored as plain 5555; both
    // counts below would be 0 if the spelling were compared literally.
    const auto done = m_registry.set_primary_bot_for_channel("-1005555", bot_key(kFilm));
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ((*done)["libraries"], 1);
    EXPECT_EQ((*done)["central_rows"], 1);
    EXPECT_EQ(primaries("5555"), bot_key(kFilm).substr(0, 6) + ";");
    EXPECT_EQ(media_test::scalar(m_media.file(), "SELECT responsible_bot_key FROM media_libraries"),
              bot_key(kFilm));
    // The helpers insert no links, so this row was written by the registry calls: disabled, not
    // primary and marked as replaced.
    EXPECT_EQ(media_test::scalar(
                  m_media.file(),
                  "SELECT enabled || is_primary || channel_status FROM media_library_bot_links WHERE "
                  "bot_key = '" +
                      bot_key(kSerie) + "'"),
              "00replaced");
    EXPECT_EQ(
        media_test::scalar(m_media.file(),
                           "SELECT enabled || is_primary FROM media_library_bot_links WHERE bot_key = '" +
                               bot_key(kFilm) + "'"),
        "11");
}

TEST_F(LibraryBotRegistryTest, ASaveKeepsOnePrimaryPerChannel)
{
    const auto lib = library("Film", "2026-01-01");
    item(lib, "6666", 1);
    // Both bots hold the three rights, so neither save can settle the primary on permissions
    // alone.
    save(json::array({row(kFilm, "6666", true, true, true), row(kSerie, "6666", true, true, true)}));
    ASSERT_TRUE(m_registry.set_primary_bot_for_channel("6666", bot_key(kSerie)).ok());
    // A detection's rows carry no primary mark: the one in force stays the only one.
    save(json::array({row(kFilm, "6666", true, true, true), row(kSerie, "6666", true, true, true)}));
    EXPECT_EQ(primaries("6666"), bot_key(kSerie).substr(0, 6) + ";");
    // Once it lost a right, the library's responsible bot takes over, else nobody.
    media_test::exec(m_media.file(),
                     "UPDATE media_libraries SET responsible_bot_key = '" + bot_key(kFilm) + "'");
    // The row lacks the edit right, so the serie bot loses its mark. The film bot is not part of
    // this save; it qualifies through its stored row and the responsible key set just before.
    save(json::array({row(kSerie, "6666", true, false, true)}));
    EXPECT_EQ(primaries("6666"), bot_key(kFilm).substr(0, 6) + ";");
}

// Checks the three possible answers of the permission lookup, with rows in the access database for
// 7777 and rows put directly into the older cache for the other known channels.
TEST_F(LibraryBotRegistryTest, CacheAllowsTable)
{
    // Central rows: a settings check answers every permission; a stream probe only "read".
    save(json::array({row(kFilm, "7777", true, false, false, false)}));
    // The row claims every right, yet its source limits what it proves, so asking for delete must
    // give no answer.
    ASSERT_TRUE(m_registry
                    .save_bot_channel_access_rows(json::array({row(kSerie, "7777", true, true, true)}),
                                                  SaveAccessOptions{"stream_probe"})
                    .ok());
    // Has no right set and a temporary error. Such a row says nothing about the bot's access, so
    // reading is unknown rather than denied.
    storage::media::StreamBotChannelCacheRow flood;
    flood.channel_id = "8888";
    flood.bot_sig = token_sig(kFilm);
    flood.bot_key = bot_key(kFilm);
    flood.last_error = "FLOOD_WAIT 30";
    ASSERT_TRUE(storage::media::upsert_stream_bot_channel_cache(m_media, flood).ok());
    // Differs from the row above in channel and error alone. Here the error is definite, which
    // turns the unknown into a plain no.
    storage::media::StreamBotChannelCacheRow absent = flood;
    absent.channel_id = "9999";
    absent.last_error = "not a participant";
    ASSERT_TRUE(storage::media::upsert_stream_bot_channel_cache(m_media, absent).ok());
    storage::media::StreamBotChannelCacheRow reader = flood;
    reader.channel_id = "1212";
    reader.can_read = true;
    // The copied flood error must go, or the row would no longer stand for a clean successful
    // read.
    reader.last_error.clear();
    ASSERT_TRUE(storage::media::upsert_stream_bot_channel_cache(m_media, reader).ok());

    // An empty expected value means that the stored rows cannot tell, which is different from
    // false, a definite refusal.
    struct Case
    {
        std::string channel;
        const char* token;
        std::string permission;
        std::optional<bool> expected;
    };

    // For 7777 the film bot can send but not edit, giving true and false from the same row. For
    // 1212 reading is true and admin false, since the cached row never set it; 3434 has no row at
    // all and stays unknown.
    const Case cases[] = {
        {"7777", kFilm, "read", true},
        {"-1007777", kFilm, "send", true},
        {"7777", kFilm, "edit", false},
        {"7777", kSerie, "read", true},
        {"7777", kSerie, "delete", std::nullopt}, // a stream probe proves only reading
        {"8888", kFilm, "read", std::nullopt},    // no access, transient error
        {"9999", kFilm, "read", false},
        {"1212", kFilm, "read", true},
        {"1212", kFilm, "admin", false},
        {"3434", kFilm, "read", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_registry.bot_channel_cache_allows(
                      c.channel, bot_key(c.token), token_sig(c.token), c.permission),
                  c.expected)
            << c.channel << " " << c.permission;
}

} // namespace
} // namespace qv::identities
