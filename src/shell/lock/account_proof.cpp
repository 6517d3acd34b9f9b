/*
 * Decides whether the person at the dialog owns the account, and builds the password reset and the
 * start of a new account on that answer. The full proof compares the typed phone, API ID and API
 * hash with the saved login row, then signs in to Telegram through a worker with a temporary
 * folder. prove_owner() asks for the password and offers this proof when that prompt is cancelled.
 * create_new_account() moves the database and the sessions aside before it clears the lock's
 * settings. Waits for the worker run in a nested event loop, and a false result stops the chain.
 */
#include "shell/lock/account_proof.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <system_error>

#include <unistd.h>

#include <QEventLoop>
#include <QTimer>

#include "base/atomic_file.h"
#include "base/crypto/fernet.h"
#include "identities/account_session.h"
#include "shell/application_entry.h"
#include "shell/config_values.h"
#include "shell/gui_job.h"
#include "shell/lock/password_lock.h"
#include "shell/login/login_worker.h"
#include "shell/ports.h"
#include "shell/startup_log.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/sessions/telegram_sessions.h"
#include "storage/settings/settings_constants.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"
#include "ui/prompter.h"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;

constexpr auto kProofStopBound = std::chrono::milliseconds(6000);

/// A confirmed, non-blank answer, trimmed; none otherwise.
std::optional<QString> filled(std::optional<QString> answer)
{
    // Cancel and a blank answer both become none, and the callers here then stop without an error
    // box.
    if (!answer)
        return std::nullopt;
    QString text = answer->trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

/// The proof's temporary folder inside the data root (0700) and its worker, both gone on every path.
class ProofSession final
{
public:
    // A failure of either step leaves m_folder empty, which prove_account() checks before it makes
    // a worker. mkdtemp() writes the chosen name over the six X in `pattern` and creates the
    // folder for its owner alone.
    explicit ProofSession(const fs::path& data_root)
    {
        const fs::path parent = data_root / "cache";
        if (ensure_directory(parent, kPrivateDirMode)) {
            std::string pattern = (parent / "password-reset-XXXXXX").string();
            if (::mkdtemp(pattern.data()) != nullptr)
                m_folder = pattern;
        }
    }

    // The order matters: the worker is stopped and waited for before the folder is removed, since
    // it was given that folder to work in. A worker that ended is destroyed afterwards with the
    // members. Removal errors go into `ec` and are dropped, as a destructor must not throw.
    ~ProofSession()
    {
        if (m_worker) {
            m_worker->stop();
            // A thread that will not end is left alive: destroying it would abort the process.
            if (m_worker->is_running() && !m_worker->wait_finished(kProofStopBound))
                static_cast<void>(m_worker.release());
        }
        if (!m_folder.empty()) {
            std::error_code ec;
            fs::remove_all(m_folder, ec);
        }
    }

    ProofSession(const ProofSession&) = delete;
    ProofSession& operator=(const ProofSession&) = delete;

    [[nodiscard]] const fs::path& folder() const { return m_folder; }

    std::unique_ptr<LoginWorker> m_worker;

private:
    fs::path m_folder;
};

// How the code request ended. `connected` means that the worker signed in without needing a code,
// so the code prompt is skipped.
enum class CodeRequest
{
    sent,
    connected,
    failed,
    timed_out,
};

/// Starts the worker and waits, with the event loop running but user input held back, for Telegram's
/// answer to the code request.
CodeRequest start_and_wait_for_code(LoginWorker& worker, std::chrono::milliseconds bound, QString& error)
{
    // `waiting` is both the loop and the receiver of the connections and the timer, so they all
    // end when the function returns and no late signal reaches the local variables.
    QEventLoop waiting;
    std::optional<CodeRequest> outcome;
    const auto finish = [&](CodeRequest value) {
        if (!outcome) {
            outcome = value;
            waiting.quit();
        }
    };
    QObject::connect(&worker, &LoginWorker::code_required, &waiting, [&] { finish(CodeRequest::sent); });
    QObject::connect(&worker, &AccountWorker::connected, &waiting, [&] { finish(CodeRequest::connected); });
    QObject::connect(&worker, &LoginWorker::error, &waiting, [&](const QString& text) {
        error = text;
        finish(CodeRequest::failed);
    });
    QTimer::singleShot(bound, &waiting, [&] { finish(CodeRequest::timed_out); });
    // Started after the connections are in place, so an answer that comes at once is not missed.
    worker.start();
    // The outcome, not the loop's end, decides when to leave: quit() has no effect before exec(),
    // so an answer that is already there must skip exec(), and a loop that ended for another
    // reason is entered again.
    while (!outcome)
        waiting.exec(QEventLoop::ExcludeUserInputEvents);
    return *outcome;
}

/// One sign-in step, waited for with the event loop running but user input held back (the dialog behind
/// keeps painting). The step ends itself at its bound; the extra second only guards a worker that stopped.
Result<void> wait_for_step(std::chrono::milliseconds bound,
                           const std::function<void(QObject*, LoginWorker::StepDone)>& start)
{
    QEventLoop waiting;
    std::optional<Result<void>> outcome;
    const auto finish = [&](Result<void> value) {
        if (!outcome) {
            outcome = std::move(value);
            waiting.quit();
        }
    };
    // With a bound of 30000 ms this guard fires at 31000 ms, which leaves the step a second to
    // report its own timeout. The message names the bound, not the longer time.
    QTimer::singleShot(bound + std::chrono::seconds(1), &waiting, [&] {
        finish(Error(ErrorCode::timeout, "no result within " + std::to_string(bound.count()) + " ms"));
    });
    start(&waiting, finish);
    while (!outcome)
        waiting.exec(QEventLoop::ExcludeUserInputEvents);
    return *outcome;
}

// The need for a two-step password arrives as a failed code step, and the error text is what tells
// it apart from a wrong code; either spelling is accepted.
bool is_password_needed(const std::string& text)
{
    return text.find("SESSION_PASSWORD_NEEDED") != std::string::npos ||
           text.find("SessionPasswordNeededError") != std::string::npos;
}

/// Asks the two-step password and signs in with it; false (after its box) when that fails.
bool sign_in_two_step(LockContext& context, QWidget* parent, LoginWorker& worker)
{
    const std::optional<QString> password = filled(context.prompter().ask_secret(
        parent, QStringLiteral("2FA"), QStringLiteral("Inserisci password 2FA:")));
    if (!password)
        return false;
    const auto bound = context.services().sign_in_bound;
    const Result<void> signed_in = wait_for_step(bound, [&](QObject* receiver, LoginWorker::StepDone done) {
        worker.sign_in_with_password(*password, bound, receiver, std::move(done));
    });
    if (!signed_in) {
        context.error_box(
            parent, QStringLiteral("Errore 2FA: %1").arg(QString::fromStdString(signed_in.error().message)));
        return false;
    }
    return true;
}

// The three saved texts. With encryption on they hold ciphertext until read_saved_credentials()
// has replaced each in place.
struct SavedCredentials
{
    std::string phone;
    std::string api_id;
    std::string api_hash;
};

/// Steps 2 and 3: the saved login row, decrypted with the key the user types when encryption is on.
std::optional<SavedCredentials> read_saved_credentials(LockContext& context, QWidget* parent)
{
    // An error means that the read failed; a value without a row means that it worked but no login
    // is saved. Each case gets its own box. The path is copied into the callback, which runs on
    // another thread.
    const Result<std::optional<storage::sessions::StoredLoginTexts>> row =
        run_off_gui_thread<Result<std::optional<storage::sessions::StoredLoginTexts>>>(
            [db = context.db_path()] {
                return storage::sessions::TelegramSessionStore(db, nullptr).load_stored_row();
            });
    if (!row) {
        context.error_box(
            parent, QStringLiteral("Errore lettura DB: %1").arg(QString::fromStdString(row.error().message)));
        return std::nullopt;
    }
    if (!row.value()) {
        context.error_box(parent, QStringLiteral("Nessun dato sessione."));
        return std::nullopt;
    }
    SavedCredentials saved{row.value()->phone, row.value()->api_id, row.value()->api_hash};
    // With encryption off the row is used as stored, so no key is asked for.
    if (!storage::encryption_settings_now().enabled)
        return saved;
    const std::optional<QString> key = filled(context.prompter().ask_secret(
        parent, QStringLiteral("Chiave decriptazione"), QStringLiteral("Inserisci chiave:")));
    if (!key)
        return std::nullopt;
    // The error texts say what failed, never the key or the values.
    const Result<crypto::Fernet> cipher = crypto::Fernet::from_key(key->toStdString());
    if (!cipher) {
        context.error_box(
            parent,
            QStringLiteral("Errore decriptazione: %1").arg(QString::fromStdString(cipher.error().message)));
        return std::nullopt;
    }
    // Decrypts in place; the first value that fails drops the whole set, so the caller does not
    // get a mix of plain and encrypted texts.
    for (std::string* value : {&saved.phone, &saved.api_id, &saved.api_hash}) {
        Result<std::string> plain = storage::decrypt_value(*value, cipher.value());
        if (!plain) {
            context.error_box(parent,
                              QStringLiteral("Errore decriptazione: %1")
                                  .arg(QString::fromStdString(plain.error().message)));
            return std::nullopt;
        }
        *value = std::move(plain).value();
    }
    return saved;
}

} // namespace

// Goes from the local checks to Telegram: no code is requested until phone, API ID and API hash
// match the saved row. The result is true just when the worker reports a connection, and a
// cancelled prompt ends in false without a box. Once the ProofSession exists, each return also
// stops the worker and removes the folder.
bool prove_account(LockContext& context, QWidget* parent)
{
    ui::Prompter& prompter = context.prompter();
    const std::optional<std::string> phone = prompt_phone(
        prompter,
        parent,
        context.text("dialogs", "reset_password_title", QStringLiteral("Reset Password")),
        context.text("prompts", "reset_phone_prompt", QStringLiteral("Inserisci numero di telefono:")));
    if (!phone)
        return false;
    const std::optional<SavedCredentials> saved = read_saved_credentials(context, parent);
    if (!saved)
        return false;
    // Both numbers pass through the same normalisation, so the comparison does not depend on how
    // either was written down.
    if (normalize_phone(*phone) != normalize_phone(saved->phone)) {
        context.error_box(parent, QStringLiteral("Numero non corrispondente."));
        return false;
    }
    const std::optional<QString> api_id =
        filled(prompter.ask_text(parent, QStringLiteral("API ID"), QStringLiteral("Inserisci API ID:")));
    if (!api_id)
        return false;
    const std::optional<QString> api_hash =
        filled(prompter.ask_text(parent, QStringLiteral("API HASH"), QStringLiteral("Inserisci API HASH:")));
    if (!api_hash)
        return false;
    bool id_is_number = false;
    const qlonglong id_value = api_id->toLongLong(&id_is_number);
    // The typed ID is compared as text and must also be a number, since the worker takes it as
    // one. With 12345 saved, 012345 gives the same number but is refused. The box does not say
    // which of the two values differed.
    if (*api_id != QString::fromStdString(saved->api_id).trimmed() ||
        *api_hash != QString::fromStdString(saved->api_hash).trimmed() || !id_is_number) {
        context.error_box(parent, QStringLiteral("Credenziali non corrispondenti."));
        return false;
    }
    // Checked before a folder is made: without a worker factory no code can be requested.
    if (!context.services().make_proof_worker) {
        context.error_box(parent,
                          QStringLiteral("Errore invio Telegram: %1")
                              .arg(QString::fromStdString(module_unavailable("login"))));
        return false;
    }

    ProofSession session(context.data_root());
    if (session.folder().empty()) {
        context.error_box(parent, QStringLiteral("Errore invio Telegram: cartella temporanea non creata"));
        return false;
    }
    session.m_worker = context.services().make_proof_worker(
        id_value, *api_hash, QString::fromStdString(normalize_phone(*phone)), session.folder());
    LoginWorker& worker = *session.m_worker;
    QString request_error;
    switch (start_and_wait_for_code(worker, context.services().code_request_bound, request_error)) {
    case CodeRequest::failed:
        context.error_box(parent, QStringLiteral("Errore invio Telegram: %1").arg(request_error));
        return false;
    case CodeRequest::timed_out:
        context.error_box(parent, QStringLiteral("Errore invio Telegram: Timeout."));
        return false;
    case CodeRequest::sent:
    case CodeRequest::connected:
        break;
    }
    const auto bound = context.services().sign_in_bound;
    if (!worker.is_connected()) {
        const std::optional<QString> code =
            filled(prompter.ask_text(parent, QStringLiteral("Codice"), QStringLiteral("Inserisci codice:")));
        if (!code)
            return false;
        const Result<void> signed_in =
            wait_for_step(bound, [&](QObject* receiver, LoginWorker::StepDone done) {
                worker.sign_in_with_code(*code, bound, receiver, std::move(done));
            });
        if (!signed_in) {
            // Not the end of the proof: the account has a two-step password, which is asked next.
            // Other errors stop here, a timeout with its own short text.
            if (is_password_needed(signed_in.error().message)) {
                if (!sign_in_two_step(context, parent, worker))
                    return false;
            } else if (signed_in.error().code == ErrorCode::timeout) {
                context.error_box(parent, QStringLiteral("Timeout."));
                return false;
            } else {
                context.error_box(parent,
                                  QStringLiteral("Errore login: %1")
                                      .arg(QString::fromStdString(signed_in.error().message)));
                return false;
            }
        }
    }
    // Covers a code step that ended without an error but left the worker unconnected.
    if (!worker.is_connected() && !sign_in_two_step(context, parent, worker))
        return false;
    // A step that reports success is not enough: the connection itself is the proof.
    if (!worker.is_connected()) {
        context.error_box(parent, QStringLiteral("Autenticazione non completata."));
        return false;
    }
    // The proof's authorisation is of no further use: it is ended at Telegram, not kept.
    if (auto logged_out = wait_for_step(bound,
                                        [&](QObject* receiver, LoginWorker::StepDone done) {
                                            worker.log_out(bound, receiver, std::move(done));
                                        });
        !logged_out)
        window_logger()->warn("sessione temporanea del reset non chiusa: {}", logged_out.error().message);
    // Reached also when the log-out failed: that is just logged, as the sign-in has already proved
    // the account.
    return true;
}

// Writes nothing until the account is proved and both entries agree, so each early return leaves
// the old password in force.
bool reset_password(LockContext& context, QWidget* parent)
{
    if (!prove_account(context, parent))
        return false;
    ui::Prompter& prompter = context.prompter();
    // filled() trims the new password before it is hashed, and prove_owner() trims what is typed
    // before it checks it. The two must stay alike, or a password entered with blanks around it
    // would no longer match.
    const std::optional<QString> password = filled(prompter.ask_secret(
        parent, QStringLiteral("Nuova password"), QStringLiteral("Inserisci nuova password:")));
    if (!password)
        return false;
    const std::optional<QString> confirm = filled(prompter.ask_secret(
        parent, QStringLiteral("Conferma password"), QStringLiteral("Conferma nuova password:")));
    if (!confirm)
        return false;
    if (*password != *confirm) {
        context.error_box(parent, QStringLiteral("Password non corrispondono."));
        return false;
    }
    auto verifier = storage::hash_password(password->toStdString());
    // A failed hash skips the save, and both failures share one box. The config receives the
    // verifier, not the password.
    if (!verifier || !save_config_off_gui({{"PASSWORD_HASH", verifier.value()}})) {
        context.error_box(parent, QStringLiteral("Impossibile aggiornare config."));
        return false;
    }
    prompter.show_box(
        ui::BoxKind::information, parent, QStringLiteral("Successo"), QStringLiteral("Password aggiornata."));
    return true;
}

// Asks for the password first and keeps the account proof for a forgotten one. With no verifier
// stored there is no password to ask for, and the answer is true at once.
bool prove_owner(LockContext& context, QWidget* parent)
{
    const std::string stored = config_text(storage::settings::get_config(), "PASSWORD_HASH");
    if (stored.empty())
        return true;
    ui::Prompter& prompter = context.prompter();
    // filled() is left out because cancel and blank must differ here: cancel offers the account
    // proof, while a blank entry counts as a wrong password.
    const std::optional<QString> entered =
        prompter.ask_secret(parent, QStringLiteral("Password"), QStringLiteral("Inserisci password:"));
    if (!entered) {
        if (!prompter.ask_yes_no(parent,
                                 QStringLiteral("Password dimenticata"),
                                 QStringLiteral("Senza la password puoi dimostrare di essere il titolare "
                                                "dell'account Telegram con un nuovo codice.\n\nProcedere?"),
                                 false))
            return false;
        return prove_account(context, parent);
    }
    if (entered->trimmed().isEmpty() || !verify_and_upgrade(entered->trimmed(), stored)) {
        context.error_box(parent, QStringLiteral("Password errata."));
        return false;
    }
    return true;
}

// --- new account -----------------------------------------------------------------------------------------

std::vector<fs::path> account_session_file_list()
{
    // The folders are read in their given order, which settles duplicate names. A folder that
    // cannot be opened adds nothing, and an error while listing ends just that folder; the files
    // found so far are kept.
    std::vector<fs::path> files;
    std::vector<std::string> names;
    for (const fs::path& folder : identities::account_session_folders()) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& file = it->path();
            const std::string name = file.filename().string();
            if (file.extension() != storage::sessions::kSessionFileSuffix || !it->is_regular_file(ec))
                continue;
            // The same name in two folders: the first is the one the login reads.
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
                files.push_back(file);
            }
        }
    }
    return files;
}

// The session files are gathered at the moment of the move, so that database and sessions go
// together under the backups folder. The returned path is the one create_new_account() shows the
// user as the place of the old account.
Result<fs::path> move_account_aside(const fs::path& db, const fs::path& data_root)
{
    return storage::sqlite::move_set_aside(db,
                                           account_session_file_list(),
                                           data_root / "backups",
                                           "new-account",
                                           std::chrono::system_clock::now());
}

Result<void> export_database(const fs::path& db, const fs::path& target)
{
    std::error_code ec;
    // equivalent() compares the files behind the paths, so a symbolic link or another spelling of
    // the live database's path is caught too. A target that does not exist yet gives false, and
    // the export goes on.
    if (fs::equivalent(db, target, ec))
        return Error(ErrorCode::invalid_argument, "la copia non puo' sostituire il database stesso");
    QV_TRY_VOID(storage::sqlite::backup_file(db, target));
    // The copy takes over the database's modification time. Failing to read or set it does not
    // fail the export, whose data is already written.
    const auto stamp = fs::last_write_time(db, ec);
    if (!ec)
        fs::last_write_time(target, stamp, ec);
    return ok_result();
}

// The order is proof, consent, optional export, move, settings. Each refusal or failure up to the
// move returns before the settings are touched, so the old account keeps its password and key.
bool create_new_account(LockContext& context, QWidget* parent)
{
    if (!prove_owner(context, parent))
        return false;
    ui::Prompter& prompter = context.prompter();
    const fs::path db = context.db_path();
    std::error_code ec;
    // Without a database there is nothing to warn about, export or move, and the settings are
    // cleared straight away.
    if (fs::exists(db, ec)) {
        const fs::path backups = context.data_root() / "backups";
        if (!prompter.ask_ok_cancel(
                ui::BoxKind::warning,
                parent,
                QStringLiteral("Attenzione"),
                QStringLiteral("Verrà creato un nuovo account.\n\nL'indice attuale e le "
                               "sessioni Telegram non vengono cancellati: saranno spostati "
                               "in una cartella new-account-<data> dentro %1.")
                    .arg(QString::fromStdString(backups.string())),
                QStringLiteral("OK"),
                QStringLiteral("Cancel")))
            return false;
        if (prompter.ask_yes_no(
                parent, QStringLiteral("Esporta DB"), QStringLiteral("Vuoi esportare il DB?"), false)) {
            const fs::path proposed = db.parent_path() / "backup_database.db";
            const std::optional<QString> target =
                prompter.ask_save_file(parent,
                                       QStringLiteral("Salva backup"),
                                       QString::fromStdString(proposed.string()),
                                       QStringLiteral("Database Files (*.db);;All Files (*)"));
            // Cancelling the file choice stops the whole operation, not just the export: the user
            // asked for a copy and has none yet.
            if (!target) {
                prompter.show_box(ui::BoxKind::information,
                                  parent,
                                  QStringLiteral("Info"),
                                  QStringLiteral("Operazione annullata."));
                return false;
            }
            const fs::path target_path = target->toStdString();
            const Result<void> exported = run_off_gui_thread<Result<void>>(
                [db, target_path] { return export_database(db, target_path); });
            if (!exported) {
                context.error_box(parent,
                                  QStringLiteral("Errore backup: %1")
                                      .arg(QString::fromStdString(exported.error().message)));
                return false;
            }
            prompter.show_box(ui::BoxKind::information,
                              parent,
                              QStringLiteral("Successo"),
                              QStringLiteral("Backup salvato: %1").arg(*target));
        }
        // Moved as one set, never deleted: the old account stays whole beside the new one.
        const fs::path root = context.data_root();
        const Result<fs::path> moved =
            run_off_gui_thread<Result<fs::path>>([db, root] { return move_account_aside(db, root); });
        if (!moved) {
            context.error_box(parent,
                              QStringLiteral("Errore spostamento DB: %1")
                                  .arg(QString::fromStdString(moved.error().message)));
            return false;
        }
        prompter.show_box(ui::BoxKind::information,
                          parent,
                          QStringLiteral("Nuovo account"),
                          QStringLiteral("L'indice e le sessioni del vecchio account sono in:\n%1")
                              .arg(QString::fromStdString(moved.value().string())));
    }
    // The lock comes back with the password the new account's first login sets: until then there is none,
    // and a lock without one would only stand in the way.
    const nlohmann::json cleared = {
        {"ENCRYPTION_KEY_ENC", ""}, {"PASSWORD_HASH", ""}, {"ENABLE_PASS", false}};
    if (!save_config_off_gui(cleared)) {
        context.error_box(parent, QStringLiteral("Impossibile salvare config."));
        return false;
    }
    // Brings the settings constants into line with the pairs just saved. A failure here is logged
    // and the result stays true, because the config already holds the new values.
    try {
        auto& constants = storage::settings::settings_constants();
        for (const auto& [name, value] : cleared.items())
            constants.set(name, value);
    } catch (const std::exception& e) {
        window_logger()->debug("costanti delle impostazioni non aggiornate: {}", e.what());
    }
    return true;
}

} // namespace qv::shell
