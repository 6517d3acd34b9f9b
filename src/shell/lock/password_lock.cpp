/*
 * Asks for the application password before the start goes on, and offers a reset, a restore and a
 * new account from the same dialog. check_password_main builds one LockContext and then up to
 * three dialogs in turn. An accepted dialog leaves either an entry, checked against the hash read
 * from the settings at that moment, or no password at all, which stands for a new account. A match
 * with the old unsalted hash also stores a salted one in its place.
 */
#include "shell/lock/password_lock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/application_entry.h"
#include "shell/config_values.h"
#include "shell/gui_job.h"
#include "shell/lock/account_proof.h"
#include "shell/lock/first_run_restore.h"
#include "shell/sp.h"
#include "shell/startup_log.h"
#include "shell/translations.h"
#include "storage/data_root.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxPasswordTries = 3;

/// The lock's logo: relative to the working directory, as the language dialog's, else in the resources.
QPixmap lock_logo()
{
    const fs::path relative = "img/gui/quiverly-login.png";
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be checked counts as absent and
    // the resource copy is used. If that cannot be loaded either, the pixmap is null and the
    // dialog shows no logo.
    const fs::path file = fs::exists(relative, ec) ? relative : ui::resource_dir() / relative;
    return QPixmap(QString::fromStdString(file.string()));
}

} // namespace

PasswordCheck check_entered_password(std::string_view entered, std::string_view stored)
{
    // With ENABLE_PASS on and no hash stored, no entry can match; a reset or a new account is then
    // the way forward.
    if (stored.empty())
        return {};
    const bool legacy = storage::is_legacy_password_hash(stored);
    const bool matches = storage::password_matches(entered, stored);
    // The legacy flag is raised only with a match, so a wrong entry against an old hash gives
    // {false, false} and can never replace that hash.
    return PasswordCheck{matches, matches && legacy};
}

bool verify_and_upgrade(const QString& entered, const std::string& stored)
{
    const PasswordCheck check = check_entered_password(entered.toStdString(), stored);
    if (!check.matches)
        return false;
    if (check.legacy) {
        // The unsalted form is accepted to open old settings, never kept.
        auto verifier = storage::hash_password(entered.toStdString());
        // The entry has already matched, so a failed hash or save is only logged and the user
        // still gets in. The old hash then stays, and the next unlock tries the upgrade again. The
        // order of the test matters: value() is read only when hashing succeeded.
        if (!verifier || !save_config_off_gui({{"PASSWORD_HASH", verifier.value()}}))
            window_logger()->warn(
                "PASSWORD_HASH legacy non aggiornato: salvataggio delle impostazioni non riuscito");
    }
    return true;
}

// --- LockContext -----------------------------------------------------------------------------------------

LockContext::LockContext(LockServices services, nlohmann::json translations)
    : m_services(std::move(services))
    , m_prompter(m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter())
    , m_translations(std::move(translations))
    , m_db_path(m_services.db_path.empty() ? storage::index::DB_NAME() : m_services.db_path)
    , m_data_root(m_services.data_root.empty() ? storage::data_root() : m_services.data_root)
{}

QString LockContext::text(std::string_view section, std::string_view key, const QString& fallback) const
{
    return section_text(m_translations, section, key, fallback);
}

void LockContext::error_box(QWidget* parent, const QString& text) const
{
    m_prompter.show_box(ui::BoxKind::critical, parent, QStringLiteral("Errore"), text);
}

// --- PasswordInputDialog ---------------------------------------------------------------------------------

PasswordInputDialog::PasswordInputDialog(QWidget* parent, LockContext& context)
    : QDialog(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("PasswordInputDialog"));
    setWindowTitle(QStringLiteral("Password Required"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(sp(10));

    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("lockLogoLabel"));
    logo->setAlignment(Qt::AlignCenter);
    if (const QPixmap picture = lock_logo(); !picture.isNull())
        logo->setPixmap(picture.scaled(sp(160), sp(160), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    layout->addWidget(logo);

    layout->addWidget(
        new QLabel(context.text("prompts", "password_prompt", QStringLiteral("Inserisci password:")), this));
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("passwordLineEdit"));
    m_field->setEchoMode(QLineEdit::Password);
    layout->addWidget(m_field);

    auto* row = new QHBoxLayout;
    auto* ok = new QPushButton(context.text("buttons", "ok_button", QStringLiteral("OK")), this);
    ok->setObjectName(QStringLiteral("okButton"));
    // Enter in the password field presses OK. The other buttons turn autoDefault off, because in a
    // QDialog a focused auto-default button would take Enter over from this one.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &PasswordInputDialog::accept_dialog);
    auto* reset = new QPushButton(context.text("buttons", "forgot_password", QStringLiteral("Reset")), this);
    reset->setObjectName(QStringLiteral("resetButton"));
    reset->setAutoDefault(false);
    connect(reset, &QPushButton::clicked, this, &PasswordInputDialog::reset_password_clicked);
    auto* restore = new QPushButton(QStringLiteral("📦 Ripristina Backup"), this);
    restore->setObjectName(QStringLiteral("restoreButton"));
    restore->setAutoDefault(false);
    connect(restore, &QPushButton::clicked, this, &PasswordInputDialog::restore_backup_clicked);
    row->addWidget(ok);
    row->addWidget(reset);
    row->addWidget(restore);
    layout->addLayout(row);

    std::error_code ec;
    // A failing check counts as no database; only the wording of the label below depends on it.
    const bool db_exists = fs::exists(context.db_path(), ec);
    layout->addWidget(new QLabel(
        db_exists ? context.text("labels", "new_account_existing", QStringLiteral("Creare un nuovo account?"))
                  : context.text("labels", "new_account_new", QStringLiteral("Creare un nuovo account?")),
        this));
    auto* new_account =
        new QPushButton(context.text("buttons", "new_account_button", QStringLiteral("Nuovo Account")), this);
    new_account->setObjectName(QStringLiteral("newAccountButton"));
    new_account->setAutoDefault(false);
    connect(new_account, &QPushButton::clicked, this, &PasswordInputDialog::create_new_account);
    layout->addWidget(new_account);

    auto* support = new QLabel(
        context.text("messages", "support_info", QStringLiteral("Per assistenza, contattare il supporto.")),
        this);
    support->setObjectName(QStringLiteral("supportLabel"));
    support->setTextFormat(Qt::RichText);
    support->setAlignment(Qt::AlignCenter);
    support->setOpenExternalLinks(true);
    layout->addWidget(support);

    m_field->setFocus();
    setMinimumWidth(sp(420, 360));
}

void PasswordInputDialog::accept_dialog()
{
    // Spaces at both ends are dropped, as the setup dialog does before hashing, so " abc " and
    // "abc" are the same password. An empty entry is not stopped here: it goes on to the check and
    // uses up a try.
    m_password = m_field->text().trimmed();
    accept();
}

void PasswordInputDialog::reset_password_clicked()
{
    // After a reset this dialog stays open. If no restart follows, the new password can be typed
    // here, since the hash is read again after OK.
    if (!reset_password(m_context, this))
        return;
    m_context.prompter().show_box(ui::BoxKind::information,
                                  this,
                                  QStringLiteral("Riavvio richiesto"),
                                  QStringLiteral("Password resettata. Riavviare l'app."));
    // An empty std::function throws when called, so the restart is optional.
    if (m_context.services().restart)
        m_context.services().restart();
}

void PasswordInputDialog::restore_backup_clicked()
{
    // The restore is reached only after the account is proven; a failed proof returns to the lock
    // unchanged.
    if (!prove_owner(m_context, this))
        return;
    FirstRunRestoreDialog dialog(this,
                                 m_context.services().backups,
                                 m_context.prompter(),
                                 m_context.data_root(),
                                 m_context.services().is_frozen);
    // The result is not used: a restore does not open the lock, and the password is still asked
    // for.
    dialog.exec();
}

void PasswordInputDialog::create_new_account()
{
    // The qualifier picks the free function; the bare name would find this method instead.
    if (!shell::create_new_account(m_context, this))
        return;
    // No value, unlike an empty string, tells check_password_main that there is nothing to verify.
    m_password.reset();
    accept();
}

// --- the lock --------------------------------------------------------------------------------------------

bool check_password_main(const LockServices& services, const nlohmann::json& translations)
{
    const nlohmann::json config = storage::settings::get_config();
    if (!config_flag(config, "ENABLE_PASS"))
        return true;
    LockContext context(services, translations);
    // Each try gets a new dialog with an empty field. Two wrong entries and a right one pass at
    // attempt 2; a third wrong entry leaves the loop with false. A reset or restore inside a
    // dialog does not count as a try.
    for (int attempt = 0; attempt < kMaxPasswordTries; ++attempt) {
        PasswordInputDialog dialog(nullptr, context);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        if (!dialog.password())
            return true; // a new account was set up
        // Read again: a reset whose restart did not happen has stored a new one.
        const std::string stored = config_text(storage::settings::get_config(), "PASSWORD_HASH");
        if (verify_and_upgrade(*dialog.password(), stored))
            return true;
    }
    return false;
}

} // namespace qv::shell
