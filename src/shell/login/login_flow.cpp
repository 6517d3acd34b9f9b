#include "shell/login/login_flow.h"

#include <limits>

#include <QCoreApplication>
#include <QTabWidget>

#include "shell/channel_controls.h"
#include "shell/gui_job.h"
#include "shell/login/login_errors.h"
#include "shell/login/sign_in_dialogs.h"
#include "shell/main_window.h"
#include "shell/startup_log.h"
#include "shell/translations.h"
#include "storage/sessions/phone_number.h"
#include "ui/prompter.h"

namespace qv::shell {

namespace {

constexpr int kMaxAttempts = 3;
constexpr int kStopWaitMs = 6000;
constexpr const char* kFinishedProperty = "qv_login_finished";

/// An API ID is a whole number that fits Telegram's 32-bit field.
std::optional<std::int64_t> parse_api_id(const QString& text)
{
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok || value < 0 || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return value;
}

QString attempt_line(const QString& head, const QString& error, int attempt)
{
    return QStringLiteral("%1: %2\nTentativo %3 di %4").arg(head, error).arg(attempt).arg(kMaxAttempts);
}

} // namespace

LoginFlow::LoginFlow(LoginFlowServices services)
    : m_services(std::move(services))
    , m_prompter(m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter())
{
    if (!m_services.load_session)
        m_services.load_session = [] {
            return storage::sessions::TelegramSessionStore::current().load_session();
        };
    if (!m_services.save_session)
        m_services.save_session = [](const std::string& phone,
                                     std::int64_t api_id,
                                     const std::string& api_hash) {
            return storage::sessions::TelegramSessionStore::current().save_session(phone, api_id, api_hash);
        };
}

LoginFlow::~LoginFlow()
{
    delete m_login_dialog.data();
}

void LoginFlow::attach(MainWindow* window)
{
    m_window = window;
}

QString LoginFlow::text(std::string_view key, const QString& fallback) const
{
    if (!m_window)
        return fallback;
    return ui_text(m_window->translations(), key, fallback);
}

bool LoginFlow::is_current(const LoginWorker* worker) const
{
    return worker != nullptr && m_window && m_window->client_worker() == worker;
}

void LoginFlow::exit_application(int code)
{
    if (m_services.exit_application) {
        m_services.exit_application(code);
        return;
    }
    if (m_window)
        m_window->shut_down();
    QCoreApplication::exit(code);
}

// --- the form --------------------------------------------------------------------------------------------

Result<void> LoginFlow::show_login_dialog(const std::string& prefill_api_id,
                                          const std::string& prefill_api_hash)
{
    if (!m_window)
        return Error(ErrorCode::unavailable, "finestra principale non disponibile");
    startup_logger()->info("show_login_dialog: costruzione dialog");
    QWidget* parent = m_services.on_windows ? nullptr : m_window.data();
    auto* dialog = new LoginDialog(parent, m_window->translations(), m_prompter, m_services.platform);
    dialog->set_prefill(QString::fromStdString(prefill_api_id), QString::fromStdString(prefill_api_hash));
    if (login_modal_exec_allowed(m_services.on_windows)) {
        startup_logger()->info("show_login_dialog: exec inizio");
        const int result = dialog->exec();
        startup_logger()->info("show_login_dialog: exec fine result={}", result);
        finish_login(dialog, result == QDialog::Accepted);
        return ok_result();
    }
    m_login_dialog = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setModal(false);
    connect(dialog, &QDialog::accepted, this, [this, dialog] { finish_login(dialog, true); });
    connect(dialog, &QDialog::rejected, this, [this, dialog] { finish_login(dialog, false); });
    startup_logger()->info("show_login_dialog: show modeless inizio");
    dialog->show();
    QRect frame = dialog->frameGeometry();
    frame.moveCenter(m_window->frameGeometry().center());
    dialog->move(frame.topLeft());
    dialog->raise();
    dialog->activateWindow();
    return ok_result();
}

void LoginFlow::forget_form(LoginDialog* dialog)
{
    if (m_login_dialog == dialog)
        m_login_dialog.clear();
    dialog->deleteLater();
}

void LoginFlow::finish_login(LoginDialog* dialog, bool accepted)
{
    if (dialog == nullptr || dialog->property(kFinishedProperty).toBool())
        return;
    dialog->setProperty(kFinishedProperty, true);
    startup_logger()->info("show_login_dialog: result={}", accepted ? 1 : 0);
    if (!accepted) {
        forget_form(dialog);
        exit_application(0);
        return;
    }
    const LoginDetails details = dialog->get_login_details();
    const QString error_title = text("error_title", QStringLiteral("Errore"));
    if (details.phone.isEmpty() || details.api_id.isEmpty() || details.api_hash.isEmpty()) {
        m_prompter.show_box(ui::BoxKind::critical,
                            m_window,
                            error_title,
                            text("login_input_missing", QStringLiteral("Inserisci tutti i campi richiesti")));
        forget_form(dialog);
        exit_application(1);
        return;
    }
    const std::optional<std::int64_t> api_id = parse_api_id(details.api_id);
    if (!api_id) {
        m_prompter.show_box(ui::BoxKind::critical,
                            m_window,
                            error_title,
                            text("login_invalid_api_id", QStringLiteral("API ID non valido")));
        forget_form(dialog);
        exit_application(1);
        return;
    }
    const std::string phone = details.phone.toStdString();
    const std::string api_hash = details.api_hash.toStdString();
    const auto save = m_services.save_session;
    const Result<void> saved = run_off_gui_thread<Result<void>>(
        [save, phone, id = *api_id, api_hash] { return save(phone, id, api_hash); });
    if (!saved)
        window_logger()->error("save_session fallito: {}", saved.error().message);
    forget_form(dialog);
    if (auto started = start_worker(*api_id, api_hash, phone); !started)
        window_logger()->error("avvio worker dopo il login fallito: {}", started.error().message);
    if (m_window) {
        const auto& tabs = m_window->tab_attr_to_index();
        if (const auto it = tabs.find("file_manager_tab"); it != tabs.end())
            m_window->tab_widget()->setCurrentIndex(it->second);
    }
}

// --- the worker ------------------------------------------------------------------------------------------

Result<void>
LoginFlow::start_worker(std::int64_t api_id, const std::string& api_hash, const std::string& raw_phone)
{
    if (!m_window)
        return Error(ErrorCode::unavailable, "finestra principale non disponibile");
    if (!m_services.make_worker)
        return module_unavailable_error("login");
    const PerfTime started = perf_now();
    const QString phone = QString::fromStdString(storage::sessions::normalize_phone(raw_phone));
    const QString hash = QString::fromStdString(api_hash);
    if (AccountWorker* existing = m_window->client_worker()) {
        const auto* login = dynamic_cast<const LoginWorker*>(existing);
        const bool same = login != nullptr && QString::number(login->api_id()) == QString::number(api_id) &&
                          login->api_hash() == hash && login->phone().trimmed() == phone;
        if (same && existing->is_running()) {
            startup_logger()->info(
                "TelegramAuthWorker gia' attivo per questa sessione: avvio duplicato ignorato.");
            return ok_result();
        }
        if (existing->is_running() && !m_window->stop_client_worker(kStopWaitMs)) {
            const QString refused =
                QStringLiteral("Nuovo TelegramAuthWorker non avviato: worker precedente ancora attivo.");
            startup_logger()->warn("{}", refused.toStdString());
            m_prompter.show_box(
                ui::BoxKind::critical, m_window, text("error_title", QStringLiteral("Errore")), refused);
            return Error(ErrorCode::busy, refused.toStdString());
        }
    }
    std::unique_ptr<LoginWorker> worker = m_services.make_worker(api_id, hash, phone);
    LoginWorker* raw = worker.get();
    const QPointer<LoginWorker> guarded(raw);
    connect(raw, &LoginWorker::error, this, &LoginFlow::on_error, Qt::QueuedConnection);
    connect(
        raw,
        &LoginWorker::code_required,
        this,
        [this, guarded] { on_code_required(guarded.data()); },
        Qt::QueuedConnection);
    connect(
        raw,
        &LoginWorker::password_required,
        this,
        [this, guarded] { on_password_required(guarded.data()); },
        Qt::QueuedConnection);
    connect(
        raw,
        &LoginWorker::finished,
        this,
        [this, guarded] {
            if (!guarded || !m_window)
                return;
            if (std::unique_ptr<AccountWorker> ended = m_window->take_client_worker_if(guarded.data()))
                ended.release()->deleteLater();
        },
        Qt::QueuedConnection);
    m_window->set_client_worker(std::move(worker));
    raw->start();
    startup_logger()->info("TelegramAuthWorker avviato in {:.1f} ms", ms_since(started));
    return ok_result();
}

Result<void> LoginFlow::load_channels()
{
    if (!m_window)
        return Error(ErrorCode::unavailable, "nessuna finestra principale");
    m_window->channel_controls().load_channels();
    return ok_result();
}

// --- the prompts -----------------------------------------------------------------------------------------

void LoginFlow::restart_with_prefill()
{
    if (!m_window)
        return;
    const auto load = m_services.load_session;
    const std::optional<storage::sessions::SavedLogin> saved =
        run_off_gui_thread<std::optional<storage::sessions::SavedLogin>>([load] { return load(); });
    QString api_id;
    QString api_hash;
    if (saved) {
        api_id = QString::number(saved->api_id).trimmed();
        api_hash = QString::fromStdString(saved->api_hash).trimmed();
    }
    m_window->restart_login_flow(api_id, api_hash);
}

void LoginFlow::give_up(const QString& reason)
{
    m_prompter.show_box(
        ui::BoxKind::critical, m_window, text("error_title", QStringLiteral("Errore")), reason);
    exit_application(1);
}

void LoginFlow::on_code_required(LoginWorker* worker)
{
    if (!is_current(worker))
        return;
    const QString hint = worker->code_delivery_hint().trimmed();
    if (!hint.isEmpty())
        startup_logger()->info("codice Telegram richiesto: {}", hint.toStdString());
    SignInAttempts& attempts = m_window->sign_in_attempts();
    const QString error_title = text("error_title", QStringLiteral("Errore"));
    const auto missing = [&] {
        m_prompter.show_box(ui::BoxKind::warning,
                            m_window,
                            text("warning_title", QStringLiteral("Errore")),
                            text("code_missing", QStringLiteral("Codice mancante")));
    };
    while (attempts.code < kMaxAttempts) {
        CodeDialog dialog(m_window, m_window->translations(), true, hint);
        if (dialog.exec() != QDialog::Accepted) {
            if (dialog.change_phone_requested()) {
                restart_with_prefill();
                return;
            }
            missing();
            break;
        }
        const QString code = dialog.get_code();
        if (code.isEmpty()) {
            missing();
            continue;
        }
        const Result<void> signed_in = worker->sign_in_with_code(code, m_services.bounds.code);
        if (signed_in)
            return; // the worker reports connected, password_required or error
        const QString error = QString::fromStdString(signed_in.error().message);
        if (is_expired_code_error(signed_in.error().message)) {
            m_prompter.show_box(
                ui::BoxKind::information,
                m_window,
                text("info_title", QStringLiteral("Info")),
                QStringLiteral("Il codice e' scaduto o e' stato sostituito da una richiesta piu' "
                               "recente. Richiedo un nuovo codice a Telegram."));
            const Result<void> renewed = worker->request_new_code(m_services.bounds.new_code);
            if (renewed)
                continue;
            ++attempts.code;
            m_prompter.show_box(ui::BoxKind::critical,
                                m_window,
                                error_title,
                                attempt_line(QStringLiteral("Errore durante la nuova richiesta codice"),
                                             QString::fromStdString(renewed.error().message),
                                             attempts.code));
            continue;
        }
        ++attempts.code;
        m_prompter.show_box(
            ui::BoxKind::critical,
            m_window,
            error_title,
            attempt_line(QStringLiteral("Errore durante il sign-in con il codice"), error, attempts.code));
    }
    give_up(text("too_many_code_attempts",
                 QStringLiteral("Troppi tentativi per il codice. L'applicazione verrà chiusa.")));
}

void LoginFlow::on_password_required(LoginWorker* worker)
{
    if (!is_current(worker))
        return;
    SignInAttempts& attempts = m_window->sign_in_attempts();
    const QString error_title = text("error_title", QStringLiteral("Errore"));
    const auto missing = [&] {
        m_prompter.show_box(ui::BoxKind::warning,
                            m_window,
                            text("warning_title", QStringLiteral("Errore")),
                            text("password_missing", QStringLiteral("Password mancante")));
    };
    while (attempts.password < kMaxAttempts) {
        PasswordDialog dialog(m_window, m_window->translations());
        if (dialog.exec() != QDialog::Accepted) {
            missing();
            break;
        }
        const QString password = dialog.get_password();
        if (password.isEmpty()) {
            missing();
            continue;
        }
        const Result<void> signed_in = worker->sign_in_with_password(password, m_services.bounds.password);
        if (signed_in)
            return;
        ++attempts.password;
        m_prompter.show_box(ui::BoxKind::critical,
                            m_window,
                            error_title,
                            attempt_line(QStringLiteral("Errore durante il sign-in con la password 2FA"),
                                         QString::fromStdString(signed_in.error().message),
                                         attempts.password));
    }
    give_up(text("too_many_password_attempts",
                 QStringLiteral("Troppi tentativi per la password 2FA. L'applicazione verrà chiusa.")));
}

void LoginFlow::on_error(const QString& message)
{
    // The account worker's errors only: the channel scanner reports its own failures to the scan
    // controls, and a running scan is left alone here.
    const LoginErrorKind kind = classify_login_error(message.toStdString());
    if (kind == LoginErrorKind::other) {
        m_prompter.show_box(
            ui::BoxKind::critical, m_window, text("error_title", QStringLiteral("Errore")), message);
        return;
    }
    if (kind == LoginErrorKind::duplicated_key)
        m_prompter.show_box(ui::BoxKind::warning,
                            m_window,
                            QStringLiteral("Sessione Telegram da rinnovare"),
                            login_error_text(kind));
    else
        m_prompter.show_box(ui::BoxKind::critical,
                            m_window,
                            text("error_title", QStringLiteral("Errore")),
                            login_error_text(kind));
    restart_with_prefill();
}

} // namespace qv::shell
