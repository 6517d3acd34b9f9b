// The Bot Tokens tab's channel regions: the channel and bot tables, their decorations, the report and its
// history, the long operations, and the whole tab against a simulated Telegram.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "identities/bot_access.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_matrix_report.h"
#include "identities/bot_tokens.h"
#include "identities/channel_cache_db.h"
#include "identities/library_bot_registry.h"
#include "mtproto/sim/admin.h"
#include "pages/settings/bot_fleet/bot_channel_regions.h"
#include "pages/settings/bot_fleet/bot_tokens_tab.h"
#include "pages/settings/bot_fleet/channel_tables.h"
#include "pages/settings/bot_fleet/workers/bot_loop_worker.h"
#include "pages/settings/settings_tab.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/media/media_db.h"
#include "storage/settings/settings_store.h"
#include "support/fake_clock.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "ui/theme/theme_runtime.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings::bot_fleet {
namespace {

using nlohmann::json;
namespace fleet = identities::fleet;

// Builds one detected-access row the way the maps expect it. The signature fills both bot_sig and
// token_sig and is the tail of bot_key, so "s1" gives "keys1". Reading and active are fixed to
// true; a test that needs a bot without access must write its own object.
json access_row(const std::string& channel,
                const std::string& sig,
                bool send,
                bool edit,
                bool remove,
                bool admin,
                const std::string& username = {})
{
    return json{{"channel_id", channel},
                {"bot_sig", sig},
                {"token_sig", sig},
                {"bot_key", "key" + sig},
                {"bot_username", username},
                {"can_read", true},
                {"can_send", send},
                {"can_edit", edit},
                {"can_delete", remove},
                {"is_admin", admin},
                {"active", true}};
}

// --- BotChannelTables -----------------------------------------------------------------------------------

TEST(BotChannelTables, OneChannelUnderDifferentIdFormsIsOneChannelAndEachBotIsListedOnce)
{
    // The same channel is entered under its bare id and under the -100 form, with three rows in
    // total. s1 appears in both lists, so merging the forms must leave two bots, whichever form
    // the caller asks with.
    ChannelMaps maps;
    maps.apply_decorations(json{{"detected",
                                 {{"1234", {access_row("1234", "s1", true, true, true, true, "film_bot")}},
                                  {"-1001234",
                                   {access_row("-1001234", "s1", true, true, true, true, "film_bot"),
                                    access_row("-1001234", "s2", false, false, false, false)}}}}});
    const auto rows = detected_bots_for_channel(maps, "-1001234");
    ASSERT_EQ(rows.size(), 2u) << "s1 under two forms counts once";
    EXPECT_EQ(detected_bots_for_channel(maps, "1234").size(), 2u);
    // The count covers the bots detected in the channel, not the is_admin flag: s2 has no right
    // beyond reading and still makes it 2. An unknown channel gives zero and an empty label.
    EXPECT_EQ(channel_bot_count_label(maps, "1234"), std::make_pair(2, std::string("2 Bot admin")));
    EXPECT_EQ(channel_bot_count_label(maps, "999"), std::make_pair(0, std::string()));
}

TEST(BotChannelTables, SixBotsShowFourAndPlusTwoAndTheTooltipNamesEveryOne)
{
    ChannelMaps maps;
    json rows = json::array();
    for (int i = 0; i < 6; ++i)
        rows.push_back(access_row(
            "77", "s" + std::to_string(i), i % 2 == 0, true, i == 0, i == 0, "bot" + std::to_string(i)));
    // The primary flag is what puts the star before bot0 in the label and "(principale)" in the
    // tooltip, and what makes the access label further down name that bot alone.
    rows[0]["is_primary"] = true;
    maps.apply_decorations(json{{"detected", {{"77", rows}}}});
    const auto [label, tooltip] = detected_bots_label_for_channel(maps, "77");
    EXPECT_EQ(label, "*bot0 [LIMC], bot1 [LM], bot2 [LIM], bot3 [LM] +2");
    // Six bots on a line each are joined by five line breaks, so the two bots hidden behind "+2"
    // in the label are still present in the tooltip.
    EXPECT_EQ(std::count(tooltip.begin(), tooltip.end(), '\n'), 5);
    EXPECT_NE(
        tooltip.find("bot0 (principale): admin; lettura: si, invio: si, modifica: si, cancellazione: si"),
        std::string::npos)
        << tooltip;
    EXPECT_EQ(access_label_for_channel(maps, "-10077"), "Principale: bot0");
    EXPECT_EQ(detected_bots_label_for_channel(maps, "88"),
              std::make_pair(std::string("Non rilevati"), std::string()));
}

TEST(BotChannelTables, ReadyCountsABotWithTheThreeRightsThatIsNoAdminWhileItsRowSaysAccessOk)
{
    ChannelMaps maps;
    // Channel 5 has a bot with send, edit and delete but no admin flag; channel 6 has an admin
    // that cannot edit; channel 7 has no rows. Only channel 5 is ready, which shows that readiness
    // follows the three rights and not the flag.
    const json not_admin = access_row("5", "s1", true, true, true, false);
    maps.apply_decorations(
        json{{"detected", {{"5", {not_admin}}, {"6", {access_row("6", "s2", true, false, true, true)}}}}});
    const std::vector<json> channels{{{"channel_id", "5"}}, {{"channel_id", "6"}}, {{"channel_id", "7"}}};
    EXPECT_EQ(ready_channel_count(maps, channels), 1);
    const BotRowView v = bot_row_view(not_admin);
    EXPECT_EQ(v.status, "accesso ok");
    EXPECT_TRUE(v.missing.empty());
    // A bot that can read but lacks a right keeps the status "accesso ok"; the gap shows up only
    // in the missing list. Code that needs full rights must therefore look at that list, not at
    // the status.
    const BotRowView partial = bot_row_view(access_row("6", "s2", true, false, true, true));
    EXPECT_EQ(partial.status, "accesso ok");
    EXPECT_EQ(partial.missing, std::vector<std::string>{"modifica"});
    // Without read access the missing list holds the single entry "accesso assente" instead of
    // naming the rights one by one. The row has no admin key either, and that gives the role "non
    // noto" rather than a plain no.
    const BotRowView none = bot_row_view(json{{"can_read", false}});
    EXPECT_EQ(none.status, "assente");
    EXPECT_EQ(none.missing, std::vector<std::string>{"accesso assente"});
    EXPECT_EQ(none.role, "non noto");
    // The empty object counts as absent. The other row has the three message rights and yet adds
    // nothing to the complete count, so this summary uses a stricter measure than
    // ready_channel_count, which accepts the same row.
    EXPECT_EQ(bot_table_summary({not_admin, json::object()}),
              "2 bot rilevati | 1 accesso valido | 0 permessi messaggi completi | 1 assenti");
}

TEST(BotChannelTables, AccessLabelsAndTheVerifiedNamesOfEveryVariant)
{
    ChannelMaps maps;
    // The names are given as b, a and come out as "a, b", so the label does not depend on the
    // order of the stored references. The lookups that follow use -10042, -42 and 42 for the same
    // channel.
    maps.apply_decorations(
        json{{"bot_refs", {{"42", {"b", "a"}}}}, {"library_refs", {{"42", "1 - Film (movie)"}}}});
    EXPECT_EQ(access_label_for_channel(maps, "-10042"), "Assegnato: a, b");
    EXPECT_EQ(channel_library_label(maps, "-42"), "1 - Film (movie)");
    // The third argument is the text for a channel with no linked library. It is not used when a
    // reference exists, as the line above shows.
    EXPECT_EQ(channel_library_label(maps, "43", "Non collegato"), "Non collegato");
    // Five names are remembered in reverse order under the -100 form. The label sorts them, shows
    // four and ends with dots, and a verified name now takes precedence over the "Assegnato" label
    // seen before.
    for (const char* name : {"e", "d", "c", "b", "a"})
        maps.remember_access("-10042", name);
    EXPECT_EQ(access_label_for_channel(maps, "42"), "Verificato: a, b, c, d ...")
        << "an ok row under -100 marks the bare id too";
    maps.apply_decorations(json::object());
    EXPECT_EQ(access_label_for_channel(maps, "42"), "Verificato: a, b, c, d ...") << "the memory only grows";
    EXPECT_EQ(access_label_for_channel(maps, "1"), "Da verificare");
}

TEST(BotChannelTables, AssignToTenChannelsListsEightAndAnEllipsis)
{
    std::vector<json> channels;
    for (int i = 0; i < 10; ++i)
        channels.push_back({{"title", "C" + std::to_string(i)}, {"channel_id", std::to_string(i)}});
    const std::string text = assign_confirmation(2, channels);
    // rfind with position 0 can only match at the very start, so comparing it with 0 is a
    // starts-with check. It pins the opening sentence and the first listed channel without fixing
    // the rest of the text.
    EXPECT_EQ(text.rfind("Quiverly aggiungera o aggiornera 2 bot su 10 canale/i.\n\nCanali:\n- C0\n", 0), 0u);
    EXPECT_NE(text.find("- C7\n- ...\n"), std::string::npos);
    EXPECT_EQ(text.find("- C8"), std::string::npos);
    EXPECT_EQ(fix_confirmation(3, "Film").rfind("Quiverly controllera' 3 bot nel canale:\n\nFilm\n\n", 0),
              0u);
}

// --- BotMatrixReport ------------------------------------------------------------------------------------

TEST(BotMatrixReport, BucketsLogLinesAndDetails)
{
    // The bucket is decided from more than one field. A status of "rinviato" defers the row, a
    // FLOOD_WAIT in the detail defers it even when the status says something else, and a
    // successful row stays ok although its status reads "limite".
    EXPECT_EQ(fleet::matrix_row_bucket(json{{"ok", false}, {"status", "rinviato"}}),
              fleet::MatrixBucket::deferred);
    EXPECT_EQ(fleet::matrix_row_bucket(
                  json{{"ok", false}, {"status", "non utilizzabile"}, {"detail", "FLOOD_WAIT_X"}}),
              fleet::MatrixBucket::deferred);
    EXPECT_EQ(fleet::matrix_row_bucket(json{{"ok", false}, {"status", "assente"}}),
              fleet::MatrixBucket::todo);
    EXPECT_EQ(fleet::matrix_row_bucket(json{{"ok", true}, {"status", "limite"}}), fleet::MatrixBucket::ok);

    EXPECT_EQ(
        fleet::simplify_bot_matrix_detail("CHAT ADMIN PRIVILEGES ARE REQUIRED (caused by EditAdminRequest)"),
        "l'account Telegram collegato non puo' aggiungere/modificare admin in questo canale; controlla il "
        "permesso 'Aggiungere amministratori'.");
    // A text that matches no known error is cut: 300 characters become the first 220 plus three
    // dots.
    const std::string long_text(300, 'x');
    EXPECT_EQ(fleet::simplify_bot_matrix_detail(long_text), std::string(220, 'x') + "...");
    // The wait message is 21 characters plus 280, so 301 in all and well above the cut of 220. It
    // still comes back whole, losing only the "(caused by ...)" tail, so the waiting time stays
    // readable.
    const std::string flood = "A wait of 30 seconds " + std::string(280, 'y');
    EXPECT_EQ(fleet::simplify_bot_matrix_detail(flood + " (caused by GetParticipant)"), flood);
    EXPECT_EQ(fleet::simplify_bot_matrix_detail("too many admins"),
              "il canale ha raggiunto il limite di amministratori.");

    const json ok{{"ok", true},
                  {"bot_name", "@b"},
                  {"channel_title", "Film"},
                  {"status", "messaggi ok"},
                  {"can_read", true},
                  {"can_send", true},
                  {"can_edit", true},
                  {"can_delete", true}};
    EXPECT_EQ(fleet::bot_matrix_log_line(3, 10, ok, true), "✅ 3/10 @b -> Film: riuscita: messaggi ok [LIMC]");
    // This row has no bot name, title, status or ok flag. The line falls back to the token id, the
    // channel id and the word "errore", and counts the row as failed, so an incomplete row can
    // still be logged.
    EXPECT_EQ(fleet::bot_matrix_log_line(
                  1, 2, json{{"token_id", "42"}, {"channel_id", "-1001"}, {"detail", "boom"}}, false),
              "🔴 1/2 42 -> -1001: non riuscita: errore - boom");
}

TEST(BotMatrixReport, TheProgressThrottleFor100And1000Pairs)
{
    // Replays a whole run from 1 to total and collects the steps that would be logged, so that the
    // complete pattern can be compared rather than single values.
    const auto logged = [](int total) {
        std::vector<int> out;
        for (int done = 1; done <= total; ++done)
            if (fleet::should_log_bot_progress(done, total))
                out.push_back(done);
        return out;
    };
    // The first three steps are logged so that a run shows life early, then each tenth: 13 lines
    // for 100 pairs. With 1000 pairs the interval grows to 50, which gives 3 + 20 = 23 lines, so
    // the log does not grow in step with the run.
    std::vector<int> hundred{1, 2, 3};
    for (int i = 10; i <= 100; i += 10)
        hundred.push_back(i);
    EXPECT_EQ(logged(100), hundred);
    std::vector<int> thousand{1, 2, 3};
    for (int i = 50; i <= 1000; i += 50)
        thousand.push_back(i);
    EXPECT_EQ(logged(1000), thousand);
    // A total of 0 still gets an answer, so a caller that does not know the total yet can ask
    // without a check of its own.
    EXPECT_TRUE(fleet::should_log_bot_progress(10, 0));
}

TEST(BotMatrixReport, TheHistoryKeepsTheLastThousandRowsWithExactlyItsFields)
{
    // The settings store is shared by the process. It is pointed at a temporary directory before
    // anything is saved, otherwise the rows would land in the settings that other tests or the
    // user rely on.
    qv::test::TempDataRoot root;
    storage::settings::testing::reset_settings_store(
        storage::settings::settings_paths_from_environment(root.path()));
    json rows = json::array();
    for (int i = 0; i < 1500; ++i)
        rows.push_back({{"bot_name", ""}, {"token_id", std::to_string(i)}, {"ok", i % 2 == 0}, {"extra", 1}});
    // The string is dropped before the cut to the last thousand. If it took a place, the first
    // kept row would be 501; with 1500 valid rows it is 1500 - 1000 = 500.
    rows.push_back("not a map");
    ASSERT_TRUE(fleet::save_bot_matrix_rows(rows).ok());
    const json config = storage::settings::get_config();
    const auto& kept = config[fleet::kMatrixRowsKey];
    ASSERT_EQ(kept.size(), 1000u);
    EXPECT_EQ(kept[0]["bot_name"], "500") << "the token id when the name is empty";
    EXPECT_EQ(kept[999]["token_id"], "1499");
    // Each stored row has a fixed set of 14 fields: unknown keys such as "extra" are removed, and
    // fields that the input did not carry are filled in. Readers of the history can thus rely on
    // the same keys in old and new rows.
    EXPECT_FALSE(kept[0].contains("extra"));
    EXPECT_EQ(kept[0].size(), 14u);
    EXPECT_EQ(config[fleet::kMatrixSavedAtKey].get<std::string>().size(), 19u);
}

// --- the tab ----------------------------------------------------------------------------------------------

constexpr const char* kOwner = "+390000000001";
// This account owns neither the channels nor the bots that with_telegram creates. Logging in as it
// gives a valid session whose live channel list is empty.
constexpr const char* kOther = "+390000000002";

/// A simulated Telegram with three channels and two bots, the account logged in on a real loop, the
/// registries on a temporary root, and the pauses of the bot runs on a clock the test moves.
class BotChannelsTab : public ::testing::Test
{
protected:
    // The store must be redirected before a page is opened, since pages read their settings from
    // it. m_root is ready at this point because members are built before the constructor body
    // runs.
    BotChannelsTab()
    {
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
        ui::remember_dark_mode(false);
    }

    // The order matters. The page goes first because its widgets and workers use the client, the
    // loop and the pool. The client must disconnect while the loop can still run its coroutine,
    // and only then do the loop and the pool stop. Tests that never logged in have no client to
    // close.
    ~BotChannelsTab() override
    {
        m_page.reset();
        if (m_client)
            (void)m_loop->submit(m_client->disconnect(), std::chrono::seconds(10));
        m_loop->stop();
        m_pool.stop();
    }

    // Builds the whole back end: simulated server, login, client on a running loop, registry,
    // services and cache. It must come before open(), because the tab receives these objects when
    // it is created. The account chooses only who logs in; bots and channels belong to kOwner in
    // either case.
    void with_telegram(const std::string& account = kOwner)
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner")
            .user(kOther, "Other")
            .bot(kOwner, "film_bot")
            .bot(kOwner, "serie_bot")
            .channel(kOwner, "Alfa")
            .channel(kOwner, "Beta")
            .channel(kOwner, "Gamma");
        m_sim = builder.build();
        m_tokens = builder.tokens();
        // The ids keep the order of creation, so index 0 is Alfa, 1 is Beta and 2 is Gamma. The
        // helpers and tests address channels by this index, which is not necessarily their row in
        // the table.
        for (const auto id : builder.channels())
            m_channels.push_back(std::to_string(id));
        const auto session = m_sim->login(account)->session_string();
        // The loop has to run before the submit below, which waits up to ten seconds for the
        // connect coroutine to finish on it.
        m_loop->start();
        m_client = m_sim->factory()->user_client(m_loop->executor(), session, m_sim->options());
        ASSERT_TRUE(m_loop->submit(m_client->connect(), std::chrono::seconds(10)).ok());
        m_access = std::make_unique<storage::bot_access::BotAccessDb>(m_root.path() / "bot_access.db");
        m_registry = std::make_shared<identities::LibraryBotRegistry>(
            *m_access, storage::media::MediaDb(m_root.path() / storage::media::kMediaDbFileName));
        auto services = std::make_shared<identities::BotChannelServices>();
        services->factory = m_sim->factory();
        // Bot runs take their pauses from this clock. It moves only when a test advances it, so a
        // run stands still in its first pause until settle() is called.
        services->clock = &m_pauses;
        services->runner = &m_runner;
        services->registry = std::make_shared<identities::AsyncBotAccess>(m_runner, *m_access);
        services->catalog = std::make_shared<identities::MediaLibraryCatalog>(m_runner, m_registry);
        m_services = services;
        m_cache = identities::ChannelCacheDb::open(m_root.path() / "cache_channels.db",
                                                   m_root.path() / "fallback.db");
        // The tokens go into the settings before a page exists, and the tab's token table is
        // filled from there. Row 0 is film_bot and row 1 is serie_bot, the order in which the
        // builder made them.
        ASSERT_TRUE(storage::settings::save_config({{"BOT_TOKENS", m_tokens}, {"BOT_TOKEN", ""}}).ok());
    }

    // Sets the rights directly on the simulated server, past the application, to prepare a state
    // the tab then has to discover. The rights are a comma-separated list such as "post,edit". It
    // needs with_telegram first, as at() throws when the channel list is still empty.
    void admin(int channel, const std::string& bot, const std::string& rights)
    {
        const auto parsed = mtproto::sim::parse_admin_rights(rights);
        ASSERT_TRUE(parsed.ok());
        ASSERT_TRUE(m_sim->admin().set_admin(m_channels.at(channel), bot, *parsed).ok());
    }

    // Collects what the tab gets from its host. Values are read from the fixture at this moment,
    // so a test that wants its own decoration reader or time limit must set the member before
    // open(). The delays are -1 and the tests start loading and restoring by hand, which keeps
    // their order under control.
    BotFleetServices fleet()
    {
        BotFleetServices s;
        s.runtime_start_delay_ms = -1;
        s.restore_delay_ms = -1;
        s.channel_load_delay_ms = -1;
        s.channels = m_services;
        s.registry = m_registry;
        // Hands out a plain pointer while the fixture keeps the ownership. It is null in tests
        // that never call with_telegram.
        s.channel_cache = [this] {
            return m_cache.get();
        };
        s.reload_host_channels = [this] {
            ++m_host_reloads;
        };
        s.decoration_maps = m_decoration_maps;
        s.matrix_bound = m_matrix_bound;
        return s;
    }

    // Builds a settings page around one real Bot Tokens tab and returns the tab, which belongs to
    // the page. Resetting m_page destroys it, so a test that reopens must fetch the tab and its
    // regions again.
    BotTokensTab* open()
    {
        SettingsPageServices services;
        services.prompter = &m_prompter;
        services.first_profile_delay_ms = -1;
        // The account is looked up at each call instead of being stored, and a fixture without a
        // client answers that nobody is logged in. The decoration tests run in that state.
        services.current_account = [this]() -> std::optional<ui::CurrentAccount> {
            if (!m_client)
                return std::nullopt;
            return ui::CurrentAccount{m_client, m_loop};
        };
        services.apply_theme = [](double) {
        };
        services.tabs.set_factory(SettingsSlot::bot_tokens, [this](SettingsTab& page) -> QWidget* {
            return new BotTokensTab(page, fleet());
        });
        // The services are moved into the page here, so the prompter, the account and the tab
        // factory must be filled in before this line.
        m_page = std::make_unique<SettingsTab>(nullptr, std::move(services));
        auto* tab = dynamic_cast<BotTokensTab*>(m_page->tab_page(SettingsSlot::bot_tokens));
        // ASSERT macros return without a value and so cannot be used in a function that returns a
        // pointer. The failure is recorded here and the null check keeps the next step from
        // dereferencing it.
        EXPECT_NE(tab, nullptr);
        if (tab != nullptr)
            tab->spin_bot_request_delay->setValue(1000);
        return tab;
    }

    /// Runs the GUI and moves the pauses' clock until `condition` holds.
    template <class Condition> bool settle(Condition&& condition, int timeout_ms = 120000)
    {
        // Each poll moves the pause clock by 250 ms before it tests the condition, so a pause of
        // 8000 ms takes 32 polls instead of eight real seconds. The clock moves even if the
        // condition already holds; use plain wait_until when a run must stay paused.
        return qv::test::wait_until(
            [&] {
                m_pauses.advance(std::chrono::milliseconds(250));
                return condition();
            },
            timeout_ms);
    }

    bool idle(BotTokensTab* tab) { return !tab->regions()->any_worker_running(); }

    /// Loads the channels live and waits for the decorated table.
    void load(BotTokensTab* tab)
    {
        tab->regions()->btn_bot_channels_refresh_live->click();
        // Waiting for three rows alone would not do on a reload, where the old rows may still be
        // shown, so the workers must be done as well. The count of three fits the kOwner login
        // only.
        ASSERT_TRUE(settle([&] { return idle(tab) && tab->regions()->tbl_bot_channels->rowCount() == 3; }))
            << tab->lbl_bot_matrix_status->text().toStdString();
    }

    void select_channel(BotTokensTab* tab, int row)
    {
        // Makes the row current through the title column. This is a different thing from ticking
        // the box in column 0: the detail table follows the current row, while the bulk operations
        // in these tests use the ticked boxes.
        tab->regions()->tbl_bot_channels->setCurrentCell(row, 1);
    }

    int row_of(BotTokensTab* tab, const std::string& title)
    {
        // Rows are found by title because the table order is not taken for granted. The result is
        // -1 when no title matches, which is not a row that item() can return.
        auto* table = tab->regions()->tbl_bot_channels;
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, 1)->text() == QString::fromStdString(title))
                return r;
        return -1;
    }

    // Reads the administrators from the simulated server and not from the registry, so a test can
    // compare what really happened there with what the application recorded.
    std::vector<mtproto::sim::AdminEntry> admins(int channel)
    {
        auto listed = m_sim->admin().list_admins(m_channels.at(channel));
        EXPECT_TRUE(listed.ok());
        return listed.ok() ? *listed : std::vector<mtproto::sim::AdminEntry>{};
    }

    std::optional<mtproto::sim::AdminEntry> admin_of(int channel, const std::string& bot)
    {
        for (const auto& entry : admins(channel))
            if (entry.user == bot)
                return entry;
        return std::nullopt;
    }

    QString log_text(BotTokensTab* tab) const { return tab->bot_tokens_log->toPlainText(); }

    // Lists registry rows across all channels, as no channel is passed as a filter. The source
    // tells which operation wrote a row, for example "settings_check"; an empty source keeps each
    // row. A failed read looks like an empty list.
    std::vector<json> registry_rows(const std::string& source = {})
    {
        std::vector<json> out;
        const auto rows = identities::list_channel_access(*m_access, std::nullopt, true);
        if (rows.ok())
            for (const auto& r : *rows)
                if (source.empty() || r.value("source", std::string()) == source)
                    out.push_back(r);
        return out;
    }

    // The rights a nomination should give. Tests compare the whole structure for equality, so an
    // extra right granted by mistake fails as well as a missing one.
    static mtproto::AdminRights message_rights()
    {
        mtproto::AdminRights rights;
        rights.post_messages = rights.edit_messages = rights.delete_messages = true;
        return rights;
    }

    // Members are destroyed in reverse order, so the directory declared first is removed last,
    // after the databases inside it are closed. For the same reason the pool stands before the
    // runner that refers to it.
    qv::test::TempDataRoot m_root;
    qv::test::FakePrompter m_prompter;
    qv::FakeClock m_pauses;
    qv::WorkerPool m_pool{2};
    qv::WorkerPoolRunner m_runner{m_pool};
    std::unique_ptr<qv::test::SimTelegram> m_sim;
    std::vector<std::string> m_tokens;
    std::vector<std::string> m_channels; // marked
    std::shared_ptr<qv::Loop> m_loop = std::make_shared<qv::Loop>("account");
    std::shared_ptr<mtproto::Client> m_client;
    std::unique_ptr<storage::bot_access::BotAccessDb> m_access;
    std::shared_ptr<identities::LibraryBotRegistry> m_registry;
    std::shared_ptr<const identities::BotChannelServices> m_services;
    std::unique_ptr<identities::ChannelCacheDb> m_cache;
    std::function<Result<json>(const std::vector<std::string>&)> m_decoration_maps;
    // Two hours, far above what a simulated run needs, so a run does not time out unless a test
    // lowers the limit before open().
    std::chrono::milliseconds m_matrix_bound{7200000};
    int m_host_reloads = 0;
    std::unique_ptr<SettingsTab> m_page;
};

// --- BotChannelDecorations ------------------------------------------------------------------------------

TEST_F(BotChannelsTab, TwoRequestsDuringOneReadCauseOneMoreReadAndAnErrorKeepsTheMaps)
{
    // The flags are atomic because the reader runs on a worker thread while the test changes them
    // from the GUI thread. Holding release at false keeps the first read open for as long as the
    // test needs.
    std::atomic<int> reads{0};
    std::atomic<bool> release{false};
    std::atomic<bool> fail{false};
    m_decoration_maps = [&](const std::vector<std::string>& ids) -> Result<json> {
        ++reads;
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (fail.load())
            return Error(ErrorCode::unavailable, "database is locked");
        return json{{"library_refs", {{ids.at(0), "1 - Film (movie)"}}}};
    };
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    // Passing true fills the table and starts a decoration read at once, which is why the cells
    // show their waiting texts and the read counter reaches 1 without a further call.
    regions->channels_table_set({json{{"title", "Alfa"}, {"channel_id", "100"}}}, true);
    EXPECT_EQ(regions->tbl_bot_channels->item(0, 4)->text(), QStringLiteral("Caricamento..."));
    EXPECT_EQ(regions->tbl_bot_channels->item(0, 6)->text(), QStringLiteral("Aggiorno..."));
    ASSERT_TRUE(qv::test::wait_until([&] { return reads.load() == 1; }));
    // Both requests arrive while the first read is blocked. They must merge into one repeat,
    // giving two reads in total and not three.
    regions->refresh_bot_channel_decorations();
    regions->refresh_bot_channel_decorations();
    EXPECT_EQ(tab->lbl_bot_matrix_status->text(), QStringLiteral("Aggiornamento canali gia' in corso..."));
    release = true;
    ASSERT_TRUE(qv::test::wait_until([&] { return reads.load() == 2 && !regions->decorations_running(); }));
    // Gives a surplus third read time to show up. Without the wait, the check could pass before
    // such a read had begun.
    QTest::qWait(100);
    EXPECT_EQ(reads.load(), 2) << "however many requests came, one more read";
    EXPECT_EQ(regions->tbl_bot_channels->item(0, 4)->text(), QStringLiteral("1 - Film (movie)"));

    // release is still true, so this read returns its error immediately. The status and the log
    // must report it while the library name from the earlier read stays in the maps.
    fail = true;
    regions->refresh_bot_channel_decorations();
    ASSERT_TRUE(qv::test::wait_until([&] { return reads.load() == 3 && !regions->decorations_running(); }));
    EXPECT_EQ(
        tab->lbl_bot_matrix_status->text(),
        QStringLiteral("Canali disponibili: 1. Dettagli non aggiornati: unavailable: database is locked"));
    EXPECT_TRUE(log_text(tab).contains(
        QStringLiteral("Dettagli canali non aggiornati: unavailable: database is locked")));
    EXPECT_EQ(regions->maps().library_refs.at("100"), "1 - Film (movie)") << "the previous maps stay";
}

TEST_F(BotChannelsTab, ARequestDuringAReadEndsWithTheLatestMapsAndAProgressEventForAnotherChannelIsIgnored)
{
    std::atomic<int> reads{0};
    std::atomic<bool> release{false};
    m_decoration_maps = [&](const std::vector<std::string>&) -> Result<json> {
        // The number is taken once per read and kept locally, so the first read stays number 1 and
        // answers "stale" even after the counter has moved on. Reading the counter again at the
        // return could give the wrong answer.
        const int n = ++reads;
        while (n == 1 && !release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return json{{"library_refs", {{"100", n == 1 ? "stale" : "fresh"}}}};
    };
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    regions->channels_table_set({json{{"title", "Alfa"}, {"channel_id", "100"}}}, true);
    ASSERT_TRUE(qv::test::wait_until([&] { return reads.load() == 1; }));
    const int first = regions->decorations_generation();
    regions->refresh_bot_channel_decorations(); // pending: read again once the first is back
    release = true;
    ASSERT_TRUE(qv::test::wait_until([&] { return reads.load() == 2 && !regions->decorations_running(); }));
    // A higher generation shows that the repeat counted as a new read, and the map check that its
    // answer is the one kept.
    EXPECT_GT(regions->decorations_generation(), first);
    EXPECT_EQ(regions->maps().library_refs.at("100"), "fresh");

    // The channel is entered as -100100 with two steps. An update for 555 matches nothing and
    // leaves the count at 0. The three updates that follow, under either form of the id, all hit
    // this channel, but the count stops at 2.
    regions->prepare_channel_progress_panel({json{{"title", "Alfa"}, {"channel_id", "-100100"}}}, 2);
    regions->update_channel_progress("555");
    EXPECT_EQ(regions->channel_progress_count("100"), 0);
    regions->update_channel_progress("100");
    regions->update_channel_progress("-100100");
    regions->update_channel_progress("100");
    // Here "-100" means the negative form of channel 100, not an empty id behind the -100 prefix.
    // Stripping the prefix without looking at what remains would lose the channel.
    EXPECT_EQ(regions->channel_progress_count("-100"), 2) << "never above the steps";
    regions->clear_channel_progress_panel();
    EXPECT_FALSE(regions->channel_progress_active());
}

// --- BotLongOperations --------------------------------------------------------------------------------

TEST_F(BotChannelsTab, ATimedOutRunKeepsItsKindAndTheLockUntilItsCoroutineEnds)
{
    with_telegram();
    // The limit runs in real time, not on the pause clock: the run is stuck in its first pause and
    // still times out after 50 ms.
    m_matrix_bound = std::chrono::milliseconds(50);
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    regions->channels_table_set({json{{"title", "Alfa"}, {"channel_id", m_channels[0]}}}, false);
    // The first pause of the run sleeps on the test's clock, which stays still for now.
    regions->run_bot_channel_matrix("check",
                                    std::vector<std::string>{m_tokens[0]},
                                    std::vector<json>{{{"title", "Alfa"}, {"channel_id", m_channels[0]}}});
    // wait_until is used on purpose. settle() would move the pause clock, let the run finish and
    // skip the closing state this test is about.
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return regions->btn_bot_matrix_check->text() == QStringLiteral("in chiusura…"); }));
    // Reporting the timeout does not end the run: its coroutine can still write. The buttons
    // therefore stay locked, and a new run could otherwise overlap with the old one.
    EXPECT_FALSE(regions->btn_bot_matrix_promote->isEnabled());
    EXPECT_FALSE(regions->btn_bot_nominate_admins->isEnabled());
    EXPECT_FALSE(tab->btn_save_bot_access_rules->isEnabled());
    EXPECT_TRUE(regions->any_worker_running()) << "the kind stays taken";
    const std::size_t boxes = m_prompter.boxes.size();
    regions->run_bot_channel_matrix("check",
                                    std::vector<std::string>{m_tokens[0]},
                                    std::vector<json>{{{"title", "Alfa"}, {"channel_id", m_channels[0]}}});
    EXPECT_EQ(m_prompter.boxes.size(), boxes) << "a second run is not started";
    // Now the clock moves, the coroutine leaves its pause and ends, and only then are the lock and
    // the button text given back.
    ASSERT_TRUE(settle([&] { return idle(tab); }));
    EXPECT_TRUE(regions->btn_bot_matrix_check->isEnabled());
    EXPECT_EQ(regions->btn_bot_matrix_check->text(), QStringLiteral("Verifica lettura"));
    EXPECT_TRUE(tab->btn_save_bot_access_rules->isEnabled());
    // The late end does not turn the timeout into a success. The status keeps the failure at its
    // start and gains a closing note at its end.
    EXPECT_TRUE(tab->lbl_bot_matrix_status->text().startsWith(QStringLiteral("Operazione fallita: timeout")))
        << tab->lbl_bot_matrix_status->text().toStdString();
    EXPECT_TRUE(tab->lbl_bot_matrix_status->text().endsWith(QString::fromUtf8(kOverdueEnd)));
    // Its registry writes still happened.
    EXPECT_FALSE(registry_rows("settings_check").empty());
}

TEST_F(BotChannelsTab, TheLockIsReleasedAfterAFailureAndBatchLimitsCutTheNomination)
{
    with_telegram();
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    // One token six times and thirty invented channel ids are enough, because only the counts
    // matter here and both confirmations are refused before a run could begin.
    std::vector<std::string> six(6, m_tokens[0]);
    std::vector<json> thirty;
    for (int i = 0; i < 30; ++i)
        thirty.push_back({{"title", "C" + std::to_string(i)}, {"channel_id", "abc" + std::to_string(i)}});
    tab->spin_bot_batch_limit->setValue(4);
    tab->spin_channel_batch_limit->setValue(20);
    // No confirmation: nothing starts, but the limits were applied first.
    m_prompter.yes_no.push_back(false);
    BotChannelRegions::Nomination request;
    request.tokens_override = six;
    request.channels_override = thirty;
    regions->nominate_selected_bots_as_admins(request);
    EXPECT_TRUE(
        log_text(tab).contains(QStringLiteral("Limiti batch nomina applicati: 6->4 bot, 30->20 canali.")));
    // The limits of 4 bots and 20 channels give 4 x 20 = 80 pairs. With apply_limits off, the same
    // request asks for 6 x 30 = 180.
    EXPECT_NE(m_prompter.boxes.back().find("su 20 canale/i (80 coppie bot/canale)"), std::string::npos)
        << m_prompter.boxes.back();
    m_prompter.yes_no.push_back(false);
    request.apply_limits = false;
    regions->nominate_selected_bots_as_admins(request);
    EXPECT_NE(m_prompter.boxes.back().find("(180 coppie bot/canale)"), std::string::npos)
        << "fix and assign run all";

    // A run whose services are missing fails at once: the lock comes back with the texts.
    m_services.reset();
    // The services are handed over when the tab is built, so dropping them takes effect only on a
    // new page. Pointers to the old tab end with the old page and are fetched again below.
    m_page.reset();
    tab = open();
    regions = tab->regions();
    regions->run_bot_channel_matrix("promote",
                                    std::vector<std::string>{m_tokens[0]},
                                    std::vector<json>{{{"title", "Alfa"}, {"channel_id", m_channels[0]}}});
    // No event loop runs between the call and this check, so the lock and the busy text must be
    // set inside the call itself and not by a later signal.
    EXPECT_FALSE(regions->btn_detect_channel_bots->isEnabled());
    EXPECT_EQ(regions->btn_bot_matrix_promote->text(), QStringLiteral("Sincronizzo admin..."));
    ASSERT_TRUE(settle([&] { return idle(tab); }));
    EXPECT_TRUE(regions->btn_detect_channel_bots->isEnabled());
    EXPECT_EQ(regions->btn_bot_matrix_promote->text(), QStringLiteral("Sincronizza admin esistenti"));
    EXPECT_NE(m_prompter.boxes.back().find("servizi bot non disponibili"), std::string::npos)
        << m_prompter.boxes.back();
    EXPECT_TRUE(
        regions->btn_bot_matrix_promote->toolTip().contains(QStringLiteral("Non cambia nulla su Telegram")));
}

TEST_F(BotChannelsTab, PrimaryOverThreeChannelsStopsAtTheOneWithoutDelete)
{
    with_telegram();
    admin(0, "@film_bot", "post,edit,delete");
    admin(1, "@film_bot", "post,edit");
    admin(2, "@film_bot", "post,edit,delete");
    BotTokensTab* tab = open();
    load(tab);
    auto* regions = tab->regions();
    // All three channels are ticked but only the first token, so the operation visits Alfa, Beta
    // and Gamma for film_bot alone. Beta is the one where it may not delete.
    BotTokensTab::set_table_checks(regions->tbl_bot_channels, true);
    tab->tbl_tokens->item(0, 0)->setCheckState(Qt::Checked);
    regions->btn_bot_set_primary->click();
    ASSERT_TRUE(settle([&] { return idle(tab); })) << tab->lbl_bot_matrix_status->text().toStdString();
    const QString status = tab->lbl_bot_matrix_status->text();
    EXPECT_TRUE(status.startsWith(QStringLiteral("Impostazione principale fallita: ")));
    EXPECT_TRUE(status.contains(QStringLiteral("@film_bot non puo' diventare principale su Beta")))
        << status.toStdString();
    EXPECT_EQ(m_prompter.box_kinds.back(), ui::BoxKind::critical);
    EXPECT_EQ(QString::fromStdString(m_prompter.boxes.back()), QStringLiteral("Bot Tokens | ") + status);
    // Registry lookups use the bare id. The marked form is the negated sum of 1000000000000 and
    // the bare id, so -1000000000123 becomes 1000000000123 - 1000000000000 = 123.
    const auto bare = [&](int i) {
        return std::to_string(-std::stoll(m_channels[i]) - 1000000000000LL);
    };
    const auto primary = [&](int i) {
        const auto rows = identities::list_channel_access(*m_access, bare(i), true);
        int count = 0;
        // is_primary is stored as 0 or 1, so the sum is the number of primary bots, and a row
        // without the field counts as 0.
        for (const auto& r : *rows)
            count += r.value("is_primary", 0);
        return count;
    };
    EXPECT_EQ(primary(0), 1) << "the first channel keeps its new primary bot";
    EXPECT_EQ(primary(1), 0);
    // There is no rollback and no skipping ahead: Alfa keeps its new primary, Beta's check is
    // stored although it was refused, and Gamma is never reached. That leaves two rows with this
    // source.
    EXPECT_EQ(identities::list_channel_access(*m_access, bare(1), true)->size(), 1u) << "its row is stored";
    EXPECT_TRUE(identities::list_channel_access(*m_access, bare(2), true)->empty())
        << "the third is not visited";
    EXPECT_EQ(registry_rows("settings_set_primary").size(), 2u);
}

TEST_F(BotChannelsTab, ACachedLoadWithAnEmptyCacheFallsBackToTheLiveList)
{
    with_telegram();
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    const auto own = m_sim->admin().account_id(kOwner);
    ASSERT_TRUE(own.ok());
    regions->btn_bot_channels_refresh_cache->click();
    ASSERT_TRUE(settle([&] { return idle(tab) && regions->tbl_bot_channels->rowCount() == 3; }));
    // The cache is kept per user id, so the rows are read back with the id of the account that is
    // logged in.
    EXPECT_EQ(m_cache->rows(UserId{*own}).size(), 3u) << "the live list found is cached";
    EXPECT_EQ(m_host_reloads, 0) << "only a live load reloads the main window's list";
    EXPECT_TRUE(log_text(tab).contains(QStringLiteral("Canali disponibili: 3")));
}

TEST_F(BotChannelsTab, AnEmptyLiveListStillReplacesTheCache)
{
    with_telegram(kOther);
    const auto own = m_sim->admin().account_id(kOther);
    ASSERT_TRUE(own.ok());
    // Seeds the cache with a channel that the live list does not contain. The cached load shows
    // this one row first, which proves that the later empty table comes from the live result.
    ASSERT_TRUE(m_cache->replace(UserId{*own}, {{"Vecchio", 4242}}).ok());
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    regions->btn_bot_channels_refresh_cache->click();
    ASSERT_TRUE(settle([&] { return idle(tab) && regions->tbl_bot_channels->rowCount() == 1; }));
    regions->btn_bot_channels_refresh_live->click();
    ASSERT_TRUE(settle([&] { return idle(tab) && regions->tbl_bot_channels->rowCount() == 0; }))
        << tab->lbl_bot_matrix_status->text().toStdString();
    // An empty live list is a valid answer, not a failure. If it were skipped, the old channel
    // would come back with the next cached load.
    EXPECT_TRUE(m_cache->rows(UserId{*own}).empty());
    // The host's reload is waited for separately, since it may arrive after the table has already
    // been emptied.
    ASSERT_TRUE(qv::test::wait_until([&] { return m_host_reloads == 1; }));
    EXPECT_EQ(tab->lbl_bot_metric_ready->text(), QStringLiteral("0"));
}

// --- BotFleetGui ----------------------------------------------------------------------------------------

TEST_F(BotChannelsTab, LiveLoadDetectAndTheBotTableOnARealDisplay)
{
    with_telegram();
    admin(0, "@film_bot", "post,edit,delete");
    admin(0, "@serie_bot", "post");
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    load(tab);
    EXPECT_EQ(m_host_reloads, 1);
    EXPECT_EQ(tab->lbl_bot_metric_channels->text(), QStringLiteral("3"));
    const int alfa = row_of(tab, "Alfa");
    ASSERT_GE(alfa, 0);
    select_channel(tab, alfa);
    regions->btn_detect_channel_bots->click();
    EXPECT_EQ(regions->btn_detect_channel_bots->text(), QStringLiteral("Rilevazione in corso..."));
    ASSERT_TRUE(settle([&] { return idle(tab) && regions->tbl_channel_bot_details->rowCount() == 2; }))
        << tab->lbl_bot_matrix_status->text().toStdString();
    EXPECT_EQ(regions->btn_detect_channel_bots->text(), QStringLiteral("Rileva bot"));
    const auto detected = registry_rows(std::string(identities::kSourceSettingsDetect));
    EXPECT_EQ(detected.size(), 2u) << "both tokens (none checked) over the selected channel";
    // The cells of both rows are gathered into one list, so the checks do not depend on which bot
    // comes first. film_bot supplies "messaggi ok", and serie_bot, which can only post, supplies
    // the two missing rights.
    QStringList cells;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 7; ++c)
            cells << regions->tbl_channel_bot_details->item(r, c)->text();
    EXPECT_TRUE(cells.contains(QStringLiteral("Sì")));
    EXPECT_TRUE(cells.contains(QStringLiteral("No")));
    EXPECT_TRUE(cells.contains(QStringLiteral("messaggi ok")));
    EXPECT_TRUE(cells.contains(QStringLiteral("modifica, cancellazione")));
    EXPECT_EQ(regions->tbl_bot_channels->item(alfa, 2)->text(), QStringLiteral("2 Bot admin"));
    // One bot with the three rights is enough to make a channel ready. Alfa has film_bot, so
    // serie_bot's gaps do not matter, while Beta and Gamma have no bot at all.
    EXPECT_EQ(tab->lbl_bot_metric_ready->text(), QStringLiteral("1/3"));
    EXPECT_EQ(regions->tbl_bot_matrix->rowCount(), 2);
    EXPECT_TRUE(tab->lbl_bot_matrix_status->text().contains(QStringLiteral("Permessi bot aggiornati")) ||
                log_text(tab).contains(QStringLiteral("Rilevazione completata: 2/2 accessi validi")))
        << log_text(tab).toStdString();
    EXPECT_TRUE(log_text(tab).contains(QStringLiteral("Rilevazione completata: 2/2 accessi validi")));
    // The part of a token after the colon is its secret, and it must not reach the log. The part
    // before it is the bot's public id and is not checked.
    for (const auto& token : m_tokens)
        EXPECT_FALSE(log_text(tab).contains(QString::fromStdString(token.substr(token.find(':') + 1))));

    // The report comes back on a new page.
    const json config = storage::settings::get_config();
    EXPECT_EQ(config[fleet::kMatrixRowsKey].size(), 2u);
    // The page is closed before the next one opens, so whatever the new tab shows must come from
    // the saved settings and the registry, not from the old widgets.
    m_page.reset();
    tab = open();
    tab->regions()->restore_bot_matrix_rows();
    EXPECT_TRUE(tab->lbl_bot_matrix_status->text().startsWith(
        QStringLiteral("Ultimo report bot/canali ripristinato: 2 righe (")))
        << tab->lbl_bot_matrix_status->text().toStdString();
    EXPECT_EQ(tab->regions()->tbl_bot_matrix->rowCount(), 2);
    load(tab);
    select_channel(tab, row_of(tab, "Alfa"));
    // No detection was run on this page. The two bots appear because selecting the channel reads
    // the rows that the earlier detection left in the registry.
    ASSERT_TRUE(settle([&] { return tab->regions()->tbl_channel_bot_details->rowCount() == 2; }));

    m_page->select_subtab(QVariant(static_cast<int>(SettingsSlot::bot_tokens)));
    // The modern theme is applied only when a screenshot directory is set. It belongs to the whole
    // application, so it is switched back afterwards and later tests keep the plain look.
    const bool shot = !qEnvironmentVariableIsEmpty("QV_SHOT_DIR");
    if (shot) {
        ui::apply_quiverly_theme(qApp, 1.0, true);
        m_page->apply_modern_style();
    }
    qv::test::save_page_shot(*m_page, QStringLiteral("bot_channels.png"), QSize(1260, 1060));
    if (shot)
        ui::apply_quiverly_theme(qApp, 1.0, false);
}

TEST_F(BotChannelsTab, AssignThroughThePickerMakesTheBotAnAdminWithTheMessageRightsAndTheRank)
{
    with_telegram();
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    load(tab);
    const int beta = row_of(tab, "Beta");
    regions->tbl_bot_channels->item(beta, 0)->setCheckState(Qt::Checked);
    // The picker: keep only the first bot, then go on.
    QTimer::singleShot(0, [] {
        // The picker holds the click handler in its own event loop, so code after the click cannot
        // answer it. This lambda, queued beforehand, runs inside that loop and finds the dialog by
        // its object name.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(w);
                dialog != nullptr && dialog->objectName() == "botTokenPicker") {
                auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("tbl_token_picker"));
                // Row 1 is serie_bot. Removing its tick leaves film_bot alone, which is why the
                // confirmation speaks of one bot and serie_bot must not be an administrator at the
                // end.
                table->item(1, 0)->setCheckState(Qt::Unchecked);
                dialog->accept();
            }
    });
    // The answer is queued before the click because the confirmation appears within that same
    // click, right after the picker closes.
    m_prompter.yes_no.push_back(true);
    regions->btn_assign_bots_to_channels->click();
    EXPECT_NE(m_prompter.boxes.back().find(
                  "Assegna bot a canale | Quiverly aggiungera o aggiornera 1 bot su 1 canale/i."),
              std::string::npos)
        << m_prompter.boxes.back();
    EXPECT_TRUE(regions->channel_progress_active());
    ASSERT_TRUE(settle([&] { return idle(tab) && !regions->channel_progress_active(); }))
        << tab->lbl_bot_matrix_status->text().toStdString();
    const auto entry = admin_of(1, "@film_bot");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->rights, message_rights());
    EXPECT_EQ(entry->rank, "Quiverly");
    EXPECT_FALSE(admin_of(1, "@serie_bot").has_value());
    EXPECT_TRUE(log_text(tab).contains(QStringLiteral("riuscita: nominato admin")))
        << log_text(tab).toStdString();
    // The spin box was set to 1000 in open(), yet the nomination reports a pause of 8000 ms. The
    // value in the box is therefore not simply the pause of this operation.
    EXPECT_TRUE(log_text(tab).contains(QStringLiteral("pausa=8000 ms")));
    const json history = storage::settings::get_config()[fleet::kMatrixRowsKey];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["status"], "nominato admin");
}

TEST_F(BotChannelsTab, FixOnOneChannelCompletesTheRightsOfTheBotThatLacksThem)
{
    with_telegram();
    admin(0, "@film_bot", "post,edit,delete");
    admin(0, "@serie_bot", "post");
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    load(tab);
    select_channel(tab, row_of(tab, "Alfa"));
    // The detection has to come first, as the fix works on the bots known for the channel. It
    // finds that film_bot is complete, so only serie_bot is left and the question names 1 bot
    // rather than 2.
    regions->btn_detect_channel_bots->click();
    ASSERT_TRUE(settle([&] { return idle(tab) && regions->tbl_channel_bot_details->rowCount() == 2; }));
    m_prompter.yes_no.push_back(true);
    tab->btn_fix_all_bot_permissions->click();
    EXPECT_NE(
        m_prompter.boxes.back().find("Fixa permessi bot | Quiverly controllera' 1 bot nel canale:\n\nAlfa"),
        std::string::npos)
        << m_prompter.boxes.back();
    ASSERT_TRUE(settle([&] { return idle(tab) && !regions->channel_progress_active(); }));
    const auto serie = admin_of(0, "@serie_bot");
    ASSERT_TRUE(serie.has_value());
    EXPECT_TRUE(serie->rights.post_messages && serie->rights.edit_messages && serie->rights.delete_messages);
    EXPECT_EQ(serie->rank, "Quiverly");
    // The bot column is refreshed by a decoration read that may end after the run, so the text is
    // polled. Both bots must show the full tag, which means film_bot kept its rights.
    ASSERT_TRUE(settle([&] {
        return regions->tbl_bot_channels->item(row_of(tab, "Alfa"), 6)
                   ->text()
                   .count(QStringLiteral("[LIMC]")) == 2;
    })) << regions->tbl_bot_channels->item(row_of(tab, "Alfa"), 6)->text().toStdString();
}

TEST_F(BotChannelsTab, CancelDuringANominationStopsAfterThePairInProgressAndKeepsItsRows)
{
    with_telegram();
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    load(tab);
    BotTokensTab::set_table_checks(regions->tbl_bot_channels, true);
    BotTokensTab::set_table_checks(tab->tbl_tokens, true);
    m_prompter.yes_no.push_back(true);
    regions->btn_bot_nominate_admins->click();
    EXPECT_TRUE(tab->btn_bot_cancel_operation->isEnabled());
    // Two bots on three channels make six pairs. Waiting for the first row places the cancel in
    // the middle of the run, after at least one pair is finished.
    ASSERT_TRUE(settle([&] { return regions->tbl_bot_matrix->rowCount() >= 1; }));
    tab->btn_bot_cancel_operation->click();
    EXPECT_EQ(tab->lbl_bot_matrix_status->text(),
              QStringLiteral("Annullamento richiesto: attendo fine operazione corrente..."));
    ASSERT_TRUE(settle([&] { return idle(tab); }));
    EXPECT_FALSE(tab->btn_bot_cancel_operation->isEnabled());
    const json history = storage::settings::get_config()[fleet::kMatrixRowsKey];
    ASSERT_GE(history.size(), 1u);
    // The exact number depends on how far the run got, so the test accepts one to five rows. What
    // must hold is that the result table, the saved history, the registry and the simulated server
    // agree on the same number.
    EXPECT_LT(history.size(), 6u) << "the nomination stopped";
    EXPECT_EQ(static_cast<int>(history.size()), regions->tbl_bot_matrix->rowCount());
    EXPECT_EQ(registry_rows("settings_promote_admin").size(), history.size())
        << "the registry holds the same pairs";
    // Counts the administrators over the six pairs on the server. An extra one would mean that a
    // pair was changed after the cancel without being recorded.
    int admins_made = 0;
    for (int c = 0; c < 3; ++c)
        for (const char* bot : {"@film_bot", "@serie_bot"})
            admins_made += admin_of(c, bot).has_value() ? 1 : 0;
    EXPECT_EQ(admins_made, static_cast<int>(history.size()));
    EXPECT_TRUE(
        log_text(tab).contains(QStringLiteral("Annullamento richiesto per nomina bot amministratori.")));
}

TEST_F(BotChannelsTab, RemoveFromTheRegistryLeavesTelegramAndDropsTheBotFromBothTables)
{
    with_telegram();
    admin(2, "@film_bot", "post,edit,delete");
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    load(tab);
    const int gamma = row_of(tab, "Gamma");
    select_channel(tab, gamma);
    regions->btn_detect_channel_bots->click();
    ASSERT_TRUE(settle([&] { return idle(tab) && regions->tbl_channel_bot_details->rowCount() == 1; }, 30000))
        << log_text(tab).toStdString();
    // The number of administrators is taken before the removal, so the comparison below shows that
    // the operation changed the registry alone. The bot remains an administrator on the server.
    const auto before = admins(2).size();
    regions->tbl_channel_bot_details->selectRow(0);
    m_prompter.yes_no.push_back(true);
    regions->btn_remove_selected_channel_bot_access->click();
    EXPECT_NE(
        m_prompter.boxes.back().find("Rimuovi dal DB | @film_bot escluso dal censimento Quiverly per Gamma."),
        std::string::npos)
        << m_prompter.boxes.back();
    // The detail table and the channel table are filled separately, so both are checked: no rows
    // in the first, "Non rilevati" in the second.
    ASSERT_TRUE(settle([&] { return idle(tab) && regions->tbl_channel_bot_details->rowCount() == 0; }));
    EXPECT_EQ(regions->tbl_bot_channels->item(row_of(tab, "Gamma"), 6)->text(),
              QStringLiteral("Non rilevati"));
    EXPECT_EQ(admins(2).size(), before) << "Telegram is untouched";
    EXPECT_TRUE(admin_of(2, "@film_bot").has_value());
    EXPECT_TRUE(log_text(tab).contains(
        QStringLiteral("Rimosso dal DB Quiverly @film_bot per Gamma: 2 righe aggiornate.")))
        << log_text(tab).toStdString();
}

TEST_F(BotChannelsTab, SetPrimaryWorksForABotWithTheThreeRights)
{
    with_telegram();
    admin(0, "@film_bot", "post,edit,delete");
    BotTokensTab* tab = open();
    auto* regions = tab->regions();
    load(tab);
    regions->tbl_bot_channels->setCurrentCell(row_of(tab, "Alfa"), 1);
    tab->tbl_tokens->item(0, 0)->setCheckState(Qt::Checked);
    regions->btn_bot_set_primary->click();
    // This operation locks the other channel actions but leaves the rules button usable, unlike a
    // matrix run, which disables that button too.
    EXPECT_FALSE(regions->btn_bot_matrix_check->isEnabled());
    EXPECT_TRUE(tab->btn_save_bot_access_rules->isEnabled()) << "the rules stay usable";
    ASSERT_TRUE(settle([&] { return idle(tab); }));
    EXPECT_TRUE(
        log_text(tab).contains(QStringLiteral("Bot principale manuale aggiornato: 1 canale/i, 0 librerie.")));
    // The star appears only after the decorations have been read again, so the cell is polled even
    // though the operation itself has ended.
    ASSERT_TRUE(settle([&] {
        return regions->tbl_bot_channels->item(row_of(tab, "Alfa"), 6)
            ->text()
            .startsWith(QStringLiteral("*"));
    }));
}

} // namespace
} // namespace qv::pages::settings::bot_fleet
