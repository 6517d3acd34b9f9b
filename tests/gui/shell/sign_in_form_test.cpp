#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include "login_fixture.h"
#include "shell/application_entry.h"
#include "shell/login/login_dialog.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/index_db.h"
#include "storage/sessions/telegram_sessions.h"
#include "support/test_data.h"

namespace qv::shell::test {
namespace {

namespace fs = std::filesystem;

const char* const kFullKeyWarning =
    "Attenzione | Non hai salvato la chiave di decrypt. Senza di essa non potrai decriptare il DB in futuro!";

mode_t mode_of(const fs::path& file)
{
    struct stat st
    {
    };

    return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

/// Fills the form and presses "Accedi"; the set-up dialog that follows gets `setup`.
void submit_form(LoginDialog& dialog, const QString& api_id, ModalScript& script, ModalScript::Action setup)
{
    dialog.phone_field()->setText(QStringLiteral("+390000000001"));
    dialog.findChild<QLineEdit*>(QStringLiteral("apiIdLineEdit"))->setText(api_id);
    dialog.findChild<QLineEdit*>(QStringLiteral("apiHashLineEdit"))->setText(QStringLiteral(" 0123abcd "));
    script.then(std::move(setup));
    dialog.login_button()->click();
}

ModalScript::Action set_password(const char* password)
{
    return fill_and_click({{"passwordLineEdit", password}, {"confirmPasswordLineEdit", password}},
                          "okButton");
}

using SignInForm = LoginFlowTest;

TEST(SignInFormRules, SanitizePhoneAndTheFieldPattern)
{
    const std::pair<const char*, const char*> sanitized[] = {
        {"", ""},
        {"  +39 333 123 4567 ", "+393331234567"},
        {"0039 333 1234", "00393331234"},
        {"+39-333.12/34", "+393331234"},
        {"39+1", "391"},
        {"abc", ""},
        {"+", ""}, // no digits: no number (and no session file name)
    };
    for (const auto& [raw, expected] : sanitized) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(sanitize_phone(QString::fromUtf8(raw)), QString::fromUtf8(expected));
    }
    const std::pair<QString, bool> field[] = {
        {"", true},
        {"+", true},
        {"+393331234567", true},
        {"393331234567", true},
        {QString(20, QLatin1Char('9')), true},
        {"+" + QString(20, QLatin1Char('9')), true},
        {QString(21, QLatin1Char('9')), false},
        {"+39 333", false},
        {"++39", false},
        {"39+", false},
        {QStringLiteral("+39٣٣٣"), false}, // digits of another script: the phone rule keeps ASCII digits only
    };
    for (const auto& [text, accepted] : field) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(phone_field_accepts(text), accepted);
    }
}

TEST_F(SignInForm, FocusRunsPhoneApiIdApiHashAndReturnPressesAccedi)
{
    LoginDialog dialog(nullptr, window->translations(), prompter);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(wait_until([&] { return dialog.phone_field()->hasFocus(); }));
    auto* api_id = dialog.findChild<QLineEdit*>(QStringLiteral("apiIdLineEdit"));
    auto* api_hash = dialog.findChild<QLineEdit*>(QStringLiteral("apiHashLineEdit"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(api_id->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(api_hash->hasFocus());
    QTest::keyClick(api_hash, Qt::Key_Return);
    EXPECT_EQ(prompter.boxes, std::vector<std::string>{"Errore | Inserisci tutti i campi richiesti"});
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.login_button()->isDefault());
}

TEST_F(SignInForm, WithoutThePatternSpacesLeaveThePhoneFieldAtOnce)
{
    LoginDialog dialog(nullptr, window->translations(), prompter, LoginFormPlatform{true});
    QTest::keyClicks(dialog.phone_field(), QStringLiteral("+39 333"));
    EXPECT_EQ(dialog.phone_field()->text(), QStringLiteral("+39333"));
    EXPECT_EQ(dialog.phone_field()->cursorPosition(), 6);
    dialog.phone_field()->setText(QStringLiteral(" 1 2 "));
    EXPECT_EQ(dialog.phone_field()->text(), QStringLiteral("12"));
}

TEST_F(SignInForm, AnAcceptSetsTheFourSettingsUpAndOffersTheKeyFileInTheHomeFolder)
{
    struct Case
    {
        const char* name;
        bool encrypt;
        bool save_key;
    };

    const Case cases[] = {
        {"key saved", true, true}, {"key file cancelled", true, false}, {"no encryption", false, false}};
    const std::string proposed = (fs::path(qgetenv("HOME").toStdString()) / "decrypt_key.txt").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            storage::settings::save_config({{"ENABLE_DB_ENCRYPTION", false}, {"ENCRYPTION_KEY_ENC", ""}}));
        const std::string before = qv::test::read_text_file(m_root / "config.json");
        prompter.boxes.clear();
        const fs::path key_file = m_root / (std::string(c.name) + ".txt");
        prompter.files = {c.save_key ? std::optional<QString>(QString::fromStdString(key_file.string()))
                                     : std::nullopt};
        LoginDialog dialog(nullptr, window->translations(), prompter);
        dialog.encryption_box()->setChecked(c.encrypt); // the warning box answers OK
        ModalScript script;
        bool warned_of_a_new_key = false;
        submit_form(dialog, QStringLiteral("12345"), script, [&](QWidget* setup) {
            warned_of_a_new_key =
                setup->findChild<QLabel*>(QStringLiteral("encryptionWarningLabel")) != nullptr;
            // Different and empty entries keep the dialog open with their warning.
            fill_and_click({{"passwordLineEdit", "a"}, {"confirmPasswordLineEdit", "b"}}, "okButton")(setup);
            EXPECT_TRUE(setup->isVisible());
            set_password(" s3cret ")(setup);
        });
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(warned_of_a_new_key, c.encrypt) << "the key warning only when a key is made";
        EXPECT_NE(std::find(prompter.boxes.begin(),
                            prompter.boxes.end(),
                            "Errore | Le password non corrispondono. Riprova."),
                  prompter.boxes.end());
        EXPECT_EQ(qv::test::read_text_file(m_root / "config.json"), before) << "stored only once connected";

        ASSERT_TRUE(dialog.login_settings().has_value());
        const nlohmann::json& changes = dialog.login_settings()->changes;
        EXPECT_EQ(dialog.login_settings()->encrypt, c.encrypt);
        EXPECT_EQ(changes.at("ENABLE_DB_ENCRYPTION"), c.encrypt);
        EXPECT_EQ(changes.at("ENABLE_PASS"), true);
        const std::string verifier = changes.at("PASSWORD_HASH");
        EXPECT_FALSE(storage::is_legacy_password_hash(verifier));
        EXPECT_TRUE(storage::password_matches("s3cret", verifier));
        EXPECT_FALSE(storage::password_matches(" s3cret ", verifier));
        const std::string key = changes.at("ENCRYPTION_KEY_ENC");
        if (c.encrypt) {
            EXPECT_EQ(key.size(), 44u);
            EXPECT_TRUE(storage::is_valid_key(key));
            EXPECT_EQ(prompter.asked, std::vector<std::string>{"Salva chiave di decrypt <- " + proposed});
        } else {
            EXPECT_EQ(key, "");
        }
        if (c.save_key) {
            EXPECT_EQ(qv::test::read_text_file(key_file), key);
            EXPECT_EQ(mode_of(key_file), 0600u);
            EXPECT_EQ(prompter.boxes.back(),
                      "Info | La chiave di decrypt è stata salvata. Conservala in un luogo sicuro!");
        } else if (c.encrypt) {
            EXPECT_EQ(prompter.boxes.back(), kFullKeyWarning);
        } else {
            EXPECT_EQ(prompter.asked, std::vector<std::string>{}); // no key, no file dialog
        }
        prompter.asked.clear();
    }
}

TEST_F(SignInForm, OnTheSimulatorTheFormSaysSo)
{
    for (const bool simulated : {false, true}) {
        SCOPED_TRACE(simulated);
        LoginDialog dialog(nullptr, window->translations(), prompter, LoginFormPlatform{false, simulated});
        auto* note = dialog.findChild<QLabel*>(QStringLiteral("simulatedTelegramLabel"));
        EXPECT_EQ(dialog.windowTitle().contains(QStringLiteral("Telegram simulato")), simulated);
        EXPECT_EQ(note != nullptr, simulated);
        if (note != nullptr) {
            EXPECT_TRUE(note->text().contains(QStringLiteral("qv-tgsim init")));
        }
    }
}

TEST_F(SignInForm, ABoxHeldOnStillLooksCheckedInTheTheme)
{
    // The password is always required: its box is checked and disabled, and must not read as off.
    apply_entry_theme(qobject_cast<QApplication*>(QCoreApplication::instance()));
    LoginDialog dialog(nullptr, window->translations(), prompter);
    dialog.show();
    auto* box = dialog.findChild<QCheckBox*>(QStringLiteral("requirePassCheckBox"));
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(box->isChecked());
    ASSERT_FALSE(box->isEnabled());
    const QImage held = box->grab().toImage();
    box->setChecked(false);
    EXPECT_NE(box->grab().toImage(), held) << "a disabled box looks the same checked or not";
}

TEST_F(SignInForm, ACancelledSetUpChangesNoSettingAndUnchecksEncryption)
{
    ASSERT_TRUE(storage::settings::save_config({{"PASSWORD_HASH", ""}}));
    const std::string before = qv::test::read_text_file(m_root / "config.json");
    LoginDialog dialog(nullptr, window->translations(), prompter);
    dialog.encryption_box()->setChecked(true);
    ModalScript script;
    submit_form(dialog, QStringLiteral("12345"), script, click("cancelButton"));
    EXPECT_EQ(qv::test::read_text_file(m_root / "config.json"), before);
    EXPECT_FALSE(dialog.encryption_box()->isChecked());
    EXPECT_NE(dialog.result(), QDialog::Accepted);

    // "Annulla" on the encryption warning unchecks the box too.
    prompter.ok_cancel = {false};
    dialog.encryption_box()->setChecked(true);
    EXPECT_FALSE(dialog.encryption_box()->isChecked());
    EXPECT_EQ(prompter.boxes.back().rfind("⚠️ ATTENZIONE | Abilitando la crittografia del database", 0),
              0u);
}

TEST_F(SignInForm, AStoredKeyIsKeptAndWhatItEncryptedStillReads)
{
    const std::string key = storage::generate_fernet_key().value();
    ASSERT_TRUE(
        storage::settings::save_config({{"ENABLE_DB_ENCRYPTION", true}, {"ENCRYPTION_KEY_ENC", key}}));
    const fs::path db = m_root / "database.db";
    ASSERT_TRUE(storage::index::create_tables(db));
    auto cipher = std::make_shared<const crypto::Fernet>(crypto::Fernet::from_key(key).value());
    ASSERT_TRUE(
        storage::sessions::TelegramSessionStore(db, cipher).save_session("+390000000001", 12345, "0123abcd"));
    storage::sessions::SessionFileStore files({m_root.path()}, cipher);
    ASSERT_TRUE(files.save_session_to_file("+390000000001", "session-string"));

    LoginDialog dialog(nullptr, window->translations(), prompter);
    EXPECT_TRUE(dialog.encryption_box()->isChecked());
    EXPECT_FALSE(dialog.encryption_box()->isEnabled());
    ASSERT_NE(dialog.key_download_button(), nullptr);
    bool warned_of_a_new_key = true;
    ModalScript script;
    submit_form(dialog, QStringLiteral("12345"), script, [&](QWidget* setup) {
        warned_of_a_new_key = setup->findChild<QLabel*>(QStringLiteral("encryptionWarningLabel")) != nullptr;
        set_password("new-pass")(setup);
    });
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(warned_of_a_new_key);
    EXPECT_TRUE(prompter.asked.empty()) << "no key file offered for a key that did not change";

    ASSERT_TRUE(dialog.login_settings().has_value());
    const nlohmann::json& changes = dialog.login_settings()->changes;
    EXPECT_FALSE(changes.contains("ENCRYPTION_KEY_ENC")) << "the stored key is neither replaced nor cleared";
    EXPECT_FALSE(changes.contains("ENABLE_DB_ENCRYPTION"));
    EXPECT_TRUE(storage::password_matches("new-pass", changes.at("PASSWORD_HASH").get<std::string>()));
    ASSERT_TRUE(storage::settings::save_config(changes));
    const nlohmann::json config = storage::settings::get_config();
    EXPECT_EQ(config.at("ENCRYPTION_KEY_ENC"), key);
    EXPECT_EQ(config.at("ENABLE_DB_ENCRYPTION"), true);
    auto now = storage::get_fernet(config.at("ENCRYPTION_KEY_ENC").get<std::string>(), true);
    const auto row = storage::sessions::TelegramSessionStore(db, now).load_session();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, (storage::sessions::SavedLogin{"+390000000001", 12345, "0123abcd"}));
    storage::sessions::SessionFileStore reread({m_root.path()}, now);
    EXPECT_EQ(reread.load_session_from_file("+390000000001"), std::optional<std::string>("session-string"));

    // The download button exports that same key, owner-only.
    const fs::path exported = m_root / "decrypt_key.txt";
    prompter.files = {QString::fromStdString(exported.string())};
    dialog.key_download_button()->click();
    EXPECT_EQ(qv::test::read_text_file(exported), key);
    EXPECT_EQ(mode_of(exported), 0600u);
}

TEST_F(SignInForm, FinishingChecksTheApiIdThenSavesTheRowAndStartsTheWorker)
{
    {
        ModalScript script(
            {fill_and_click(
                 {{"phoneLineEdit", "+390000000001"}, {"apiIdLineEdit", "12ab"}, {"apiHashLineEdit", "h"}},
                 "loginButton"),
             set_password("pw")});
        ASSERT_TRUE(flow->show_login_dialog("", ""));
    }
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(prompter.boxes.back(), "Errore | API ID non valido");
    EXPECT_FALSE(saved_login.has_value());
    EXPECT_TRUE(workers.empty());

    exits.clear();
    window->tab_widget()->setCurrentIndex(-1);
    ModalScript second(
        {fill_and_click(
             {{"phoneLineEdit", "+390000000001"}, {"apiIdLineEdit", " 12345 "}, {"apiHashLineEdit", "h"}},
             "loginButton"),
         set_password("pw")});
    ASSERT_TRUE(flow->show_login_dialog("", ""));
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(saved_login, (storage::sessions::SavedLogin{"+390000000001", 12345, "h"}));
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_EQ(window->client_worker(), workers.front());
    EXPECT_TRUE(workers.front()->is_running());
    EXPECT_EQ(window->tab_widget()->currentIndex(), window->tab_attr_to_index().at("file_manager_tab"));
}

TEST_F(SignInForm, AClosedFormEndsTheProgramWithStatusZero)
{
    ModalScript script({reject_dialog()});
    ASSERT_TRUE(flow->show_login_dialog("777", "hash"));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(workers.empty());
}

TEST_F(SignInForm, StartWorkerKeepsTheSameSessionAndRefusesWhileTheOldOneRuns)
{
    FakeLoginWorker& first = started_worker();
    ASSERT_TRUE(flow->start_worker(12345, "0123abcd", "+390000000001")); // the same session, running
    EXPECT_EQ(workers.size(), 1u);
    EXPECT_EQ(window->client_worker(), &first);

    first.hangs = true;
    const auto refused = flow->start_worker(999, "other", "+390000000002");
    ASSERT_FALSE(refused);
    EXPECT_EQ(window->client_worker(), &first);
    EXPECT_EQ(workers.size(), 1u);
    EXPECT_EQ(prompter.boxes.back(),
              "Errore | Nuovo TelegramAuthWorker non avviato: worker precedente ancora attivo.");

    first.hangs = false;
    ASSERT_TRUE(flow->start_worker(999, "other", "+390000000002"));
    ASSERT_EQ(workers.size(), 2u);
    EXPECT_EQ(window->client_worker(), workers.back());
}

} // namespace
} // namespace qv::shell::test
