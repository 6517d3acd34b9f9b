/*
 * Delivers a stored file to a chat and counts it. send_file_ref_with_quota takes the user's lock,
 * resolves the references and tests the quota in one database job, copies the messages through
 * send_file_ref and counts what really went out. A count that bears on the quota is written before
 * the lock is released; the watch history, and the statistics of users without a quota, go to a
 * background task. The blocking functions ending in _now run here inside db_call jobs, away from
 * the coroutine.
 */
#include "bot/delivery/file_delivery.h"

#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "bot/conversation/background_tasks.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/delivery/delivery_state.h"
#include "bot/delivery/quota.h"
#include "bot/library/browse.h"
#include "bot/library/descriptors.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "storage/bot/download_stats.h"
#include "storage/bot/personal_library.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

auto logger()
{
    return log::get("bot");
}

// Asio reports cancellation as a system_error with operation_aborted. Other exception types give a
// null cast and count as ordinary failures.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

// An absent key, a value that is not a string and a user that is not an object all give an empty
// text, so callers can join the results without tests.
std::string text_of(const nlohmann::json& user, const char* key)
{
    if (!user.is_object())
        return {};
    const auto it = user.find(key);
    return it != user.end() && it->is_string() ? text::trimmed_unicode(it->get<std::string>())
                                               : std::string();
}

/// Best effort: the stored file described and kept in the user's watch history.
void record_watch_for_file_now(std::int64_t user_id,
                               const std::string& message_id,
                               const std::string& channel_id)
{
    try {
        const auto descriptor = describe_file(message_id, channel_id);
        // A file that cannot be described leaves no history entry and no log line.
        if (descriptor.empty())
            return;
        storage::bot::WatchOptions options;
        options.source = "media_bot";
        // A failed result is turned into an exception, so the catch below logs it in the same way
        // as an error thrown by the description.
        if (auto recorded = storage::bot::record_watch_descriptor(user_id, descriptor, options);
            !recorded.ok())
            throw std::runtime_error(recorded.error().message);
    } catch (const std::exception& e) {
        logger()->warn("Registrazione continua a guardare fallita user={} file={}:{}: {}",
                       user_id,
                       channel_id,
                       message_id,
                       e.what());
    }
}

/// The task name's id part: the first 24 characters.
std::string short_id(const std::string& id)
{
    return id.substr(0, 24);
}

// Without a registry the work is dropped, not run in place: an asio awaitable that nobody awaits
// does not start.
void schedule(DeliveryDeps& deps, asio::awaitable<void> work, std::string name)
{
    if (deps.tasks != nullptr)
        deps.tasks->schedule_delivery_background(*deps.call.env, std::move(work), std::move(name));
}

asio::awaitable<void> send_deleter(BotEnv& env, std::int64_t chat_id, std::vector<std::int32_t> ids)
{
    std::string title, label;
    (void)co_await send_deleter_for_ids(
        env, chat_id, std::move(ids), std::move(title), std::move(label), nullptr);
}

} // namespace

double delivery_monotonic_now(const BotEnv& env)
{
    // Steady time, so the distance between two stamps stays right when the wall clock is changed.
    return std::chrono::duration<double>(env.clock->steady_now().time_since_epoch()).count();
}

std::string delivery_user_name(const nlohmann::json& user)
{
    if (auto name = text_of(user, "username"); !name.empty())
        return name;
    // The outer trim removes the joining space when one name is missing: a first name "Anna" alone
    // gives "Anna " and then "Anna". With neither name the result is empty.
    return text::trimmed_unicode(text_of(user, "first_name") + " " + text_of(user, "last_name"));
}

std::vector<DeliveryRef> expand_file_source_refs_now(const std::string& message_id,
                                                     const std::string& channel_id,
                                                     const std::string& file_name)
{
    // The trimmed ids are used from here on. An empty message id gives no references, which
    // send_file_ref_with_quota answers with the not-found notice.
    const std::string message = text::trimmed_unicode(message_id);
    const std::string channel = text::trimmed_unicode(channel_id);
    if (message.empty())
        return {};
    // A plain file is its own single reference and needs no database read.
    if (!is_virtual_file_ref(message, channel))
        return {DeliveryRef{message, file_name, channel}};
    auto parts = library::get_multipart_file_parts(message);
    // A failed read looks to the caller like a file without parts: no references, and the same
    // notice to the user.
    if (!parts.ok()) {
        logger()->warn("Parti multi-parte non lette {}: {}", message, parts.error().message);
        return {};
    }
    std::vector<DeliveryRef> refs;
    // For a file named "Film.mkv" with a first part "Film.001" and a second part without a name,
    // the references carry "Film.001" and "Film.mkv".
    for (const auto& part : parts.value())
        refs.push_back(DeliveryRef{
            part.message_id, part.file_name.empty() ? file_name : part.file_name, part.channel_id});
    return refs;
}

void register_download_delivery_now(std::int64_t user_id,
                                    const nlohmann::json& user,
                                    const std::string& message_id,
                                    const std::string& channel_id,
                                    std::int64_t count,
                                    const std::string& day)
{
    const std::string name = delivery_user_name(user);
    const auto stats_failed = [&](const std::string& why) {
        logger()->warn("Statistica download non registrata user={} file={}:{}: {}",
                       user_id,
                       channel_id,
                       message_id,
                       why);
    };
    // One commit for both: a delivery's counting is on every press's path.
    auto counted =
        storage::bot::record_counted_file_download(user_id, name, day, message_id, channel_id, count);
    // Success here means the daily counter was written. The statistics may still have failed on
    // their own, and that is only worth a warning.
    if (counted.ok()) {
        if (!counted.value().stats_error.empty())
            stats_failed(counted.value().stats_error);
        return;
    }
    logger()->error("Contatore download non aggiornato user={}: {}", user_id, counted.error().message);
    // The joint write failed, so the statistics are tried alone to keep the download in them. The
    // daily counter is not tried again and stays without these units.
    if (auto recorded = storage::bot::record_file_download(user_id, name, message_id, channel_id, count);
        !recorded.ok())
        stats_failed(recorded.error().message);
}

asio::awaitable<void> post_delivery_accounting(BotEnv& env, DeliveryAccounting what)
{
    // Read when the coroutine starts and not inside the job, so waiting for the database past
    // midnight does not move the count to the next day.
    const std::string day = storage::bot::download_day(*env.clock);
    // The job owns copies of all it reads, because it runs apart from this coroutine.
    std::function<int()> job = [what, day] {
        if (what.register_download)
            register_download_delivery_now(
                what.user_id, what.user, what.message_id, what.channel_id, what.count, day);
        if (what.record_watch)
            record_watch_for_file_now(what.user_id, what.message_id, what.channel_id);
        // db_call is used with a result type, so the job returns a value that nobody reads.
        return 0;
    };
    (void)co_await db_call<int>(*env.state, std::move(job));
}

asio::awaitable<std::vector<std::int32_t>>
send_file_ref(DeliveryDeps& deps, std::int64_t chat_id, std::vector<DeliveryRef> refs, bool with_deleter)
{
    auto& env = *deps.call.env;
    std::vector<std::int32_t> slots;
    std::exception_ptr failure;
    try {
        std::optional<std::vector<std::string>> no_captions;
        slots = co_await copy_source_messages_batch(
            env, deps.call.update, chat_id, std::move(refs), std::move(no_captions), deps.hooks);
    } catch (const std::exception& e) {
        // Cancellation leaves at once. Another failure is kept and thrown again at the end of the
        // function.
        if (is_cancel(e))
            throw;
        failure = std::current_exception();
    }
    std::vector<std::int32_t> sent;
    // A zero slot means no message was sent for that reference, so it must reach neither the count
    // nor the delete options. Slots 41, 0, 43 give the two ids 41 and 43.
    for (const auto id : slots)
        if (id != 0)
            sent.push_back(id);
    // The deleter gets its own copy of the ids, since they are also the return value. The chat and
    // the first id together make the task's name.
    if (with_deleter && !sent.empty())
        schedule(deps,
                 send_deleter(env, chat_id, sent),
                 "delivery-options-" + std::to_string(chat_id) + "-" + std::to_string(sent.front()));
    if (failure)
        std::rethrow_exception(failure);
    co_return sent;
}

asio::awaitable<std::vector<std::int32_t>> send_file_ref_with_quota(DeliveryDeps& deps,
                                                                    FileDeliveryRequest request)
{
    auto& env = *deps.call.env;
    // Taken before the lock, so the logged time includes the wait behind the same user's earlier
    // request.
    const auto start = env.clock->steady_now();
    // One lock per user makes two quick presses run one after the other, so the second quota test
    // sees what the first has counted. The lock is declared before its guard and is thus destroyed
    // after it.
    auto lock = deps.state->locks.lock_for(request.user_id, delivery_monotonic_now(env));
    auto guard = co_await lock->lock();

    // The references and the quota test in one trip to the database thread: every press pays for it.
    struct Prepared
    {
        std::vector<DeliveryRef> refs;
        // Left at its default when there are no references. That value is not read, because the
        // empty list returns first.
        QuotaDecision quota;
    };

    const auto view = env.state->config();
    // The request's fields are copied into the job, not moved: the coroutine still needs them for
    // the notices, the counting and the log. The configuration view is captured too, which keeps
    // it for as long as the job runs.
    std::function<Prepared()> prepare = [given = request.source_refs,
                                         m = request.message_id,
                                         c = request.channel_id,
                                         n = request.file_name,
                                         user_id = request.user_id,
                                         user = request.user,
                                         view,
                                         clock = env.clock] {
        Prepared out;
        // References given by the caller are used as they are, even an empty list; the file is
        // looked up only when none were given.
        out.refs = given ? *given : expand_file_source_refs_now(m, c, n);
        // The quota is asked for the whole file at once, one unit per reference. A file in three
        // parts asks for three units, and a refusal sends none of them.
        if (!out.refs.empty())
            out.quota = check_daily_download_quota_now(
                user_id, user, *view, static_cast<std::int64_t>(out.refs.size()), *clock);
        return out;
    };
    auto prepared = co_await db_call<Prepared>(*env.state, std::move(prepare));
    auto refs = std::move(prepared.refs);
    if (refs.empty()) {
        auto notice = bot_text("errors.orig_not_found");
        co_await send_notice(env, request.chat_id, std::move(notice), deps.call.update.get());
        co_return std::vector<std::int32_t>{};
    }
    const auto quota = std::move(prepared.quota);
    if (!quota.allowed) {
        co_await send_notice(env, request.chat_id, quota.text, deps.call.update.get());
        co_return std::vector<std::int32_t>{};
    }
    const auto sent = co_await send_file_ref(deps, request.chat_id, std::move(refs), request.with_deleter);
    if (!sent.empty()) {
        // Counts the messages sent, not the units asked for: three references with one zero slot
        // count as two.
        const auto count = static_cast<std::int64_t>(sent.size());
        if (quota.applies) {
            // Counted before the lock goes, so the user's next request sees these units.
            std::function<int()> count_now = [request, count, day = quota.day] {
                // Uses the day the quota was tested for, so a copy that runs past midnight is
                // charged to the day that allowed it.
                register_download_delivery_now(
                    request.user_id, request.user, request.message_id, request.channel_id, count, day);
                return 0;
            };
            (void)co_await db_call<int>(*env.state, std::move(count_now));
        }
        // The statistics are left to this step only when the quota branch above has not run, so
        // one delivery is never counted twice. The watch history is wanted in both cases.
        DeliveryAccounting after{request.user_id,
                                 request.user,
                                 request.message_id,
                                 request.channel_id,
                                 count,
                                 !quota.applies,
                                 true};
        // Scheduled and not awaited, so the user's lock is not held for it. Without a registry
        // this step does not happen.
        schedule(deps,
                 post_delivery_accounting(env, std::move(after)),
                 "delivery-accounting-" + std::to_string(request.user_id) + "-" +
                     short_id(request.message_id));
    } else {
        // Nothing was sent, although the copy did not throw: the user gets the same notice as for
        // a missing file and nothing is charged. A copy that throws has already left the function,
        // before any counting.
        auto notice = bot_text("errors.orig_not_found");
        co_await send_notice(env, request.chat_id, std::move(notice), deps.call.update.get());
    }
    log::get("bot.performance")
        ->info("delivery_click ref={}:{} user={} files={} elapsed_ms={:.1f}",
               request.channel_id,
               request.message_id,
               request.user_id,
               sent.size(),
               std::chrono::duration<double, std::milli>(env.clock->steady_now() - start).count());
    co_return sent;
}

} // namespace qv::bot
