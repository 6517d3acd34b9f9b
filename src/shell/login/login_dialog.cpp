/*
 * Collects the phone number, API ID and API hash for a Telegram login, together with the
 * application password and the encryption choice. The stored key and encryption state are read
 * once at construction and decide which controls are locked or shown. On accept the three fields
 * are checked first; then, unless settings are already pending, EncryptionSetupDialog asks for the
 * password and prepare_password_data turns it into a LoginSettings held in memory. The dialog
 * closes as accepted only when both steps succeed, so a failure leaves the form open with its
 * entries.
 */
#include "shell/login/login_dialog.h"

#include <tuple>
#include <vector>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "base/atomic_file.h"
#include "base/env.h"
#include "shell/config_values.h"
#include "shell/gui_job.h"
#include "shell/sp.h"
#include "shell/startup_log.h"
#include "shell/translations.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/sessions/phone_number.h"
#include "storage/settings/settings_store.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;

// Empty text and a lone "+" match too, so a number can be typed from its first character. "+39333"
// matches; "+39 333" does not, because of the space.
const QString kPhonePattern = QStringLiteral("^\\+?[0-9]{0,20}$");
// Before scaling: each use passes it through sp().
constexpr int kPictureSide = 180;

QString resource_path(const char* relative)
{
    return QString::fromStdString((ui::resource_dir() / relative).string());
}

} // namespace

QString sanitize_phone(const QString& raw)
{
    return QString::fromStdString(storage::sessions::normalize_phone(raw.toStdString()));
}

bool phone_field_accepts(const QString& text)
{
    // Static, so the expression is built once and shared by later calls.
    static const QRegularExpression pattern(kPhonePattern);
    return pattern.match(text).hasMatch();
}

bool login_animation_allowed(const LoginFormPlatform& platform)
{
    // Either condition is enough to turn the animation off; on a packaged Windows build the
    // variable cannot turn it back on.
    return !env_bool("QUIVERLY_DISABLE_LOGIN_GIF", false) && !platform.packaged_windows;
}

bool login_modal_exec_allowed(bool on_windows)
{
    // The variable matters only on Windows. Elsewhere the second operand already makes the result
    // true.
    return env_bool("QUIVERLY_LOGIN_MODAL_EXEC", false) || !on_windows;
}

Result<void> write_key_file(const QString& path, const std::string& key)
{
    // Path and key are captured by value, so the job does not lean on the caller's references. The
    // write's own result comes back to the caller, which can show its error.
    return run_off_gui_thread<Result<void>>(
        [file = fs::path(path.toStdString()), key] { return write_private_file_atomic(file, key); });
}

// --- EncryptionSetupDialog -------------------------------------------------------------------------------

EncryptionSetupDialog::EncryptionSetupDialog(QWidget* parent,
                                             const nlohmann::json& translations,
                                             ui::Prompter& prompter,
                                             bool generate_key)
    : QDialog(parent)
    , m_translations(translations)
    , m_prompter(prompter)
    , m_generate_key(generate_key)
{
    setObjectName(QStringLiteral("EncryptionSetupDialog"));
    setWindowTitle(
        section_text(translations, "", "encryption_setup_title", QStringLiteral("Imposta crittografia DB")));
    auto* layout = new QVBoxLayout(this);
    // With a stored key nothing is generated, so the warning about a new key would not be true.
    if (m_generate_key) {
        auto* warning = new QLabel(section_text(
            translations,
            "",
            "encryption_warning",
            QStringLiteral("ATTENZIONE: Abilitando la crittografia, verrà generata una chiave di decrypt "
                           "necessaria per decriptare il DB.\nSe la perdi, non potrai più accedere ai dati "
                           "criptati!")));
        warning->setObjectName(QStringLiteral("encryptionWarningLabel"));
        warning->setWordWrap(true);
        warning->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
        layout->addWidget(warning);
    }
    auto* form = new QFormLayout;
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("passwordLineEdit"));
    m_password->setEchoMode(QLineEdit::Password);
    m_confirm = new QLineEdit(this);
    m_confirm->setObjectName(QStringLiteral("confirmPasswordLineEdit"));
    m_confirm->setEchoMode(QLineEdit::Password);
    form->addRow(section_text(translations, "", "password_label", QStringLiteral("Password:")), m_password);
    form->addRow(
        section_text(translations, "", "confirm_password_label", QStringLiteral("Conferma Password:")),
        m_confirm);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(section_text(translations, "", "ok_button", QStringLiteral("OK")),
                                         QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    QPushButton* cancel =
        buttons->addButton(section_text(translations, "", "cancel_button", QStringLiteral("Annulla")),
                           QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // The button box leads to the accept() below, not straight to QDialog's, so OK closes the
    // dialog only after the checks there.
    connect(buttons, &QDialogButtonBox::accepted, this, &EncryptionSetupDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &EncryptionSetupDialog::reject);
    layout->addWidget(buttons);
    setMinimumWidth(sp(420, 360));
}

std::optional<std::pair<QString, std::string>> EncryptionSetupDialog::get_encryption_data() const
{
    // Empty until accept() has passed every check. The key in the pair is "" when the dialog was
    // opened without key generation.
    return m_data;
}

void EncryptionSetupDialog::accept()
{
    // Trimmed as the lock trims its own entry; otherwise a password saved with a space at its end
    // could never be matched there.
    const QString password = m_password->text().trimmed();
    const QString confirm = m_confirm->text().trimmed();
    const QString title = ui_text(m_translations, "error_title", QStringLiteral("Errore"));
    // Tested before the comparison, since two blank fields are equal and would pass it. Because of
    // the trimming, a field holding only spaces counts as blank.
    if (password.isEmpty() || confirm.isEmpty()) {
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            title,
                            section_text(m_translations,
                                         "",
                                         "encryption_empty_error",
                                         QStringLiteral("Inserisci la password in entrambi i campi.")));
        return;
    }
    if (password != confirm) {
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            title,
                            section_text(m_translations,
                                         "",
                                         "encryption_mismatch_error",
                                         QStringLiteral("Le password non corrispondono. Riprova.")));
        return;
    }
    std::string key;
    if (m_generate_key) {
        // The key is made last, after the password is known to be good. On failure m_data stays
        // unset and the dialog remains open for another try.
        auto generated = storage::generate_fernet_key();
        if (!generated) {
            m_prompter.show_box(
                ui::BoxKind::warning, this, title, QString::fromStdString(generated.error().message));
            return;
        }
        key = std::move(generated).value();
    }
    // Filled before the dialog closes, because the caller reads it as soon as exec() returns. The
    // base accept() is named in full: the bare name would call this method again.
    m_data = std::pair{password, std::move(key)};
    QDialog::accept();
}

// --- LoginDialog -----------------------------------------------------------------------------------------

LoginDialog::LoginDialog(QWidget* parent,
                         const nlohmann::json& translations,
                         ui::Prompter& prompter,
                         LoginFormPlatform platform)
    : QDialog(parent)
    , m_translations(translations)
    , m_prompter(prompter)
    , m_platform(platform)
{
    startup_logger()->info("LoginDialog: init inizio");
    setObjectName(QStringLiteral("LoginDialog"));
    // A window of its own, not modal: modality comes only from running its own loop.
    setWindowFlag(Qt::Window, true);
    // A non-modal window can still be run with exec(), which makes it modal for as long as that
    // loop lasts.
    setModal(false);
    const nlohmann::json config = storage::settings::get_config();
    // Two separate facts: a key may be stored while encryption is off. In that case the check box
    // is locked unticked and no download button appears. Both must be known before init_ui(),
    // which picks the controls from them.
    m_key_stored = !config_text(config, "ENCRYPTION_KEY_ENC").empty();
    m_stored_encryption = storage::encryption_settings_now().enabled;
    init_ui();
    startup_logger()->info("LoginDialog: init fine");
}

LoginDialog::~LoginDialog() = default;

QString LoginDialog::text(std::string_view key, const QString& fallback) const
{
    return ui_text(m_translations, key, fallback);
}

QWidget* LoginDialog::build_picture()
{
    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("loginPictureLabel"));
    picture->setAlignment(Qt::AlignCenter);
    if (login_animation_allowed(m_platform)) {
        const QString gif = resource_path("img/gui/login.gif");
        if (QFileInfo::exists(gif)) {
            // The label is the movie's parent, so the movie lives exactly as long as the picture
            // that plays it, and an invalid one is freed with the label too.
            auto* movie = new QMovie(gif, QByteArray(), picture);
            if (movie->isValid()) {
                movie->setScaledSize(QSize(sp(kPictureSide), sp(kPictureSide)));
                picture->setMovie(movie);
                movie->start();
                startup_logger()->info("LoginDialog: GIF login avviata");
            } else {
                startup_logger()->info("LoginDialog: caricamento GIF login fallito");
            }
        }
        return picture;
    }
    // A packaged Windows build gets neither animation nor logo; the empty label still takes its
    // place in the layout.
    if (m_platform.packaged_windows) {
        startup_logger()->info("LoginDialog: logo statico saltato su Windows frozen");
        return picture;
    }
    QPixmap logo(resource_path("img/gui/quiverly-login.png"));
    // The second file is tried only when the first cannot be loaded. If both fail, the label stays
    // empty and the form works without a picture.
    if (logo.isNull())
        logo = QPixmap(resource_path("img/gui/logo.png"));
    if (!logo.isNull())
        picture->setPixmap(
            logo.scaled(sp(kPictureSide), sp(kPictureSide), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    startup_logger()->info("LoginDialog: GIF disabilitata, logo statico caricato");
    return picture;
}

void LoginDialog::init_ui()
{
    startup_logger()->info("LoginDialog: init_ui inizio");
    QString title = text("login_title", QStringLiteral("Login"));
    // The note is put in the title as well as in the form, so a simulated login can be told from a
    // real one by its window alone.
    if (m_platform.simulated_telegram)
        title += QStringLiteral(" – ") + QLatin1String(kSimulatedTelegramNote);
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(sp(10));
    layout->addWidget(build_picture(), 0, Qt::AlignCenter);
    if (m_platform.simulated_telegram) {
        auto* note = new QLabel(
            QStringLiteral("<b>%1</b>: questo accesso non raggiunge Telegram. Usa il numero di "
                           "<code>qv-tgsim user add</code> e l'api_id e l'api_hash stampati da "
                           "<code>qv-tgsim init</code>; il codice lo mostra <code>qv-tgsim code show</code>.")
                .arg(QLatin1String(kSimulatedTelegramNote)),
            this);
        note->setObjectName(QStringLiteral("simulatedTelegramLabel"));
        note->setTextFormat(Qt::RichText);
        note->setWordWrap(true);
        note->setStyleSheet(QStringLiteral("QLabel#simulatedTelegramLabel { color: #7a4700; background: "
                                           "#fff7ed; border: 1px solid #fdba74; border-radius: 6px; "
                                           "padding: 6px; }"));
        layout->addWidget(note);
    }

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    const auto field =
        [this](const char* name, std::string_view placeholder_key, const QString& placeholder) {
            auto* edit = new QLineEdit(this);
            edit->setObjectName(QLatin1String(name));
            edit->setPlaceholderText(text(placeholder_key, placeholder));
            return edit;
        };
    m_phone =
        field("phoneLineEdit", "phone_placeholder", QStringLiteral("Inserisci il tuo numero di telefono"));
    // On a packaged Windows build any text can be typed; get_login_details() normalizes the number
    // in either case. The field is the validator's parent and frees it.
    if (!m_platform.packaged_windows)
        m_phone->setValidator(new QRegularExpressionValidator(QRegularExpression(kPhonePattern), m_phone));
    // With the validator a typed space is refused before this signal. The slot therefore matters
    // where there is no validator, or when code sets the text.
    connect(m_phone, &QLineEdit::textChanged, this, &LoginDialog::on_phone_text_edited);
    m_api_id = field("apiIdLineEdit", "api_id_placeholder", QStringLiteral("Inserisci il tuo API ID"));
    m_api_hash =
        field("apiHashLineEdit", "api_hash_placeholder", QStringLiteral("Inserisci il tuo API Hash"));
    std::vector<QLabel*> labels;
    for (const auto& [key, fallback, edit] :
         {std::tuple{"phone_label", QStringLiteral("Telefono:"), m_phone},
          std::tuple{"api_id_label", QStringLiteral("API ID:"), m_api_id},
          std::tuple{"api_hash_label", QStringLiteral("API Hash:"), m_api_hash}}) {
        auto* label = new QLabel(text(key, fallback), this);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        labels.push_back(label);
        form->addRow(label, edit);
    }
    // The labels share the width of the widest one, whatever the translation: hints of 60, 48 and
    // 70 pixels make all three 70 wide.
    int widest = 0;
    for (QLabel* label : labels)
        widest = std::max(widest, label->sizeHint().width());
    for (QLabel* label : labels)
        label->setFixedWidth(widest);

    m_encrypt = new QCheckBox(text("enable_encryption", QStringLiteral("Abilita crittografia")), this);
    m_encrypt->setObjectName(QStringLiteral("encryptionCheckBox"));
    if (m_key_stored) {
        // The stored key reads what is already encrypted: the form neither replaces nor drops it.
        m_encrypt->setChecked(m_stored_encryption);
        m_encrypt->setEnabled(false);
    }
    // Connected after the stored choice is set above, so showing an already enabled encryption
    // does not open the warning meant for a user's tick.
    connect(m_encrypt, &QCheckBox::stateChanged, this, &LoginDialog::on_encrypt_checkbox_state_changed);
    form->addRow(QString(), m_encrypt);
    m_require_pass =
        new QCheckBox(text("require_pass", QStringLiteral("Richiedi password all'accesso")), this);
    m_require_pass->setObjectName(QStringLiteral("requirePassCheckBox"));
    // Ticked and disabled: the form shows the rule but offers no choice, so
    // prepare_password_data() reads true from it for ENABLE_PASS.
    m_require_pass->setChecked(true);
    m_require_pass->setEnabled(false);
    form->addRow(QString(), m_require_pass);
    layout->addLayout(form);

    auto* link = new QLabel(text("api_link",
                                 QStringLiteral("<a href=\"%1\">Ottieni il tuo API ID e API Hash</a>")
                                     .arg(QLatin1String(kApiCredentialsUrl))),
                            this);
    link->setObjectName(QStringLiteral("apiLinkLabel"));
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    link->setOpenExternalLinks(true);
    link->setAlignment(Qt::AlignCenter);
    layout->addWidget(link);

    // Shown only for a key that was stored and in use when the dialog opened. A key made during
    // this login is offered by prepare_password_data() instead.
    if (m_key_stored && m_stored_encryption) {
        m_download_key =
            new QPushButton(text("download_key", QStringLiteral("Scarica chiave di decrypt")), this);
        m_download_key->setObjectName(QStringLiteral("downloadKeyButton"));
        m_download_key->setAutoDefault(false);
        connect(m_download_key, &QPushButton::clicked, this, &LoginDialog::download_decrypt_key);
        layout->addWidget(m_download_key);
    }
    m_login = new QPushButton(text("login_button", QStringLiteral("Accedi")), this);
    m_login->setObjectName(QStringLiteral("loginButton"));
    // Enter in a field starts the login; the download button gives up autoDefault so that it does
    // not compete for the key.
    m_login->setDefault(true);
    connect(m_login, &QPushButton::clicked, this, &LoginDialog::on_accept);
    layout->addWidget(m_login);

    setTabOrder(m_phone, m_api_id);
    setTabOrder(m_api_id, m_api_hash);
    m_phone->setFocus();
    setMinimumWidth(sp(460, 380));
    startup_logger()->info("LoginDialog: init_ui fine");
}

void LoginDialog::set_prefill(const QString& api_id, const QString& api_hash)
{
    m_api_id->setText(api_id);
    m_api_hash->setText(api_hash);
}

void LoginDialog::set_pending_settings(const LoginSettings& settings)
{
    // With settings pending, on_accept() skips the password step, so a form opened again after a
    // failed login neither asks for the password twice nor makes a second key.
    m_settings = settings;
    // Without the blocker, ticking the box here would ask the user to confirm encryption once
    // more.
    const QSignalBlocker quiet(m_encrypt);
    m_encrypt->setChecked(settings.encrypt);
    // The choice is already part of the pending settings, and a later tick would not change them.
    m_encrypt->setEnabled(false);
}

LoginDetails LoginDialog::get_login_details() const
{
    // Cleaning happens on reading and leaves the fields as typed. A phone that normalizes to
    // nothing is thus seen as missing by on_accept().
    return LoginDetails{
        sanitize_phone(m_phone->text()), m_api_id->text().trimmed(), m_api_hash->text().trimmed()};
}

void LoginDialog::on_phone_text_edited(const QString& value)
{
    // Text without spaces is left alone, as setText() would drop the selection and move the cursor
    // on each keystroke.
    if (!value.contains(QLatin1Char(' ')))
        return;
    QString stripped = value;
    stripped.remove(QLatin1Char(' '));
    // Pasting "+39 333" leaves the cursor at 7; the text shrinks from 7 characters to 6, so 1 was
    // removed and the cursor goes to 6. The lower bound of 0 covers a cursor that stands before
    // the spaces.
    const int removed = static_cast<int>(value.size() - stripped.size());
    const int cursor = std::max(0, m_phone->cursorPosition() - removed);
    {
        // Keeps setText() from calling this slot again. It also puts the cursor at the end, which
        // is why the position is worked out before and set after.
        const QSignalBlocker quiet(m_phone);
        m_phone->setText(stripped);
    }
    m_phone->setCursorPosition(cursor);
}

void LoginDialog::on_encrypt_checkbox_state_changed(int state)
{
    // Only switching encryption on needs consent; unticking passes without a question.
    if (state != Qt::Checked)
        return;
    const bool accepted = m_prompter.ask_ok_cancel(
        ui::BoxKind::warning,
        this,
        text("encryption_warning_title", QStringLiteral("⚠️ ATTENZIONE")),
        text("encryption_warning_text",
             QStringLiteral(
                 "Abilitando la crittografia del database, i dati sensibili verranno protetti tramite "
                 "cifratura.\n\nQuesta opzione offre un livello di sicurezza aggiuntivo, ma comporta un "
                 "rallentamento moderato\nsoprattutto con molti file.\n\n🔹 Consigliamo di non abilitare la "
                 "crittografia oltre ~300.000 file per massime prestazioni.\n\nℹ️ I creatori di Quiverly "
                 "utilizzano l'applicazione senza crittografia attiva, per garantire le massime "
                 "prestazioni.")),
        text("ok_button", QStringLiteral("OK")),
        text("cancel_button", QStringLiteral("Annulla")));
    if (!accepted) {
        // The refused tick is taken back without sending stateChanged a second time.
        const QSignalBlocker quiet(m_encrypt);
        m_encrypt->setChecked(false);
    }
}

void LoginDialog::offer_key_file(const std::string& key, const QString& cancelled_text)
{
    // Proposed in the home folder: a key kept beside the data it unlocks protects nothing.
    const std::optional<QString> path =
        m_prompter.ask_save_file(this,
                                 text("save_key_title", QStringLiteral("Salva chiave di decrypt")),
                                 QDir::home().filePath(QStringLiteral("decrypt_key.txt")),
                                 QStringLiteral("Text Files (*.txt)"));
    // Cancelling and a failed write both end in a warning and return nothing to the caller. The
    // key itself is not touched, so a login under way goes on with it.
    if (!path) {
        m_prompter.show_box(
            ui::BoxKind::warning, this, text("warning_title", QStringLiteral("Attenzione")), cancelled_text);
        return;
    }
    if (auto written = write_key_file(*path, key); !written) {
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            text("error_title", QStringLiteral("Errore")),
                            QStringLiteral("Impossibile salvare la chiave: %1")
                                .arg(QString::fromStdString(written.error().message)));
        return;
    }
    m_prompter.show_box(
        ui::BoxKind::information,
        this,
        text("info_title", QStringLiteral("Info")),
        text("key_saved",
             QStringLiteral("La chiave di decrypt è stata salvata. Conservala in un luogo sicuro!")));
}

void LoginDialog::download_decrypt_key()
{
    // Read from the settings at the click rather than remembered from construction. They may have
    // changed since, so the key can be missing even though the button is there.
    const QString key =
        QString::fromStdString(config_text(storage::settings::get_config(), "ENCRYPTION_KEY_ENC"));
    if (key.isEmpty()) {
        m_prompter.show_box(
            ui::BoxKind::warning,
            this,
            text("error_title", QStringLiteral("Errore")),
            text("no_key", QStringLiteral("Nessuna chiave di decrypt disponibile nel config.")));
        return;
    }
    offer_key_file(key.toStdString(),
                   text("key_not_saved", QStringLiteral("Non hai salvato la chiave di decrypt.")));
}

bool LoginDialog::prepare_password_data()
{
    // A key is generated, and its warning shown, only when encryption is chosen and none is stored.
    const bool new_key = !m_key_stored && m_encrypt->isChecked();
    EncryptionSetupDialog setup(this, m_translations, m_prompter, new_key);
    if (setup.exec() != QDialog::Accepted || !setup.get_encryption_data()) {
        // Without a stored key the user goes back to an unticked box and must choose encryption
        // again. With one, the box mirrors the stored state and has to stay as it is. The blocker
        // keeps the change silent.
        if (!m_key_stored) {
            const QSignalBlocker quiet(m_encrypt);
            m_encrypt->setChecked(false);
        }
        return false;
    }
    const auto [password, key] = *setup.get_encryption_data();
    // Only the salted verifier goes into the settings, not the password. If hashing fails,
    // m_settings is still unset, so the next click on login asks for the password again.
    auto verifier = storage::hash_password(password.toStdString());
    if (!verifier) {
        m_prompter.show_box(
            ui::BoxKind::warning,
            this,
            text("error_title", QStringLiteral("Errore")),
            text("config_update_fail", QStringLiteral("Impossibile aggiornare la configurazione.")));
        return false;
    }
    LoginSettings settings;
    settings.encrypt = m_encrypt->isChecked();
    settings.changes = {{"PASSWORD_HASH", verifier.value()}, {"ENABLE_PASS", m_require_pass->isChecked()}};
    // With a stored key neither entry is added, so applying the changes cannot overwrite the key
    // that reads existing data. Without one, a ticked box gives true and the new key, and an
    // unticked box gives false and "".
    if (!m_key_stored) {
        settings.changes["ENABLE_DB_ENCRYPTION"] = settings.encrypt;
        settings.changes["ENCRYPTION_KEY_ENC"] = new_key ? key : std::string();
    }
    // The settings are kept before the key file is offered, so cancelling that save loses neither
    // the password nor the key. The local key is still usable here, because the changes hold a
    // copy.
    m_settings = std::move(settings);
    if (new_key)
        offer_key_file(key,
                       text("key_not_saved",
                            QStringLiteral("Non hai salvato la chiave di decrypt. Senza di essa non potrai "
                                           "decriptare il DB in futuro!")));
    return true;
}

void LoginDialog::on_accept()
{
    const LoginDetails details = get_login_details();
    // Checked before the password step, so nobody chooses a password or saves a key file for a
    // form that is still incomplete.
    if (details.phone.isEmpty() || details.api_id.isEmpty() || details.api_hash.isEmpty()) {
        m_prompter.show_box(ui::BoxKind::critical,
                            this,
                            text("error_title", QStringLiteral("Errore")),
                            text("login_input_missing", QStringLiteral("Inserisci tutti i campi richiesti")));
        return;
    }
    // Pending settings, whether handed in or prepared by an earlier click, are used as they are.
    // When the step is cancelled or fails, the form stays open.
    if (!m_settings && !prepare_password_data())
        return;
    accept();
}

} // namespace qv::shell
