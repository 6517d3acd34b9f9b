/*
 * Exercises the bot configuration editor on a real config.json in a temporary data root: which
 * credentials it shows or hides, which values it corrects, what stops a save, and what a save
 * hands on. The account's credentials, the token receiver and the two network checks are replaced
 * by fixture members, so no connection is made. Tests write the document with put(), build the
 * editor with make(), change its controls and then save. The checks run outside the GUI thread, so
 * tests that look at a running check hold it with an atomic flag and must release it before
 * waiting for the end.
 */
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTest>
#include <QThread>

#include "base/atomic_file.h"
#include "pages/bot_users/config_widget.h"
#include "storage/settings/bot_plugin_document.h"
#include "support/fake_prompter.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"

namespace qv::pages::bot_users {
namespace {

namespace fs = std::filesystem;
namespace doc = storage::settings;
using ojson = nlohmann::ordered_json;
using qv::test::wait_until;

// Keeps only the permission bits so the result compares with plain octal such as 0600. If stat
// fails the test is marked failed and 0 comes back.
unsigned mode_of(const fs::path& path)
{
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// The services given to the editor reach these members through `this`, so an editor must not
// outlive the fixture; the tests keep theirs in local variables.
class BotConfigWidgetGui : public ::testing::Test
{
protected:
    fs::path path() const { return m_root / "plugin" / "bot" / "config.json"; }

    void put(const ojson& document) { put_bytes(document.dump(4)); }

    // Takes raw text so that a test can also store something that is no JSON. put() goes through
    // here with a document.
    void put_bytes(const std::string& bytes)
    {
        fs::create_directories(path().parent_path());
        ASSERT_TRUE(write_file_atomic(path(), bytes).ok());
    }

    // The exact text of the file. Comparing it shows a rewrite that a comparison of the parsed
    // values would miss.
    std::string bytes() const { return read_file(path()).value(); }

    ojson file() const { return ojson::parse(bytes()); }

    /// A document with a token and the account's pair, the rest defaults, `changes` applied.
    static ojson document(const ojson& changes = ojson::object())
    {
        ojson out = doc::default_plugin_config();
        out["bot_token"] = "123456:ABCDEFGHIJ";
        out["api_id"] = 4242;
        out["api_hash"] = "hash-in-file";
        // Applied last, so a change can also override the token or the pair, for example with a
        // null api_id. It replaces whole values: a change to "anti_spam" has to bring the complete
        // object.
        for (const auto& [key, value] : changes.items())
            out[key] = value;
        return out;
    }

    std::unique_ptr<ConfigWidget> make()
    {
        ConfigWidgetServices services;
        services.prompter = &m_prompter;
        services.config_path = path();
        // Asks for m_session at each call, so a test can set or reset it between two editors.
        services.read_credentials = [this] {
            return m_session;
        };
        // Records the token and start-up switch passed on by a save. The lock allows this to be
        // called from a thread other than the test's.
        services.hand_token = [this](const std::string& token, bool auto_start) {
            std::lock_guard lock(m_mutex);
            m_handed.emplace_back(token, auto_start);
            return true;
        };
        // Handed over as it is now, so a test has to set m_catalog_test before make(). The
        // membership check below differs: it is looked up at each call and can be set later.
        services.catalog_test = m_catalog_test;
        services.membership = [this] {
            return m_membership;
        };
        auto widget = std::make_unique<ConfigWidget>(std::move(services));
        EXPECT_TRUE(wait_until([&] { return widget->idle(); }));
        return widget;
    }

    template <class T> static T* child(ConfigWidget& widget, const char* name)
    {
        auto* found = widget.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    /// Presses "Salva" and waits for the save (and any check) to end.
    static bool save(ConfigWidget& widget)
    {
        // Both start false, so a save that never sends its signal counts as not written.
        bool ended = false;
        bool written = false;
        // Connected before the click so that a signal sent during the click is not missed.
        const auto connection = QObject::connect(
            &widget, &ConfigWidget::save_finished, [&](bool ok) { ended = true, written = ok; });
        child<QPushButton>(widget, "botConfigSave")->click();
        // The wait ends on the signal alone, so a save refused without one runs to the limit.
        // Tests of a refusal therefore press the button themselves and look at the boxes.
        const bool settled = wait_until([&] { return ended; }, 20000) || widget.idle();
        // The lambda holds references to this call's locals and would be called again by the
        // editor's next save.
        QObject::disconnect(connection);
        return settled && ended && written;
    }

    qv::test::TempDataRoot m_root;
    qv::test::FakePrompter m_prompter;
    // Empty means that no account is available as a source of credentials.
    std::optional<AccountCredentials> m_session;
    CatalogTest m_catalog_test;
    // Left empty, it means there is no Telegram client to run the channel check with.
    MembershipCheck m_membership;
    std::mutex m_mutex;
    // One entry per call, in order: the token and whether the bot should start by itself.
    std::vector<std::pair<std::string, bool>> m_handed;
};

// Nothing is stored before make(), so the file and its private mode come from opening the editor
// alone.
TEST_F(BotConfigWidgetGui, OpeningAMissingFileCreatesItAndShowsMaskedCredentialsAndAHiddenToken)
{
    auto widget = make();
    ASSERT_TRUE(fs::exists(path()));
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_EQ(file(), doc::default_plugin_config());
    for (const char* name : {"botPhone", "botApiId", "botApiHash"}) {
        auto* field = child<QLineEdit>(*widget, name);
        // The mask is shown even though there is nothing behind it here, so the look of the fields
        // does not reveal whether credentials exist.
        EXPECT_EQ(field->text(), QString::fromLatin1(ConfigWidget::MASK)) << name;
        EXPECT_TRUE(field->isReadOnly()) << name;
        EXPECT_EQ(field->echoMode(), QLineEdit::Password) << name;
    }
    EXPECT_TRUE(widget->banner_text().isEmpty());
    EXPECT_TRUE(widget->membership_status().isEmpty());
    EXPECT_TRUE(widget->catalog_status().isEmpty());

    // The token: password echo, with "Mostra" to reveal it.
    auto* token = child<QLineEdit>(*widget, "botTokenEdit");
    EXPECT_EQ(token->echoMode(), QLineEdit::Password);
    auto* reveal = widget->findChild<QAction*>(QStringLiteral("botTokenReveal"));
    ASSERT_NE(reveal, nullptr);
    EXPECT_EQ(reveal->text(), QStringLiteral("Mostra"));
    // Triggered twice to check both directions, since the same action also has to hide the token
    // again.
    reveal->trigger();
    EXPECT_EQ(token->echoMode(), QLineEdit::Normal);
    reveal->trigger();
    EXPECT_EQ(token->echoMode(), QLineEdit::Password);
}

// Three sources in turn: the document's pair, an account that goes before it, and neither.
TEST_F(BotConfigWidgetGui, ViewDataShowsTheSessionOrTheDocumentsPairOrSaysThereIsNone)
{
    put(document());
    auto widget = make();
    widget->on_view_data();
    // The document has no phone number, so that field is emptied instead of keeping the mask.
    EXPECT_EQ(child<QLineEdit>(*widget, "botPhone")->text(), QString());
    EXPECT_EQ(child<QLineEdit>(*widget, "botApiId")->text(), QStringLiteral("4242"));
    EXPECT_EQ(child<QLineEdit>(*widget, "botApiHash")->text(), QStringLiteral("hash-in-file"));
    // Viewing makes the text readable but not editable; typing needs the separate unlock.
    EXPECT_EQ(child<QLineEdit>(*widget, "botApiId")->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(child<QLineEdit>(*widget, "botApiId")->isReadOnly());
    EXPECT_TRUE(m_prompter.boxes.empty());

    m_session = AccountCredentials{"+390000000", 777, "session-hash", false};
    // A new editor, so its fields start masked again and do not carry over what was shown above.
    auto with_session = make();
    with_session->on_view_data();
    EXPECT_EQ(child<QLineEdit>(*with_session, "botPhone")->text(), QStringLiteral("+390000000"));
    // 777 comes from the account although the document still holds 4242.
    EXPECT_EQ(child<QLineEdit>(*with_session, "botApiId")->text(), QStringLiteral("777"));

    put(document({{"api_id", nullptr}, {"api_hash", ""}}));
    m_session.reset();
    auto empty = make();
    empty->on_view_data();
    // Exactly one box, so neither of the two earlier views asked or warned about anything.
    ASSERT_EQ(m_prompter.boxes.size(), 1u);
    EXPECT_EQ(m_prompter.boxes[0], "Nessuna sessione | Nessun dato disponibile.");
}

// What is typed after the unlock counts only while the fields stay unlocked. Locking again drops
// it, so an accidental entry cannot reach the file.
TEST_F(BotConfigWidgetGui, TypingNeedsTheUnlockAndPressingItAgainDiscardsTheText)
{
    put(document());
    auto widget = make();
    auto* api_id = child<QLineEdit>(*widget, "botApiId");
    EXPECT_TRUE(api_id->isReadOnly());
    auto* shortcut = widget->findChild<QShortcut*>();
    ASSERT_NE(shortcut, nullptr);
    EXPECT_EQ(shortcut->key(), QKeySequence(QStringLiteral("Ctrl+Shift+T")));
    // Emitted directly, because a real key press would need a visible window with the focus.
    Q_EMIT shortcut->activated();
    ASSERT_FALSE(api_id->isReadOnly());
    EXPECT_EQ(api_id->echoMode(), QLineEdit::Normal);
    // This text would stop a save, so the successful save below shows that it was thrown away and
    // not just hidden by the mask.
    api_id->setText(QStringLiteral("not a number"));
    widget->toggle_editable();
    EXPECT_TRUE(api_id->isReadOnly());
    EXPECT_EQ(api_id->text(), QString::fromLatin1(ConfigWidget::MASK));
    EXPECT_TRUE(save(*widget));
    // A masked field is not read as input: the stored number stays, and neither the mask nor the
    // discarded text replaces it.
    EXPECT_EQ(file()["api_id"], 4242);

    // Typed while unlocked: a text that is no number stops the save.
    widget->toggle_editable();
    // Starts with digits on purpose: the whole text has to be a number, so "12x" must not be saved
    // as 12.
    api_id->setText(QStringLiteral("12x"));
    const std::string before = bytes();
    child<QPushButton>(*widget, "botConfigSave")->click();
    ASSERT_FALSE(m_prompter.boxes.empty());
    EXPECT_EQ(m_prompter.boxes.back(), "Errore | API ID non valido.");
    EXPECT_EQ(bytes(), before);

    // The refused save left the fields unlocked, so the value can be corrected without another
    // unlock.
    api_id->setText(QStringLiteral("9001"));
    child<QLineEdit>(*widget, "botApiHash")->setText(QStringLiteral("typed-hash"));
    EXPECT_TRUE(save(*widget));
    EXPECT_EQ(file()["api_id"], 9001);
    EXPECT_EQ(file()["api_hash"], "typed-hash");
}

// A save may fill a missing pair from the account, but only when the account's own data is not
// encrypted. Otherwise the save would leave in plain text what is kept encrypted elsewhere.
TEST_F(BotConfigWidgetGui, AnEncryptedAccountsPairIsNeverCopiedIntoThePlainFile)
{
    put(document({{"api_id", nullptr}, {"api_hash", ""}}));
    // The last value marks the account as encrypted; it is the one thing changed for the second
    // half.
    m_session = AccountCredentials{"+391111111", 555, "secret-hash", true};
    auto widget = make();
    widget->on_view_data(); // shown, not typed
    EXPECT_TRUE(save(*widget));
    EXPECT_TRUE(file()["api_id"].is_null());
    EXPECT_EQ(file()["api_hash"], "");
    // Searches the whole text, so the hash may not turn up under another key either.
    EXPECT_EQ(bytes().find("secret-hash"), std::string::npos);

    // A plain index: the document without a pair takes the account's, as before.
    m_session->encrypted = false;
    auto plain = make();
    EXPECT_TRUE(save(*plain));
    EXPECT_EQ(file()["api_id"], 555);
    EXPECT_EQ(file()["api_hash"], "secret-hash");
}

// Values the editor cannot represent are corrected when shown, and a save writes the corrected
// form back.
TEST_F(BotConfigWidgetGui, TheDocumentsOddValuesShowAndSaveInTheEditorsForm)
{
    ojson anti = doc::default_plugin_config()["anti_spam"];
    // An unknown mode is shown as public. Automatic approval makes no sense without registration,
    // so it is shown off and disabled although the document says true.
    put(document({{"mode", "segreto"},
                  {"allow_registration", false},
                  {"auto_approve_registration", true},
                  {"tmdb_match_threshold", 0},
                  {"tmdb_poster_cache_mb", 10},
                  {"anti_spam", anti}}));
    auto widget = make();
    EXPECT_EQ(child<QComboBox>(*widget, "botMode")->currentText(), QStringLiteral("Pubblico"));
    EXPECT_FALSE(child<QCheckBox>(*widget, "botAllowRegistration")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(*widget, "botAutoApprove")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(*widget, "botAutoApprove")->isEnabled());
    // A threshold of 0 is replaced by 75, whereas 30, tried further down, is only raised to 50.
    // The cache size 10 is raised to 64.
    EXPECT_EQ(child<QSpinBox>(*widget, "botTmdbThreshold")->value(), 75);
    EXPECT_EQ(child<QSpinBox>(*widget, "botPosterCache")->value(), 64);

    // Entered the wrong way round. The save puts the pair in order, so 500 and 100 are written as
    // minimum 100 and maximum 500, and the minimum's box then shows 100 too.
    child<QSpinBox>(*widget, "botAntiSpam_jitter_ms_min")->setValue(500);
    child<QSpinBox>(*widget, "botAntiSpam_jitter_ms_max")->setValue(100);
    EXPECT_TRUE(save(*widget));
    const ojson saved = file();
    EXPECT_EQ(saved["mode"], "public");
    EXPECT_EQ(saved["allow_registration"], false);
    EXPECT_EQ(saved["auto_approve_registration"], false);
    EXPECT_EQ(saved["anti_spam"]["jitter_ms_min"], 100);
    EXPECT_EQ(saved["anti_spam"]["jitter_ms_max"], 500);
    // The boxes keep what the user set.
    EXPECT_EQ(child<QSpinBox>(*widget, "botAntiSpam_jitter_ms_min")->value(), 100);

    put(document({{"tmdb_match_threshold", 30}, {"tmdb_poster_cache_mb", "molto"}}));
    auto again = make();
    EXPECT_EQ(child<QSpinBox>(*again, "botTmdbThreshold")->value(), 50);
    // A text where a number belongs cannot be raised to a limit, so the cache size becomes 1024
    // and not 64.
    EXPECT_EQ(child<QSpinBox>(*again, "botPosterCache")->value(), 1024);
}

TEST_F(BotConfigWidgetGui, RegistrationAndDailyQuotaRules)
{
    put(document({{"allow_registration", true}, {"auto_approve_registration", true}}));
    auto widget = make();
    auto* allow = child<QCheckBox>(*widget, "botAllowRegistration");
    auto* approve = child<QCheckBox>(*widget, "botAutoApprove");
    EXPECT_TRUE(approve->isChecked());
    EXPECT_TRUE(approve->isEnabled());
    // Takes effect at once, without a save: the dependent box is both cleared and disabled, so it
    // cannot stay checked out of reach.
    allow->setChecked(false);
    EXPECT_FALSE(approve->isChecked());
    EXPECT_FALSE(approve->isEnabled());

    auto* daily = child<QCheckBox>(*widget, "botDailyEnabled");
    auto* limit = child<QSpinBox>(*widget, "botDailyLimit");
    // isHidden() tells whether the row was hidden explicitly. The window is never shown here, so
    // isVisible() would be false in both states.
    EXPECT_TRUE(limit->parentWidget()->isHidden());
    daily->setChecked(true);
    EXPECT_FALSE(limit->parentWidget()->isHidden());
}

TEST_F(BotConfigWidgetGui, AnEmptyTokenStopsTheSave)
{
    put(document());
    auto widget = make();
    const std::string before = bytes();
    // Spaces alone count as empty, so the text has to be trimmed before it is checked.
    child<QLineEdit>(*widget, "botTokenEdit")->setText(QStringLiteral("   "));
    child<QPushButton>(*widget, "botConfigSave")->click();
    ASSERT_EQ(m_prompter.boxes.size(), 1u);
    EXPECT_EQ(m_prompter.boxes[0], "Errore | Il Bot Token non può essere vuoto.");
    EXPECT_EQ(bytes(), before);
}

// The test button and the save must apply the same rule to an address; otherwise one could pass
// the test and still be refused by the save.
TEST_F(BotConfigWidgetGui, TheCatalogueAddressIsRefusedByTheTestAndTheSave)
{
    put(document());
    auto widget = make();
    auto* url = child<QLineEdit>(*widget, "botCatalogUrl");
    const std::string before = bytes();

    // Only the beginning of each message is compared, so the wording after it can change freely.
    struct Case
    {
        const char* typed;
        const char* refusal_start;
    };

    for (const Case& c :
         {Case{"https://media.example.org/catalog/", "Inserisci solo la base URL, senza /catalog."},
          Case{"http://media.example.org", "Il catalogo MiniApp deve usare HTTPS."},
          Case{"localhost", "Non usare localhost o IP locali"}}) {
        url->setText(QString::fromLatin1(c.typed));
        widget->on_catalog_url_test();
        EXPECT_TRUE(widget->catalog_status().startsWith(QStringLiteral("⚠️ ") +
                                                        QString::fromUtf8(c.refusal_start)))
            << c.typed << " " << widget->catalog_status().toStdString();
        // Cleared in each round so that the single box expected below belongs to this save.
        m_prompter.boxes.clear();
        child<QPushButton>(*widget, "botConfigSave")->click();
        ASSERT_EQ(m_prompter.boxes.size(), 1u) << c.typed;
        // rfind with position 0 matches only at the very start, which makes it a prefix test.
        EXPECT_EQ(m_prompter.boxes[0].rfind(std::string("Catalogo MiniApp | ") + c.refusal_start, 0), 0u)
            << m_prompter.boxes[0];
        EXPECT_EQ(bytes(), before) << c.typed;
    }

    // A base without scheme and with a trailing "/" is saved normalised.
    url->setText(QStringLiteral("  media.example.org/ "));
    EXPECT_TRUE(save(*widget));
    EXPECT_EQ(file()["BOT_CATALOG_PUBLIC_BASE_URL"], "https://media.example.org");
    // The field takes over the stored form too, so the person sees the address that is in use.
    EXPECT_EQ(url->text(), QStringLiteral("https://media.example.org"));
}

// The stub blocks until it is released. If the check ran on the GUI thread, on_catalog_url_test()
// would never return and the test would hang at that call.
TEST_F(BotConfigWidgetGui, TheConnectionTestRunsOffTheGuiThreadAndShowsItsAnswer)
{
    put(document());
    std::atomic<bool> release{false};
    std::string tested;
    // Set before make(), which passes the function on. It refers to local variables, so the check
    // has to finish before the test ends.
    m_catalog_test = [&](const std::string& url) {
        tested = url;
        while (!release.load())
            QThread::msleep(5);
        return CheckOutcome{true, "OK: " + url + "/healthz risponde correttamente."};
    };
    auto widget = make();
    child<QLineEdit>(*widget, "botCatalogUrl")->setText(QStringLiteral("media.example.org"));
    widget->on_catalog_url_test();
    // The stub is still held, so this intermediate text cannot be replaced before it is read.
    EXPECT_EQ(widget->catalog_status(),
              QStringLiteral("⏳ Verifico HTTPS e raggiungibilita' del catalogo..."));
    EXPECT_FALSE(child<QPushButton>(*widget, "botCatalogTest")->isEnabled());
    release = true;
    ASSERT_TRUE(wait_until([&] { return widget->idle(); }));
    // `tested` is written by the other thread and is read only once the editor is idle. The check
    // gets the completed address with its scheme, not the text as typed.
    EXPECT_EQ(tested, "https://media.example.org");
    EXPECT_EQ(widget->catalog_status(),
              QStringLiteral("✅ OK: https://media.example.org/healthz risponde correttamente."));
    EXPECT_TRUE(child<QPushButton>(*widget, "botCatalogTest")->isEnabled());
}

// Four saves in one editor, one for each case: switch on without channels, channels with the
// switch off, both without a client, and both with one. The configuration is written whichever way
// the check goes.
TEST_F(BotConfigWidgetGui, TheSaveHandsTheTokenAndRunsTheChannelCheckWhenAsked)
{
    put(document());
    auto widget = make();
    auto* enabled = child<QCheckBox>(*widget, "botMembershipEnabled");
    auto* channels = child<QPlainTextEdit>(*widget, "botMembershipChannels");
    auto* bar = child<QProgressBar>(*widget, "botMembershipProgress");

    // Switch on, no channels: no check.
    enabled->setChecked(true);
    EXPECT_TRUE(save(*widget));
    EXPECT_EQ(widget->membership_status(), QStringLiteral("✅ Configurazione salvata."));
    EXPECT_EQ(bar->format(), QStringLiteral("Salvato"));
    ASSERT_EQ(m_handed.size(), 1u);
    // The token is passed on although the test never touched that field: a save hands it over
    // whether or not it changed.
    EXPECT_EQ(m_handed[0], (std::pair<std::string, bool>{"123456:ABCDEFGHIJ", true}));

    // Switch off with channels: saved, no check.
    enabled->setChecked(false);
    // Commas and line breaks both separate channels. The text gives "@uno", "@due" and
    // "-1001234567890", and the numeric id stays a string in the file.
    channels->setPlainText(QStringLiteral("@uno, @due\n-1001234567890"));
    EXPECT_TRUE(save(*widget));
    EXPECT_EQ(file()["required_membership_channels"], (ojson{"@uno", "@due", "-1001234567890"}));
    EXPECT_EQ(widget->membership_status(), QStringLiteral("✅ Configurazione salvata."));

    // On with channels and no account: the save stands, the check is skipped.
    enabled->setChecked(true);
    // m_membership is still empty here, which stands for the missing client. The save still
    // reports success because the document was written.
    EXPECT_TRUE(save(*widget));
    EXPECT_EQ(
        widget->membership_status(),
        QStringLiteral("⚠️ Configurazione salvata. Verifica canali non eseguita: il client Telegram "
                       "principale non è disponibile."));
    EXPECT_EQ(bar->format(), QStringLiteral("Client Telegram non disponibile"));

    // With an account: progress per channel, then the result; "Salva" is off meanwhile.
    std::atomic<bool> release{false};
    std::vector<std::string> checked;
    // Setting this after make() works because the service returns the member at each call.
    m_membership = [&](const std::string& token,
                       const std::vector<std::string>& list,
                       const MembershipProgress& progress) {
        EXPECT_EQ(token, "123456:ABCDEFGHIJ");
        checked = list;
        progress(0, 3, "Risolvo i canali");
        // Two of three channels is 66.7 percent, rounded to the 67% the bar is checked for below.
        progress(2, 3, "@due: promosso");
        while (!release.load())
            QThread::msleep(5);
        return CheckOutcome{true, "Verifica completata: bot amministratore valido su 3/3 canali."};
    };
    // save() would block until the end, but this part has to look at the editor while the check is
    // running, so the button is pressed directly.
    bool ended = false;
    QObject::connect(widget.get(), &ConfigWidget::save_finished, [&] { ended = true; });
    child<QPushButton>(*widget, "botConfigSave")->click();
    // The progress is reported from the checking thread and reaches the bar through the event
    // loop, so it has to be waited for.
    ASSERT_TRUE(wait_until([&] { return bar->format() == QStringLiteral("67%"); }));
    EXPECT_EQ(widget->membership_status(), QStringLiteral("⏳ @due: promosso"));
    EXPECT_FALSE(child<QPushButton>(*widget, "botConfigSave")->isEnabled());
    release = true;
    // The end is signalled only after the check, not right after the file is written, so a
    // listener can rely on the result being shown.
    ASSERT_TRUE(wait_until([&] { return ended; }));
    EXPECT_EQ(checked, (std::vector<std::string>{"@uno", "@due", "-1001234567890"}));
    EXPECT_EQ(bar->format(), QStringLiteral("OK"));
    EXPECT_EQ(bar->value(), 100);
    EXPECT_EQ(widget->membership_status(),
              QStringLiteral("✅ Verifica completata: bot amministratore valido su 3/3 canali."));
    EXPECT_TRUE(child<QPushButton>(*widget, "botConfigSave")->isEnabled());
}

// The editor read the document before the others wrote to it. A save has to apply only its own
// change to the file as it is now; writing back its older copy would undo the other two values.
TEST_F(BotConfigWidgetGui, ASaveAfterTheFileChangedKeepsTheOtherWritersValues)
{
    put(document());
    auto widget = make();
    // The cash register and the Settings write their keys while the editor is open.
    ASSERT_TRUE(doc::update_key(path(), "stars_eur_per_star", 0.02).ok());
    ASSERT_TRUE(doc::update_key(path(), "auto_start", false).ok());
    // The one value changed in the editor, and so the one that should differ because of this save.
    child<QLineEdit>(*widget, "botNameEdit")->setText(QStringLiteral("Nuovo"));
    EXPECT_TRUE(save(*widget));
    const ojson saved = file();
    EXPECT_EQ(saved["bot_name"], "Nuovo");
    EXPECT_EQ(saved["stars_eur_per_star"], 0.02);
    EXPECT_EQ(saved["auto_start"], false);
    EXPECT_EQ(saved["bot_token"], "123456:ABCDEFGHIJ");
    EXPECT_EQ(mode_of(path()), 0600u);
    // The editor now shows the file as written, and hands the start-up switch as stored.
    EXPECT_FALSE(child<QCheckBox>(*widget, "botAutoStart")->isChecked());
    EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(*widget, "botEurPerStar")->value(), 0.02);
    ASSERT_EQ(m_handed.size(), 1u);
    // The start-up switch handed on is the merged one. The editor had loaded it as true, and
    // passing that on would contradict the file.
    EXPECT_FALSE(m_handed[0].second);
}

// Opening, a "no" and a "yes" follow each other in one editor: the first two must leave the broken
// text exactly as it is.
TEST_F(BotConfigWidgetGui, AnUnparsableFileIsReportedAndReplacedOnlyOnAYesAfterACopy)
{
    // Ends after a comma, so it cannot be parsed, but it contains a readable token that must not
    // show up in messages.
    const std::string broken = R"({"bot_token": "123456:ABCDEFGHIJ", "api_id": 42,)";
    put_bytes(broken);
    auto widget = make();
    EXPECT_EQ(bytes(), broken); // the opening never rewrites it
    EXPECT_TRUE(widget->banner_text().startsWith(QStringLiteral("config.json non valido: ")));
    EXPECT_TRUE(widget->banner_text().endsWith(QStringLiteral(". Il file non verrà sovrascritto.")));
    // A parser's error message can quote the text it stopped at, so the banner is checked for a
    // piece of the token.
    EXPECT_FALSE(widget->banner_text().contains(QStringLiteral("ABCDEFGHIJ")));

    child<QLineEdit>(*widget, "botTokenEdit")->setText(QStringLiteral("999:NEWTOKEN"));
    m_prompter.yes_no = {false};
    child<QPushButton>(*widget, "botConfigSave")->click();
    ASSERT_EQ(m_prompter.boxes.size(), 1u);
    EXPECT_EQ(m_prompter.boxes[0].rfind("config.json non valido | config.json non valido: ", 0), 0u);
    // A "no" starts no work, so there is nothing to wait for and the editor is idle right away.
    EXPECT_TRUE(widget->idle());
    EXPECT_EQ(bytes(), broken);

    m_prompter.yes_no = {true};
    EXPECT_TRUE(save(*widget));
    EXPECT_EQ(file()["bot_token"], "999:NEWTOKEN");
    EXPECT_TRUE(widget->banner_text().isEmpty());
    // Collected in a list so that the count can be checked: the "no" before must not have left a
    // copy of its own.
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(path().parent_path()))
        if (entry.path().filename().string().rfind("config.json.invalid-", 0) == 0)
            copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]).value(), broken);
    // The copy holds the same token as the original, so it needs the same private mode.
    EXPECT_EQ(mode_of(copies[0]), 0600u);
}

} // namespace
} // namespace qv::pages::bot_users
