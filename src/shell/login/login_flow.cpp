/*
 * Drives a Telegram login from the form to a connected worker. An accepted form is checked, its
 * session row is saved off the GUI thread, and a worker owned by the main window is started; the
 * worker's queued signals then open the code and password prompts or report an error. Settings set
 * up by the form wait in m_pending and are written only when the worker connects. Prompts and
 * boxes run nested event loops, so the code asks is_current() again after them before it touches
 * the worker or the window. Failed attempts are counted in the window, and a refused login leads
 * back to a prefilled form.
 */
#include "shell/login/login_flow.h"

#include <limits>

#include <QCoreApplication>
#include <QTabWidget>

#include "shell/channel_controls.h"
#include "shell/config_values.h"
#include "shell/gui_job.h"
#include "shell/login/login_errors.h"
#include "shell/login/sign_in_dialogs.h"
#include "shell/main_window.h"
#include "shell/startup_log.h"
#include "shell/translations.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/index_db.h"
#include "storage/sessions/phone_number.h"
#include "storage/settings/settings_store.h"
#include "ui/operation_dialog.h"
#include "ui/prompter.h"

namespace qv::shell {

namespace {

// Applies to the code and to the 2FA password separately, since each has its own counter.
constexpr int kMaxAttempts = 3;
constexpr int kStopWaitMs = 6000;
// Set on the dialog and not on the flow, so each new form starts unmarked.
constexpr const char* kFinishedProperty = "qv_login_finished";

/// An API ID is a whole number that fits Telegram's 32-bit field.
std::optional<std::int64_t> parse_api_id(const QString& text)
{
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    // Empty or non-numeric text fails in toLongLong. 2147483647 is the largest value accepted;
    // 2147483648 parses as a 64-bit number but is refused here.
    if (!ok || value < 0 || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return value;
}

// With attempt 2 the second line reads "Tentativo 2 di 3". Callers raise the counter first, so the
// number includes the failure being shown.
QString attempt_line(const QString& head, const QString& error, int attempt)
{
    return QStringLiteral("%1: %2\nTentativo %3 di %4").arg(head, error).arg(attempt).arg(kMaxAttempts);
}

} // namespace

// Services left empty get the real session store and the Qt prompter. The prompter is read from
// m_services because the parameter has already been moved from. make_worker gets no default:
// without it start_login_worker returns an error.
LoginFlow::LoginFlow(LoginFlowServices services)
    : m_services(std::move(services))
    , m_prompter(m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter())
{
    if (!m_services.load_session)
        m_services.load_session = [] {
            return storage::sessions::TelegramSessionStore::current().load_session();
        };
    if (!m_services.save_session)
        m_services.save_session =
            [](const std::string& phone, std::int64_t api_id, const std::string& api_hash) {
                // Read now, not from the 2 s cache: the row is written again right after a new key is stored.
                const storage::EncryptionSettings now = storage::encryption_settings_now();
                return storage::sessions::TelegramSessionStore(storage::index::get_db_name(),
                                                               storage::get_fernet(now.key, now.enabled))
                    .save_session(phone, api_id, api_hash);
            };
}

// Both members are guarded pointers: a dialog already destroyed by its parent reads as null here,
// and deleting null does nothing. Without a parent, as the form is on Windows, an open form is
// freed here.
LoginFlow::~LoginFlow()
{
    delete m_login_dialog.data();
    delete m_busy.data();
}

void LoginFlow::attach(MainWindow* window)
{
    m_window = window;
}

// Without a window there are no translations to look in, so the fallback is returned as it is.
QString LoginFlow::text(std::string_view key, const QString& fallback) const
{
    if (!m_window)
        return fallback;
    return ui_text(m_window->translations(), key, fallback);
}

// The test each worker callback makes before acting. It is false for a destroyed worker (null),
// for a closed window and for a worker the window has since replaced, so a late signal of an old
// login cannot open prompts for the new one.
bool LoginFlow::is_current(const LoginWorker* worker) const
{
    return worker != nullptr && m_window && m_window->client_worker() == worker;
}

// A supplied exit service takes over completely, the window's shutdown included. Otherwise the
// window is shut down first and the event loop is told to end after that.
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
    // On Windows the form has no parent, so the window does not delete it; forget_form or the
    // destructor does.
    QWidget* parent = m_services.on_windows ? nullptr : m_window.data();
    auto* dialog = new LoginDialog(parent, m_window->translations(), m_prompter, m_services.platform);
    dialog->set_prefill(QString::fromStdString(prefill_api_id), QString::fromStdString(prefill_api_hash));
    // On a retry, m_pending still holds what the earlier form set up, which spares the user a
    // second password set-up.
    if (m_pending)
        dialog->set_pending_settings(*m_pending);
    // Two ways to run the same form. The modal one blocks here and calls finish_login itself; the
    // modeless one returns at once and gets there through the accepted and rejected signals. In
    // both, a good result means that the form was run or shown, not that the login succeeded.
    if (login_modal_exec_allowed(m_services.on_windows)) {
        startup_logger()->info("show_login_dialog: exec inizio");
        const int result = dialog->exec();
        startup_logger()->info("show_login_dialog: exec fine result={}", result);
        finish_login(dialog, result == QDialog::Accepted);
        return ok_result();
    }
    m_login_dialog = dialog;
    // Closing must not delete the form: finish_login still reads its fields and settings
    // afterwards, and forget_form disposes of it.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setModal(false);
    connect(dialog, &QDialog::accepted, this, [this, dialog] { finish_login(dialog, true); });
    connect(dialog, &QDialog::rejected, this, [this, dialog] { finish_login(dialog, false); });
    startup_logger()->info("show_login_dialog: show modeless inizio");
    dialog->show();
    // Taken after show(), because the frame's size is known only once the window system has
    // decorated the window. Only the position is applied, so the form keeps its size.
    QRect frame = dialog->frameGeometry();
    frame.moveCenter(m_window->frameGeometry().center());
    dialog->move(frame.topLeft());
    dialog->raise();
    dialog->activateWindow();
    return ok_result();
}

// Deletion is deferred because this can run inside a signal of the dialog itself. m_login_dialog
// is cleared only if it points to this form; in the modal case it was never set.
void LoginFlow::forget_form(LoginDialog* dialog)
{
    if (m_login_dialog == dialog)
        m_login_dialog.clear();
    dialog->deleteLater();
}

// Ends one form, exactly once. Cancelling drops the pending settings and exits with 0; a missing
// field or an unusable API ID shows a box and exits with 1; otherwise the session is saved and the
// worker started.
void LoginFlow::finish_login(LoginDialog* dialog, bool accepted)
{
    if (dialog == nullptr || dialog->property(kFinishedProperty).toBool())
        return;
    dialog->setProperty(kFinishedProperty, true);
    startup_logger()->info("show_login_dialog: result={}", accepted ? 1 : 0);
    if (!accepted) {
        m_pending.reset();
        forget_form(dialog);
        exit_application(0);
        return;
    }
    const LoginDetails details = dialog->get_login_details();
    const QString error_title = text("error_title", QStringLiteral("Errore"));
    // The phone has been through sanitize_phone, so text without a digit or a leading plus arrives
    // here as empty.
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
    // The job captures copies, not references, so it does not depend on this frame. A failed save
    // is only logged: the worker below gets its values from the form and not from the saved row.
    const Result<void> saved = run_off_gui_thread<Result<void>>(
        [save, phone, id = *api_id, api_hash] { return save(phone, id, api_hash); });
    if (!saved)
        window_logger()->error("save_session fallito: {}", saved.error().message);
    // Kept before the form goes away, and in place before the worker can report a connection. A
    // form without settings leaves an earlier m_pending as it was.
    if (dialog->login_settings())
        m_pending = dialog->login_settings();
    forget_form(dialog);
    if (auto started = start_login_worker(*api_id, api_hash, phone, true); !started)
        window_logger()->error("avvio worker dopo il login fallito: {}", started.error().message);
    // Checked again because starting the worker may have shown a box, during which the window can
    // close. Without a file manager tab the current tab stays.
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
    // The entry for a login that did not come from the form; the false lets leave_prompt go back
    // to the lock when one is set.
    return start_login_worker(api_id, api_hash, raw_phone, false);
}

Result<void> LoginFlow::start_login_worker(std::int64_t api_id,
                                           const std::string& api_hash,
                                           const std::string& raw_phone,
                                           bool from_form)
{
    if (!m_window)
        return Error(ErrorCode::unavailable, "finestra principale non disponibile");
    if (!m_services.make_worker)
        return module_unavailable_error("login");
    const PerfTime started = perf_now();
    // Normalised before the comparison below, so the same number written in another way still
    // matches the running worker.
    const QString phone = QString::fromStdString(storage::sessions::normalize_phone(raw_phone));
    const QString hash = QString::fromStdString(api_hash);
    if (AccountWorker* existing = m_window->client_worker()) {
        const auto* login = dynamic_cast<const LoginWorker*>(existing);
        // All three values must match. A running match is left alone and counts as success; a
        // match that has stopped is replaced like any other worker.
        const bool same = login != nullptr && QString::number(login->api_id()) == QString::number(api_id) &&
                          login->api_hash() == hash && login->phone().trimmed() == phone;
        if (same && existing->is_running()) {
            startup_logger()->info(
                "TelegramAuthWorker gia' attivo per questa sessione: avvio duplicato ignorato.");
            return ok_result();
        }
        // Waits up to 6000 ms for the old worker. If it does not stop, no new one is created and
        // the caller gets `busy`, so two workers never run side by side through this path.
        if (existing->is_running() && !m_window->stop_client_worker(kStopWaitMs)) {
            const QString refused =
                QStringLiteral("Nuovo TelegramAuthWorker non avviato: worker precedente ancora attivo.");
            startup_logger()->warn("{}", refused.toStdString());
            m_prompter.show_box(
                ui::BoxKind::critical, m_window, text("error_title", QStringLiteral("Errore")), refused);
            return Error(ErrorCode::busy, refused.toStdString());
        }
    }
    end_busy();
    std::unique_ptr<LoginWorker> worker = m_services.make_worker(api_id, hash, phone);
    LoginWorker* raw = worker.get();
    // The queued handlers below capture this guarded pointer: a worker deleted between the signal
    // and its delivery arrives as null, which is_current() rejects.
    const QPointer<LoginWorker> guarded(raw);
    m_from_form = from_form;
    // The handlers are connected before start(), so that no early signal is lost, and queued, so
    // that they run from the event loop of the flow's thread and not inside the worker's emit.
    connect(raw, &LoginWorker::error, this, &LoginFlow::on_error, Qt::QueuedConnection);
    connect(
        raw,
        &AccountWorker::connected,
        this,
        [this, guarded] { on_connected(guarded.data()); },
        Qt::QueuedConnection);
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
            // The window gives the worker up only if it still holds this one; a successor is not
            // touched. Ownership then passes from the unique_ptr to deleteLater, which destroys
            // the worker from the event loop.
            if (std::unique_ptr<AccountWorker> ended = m_window->take_client_worker_if(guarded.data()))
                ended.release()->deleteLater();
        },
        Qt::QueuedConnection);
    // The window owns the worker from here on; raw still points to the same object and serves only
    // to start it.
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
    end_busy();
    if (!m_window)
        return;
    // Copied so that the job holds its own callable and needs nothing of this object.
    const auto load = m_services.load_session;
    const std::optional<storage::sessions::SavedLogin> saved =
        run_off_gui_thread<std::optional<storage::sessions::SavedLogin>>([load] { return load(); });
    // With no saved login both stay empty, and the new form starts without a prefill.
    QString api_id;
    QString api_hash;
    if (saved) {
        api_id = QString::number(saved->api_id).trimmed();
        api_hash = QString::fromStdString(saved->api_hash).trimmed();
    }
    m_window->restart_login_flow(api_id, api_hash);
}

void LoginFlow::leave_prompt()
{
    // A saved login behind the lock goes back there: the lock offers the ways out (reset, new account)
    // that the login form does not.
    const nlohmann::json config = storage::settings::get_config();
    const bool locked = config_flag(config, "ENABLE_PASS") && !config_text(config, "PASSWORD_HASH").empty();
    // All three conditions are needed. A login typed into the form restarts the form even when a
    // lock is set, and a config with ENABLE_PASS on but an empty PASSWORD_HASH does not count as
    // locked.
    if (!m_from_form && locked && m_services.return_to_lock) {
        end_busy();
        // The new start finds the port, the worker and the log closed in order.
        if (m_window)
            m_window->shut_down();
        m_services.return_to_lock();
        return;
    }
    restart_with_prefill();
}

// Final end of a login after too many attempts: the busy dialog is closed first so that it does
// not stay up beside the box, and the exit code is 1.
void LoginFlow::give_up(const QString& reason)
{
    end_busy();
    m_prompter.show_box(
        ui::BoxKind::critical, m_window, text("error_title", QStringLiteral("Errore")), reason);
    exit_application(1);
}

void LoginFlow::show_busy(const QString& message)
{
    // At most one busy dialog exists: a new message replaces the earlier dialog.
    end_busy();
    auto* busy = new ui::OperationDialog(message, QStringLiteral("img/loading.gif"), m_window);
    busy->setObjectName(QStringLiteral("loginBusyDialog"));
    m_busy = busy;
    busy->show();
}

void LoginFlow::end_busy()
{
    if (QDialog* busy = m_busy.data()) {
        // Cleared before hiding, so a nested call finds nothing to close. The dialog disappears at
        // once, while its deletion waits for the event loop. With no busy dialog the call does
        // nothing.
        m_busy.clear();
        busy->hide();
        busy->deleteLater();
    }
}

void LoginFlow::on_code_required(LoginWorker* worker)
{
    if (!is_current(worker))
        return;
    end_busy();
    const QString hint = worker->code_delivery_hint().trimmed();
    if (!hint.isEmpty())
        startup_logger()->info("codice Telegram richiesto: {}", hint.toStdString());
    ask_code(worker);
}

// Takes a guarded pointer because dialog.exec() runs an event loop in which the worker can be
// destroyed. Called for the first prompt and again after each failure or renewed code.
void LoginFlow::ask_code(const QPointer<LoginWorker>& worker)
{
    if (!is_current(worker))
        return;
    // Tested before prompting: the third failure raises the counter to 3, its box says "Tentativo
    // 3 di 3", and the next call ends here without another prompt.
    if (m_window->sign_in_attempts().code >= kMaxAttempts) {
        give_up(text("too_many_code_attempts",
                     QStringLiteral("Troppi tentativi per il codice. L'applicazione verrà chiusa.")));
        return;
    }
    const QString hint = worker->code_delivery_hint().trimmed();
    QString code;
    // An empty code only brings the prompt back after a warning; nothing is sent to Telegram and
    // no attempt is counted.
    while (code.isEmpty()) {
        CodeDialog dialog(m_window, m_window->translations(), true, hint);
        const bool confirmed = dialog.exec() == QDialog::Accepted;
        if (!is_current(worker))
            return; // the login moved on while the prompt was open
        if (!confirmed) {
            // Asking for another number goes straight to the form; a plain cancel may return to
            // the lock instead.
            if (dialog.change_phone_requested())
                restart_with_prefill();
            else
                leave_prompt();
            return;
        }
        code = dialog.get_code();
        if (code.isEmpty())
            m_prompter.show_box(ui::BoxKind::warning,
                                m_window,
                                text("warning_title", QStringLiteral("Errore")),
                                text("code_missing", QStringLiteral("Codice mancante")));
    }
    show_busy(QStringLiteral("Verifica del codice con Telegram..."));
    worker->sign_in_with_code(code, m_services.bounds.code, this, [this, worker](Result<void> outcome) {
        on_code_result(worker, outcome);
    });
}

void LoginFlow::on_code_result(const QPointer<LoginWorker>& worker, const Result<void>& outcome)
{
    end_busy();
    if (!is_current(worker) || outcome)
        return; // a success is reported by the worker: connected, password_required or error
    const std::string& message = outcome.error().message;
    // Tested before the counter is raised, so a code that merely expired costs no attempt.
    if (is_expired_code_error(message)) {
        m_prompter.show_box(ui::BoxKind::information,
                            m_window,
                            text("info_title", QStringLiteral("Info")),
                            QStringLiteral("Il codice e' scaduto o e' stato sostituito da una richiesta piu' "
                                           "recente. Richiedo un nuovo codice a Telegram."));
        // The information box ran an event loop, so the login may have been replaced in the
        // meantime.
        if (!is_current(worker))
            return;
        show_busy(QStringLiteral("Richiesta di un nuovo codice a Telegram..."));
        worker->request_new_code(m_services.bounds.new_code, this, [this, worker](Result<void> renewed) {
            on_new_code_result(worker, renewed);
        });
        return;
    }
    // The counter belongs to the window, not to the worker or to this prompt, so it carries over
    // from one ask_code call to the next.
    SignInAttempts& attempts = m_window->sign_in_attempts();
    ++attempts.code;
    m_prompter.show_box(ui::BoxKind::critical,
                        m_window,
                        text("error_title", QStringLiteral("Errore")),
                        attempt_line(QStringLiteral("Errore durante il sign-in con il codice"),
                                     QString::fromStdString(message),
                                     attempts.code));
    ask_code(worker);
}

void LoginFlow::on_new_code_result(const QPointer<LoginWorker>& worker, const Result<void>& outcome)
{
    end_busy();
    if (!is_current(worker))
        return;
    // A failed request for a new code counts as a code attempt, so a renewal that keeps failing
    // also ends at the limit. Either way the prompt opens again.
    if (!outcome) {
        SignInAttempts& attempts = m_window->sign_in_attempts();
        ++attempts.code;
        m_prompter.show_box(ui::BoxKind::critical,
                            m_window,
                            text("error_title", QStringLiteral("Errore")),
                            attempt_line(QStringLiteral("Errore durante la nuova richiesta codice"),
                                         QString::fromStdString(outcome.error().message),
                                         attempts.code));
    }
    ask_code(worker);
}

// Can follow an accepted code, so the busy dialog of the code check is closed here if it is still
// up.
void LoginFlow::on_password_required(LoginWorker* worker)
{
    if (!is_current(worker))
        return;
    end_busy();
    ask_password(worker);
}

void LoginFlow::ask_password(const QPointer<LoginWorker>& worker)
{
    if (!is_current(worker))
        return;
    // Works as in ask_code, but on the password counter: failed codes do not reduce the password
    // attempts.
    if (m_window->sign_in_attempts().password >= kMaxAttempts) {
        give_up(text("too_many_password_attempts",
                     QStringLiteral("Troppi tentativi per la password 2FA. L'applicazione verrà chiusa.")));
        return;
    }
    QString password;
    // Repeats until something is typed. Cancelling has a single way out here, leave_prompt, since
    // this dialog offers no change of number.
    while (password.isEmpty()) {
        PasswordDialog dialog(m_window, m_window->translations());
        const bool confirmed = dialog.exec() == QDialog::Accepted;
        if (!is_current(worker))
            return;
        if (!confirmed) {
            leave_prompt();
            return;
        }
        password = dialog.get_password();
        if (password.isEmpty())
            m_prompter.show_box(ui::BoxKind::warning,
                                m_window,
                                text("warning_title", QStringLiteral("Errore")),
                                text("password_missing", QStringLiteral("Password mancante")));
    }
    show_busy(QStringLiteral("Verifica della password con Telegram..."));
    worker->sign_in_with_password(
        password, m_services.bounds.password, this, [this, worker](Result<void> outcome) {
            on_password_result(worker, outcome);
        });
}

void LoginFlow::on_password_result(const QPointer<LoginWorker>& worker, const Result<void>& outcome)
{
    end_busy();
    // Success needs no action here: the worker's own signals carry the login on.
    if (!is_current(worker) || outcome)
        return;
    SignInAttempts& attempts = m_window->sign_in_attempts();
    ++attempts.password;
    m_prompter.show_box(ui::BoxKind::critical,
                        m_window,
                        text("error_title", QStringLiteral("Errore")),
                        attempt_line(QStringLiteral("Errore durante il sign-in con la password 2FA"),
                                     QString::fromStdString(outcome.error().message),
                                     attempts.password));
    ask_password(worker);
}

void LoginFlow::on_connected(LoginWorker* worker)
{
    end_busy();
    // m_pending is empty for a login that set nothing up in a form, for example one started from a
    // saved session; there is then nothing to store.
    if (!is_current(worker) || !m_pending)
        return;
    // Taken out and reset before the job runs, so a second `connected` signal finds nothing and
    // does not store the settings twice.
    const LoginSettings settings = std::move(*m_pending);
    m_pending.reset();
    const std::string phone = worker->phone().toStdString();
    const std::int64_t api_id = worker->api_id();
    const std::string api_hash = worker->api_hash().toStdString();
    const auto save_session = m_services.save_session;
    // By value: past its bound the job finishes alone, after this frame is gone.
    const Result<void> stored = run_off_gui_thread<Result<void>>(
        [changes = settings.changes, phone, api_id, api_hash, save_session]() -> Result<void> {
            // Must come first: the default save_session reads the encryption settings at that
            // moment and so uses the key just stored. If this fails, the macro returns the error
            // and the session row is not rewritten.
            QV_TRY_VOID(storage::settings::save_config(changes));
            // The row the form saved predates a new key: written again, under it.
            return save_session(phone, api_id, api_hash);
        });
    if (stored)
        return;
    // A failed store is logged and shown as a warning; the connected worker is not stopped.
    window_logger()->error("impostazioni del login non salvate: {}", stored.error().message);
    m_prompter.show_box(
        ui::BoxKind::warning,
        m_window,
        text("error_title", QStringLiteral("Errore")),
        text("config_update_fail", QStringLiteral("Impossibile aggiornare la configurazione.")));
}

// Only the recognised kinds restart the login. Anything else is shown as the worker worded it, and
// the flow stays where it is.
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
                            login_error_text(kind, m_services.platform.simulated_telegram));
    // Reached once the box is closed, for credentials, phone number and duplicated key alike; the
    // form comes back with the saved API ID and hash filled in.
    restart_with_prefill();
}

} // namespace qv::shell
