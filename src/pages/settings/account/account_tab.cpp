#include "pages/settings/account/account_tab.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTime>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/time_format.h"
#include "base/worker_pool.h"
#include "pages/settings/bot_fleet/off_gui.h"
#include "pages/settings/settings_format.h"
#include "pages/settings/settings_style.h"
#include "pages/settings/settings_tab.h"
#include "ui/console_style.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/theme/theme_runtime.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings {

namespace {

namespace fs = std::filesystem;
using identities::SwitchMode;

constexpr int kMaxCodeFailures = 3;
const char* const kTitle = "Cambio numero";

auto logger()
{
    return log::get("settings.gui");
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

QString q(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

QLabel* hint(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("hintText"));
    label->setWordWrap(true);
    return label;
}

QString mode_text(SwitchMode mode)
{
    return mode == SwitchMode::reset ? QStringLiteral("archivia DB e riparti da zero")
                                     : QStringLiteral("mantieni DB esistente");
}

/// Only letters and digits of a typed code ("12 345" and "12-345" alike).
QString clean_code(const QString& text)
{
    QString out;
    for (const QChar c : text)
        if (c.isLetterOrNumber())
            out += c;
    return out;
}

/// Runs blocking file work off the GUI thread (it keeps painting, input held back); none past `bound`.
template <class T>
std::optional<T> off_gui_thread(const std::shared_ptr<WorkerPool>& pool,
                                std::function<T()> job,
                                std::chrono::milliseconds bound)
{
    auto out = std::make_shared<std::optional<T>>();
    if (!bot_fleet::run_off_gui(
            *pool, [out, job = std::move(job)] { out->emplace(job()); }, bound))
        return std::nullopt;
    return std::move(*out);
}

} // namespace

// ---- the dialog ----

AccountSwitchDialog::AccountSwitchDialog(QWidget* parent,
                                         const QString& api_id,
                                         const QString& api_hash,
                                         ui::Prompter& prompter)
    : QDialog(parent)
    , m_prompter(prompter)
    , m_current_id(api_id.trimmed())
    , m_current_hash(api_hash.trimmed())
{
    setObjectName(QStringLiteral("accountSwitchDialog"));
    setWindowTitle(QStringLiteral("Cambia numero Telegram"));
    setMinimumWidth(ui::px(560, 460));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("Collega un nuovo numero Telegram"), this);
    heading->setObjectName(QStringLiteral("settingsProfileTitle"));
    layout->addWidget(heading);
    layout->addWidget(
        hint(QStringLiteral("Quiverly fara' prima un backup locale. Il vecchio database resta intatto "
                            "finche' il nuovo login non risulta completato. Dopo il login l'app verra' "
                            "riavviata per usare subito la nuova sessione."),
             this));
    auto* form = new QFormLayout();
    edit_phone = new QLineEdit(this);
    edit_phone->setPlaceholderText(QStringLiteral("+391234567890"));
    edit_api_id = new QLineEdit(this);
    edit_api_id->setPlaceholderText(QStringLiteral("API ID del login da usare"));
    edit_api_hash = new QLineEdit(this);
    edit_api_hash->setPlaceholderText(QStringLiteral("API HASH del login da usare"));
    form->addRow(QStringLiteral("Nuovo numero"), edit_phone);
    form->addRow(QStringLiteral("API ID"), edit_api_id);
    form->addRow(QStringLiteral("API HASH"), edit_api_hash);
    layout->addLayout(form);
    use_current = new QCheckBox(QStringLiteral("Usa API ID/HASH attuali"), this);
    use_current->setToolTip(
        QStringLiteral("Compila i campi con le API salvate per l'account attualmente collegato."));
    use_current->setEnabled(!m_current_id.isEmpty() && !m_current_hash.isEmpty());
    connect(use_current, &QCheckBox::toggled, this, &AccountSwitchDialog::on_use_current);
    layout->addWidget(use_current);
    layout->addWidget(
        hint(QStringLiteral("Per evitare cambi numero con credenziali vecchie, le API non vengono "
                            "precompilate. Inserisci quelle corrette o abilita l'opzione per riusare "
                            "le API attuali."),
             this));
    auto* mode_row = new QHBoxLayout();
    mode_row->addWidget(new QLabel(QStringLiteral("Modalita' dati"), this));
    mode_choice = new QComboBox(this);
    mode_choice->addItem(QStringLiteral("Mantieni database e configurazione"), QStringLiteral("keep"));
    mode_choice->addItem(QStringLiteral("Riparti da zero: archivia database esistenti"),
                         QStringLiteral("reset"));
    mode_choice->setCurrentIndex(0);
    mode_row->addWidget(mode_choice, 1);
    layout->addLayout(mode_row);
    admin_confirmed = new QCheckBox(QStringLiteral("Confermo requisito admin canali"), this);
    layout->addWidget(admin_confirmed);
    layout->addWidget(
        hint(QStringLiteral("Nota operativa: se mantieni il DB, Quiverly usera' gli stessi canali, "
                            "messaggi e librerie. Telegram consentira' gestione, upload e scansioni "
                            "solo se il nuovo account vede quei canali con permessi adeguati. Se "
                            "scegli reset, i DB vengono spostati in backup e ricreati al riavvio."),
             this));
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    btn_cancel = new QPushButton(QStringLiteral("Annulla"), this);
    btn_start = new QPushButton(QStringLiteral("Avvia cambio numero"), this);
    btn_start->setProperty("qv_role", QStringLiteral("info"));
    btn_start->setDefault(true);
    buttons->addWidget(btn_cancel);
    buttons->addWidget(btn_start);
    layout->addLayout(buttons);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btn_start, &QPushButton::clicked, this, &AccountSwitchDialog::try_accept);
    setStyleSheet(bot_tokens_stylesheet(QStringLiteral("accountSwitchDialog")));
}

void AccountSwitchDialog::on_use_current(bool checked)
{
    if (checked) {
        edit_api_id->setText(m_current_id);
        edit_api_hash->setText(m_current_hash);
        return;
    }
    // Only what still holds the saved value goes: an edited field is the person's own.
    if (edit_api_id->text() == m_current_id)
        edit_api_id->clear();
    if (edit_api_hash->text() == m_current_hash)
        edit_api_hash->clear();
}

std::string AccountSwitchDialog::phone() const
{
    return normalize_phone_local(edit_phone->text().toStdString());
}

std::int64_t AccountSwitchDialog::api_id() const
{
    return identities::parse_switch_api_id(edit_api_id->text().toStdString()).value_or(0);
}

std::string AccountSwitchDialog::api_hash() const
{
    return edit_api_hash->text().trimmed().toStdString();
}

SwitchMode AccountSwitchDialog::mode() const
{
    return identities::parse_switch_mode(mode_choice->currentData().toString().toStdString())
        .value_or(SwitchMode::keep);
}

SwitchRequest AccountSwitchDialog::request() const
{
    return SwitchRequest{phone(), api_id(), api_hash(), mode()};
}

void AccountSwitchDialog::try_accept()
{
    const QString title = QStringLiteral("Cambia numero");
    if (!identities::switch_phone_valid(phone())) {
        m_prompter.show_box(
            ui::BoxKind::warning,
            this,
            title,
            QStringLiteral("Inserisci il nuovo numero con prefisso internazionale, esempio +39..."));
        return;
    }
    if (!identities::parse_switch_api_id(edit_api_id->text().toStdString())) {
        m_prompter.show_box(ui::BoxKind::warning, this, title, QStringLiteral("API ID non valido."));
        return;
    }
    if (api_hash().empty()) {
        m_prompter.show_box(ui::BoxKind::warning, this, title, QStringLiteral("API HASH mancante."));
        return;
    }
    if (mode() != SwitchMode::reset && !admin_confirmed->isChecked()) {
        m_prompter.show_box(
            ui::BoxKind::warning,
            this,
            QStringLiteral("Permessi canali"),
            QStringLiteral("Per mantenere il DB devi confermare il requisito: il nuovo account deve "
                           "essere admin dei canali gia' usati dal vecchio account."));
        return;
    }
    accept();
}

// ---- the tab ----

AccountTab::AccountTab(SettingsTab& page, AccountTabServices services)
    : QWidget(nullptr)
    , m_page(page)
    , m_services(std::move(services))
    , m_prompter(page.prompter())
    , m_pool(std::make_shared<WorkerPool>(1))
{
    // The page takes its slot's object name; the look is scoped to the body inside it.
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    m_body = new QWidget(this);
    m_body->setObjectName(QStringLiteral("accountTab"));
    frame->addWidget(m_body);
    auto* outer = new QVBoxLayout(m_body);
    outer->setContentsMargins(ui::px(10, 8), ui::px(10, 8), ui::px(10, 8), ui::px(10, 8));
    outer->setSpacing(ui::px(10, 8));
    auto* card = new QGroupBox(QStringLiteral("Cambio numero Telegram"), m_body);
    card->setObjectName(QStringLiteral("sectionCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(ui::px(10, 8), ui::px(10, 8), ui::px(10, 8), ui::px(10, 8));
    layout->setSpacing(ui::px(10, 8));
    layout->addWidget(
        hint(QStringLiteral("Usa questa procedura quando vuoi collegare Quiverly a un nuovo numero. Il "
                            "login viene completato prima di sostituire la sessione salvata. Puoi "
                            "mantenere il database esistente oppure archiviare i database correnti e "
                            "ripartire da zero."),
             card));
    layout->addWidget(
        hint(QStringLiteral("Prima di mantenere il DB: aggiungi il nuovo account come admin nei canali "
                            "usati dal vecchio account. Se non lo fai, dopo il riavvio Quiverly vedra' "
                            "il database ma Telegram potrebbe bloccare scansioni, upload, caption e "
                            "pulizie canale."),
             card));
    status_label = new QLabel(QStringLiteral("Stato: pronto."), card);
    status_label->setObjectName(QStringLiteral("accountSwitchStatus"));
    status_label->setWordWrap(true);
    layout->addWidget(status_label);
    log_view = new QPlainTextEdit(card);
    log_view->setPlaceholderText(
        QStringLiteral("Qui comparira' il riepilogo della procedura cambio numero."));
    ui::apply_console_style(log_view, true, 3000);
    console = new ui::ConsolePanel(QStringLiteral("Log cambio numero"), log_view, card);
    console->setObjectName(QStringLiteral("accountSwitchConsole"));
    console->setMinimumHeight(ui::px(180, 145));
    layout->addWidget(console, 1);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    btn_switch = new QPushButton(QStringLiteral("Cambia numero"), card);
    btn_switch->setObjectName(QStringLiteral("btnAccountSwitch"));
    btn_switch->setProperty("qv_role", QStringLiteral("info"));
    btn_switch->setIcon(ui::make_icon("telegram"));
    connect(btn_switch, &QPushButton::clicked, this, &AccountTab::start_account_switch);
    row->addWidget(btn_switch);
    layout->addLayout(row);
    outer->addWidget(card, 1);
    apply_modern_style();
}

AccountTab::~AccountTab()
{
    close_progress();
    if (m_login) {
        m_login->disconnect(this);
        m_login->stop();
    }
}

void AccountTab::apply_modern_style()
{
    ui::set_page_stylesheet(m_body, bot_tokens_stylesheet(QStringLiteral("accountTab")));
}

fs::path AccountTab::backup_dir() const
{
    return m_payload ? m_payload->backup_dir : fs::path();
}

std::chrono::system_clock::time_point AccountTab::now() const
{
    return m_services.now ? m_services.now() : std::chrono::system_clock::now();
}

void AccountTab::account_log(const QString& message)
{
    logger()->info("[ACCOUNT SWITCH] {}", message.toStdString());
    status_label->setText(message);
    log_view->appendPlainText(
        QStringLiteral("[%1] %2").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), message));
    console->scroll_to_bottom();
    // Lines do not wrap: the view stays at their start, not at the end of the longest.
    log_view->horizontalScrollBar()->setValue(0);
}

void AccountTab::show_progress(const QString& message, std::optional<int> value)
{
    if (!m_progress) {
        auto* progress = new QProgressDialog(this);
        progress->setObjectName(QStringLiteral("accountSwitchProgress"));
        progress->setWindowTitle(QString::fromLatin1(kTitle));
        progress->setWindowModality(Qt::ApplicationModal);
        progress->setCancelButton(nullptr);
        progress->setAutoClose(false);
        progress->setAutoReset(false);
        progress->setMinimumDuration(0);
        m_progress = progress;
        progress->show();
    }
    if (value) {
        m_progress->setRange(0, 100);
        m_progress->setValue(std::clamp(*value, 0, 100));
    } else {
        m_progress->setRange(0, 0);
    }
    m_progress->setLabelText(message.isEmpty() ? QStringLiteral("Cambio numero in corso...") : message);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void AccountTab::close_progress()
{
    if (QProgressDialog* progress = m_progress.data()) {
        m_progress.clear();
        progress->hide();
        progress->deleteLater();
    }
}

void AccountTab::start_account_switch()
{
    if (m_state != State::idle)
        return;
    m_state = State::dialog;

    struct Start
    {
        std::optional<storage::sessions::SavedLogin> current;
        identities::SwitchLayout layout;
        bool pending = false;
    };

    const auto load = m_services.load_session;
    const auto layout_of = m_services.layout;
    const fs::path root = m_page.root_dir();
    const auto read = off_gui_thread<Start>(
        m_pool,
        [load, layout_of, root] {
            Start start;
            start.current = load ? load() : storage::sessions::TelegramSessionStore::current().load_session();
            start.layout = layout_of ? layout_of() : identities::current_switch_layout(root);
            std::error_code ec;
            start.pending = fs::exists(identities::switch_journal_path(start.layout.app_root), ec);
            return start;
        },
        bot_fleet::kOffGuiBound);
    if (!read) {
        m_state = State::idle;
        account_log(QStringLiteral("Errore: impostazioni e login attuale non leggibili."));
        return;
    }
    if (read->pending) {
        // A reset written but not yet applied: a second switch would replace its journal.
        m_prompter.show_box(
            ui::BoxKind::warning,
            this,
            QString::fromLatin1(kTitle),
            QStringLiteral("Un cambio numero attende il riavvio di Quiverly: riavvia l'app prima "
                           "di avviarne un altro."));
        m_state = State::idle;
        return;
    }
    const std::optional<storage::sessions::SavedLogin>& current = read->current;
    AccountSwitchDialog dialog(this,
                               current ? QString::number(current->api_id) : QString(),
                               current ? q(current->api_hash) : QString(),
                               m_prompter);
    const int result = m_services.run_dialog ? m_services.run_dialog(dialog) : dialog.exec();
    if (result != QDialog::Accepted) {
        m_state = State::idle;
        return;
    }
    const SwitchRequest request = dialog.request();

    m_state = State::confirmation;
    const identities::SwitchLayout layout = read->layout;
    const auto stamp = now();
    const fs::path planned =
        layout.app_root / "backups" /
        (std::string(identities::ACCOUNT_SWITCH_BACKUP_PREFIX) + "-" + file_stamp(stamp));
    QString question =
        QStringLiteral("Confermi il cambio numero?\n\nNuovo numero: %1\nModalita': %2\n\nQuiverly fara' "
                       "un backup locale prima di applicare qualunque cambio. Dopo login riuscito "
                       "l'app verra' riavviata.")
            .arg(q(request.phone), mode_text(request.mode));
    if (request.mode == SwitchMode::reset)
        question += QStringLiteral("\n\nI database attuali verranno archiviati in:\n%1")
                        .arg(q(planned / std::string(identities::kResetArchiveFolder)));
    if (!m_prompter.ask_yes_no(this, QStringLiteral("Conferma cambio numero"), question, false)) {
        m_state = State::idle;
        return;
    }

    show_progress(QStringLiteral("Preparo il cambio numero..."), 5);
    if (m_services.stop_client_worker) {
        m_state = State::stopping;
        show_progress(QStringLiteral("Fermo la sessione Telegram corrente..."), 15);
        account_log(QStringLiteral("Fermo la sessione Telegram corrente in modo ordinato..."));
        if (!m_services.stop_client_worker(m_services.stop_wait_ms)) {
            close_progress();
            m_prompter.show_box(
                ui::BoxKind::warning,
                this,
                QString::fromLatin1(kTitle),
                QStringLiteral("La sessione Telegram corrente non si e' fermata entro il timeout. "
                               "Chiudi eventuali operazioni attive e riprova."));
            m_state = State::idle;
            return;
        }
    }
    m_payload = Payload{request, layout, {}, false, 0, {}};

    m_state = State::backup;
    show_progress(QStringLiteral("Creo il backup locale prima del cambio numero..."), 35);
    const std::string current_phone = current ? current->phone : std::string();
    const auto made = off_gui_thread<Result<identities::SwitchBackup>>(
        m_pool,
        [layout, current_phone, phone = request.phone, stamp] {
            return identities::create_switch_backup(layout, current_phone, phone, stamp);
        },
        m_services.file_bound);
    if (!made || !*made) {
        const QString error = made ? q(made->error().message) : QStringLiteral("tempo scaduto");
        m_payload.reset();
        close_progress();
        account_log(QStringLiteral("Backup non riuscito: %1").arg(error));
        m_prompter.show_box(ui::BoxKind::critical,
                            this,
                            QStringLiteral("Backup cambio numero"),
                            QStringLiteral("Backup non riuscito, procedura interrotta:\n%1").arg(error));
        m_state = State::idle;
        return;
    }
    m_payload->backup_dir = made->value().folder;
    show_progress(QStringLiteral("Backup creato. Pulisco eventuali sessioni del nuovo numero..."), 55);
    account_log(QStringLiteral("Backup creato: %1").arg(q(m_payload->backup_dir)));

    m_state = State::cleanup;
    const auto removed = off_gui_thread<Result<int>>(
        m_pool,
        [layout, phone = request.phone] { return identities::remove_session_files(layout, phone); },
        bot_fleet::kOffGuiBound);
    if (removed && *removed) {
        const int count = removed->value();
        account_log(
            count > 0
                ? QStringLiteral("Sessione locale del nuovo numero rimossa per forzare il codice: %1 file.")
                      .arg(count)
                : QStringLiteral("Nessuna sessione locale preesistente per il nuovo numero."));
    } else {
        account_log(QStringLiteral("Avviso: non riesco a pulire la sessione del nuovo numero: %1")
                        .arg(removed ? q(removed->error().message) : QStringLiteral("tempo scaduto")));
    }
    start_login();
}

void AccountTab::start_login()
{
    const SwitchRequest& request = m_payload->request;
    show_progress(QStringLiteral("Invio la richiesta di login a Telegram..."), 70);
    account_log(QStringLiteral("Avvio login Telegram del nuovo numero %1...").arg(q(request.phone)));
    btn_switch->setEnabled(false);
    m_state = State::code;
    if (!m_services.make_login) {
        on_error(QStringLiteral("login Telegram non disponibile in questa build"));
        return;
    }
    m_login = m_services.make_login(request.api_id, q(request.api_hash), q(request.phone));
    SwitchLogin* login = m_login.get();
    connect(login, &SwitchLogin::code_required, this, &AccountTab::on_code_required, Qt::QueuedConnection);
    connect(login,
            &SwitchLogin::password_required,
            this,
            &AccountTab::on_password_required,
            Qt::QueuedConnection);
    connect(login, &SwitchLogin::connected, this, &AccountTab::on_connected, Qt::QueuedConnection);
    connect(login, &SwitchLogin::error, this, &AccountTab::on_error, Qt::QueuedConnection);
    connect(
        login,
        &SwitchLogin::finished,
        this,
        [this, login] { on_login_finished(login); },
        Qt::QueuedConnection);
    login->start();
    show_progress(QStringLiteral("Attendo che Telegram prepari il codice di conferma..."), std::nullopt);
}

void AccountTab::on_code_required()
{
    if (!m_payload || !m_login || m_payload->finalized)
        return;
    close_progress();
    m_state = State::code;
    const QString delivery = m_login->code_delivery_hint().trimmed();
    account_log(delivery.isEmpty()
                    ? QStringLiteral("Telegram ha inviato il codice: apro la richiesta codice.")
                    : QStringLiteral("Telegram ha richiesto il codice: %1").arg(delivery));
    QString prompt = QStringLiteral("Inserisci il codice ricevuto su %1:").arg(q(m_payload->request.phone));
    if (!delivery.isEmpty())
        prompt = delivery + QStringLiteral("\n\n") + prompt;
    m_payload->prompt = prompt;
    ask_code();
}

void AccountTab::ask_code()
{
    if (!m_payload || !m_login)
        return;
    const std::optional<QString> typed =
        m_prompter.ask_text(this, QStringLiteral("Codice Telegram"), m_payload->prompt);
    if (!m_payload || !m_login)
        return; // the flow ended while the prompt was open
    if (!typed || typed->trimmed().isEmpty()) {
        abort_switch(QStringLiteral("Codice non inserito. Cambio numero annullato."));
        return;
    }
    account_log(QStringLiteral("Codice inserito, verifico login..."));
    m_login->sign_in_with_code(clean_code(*typed), m_services.code_bound, this, [this](Result<void> outcome) {
        on_code_result(outcome);
    });
}

void AccountTab::on_code_result(const Result<void>& outcome)
{
    if (outcome || !m_payload || !m_login)
        return; // a success is reported by the login's next signal
    const std::string message = outcome.error().message;
    if (identities::is_expired_code_error(message)) {
        account_log(QStringLiteral("Codice scaduto: richiedo un nuovo codice a Telegram."));
        show_progress(QStringLiteral("Richiedo un nuovo codice a Telegram..."), std::nullopt);
        m_login->request_new_code(m_services.new_code_bound, this, [this](Result<void> renewed) {
            close_progress();
            if (!m_payload || !m_login)
                return;
            if (!renewed) {
                on_error(QStringLiteral("Errore nuova richiesta codice: %1").arg(q(renewed.error().message)));
                return;
            }
            const QString delivery = m_login->code_delivery_hint().trimmed();
            QString prompt =
                QStringLiteral("Inserisci il nuovo codice ricevuto su %1:").arg(q(m_payload->request.phone));
            if (!delivery.isEmpty())
                prompt = delivery + QStringLiteral("\n\n") + prompt;
            m_payload->prompt = prompt;
            ask_code();
        });
        return;
    }
    ++m_payload->code_failures;
    if (m_payload->code_failures >= kMaxCodeFailures) {
        on_error(QStringLiteral("Errore verifica codice: %1").arg(q(message)));
        return;
    }
    m_prompter.show_box(
        ui::BoxKind::warning,
        this,
        QStringLiteral("Codice Telegram"),
        QStringLiteral("Codice non valido. Riprova con l'ultimo codice ricevuto.\nTentativo %1 di %2")
            .arg(m_payload->code_failures)
            .arg(kMaxCodeFailures));
    ask_code();
}

void AccountTab::on_password_required()
{
    if (!m_payload || !m_login || m_payload->finalized)
        return;
    close_progress();
    m_state = State::password;
    account_log(QStringLiteral("Telegram richiede la password 2FA: apro la richiesta password."));
    const std::optional<QString> password = m_prompter.ask_secret(
        this, QStringLiteral("Password 2FA"), QStringLiteral("Inserisci la password 2FA del nuovo account:"));
    if (!m_payload || !m_login)
        return;
    if (!password || password->isEmpty()) {
        abort_switch(QStringLiteral("Password 2FA non inserita. Cambio numero annullato."));
        return;
    }
    account_log(QStringLiteral("Password 2FA inserita, completo login..."));
    m_login->sign_in_with_password(*password, m_services.password_bound, this, [this](Result<void> outcome) {
        if (!outcome && m_payload && m_login)
            on_error(QStringLiteral("Errore verifica 2FA: %1").arg(q(outcome.error().message)));
    });
}

void AccountTab::on_connected()
{
    if (!m_payload || m_payload->finalized)
        return;
    m_payload->finalized = true;
    m_state = State::applying;
    close_progress();
    account_log(QStringLiteral("Login Telegram completato: applico la nuova sessione."));
    const SwitchRequest request = m_payload->request;
    const identities::SwitchLayout layout = m_payload->layout;
    const fs::path backup = m_payload->backup_dir;
    const auto seal = m_services.seal_login;
    // The index is never touched while it may be written: a reset is left to the next start as a journal;
    // the keep mode replaces the login row in one transaction.
    const auto applied = off_gui_thread<Result<int>>(
        m_pool,
        [request, layout, backup, seal]() -> Result<int> {
            Result<storage::sessions::StoredLoginTexts> row =
                seal ? seal(request.phone, request.api_id, request.api_hash)
                     : storage::sessions::TelegramSessionStore::current().sealed_row(
                           request.phone, request.api_id, request.api_hash);
            if (!row)
                return row.error();
            if (request.mode == SwitchMode::keep) {
                QV_TRY_VOID(identities::replace_saved_login(layout.main_db, row.value()));
                return 0;
            }
            int files = 0;
            for (const auto& db : layout.databases)
                files += static_cast<int>(identities::database_set_files(db).size());
            QV_TRY_VOID(identities::write_switch_journal(
                layout.app_root,
                identities::SwitchJournal{backup, layout.main_db, layout.databases, row.value()}));
            return files;
        },
        m_services.file_bound);
    if (!applied || !*applied) {
        const QString error = applied ? q(applied->error().message) : QStringLiteral("tempo scaduto");
        on_error(QStringLiteral("Login riuscito ma aggiornamento locale fallito: %1").arg(error));
        return;
    }
    if (request.mode == SwitchMode::reset)
        account_log(QStringLiteral("Database da archiviare per reset al riavvio: %1 file in %2.")
                        .arg(applied->value())
                        .arg(q(backup / std::string(identities::kResetArchiveFolder))));
    else
        account_log(QStringLiteral("Nuova sessione salvata nel database."));
    m_prompter.show_box(
        ui::BoxKind::information,
        this,
        QStringLiteral("Cambio numero completato"),
        QStringLiteral("Nuovo account collegato. Quiverly verra' riavviato ora.\n\nBackup procedura:\n%1")
            .arg(q(backup)));
    m_state = State::restart;
    if (m_login) {
        m_login->stop();
        if (!m_login->wait_finished(std::chrono::milliseconds(m_services.login_stop_wait_ms)))
            logger()->warn("[ACCOUNT SWITCH] login ancora attivo dopo {} ms: riavvio comunque",
                           m_services.login_stop_wait_ms);
    }
    if (m_services.restart)
        m_services.restart();
    else
        logger()->warn("[ACCOUNT SWITCH] riavvio non disponibile in questa build");
}

void AccountTab::on_error(const QString& text)
{
    if (!m_payload)
        return;
    close_progress();
    account_log(QStringLiteral("Errore: %1").arg(text));
    m_prompter.show_box(ui::BoxKind::critical,
                        this,
                        QString::fromLatin1(kTitle),
                        text.isEmpty() ? QStringLiteral("Errore cambio numero") : text);
    abort_switch(QStringLiteral("Procedura interrotta senza sostituire il vecchio database."));
}

void AccountTab::abort_switch(const QString& message)
{
    close_progress();
    account_log(message);
    if (m_login)
        m_login->stop(); // its finished() forgets it
    m_payload.reset();
    btn_switch->setEnabled(true);
    m_state = State::idle;
}

void AccountTab::on_login_finished(SwitchLogin* login)
{
    close_progress();
    if (m_login.get() == login) {
        m_login.release()->deleteLater();
        if (m_state != State::restart) {
            m_payload.reset();
            m_state = State::idle;
        }
    }
    btn_switch->setEnabled(true);
}

SettingsTabFactory account_tab_factory(AccountTabServices services)
{
    return [services = std::move(services)](SettingsTab& page) -> QWidget* {
        return new AccountTab(page, services);
    };
}

} // namespace qv::pages::settings
