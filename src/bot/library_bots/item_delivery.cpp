/*
 * Checks and carries out the delivery of a media item from its Telegram channels to a user's
 * private chat. send_item_to_user runs validate_delivery_now on a worker thread, checks the
 * channels, then fetches and sends the parts one after the other, and writes the counters once the
 * last part has gone out. Sends pass through send_with_retry, which waits for the chat's slot,
 * asks the scheduler for a lease and decides by the kind of error whether to try again. Refusals
 * and failures travel as exceptions and become an Outcome at the end; scheduler bookkeeping and
 * counters are only logged when they fail.
 */
#include "bot/library_bots/item_delivery.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/library/delivery_markers.h"
#include "bot/library/descriptors.h"
#include "bot/library_bots/admin_rights.h"
#include "identities/channel_peer_candidates.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "identities/scheduler/flood_wait.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/download_stats.h"
#include "storage/bot/personal_library.h"
#include "storage/bot/users.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/bot_index_reads.h"
#include "storage/index/index_db.h"
#include "storage/index/library_access.h"
#include "storage/media/media_requests.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot::library_bots {

namespace asio = boost::asio;
namespace sched = identities::scheduler;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<log::Logger> logger()
{
    return log::get("library_bot");
}

// Ids may be stored as numbers or as text, so both are brought to text: 42 and " 42 " both give
// "42". A missing key, a null or a value that is not an object gives an empty string, which
// callers treat as absent; other types come out as their JSON text.
std::string text_of(const json& object, const char* key)
{
    if (!object.is_object() || !object.contains(key) || object[key].is_null())
        return {};
    const auto& value = object[key];
    if (value.is_string())
        return text::trimmed_unicode(value.get<std::string>());
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    return text::trimmed_unicode(value.dump());
}

std::int64_t int_of(const json& object, const char* key, std::int64_t fallback = 0)
{
    // The key is tested first because operator[] on a const json with a missing key is undefined
    // behaviour.
    if (!object.is_object() || !object.contains(key))
        return fallback;
    return pyforms::safe_int(object[key], fallback);
}

// For refusals decided by the checks. The kind becomes the prefix of the text in safe_reason,
// which sets a refusal apart from a storage failure, thrown here as a plain runtime_error and
// labelled "Exception".
[[noreturn]] void refuse(const char* kind, const std::string& reason)
{
    throw DeliveryFailure(kind, reason);
}

/// What the checks found, for the sends and the counters.
struct Validated
{
    // Keeps the parsed package, since the title and the library names are read from it after the
    // sends.
    json package;
    std::vector<DeliveryRef> refs;
    json user;
};

/// The raw policy of the bot plug-in's file: a missing or unreadable file is an empty policy.
json delivery_policy(const std::filesystem::path& configured)
{
    // Read from disk for each check that needs it, so an edited limit applies from the next
    // delivery without a restart.
    const auto path = configured.empty() ? storage::settings::get_config_path() : configured;
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // missing, and an empty policy means no daily limit.
    if (!std::filesystem::exists(path, ec))
        return json::object();
    try {
        std::ifstream in(path);
        auto doc = json::parse(in);
        return doc.is_object() ? doc : json::object();
    } catch (const std::exception& e) {
        logger()->debug("Impossibile leggere policy bot admin: {}", e.what());
        return json::object();
    }
}

/// A reference still in the drive: an active files row whose folder is active (a part of a group is a row
/// of its own, so a trashed part or a trashed group's folder ends the delivery).
bool ref_in_drive(storage::sqlite::Database& db, const DeliveryRef& ref)
{
    // One row in an active place is enough, even when other rows of the same message lie in
    // trashed folders. An empty parent and "root" are the top of the drive and have no folder to
    // look up.
    for (const auto& [parent, name] :
         storage::index::active_file_parents(db, ref.message_id, ref.channel_id)) {
        (void)name;
        if (parent.empty() || parent == "root" || storage::index::active_folder(db, parent))
            return true;
    }
    return false;
}

/// Every read of the checks, in their order, on a worker thread.
Validated validate_delivery_now(const LibraryBotEnv& env,
                                const std::string& bot_key,
                                std::int64_t user_id,
                                std::int64_t item_id,
                                const std::string& day)
{
    Validated out;
    auto package = storage::media::get_media_item_delivery_package(env.media, item_id);
    if (!package.ok())
        throw std::runtime_error(package.error().message);
    if (!package.value())
        refuse("FileNotFoundError", "File non presente nel database media.");
    out.package = std::move(*package.value());
    // A package without "item" gets a null entry here instead of an exception. int_of then reads 0
    // from it, and the next test refuses the request.
    const auto& item = out.package["item"];
    const std::int64_t library_id = int_of(item, "library_id");
    if (library_id <= 0)
        refuse("PermissionError", "Libreria non valida.");
    auto associated = storage::media::bot_is_associated_with_library(env.media, library_id, bot_key);
    if (!associated.ok())
        throw std::runtime_error(associated.error().message);
    if (!associated.value())
        refuse("PermissionError", "Questo bot non è associato alla libreria richiesta.");
    auto user = storage::bot::get_user_for_bot(user_id, bot_key);
    if (!user.ok())
        throw std::runtime_error(user.error().message);
    // An unknown user and one whose status is not 1 get the same text, so the reply does not tell
    // which of the two it was.
    if (!user.value() || int_of(*user.value(), "status") != 1)
        refuse("PermissionError", "Utente non registrato o non autorizzato nel DB bot.");
    out.user = *user.value();
    if (pyforms::truthy(out.user.value("banned", json(0))))
        refuse("PermissionError", "Utente bannato.");
    // A row without a role counts as role 1 and so falls under the daily limit; other roles skip
    // the policy file altogether.
    const std::int64_t role = int_of(out.user, "role", 1);
    if (role == 1) {
        const auto policy = delivery_policy(env.policy_path);
        if (pyforms::truthy(policy.value("daily_download_limit_enabled", json(false)))) {
            const std::int64_t limit = int_of(policy, "daily_download_limit");
            // A limit of 0 or below means no limit even when the switch is on.
            if (limit > 0) {
                auto used = storage::bot::get_download_count(user_id, day);
                if (!used.ok())
                    throw std::runtime_error(used.error().message);
                // The count holds finished deliveries. With a limit of 5, a user at 4 gets the
                // fifth file and the next request, at 5, is refused.
                if (used.value() >= limit)
                    refuse("PermissionError",
                           "Limite download giornaliero raggiunto (" + std::to_string(limit) + ").");
            }
        }
    }
    // Collected before the drive and access checks because both work on the references. An empty
    // list is refused here, so the send loop later has at least one part.
    out.refs = delivery_refs(out.package);
    if (out.refs.empty())
        refuse("FileNotFoundError", "Riferimenti Telegram mancanti per questo file.");
    // The media database may still list a file the drive has trashed since: the index decides.
    // This thread's kept connection to the index: a delivery reads it twice, and each open parses the schema.
    auto index = storage::bot::kept_main_db();
    if (!index.ok())
        throw std::runtime_error(index.error().message);
    // Every part is checked before the first send, so a trashed part stops the delivery while the
    // user has received nothing.
    for (const auto& ref : out.refs)
        if (!ref_in_drive(*index.value(), ref))
            refuse("FileNotFoundError", "File non più presente nel drive.");
    std::vector<std::string> channels;
    // One entry per reference and in the same order; parts kept in one channel repeat its id.
    for (const auto& ref : out.refs)
        channels.push_back(ref.channel_id);
    const auto index_path = env.index_db.empty() ? storage::index::get_db_name() : env.index_db;
    // When the index is the default one the open connection is reused; a different path goes to
    // the overload that takes a path, which also needs the library id.
    auto access = index_path == storage::index::get_db_name()
                      ? storage::index::user_has_media_library_access(
                            *index.value(), user_id, channels, static_cast<int>(role))
                      : storage::index::user_has_media_library_access(
                            index_path, user_id, library_id, channels, static_cast<int>(role), true);
    if (!access.ok())
        throw std::runtime_error(access.error().message);
    // The reason comes from the access check and reaches the user as part of the error text.
    if (!access.value().allowed)
        refuse("PermissionError", access.value().reason);
    return out;
}

// The username goes first, without "@"; otherwise the first and last name, trimmed so that a
// missing half leaves no blank. The result is empty when none is set. It is used for the counters,
// not for replies.
std::string user_name_of(const json& user)
{
    std::string name = text_of(user, "username");
    if (!name.empty())
        return name;
    return text::trimmed_unicode(text_of(user, "first_name") + " " + text_of(user, "last_name"));
}

/// The scheduler's view of the bot.
sched::Candidate candidate_of(const RuntimeBot& bot)
{
    // The signature and the names are entered under more than one key, and each pair has to carry
    // the same value. display_name() supplies a label even for a bot without a username.
    json record{{"bot_key", bot.bot_key},
                {"token_sig", bot.token_sig},
                {"bot_sig", bot.token_sig},
                {"token_id", bot.token_id},
                {"username", bot.username},
                {"bot_username", bot.username},
                {"label", bot.display_name()},
                {"bot_label", bot.display_name()},
                {"display_name", bot.display_name()},
                {"source", "library_bot"}};
    return sched::Candidate(std::move(record));
}

using SendCall = std::function<mtproto::Task<mtproto::Message>(mtproto::Client&)>;

// Turns seconds into a point on the steady clock, so a change of the system time does not stretch
// or shorten the wait. Zero or less returns without suspending.
asio::awaitable<void> sleep_for(LibraryBotEnv& env, double seconds)
{
    if (seconds <= 0)
        co_return;
    const auto until =
        env.clock->steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds));
    co_await env.clock->sleep_until(until);
}

// Does nothing without a scheduler or when no lease was obtained, so callers need not test either.
// The lease is taken by reference and has to stay in the caller's frame until this ends. Failures
// are logged only: by now the send has its result, and a bookkeeping error must not replace it.
asio::awaitable<void>
release(LibraryBotEnv& env, sched::LeaseHandle& lease, std::string status, std::string error)
{
    if (env.scheduler == nullptr || !lease)
        co_return;
    try {
        auto task = env.scheduler->release(lease, std::move(status), std::move(error));
        const auto done = co_await std::move(task);
        if (!done.ok())
            logger()->debug("Runtime release Bot Librerie fallito: {}", done.error().message);
    } catch (const std::exception& e) {
        logger()->debug("Runtime release Bot Librerie fallito: {}", e.what());
    }
}

asio::awaitable<void> report_exception(LibraryBotEnv& env,
                                       const sched::Candidate& candidate,
                                       const mtproto::Error& error,
                                       std::string channel,
                                       std::string operation,
                                       int attempt,
                                       std::string rotation,
                                       bool requeued,
                                       const char* failed_log)
{
    // Tells the scheduler of an RPC error, with the attempt and what happens next. As in release,
    // a failure here is logged and the caller goes on with its own error handling.
    if (env.scheduler == nullptr)
        co_return;
    sched::ExceptionReport report;
    report.candidate = candidate;
    report.error = sched::BotError::from(error);
    report.channel_id = std::move(channel);
    report.plugin = "library_bot";
    report.operation = std::move(operation);
    report.permission = "send";
    report.attempts = attempt;
    report.rotation = std::move(rotation);
    report.requeued = requeued;
    try {
        auto task = env.scheduler->record_exception(std::move(report));
        const auto done = co_await std::move(task);
        if (!done.ok())
            logger()->debug("{}: {}", failed_log, done.error().message);
    } catch (const std::exception& e) {
        logger()->debug("{}: {}", failed_log, e.what());
    }
}

/// The user's private chat refuses the bot: written-off (CHAT_WRITE_FORBIDDEN), blocked (USER_IS_BLOCKED)
/// or never started (PEER_ID_INVALID for a private chat). Retrying changes none of them.
bool refuses_the_bot(const mtproto::RpcError& e)
{
    return e.name() == "CHAT_WRITE_FORBIDDEN" || e.name() == "USER_IS_BLOCKED" ||
           e.name() == "PEER_ID_INVALID";
}

// Makes at most three attempts, and lease refusals, flood waits and other RPC errors all draw on
// the same count. Each round takes a new chat slot and a new lease, and the lease is given back
// before any wait or exit. The call is made anew in each round, so it has to be repeatable. When
// the attempts run out the last exception is passed on with its type intact, which
// send_item_to_user relies on.
asio::awaitable<mtproto::Message> send_with_retry(LibraryBotEnv& env,
                                                  std::shared_ptr<RuntimeBot> bot,
                                                  std::string operation,
                                                  std::int64_t chat_id,
                                                  SendCall call)
{
    const auto candidate = candidate_of(*bot);
    const std::string channel = std::to_string(chat_id);
    for (int attempt = 1;; ++attempt) {
        {
            // Inside the loop, so a repeated send also keeps its distance from other messages to
            // the same chat.
            auto gate = respect_chat_rate(env, bot, chat_id);
            co_await std::move(gate);
        }
        sched::LeaseHandle lease;
        if (env.scheduler != nullptr) {
            sched::LeaseRequest request;
            request.candidate = candidate;
            request.channel_id = channel;
            request.plugin = "library_bot";
            request.operation = operation;
            request.permission = "send";
            request.attempts = attempt;
            request.ttl_seconds = 600;
            request.require_permission = false;
            // Holds the refusal until the handler has ended, because co_await is not allowed
            // inside a catch block.
            std::optional<std::string> refused;
            try {
                auto task = env.scheduler->acquire_operation(std::move(request));
                auto got = co_await std::move(task);
                // An error result is not a refusal: it is logged and the send goes on without a
                // lease. Only BotRuntimeUnavailable puts the send off.
                if (got.ok())
                    lease = std::move(got).value();
                else
                    logger()->debug(
                        "Lease Bot Librerie non ottenuto chat={}: {}", chat_id, got.error().message);
            } catch (const sched::BotRuntimeUnavailable& e) {
                if (attempt >= 3)
                    throw;
                refused = e.what();
            }
            if (refused) {
                logger()->info(
                    "Bot Librerie {} rinviato dal runtime centrale: {}", bot->display_name(), *refused);
                {
                    // Waits 0.4 s after the first refusal and 0.8 s after the second; the third is
                    // thrown above.
                    auto awaited1 = sleep_for(env, std::min(2.0, 0.4 * attempt));
                    co_await std::move(awaited1);
                }
                continue;
            }
        }
        std::exception_ptr failure;
        // Whatever the send throws is kept and sorted after the handler, where awaiting is
        // possible again.
        try {
            auto task = call(*bot->client);
            auto message = co_await std::move(task);
            if (env.scheduler != nullptr) {
                sched::SuccessReport report;
                report.candidate = candidate;
                report.channel_id = channel;
                report.plugin = "library_bot";
                report.operation = operation;
                report.permission = "send";
                // The message is already with the user. Without this inner try, an error from the
                // bookkeeping would fall into the outer handler and be treated as a failed send,
                // which could send the message twice.
                try {
                    auto done_task = env.scheduler->record_success(std::move(report));
                    const auto done = co_await std::move(done_task);
                    if (!done.ok())
                        logger()->debug("Runtime success Bot Librerie fallito: {}", done.error().message);
                } catch (const std::exception& e) {
                    logger()->debug("Runtime success Bot Librerie fallito: {}", e.what());
                }
            }
            {
                auto awaited2 = release(env, lease, "done", {});
                co_await std::move(awaited2);
            }
            co_return message;
        } catch (...) {
            failure = std::current_exception();
        }
        // A copy of the RPC error, for its name and seconds after the handler is gone. The
        // exception pointer stays untouched for the rethrow.
        std::optional<mtproto::RpcError> rpc;
        std::string reason;
        try {
            std::rethrow_exception(failure);
        } catch (const mtproto::RpcError& e) {
            rpc = e;
            reason = safe_reason(e);
        } catch (const std::exception& e) {
            reason = safe_reason(e);
        } catch (...) {
            reason = "errore sconosciuto";
        }
        // An error that is not an answer of the Telegram server ends the send at once: no further
        // attempt and no report, just the lease given back.
        if (!rpc) {
            {
                auto awaited3 = release(env, lease, "error", reason);
                co_await std::move(awaited3);
            }
            std::rethrow_exception(failure);
        }
        const auto& e = *rpc;
        if (e.name() == "FLOOD_WAIT") {
            {
                // The lease goes back before the wait, which can last minutes, so that it is not
                // held while nothing is being sent.
                auto awaited4 = release(env, lease, "error", reason);
                co_await std::move(awaited4);
            }
            // A missing or non-positive number of seconds becomes 3, and 300 is the ceiling: 42
            // stays 42, 900 becomes 300.
            int wait = e.seconds().value_or(0);
            if (wait <= 0)
                wait = 3;
            wait = std::min(wait, 300);
            {
                auto awaited5 = report_exception(env,
                                                 candidate,
                                                 e,
                                                 channel,
                                                 operation,
                                                 attempt,
                                                 "queue_wait",
                                                 true,
                                                 "Runtime FloodWait Bot Librerie fallito");
                co_await std::move(awaited5);
            }
            logger()->warn("FloodWait {}s su {} chat={}", wait, bot->display_name(), chat_id);
            {
                // The random share keeps several waiting sends from waking together: a wait of 42
                // lasts between 42.2 and 42.8 seconds.
                auto awaited6 = sleep_for(env, wait + 0.2 + 0.6 * env.draw());
                co_await std::move(awaited6);
            }
            if (attempt >= 3)
                std::rethrow_exception(failure);
            continue;
        }
        // The reason lies with this user's chat, so it is neither retried nor reported as an error
        // of the bot. The exception keeps its type, by which is_chat_write_forbidden finds it
        // again.
        if (refuses_the_bot(e)) {
            {
                auto awaited7 = release(env, lease, "error", "ChatWriteForbiddenError");
                co_await std::move(awaited7);
            }
            std::rethrow_exception(failure);
        }
        {
            auto awaited8 = release(env, lease, "error", reason);
            co_await std::move(awaited8);
        }
        {
            // The requeued flag is true for attempts 1 and 2 and false for the third, matching the
            // test that follows.
            auto awaited9 = report_exception(env,
                                             candidate,
                                             e,
                                             channel,
                                             operation,
                                             attempt,
                                             "retry",
                                             attempt < 3,
                                             "Runtime RPCError Bot Librerie fallito");
            co_await std::move(awaited9);
        }
        if (attempt >= 3)
            std::rethrow_exception(failure);
        // Grows with the attempt: 1.7 + 0.1 plus up to 0.4 gives 1.8 to 2.2 s after the first, and
        // 2.89 + 0.1 plus up to 0.4 gives about 3.0 to 3.4 s after the second.
        const double backoff = std::min(10.0, std::pow(1.7, attempt) + 0.1 + 0.4 * env.draw());
        logger()->warn("RPCError {} tentativo {}/3, backoff {:.1f}s", e.raw_name(), attempt, backoff);
        {
            auto awaited10 = sleep_for(env, backoff);
            co_await std::move(awaited10);
        }
    }
}

// The type inside an exception_ptr can only be seen by rethrowing it. The pointer must not be
// null, which the caller tests beforehand.
bool is_chat_write_forbidden(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const mtproto::RpcError& e) {
        return refuses_the_bot(e);
    } catch (...) {
        return false;
    }
}

} // namespace

std::string RuntimeBot::display_name() const
{
    if (!username.empty())
        return username;
    if (!label.empty())
        return label;
    if (!token_id.empty())
        return token_id;
    // Last resort, the first eight characters of the key; a shorter key is returned whole, as
    // substr from 0 does not throw.
    return bot_key.substr(0, 8);
}

double LibraryBotEnv::draw() const
{
    // A supplied jitter function replaces the generator, and its result is clamped so that the
    // waits computed from it stay within their ranges.
    if (jitter)
        return std::clamp(jitter(), 0.0, 1.0);
    // One engine per thread, seeded at its first use: the standard engines may not be shared
    // between threads without a lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::string safe_reason(const std::exception& failure)
{
    // Finds the label by the dynamic type, in this order; exceptions of other types, the
    // runtime_error of a storage failure among them, become "Exception".
    std::string kind;
    if (const auto* own = dynamic_cast<const DeliveryFailure*>(&failure))
        kind = own->kind();
    else if (dynamic_cast<const sched::BotRuntimeUnavailable*>(&failure) != nullptr)
        kind = "BotRuntimeUnavailable";
    else if (const auto* mt = dynamic_cast<const mtproto::Error*>(&failure))
        kind = std::string(mt->kind_name());
    else
        kind = "Exception";
    std::string text = kind + ": " + failure.what();
    // Line breaks become blanks one for one, so the reason stays on a single line in the log and
    // in the reply.
    for (auto& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    // The limit covers the label too. It counts code points, so an accented letter is never cut in
    // half.
    return text::first_code_points(text, 260);
}

std::string safe_reason(const std::exception_ptr& failure)
{
    // Tested first because rethrowing a null pointer is undefined behaviour.
    if (!failure)
        return "errore sconosciuto";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return safe_reason(e);
    } catch (...) {
        return "errore sconosciuto";
    }
}

// A non-empty parts list decides alone, and the item's own reference is used only without one. The
// order of the parts is kept, since it later gives the part numbers. An empty result is no error
// here; validate_delivery_now refuses it.
std::vector<DeliveryRef> delivery_refs(const json& package)
{
    std::vector<DeliveryRef> out;
    const auto parts = package.value("parts", json::array());
    if (parts.is_array() && !parts.empty()) {
        for (const auto& part : parts) {
            // The inner int_of is the fallback of the outer one: "size" counts first, then
            // "file_size", then 0.
            DeliveryRef ref{text_of(part, "channel_id"),
                            text_of(part, "message_id"),
                            text_of(part, "file_id"),
                            text_of(part, "file_name"),
                            int_of(part, "size", int_of(part, "file_size"))};
            if (!ref.channel_id.empty() && !ref.message_id.empty())
                out.push_back(std::move(ref));
        }
        return out;
    }
    const auto item = package.value("item", json::object());
    DeliveryRef ref{text_of(item, "file_channel_id"),
                    text_of(item, "file_message_id"),
                    text_of(item, "file_id"),
                    text_of(item, "file_name"),
                    int_of(item, "file_size")};
    // A "qvmulti" reference stands for a group and not for a message. get_message could not use
    // it: its message id has to be a number, and std::stoll throws on text such as "qvmulti:7".
    if (ref.channel_id.empty() || ref.message_id.empty() || text::casefold(ref.channel_id) == "qvmulti" ||
        ref.message_id.starts_with("qvmulti:"))
        return out;
    out.push_back(std::move(ref));
    return out;
}

asio::awaitable<void>
respect_chat_rate(LibraryBotEnv& env, std::shared_ptr<RuntimeBot> bot, std::int64_t chat_id)
{
    // The slot is taken before the wait, so two sends of one chat queue 1.15 s apart while every other
    // chat of the bot goes on at once.
    const auto now = env.clock->steady_now();
    // Converted to the clock's own duration so that the sum below keeps the type of the stored
    // slot.
    const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(kChatGapSeconds));
    // A chat seen for the first time gets a default entry in the past and goes out at once. Three
    // sends at second 0 take the slots 0, 1.15 and 2.30.
    auto& next = bot->next_send_by_chat[chat_id];
    const auto slot = std::max(now, next);
    // Written before any suspension, so another coroutine of the loop cannot read the old slot in
    // between. The reference into the map is not used after the wait.
    next = slot + gap;
    if (slot > now)
        co_await env.clock->sleep_until(slot);
}

asio::awaitable<mtproto::Message>
send_text(LibraryBotEnv& env, std::shared_ptr<RuntimeBot> bot, std::int64_t chat_id, std::string text)
{
    // Telegram rejects a message without text, so an empty one is replaced before the first
    // attempt.
    if (text.empty())
        text = std::string(SAFE_TEXT);
    // Captures copies and builds a new message at each call, because send_with_retry may call it
    // up to three times.
    SendCall call = [chat_id, text](mtproto::Client& client) {
        return client.send_message(mtproto::PeerRef(static_cast<mtproto::PeerId>(chat_id)),
                                   mtproto::FormattedText{text, {}});
    };
    auto task = send_with_retry(env, std::move(bot), "send_message", chat_id, std::move(call));
    co_return co_await std::move(task);
}

// Passes on a reference to media already on Telegram instead of the file's bytes. The options are
// captured by value and left unchanged, so that a repeated call sends the same caption.
asio::awaitable<mtproto::Message> send_file(LibraryBotEnv& env,
                                            std::shared_ptr<RuntimeBot> bot,
                                            std::int64_t chat_id,
                                            mtproto::MediaRef media,
                                            std::string caption)
{
    mtproto::SendFileOptions options;
    options.caption = mtproto::FormattedText{std::move(caption), {}};
    SendCall call = [chat_id, media, options](mtproto::Client& client) {
        return client.send_file(
            mtproto::PeerRef(static_cast<mtproto::PeerId>(chat_id)), mtproto::MediaSource(media), options);
    };
    auto task = send_with_retry(env, std::move(bot), "send_file", chat_id, std::move(call));
    co_return co_await std::move(task);
}

asio::awaitable<std::optional<mtproto::Message>>
get_message(std::shared_ptr<RuntimeBot> bot, std::string channel_id, std::string message_id)
{
    // Throws for an id that does not begin with a number, before any request is made;
    // send_item_to_user turns that into a failed outcome.
    const auto id = static_cast<mtproto::MessageId>(std::stoll(message_id));
    std::exception_ptr last;
    // A channel id can be written in several forms, tried in order. Only an exception leads to the
    // next form; the first answer counts, even when it says that the message does not exist.
    for (const auto& candidate : storage::mtproto_entity_candidates(channel_id)) {
        try {
            auto task = bot->client->get_messages(identities::to_client_peer(candidate), {id});
            auto found = co_await std::move(task);
            if (found.empty() || !found.front())
                co_return std::nullopt;
            co_return std::move(found.front());
        } catch (const std::exception& e) {
            // The candidate is a variant of text and numbers, so the visitor brings either to text
            // for the log.
            logger()->debug("get_messages fallito {}/{} con {}: {}",
                            channel_id,
                            message_id,
                            std::visit(
                                [](const auto& v) {
                                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                                        return v;
                                    else
                                        return std::to_string(v);
                                },
                                candidate),
                            e.what());
            last = std::current_exception();
        }
    }
    // With several failures the last one is reported. No candidates at all gives an empty result,
    // which the caller treats as a message not found.
    if (last)
        std::rethrow_exception(last);
    co_return std::nullopt;
}

// Nothing is sent until the checks have passed, and nothing is counted until the last part is out.
// Failures up to that point become an Outcome with ok false and a text for the user.
asio::awaitable<Outcome> send_item_to_user(LibraryBotEnv& env,
                                           std::string bot_key,
                                           std::int64_t user_id,
                                           std::int64_t item_id,
                                           std::string request_tag)
{
    auto bot = env.find_bot ? env.find_bot(bot_key) : nullptr;
    if (!bot)
        co_return Outcome{false, "Bot non avviato o non disponibile."};
    // Declared outside the try because the failure branch and the counters after it still need
    // them.
    Validated checked;
    std::string title;
    int sent = 0;
    std::exception_ptr failure;
    try {
        const std::string day = storage::bot::download_day(*env.clock);
        // The user, item and day are copied into the job, and env is borrowed while this coroutine
        // waits. The day is fixed here so that the limit is checked against one value.
        std::function<Validated()> job = [&env, bot_key, user_id, item_id, day] {
            return validate_delivery_now(env, bot_key, user_id, item_id, day);
        };
        checked = co_await run_blocking<Validated>(*env.db, std::move(job));
        const auto& item = checked.package["item"];
        title = text_of(item, "title");
        if (title.empty())
            title = text_of(item, "file_name");
        if (title.empty())
            title = "Media " + std::to_string(item_id);

        // Comes after the database checks, so a refused request costs no channel check. Its own
        // outcome is returned unchanged.
        auto check_task = ensure_channels_valid(bot, checked.refs);
        const auto channels = co_await std::move(check_task);
        if (!channels.ok)
            co_return channels;

        const int n = static_cast<int>(checked.refs.size());
        // Sent inside the try, so a user who cannot be written to ends the delivery before any
        // part is fetched. The notice is not included in the final count of messages.
        if (n > 1) {
            auto notice = send_text(
                env, bot, user_id, "Invio multipart: " + title + " (" + std::to_string(n) + " parti).");
            (void)co_await std::move(notice);
        }
        // Strictly one after the other: a part is fetched only when the one before has been sent,
        // which keeps them in order in the chat. The counter starts at 1 because it appears in the
        // caption, as in "Parte 1/3".
        for (int i = 1; i <= n; ++i) {
            const auto& ref = checked.refs[static_cast<std::size_t>(i - 1)];
            auto fetch = get_message(bot, ref.channel_id, ref.message_id);
            auto source = co_await std::move(fetch);
            // The checks looked at the databases only; a message deleted from the channel shows up
            // here, possibly after earlier parts were sent.
            if (!source)
                refuse("FileNotFoundError",
                       "Messaggio non trovato: " + ref.channel_id + "/" + ref.message_id);
            std::string caption;
            if (n > 1)
                caption = "Parte " + std::to_string(i) + "/" + std::to_string(n) + " - " +
                          (ref.file_name.empty() ? title : ref.file_name);
            else
                caption = source->text.text.empty() ? title : source->text.text;
            // Added to every part, with or without media, so each message carries the item, its
            // position, the total and the tag of the request.
            caption = append_delivery_marker(caption, delivery_marker(item_id, i, n, request_tag));
            // Only documents and photos are sent as media; for anything else the caption built
            // above goes out as a plain text message.
            const bool has_media = source->document() != nullptr || source->photo() != nullptr;
            if (has_media) {
                auto send = send_file(env, bot, user_id, mtproto::ref_of(source->media), caption);
                (void)co_await std::move(send);
            } else {
                auto send = send_text(env, bot, user_id, caption);
                (void)co_await std::move(send);
            }
            ++sent;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Tested before the general text because the user can mend this case alone, by starting
        // the bot.
        if (is_chat_write_forbidden(failure))
            co_return Outcome{false,
                              "Non posso scriverti in privata. Apri il bot e premi Start, poi riprova."};
        const auto reason = safe_reason(failure);
        logger()->error("Invio media {} a user={} fallito: {}", item_id, user_id, reason);
        co_return Outcome{false, "Errore invio file: " + reason};
    }

    // Every part has arrived: a counter that cannot be written is logged, never turned into a failure
    // (the client would ask again and get the files twice).
    const auto& item = checked.package["item"];
    const std::string user_name = user_name_of(checked.user);
    const std::string library_id = text_of(item, "library_id");
    const std::string library_name = text_of(item, "library_name");
    // Read again after the sends: a delivery that runs past the change of day is counted on the
    // day it finished.
    const std::string day = storage::bot::download_day(*env.clock);

    // Two separate errors because they are logged differently: a lost count as an error, a lost
    // watch position at debug level.
    struct Recorded
    {
        std::string count_error, watch_error;
    };
    try {
        // The counters and the watch position in one commit of the bot database: one log sync per
        // delivery, in place of one per write.
        std::function<Recorded()> record = [=] {
            Recorded out;
            // Filled before the commit is opened, so the media database is not read in the middle
            // of a write to the bot database. If describing the item fails, the descriptor stays
            // null and only the watch position is skipped.
            storage::bot::Descriptor descriptor;
            try {
                descriptor = describe_media_item(env.media, item_id);
            } catch (const std::exception& e) {
                out.watch_error = e.what();
            }
            auto committed = storage::bot::in_one_commit([&] {
                // Adds 1 per delivery however many parts it had, so a file in three parts uses up
                // one unit of the daily limit.
                auto added = storage::bot::increment_download_count(user_id, user_name, day, 1);
                if (!added.ok()) {
                    out.count_error = added.error().message;
                } else {
                    // Written only when the user's own count went through, so that an error from
                    // the first write is not overwritten.
                    auto recorded = storage::bot::record_media_item_download(nlohmann::json(user_id),
                                                                             user_name,
                                                                             std::to_string(item_id),
                                                                             title,
                                                                             library_id,
                                                                             library_name,
                                                                             1);
                    if (!recorded.ok())
                        out.count_error = recorded.error().message;
                }
                // Returning here ends only the lambda: the counters written above still belong to
                // the commit.
                if (descriptor.is_null() || descriptor.empty())
                    return;
                storage::bot::WatchOptions options;
                options.source = "library_bot";
                auto stored = storage::bot::record_watch_descriptor(user_id, descriptor, options);
                if (!stored.ok())
                    out.watch_error = stored.error().message;
            });
            // The lambda returns nothing and just notes its errors, so this concerns the commit
            // itself. When it fails neither the counters nor the position are stored, hence both
            // errors are set.
            if (!committed.ok()) {
                out.count_error = committed.error().message;
                out.watch_error = committed.error().message;
            }
            return out;
        };
        // Awaited before the outcome is returned, so the caller's next step finds the counters
        // written or their failure logged.
        const auto recorded = co_await run_blocking<Recorded>(*env.db, std::move(record));
        if (!recorded.count_error.empty())
            logger()->error("Conteggio download non registrato user={} item={}: {}",
                            user_id,
                            item_id,
                            recorded.count_error);
        if (!recorded.watch_error.empty())
            logger()->debug("Posizione logica media {} non registrata per user={}: {}",
                            item_id,
                            user_id,
                            recorded.watch_error);
    } catch (const std::exception& e) {
        logger()->error("Conteggio download non registrato user={} item={}: {}", user_id, item_id, e.what());
    }
    logger()->info(
        "Inviato media {} a user={} via {} ({} parti)", item_id, user_id, bot->display_name(), sent);
    // Reports success even if the counters failed, since the files have arrived. The number covers
    // the parts alone.
    co_return Outcome{true, "Inviato " + std::to_string(sent) + " messaggio/i."};
}

} // namespace qv::bot::library_bots
