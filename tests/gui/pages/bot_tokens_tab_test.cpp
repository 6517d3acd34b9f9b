/*
 * Checks how configured bot tokens are listed, edited and shown, first through functions that take
 * the settings as JSON, then through the widgets of the Settings page. An edit has two steps: a
 * function computes a change from the current settings and save_token_change stores it, so a
 * change can be inspected without being applied. What is known of a bot, its name and status, is
 * stored under the token's signature and not under the token. The widget fixtures share a base
 * over a temporary data root with delayed starts turned off, and derived ones override
 * fleet_services() to supply a simulated Telegram, a canned snapshot or a failing store.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "identities/bot_access.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_fleet.h"
#include "identities/bot_tokens.h"
#include "identities/index_media_catalog.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "pages/settings/bot_fleet/bot_runtime_view.h"
#include "pages/settings/bot_fleet/bot_tokens_tab.h"
#include "pages/settings/bot_fleet/core_priority_page.h"
#include "pages/settings/bot_fleet/runtime_labels.h"
#include "pages/settings/settings_tab.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/settings_store.h"
#include "support/fake_prompter.h"
#include "support/log_capture.h"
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

// Well-formed tokens of bots no simulated Telegram knows: only their shape matters here.
const std::string kTokenA = "111111:AAAAaaaaBBBBbbbbCCCCccccDDDDdddd001";
// The number before the colon is the bot's id and differs in all three, so they stand for three
// separate bots. Session file names are built from that id.
const std::string kTokenB = "222222:AAAAaaaaBBBBbbbbCCCCccccDDDDdddd002";
const std::string kTokenC = "333333:AAAAaaaaBBBBbbbbCCCCccccDDDDdddd003";

// Builds the three settings keys the token functions read. The metadata object is keyed by token
// signature, and an empty primary means that none is chosen.
json settings_of(std::vector<std::string> tokens, json meta = json::object(), std::string primary = {})
{
    return json{{"BOT_TOKENS", tokens}, {"BOT_TOKEN_META", meta}, {"BOT_TOKEN", primary}};
}

// --- BotTokenList ---------------------------------------------------------------------------------------

TEST(BotTokenList, EveryListedTokenInOrderWithItsNameMaskAndStatus)
{
    // Token A has no record on purpose, B has a username, C a failed read, and the entry without a
    // colon has a first name but no status.
    const json meta{
        {identities::token_sig(kTokenB), {{"username", "beta_bot"}, {"status", "ok"}}},
        {identities::token_sig(kTokenC), {{"status", "error"}, {"error", "the bot token is invalid"}}},
        {identities::token_sig("nocolontoken123"), {{"first_name", "Plain"}}}};
    const auto rows = fleet::token_list_rows(
        settings_of({kTokenA, kTokenB, "", kTokenC, "nocolontoken123", kTokenA}, meta));
    ASSERT_EQ(rows.size(), 6u) << "exactly BOT_TOKENS, repeats and empty entries included";
    EXPECT_EQ(rows[0].token, kTokenA);
    EXPECT_EQ(rows[0].name, "Nome non letto");
    // Without a record the row gets the fallback name and the "to be updated" status, so a token
    // that was not read yet cannot be mistaken for a working one.
    EXPECT_EQ(rows[0].status, "da aggiornare");
    EXPECT_EQ(rows[0].masked, identities::mask_token(kTokenA));
    // The mask starts with the first six characters, here the whole bot id, followed by dots.
    EXPECT_EQ(rows[0].masked.substr(0, 9), "111111...");
    EXPECT_EQ(rows[1].name, "@beta_bot");
    EXPECT_EQ(rows[1].status, "ok");
    EXPECT_EQ(rows[2].masked, "empty");
    EXPECT_EQ(rows[3].status, "error: the bot token is invalid");
    EXPECT_EQ(rows[4].masked.substr(0, 9), "nocolo...") << "without a colon: six of its characters";
    EXPECT_EQ(rows[4].status, "ok") << "a record without status reads ok";
    EXPECT_EQ(rows[4].name, "Plain");
    // Offset 7 skips the six-digit id and the colon and leaves the secret half. The id may be
    // visible in a row; the secret may not appear in its name, mask or status.
    for (const auto& row : rows)
        for (const std::string* shown : {&row.name, &row.masked, &row.status})
            for (const std::string& secret : {kTokenA, kTokenB, kTokenC})
                EXPECT_EQ(shown->find(secret.substr(7)), std::string::npos) << *shown;
}

// The picker works from a cleaned list, unlike the full one: the padded token is trimmed and the
// empty entry dropped, so token C moves from position 2 to row 1. A bot without a known name goes
// by its mask, and the error text "boom" is left out of the status.
TEST(BotTokenList, PickerRowsAreTrimmedWithoutEmptiesAndWithoutTheError)
{
    const json meta{{identities::token_sig(kTokenC), {{"status", "error"}, {"error", "boom"}}}};
    const auto rows = fleet::token_picker_rows(settings_of({"  " + kTokenA + " ", "", kTokenC}, meta));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].token, kTokenA);
    EXPECT_EQ(rows[0].name, identities::mask_token(kTokenA));
    EXPECT_EQ(rows[1].status, "error");
}

TEST(BotTokenList, SelectionIsTheSingleCheckedRowElseTheCurrentRow)
{
    // The first argument lists the checked rows, the second is the current row. One check wins
    // over the current row; two are ambiguous and no check says nothing, so both fall back to it.
    // A current row of -1 passes through as "nothing selected".
    EXPECT_EQ(fleet::selected_token_index({2}, 0), 2);
    EXPECT_EQ(fleet::selected_token_index({1, 2}, 0), 0);
    EXPECT_EQ(fleet::selected_token_index({}, 3), 3);
    EXPECT_EQ(fleet::selected_token_index({}, -1), -1);
}

// --- BotIdentityMatch -----------------------------------------------------------------------------------

TEST(BotIdentityMatch, SignatureFirstThenNamesIgnoringCaseAndALeadingAt)
{
    // A can be found by username, while B and C share a display name so that the clash between
    // them can be tested.
    const json meta{{identities::token_sig(kTokenA), {{"username", "film_bot"}}},
                    {identities::token_sig(kTokenB), {{"display_name", "Shared"}}},
                    {identities::token_sig(kTokenC), {{"display_name", "Shared"}}}};
    const auto maps =
        fleet::configured_bot_tokens_by_identity(settings_of({kTokenA, kTokenB, kTokenC}, meta));
    // A signature beats a name that points elsewhere.
    EXPECT_EQ(fleet::configured_token_for(
                  json{{"bot_sig", identities::token_sig(kTokenB)}, {"bot_username", "film_bot"}}, maps),
              kTokenB);
    // The signature matches no configured token, so the lookup goes on to the username.
    // "@FILM_Bot" loses its @ and its capitals and meets the "film_bot" of token A.
    EXPECT_EQ(
        fleet::configured_token_for(json{{"bot_sig", "ffffffffffff"}, {"bot_username", "@FILM_Bot"}}, maps),
        kTokenA);
    EXPECT_EQ(fleet::configured_token_for(json{{"display_name", "shared"}}, maps), kTokenC)
        << "the later token wins a shared display name";
    // No match gives an empty string and not some default token, so the caller can tell a stranger
    // from a configured bot.
    EXPECT_EQ(fleet::configured_token_for(json{{"bot_label", "stranger"}}, maps), "");
}

TEST(BotIdentityMatch, ChannelBotDisplayName)
{
    // The username wins over a plain display name and gets an @ in front; a display name that
    // already starts with @ wins over the username. Then comes the trimmed key, and the word "bot"
    // when the record holds nothing.
    EXPECT_EQ(fleet::channel_bot_display_name(json{{"display_name", "Film"}, {"bot_username", "film_bot"}}),
              "@film_bot");
    EXPECT_EQ(fleet::channel_bot_display_name(json{{"display_name", "@shown"}, {"bot_username", "film_bot"}}),
              "@shown");
    EXPECT_EQ(fleet::channel_bot_display_name(json{{"bot_key", "  abc  "}}), "abc");
    EXPECT_EQ(fleet::channel_bot_display_name(json::object()), "bot");
}

// --- BotTokenEdits --------------------------------------------------------------------------------------

class BotTokenEdits : public ::testing::Test
{
protected:
    BotTokenEdits()
    {
        // get_config() takes no path, so the store has to be pointed at this test's own directory
        // before anything reads it. m_root is already constructed when the constructor body runs.
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
    }

    // Read afresh at each call, because a change is computed from the settings it is given. One
    // computed from an old copy would write back lists that lack the previous edit.
    static json now() { return storage::settings::get_config(); }

    static void apply(const fleet::TokenChange& change)
    {
        // A fatal failure here ends this helper, not the test that called it; the test goes on and
        // its own expectations show the consequence.
        ASSERT_TRUE(fleet::save_token_change(change).ok());
    }

    qv::test::TempDataRoot m_root;
};

TEST_F(BotTokenEdits, AddRefusesADuplicateAndTheFirstTokenBecomesPrimary)
{
    // The spaces around the token must be gone before it is stored. The next check compares it
    // with the bare token, and the signature of the padded text would be a different key.
    apply(fleet::add_token_change(now(), "  " + kTokenA + "  "));
    EXPECT_EQ(now()["BOT_TOKEN"], kTokenA);
    EXPECT_EQ(now()["BOT_TOKEN_META"][identities::token_sig(kTokenA)]["status"], "da aggiornare");
    apply(fleet::add_token_change(now(), kTokenB));
    EXPECT_EQ(now()["BOT_TOKEN"], kTokenA) << "a second token does not take the primary";
    // The refusal comes as a text inside the change, and has_changes() is false, so the caller has
    // a message to show and nothing to save.
    const auto again = fleet::add_token_change(now(), kTokenB);
    EXPECT_EQ(again.refusal, "Il token è già presente.");
    EXPECT_FALSE(again.has_changes());
    EXPECT_EQ(now()["BOT_TOKENS"], json({kTokenA, kTokenB}));
}

TEST_F(BotTokenEdits, EditResetsTheMetaMovesThePrimaryAndRefusesAnotherEntry)
{
    apply(fleet::add_token_change(now(), kTokenA));
    apply(fleet::add_token_change(now(), kTokenB));
    json meta = now()["BOT_TOKEN_META"];
    // Stands in for a bot that has been read. Without a filled record the reset below could not be
    // told from a record that was a placeholder all along.
    meta[identities::token_sig(kTokenA)] = {{"username", "read_bot"}, {"status", "ok"}};
    // Saving the one key leaves the others alone: the edits that follow still find both tokens at
    // their positions.
    ASSERT_TRUE(storage::settings::save_config({{"BOT_TOKEN_META", meta}}).ok());

    apply(fleet::edit_token_change(now(), 0, kTokenA));
    EXPECT_EQ(now()["BOT_TOKEN_META"][identities::token_sig(kTokenA)], fleet::placeholder_meta(kTokenA))
        << "an unchanged edit resets the record";
    // Entry 0 may keep its own text, as above, but may not take the text of entry 1, since both
    // would then share one signature and one record.
    EXPECT_EQ(fleet::edit_token_change(now(), 0, kTokenB).refusal, "Esiste già un token identico.");

    // Token C takes the position of A. A was the primary, so the primary moves along, and A's
    // record goes, which would otherwise stay behind under a signature no token has.
    const auto moved = fleet::edit_token_change(now(), 0, kTokenC);
    apply(moved);
    EXPECT_EQ(moved.removed, kTokenA);
    EXPECT_EQ(now()["BOT_TOKENS"], json({kTokenC, kTokenB}));
    EXPECT_EQ(now()["BOT_TOKEN"], kTokenC);
    EXPECT_FALSE(now()["BOT_TOKEN_META"].contains(identities::token_sig(kTokenA)));
}

TEST_F(BotTokenEdits, DeleteSelectsTheNextOrTheNewLastAndHandsThePrimaryOn)
{
    for (const auto& token : {kTokenA, kTokenB, kTokenC})
        apply(fleet::add_token_change(now(), token));
    // Computed but not applied, so the three tokens are still there for the next step. Index 2 has
    // no successor, so the selection falls back to B, the last one left.
    const auto last = fleet::delete_token_change(now(), 2);
    EXPECT_EQ(last.preferred, kTokenB) << "deleting the last token selects the new last";
    // Index 0 has a successor, so the selection goes to B, the token that moves up into the freed
    // place.
    const auto primary = fleet::delete_token_change(now(), 0);
    EXPECT_EQ(primary.preferred, kTokenB);
    apply(primary);
    EXPECT_EQ(now()["BOT_TOKEN"], kTokenB) << "the first remaining token becomes primary";
    EXPECT_FALSE(now()["BOT_TOKEN_META"].contains(identities::token_sig(kTokenA)));
    // Two deletions at index 0 remove B and then C. The primary must end as an empty string, not
    // as the token that was deleted last.
    apply(fleet::delete_token_change(now(), 0));
    apply(fleet::delete_token_change(now(), 0));
    EXPECT_EQ(now()["BOT_TOKEN"], "");
    EXPECT_TRUE(now()["BOT_TOKENS"].empty());
}

TEST_F(BotTokenEdits, TheSessionsOfADeletedTokenGoThoseOfTheSameBotStay)
{
    const auto folders = fleet::bot_session_folders(now());
    // The first folder takes the "settings_bot_" files and the second the "backup_bot_" ones.
    // Fatal, because both are indexed below.
    ASSERT_EQ(folders.size(), 2u);
    const auto touch = [](const std::filesystem::path& file) {
        ASSERT_TRUE(ensure_directory(file.parent_path(), kPrivateDirMode).ok());
        std::ofstream(file) << "login";
    };
    // Two suffixes in two folders make the four files that the successful removal below must
    // count.
    for (const char* suffix : {".session", ".session-journal"}) {
        touch(folders[0] / (std::string("settings_bot_111111") + suffix));
        touch(folders[1] / (std::string("backup_bot_111111") + suffix));
    }
    // A removal that matched by name prefix would take this file as well, since 1111112 begins
    // with 111111.
    touch(folders[0] / "settings_bot_1111112.session"); // another bot whose id starts alike
    // A regenerated token of bot 111111 is still configured: its login stays.
    const std::string regenerated = "111111:ZZZZzzzzYYYYyyyyXXXXxxxxWWWWwwww999";
    // The second argument lists the tokens that stay configured. The new token has the same id
    // before its colon, so the bot still needs its login and the count of removed files is 0.
    EXPECT_EQ(fleet::remove_token_sessions(kTokenA, {regenerated}, folders), 0);
    EXPECT_TRUE(std::filesystem::exists(folders[0] / "settings_bot_111111.session"));
    // Now the only remaining token belongs to bot 222222, so nothing uses the login of 111111 and
    // all four files go.
    EXPECT_EQ(fleet::remove_token_sessions(kTokenA, {kTokenB}, folders), 4);
    EXPECT_FALSE(std::filesystem::exists(folders[0] / "settings_bot_111111.session"));
    EXPECT_FALSE(std::filesystem::exists(folders[1] / "backup_bot_111111.session-journal"));
    EXPECT_TRUE(std::filesystem::exists(folders[0] / "settings_bot_1111112.session"));
}

// --- BotPriorityPreview ---------------------------------------------------------------------------------

TEST(BotPriorityPreview, TiesAreNotFirstTheWarningWinsAndEqualValuesGoByName)
{
    // The default values are the recommended ones. Deletion and caption editing both stand at 200,
    // so they are ordered by name, "Cancellazione" before "Modifica caption".
    fleet::PriorityValues v;
    EXPECT_EQ(
        fleet::priority_order_line(v),
        "Ordine attuale: Streaming (400) > Upload (300) > Cancellazione (200) > Modifica caption (200) > "
        "Download (100). Aging: +25 punti ogni 30s.");
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The rest of the sentence is free to change.
    EXPECT_EQ(fleet::priority_status_line(v).rfind("Configurazione consigliata", 0), 0u);
    // Now level with Upload at 300.
    v.streaming = 300;
    EXPECT_EQ(fleet::priority_status_line(v).rfind("Attenzione: Streaming non e' la priorita piu alta.", 0),
              0u)
        << "a tie does not count as first";
    // Two messages apply now, the disabled scheduler and Streaming not being first. Only one line
    // is shown, so their order of precedence matters.
    v.enabled = false;
    EXPECT_EQ(fleet::priority_status_line(v).rfind("Attenzione", 0), 0u) << "the warning takes precedence";
    // With Streaming first again the warning no longer applies, and the message about the disabled
    // scheduler, hidden until now, comes through.
    v.streaming = 400;
    EXPECT_EQ(fleet::priority_status_line(v).rfind("Scheduler dinamico disattivato", 0), 0u);
}

// --- RuntimeLabels --------------------------------------------------------------------------------------

TEST(RuntimeLabels, SecondsTimesBotsErrorsAndStatusColours)
{
    // From an hour up the seconds are dropped: 3661 is 1 h 1 m 1 s and shows as "1h 1m". Fractions
    // are cut, so 61.9 counts as 61. Zero, negative values and text give an empty label, not an
    // error.
    const std::vector<std::pair<json, std::string>> seconds = {
        {0, ""}, {59, "59s"}, {60, "1m 0s"}, {3661, "1h 1m"}, {-5, ""}, {"x", ""}, {61.9, "1m 1s"}};
    for (const auto& [value, label] : seconds)
        EXPECT_EQ(runtime_seconds_label(value), label) << value.dump();
    EXPECT_EQ(runtime_time_label(0), "");
    EXPECT_EQ(runtime_time_label("soon"), "");
    // Just the length is compared, so the check does not depend on the time zone in which the
    // label is written.
    EXPECT_EQ(runtime_time_label(86400 * 365).size(), std::string("01/01 00:00:00").size());
    EXPECT_EQ(runtime_bot_label(json{{"bot_label", "L"}, {"token_id", "1"}}), "L");
    EXPECT_EQ(runtime_bot_label(json{{"bot_sig", "abc"}}), "abc");
    EXPECT_EQ(runtime_bot_label(json::object()), "bot");
    // The cut to 120 characters applies to the error text alone; the type and the colon come on
    // top of it. With one part missing the label is the other part, without a colon.
    const std::string long_text(500, 'x');
    EXPECT_EQ(runtime_error_label(json{{"error_type", "FloodWait"}, {"error_text", long_text}}),
              "FloodWait: " + std::string(120, 'x'));
    EXPECT_EQ(runtime_error_label(json{{"error_text", "only"}}), "only");
    EXPECT_EQ(runtime_error_label(json{{"error_type", "T"}}), "T");
    EXPECT_EQ(runtime_status_token("flood"), "danger_text");
    EXPECT_EQ(runtime_status_token("cooldown"), "warning_text");
    EXPECT_EQ(runtime_status_token("in_use"), "info_text");
    // The capital letter must not matter. An unknown status, as on the next line, gives an empty
    // token and so no colour of its own.
    EXPECT_EQ(runtime_status_token("Recovered"), "success_text");
    EXPECT_EQ(runtime_status_token("other"), "");
    EXPECT_EQ(runtime_cell_text(0), "");
    EXPECT_EQ(runtime_cell_text(json()), "");
    // Counts missing from the summary read as 0 and a missing retry time as a dash, so a partial
    // snapshot still produces the whole line.
    const std::string summary = runtime_summary_line(json{{"summary", {{"available", 2}, {"in_use", 1}}}});
    EXPECT_EQ(summary,
              "Disponibili: 2 | In uso: 1 | Cooldown: 0 | Flood attivi: 0 | Operazioni attive: 0 | "
              "In coda: 0 | Prossimo retry: -");
}

// --- the tab --------------------------------------------------------------------------------------------

/// The tab inside a Settings page over a temporary data root; the scheduler over its own bot_access.db.
class BotTokensTabGui : public ::testing::Test
{
protected:
    // Settings and the remembered look are shared by the whole process, so both are reset here;
    // otherwise a test would start with what the previous one left.
    BotTokensTabGui()
    {
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
        ui::remember_dark_mode(false);
    }

    ~BotTokensTabGui() override
    {
        // The page goes first, because its services refer to the loop, the client and the runner.
        // The loop exists only after with_telegram(), hence the check, and the pool stops last.
        m_page.reset();
        if (m_loop)
            m_loop->stop();
        m_pool.stop();
    }

    // Negative delays keep the delayed background starts from running, so a test meets only the
    // work it sets off itself. Virtual, so that derived fixtures can extend this base set.
    virtual BotFleetServices fleet_services()
    {
        BotFleetServices s;
        s.runtime_start_delay_ms = -1;
        s.restore_delay_ms = -1;
        s.channel_load_delay_ms = -1;
        return s;
    }

    // Builds the tab through the page's slot factory. The returned pointer belongs to m_page and
    // dangles once the page is reset. Whatever fleet_services() reads, such as the channel
    // services, must be set before this call. The default empty account source stands for a user
    // who is not logged in.
    BotTokensTab* open(ui::CurrentAccountSource account = {})
    {
        SettingsPageServices services;
        services.prompter = &m_prompter;
        services.first_profile_delay_ms = -1;
        services.current_account = std::move(account);
        services.apply_theme = [](double) {
        };
        services.tabs.set_factory(SettingsSlot::bot_tokens, [this](SettingsTab& page) -> QWidget* {
            return new BotTokensTab(page, fleet_services());
        });
        m_page = std::make_unique<SettingsTab>(nullptr, std::move(services));
        auto* tab = dynamic_cast<BotTokensTab*>(m_page->tab_page(SettingsSlot::bot_tokens));
        EXPECT_NE(tab, nullptr);
        return tab;
    }

    /// A simulated Telegram with two bots, its account client on a real loop, and the services bot starts
    /// need.
    void with_telegram()
    {
        // Must run before account() and open(), since both copy the pointers set here; called
        // later, the page would hold null ones.
        qv::test::SimTelegramBuilder builder;
        builder.user("+390000000001", "Demo")
            .bot("+390000000001", "film_bot")
            .bot("+390000000001", "serie_bot");
        m_sim = builder.build();
        m_tokens = builder.tokens();
        m_loop = std::make_shared<qv::Loop>("account");
        // Started before the client is created on its executor, so that work posted there is
        // carried out.
        m_loop->start();
        m_client = m_sim->factory()->user_client(m_loop->executor(), "", m_sim->options());
        auto services = std::make_shared<identities::BotChannelServices>();
        services->factory = m_sim->factory();
        services->clock = &qv::system_clock();
        services->runner = &m_runner;
        m_channel_services = services;
    }

    ui::CurrentAccountSource account()
    {
        // Captures copies of the shared pointers and not the fixture, so the source keeps the
        // client and the loop alive for as long as the page holds it.
        return [client = m_client, loop = m_loop] {
            return std::optional<ui::CurrentAccount>({client, loop});
        };
    }

    qv::test::TempDataRoot m_root;
    qv::test::FakePrompter m_prompter;
    // Declared before the runner, which keeps a reference to it: members are constructed in this
    // order and destroyed in reverse.
    qv::WorkerPool m_pool{1};
    qv::WorkerPoolRunner m_runner{m_pool};
    std::unique_ptr<qv::test::SimTelegram> m_sim;
    std::vector<std::string> m_tokens;
    std::shared_ptr<qv::Loop> m_loop;
    std::shared_ptr<mtproto::Client> m_client;
    std::shared_ptr<const identities::BotChannelServices> m_channel_services;
    std::unique_ptr<SettingsTab> m_page;
};

/// The same with the bot starts wired to the simulated Telegram.
class BotTokensTabTelegram : public BotTokensTabGui
{
protected:
    BotFleetServices fleet_services() override
    {
        BotFleetServices s = BotTokensTabGui::fleet_services();
        // Stays null unless with_telegram() ran before the page was opened.
        s.channels = m_channel_services;
        return s;
    }
};

// Collects what the widgets below root display, tooltips included, so that one search can look for
// a leaked token. Table cells are not widgets and findChildren does not reach them, so they are
// walked separately; cells without an item are skipped.
std::vector<QString> shown_texts(QWidget* root)
{
    std::vector<QString> out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        out.push_back(w->toolTip());
        if (auto* label = qobject_cast<QLabel*>(w))
            out.push_back(label->text());
        if (auto* edit = qobject_cast<QPlainTextEdit*>(w))
            out.push_back(edit->toPlainText());
        if (auto* table = qobject_cast<QTableWidget*>(w))
            for (int r = 0; r < table->rowCount(); ++r)
                for (int c = 0; c < table->columnCount(); ++c)
                    if (const QTableWidgetItem* item = table->item(r, c))
                        out.push_back(item->text() + QLatin1Char('|') + item->toolTip());
    }
    return out;
}

TEST_F(BotTokensTabTelegram, AnAddedTokenIsReadAtOnceAndNoTokenIsEverShownOrLogged)
{
    with_telegram();
    // The captures begin before the page opens, so lines logged while it is being built are
    // checked too.
    qv::test::LogCapture tab_log("settings.bot_tokens");
    qv::test::LogCapture access_log("bot_channel_access");
    BotTokensTab* tab = open(account());
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->bot_tokens_tab_widget->objectName(), QStringLiteral("botTokensTab"));
    EXPECT_EQ(tab->bot_advanced_tabs->count(), 5);

    // The answer is queued before the click, because the handler asks for the token while the
    // click is still being processed.
    m_prompter.secrets.push_back(QString::fromStdString(m_tokens[0]));
    tab->btn_add_token->click();
    // A null worker alone proves little, as there is none before the read starts either. Together
    // with the "ok" in the row it means that the read took place and has ended.
    ASSERT_TRUE(qv::test::wait_until([&] {
        return tab->bot_meta_worker() == nullptr && tab->tbl_tokens->rowCount() == 1 &&
               tab->tbl_tokens->item(0, 3)->text() == QStringLiteral("ok");
    })) << tab->lbl_bot_matrix_status->text().toStdString();
    EXPECT_EQ(tab->tbl_tokens->item(0, 1)->text(), QStringLiteral("@film_bot"));
    EXPECT_EQ(tab->lbl_bot_matrix_status->text(), QStringLiteral("Bot @film_bot: ok"));

    // Well formed, so it is accepted and stored, but the simulated Telegram has no such bot. The
    // failure therefore comes from reading it, not from adding it.
    const std::string unknown = "999999:UNKNOWNunknownUNKNOWNunknown12345";
    m_prompter.secrets.push_back(QString::fromStdString(unknown));
    tab->btn_add_token->click();
    ASSERT_TRUE(qv::test::wait_until([&] {
        return tab->bot_meta_worker() == nullptr && tab->tbl_tokens->rowCount() == 2 &&
               tab->tbl_tokens->item(1, 3)->text().startsWith(QStringLiteral("error: "));
    })) << tab->lbl_bot_matrix_status->text().toStdString();
    EXPECT_TRUE(tab->lbl_bot_matrix_status->text().contains(QStringLiteral(": error: ")))
        << tab->lbl_bot_matrix_status->text().toStdString();
    EXPECT_EQ(tab->tbl_tokens->rowCount(), 2) << "the refused token stays listed";

    // The part after the colon is searched for separately, since a text could show the secret
    // without the id. The id alone is allowed, as the mask contains it.
    for (const QString& text : shown_texts(tab))
        for (const std::string& token : {m_tokens[0], unknown}) {
            EXPECT_FALSE(text.contains(QString::fromStdString(token))) << text.toStdString();
            EXPECT_FALSE(text.contains(QString::fromStdString(token.substr(token.find(':') + 1))));
        }
    for (const auto* capture : {&tab_log, &access_log})
        for (const auto& line : capture->messages())
            for (const std::string& token : {m_tokens[0], unknown})
                EXPECT_EQ(line.find(token.substr(token.find(':') + 1)), std::string::npos) << line;
    // The session of the read bot was made owner-only.
    const auto session_dir = m_root.path() / "plugin" / "server" / "settings_bots";

    struct stat st
    {
    };

    ASSERT_EQ(::stat(session_dir.c_str(), &st), 0);
    // The directory must be exactly 0700. For the files it is enough that group and others have no
    // rights, so 0600 and 0400 would both pass.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(session_dir)) {
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path();
    }

    // Deleting the bot takes its session files with it.
    ASSERT_TRUE(std::filesystem::exists(session_dir /
                                        ("settings_bot_" + identities::token_id(m_tokens[0]) + ".session")));
    // No row is checked, so the current row decides what is deleted. The confirmation is queued
    // beforehand, like the token earlier.
    tab->tbl_tokens->setCurrentCell(0, 1);
    m_prompter.yes_no.push_back(true);
    tab->btn_delete_token->click();
    // The deleted bot was added first and so was the primary; the one token left takes its place,
    // even though its own read failed.
    EXPECT_EQ(storage::settings::get_config()["BOT_TOKEN"], unknown);
    EXPECT_FALSE(std::filesystem::exists(session_dir /
                                         ("settings_bot_" + identities::token_id(m_tokens[0]) + ".session")));
    EXPECT_EQ(tab->tbl_tokens->rowCount(), 1);
}

TEST_F(BotTokensTabTelegram, TheBotTokenSubTabWithAnOkAndAnErrorRowOnARealDisplay)
{
    with_telegram();
    // The results are written as if both bots had been read earlier, so the two rows show them
    // without any contact with Telegram.
    json meta{
        {identities::token_sig(m_tokens[0]), {{"username", "film_bot"}, {"status", "ok"}}},
        {identities::token_sig(m_tokens[1]), {{"status", "error"}, {"error", "the bot token is invalid"}}}};
    // Saved before open(), because the rows are filled from the settings as the tab is built.
    ASSERT_TRUE(
        storage::settings::save_config(settings_of({m_tokens[0], m_tokens[1]}, meta, m_tokens[0])).ok());
    BotTokensTab* tab = open(account());
    ASSERT_NE(tab, nullptr);
    m_page->select_subtab(QVariant(static_cast<int>(SettingsSlot::bot_tokens)));
    ASSERT_EQ(tab->tbl_tokens->rowCount(), 2);
    EXPECT_EQ(tab->tbl_tokens->item(1, 3)->text(), QStringLiteral("error: the bot token is invalid"));
    // The dark look, as the Settings page's own picture: the light one is near white almost everywhere.
    const bool shot = !qEnvironmentVariableIsEmpty("QV_SHOT_DIR");
    if (shot) {
        ui::apply_quiverly_theme(qApp, 1.0, true);
        m_page->apply_modern_style();
    }
    qv::test::save_page_shot(*m_page, QStringLiteral("bot_tokens_tab.png"), QSize(1100, 1000));
    // The theme is set on the application object, which outlives this test, so the light look is
    // put back for the tests that follow.
    if (shot)
        ui::apply_quiverly_theme(qApp, 1.0, false);
}

TEST_F(BotTokensTabGui, WithoutTheAccountTheAddedTokenWaitsToBeRead)
{
    // No account source is given, so the token can be stored but not read: its row stays at "da
    // aggiornare" and no worker has to be waited for.
    BotTokensTab* tab = open();
    m_prompter.secrets.push_back(QString::fromStdString(kTokenA));
    tab->add_token();
    ASSERT_EQ(tab->tbl_tokens->rowCount(), 1);
    EXPECT_EQ(tab->tbl_tokens->item(0, 3)->text(), QStringLiteral("da aggiornare"));
    EXPECT_EQ(tab->tbl_tokens->item(0, 1)->text(), QString::fromStdString(identities::mask_token(kTokenA)))
        << "a fresh record names the bot by its masked token";
    EXPECT_TRUE(
        tab->bot_tokens_log->toPlainText().contains(QStringLiteral("Bot aggiunto. Lista aggiornata.")));
    EXPECT_TRUE(tab->tbl_tokens->item(0, 1)->isSelected());
    m_prompter.secrets.push_back(QString::fromStdString(kTokenA));
    tab->add_token();
    // The prompter records a box as its title, a bar and its text. The duplicate is reported there
    // and nothing is added.
    EXPECT_EQ(m_prompter.boxes.back(), "Bot Tokens | Il token è già presente.");

    // Adding a token without a login passes quietly, but an explicit refresh has to say why it
    // cannot do anything.
    tab->refresh_bot_names();
    EXPECT_EQ(m_prompter.boxes.back(),
              "Bot Tokens | Client Telegram non disponibile. Effettua il login prima.");
    EXPECT_EQ(m_prompter.asked.front(), "Nuovo token (masked)");
}

TEST_F(BotTokensTabGui, TheCheckedRowIsTheSelectionAndThePickerWithNoRowCheckedGivesNothing)
{
    ASSERT_TRUE(storage::settings::save_config(settings_of({kTokenA, kTokenB, kTokenC})).ok());
    BotTokensTab* tab = open();
    // Row 0 is made current and a different row is checked, so the result shows which of the two
    // decides.
    tab->tbl_tokens->setCurrentCell(0, 1);
    tab->tbl_tokens->item(2, 0)->setCheckState(Qt::Checked);
    EXPECT_EQ(tab->selected_token(), QString::fromStdString(kTokenC));
    tab->tbl_tokens->item(1, 0)->setCheckState(Qt::Checked);
    EXPECT_EQ(tab->selected_token(), QString::fromStdString(kTokenA)) << "two checks: the current row";
    // Both checked tokens come back in row order, B before C, although C was checked first.
    EXPECT_EQ(tab->checked_tokens(), (std::vector<std::string>{kTokenB, kTokenC}));

    // The picker: every row starts checked; "Nessuno" then "Procedi" gives an empty list.
    QTimer::singleShot(0, tab, [] {
        // Queued before the picker opens, because the call that opens it returns only when the
        // dialog is closed. The lambda then runs inside the dialog's own event loop and presses
        // the buttons there.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(w); dialog != nullptr && dialog->isVisible()) {
                auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("tbl_token_picker"));
                EXPECT_EQ(table->item(0, 0)->checkState(), Qt::Checked);
                EXPECT_EQ(table->item(0, 2)->text(), QString::fromStdString(identities::mask_token(kTokenA)));
                for (auto* button : dialog->findChildren<QPushButton*>())
                    if (button->text() == QStringLiteral("Nessuno"))
                        button->click();
                dialog->findChild<QPushButton*>(QStringLiteral("primaryBotFixButton"))->click();
            }
    });
    // An empty answer is kept as it is: it is not replaced by all tokens or by the current row, so
    // nothing would be assigned against the user's choice.
    EXPECT_TRUE(tab->ask_bot_tokens_for_assignment(2).empty());
}

TEST_F(BotTokensTabGui, AutostartSetsBothFlagsAndKeepsThePluginFilePrivateWithItsKeys)
{
    const auto plugin = storage::settings::get_config_path();
    // The file has two keys besides the flag, so the checks below can show that a save changes
    // auto_start and carries the others over.
    ASSERT_TRUE(
        write_private_file_atomic(plugin, R"({"bot_token": "x", "admins": [1], "auto_start": true})").ok());
    BotTokensTab* tab = open();
    tab->chk_bot_auto_start->setChecked(false);
    tab->save_bot_autostart();
    EXPECT_EQ(storage::settings::get_config()["BOT_AUTO_START"], false);
    json document = json::parse(*read_file(plugin));
    EXPECT_EQ(document["auto_start"], false);
    EXPECT_EQ(document["admins"], json({1}));
    EXPECT_EQ(document["bot_token"], "x");

    struct stat st
    {
    };

    ASSERT_EQ(::stat(plugin.c_str(), &st), 0);
    // Checked after the save, since a file that is written anew could come out with wider rights
    // than the one it replaces. It holds a bot token, so the owner alone may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(m_prompter.boxes.back(), "Bot | Impostazione avvio bot salvata.");

    tab->chk_bot_auto_start->setChecked(true);
    tab->save_bot_autostart();
    EXPECT_EQ(json::parse(*read_file(plugin))["auto_start"], true);
    EXPECT_EQ(storage::settings::get_config()["BOT_AUTO_START"], true);

    // A document that is not an object is left as it is, with the warning; the setting is still saved.
    ASSERT_TRUE(write_private_file_atomic(plugin, "[1, 2]").ok());
    // Created just before the save it observes, so the warning found in it cannot stem from the
    // two earlier ones.
    qv::test::LogCapture warnings("settings.bot_tokens");
    tab->chk_bot_auto_start->setChecked(false);
    tab->save_bot_autostart();
    // An array is valid JSON but has no place for a named key. Writing the flag would mean
    // discarding the content, so the file is left untouched.
    EXPECT_EQ(*read_file(plugin), "[1, 2]");
    EXPECT_TRUE(warnings.contains("Non posso sincronizzare auto_start nel config plugin bot."));
    EXPECT_EQ(storage::settings::get_config()["BOT_AUTO_START"], false);
    EXPECT_EQ(m_prompter.boxes.back(), "Bot | Impostazione avvio bot salvata.");
}

TEST_F(BotTokensTabGui, TheBatchRulesQuoteTheBoxesAndAShortPauseShowsAsTheSafeOne)
{
    // None of the three values may be shown as stored: a pause of 1000 ms appears as 8000, 5
    // parallel checks as 1, and a limit of 0 as 4.
    ASSERT_TRUE(storage::settings::save_config({{"BOT_ACCESS_BATCH_DELAY_MS", 1000},
                                                {"BOT_ACCESS_BATCH_CONCURRENCY", 5},
                                                {"BOT_ACCESS_BATCH_BOT_LIMIT", 0}})
                    .ok());
    BotTokensTab* tab = open();
    EXPECT_EQ(tab->spin_bot_request_delay->value(), 8000);
    EXPECT_EQ(tab->spin_bot_matrix_concurrency->value(), 1);
    EXPECT_EQ(tab->spin_bot_batch_limit->value(), 4);
    tab->spin_bot_batch_limit->setValue(6);
    tab->spin_channel_batch_limit->setValue(30);
    tab->spin_bot_matrix_concurrency->setValue(3);
    tab->spin_bot_request_delay->setValue(9000);
    tab->btn_save_bot_access_rules->click();
    const QString expected =
        QStringLiteral("Regole bot/canali salvate: batch 6 bot, 30 canali, 3 verifiche parallele, "
                       "9000 ms pausa. Il pool runtime resta dinamico.");
    EXPECT_EQ(tab->lbl_bot_matrix_status->text(), expected);
    EXPECT_TRUE(tab->bot_tokens_log->toPlainText().contains(expected));
    const json config = storage::settings::get_config();
    EXPECT_EQ(config["BOT_ACCESS_BATCH_CONCURRENCY"], 3);
    EXPECT_EQ(config["BOT_ACCESS_BATCH_DELAY_MS"], 9000);
    // Read through a manager of its own, so the values must have reached the scheduler's database
    // and not merely the settings or the page.
    const auto scheduler =
        identities::scheduler::BotRuntimeManager(storage::bot_access::BotAccessDb()).get_runtime_config();
    ASSERT_TRUE(scheduler.ok());
    // The settings hold milliseconds and the scheduler seconds: 9000 ms becomes 9.0.
    EXPECT_DOUBLE_EQ((*scheduler)["plugins"]["settings"]["min_delay_seconds"].get<double>(), 9.0);
    EXPECT_EQ((*scheduler)["global"]["enforce_allocation_caps"], false);

    ASSERT_TRUE(storage::settings::save_config({{"BOT_ACCESS_BATCH_DELAY_MS", 1000}}).ok());
    // The fields are filled when the tab is built, so the page has to be opened again to show the
    // new value. The old tab pointer is invalid from here until the next line assigns it.
    m_page.reset();
    tab = open();
    EXPECT_EQ(tab->spin_bot_request_delay->value(), 8000) << "a pause saved as 1000 shows as 8000";
    // The stored value is still the 3 saved above, yet 1 is shown: a pause that is too short
    // brings the parallel checks down together with it.
    EXPECT_EQ(tab->spin_bot_matrix_concurrency->value(), 1);
}

/// The runtime refresh started at once, over a snapshot that answers an empty scheduler.
class BotTokensTabRuntime : public BotTokensTabGui
{
protected:
    BotFleetServices fleet_services() override
    {
        BotFleetServices s = BotTokensTabGui::fleet_services();
        // Zero replaces the negative delay of the base, so the refresh starts as soon as the event
        // loop turns. The canned snapshot keeps it away from the database.
        s.runtime_start_delay_ms = 0;
        s.runtime_snapshot = [](std::int64_t, const identities::scheduler::SnapshotFilters&) -> Result<json> {
            return json{
                {"summary", {{"available", 0}}}, {"states", json::array()}, {"floods", json::array()}};
        };
        return s;
    }
};

TEST_F(BotTokensTabRuntime, ThePollStartsOnceAndStopsWhenThePageCloses)
{
    BotTokensTab* tab = open();
    // The timer is created after the start delay, not with the tab, so the pointer is null until
    // the event loop has run.
    ASSERT_TRUE(qv::test::wait_until([&] { return tab->runtime_view()->bot_runtime_timer() != nullptr; }));
    QTimer* timer = tab->runtime_view()->bot_runtime_timer();
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 2500);
    // Available bots over the bots listed; the canned answer has 0 available and an empty list of
    // states.
    ASSERT_TRUE(
        qv::test::wait_until([&] { return tab->lbl_bot_metric_runtime->text() == QStringLiteral("0/0"); }));
    // Closing hides the page without destroying it, so the timer can still be asked. A poll that
    // ran on would keep querying for a page nobody sees.
    m_page->close();
    EXPECT_FALSE(timer->isActive()) << "closing the page stops the poll";
}

// --- BotPrioritiesGui -----------------------------------------------------------------------------------

class BotPrioritiesGui : public BotTokensTabGui
{
protected:
    BotFleetServices fleet_services() override
    {
        BotFleetServices s = BotTokensTabGui::fleet_services();
        // An empty function leaves the default in place, so a test replaces just the side it
        // needs. Both are read while the page is built and so must be set before open().
        if (m_read)
            s.read_scheduler_config = m_read;
        if (m_save)
            s.save_scheduler_config = m_save;
        return s;
    }

    // A new manager for each call, so what is compared comes from the stored configuration and not
    // from an object the page has been using.
    static identities::scheduler::BotRuntimeManager manager()
    {
        return identities::scheduler::BotRuntimeManager(storage::bot_access::BotAccessDb());
    }

    std::function<Result<json>()> m_read;
    std::function<Result<json>(const json&)> m_save;
};

TEST_F(BotPrioritiesGui, StoredValuesAreClampedAndASaveKeepsTheOtherFields)
{
    // Mixes values the page must correct (streaming 0, step 500) with ones it has no field for
    // here, such as bot_core 77. The save may change the former but must carry the latter over.
    ASSERT_TRUE(
        manager()
            .save_runtime_config(json{{"priorities", {{"bot_core", 77}, {"streaming", 0}, {"upload", 350}}},
                                      {"scheduler",
                                       {{"aging_priority_step", 500},
                                        {"aging_interval_seconds", 45},
                                        {"aging_priority_cap", 150}}}})
            .ok());
    // The stored row as read, without a deletion priority of its own.
    m_read = [] {
        auto config = manager().get_runtime_config();
        // Erased after a successful read only; an error passes through unchanged, because there is
        // no value to edit in it.
        if (config.ok())
            config->at("priorities").erase("telegram_delete");
        return config;
    };
    BotTokensTab* tab = open();
    CorePriorityPage* page = tab->core_priority_page();
    EXPECT_EQ(page->spin_core_priority_streaming->value(), 1) << "0 shows as 1";
    EXPECT_EQ(page->spin_core_aging_step->value(), 200) << "500 shows as 200";
    EXPECT_EQ(page->spin_core_priority_delete->value(), page->spin_core_priority_caption->value())
        << "no deletion value: the caption's";
    EXPECT_EQ(page->lbl_core_priority_messages_value->text(), QStringLiteral("200 / 200"));
    // Streaming is shown as 1, far below Upload at 350, so the warning stands as soon as the page
    // opens.
    EXPECT_TRUE(page->lbl_core_bot_status->text().startsWith(QStringLiteral("Attenzione")));
    // Changed after loading, to show that the deletion value was borrowed from the caption just
    // once: it stays at 200 and is saved as its own value while the caption goes to 180.
    page->spin_core_priority_caption->setValue(180);
    page->save_core_bot_settings();
    const json saved = manager().get_runtime_config().value();
    EXPECT_EQ(saved["priorities"]["bot_core"], 77);
    EXPECT_EQ(saved["priorities"]["telegram_delete"], 200);
    EXPECT_EQ(saved["priorities"]["telegram_edit"], 180);
    // The corrected 200 is what gets stored, not the original 500. The interval and the cap below
    // come back exactly as they were.
    EXPECT_EQ(saved["scheduler"]["aging_priority_step"], 200);
    EXPECT_EQ(saved["scheduler"]["aging_interval_seconds"], 45);
    EXPECT_EQ(saved["scheduler"]["aging_priority_cap"], 150);
    EXPECT_TRUE(tab->bot_tokens_log->toPlainText().contains(
        QStringLiteral("Priorita operazioni salvate nel runtime centrale.")));

    // The reset restores the recommended 400 and 25 and stores them at once, but bot_core is not
    // part of that set and keeps its 77.
    page->reset_core_bot_settings();
    EXPECT_EQ(page->spin_core_priority_streaming->value(), 400);
    EXPECT_EQ(page->spin_core_aging_step->value(), 25);
    EXPECT_EQ(page->lbl_core_bot_status->text(),
              QStringLiteral("Priorita ripristinate alla configurazione raccomandata della VPS."));
    EXPECT_EQ(manager().get_runtime_config().value()["priorities"]["bot_core"], 77);
}

TEST_F(BotPrioritiesGui, AnUnreadableConfigurationAndFailedSavesAreShown)
{
    // Reading and saving fail with different messages, so each text on the page can be traced to
    // the call that failed.
    m_read = [] {
        return Result<json>(Error(ErrorCode::database, "disco guasto"));
    };
    m_save = [](const json&) {
        return Result<json>(Error(ErrorCode::busy, "database occupato"));
    };
    BotTokensTab* tab = open();
    CorePriorityPage* page = tab->core_priority_page();
    EXPECT_EQ(page->lbl_core_bot_status->text(),
              QStringLiteral("Priorita operazioni non disponibile: disco guasto"));
    // With nothing to load, the field shows 1, so an unreadable configuration is not presented as
    // the recommended values.
    EXPECT_EQ(page->spin_core_priority_streaming->value(), 1);
    page->spin_core_priority_streaming->setValue(500);
    page->save_core_bot_settings();
    EXPECT_EQ(m_prompter.boxes.back(),
              "Priorità Operazioni | Salvataggio priorita fallito:\ndatabase occupato");
    // The entered value survives the failed save, so the user can try again without typing it once
    // more.
    EXPECT_EQ(page->spin_core_priority_streaming->value(), 500);
    page->reset_core_bot_settings();
    EXPECT_EQ(m_prompter.boxes.back(),
              "Priorità Operazioni | Ripristino priorita fallito:\ndatabase occupato");
    // The log line announces success, so neither the failed save nor the failed reset may write
    // it.
    EXPECT_FALSE(tab->bot_tokens_log->toPlainText().contains(QStringLiteral("Priorita operazioni")));
}

// --- BotRuntimeTables -----------------------------------------------------------------------------------

class BotRuntimeTables : public ::testing::Test
{
protected:
    // The snapshot callback runs on a worker while the test looks on, so the counters and switches
    // are atomic. The filters are a whole structure and need the mutex instead.
    std::atomic<int> m_calls{0};
    std::atomic<bool> m_release{false};
    std::atomic<bool> m_fail{false};
    identities::scheduler::SnapshotFilters m_last;
    std::mutex m_mutex;

    BotRuntimeSnapshotWorker::Snapshot snapshot()
    {
        // The filters are stored before the counter rises, so a test that has seen call n can read
        // the filters of that call.
        return [this](std::int64_t, const identities::scheduler::SnapshotFilters& filters) -> Result<json> {
            {
                const std::lock_guard lock(m_mutex);
                m_last = filters;
            }
            ++m_calls;
            // Holds the snapshot open until the test lets go, which makes "a slow query is
            // running" a state that can be relied on. A test that never sets the flag would leave
            // the worker waiting here.
            while (!m_release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (m_fail.load())
                return Error(ErrorCode::database, "bloccato");
            return json{
                {"summary", {{"available", 1}}},
                {"states",
                 {{{"status", "available"}, {"bot_username", "@a"}, {"active_ops", 0}},
                  {{"status", "flood"}, {"bot_label", "B"}, {"cooldown_remaining", 61}}}},
                {"floods", {{{"status", "flood"}, {"error_type", "FloodWait"}, {"error_text", "wait"}}}}};
        };
    }
};

TEST_F(BotRuntimeTables, ASlowSnapshotDropsPollsAndAnErrorKeepsTheTables)
{
    // Declared before the view, which keeps a pointer to it, so the label is destroyed after the
    // view.
    QLabel card;
    BotRuntimeView view(snapshot(), [] { return std::int64_t{1000000}; });
    view.set_metric_label(&card);
    view.refresh_bot_runtime_snapshot(true);
    // Waits until the callback has been entered, so the five requests that follow are certain to
    // meet a running snapshot.
    ASSERT_TRUE(qv::test::wait_until([&] { return m_calls.load() == 1; }));
    // Alternates forced and ordinary requests, because forcing must not start a second snapshot
    // beside a running one either.
    for (int i = 0; i < 5; ++i)
        view.refresh_bot_runtime_snapshot(i % 2 == 0);
    EXPECT_EQ(view.snapshots_started(), 1) << "requests while one runs are dropped";
    m_release = true;
    ASSERT_TRUE(qv::test::wait_until([&] { return view.bot_runtime_worker() == nullptr; }));
    // Still one call after the worker is gone: the dropped requests were not queued to run later.
    EXPECT_EQ(m_calls.load(), 1);
    ASSERT_EQ(view.tbl_bot_runtime_state->rowCount(), 2);
    EXPECT_EQ(view.tbl_bot_runtime_state->item(0, 5)->text(), QString()) << "0 active operations: empty";
    EXPECT_EQ(card.text(), QStringLiteral("1/2")) << "available over the identities listed";
    EXPECT_TRUE(view.lbl_bot_runtime_summary->text().endsWith(QStringLiteral("Prossimo retry: -")));
    const QTableWidgetItem* flood = view.tbl_bot_runtime_floods->item(0, 0);
    EXPECT_EQ(flood->foreground().color(), ui::theme_color("danger_text"));

    // The release flag is still set, so this snapshot does not wait and returns its error at once.
    m_fail = true;
    view.refresh_bot_runtime_snapshot(true);
    // The count is checked as well as the worker, because the worker is also null before the
    // second snapshot starts.
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return view.snapshots_started() == 2 && view.bot_runtime_worker() == nullptr; }));
    EXPECT_EQ(view.lbl_bot_runtime_summary->text(),
              QStringLiteral("Runtime bot non disponibile: database: bloccato"));
    EXPECT_EQ(view.tbl_bot_runtime_state->rowCount(), 2) << "an error keeps the tables";
}

TEST_F(BotRuntimeTables, TheDayRangeAsksForTheLastDayAndClearingDropsIt)
{
    // Released from the start: this test is about the filters that are passed on, not about slow
    // answers.
    m_release = true;
    BotRuntimeView view(snapshot(), [] { return std::int64_t{1000000}; });
    view.cmb_bot_runtime_filter_range->setCurrentIndex(1); // "24h": a forced refresh
    // Waiting for the worker to be gone matters as much as the count, since the refresh set off by
    // clearing would be dropped while one is still running.
    ASSERT_TRUE(
        qv::test::wait_until([&] { return m_calls.load() == 1 && view.bot_runtime_worker() == nullptr; }));
    {
        const std::lock_guard lock(m_mutex);
        // The view's clock is fixed at 1000000, so the last day starts at 1000000 - 86400 =
        // 913600.
        EXPECT_EQ(m_last.started_from, 1000000 - 86400);
    }
    view.inp_bot_runtime_filter_bot->setText(QStringLiteral("  film "));
    EXPECT_EQ(view.bot_runtime_filters().bot, "film");
    view.clear_bot_runtime_filters();
    ASSERT_TRUE(
        qv::test::wait_until([&] { return m_calls.load() == 2 && view.bot_runtime_worker() == nullptr; }));
    const std::lock_guard lock(m_mutex);
    // 0 stands for no lower limit. The filters of the second call are checked, so clearing must
    // have reached the query and not just the input fields.
    EXPECT_EQ(m_last.started_from, 0);
    EXPECT_EQ(m_last.bot, "");
    EXPECT_EQ(view.cmb_bot_runtime_filter_range->currentIndex(), 0);
}

} // namespace
} // namespace qv::pages::settings::bot_fleet
