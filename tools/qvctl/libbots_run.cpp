// libbots run, check-admin, autostart: the library bots' runtime as the application runs it, the repair of
// a bot's admin rights through the stored account, and the autostart flag.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/stop_token.h"
#include "base/text/ascii.h"
#include "base/worker_pool.h"
#include "bot/library_bots/admin_rights.h"
#include "bot/library_bots/autostart.h"
#include "bot/library_bots/runtime.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "rename_options.h"
#include "stdin_lines.h"
#include "stop_on_signal.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/data_root.h"
#include "storage/sessions/telegram_sessions.h"

namespace qv::qvctl {

namespace {

namespace lb = bot::library_bots;
using json = nlohmann::ordered_json;

int run(const Context& ctx, const storage::media::MediaDb& media)
{
    ctx.cl.allow_only({"media-db"});
    ctx.max_words(2);
    // Made before any worker pool exists, so a failure here can throw without threads to shut
    // down.
    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure("libbots run: " + factory.error().message);
    checked(storage::bot::create_tables(), "bot database");
    qv::WorkerPool pool(6);
    qv::WorkerPoolRunner runner(pool);
    // The bot runtime gets this bounded runner for its database work, and the scheduler gets the
    // plain one. Both feed the same pool of six, so the limit of 4 keeps the runtime's share below
    // the whole.
    qv::BoundedRunner db(runner, 4);
    // Declared before the runtime, which receives only a raw pointer to it. The runtime is reset
    // first on both normal exits, so that pointer stays valid for as long as it is held.
    std::unique_ptr<identities::scheduler::AsyncBotRuntime> scheduler;
    {
        identities::scheduler::BotRuntimeManager manager{storage::bot_access::BotAccessDb()};
        // A scheduler is optional: if its database cannot be prepared, the pointer stays null and
        // the bots are started without one.
        if (manager.init_runtime_db().ok())
            scheduler = std::make_unique<identities::scheduler::AsyncBotRuntime>(std::move(manager), runner);
    }
    // The command loop and the runtime's events both write through say, possibly from different
    // threads. The lock keeps each JSON object on a line of its own, and the flush lets a reading
    // process see it at once.
    std::mutex out_mutex;
    auto say = [&](const json& line) {
        std::lock_guard lock(out_mutex);
        ctx.out << line.dump() << std::endl;
    };
    lb::LibraryBotRuntimeDeps deps;
    deps.telegram = *factory;
    deps.clock = &qv::system_clock();
    deps.db = &db;
    deps.scheduler = scheduler.get();
    deps.data_root = std::filesystem::absolute(storage::data_root());
    deps.media = media;
    deps.on_event = say;
    auto runtime = std::make_unique<lb::LibraryBotRuntime>(std::move(deps));
    const bool started = runtime->start_library_bots();
    // A failed start has the same teardown order as a normal end, pool before runtime, but returns
    // 1. It is reported as a JSON line, so a reader of the output needs no second format.
    if (!started) {
        say(json{{"state", "stopped"}, {"error", "Bot Librerie non avviati."}});
        pool.stop();
        runtime.reset();
        return 1;
    }
    qv::StopSource stop;
    const StopOnSignal signals(stop);
    StdinLines input;
    // Three things end the loop: a stop request from the signal guard, a runtime that is no longer
    // running, and the word stop. All of them go through the shutdown below and exit with 0.
    while (!stop.token().stop_requested()) {
        if (!runtime->is_library_bots_running())
            break;
        // The wait is short so that the two checks above are repeated even when nobody types; a
        // longer one would delay the reaction to a signal.
        const auto line = input.next(std::chrono::milliseconds(100));
        if (!line)
            continue;
        const std::string text(qv::text::trim_ascii(*line));
        if (text == "stop")
            break;
        if (text == "status") {
            json bots = json::array();
            for (const auto& record : runtime->runtime_status())
                bots.push_back(record);
            say(json{{"command", "status"},
                     {"running", runtime->is_library_bots_running()},
                     {"generation", runtime->generation()},
                     {"bots", bots}});
            continue;
        }
        // The line is already trimmed, so a bare "send" has no space after it, fails this test and
        // gets the general list of commands instead of the usage of send.
        if (text.starts_with("send ")) {
            std::vector<std::string> words;
            std::string word;
            for (const char c : text.substr(5)) {
                if (c == ' ') {
                    // Runs of spaces make no empty words: "send k  5 9" yields k, 5 and 9. The
                    // clear after the move matters, since a moved-from string has no specified
                    // content.
                    if (!word.empty())
                        words.push_back(std::move(word));
                    word.clear();
                } else {
                    word.push_back(c);
                }
            }
            // The last word has no space after it, so the loop leaves it pending and it is added
            // here.
            if (!word.empty())
                words.push_back(word);
            // Numbers are parsed only when there are exactly three words. Both values being set
            // therefore also proves that words[0] exists when the item is sent.
            const auto user = words.size() == 3 ? qv::parse_int_text(words[1]) : std::nullopt;
            const auto item = words.size() == 3 ? qv::parse_int_text(words[2]) : std::nullopt;
            if (!user || !item) {
                say(json{{"command", "send"}, {"ok", false}, {"message", "uso: send BOT_KEY USER ITEM"}});
                continue;
            }
            // The delivery blocks this thread, never the runtime's loop.
            const auto sent = runtime->send_item_safe(words[0], *user, *item);
            say(json{{"command", "send"}, {"ok", sent.ok}, {"message", sent.message}});
            continue;
        }
        // Anything else, an empty line included, gets an answer and the session goes on.
        say(json{{"command", text}, {"error", "comandi: send BOT_KEY USER ITEM, status, stop"}});
    }
    (void)runtime->stop_library_bots();
    // The bots are stopped first, then the pool, and the runtime is destroyed last, so that jobs
    // still on the pool do not outlive the object they may use.
    pool.stop();
    runtime.reset();
    return 0;
}

int check_admin(const Context& ctx, const storage::media::MediaDb& media)
{
    ctx.cl.allow_only({"media-db", "timeout"});
    ctx.max_words(4);
    const std::string library = ctx.cl.word(2, "library id");
    const std::string bot_key = ctx.cl.word(3, "bot key");
    double timeout = 120.0;
    if (const auto given = ctx.cl.option("timeout")) {
        try {
            timeout = std::stod(*given);
        } catch (const std::exception&) {
            throw UsageError("libbots check-admin: --timeout must be a number of seconds");
        }
    }
    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure("libbots check-admin: " + factory.error().message);
    qv::WorkerPool pool(2);
    qv::WorkerPoolRunner runner(pool);
    auto loop = std::make_shared<qv::Loop>("qvctl-libbots-admin");
    loop->start();
    std::shared_ptr<mtproto::Client> account;
    std::string unavailable;
    // A problem with the account does not end the command. The exception's text is kept for the
    // check, which then runs with a null account; with no saved session, both the account and the
    // text stay empty.
    try {
        const auto saved = storage::sessions::TelegramSessionStore::current().read_session();
        if (saved.ok() && saved.value())
            account = open_account_client(*loop, **factory, saved.value()->phone);
    } catch (const std::exception& e) {
        unavailable = e.what();
    }
    // Hands over the loop only together with an account, so the check sees either both or neither,
    // plus the reason if there is one.
    const auto side = [&] {
        return lb::AdminSide{account, account ? loop : nullptr, unavailable};
    };
    const auto repair = lb::check_and_fix_library_admin_with_admin_client_safe(
        side, runner, media, library, bot_key, timeout);
    // Disconnecting is a coroutine that needs the running loop, so it comes before loop->stop().
    // Its outcome is ignored because the repair result is already known.
    if (account) {
        // Takes the client by value so that the coroutine frame owns a reference of its own. The
        // lambda captures nothing, so the task does not depend on the lambda staying alive.
        auto end = [](std::shared_ptr<mtproto::Client> client) -> mtproto::Task<void> {
            co_await client->disconnect();
        };
        (void)loop->submit(end(account), std::chrono::seconds(10));
    }
    account.reset();
    loop->stop();
    pool.stop();
    json details = json::array();
    for (const auto& d : repair.details)
        details.push_back(d);
    // Always JSON, with no text form. The json alias in this file is the ordered type, so the keys
    // appear as written here. The exit status repeats "ok".
    const json out{{"ok", repair.ok}, {"message", repair.message}, {"details", details}};
    ctx.out << out.dump() << std::endl;
    return repair.ok ? 0 : 1;
}

int autostart(const Context& ctx, const storage::media::MediaDb& media)
{
    ctx.cl.allow_only({"media-db"});
    ctx.max_words(3);
    // With two words the command only reads the flag; a third one makes it write.
    if (ctx.cl.words().size() > 2) {
        const std::string& wanted = ctx.cl.word(2, "on or off");
        if (wanted != "on" && wanted != "off")
            throw UsageError("libbots autostart: on or off");
        const bool written = lb::set_bot_autostart_enabled(wanted == "on", media);
        // Read back after the write, so the output shows the state in force and not the one asked
        // for. If the flag was off and "on" could not be written, this prints autostart false and
        // written false, and exits with 1.
        const bool now = lb::bot_autostart_enabled();
        ctx.out << json{{"autostart", now}, {"written", written}}.dump() << std::endl;
        return written ? 0 : 1;
    }
    ctx.out << json{{"autostart", lb::bot_autostart_enabled()}}.dump() << std::endl;
    return 0;
}

} // namespace

std::optional<int> run_libbots_runtime_command(const Context& ctx, const std::string& command)
{
    // Resolved again here because the caller passes on only the context and the command name.
    const auto media = media_db_option(ctx);
    if (command == "run")
        return run(ctx, media);
    if (command == "check-admin")
        return check_admin(ctx, media);
    if (command == "autostart")
        return autostart(ctx, media);
    return std::nullopt;
}

} // namespace qv::qvctl
