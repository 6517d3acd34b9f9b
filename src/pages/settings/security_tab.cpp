/*
 * Lets the user switch identifier encryption on or off and enter or generate its key, then saves
 * both together. The widgets are filled once from the page's configuration. Saving copies their
 * values on the GUI thread, runs the save function on a worker and brings its outcome back to
 * finish_save(), which reports it. The page's configuration changes only when the outcome says the
 * save succeeded.
 */
#include "pages/settings/security_tab.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "identities/identifier_key_guard.h"
#include "pages/settings/save_thread.h"
#include "pages/settings/settings_tab.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/settings/settings_rules.h"
#include "ui/post_to_gui.h"
#include "ui/prompter.h"

namespace qv::pages::settings {

namespace {

// A missing key counts as off; a present one is interpreted by switch_value(), with off as its
// fallback.
bool flag(const nlohmann::json& config, const char* key)
{
    const auto it = config.find(key);
    return it != config.end() && storage::settings::switch_value(*it, false);
}

} // namespace

SecurityTab::SecurityTab(SettingsTab& page)
    : m_page(page)
{
    const nlohmann::json& config = page.config();
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    chk_db_encryption = new QCheckBox(this);
    chk_db_encryption->setObjectName(QStringLiteral("chk_db_encryption"));
    chk_db_encryption->setChecked(flag(config, "ENABLE_DB_ENCRYPTION"));
    form->addRow(QStringLiteral("Abilita crittografia DB (flag)"), chk_db_encryption);

    const auto key = config.find("ENCRYPTION_KEY_ENC");
    // The type is checked first because get<std::string>() throws on a value that is not a string;
    // such a value, like a missing one, gives an empty field.
    edit_key = new QLineEdit(
        key != config.end() && key->is_string() ? QString::fromStdString(key->get<std::string>()) : QString(),
        this);
    edit_key->setObjectName(QStringLiteral("edit_key"));
    edit_key->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("ENCRYPTION_KEY_ENC"), edit_key);

    btn_gen_key = new QPushButton(QStringLiteral("Genera chiave"), this);
    btn_gen_key->setObjectName(QStringLiteral("btn_gen_key"));
    form->addRow(QString(), btn_gen_key);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    btn_save = new QPushButton(QStringLiteral("Salva"), this);
    btn_save->setObjectName(QStringLiteral("securitySavePushButton"));
    buttons->addWidget(btn_save);
    layout->addLayout(buttons);
    layout->addStretch(1);

    connect(btn_gen_key, &QPushButton::clicked, this, &SecurityTab::generate_key);
    connect(btn_save, &QPushButton::clicked, this, &SecurityTab::save_security);
}

SecurityTab::~SecurityTab() = default;

// Puts the new key into the field, replacing what was there, and stores nothing: the key takes
// effect only through save_security(). If generation fails, the field keeps its text.
void SecurityTab::generate_key()
{
    const auto key = storage::generate_fernet_key();
    if (!key.ok()) {
        m_page.prompter().show_box(ui::BoxKind::critical,
                                   this,
                                   QStringLiteral("Errore"),
                                   QString::fromStdString(key.error().message));
        return;
    }
    edit_key->setText(QString::fromStdString(*key));
    m_page.prompter().show_box(ui::BoxKind::information,
                               this,
                               QStringLiteral("Chiave generata"),
                               QStringLiteral("Chiave generata ✔"));
}

void SecurityTab::save_security()
{
    // The button is disabled during a save, but this method is public and can be called without
    // it, so the running worker is checked as well.
    if (m_save.running())
        return;
    // Taken here because widgets may be read only on the GUI thread; the worker gets its own copy,
    // and edits made meanwhile do not affect the running save.
    identities::SecurityChoice choice{chk_db_encryption->isChecked(),
                                      edit_key->text().trimmed().toStdString()};
    // The page's services may supply their own save function. If that is empty, the standard one
    // is used with the current identifier places, which are looked up on the worker when the
    // lambda runs.
    auto save = m_page.services().save_security;
    if (!save) {
        save = [](const identities::SecurityChoice& wanted, const std::filesystem::path& root) {
            return identities::save_security_settings(wanted, root, identities::IdentifierPlaces::current());
        };
    }
    const std::filesystem::path root = m_page.root_dir();
    btn_save->setEnabled(false);
    run_save_thread(
        m_save,
        this,
        QStringLiteral("settings-security-save"),
        [save = std::move(save), choice = std::move(choice), root] {
            identities::SecuritySaveOutcome outcome;
            try {
                // An exception must not leave the thread function, so it is turned into a `failed`
                // outcome. That way finish_save() still runs and enables the button again.
                outcome = save(choice, root);
            } catch (const std::exception& e) {
                outcome.kind = identities::SecuritySaveOutcome::Kind::failed;
                outcome.message = std::string("Salvataggio config fallito: ") + e.what();
            }
            return outcome;
        },
        [this](const identities::SecuritySaveOutcome& outcome) { finish_save(outcome); });
}

// Runs on the GUI thread once the worker has answered. Each kind ends in one message box, with the
// text supplied by the outcome; `refused` is shown as a warning and `failed` as an error, and both
// leave the page's configuration and the fields untouched.
void SecurityTab::finish_save(const identities::SecuritySaveOutcome& outcome)
{
    // Comes before the switch so that the button is usable again whatever the outcome.
    btn_save->setEnabled(true);
    using Kind = identities::SecuritySaveOutcome::Kind;
    switch (outcome.kind) {
    case Kind::saved:
        // Updated before the box appears, so code that runs while the box is open already sees the
        // saved configuration.
        m_page.set_config(outcome.config);
        m_page.prompter().show_box(
            ui::BoxKind::information, this, QStringLiteral("OK"), QString::fromStdString(outcome.message));
        return;
    case Kind::refused:
        m_page.prompter().show_box(
            ui::BoxKind::warning, this, QStringLiteral("Sicurezza"), QString::fromStdString(outcome.message));
        return;
    case Kind::failed:
        m_page.prompter().show_box(
            ui::BoxKind::critical, this, QStringLiteral("Errore"), QString::fromStdString(outcome.message));
        return;
    }
}

} // namespace qv::pages::settings
