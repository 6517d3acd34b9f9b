// "Guarda su App" in the chat, over the simulated Telegram: who may press, the quota pre-test, the cached
// package, the countdown, the document and the removal of the personal copy.

#include <atomic>
#include <filesystem>
#include <fstream>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot/delivery/app_package_sends.h"
#include "bot/delivery/app_packages/package_cache_index.h"
#include "bot/delivery/tmdb/folder_names.h"
#include "bot/runtime/bot_config_view.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/download_stats.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"
#include "streaming/tokens/stream_identity.h"
#include "support/bot/bot_world.h"
#include "support/must.h"

namespace qv::test::app_package_sends {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Upper limit for one wait on the bot. A wait ends as soon as its condition holds, so the large
// value costs time only when something fails to arrive.
constexpr auto kBound = std::chrono::seconds(90);

/// TMDB as the bot sees it: every folder lookup counted, none found.
class CountingCards final : public bot::TmdbCardServices
{
public:
    // Atomic because the test reads it while the started bot may still be working on other
    // threads.
    std::atomic<int> lookups{0};

    void configure_poster_cache(std::int64_t) override {}

    Result<std::optional<std::int64_t>> parse_season_number(std::string_view name) override
    {
        // Names go through the real parsers, so titles, years and season numbers come out as in
        // the bot; only the lookups are simulated.
        return bot::tmdb::parse_season_number(name);
    }

    std::pair<std::string, std::optional<int>> parse_folder_title_year(std::string_view name) override
    {
        auto parsed = bot::tmdb::parse_folder_title_year(name);
        return {parsed.title, parsed.year};
    }

    std::shared_ptr<const json>
    enrich_folder(std::string_view, std::string_view, const bot::TmdbLookup&) override
    {
        // Folder and season lookups share this counter and a miss counts as well, so a test can
        // compare one total before and after a second press.
        ++lookups;
        return nullptr;
    }

    std::shared_ptr<const json>
    enrich_season(std::string_view, std::string_view, const bot::TmdbLookup&) override
    {
        ++lookups;
        return nullptr;
    }
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/// Serie (monitored) / Dark (2017) / Stagione 1 (12 episodes, the first in 3 parts); anna (role 1) and
/// carla (role 2) approved.
class AppPackageSends : public ::testing::Test
{
protected:
    AppPackageSends()
    {
        // These resets clear process-wide state left by an earlier test. They come before
        // get_db_name() and create_tables(), so that the databases are set up under this world's
        // own root.
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(world.root.path()));
        streaming::tokens::reset_signing_key_cache();
        m_index = storage::index::get_db_name();
        EXPECT_TRUE(storage::index::create_tables(m_index).ok());
        EXPECT_TRUE(storage::bot::create_tables().ok());
        folder("serie", "", "Serie");
        folder("dark", "serie", "Dark (2017)");
        folder("s1", "dark", "Stagione 1");
        // Messages 101 to 103 share one name and differ only in the suffixes .001 to .003, so they
        // form one logical file.
        for (int n = 1; n <= 3; ++n)
            file("10" + std::to_string(n), "s1", "Dark.S01E01.mkv.00" + std::to_string(n));
        // Episodes 2 to 12 take the ids 202 to 212, one message each. With the split first episode
        // that makes 12 logical files in 14 messages, the numbers the captions are checked for.
        for (int n = 2; n <= 12; ++n)
            file(std::to_string(200 + n),
                 "s1",
                 "Dark.S01E" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".mkv");
        // The rows above fill only the index; this call registers Serie in the bot's own database
        // as a monitored folder.
        EXPECT_TRUE(storage::bot::add_folder("serie", "Serie", "", "series").ok());
        config(json::object());
        // The world keeps a plain pointer to a fixture member, so the bot must be stopped before
        // that member is destroyed.
        world.tmdb_cards = &cards;
    }

    ~AppPackageSends() override
    {
        // Members are destroyed after this body in reverse order, cards before world. Stopping
        // here ends the bot's use of cards while it still exists.
        world.stop();
        streaming::tokens::reset_signing_key_cache();
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
    }

    void config(const json& extra)
    {
        // Every call starts again from these defaults, so overrides from an earlier call are not
        // kept. The high hit limit leaves room for the tests' repeated presses.
        json all{{"mode", "public"},
                 {"tmdb_api_key", "k"},
                 {"app_package_access_mode", "approved"},
                 {"anti_spam", {{"user_max_hits", 500}}}};
        // update() replaces whole top-level keys: passing anti_spam would drop user_max_hits
        // unless it is given again.
        all.update(extra);
        world.write_config(all);
    }

    void folder(const std::string& id, const std::string& parent, const std::string& name)
    {
        auto db = must(storage::sqlite::open(m_index));
        SQLite::Statement insert(
            *db,
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, ?, "
            "'', ?, 'folder', 'active')");
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.exec();
    }

    void file(const std::string& message_id, const std::string& parent, const std::string& name)
    {
        // The message id and channel -1001 stored here are the same values that a single-episode
        // press carries, as in "apppkgfile:s1:205:-1001".
        auto db = must(storage::sqlite::open(m_index));
        SQLite::Statement insert(
            *db,
            "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, "
            "parent_id, type, ext, status) VALUES (?, '-1001', 1, ?, '2024-01-01', '', ?, "
            "'file', '', 'active')");
        insert.bind(1, message_id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.exec();
    }

    void user(std::int64_t id, int role)
    {
        auto db = must(storage::sqlite::open(storage::bot::get_db_path()));
        // The replacing insert lets a test give a user another role while the bot is running; the
        // access mode test does so before each press.
        db->exec("INSERT OR REPLACE INTO users (telegram_id, first_name, status, banned, role, request_date) "
                 "VALUES (" +
                 std::to_string(id) + ", 'Utente', 1, 0, " + std::to_string(role) +
                 ", '2024-05-06 10:00:00')");
    }

    void start()
    {
        // Both users are stored as approved before the bot starts, so that their /start is
        // answered with the menu and not held back for approval.
        user(world.anna, 1);
        user(world.carla, 2);
        world.start();
        for (const auto* as : {"anna", "carla"}) {
            world.send(as, "/start"); // the menu's inline keyboard takes the presses
            // Gives the id of the first message with an inline keyboard, or 0 for none; the wait
            // below and the final check both rely on 0 meaning not found.
            const auto inline_of = [](const std::vector<mtproto::Message>& messages) -> mtproto::MessageId {
                for (const auto& m : messages)
                    if (std::holds_alternative<mtproto::InlineKeyboard>(m.buttons))
                        return m.id;
                return 0;
            };
            // The id is kept per user because press() sends its callback data against this
            // message, whichever buttons the message really shows.
            m_anchor[as] = inline_of(world.wait_bot_until(
                as, [&](const std::vector<mtproto::Message>& m) { return inline_of(m) != 0; }, kBound));
            ASSERT_NE(m_anchor[as], 0);
        }
    }

    /// Presses `data` and waits until the bot's messages after the press satisfy `done` (or the bound);
    /// those messages.
    std::vector<mtproto::Message> press(const std::string& as,
                                        const std::string& data,
                                        const std::function<bool(const std::vector<mtproto::Message>&)>& done)
    {
        world.telegram->clock.advance(6s); // past the 5 s a finished app action holds its target
        // The highest id before the press is the dividing line. It is taken once, ahead of the
        // retries, so messages caused by any attempt count as new, while a later edit of an older
        // message does not.
        mtproto::MessageId last = 0;
        for (const auto& m : world.messages(as))
            last = std::max(last, m.id);
        const auto after = [last](const std::vector<mtproto::Message>& messages) {
            std::vector<mtproto::Message> fresh;
            for (const auto& m : messages)
                if (m.id > last)
                    fresh.push_back(m);
            return fresh;
        };
        // The previous press's action may end a moment after its document arrived: press again past it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // An answer with "già in corso" means the target is still held, and the press is
            // repeated up to five times. Any other answer, or none at all, ends the loop, and the
            // wait below decides.
            const auto answer = world.answer(world.press_data(as, m_anchor[as], data), kBound);
            if (!answer || !contains(answer->text, "già in corso"))
                break;
            // Two kinds of time are needed: real time for the earlier action to finish, then
            // simulated time to get past its hold.
            world.settle(200ms);
            world.telegram->clock.advance(6s);
        }
        // The condition sees only the new messages. If it never holds, what has arrived by the
        // bound is returned, so callers must still check the result.
        return after(world.wait_bot_until(
            as, [&](const std::vector<mtproto::Message>& bot) { return done(after(bot)); }, kBound));
    }

    static const mtproto::Message* document_of(const std::vector<mtproto::Message>& messages)
    {
        // The result points into the given vector, so callers keep that vector in a variable for
        // as long as they use the document.
        for (const auto& m : messages)
            if (m.document() != nullptr)
                return &m;
        return nullptr;
    }

    static bool has_document(const std::vector<mtproto::Message>& messages)
    {
        return document_of(messages) != nullptr;
    }

    static std::function<bool(const std::vector<mtproto::Message>&)> text_arrives(std::string part)
    {
        // The text is captured by value because the returned function outlives this call's
        // parameter.
        return [part](const std::vector<mtproto::Message>& messages) {
            for (const auto& m : messages)
                if (contains(m.text.text, part))
                    return true;
            return false;
        };
    }

    /// The files a folder of the bot's holds now.
    std::vector<fs::path> files_in(const fs::path& dir, const std::string& ext = ".qvapkg") const
    {
        // A folder that cannot be opened gives an empty list, so an emptiness check also passes
        // when the folder was never made. Subfolders are not entered: listing packages() leaves
        // out the copies in stream_identity, which is why tests check both places.
        std::vector<fs::path> out;
        std::error_code ec;
        // The error_code forms end the loop instead of throwing if the folder cannot be read,
        // which matters because the bot may be deleting files meanwhile.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file() && it->path().extension() == ext)
                out.push_back(it->path());
        return out;
    }

    // Base packages lie directly in this folder, the personal copies in its stream_identity
    // subfolder.
    [[nodiscard]] fs::path packages() const { return world.root.path() / "app_packages"; }

    BotWorld world;
    CountingCards cards;
    // Being a member, it sets the variable before the constructor body runs, so the secret is in
    // place when the signing key cache is cleared there.
    ScopedEnv m_secret{"QUIVERLY_STREAM_IDENTITY_SECRET", "sends test secret"};

private:
    fs::path m_index;
    std::map<std::string, mtproto::MessageId> m_anchor;
};

TEST_F(AppPackageSends, SizesAndQuotaTexts)
{
    // Sizes round up to whole kilobytes with a minimum of 1: 0 bytes gives 1, 1024 gives 1 and
    // 1025 gives 2.
    for (const auto& [bytes, kb] :
         {std::pair<std::int64_t, std::int64_t>{0, 1}, {1, 1}, {1024, 1}, {1025, 2}, {1048576, 1024}})
        EXPECT_EQ(bot::package_size_kb(bytes), kb) << bytes;

    bot::BotConfigView cfg;
    cfg.daily_download_limit_enabled = true;
    cfg.daily_download_limit = 100;
    // The day comes from the simulated clock, the same one handed to the check, so the 95
    // downloads fall on the day being examined.
    const auto day = storage::bot::download_day(world.telegram->clock);
    must(storage::bot::increment_download_count(7, "anna", day, 95));
    const json normal{{"role", 1}};
    // 100 minus 95 leaves 5, fewer than the 12 required, so the request is refused. With the empty
    // fifth argument the text speaks of "questa serie".
    const auto refused =
        bot::check_app_package_download_quota_now(7, normal, cfg, 12, "", world.telegram->clock);
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(
        refused.second,
        "📲 Download insufficienti\n\n"
        "Non hai abbastanza download disponibili per caricare questa serie.\n\n"
        "Episodi/file richiesti: 12\nLimite giornaliero: 100\nGia' usati oggi: 95\nDisponibili ora: 5\n\n"
        "Scegli solo una puntata da mandare: entra nella stagione e premi il pulsante App accanto "
        "all'episodio.");

    struct Case
    {
        std::int64_t limit;
        bool enabled;
        json user;
        std::int64_t required;
        bool allowed;
    };

    // With 5 left, 1 and 5 pass and 6 does not, so the boundary is inclusive. A limit of 0 that is
    // enabled leaves nothing for role 1 but does not bind role 2, and a disabled limit binds
    // nobody. A user record without a role is limited like role 1.
    for (const auto& c : {Case{100, true, normal, 1, true},
                          Case{100, true, normal, 5, true},
                          Case{100, true, normal, 6, false},
                          Case{0, true, normal, 1, false},
                          Case{0, true, json{{"role", 2}}, 50, true},
                          Case{0, false, normal, 50, true},
                          Case{100, true, json::object(), 6, false}}) {
        cfg.daily_download_limit = c.limit;
        cfg.daily_download_limit_enabled = c.enabled;
        const auto decided = bot::check_app_package_download_quota_now(
            7, c.user, cfg, c.required, "questo film", world.telegram->clock);
        EXPECT_EQ(decided.first, c.allowed) << c.limit << " " << c.required << " " << c.user.dump();
        // The refusal text is empty exactly when the request is allowed.
        EXPECT_EQ(decided.second.empty(), c.allowed);
    }
}

TEST_F(AppPackageSends, AFolderPackageIsSentAsAPrivateDocumentAndItsCopyGoes)
{
    start();
    // Pressing on the series folder packs its whole subtree: Dark (2017) and Stagione 1 are the
    // two folders counted in the caption.
    const auto fresh = press("carla", "apppkg:dark", has_document);
    const auto* doc = document_of(fresh);
    ASSERT_NE(doc, nullptr) << world.transcript("carla");
    EXPECT_TRUE(doc->file_name().ends_with(".qvapkg")) << doc->file_name();
    const auto& caption = doc->text.text;
    EXPECT_TRUE(
        caption.starts_with("📲 Importa in Quiverly APK\n\nDark (2017)\n\nCartelle: 2\nFile logici: 12\n"
                            "Parti Telegram: 14\nPacchetto: "))
        << caption;
    EXPECT_TRUE(contains(caption, "Accesso valido fino al: "));
    EXPECT_TRUE(contains(caption, "Formato: quiverly-app-package"));
    const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&doc->buttons);
    ASSERT_NE(keyboard, nullptr);
    ASSERT_EQ(keyboard->rows.size(), 1U);
    EXPECT_EQ(keyboard->rows[0][0].text, "✖️ Chiudi");
    // Button data is held as bytes, so it is turned into a string before the comparison.
    EXPECT_EQ(std::string(keyboard->rows[0][0].data.begin(), keyboard->rows[0][0].data.end()), "close");
    // The status message ends as the result: the countdown was stopped before it.
    world.settle(1500ms);
    bool ready = false;
    for (const auto& m : world.messages("carla"))
        if (m.id < doc->id && m.text.text.starts_with("✅ Pacchetto App pronto\n\nDark (2017)\n\nCartelle: 2"))
            ready = true;
    EXPECT_TRUE(ready) << world.transcript("carla");
    // The personal copy is removed after sending, while the base package it was made from remains
    // for the next press.
    EXPECT_TRUE(files_in(packages() / "stream_identity").empty());
    EXPECT_EQ(files_in(packages()).size(), 1U); // the cached base package stays
}

TEST_F(AppPackageSends, AnUnchangedFolderIsServedFromTheCacheWithoutTmdb)
{
    start();
    ASSERT_TRUE(has_document(press("carla", "apppkg:dark", has_document))) << world.transcript("carla");
    EXPECT_EQ(cards.lookups.load(), 1); // no metadata anywhere: TMDB asked once, the miss cached
    const auto base = files_in(packages());
    ASSERT_EQ(base.size(), 1U);
    // The write time and the index are noted after the first press; if both are unchanged after
    // the second, the package was reused and not built again.
    const auto changed = fs::last_write_time(base[0]);
    const auto index = bot::app_packages::read_cache_index(world.root.path() / "config.json");
    ASSERT_EQ(index.size(), 1U);
    // A document must arrive this time too, otherwise the unchanged counter and file would also
    // fit a press that did nothing.
    ASSERT_TRUE(has_document(press("carla", "apppkg:dark", has_document))) << world.transcript("carla");
    EXPECT_EQ(cards.lookups.load(), 1);
    EXPECT_EQ(fs::last_write_time(base[0]), changed);
    EXPECT_EQ(bot::app_packages::read_cache_index(world.root.path() / "config.json"), index);
}

TEST_F(AppPackageSends, TheAccessModeDecidesWhoMayPress)
{
    struct Case
    {
        std::string mode;
        std::string as;
        int role;
        std::string refusal; // empty: the document comes
    };

    // Role 4 is refused under "disabled", so a higher role does not get round that mode. Under
    // "premium" role 1 is refused and role 2 served, and "approved" is enough for role 1.
    const Case cases[] = {
        {"disabled",
         "carla",
         4,
         "📲 App Streaming disattivato\n\nLa funzione Guarda su App e' disattivata dalla "
         "configurazione del bot."},
        {"premium",
         "anna",
         1,
         "⭐ Premium richiesto\n\nGuarda su App e' riservato agli utenti Premium.\nApri "
         "/premium o un ticket con /help per attivarlo."},
        {"premium", "carla", 2, ""},
        {"approved", "anna", 1, ""},
    };
    start();
    for (const auto& c : cases) {
        // The configuration and role change while the bot is running, so each case also relies on
        // the next press picking up the new values without a restart.
        config(json{{"app_package_access_mode", c.mode}});
        user(world.id_of(c.as), c.role);
        // The wait is for the expected outcome, refusal text or document, so a passing case does
        // not use up the whole bound.
        const auto fresh = c.refusal.empty() ? press(c.as, "apppkg:dark", has_document)
                                             : press(c.as, "apppkg:dark", text_arrives(c.refusal));
        if (c.refusal.empty()) {
            EXPECT_TRUE(has_document(fresh)) << c.mode << " " << world.transcript(c.as);
        } else {
            EXPECT_FALSE(has_document(fresh)) << c.mode;
            EXPECT_TRUE(text_arrives(c.refusal)(fresh)) << c.mode << " " << world.transcript(c.as);
        }
    }
}

TEST_F(AppPackageSends, TheQuotaRefusesTheSeriesButNotOneEpisode)
{
    config(json{{"daily_download_limit_enabled", true}, {"daily_download_limit", 100}});
    start();
    // The 95 downloads leave 5 for the day: too few for the 12 logical files of the series, enough
    // for one episode.
    must(storage::bot::increment_download_count(
        world.anna, "anna", storage::bot::download_day(world.telegram->clock), 95));
    const auto refused = press("anna", "apppkg:dark", text_arrives("Download insufficienti"));
    EXPECT_FALSE(has_document(refused));
    EXPECT_TRUE(text_arrives("Episodi/file richiesti: 12\nLimite giornaliero: 100\nGia' usati oggi: 95\n"
                             "Disponibili ora: 5")(refused))
        << world.transcript("anna");
    // The quota is tested before any packing, so a refusal leaves no file behind.
    EXPECT_TRUE(files_in(packages()).empty()); // nothing was built

    // The data names the folder s1, message 205 (episode 5) and its channel -1001. One file fits
    // into the 5 downloads left.
    const auto episode = press("anna", "apppkgfile:s1:205:-1001", has_document);
    const auto* doc = document_of(episode);
    ASSERT_NE(doc, nullptr) << world.transcript("anna");
    EXPECT_TRUE(contains(doc->text.text, "Dark (2017)\n\nCartelle: 2\nFile logici: 1\nParti Telegram: 1\n"));
    EXPECT_TRUE(contains(doc->text.text, "solo questo episodio."));
    // Sent and gone: neither the copy nor the base file package stays behind. They go once the send has
    // answered, a moment after the document reached the chat.
    for (int i = 0;
         i < 200 && !(files_in(packages() / "stream_identity").empty() && files_in(packages()).empty());
         ++i)
        world.settle(50ms);
    EXPECT_TRUE(files_in(packages() / "stream_identity").empty());
    EXPECT_TRUE(files_in(packages()).empty());
    EXPECT_EQ(
        must(storage::bot::get_download_count(world.anna, storage::bot::download_day(world.telegram->clock))),
        95); // a package counts nothing by itself
}

TEST_F(AppPackageSends, AFailedBuildSendsNothing)
{
    start();
    fs::remove_all(packages());                  // made at the bot's start
    // With a plain file where the folder should be, nothing can be created beneath it, whatever
    // rights the test process has.
    std::ofstream(packages()) << "not a folder"; // no package can be written
    // The refusal text is awaited first, so the missing document is checked once the bot has given
    // its final answer and not merely too early.
    const auto fresh = press("carla", "apppkg:dark", text_arrives("Pacchetto non creato"));
    EXPECT_FALSE(has_document(fresh));
    EXPECT_TRUE(
        text_arrives("⚠️ Pacchetto non creato\n\nNon sono riuscito a creare il pacchetto per l'App.\n"
                     "Riapri la cartella e riprova; se succede ancora apri un ticket con /help.")(fresh))
        << world.transcript("carla");
}

TEST_F(AppPackageSends, TheCopyGoesAlsoWhenTheSendFails)
{
    start();
    // The simulated server rejects the upload with error 400, so the package gets built but no
    // document reaches the chat.
    ASSERT_TRUE(
        world.telegram->admin()
            .add_fault(
                "@qv_main_bot", "messages.sendMedia", mtproto::sim::Action::rpc(400, "MEDIA_INVALID"), -1)
            .ok());
    // A single episode is used because its base package is not kept after a send either, so both
    // folders must end up empty. The wait looks for the ready text, which appears even though the
    // upload is rejected.
    const auto fresh = press("carla", "apppkgfile:s1:205:-1001", text_arrives("Pacchetto App pronto"));
    // Leaves time for the failed send to return and the files to be removed before the folders are
    // read.
    world.settle(1500ms);
    EXPECT_FALSE(has_document(world.messages("carla")));
    EXPECT_TRUE(files_in(packages() / "stream_identity").empty());
    EXPECT_TRUE(files_in(packages()).empty());
}

} // namespace
} // namespace qv::test::app_package_sends
