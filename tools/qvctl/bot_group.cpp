// qvctl bot ...: token identities, the configured bots and a bot session start.

#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "identities/bot_session_start.h"
#include "identities/bot_tokens.h"
#include "mtproto/errors.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/data_root.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace identities = qv::identities;

// Prints the texts that the identities functions derive from one token. Nothing is added to the
// configured bots here, so it also answers for a token that add has not seen.
int identity(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(2);
    // The token comes through stdin, not as an option, so it stays out of the process list and the
    // shell history.
    const std::string token = read_token_from_stdin();
    const json out{{"token_id", identities::token_id(token)},
                   {"token_sig", identities::token_sig(token)},
                   {"bot_key", identities::bot_key(token)},
                   {"token_hint", identities::token_hint(token)},
                   {"mask_token", identities::mask_token(token)}};
    std::string text;
    // The list fixes the order of the lines. mask_token comes last and is the one name starting
    // with 'm', so it gets no newline; a name added after it, or another one with that initial,
    // needs this test changed.
    for (const char* name : {"token_id", "token_sig", "bot_key", "token_hint", "mask_token"})
        text += std::string(name) + ": " + out[name].get<std::string>() + (name[0] == 'm' ? "" : "\n");
    return ctx.print(out, text);
}

std::string record_line(const identities::BotTokenRecord& r)
{
    return r.token_sig + "  " + r.token_hint + "  " + r.source + (r.primary ? " primary" : "") + "  " +
           r.display_name;
}

int add(const Context& ctx)
{
    ctx.cl.allow_only({"primary"});
    ctx.max_words(2);
    const std::string token = read_token_from_stdin();
    // The save reports plain success or failure, so a false answer has to become an error here,
    // before the lookup below.
    if (!identities::add_token(token, ctx.cl.flag("primary")))
        throw Failure("bot add: the settings could not be saved");
    // The record is looked up again by signature after saving, so the output shows what is stored,
    // not what was typed. A token missing from that list counts as a failure even though the save
    // reported success.
    const std::string sig = identities::token_sig(token);
    for (const auto& record : identities::token_records())
        if (record.token_sig == sig)
            return ctx.print(record.to_public_json(), record_line(record));
    throw Failure("bot add: the token is not among the configured bots after saving");
}

int list(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(2);
    json out = json::array();
    std::string text;
    for (const auto& record : identities::token_records()) {
        out.push_back(record.to_public_json());
        // The separator goes before each line but the first, so an empty list prints an empty text
        // and the last line has no trailing newline.
        if (!text.empty())
            text += '\n';
        text += record_line(record);
    }
    return ctx.print(out, text);
}

/// A whole number option within [min, max]; the value is not echoed in the error.
std::optional<std::int64_t>
whole_number(const Context& ctx, const char* name, std::int64_t min, std::int64_t max)
{
    const auto text = ctx.cl.option(name);
    // An absent option is not an error here: the caller picks the default with value_or.
    if (!text)
        return std::nullopt;
    const auto value = qv::parse_int_text(*text);
    // Unreadable text and a number out of range get the same message. With the bounds 0 and 86400,
    // --hold 90000 is refused and --hold 86400 passes.
    if (!value || *value < min || *value > max)
        throw UsageError("--" + std::string(name) + " must be a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max));
    return value;
}

json started_json(const mtproto::User& me, const std::string& token)
{
    return json{{"username", "@" + me.username}, {"id", me.id}, {"token_sig", identities::token_sig(token)}};
}

/// Starts the bot, prints its name, holds the session for `hold`, then lets it go.
mtproto::Task<json> start_and_hold(std::shared_ptr<mtproto::ClientFactory> factory,
                                   mtproto::ClientOptions options,
                                   std::filesystem::path session,
                                   std::string token,
                                   std::chrono::milliseconds hold,
                                   const Context* ctx)
{
    // This runs later, inside the loop, so everything but ctx is taken by value and lives in the
    // coroutine's frame. ctx is a plain pointer and must outlive the run; start() ensures that by
    // running the loop before it returns.
    auto executor = co_await boost::asio::this_coro::executor;
    // The session start gets a callable, not a finished client, so it can build one when it needs
    // to, with the same session and options.
    auto make_client = [factory, executor, session, options] {
        return factory->file_client(executor, session, options);
    };
    const std::string label = "qvctl " + identities::mask_token(token);
    auto logger = qv::log::get("mtproto_session_guard");
    qv::InlineRunner files; // a command of its own: no loop waits while it deletes a session's files
    auto client = co_await identities::start_bot_with_session_repair(
        make_client, session, token, logger, label, qv::system_clock(), files, identities::HeldElsewhere::wait);
    const mtproto::User me = co_await client->get_me();
    const json out = started_json(me, token);
    // The name is printed before the hold, so the caller does not wait for the session to end to
    // learn who the bot is.
    ctx->print(out, "@" + me.username);
    if (hold.count() > 0)
        co_await qv::system_clock().sleep_for(hold);
    co_await identities::safe_disconnect(client);
    co_return out;
}

int start(const Context& ctx)
{
    ctx.cl.allow_only({"session", "api-id", "api-hash", "hold"});
    ctx.max_words(2);
    std::filesystem::path session = ctx.cl.required("session");
    // A relative session path is taken from the data root, not from the current directory; an
    // absolute one is used as it is.
    if (session.is_relative())
        session = storage::data_root() / session;
    mtproto::ClientOptions options;
    // The lower bound is 1, so the 0 of value_or can mean nothing but a missing option, which the
    // next check refuses. The upper bound keeps the cast to int from losing digits.
    options.api_id =
        static_cast<int>(whole_number(ctx, "api-id", 1, std::numeric_limits<int>::max()).value_or(0));
    if (options.api_id == 0)
        throw UsageError("--api-id is required");
    options.api_hash = ctx.cl.required("api-hash");
    options.label = "qvctl";
    // Seconds, at most one day. Without --hold the value is 0 and the session is closed right
    // after the name is printed.
    const auto hold_seconds = whole_number(ctx, "hold", 0, 86400).value_or(0);
    // Read after the options are checked, so a wrong option is reported without waiting for input
    // on stdin.
    const std::string token = read_token_from_stdin();

    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure("bot start: " + factory.error().message);
    boost::asio::io_context loop;
    // co_spawn queues the coroutine and returns at once; loop.run() does the work and returns when
    // none is left. Calling done.get() before run() would block forever, as no other thread runs
    // this loop.
    auto done = boost::asio::co_spawn(
        loop,
        start_and_hold(*factory, options, session, token, std::chrono::seconds(hold_seconds), &ctx),
        boost::asio::use_future);
    loop.run();
    try {
        (void)done.get();
    } catch (const std::exception& e) {
        // The future rethrows what the coroutine threw. The error text may quote the token, so it
        // is redacted before it reaches the terminal.
        throw Failure("bot start: " + identities::redact_token(mtproto::error_text(e), token));
    }
    return 0;
}

} // namespace

int run_bot(const Context& ctx)
{
    const auto& command = ctx.cl.word(1,
                                      "bot command (identity, add, list, start, detect, promote, ensure-admin, "
                                      "matrix, set-primary, remove-access, decorations, "
                                      "edit, delete, names, autostart, rules, priorities)");
    // Both helpers answer with an optional: an empty one means the command is not theirs and the
    // search goes on. The test is on presence, so an exit status of 0 also ends it here.
    if (const auto status = run_bot_channel_command(ctx, command))
        return *status;
    if (const auto status = run_bot_fleet_command(ctx, command))
        return *status;
    if (command == "identity")
        return identity(ctx);
    if (command == "add")
        return add(ctx);
    if (command == "list")
        return list(ctx);
    if (command == "start")
        return start(ctx);
    throw UsageError("unknown bot command (identity, add, list, start, detect, promote, ensure-admin, "
                     "matrix, set-primary, remove-access, decorations, edit, "
                     "delete, names, autostart, rules, priorities)");
}

} // namespace qv::qvctl
