// qvctl account ...: the user account's login (code, then any two-step password, on standard input), the
// move to another number and its recovery, and the connected account client the bot channel commands work
// through.

#include <atomic>
#include <iostream>
#include <limits>

#include "backup/restore/restore.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/text/unicode.h"
#include "base/worker_pool.h"
#include "identities/account_login.h"
#include "identities/account_session.h"
#include "identities/account_switch.h"
#include "identities/phone_number.h"
#include "mtproto/errors.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/data_root.h"
#include "storage/index/index_db.h"
#include "storage/sessions/telegram_sessions.h"

namespace qv::qvctl {

namespace {

// Bounds each submitted step, not the whole login. The prompts are read between steps on the
// calling thread, so the time a person takes to type is not counted.
constexpr auto kLoginStepTimeout = std::chrono::minutes(3);

/// One line of standard input without its line end; none at the end of input.
std::optional<std::string> read_line()
{
    std::string line;
    // getline fails only when it could read nothing at all. A last line without a newline is still
    // returned, and a blank line comes back as an empty string, which is why callers test for both
    // none and empty.
    if (!std::getline(std::cin, line))
        return std::nullopt;
    // getline has already dropped the newline, so in practice this removes the carriage return of
    // CRLF input: "12345\r" becomes "12345".
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

/// What the login reported, from the loop's thread.
struct LoginState
{
    // Set by the event callbacks on the loop's thread and read by the command's thread, hence
    // atomic. They are only ever raised, never cleared, so a raised password_required stays true
    // after the password is accepted; tests therefore look at connected first.
    std::atomic<bool> connected{false}, code_required{false}, password_required{false};
    std::mutex mutex;
    std::string error;

    // Returns a copy made under the lock, because the loop's thread may replace the string while
    // the caller is still using it. Empty means that no error was reported.
    [[nodiscard]] std::string failure()
    {
        std::lock_guard lock(mutex);
        return error;
    }
};

// Blocks the calling thread until the step ends on the loop, then looks for failure in two places:
// the result of the submission, and the error event. A step can finish normally and still have
// reported an error through the event, so the second check is needed too.
void run_step(qv::Loop& loop, mtproto::Task<void> step, LoginState& state, const char* what)
{
    const auto done = loop.submit(std::move(step), kLoginStepTimeout);
    if (!done.ok())
        throw Failure(std::string("account login: ") + what + ": " + done.error().message);
    if (const auto error = state.failure(); !error.empty())
        throw Failure("account login: " + error);
}

int login(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "api-id", "api-hash"});
    ctx.max_words(2);
    const std::string phone = identities::normalize_phone(ctx.cl.required("phone"));
    // An empty result from the normaliser is how an unusable number shows up.
    if (phone.empty())
        throw UsageError("--phone must be a phone number");
    const auto api_id = parse_int_text(ctx.cl.required("api-id"));
    // The upper limit protects the cast to int further down: 2147483647 is accepted, 2147483648 is
    // refused here instead of being narrowed to another id.
    if (!api_id || *api_id < 1 || *api_id > std::numeric_limits<int>::max())
        throw UsageError("--api-id must be a whole number from 1");
    const std::string api_hash = ctx.cl.required("api-hash");

    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure("account login: " + factory.error().message);
    // The callbacks hold this by reference, so it is declared before the loop and the account:
    // locals are destroyed in reverse order and the state outlives both.
    LoginState state;
    identities::LoginEvents events;
    events.connected = [&state] {
        state.connected = true;
    };
    events.code_required = [&state] {
        state.code_required = true;
    };
    events.password_required = [&state] {
        state.password_required = true;
    };
    events.error = [&state](const std::string& text) {
        std::lock_guard lock(state.mutex);
        state.error = text;
    };
    identities::LoginSetup setup;
    setup.api_id = static_cast<int>(*api_id);
    setup.api_hash = api_hash;
    setup.phone = phone;
    setup.files = identities::account_session_files();
    setup.index_db = storage::index::get_db_name();

    // Declared before the account, which works on this loop's executor, so the account is
    // destroyed first.
    qv::Loop loop("qvctl-login");
    loop.start();
    auto pool = std::make_shared<qv::WorkerPool>(2);
    identities::AccountLogin account(*factory, loop.executor(), std::move(setup), std::move(events), pool);
    run_step(loop, account.main(), state, "connection");
    // The events raised so far choose the next prompt. If the first step already connected,
    // nothing is read from standard input. Otherwise the code is the first line read and the
    // password the next one, an order that piped input must follow.
    if (!state.connected && state.code_required) {
        std::cerr << "Codice di accesso richiesto: " << account.code_delivery().hint << std::endl;
        const auto code = read_line();
        if (!code || code->empty())
            throw Failure("account login: no code on standard input");
        run_step(loop, account.sign_in_with_code(*code), state, "code");
    }
    // Tested again after the code step, since that step may raise password_required instead of
    // connected. It also covers a first step that asked for the password directly.
    if (!state.connected && state.password_required) {
        std::cerr << "Password di verifica in due passaggi richiesta" << std::endl;
        const auto password = read_line();
        if (!password || password->empty())
            throw Failure("account login: no two-step password on standard input");
        run_step(loop, account.sign_in_with_password(*password), state, "password");
    }
    // Catches the remaining case: no step failed and no error was reported, yet the connected
    // event never came.
    if (!state.connected)
        throw Failure("account login: the account did not sign in");
    // The saved login the rest of the product starts from: the credentials row beside the session file,
    // in the index database, which is made (or brought up to date) first, as at the application's start.
    auto saved = storage::index::create_tables(storage::index::get_db_name());
    // Credentials are written only if the tables are ready. The result is kept, not thrown, until
    // the client has been shut down and the loop stopped, so a failed save does not skip the
    // closing steps.
    if (saved.ok())
        saved = storage::sessions::TelegramSessionStore::current().save_session(phone, *api_id, api_hash);
    (void)loop.submit(account.shutdown(), std::chrono::seconds(10));
    // Stopped only after the shutdown step, which needs a running loop to execute. The result of
    // that step is ignored: at this point the sign-in itself has already succeeded.
    loop.stop();
    if (!saved.ok())
        throw Failure("account login: credentials not saved: " + saved.error().message);
    const auto me = account.user_info();
    // The user details may be missing even after a successful login. The id is then 0 and the
    // username empty; a known username gets a leading "@".
    const nlohmann::json out{{"phone", phone},
                             {"id", me ? me->id : 0},
                             {"username", me && !me->username.empty() ? "@" + me->username : ""}};
    return ctx.print(out, phone + " connesso");
}

constexpr int kMaxSwitchCodeFailures = 3;

/// The login of a switch on standard input: up to three wrong codes (an expired code asks Telegram for a
/// new one and does not count), then one two-step password.
void switch_login(qv::Loop& loop, identities::AccountLogin& account, LoginState& state)
{
    // Unlike run_step, this hands the result back instead of throwing, because the code loop has
    // to tell an expired code and a wrong code apart from a fatal failure.
    const auto submit = [&loop](mtproto::Task<void> step) {
        return loop.submit(std::move(step), kLoginStepTimeout);
    };
    if (const auto first = submit(account.main()); !first.ok())
        throw Failure("account switch: connection: " + first.error().message);
    if (const auto error = state.failure(); !error.empty())
        throw Failure("account switch: " + error);
    int failures = 0;
    // Leaves when the account is connected, when a password is needed, or through the break after
    // an accepted code. code_required is never lowered, so a refused code leads to another prompt.
    while (!state.connected && !state.password_required && state.code_required) {
        std::cerr << "Codice di accesso richiesto: " << account.code_delivery().hint << std::endl;
        const auto code = read_line();
        if (!code || code->empty())
            throw Failure("account switch: Codice non inserito. Cambio numero annullato.");
        const auto signed_in = submit(account.sign_in_with_code(*code));
        // An error from the event is fatal and is tested before the step's own result, so it ends
        // the switch without counting as a wrong code.
        if (const auto error = state.failure(); !error.empty())
            throw Failure("account switch: " + error);
        // An accepted code does not yet mean a finished login: the account may still want the
        // password, which the checks after the loop settle.
        if (signed_in.ok())
            break;
        // Refers into signed_in, so it is valid only within this pass of the loop.
        const std::string& message = signed_in.error().message;
        // Expiry is recognised from the text of the error. It has to be tested before the counter
        // below, or an expired code would use up one of the attempts.
        if (identities::is_expired_code_error(message)) {
            std::cerr << "Codice scaduto: richiedo un nuovo codice a Telegram." << std::endl;
            const auto renewed = submit(account.request_new_code(false));
            if (const auto error = state.failure(); !renewed.ok() || !error.empty())
                throw Failure("account switch: Errore nuova richiesta codice: " +
                              (error.empty() ? renewed.error().message : error));
            // Goes back to the prompt with the counter unchanged, and the delivery hint is read
            // afresh for the new code.
            continue;
        }
        // The first two wrong codes print "Tentativo 1 di 3" and "Tentativo 2 di 3" and prompt
        // again; the third raises the counter to 3 and ends the switch with Telegram's message.
        if (++failures >= kMaxSwitchCodeFailures)
            throw Failure("account switch: Errore verifica codice: " + message);
        std::cerr << "Codice non valido. Riprova con l'ultimo codice ricevuto.\nTentativo " << failures
                  << " di " << kMaxSwitchCodeFailures << std::endl;
    }
    // There is a single attempt: a refused password throws, with no loop as for the code.
    if (!state.connected && state.password_required) {
        std::cerr << "Password di verifica in due passaggi richiesta" << std::endl;
        const auto password = read_line();
        if (!password || password->empty())
            throw Failure("account switch: Password 2FA non inserita. Cambio numero annullato.");
        const auto signed_in = submit(account.sign_in_with_password(*password));
        if (!signed_in.ok())
            throw Failure("account switch: Errore verifica 2FA: " + signed_in.error().message);
    }
    // The password step was judged only by its result above, so an error that arrived through the
    // event is picked up here, before the connected flag is tested.
    if (const auto error = state.failure(); !error.empty())
        throw Failure("account switch: " + error);
    if (!state.connected)
        throw Failure("account switch: the account did not sign in");
}

int switch_account(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "api-id", "api-hash", "mode", "yes"});
    ctx.max_words(2);
    // All arguments are checked before anything on disk is read or changed, so a mistyped option
    // leaves no backup folder and no removed session behind.
    const std::string phone = identities::normalize_switch_phone(ctx.cl.required("phone"));
    if (!identities::switch_phone_valid(phone))
        throw UsageError("--phone must be the new number with its international prefix, +39...");
    const auto api_id = identities::parse_switch_api_id(ctx.cl.required("api-id"));
    if (!api_id || *api_id < 1)
        throw UsageError("--api-id must be a whole number from 1");
    // Trimmed before the empty test, so a value made only of blanks is refused as well.
    const std::string api_hash(text::trim_unicode(ctx.cl.required("api-hash")));
    if (api_hash.empty())
        throw UsageError("--api-hash must not be empty");
    const auto mode = identities::parse_switch_mode(ctx.cl.required("mode"));
    if (!mode)
        throw UsageError("--mode must be keep or reset");
    // Only reset needs the confirmation; with keep, --yes is accepted and has no effect.
    if (*mode == identities::SwitchMode::reset && !ctx.cl.flag("yes"))
        throw UsageError("--mode reset archives every database: confirm it with --yes");

    const std::filesystem::path root = storage::data_root();
    std::error_code ec;
    // The journal is left by a reset switch that has not been applied yet. Stopping here keeps a
    // second switch from starting on top of it, before any backup, session removal or login.
    if (std::filesystem::exists(identities::switch_journal_path(root), ec))
        throw Failure("account switch: a switch is waiting to be applied: run qvctl account recover");
    const identities::SwitchLayout layout = identities::current_switch_layout(root);
    const auto current = storage::sessions::TelegramSessionStore::current().read_session();
    if (!current.ok())
        throw Failure("account switch: cannot read the saved login: " + current.error().message);
    // Having no saved login is not an error: the current number is then empty and the switch goes
    // on.
    const std::string current_phone = current.value() ? current.value()->phone : std::string();

    // Nothing is touched before the backup is made and checked.
    const auto backup =
        identities::create_switch_backup(layout, current_phone, phone, std::chrono::system_clock::now());
    // The session files are removed only after this check, so a failed backup ends the command
    // with them still in place.
    if (!backup.ok())
        throw Failure("account switch: Backup non riuscito, procedura interrotta: " + backup.error().message);
    std::cerr << "Backup creato: " << backup.value().folder.string() << std::endl;
    // Old session files of the new number are removed so that the login has to ask for a code.
    // Failing to remove them gives only a warning, and the login is still tried.
    if (const auto removed = identities::remove_session_files(layout, phone); !removed.ok())
        std::cerr << "Avviso: non riesco a pulire la sessione del nuovo numero: " << removed.error().message
                  << std::endl;
    else if (removed.value() > 0)
        std::cerr << "Sessione locale del nuovo numero rimossa per forzare il codice: " << removed.value()
                  << " file." << std::endl;

    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure("account switch: " + factory.error().message);
    // Same arrangement as in login: declared before the loop and the account because the callbacks
    // refer to it from the loop's thread.
    LoginState state;
    identities::LoginEvents events;
    events.connected = [&state] {
        state.connected = true;
    };
    events.code_required = [&state] {
        state.code_required = true;
    };
    events.password_required = [&state] {
        state.password_required = true;
    };
    events.error = [&state](const std::string& text) {
        std::lock_guard lock(state.mutex);
        state.error = text;
    };
    identities::LoginSetup setup;
    setup.api_id = static_cast<int>(*api_id);
    setup.api_hash = api_hash;
    setup.phone = phone;
    setup.files = identities::account_session_files();
    // Takes the main database from the layout, the same one that the backup and the later row
    // replacement use, so all three steps work on one file.
    setup.index_db = layout.main_db;
    setup.account_switch = true;

    qv::Loop loop("qvctl-switch");
    loop.start();
    auto pool = std::make_shared<qv::WorkerPool>(2);
    identities::AccountLogin account(*factory, loop.executor(), std::move(setup), std::move(events), pool);
    // Used on both ways out. The shutdown step must run before the loop stops, and its result is
    // dropped so that it cannot hide the outcome of the login.
    const auto close = [&] {
        (void)loop.submit(account.shutdown(), std::chrono::seconds(10));
        loop.stop();
    };
    // A failed or cancelled login must close the client too; the original exception is then
    // rethrown unchanged, so its message reaches the user.
    try {
        switch_login(loop, account, state);
    } catch (...) {
        close();
        throw;
    }
    close();

    const auto row = storage::sessions::TelegramSessionStore::current().sealed_row(phone, *api_id, api_hash);
    // The new number is signed in from here on. Failures are therefore collected in one result and
    // reported as a login that worked with a local update that did not.
    Result<void> applied = row.ok() ? Result<void>(ok_result()) : Result<void>(row.error());
    // keep replaces the saved login in the main database at once. reset changes no database here:
    // it writes a journal with the backup folder, the database list and the new row, which is
    // applied at the next start or by qvctl account recover.
    if (applied.ok() && *mode == identities::SwitchMode::keep)
        applied = identities::replace_saved_login(layout.main_db, row.value());
    else if (applied.ok())
        applied = identities::write_switch_journal(
            root,
            identities::SwitchJournal{backup.value().folder, layout.main_db, layout.databases, row.value()});
    if (!applied.ok())
        throw Failure("account switch: Login riuscito ma aggiornamento locale fallito: " +
                      applied.error().message);
    // True only for reset, telling scripts that a further step is still due before the new login
    // is in use.
    const bool pending = *mode == identities::SwitchMode::reset;
    const nlohmann::json out{{"phone", phone},
                             {"mode", std::string(identities::mode_name(*mode))},
                             {"backup", backup.value().folder.string()},
                             {"copied", backup.value().copied.size()},
                             {"pending", pending}};
    return ctx.print(out,
                     phone + " collegato; backup " + backup.value().folder.string() +
                         (pending ? "; reset al prossimo avvio (o qvctl account recover)" : ""));
}

int recover(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(2);
    const std::filesystem::path root = storage::data_root();
    // A local, so the lock is held until the command returns and covers the whole application of
    // the journal.
    backup::RootLock lock;
    const auto got = lock.try_acquire(root);
    if (!got.ok())
        throw Failure("account recover: " + got.error().message);
    // Not getting the lock has two forms: an error while trying, handled above, and a false value,
    // meaning that another holder has it.
    if (!got.value())
        throw Failure("account recover: Quiverly is using " + root.string() + ": close it first");
    const auto applied = identities::apply_pending_switch(root);
    if (!applied.ok())
        throw Failure("account recover: " + applied.error().message);
    // No pending switch counts as success, so the command can be run again after it has done its
    // work. The "applied" key appears only when something was really applied.
    if (!applied.value())
        return ctx.print(nlohmann::json{{"pending", false}}, "nessun cambio numero in sospeso");
    const auto& done = *applied.value();
    return ctx.print(nlohmann::json{{"pending", false},
                                    {"applied", true},
                                    {"archived", done.archived},
                                    {"backup", done.backup_folder.string()}},
                     "cambio numero applicato: " + std::to_string(done.archived) + " file archiviati");
}

} // namespace

// A usable login needs two parts that are stored separately: the credentials row in the index
// database and the session file for the same number. Either one missing throws, with a hint to log
// in again.
SavedAccount saved_account(const std::string& phone_text)
{
    const std::string phone = identities::normalize_phone(phone_text);
    if (phone.empty())
        throw UsageError("--phone must be a phone number");
    const auto read = storage::sessions::TelegramSessionStore::current().read_session();
    if (!read.ok())
        throw Failure("cannot read the saved login: " + read.error().message);
    const auto& saved = read.value();
    // Both sides are normalised before comparing, so a number saved with different spacing or
    // punctuation can still match. A saved login for another number is treated like none at all.
    if (!saved || identities::normalize_phone(saved->phone) != phone)
        throw Failure("no saved login for this phone number: run qvctl account login first");
    auto files = identities::account_session_files();
    const auto session = files.load_session_from_file(phone);
    if (!session || session->empty())
        throw Failure("no session file for this phone number: run qvctl account login first");
    return {*session, identities::account_client_options(static_cast<int>(saved->api_id), saved->api_hash)};
}

// Builds the client on the given loop and waits for it to connect, so the loop must be running and
// the call must not come from the loop's own thread, which would wait for itself. It returns only
// a client that Telegram still accepts; the other outcomes throw.
std::shared_ptr<mtproto::Client>
open_account_client(qv::Loop& loop, mtproto::ClientFactory& factory, const std::string& phone_text)
{
    const SavedAccount account = saved_account(phone_text);
    auto client = factory.user_client(loop.executor(), account.session, account.options);
    // The client is a parameter, not a capture: a coroutine copies its parameters into its own
    // frame, while captures stay in the lambda object, which the coroutine could outlive.
    auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<bool> {
        co_await c->connect();
        co_return co_await c->is_authorized();
    };
    const auto authorised = loop.submit(connect(client), std::chrono::minutes(1));
    if (!authorised.ok())
        throw Failure("the account did not connect: " + authorised.error().message);
    // Connecting can succeed with a session that was revoked since, so the authorisation is asked
    // for separately and has its own message.
    if (!*authorised)
        throw Failure("the saved session is no longer authorised: run qvctl account login again");
    return client;
}

int run_account(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "account command (login, switch, recover)");
    if (command == "login")
        return login(ctx);
    if (command == "switch")
        return switch_account(ctx);
    if (command == "recover")
        return recover(ctx);
    throw UsageError("unknown account command (login, switch, recover)");
}

} // namespace qv::qvctl
