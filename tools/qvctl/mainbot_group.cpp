// qvctl mainbot ...: the end-user bot's configuration view, its send queue and its Bot API features, run
// from a shell as the bot runs them.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/python_forms.h"
#include "base/task_group.h"
#include "base/text/ascii.h"
#include "base/worker_pool.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/help_scope.h"
#include "bot/delivery/delivery_services.h"
#include "bot/delivery/quota.h"
#include "bot/delivery/source_access.h"
#include "bot/delivery/telegraph/telegraph_services.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_runtime.h"
#include "bot/runtime/bot_signature.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/housekeeping.h"
#include "bot/runtime/markdown_html.h"
#include "bot/runtime/send_failures.h"
#include "bot/runtime/send_queue.h"
#include "bot/runtime/telegram_features.h"
#include "botapi/client.h"
#include "identities/bot_access.h"
#include "identities/bot_registry_records.h"
#include "identities/bot_session_start.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "mtproto/errors.h"
#include "mtproto/sim/botapi/bot_api_face.h"
#include "mtproto/sim/default_factory.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "mtproto/sim/telegram_backend.h"
#include "mtproto/text_format.h"
#include "qvctl.h"
#include "qvctl/bot_api_endpoint.h"
#include "stdin_lines.h"
#include "stop_on_signal.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/download_stats.h"
#include "storage/bot/users.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/cache_dirs.h"
#include "storage/data_root.h"
#include "storage/sessions/telegram_sessions.h"
#include "storage/settings/bot_plugin_config.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/streamer/stream_scheduler.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace asio = boost::asio;
namespace sched = qv::identities::scheduler;

// Reads the configuration through a temporary source and turns an unusable view into a Failure, so
// queue, rich and draft stop before they open a connection. `what` names the command in the
// message. config and quota read the view directly, since they can answer with an unusable one
// too.
std::shared_ptr<const bot::BotConfigView> usable_view(const char* what)
{
    auto view = bot::BotConfigSource(bot::bot_config_options(nullptr)).get();
    if (!view->usable)
        throw Failure(std::string(what) + ": the bot's config.json is missing or unusable");
    return view;
}

// Succeeds even when the configuration is unusable: `usable` tells so in the output, followed by
// the view's own fields.
int config(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(2);
    const auto view = bot::BotConfigSource(bot::bot_config_options(nullptr)).get();
    nlohmann::ordered_json out;
    out["usable"] = view->usable;
    // The named copy keeps the object alive through the loop, because items() only refers to it.
    const auto fields = view->to_json();
    for (const auto& [key, value] : fields.items())
        out[key] = value;
    // The text form keeps insertion order, with `usable` first. The json form goes through a dump
    // and a parse because plain json has its own key order.
    return ctx.print(json::parse(out.dump()), out.dump(2));
}

// Zero is refused along with text that is no number, because ChatRef uses id 0 for a chat still to
// be resolved. rich and draft call this directly, so they take a numeric id and no @username.
std::int64_t chat_of(const std::string& text)
{
    const auto value = qv::parse_int_text(text);
    if (!value || *value == 0)
        throw UsageError("--to takes chat ids (or @usernames) separated by commas");
    return *value;
}

/// A chat typed as an id, or as an @username the bot resolves (which also lets it write to a user it has
/// not heard from on this session).
struct ChatRef
{
    // Stays 0 when `username` is set; an id that was typed is never 0, as chat_of refuses it.
    std::int64_t id = 0;
    // Kept with its leading @. run_queue looks at whether this is empty, not at the id, to decide
    // if a lookup is needed.
    std::string username;
};

// "@name" becomes {0, "@name"} and is resolved only after sign-in. A lone "@" is not taken as a
// username and goes to chat_of like any other text.
ChatRef chat_ref(const std::string& text)
{
    if (text.starts_with('@') && text.size() > 1)
        return ChatRef{0, text};
    return ChatRef{chat_of(text), {}};
}

/// The bot signed in on its session, as the bot's run signs in (the session repaired when needed).
mtproto::Task<std::shared_ptr<mtproto::Client>> signed_in_bot(std::shared_ptr<mtproto::ClientFactory> factory,
                                                              const bot::BotConfigView& view,
                                                              std::filesystem::path session)
{
    // The executor of the calling coroutine is used, so the clients run on the same loop that
    // awaits them.
    auto executor = co_await asio::this_coro::executor;
    mtproto::ClientOptions options;
    options.api_id = static_cast<int>(view.api_id);
    options.api_hash = view.api_hash;
    options.label = "qvctl mainbot";
    // A callable rather than a finished client, so that the start can ask for another client on
    // the same session path after a repair. It captures by value and owns all it needs.
    auto make_client = [factory, executor, session, options] {
        return factory->file_client(executor, session, options);
    };
    qv::InlineRunner files; // a command of its own: no loop waits while it deletes a session's files
    // Awaited here rather than returned as a task, which keeps `files`, `make_client` and the
    // parameters alive in this frame until the start has ended. `view` is a reference, so the
    // caller must hold the view that long; run_queue does so through its shared pointer. The token
    // appears in the label only in masked form.
    co_return co_await identities::start_bot_with_session_repair(make_client,
                                                                 session,
                                                                 view.bot_token,
                                                                 qv::log::get("mtproto_session_guard"),
                                                                 "qvctl " +
                                                                     identities::mask_token(view.bot_token),
                                                                 qv::system_clock(),
                                                                 files,
                                                                 identities::HeldElsewhere::wait);
}

// The parsed options of the queue command. They amount to chats.size() times `count` sends: two
// chats with a count of 3 give six.
struct QueuePlan
{
    std::vector<ChatRef> chats;
    std::string text;
    // Between 1 and 1000; queue checks the range before it stores the value.
    int count = 1;
    // When set, the signed text is turned from markdown to HTML and then parsed into formatted
    // text; otherwise it is sent literally.
    bool markdown = false;
    // Chooses the queue's send_delivery path instead of send_message.
    bool delivery = false;
};

/// One signed text to one chat through the queue; its line when it ends.
mtproto::Task<void> queued(bot::SendQueue& queue,
                           std::string text,
                           bool markdown,
                           bool delivery,
                           std::int64_t chat,
                           int n,
                           std::chrono::steady_clock::time_point start,
                           const Context* ctx)
{
    // Shared with the queue, which receives a copy of the pointer in send_message. The count can
    // therefore still be read here when the send ends in an exception.
    auto attempts = std::make_shared<int>(0);
    json line{{"chat", chat}, {"n", n}};
    // Formatting is inside the try as well, so whatever goes wrong for this text becomes an
    // `error` in its own output line and the other callers carry on.
    try {
        mtproto::FormattedText formatted;
        if (markdown)
            formatted = mtproto::format(bot::markdown_to_html(text), mtproto::ParseMode::html);
        else
            formatted.text = text;
        mtproto::Message sent;
        if (delivery) {
            // The queue gets a callable instead of a message and passes it the client when the
            // send's turn comes. The callable holds its own copy of the text, so it does not
            // depend on locals of this coroutine. This path does not hand the counter to the
            // queue, so a success is reported as 1 attempt and a failure as 0.
            sent = co_await queue.send_delivery<mtproto::Message>(
                bot::SendOp::send_message,
                chat,
                [chat, formatted](mtproto::Client& client) -> mtproto::Task<mtproto::Message> {
                    const mtproto::PeerRef peer(static_cast<mtproto::PeerId>(chat));
                    co_return co_await client.send_message(peer, formatted);
                },
                0);
            *attempts = std::max(*attempts, 1);
        } else {
            mtproto::SendOptions options;
            sent = co_await queue.send_message(chat, std::move(formatted), std::move(options), attempts);
        }
        line["message_id"] = sent.id;
    } catch (const std::exception& e) {
        line["error"] = bot::send_failure_reason(e);
    }
    // Measured from the start shared by all callers, so it covers the wait in the queue as well as
    // the send. A text that ends 2.1 seconds after the start shows about 2100, however short its
    // own request was.
    line["ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(qv::system_clock().steady_now() - start)
            .count();
    line["attempts"] = *attempts;
    // Lines come out in the order the sends end, not in the order of `n`, and each is flushed at
    // once. No lock is needed, because the callers are spawned on the one loop that queue runs on
    // its own thread.
    ctx->out << line.dump() << std::endl;
}

// Signs in, resolves usernames, sends everything through one queue, then shuts down in reverse
// order. `runner` and `ctx` are plain pointers and must outlive the coroutine; queue ensures this
// by running the loop to its end before it returns.
mtproto::Task<void> run_queue(std::shared_ptr<mtproto::ClientFactory> factory,
                              std::shared_ptr<const bot::BotConfigView> view,
                              std::filesystem::path session,
                              QueuePlan plan,
                              qv::BlockingRunner* runner,
                              const Context* ctx)
{
    auto client = co_await signed_in_bot(factory, *view, session);
    const auto me = co_await client->get_me();
    std::vector<std::int64_t> chats;
    for (const auto& chat : plan.chats) {
        if (chat.username.empty()) {
            chats.push_back(chat.id);
            continue;
        }
        const auto entity = co_await client->get_entity(chat.username);
        // The marked form is used so that resolved chats and typed ids can go into one list.
        // Duplicates stay: a chat named twice gets each text twice.
        chats.push_back(mtproto::marked_id(entity));
    }
    bot::SignatureIdentity identity;
    // The username comes from the account that signed in, not from the configuration. An empty
    // configured name is replaced by "Bot" in the signature only; the queue below still gets the
    // name as configured.
    identity.set(me.username, view->bot_name.empty() ? "Bot" : view->bot_name);

    // Declared before the queue, which keeps a pointer to it, so that it is destroyed after the
    // queue.
    sched::AsyncBotRuntime scheduler(sched::BotRuntimeManager(storage::bot_access::BotAccessDb()), *runner);
    bot::SendQueue::Deps deps;
    deps.client = client;
    deps.clock = &qv::system_clock();
    deps.scheduler = &scheduler;
    deps.bot_token = view->bot_token;
    deps.bot_name = view->bot_name;
    deps.username = [name = me.username] {
        return name;
    };
    bot::SendQueue queue(
        co_await asio::this_coro::executor, std::move(deps), bot::SendQueueSettings::from(*view));
    const std::string signed_text = identity.append(plan.text, bot::kTextLimit);
    // Taken once before any caller is spawned, so the `ms` values of all lines can be compared.
    const auto start = qv::system_clock().steady_now();
    {
        qv::TaskGroup callers(co_await asio::this_coro::executor, "qvctl-mainbot");
        // The rounds are the outer loop, so chats alternate: chats A and B with a count of 2 are
        // spawned as A1, B1, A2, B2.
        for (int n = 1; n <= plan.count; ++n)
            for (const auto chat : chats)
                callers.spawn(queued(queue, signed_text, plan.markdown, plan.delivery, chat, n, start, ctx));
        // The queue is started once every caller has been spawned. join must come before the stop
        // further down, because the callers wait for results that only a running queue delivers.
        queue.start();
        co_await callers.join();
    }
    // Stopped before the disconnect, because the queue sends through this same client.
    co_await queue.stop();
    co_await identities::safe_disconnect(client);
}

// Checks the arguments before it reads the configuration, and that before any connection. A text
// that cannot be sent shows only in its own line and the command still returns 0; an exception
// that ends run_queue itself, such as a failed sign-in, becomes a Failure.
int queue(const Context& ctx)
{
    ctx.cl.allow_only({"to", "text", "count", "markdown", "delivery", "session"});
    ctx.max_words(2);
    QueuePlan plan;
    const std::string to = ctx.cl.required("to");
    // The bound is inclusive, so a trailing comma yields one more, empty piece, which chat_ref
    // refuses instead of dropping it silently. For "12, @ab" the first piece is "12" and begin
    // becomes 3; the second runs to the end at 7 and is trimmed to "@ab"; begin is then 8 and the
    // loop ends.
    for (std::size_t begin = 0; begin <= to.size();) {
        // find gives npos, the largest value, when no comma is left; min turns that into the end
        // of the text.
        const auto comma = std::min(to.find(',', begin), to.size());
        plan.chats.push_back(
            chat_ref(std::string(qv::text::trim_ascii(std::string_view(to).substr(begin, comma - begin)))));
        begin = comma + 1;
    }
    plan.text = ctx.cl.required("text");
    if (const auto count = ctx.cl.integer("count")) {
        // The range is checked on the wide integer, so the cast to int below cannot lose digits.
        if (*count < 1 || *count > 1000)
            throw UsageError("--count must be a whole number from 1 to 1000");
        plan.count = static_cast<int>(*count);
    }
    plan.markdown = ctx.cl.flag("markdown");
    plan.delivery = ctx.cl.flag("delivery");
    std::filesystem::path session = ctx.cl.option("session").value_or("bot_session");
    // A relative session is looked up under the data root and not in the shell's working
    // directory; an absolute path is taken as given.
    if (session.is_relative())
        session = storage::data_root() / session;
    const auto view = usable_view("mainbot queue");
    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure("mainbot queue: " + factory.error().message);
    // The pool and the runner come before the loop, because the coroutine reaches the runner
    // through a plain pointer while the loop runs.
    qv::WorkerPool pool(2);
    qv::WorkerPoolRunner runner(pool);
    asio::io_context loop;
    // use_future stores an exception that ends the coroutine in the future instead of letting it
    // escape from loop.run(); done.get() then rethrows it inside the try.
    auto done =
        asio::co_spawn(loop, run_queue(*factory, view, session, plan, &runner, &ctx), asio::use_future);
    // Returns when the loop has no work left, so the future is normally ready when it is read
    // below.
    loop.run();
    try {
        done.get();
    } catch (const std::exception& e) {
        // The message is shown to the user, so the bot token is taken out of the error text first.
        throw Failure("mainbot queue: " + identities::redact_token(mtproto::error_text(e), view->bot_token));
    }
    pool.stop();
    return 0;
}

/// `task` over the adapter, on a loop of this thread.
template <class T> T with_features(const std::function<mtproto::Task<T>(bot::TelegramFeatures&)>& task)
{
    BotApiEndpoint endpoint;
    qv::WorkerPool pool(2);
    qv::WorkerPoolRunner runner(pool);
    botapi::Client client(std::make_shared<qv::http::HttpClient>(), runner, endpoint.config);
    // New marks for each command, declared before the features object that is given them.
    bot::FeatureMarks marks;
    bot::TelegramFeatures features(client, qv::system_clock(), marks);
    asio::io_context loop;
    // `task` may be a lambda coroutine that reads its captures through the closure. That works
    // because the closure and the caller's locals stay in place until this function returns, and
    // the loop has ended by then.
    auto done = asio::co_spawn(loop, task(features), asio::use_future);
    loop.run();
    // An exception from the task is rethrown here and reaches the command's caller unchanged.
    T out = done.get();
    pool.stop();
    return out;
}

// A message that was not sent is an answer and not a Failure: the empty optional is printed as
// sent false.
int rich(const Context& ctx)
{
    ctx.cl.allow_only({"to", "html", "button"});
    ctx.max_words(2);
    const auto chat = chat_of(ctx.cl.required("to"));
    const std::string html = ctx.cl.required("html");
    mtproto::InlineKeyboard keyboard;
    // Each --button gets a row of its own, in the order given.
    for (const auto& pair : ctx.cl.option_values("button")) {
        // Only the first "=" separates, so "Open=a=b" has the label "Open" and the data "a=b".
        const auto eq = pair.find('=');
        if (eq == std::string::npos)
            throw UsageError("--button takes LABEL=DATA");
        mtproto::InlineButton button;
        button.text = pair.substr(0, eq);
        const std::string data = pair.substr(eq + 1);
        button.data.assign(data.begin(), data.end());
        keyboard.rows.push_back({button});
    }
    const auto view = usable_view("mainbot rich");
    const auto sent = with_features<std::optional<bot::RichMessageResult>>(
        [&](bot::TelegramFeatures& f) { return f.send_rich_message(view->bot_token, chat, html, keyboard); });
    const json out =
        sent ? json{{"sent", true}, {"id", sent->id}, {"media", sent->media}} : json{{"sent", false}};
    return ctx.print(out, sent ? "rich message " + std::to_string(sent->id) : "not sent");
}

int draft(const Context& ctx)
{
    ctx.cl.allow_only({"to", "text"});
    ctx.max_words(2);
    const auto chat = chat_of(ctx.cl.required("to"));
    const std::string text = ctx.cl.required("text");
    const auto view = usable_view("mainbot draft");
    const auto shown = with_features<json>([&](bot::TelegramFeatures& f) -> mtproto::Task<json> {
        // The draft lives in the coroutine's frame, so it stays in place across the await and its
        // id can be read afterwards.
        bot::StreamingDraft draft(f, view->bot_token, chat);
        const bool ok = co_await draft.update(text, true);
        co_return json{{"shown", ok}, {"draft_id", draft.draft_id()}};
    });
    // operator[] on a const json needs the key to exist; the lambda sets "shown" whenever it
    // returns.
    return ctx.print(shown, shown["shown"].get<bool>() ? "draft shown" : "draft not shown");
}

/// The streaming side the application builds once the account is logged in: the account's client on a
/// loop of its own and the stream bot pool, lent to the bot's deliveries. Nothing without a stored login.
class DeliveryStreamSide
{
public:
    // Without a stored login it returns early: the loop is not started, and the account and the
    // pool stay null, which the destructor allows for. Lending the side is the last step, so
    // deliveries never get a half-built one. An exception on the way ends in a warning and the bot
    // runs without streaming.
    DeliveryStreamSide(std::shared_ptr<mtproto::ClientFactory> factory, qv::BlockingRunner& runner)
        : m_loop(std::make_shared<qv::Loop>("qvctl-mainbot-stream"))
    {
        const auto saved = storage::sessions::TelegramSessionStore::current().read_session();
        if (!saved.ok() || !saved.value())
            return;
        try {
            m_loop->start();
            m_account = open_account_client(*m_loop, *factory, saved.value()->phone);
            const storage::bot_access::BotAccessDb db;
            identities::scheduler::BotRuntimeManager manager{db};
            // The database is prepared before the manager is moved into the scheduler, since
            // `manager` must not be used after that.
            if (auto made = manager.init_runtime_db(); !made.ok())
                throw Failure("bot_access.db: " + made.error().message);
            m_scheduler =
                std::make_shared<identities::scheduler::AsyncBotRuntime>(std::move(manager), runner);
            streaming::StreamPoolServices services;
            services.client_factory = factory;
            services.scheduler = streaming::scheduler_port(m_scheduler);
            services.access = std::make_shared<identities::AsyncBotAccess>(runner, db);
            services.runner = &runner;
            services.data_root = storage::data_root();
            m_pool = std::make_shared<streaming::StreamBotPool>(m_account, std::move(services));
            // Holds shared pointers, and the lambda below holds a copy of it, so the loop, the
            // account and the pool stay alive for as long as the side is lent.
            bot::DeliveryStreamSide side{
                m_loop, m_account, m_pool, bot::channel_admin_promoter(runner, qv::system_clock())};
            bot::bot_delivery_services().set_stream_side([side] { return side; });
        } catch (const std::exception& e) {
            qv::log::get("bot")->warn("mainbot run: lato streaming non disponibile: {}", e.what());
            // With no account left, the destructor skips the disconnect.
            m_account.reset();
        }
    }

    // The order matters. The side is withdrawn first, so no further delivery picks it up; the pool
    // is closed while the account it was built on is still connected; the account is disconnected;
    // the pointers are released while the loop still exists; the loop stops last. Closing and
    // disconnecting each get ten seconds, and their results are ignored so that shutdown goes on.
    ~DeliveryStreamSide()
    {
        bot::bot_delivery_services().set_stream_side({});
        if (m_pool)
            (void)m_loop->submit(m_pool->close(), std::chrono::seconds(10));
        if (m_account) {
            // The client is a parameter and not a capture, so the coroutine's frame owns a
            // reference to it and does not depend on the closure.
            auto end = [](std::shared_ptr<mtproto::Client> client) -> mtproto::Task<void> {
                co_await client->disconnect();
            };
            (void)m_loop->submit(end(m_account), std::chrono::seconds(10));
        }
        m_pool.reset();
        m_account.reset();
        m_loop->stop();
    }

    // A copy would run the teardown a second time and withdraw the side while the other object
    // still lends it.
    DeliveryStreamSide(const DeliveryStreamSide&) = delete;
    DeliveryStreamSide& operator=(const DeliveryStreamSide&) = delete;

private:
    // Declared first and so destroyed last, after the members that work on it.
    std::shared_ptr<qv::Loop> m_loop;
    std::shared_ptr<mtproto::Client> m_account;
    std::shared_ptr<identities::scheduler::AsyncBotRuntime> m_scheduler;
    std::shared_ptr<streaming::StreamBotPool> m_pool;
};

/// {"day", "used", "limit", "remaining", "applies"} of one user, from the bot's configuration and database.
int quota(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(3);
    const auto& word = ctx.cl.word(2, "user id");
    const auto user_id = qv::parse_int_text(word);
    if (!user_id)
        throw UsageError("mainbot quota: USER must be a Telegram user id");
    // No check for a usable view here: the limit and the bot key are taken as the view has them.
    const auto view = bot::BotConfigSource(bot::bot_config_options(nullptr)).get();
    // The tables are created first, so the queries below also work on a data root where the bot
    // has not run yet.
    checked(storage::bot::create_tables(), "bot database");
    // A failed or empty lookup leaves `user` an empty object, and quota_applies decides on that. A
    // failed download count, in contrast, ends the command.
    auto row = storage::bot::get_user_for_bot(*user_id, bot::current_bot_key(*view));
    nlohmann::json user = nlohmann::json::object();
    if (row.ok() && row.value())
        user = nlohmann::json(*row.value());
    const std::string day = storage::bot::download_day(qv::system_clock());
    const auto used = checked(storage::bot::get_download_count(*user_id, day), "download count");
    const bool applies = bot::quota_applies(user, *view);
    const std::int64_t limit = view->daily_download_limit;
    // Kept at zero or above: a limit of 5 with 7 used gives 0, not -2. It is computed even when
    // `applies` is false.
    const std::int64_t remaining = std::max<std::int64_t>(0, limit - used);
    nlohmann::ordered_json out{
        {"day", day}, {"used", used}, {"limit", limit}, {"remaining", remaining}, {"applies", applies}};
    return ctx.print(nlohmann::json::parse(out.dump()), out.dump());
}

// Starts the bot, then answers commands from standard input until "stop", a signal or the bot's
// own end; each answer and state change is one JSON line. The runtime gets plain pointers to
// `state`, `db`, `telegraph` and others, so these locals are declared before it and it is reset
// before they go.
int run(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(2);
    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure("mainbot run: " + factory.error().message);
    BotApiEndpoint endpoint;
    qv::WorkerPool pool(8);
    qv::WorkerPoolRunner runner(pool);
    // Two runners over the same pool of eight workers, each with a bound of 4, so that neither
    // database work nor HTTP calls can take up the whole pool.
    qv::BoundedRunner db(runner, 4), http(runner, 4);
    bot::BotState state(bot::bot_config_options(&db), db);
    // The runtime may report a state change while the command loop is printing; the lock keeps
    // each JSON line whole.
    std::mutex out_mutex;
    auto say = [&](const json& line) {
        std::lock_guard lock(out_mutex);
        ctx.out << line.dump() << std::endl;
    };
    bot::RuntimeDeps deps;
    deps.telegram = *factory;
    deps.state = &state;
    deps.clock = &qv::system_clock();
    deps.files = &db;
    // Made absolute once, so a relative data root stays tied to the directory the command was
    // started in.
    deps.data_root = std::filesystem::absolute(storage::data_root());
    deps.services = bot::bot_services();
    // The username is asked for at each call because it is not known until the bot has signed in.
    bot::telegraph::TelegraphCatalogServices telegraph(bot::telegraph::TelegraphCatalogServices::Deps{
        &http, [st = &state] { return st->signature().username(); }, {}});
    // Must follow the assignment of deps.services above, which would otherwise overwrite this
    // pointer.
    deps.services.telegraph = &telegraph;
    deps.botapi =
        std::make_shared<botapi::Client>(std::make_shared<qv::http::HttpClient>(), http, endpoint.config);
    deps.media_roots.data_root = deps.data_root;
    deps.media_roots.resources = storage::settings::bot_plugin_resource_dir();
    // A cache directory that cannot be had is left out, and the bot starts without that root.
    if (auto cache = storage::get_cache_dir(); cache.ok())
        deps.media_roots.caches.push_back(cache.value());
    // The two steps differ on failure: missing tables throw and so stop the preparation, while a
    // failed registry sync is only logged at debug level.
    deps.prepare_database = [] {
        checked(storage::bot::create_tables(), "bot database");
        if (auto synced = storage::bot::sync_bot_registry(identities::registry_candidates()); !synced.ok())
            qv::log::get("bot.core")
                ->debug("sync registry bot fallita in start_bot: {}", synced.error().message);
    };
    deps.prune_content_refs = bot::bot_database_content_ref_pruning();
    deps.on_state = [&](bot::RuntimeState changed, const std::string& username) {
        say(json{{"state", std::string(bot::state_name(changed))}, {"username", username}});
    };
    // Source reads and channel repairs go through the account and the stream bots, as in the application.
    const DeliveryStreamSide stream_side(*factory, runner);
    // Created after the stream side, so the side is already lent when the bot starts.
    auto runtime = std::make_unique<bot::BotRuntime>(std::move(deps));
    // A failed start is reported as a "stopped" line with the reason, and the command returns 1
    // without reading any input.
    const auto started = runtime->start_bot();
    if (!started.ok) {
        say(json{{"state", "stopped"}, {"username", ""}, {"error", started.message}});
        return 1;
    }
    qv::StopSource stop;
    const StopOnSignal signals(stop);
    StdinLines input;
    while (!stop.token().stop_requested()) {
        if (runtime->state() == bot::RuntimeState::stopped)
            break; // ended on its own (a lost connection with auto-start off)
        // The wait is short so that the loop gets back to its two exit checks: a signal or a bot
        // that stopped is noticed within about 100 ms even when nobody types.
        const auto line = input.next(std::chrono::milliseconds(100));
        if (!line)
            continue;
        const std::string text(qv::text::trim_ascii(*line));
        if (text == "stop")
            break;
        if (text == "status") {
            nlohmann::ordered_json status{{"command", "status"}};
            const auto snapshot = runtime->bot_runtime_status();
            for (const auto& [key, value] : snapshot.items())
                status[key] = value;
            // Set after the snapshot is copied, so it replaces a field of the same name with the
            // state read now.
            status["state"] = std::string(bot::state_name(runtime->state()));
            say(json::parse(status.dump()));
            continue;
        }
        if (text.starts_with("send ")) {
            // "send 42 ciao mondo" gives the id 42 and the message "ciao mondo". For "send 42" no
            // space is found, substr takes the whole rest as the id, and the message is empty. The
            // views point into `text`, which lives until the end of this turn.
            const auto rest = std::string_view(text).substr(5);
            const auto space = rest.find(' ');
            const auto id = qv::parse_int_text(rest.substr(0, space));
            if (!id) {
                say(json{{"command", "send"}, {"sent", false}, {"reason", "ID non valido"}});
                continue;
            }
            const std::string message =
                space == std::string_view::npos ? std::string() : std::string(rest.substr(space + 1));
            const auto [sent, reason] = runtime->send_text_status_safe(*id, message);
            say(json{{"command", "send"}, {"sent", sent}, {"reason", reason}});
            continue;
        }
        if (text == "premium-events") {
            // One pass of the subscription events now, as the housekeeping makes it.
            say(json{{"command", "premium-events"}, {"done", runtime->run_premium_events()}});
            continue;
        }
        // Unknown input, an empty line included, is answered with the list of commands and does
        // not end the bot.
        say(json{{"command", text}, {"error", "comandi: send ID TEXT, status, premium-events, stop"}});
    }
    (void)runtime->stop_bot();
    // Destroyed before the pool stops, so the runtime is gone before its workers are.
    runtime.reset();
    pool.stop();
    return 0;
}

} // namespace

/// Which registered bots offer /help, as commands.json says now.
int help_scope(const Context& ctx)
{
    ctx.cl.allow_only({"no-sync"});
    ctx.max_words(2);
    // The command targets are read once, before the list of bots, so every bot is judged by the
    // same state of the file.
    auto targets = bot::help_command_targets();
    if (!targets.ok())
        throw Failure("mainbot help-scope: " + targets.error().message);
    json out = json::array();
    std::string text;
    // The flag is inverted: the registry is synchronised unless --no-sync is given.
    for (const auto& entry : bot::registered_help_bots(!ctx.cl.flag("no-sync"))) {
        const bool help = bot::bot_allows_help(entry, targets.value());
        const std::string label = bot::label_for_bot(entry);
        out.push_back(
            {{"bot_key", entry.bot_key}, {"bot_type", entry.bot_type}, {"label", label}, {"help", help}});
        text +=
            label + "  [" + entry.bot_type + " " + entry.bot_key + "]  /help: " + (help ? "sì" : "no") + "\n";
    }
    // Drops the last line break. The check is needed because pop_back on an empty string is
    // undefined, and with no registered bots the text is empty.
    if (!text.empty())
        text.pop_back();
    return ctx.print(out, text);
}

// Picks the handler by an exact match of the word after "mainbot". Each handler checks its own
// options and number of words, so a new command needs its own allow_only and max_words calls.
int run_mainbot(const Context& ctx)
{
    const auto& command =
        ctx.cl.word(1, "mainbot command (config, queue, rich, draft, run, quota, telegraph)");
    if (command == "telegraph")
        return run_mainbot_telegraph(ctx);
    if (command == "tmdb")
        return run_mainbot_tmdb(ctx);
    if (command == "stars")
        return run_mainbot_stars(ctx);
    if (command == "package")
        return run_mainbot_package(ctx);
    if (command == "catalog")
        return run_mainbot_catalog(ctx);
    if (command == "config")
        return config(ctx);
    if (command == "queue")
        return queue(ctx);
    if (command == "rich")
        return rich(ctx);
    if (command == "draft")
        return draft(ctx);
    if (command == "run")
        return run(ctx);
    if (command == "help-scope")
        return help_scope(ctx);
    if (command == "quota")
        return quota(ctx);
    throw UsageError("unknown mainbot command (config, queue, rich, draft, run, quota, telegraph)");
}

} // namespace qv::qvctl
