/*
 * Answers private texts of the TV app, either with a notice on access or with marked copies of
 * stored Telegram messages. on_app_message tries the login probe first, then turns a file request
 * into an alias, a media item or direct source references, and hands it to one of two delivery
 * coroutines. Both deliveries keep one order: access, references and their scope, the per-user
 * lock, quota, copy, accounting; a failed step sends its notice and ends the request. Storage work
 * runs in functors passed to db_call, which capture their inputs by value. The lock guard lives
 * until the delivery coroutine returns, so it spans the quota test and the copy.
 */
#include "bot/delivery/tvapp_requests.h"

#include <chrono>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "bot/conversation/background_tasks.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/system_commands.h"
#include "bot/delivery/delivery_scope.h"
#include "bot/delivery/delivery_state.h"
#include "bot/delivery/quota.h"
#include "bot/library/delivery_markers.h"
#include "bot/library/descriptors.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "mtproto/errors.h"
#include "storage/bot/content_refs.h"
#include "storage/bot/download_stats.h"
#include "storage/bot/personal_library.h"
#include "storage/bot/users.h"
#include "storage/formats/multipart_group.h"
#include "storage/media/media_requests.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

auto logger()
{
    return log::get("bot");
}

// Asio reports a cancelled operation as a system_error with operation_aborted. marked_copy needs
// to tell it from a delivery failure, since a cancelled coroutine must unwind rather than send a
// notice.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

// Compared with an already lowercased payload, so entries must stay lowercase. Each word has a
// colon and an underscore form; Telegram start parameters admit the underscore but not the colon.
// One match is enough, so order has no effect.
constexpr std::string_view kPrefixes[] = {"qvitem:",
                                          "qvitem_",
                                          "qvref:",
                                          "qvref_",
                                          "qvmulti:",
                                          "qvmulti_",
                                          "qvsrc:",
                                          "qvsrc_",
                                          "qvsrcs:",
                                          "qvsrcs_",
                                          "qvfile:",
                                          "qvfile_",
                                          "file:",
                                          "file_",
                                          "item:",
                                          "item_"};
/// Ids from here up are aliases of stored sources (app packages' `source_media_item_id`), never items.
constexpr std::int64_t kAliasIdBase = 1'000'000'000'000'000LL;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/// (command word, payload) of a normalised text; the payload after the first run of blanks, trimmed.
std::pair<std::string, std::string> split_command(const std::string& text)
{
    // "/get  qvitem:12 x" gives {"/get", "qvitem:12 x"}. Without a blank, end reaches text.size(),
    // where substr is still valid and yields an empty payload.
    std::size_t end = 0;
    while (end < text.size() && !is_blank(text[end]))
        ++end;
    return {text.substr(0, end), text::trimmed_unicode(std::string_view(text).substr(end))};
}

// Empty text is refused explicitly, because find_first_not_of would also report npos for it. Signs
// and inner blanks fail too.
bool all_digits(std::string_view s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads a field without throwing on a row that is no object, a missing key or a null: all give
// empty text. Ids stored as 42 or as " 42 " both come out as "42", so callers need not care how a
// row holds them. Booleans, arrays and objects count as empty.
std::string text_field(const json& row, const char* key)
{
    if (!row.is_object())
        return {};
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    if (it->is_string())
        return text::trimmed_unicode(it->get<std::string>());
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    if (it->is_number())
        return it->dump();
    return {};
}

/// The error notice of a failed copy.
std::string copy_error_notice(const std::exception& e)
{
    // Only these two permission errors get their own wording; an RPC error with another name falls
    // through to the tests below.
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&e)) {
        const auto& name = rpc->name();
        if (name == "CHANNEL_PRIVATE" || name == "CHAT_ADMIN_REQUIRED")
            return "Errore invio file: bot senza permessi sul canale sorgente.";
    }
    if (const auto* error = dynamic_cast<const mtproto::Error*>(&e))
        return "Errore invio file: " + std::string(error->kind_name());
    return "Errore invio file: RuntimeError";
}

// A failed read and an unknown user both come back as none. The bot key is taken from the current
// configuration before the blocking read starts.
asio::awaitable<std::optional<json>> user_row(BotEnv& env, std::int64_t user_id)
{
    const auto view = env.state->config();
    std::function<std::optional<json>()> read = [user_id, key = current_bot_key(*view)] {
        auto row = storage::bot::get_user_for_bot(user_id, key);
        if (row.ok() && row.value())
            return std::optional<json>(json(*row.value()));
        return std::optional<json>();
    };
    co_return co_await db_call<std::optional<json>>(*env.state, std::move(read));
}

/// The access test of both delivery paths: the notice of a refusal, else empty.
std::string
access_refusal(const BotConfigView& cfg, const std::optional<json>& user, std::string_view unapproved)
{
    // Approval matters only in private mode, while a ban holds in every mode. The approval test
    // comes first, so a banned user who is also unapproved sees the unapproved text.
    if (cfg.mode == "private" && !user_is_approved(user ? &*user : nullptr))
        return std::string(unapproved);
    if (user && pyforms::safe_int(user->value("banned", json(0)), 0) != 0)
        return bot_text("errors.banned");
    return {};
}

/// A fixed notice: the text as a view, so no class temporary is made inside the caller's co_await.
asio::awaitable<void>
send_fixed(BotEnv& env, std::int64_t chat_id, std::string_view text, UpdateContext* update)
{
    std::string owned(text);
    co_await send_notice(env, chat_id, std::move(owned), update);
}

// Measured on the steady clock, so a change of the wall clock cannot distort the duration.
double ms_since(const Clock& clock, std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock.steady_now() - start).count();
}

/// The copy with its error notices; the ids that arrived. `log_text` names the path in the error log.
/// None after a failed copy (its notice sent).
asio::awaitable<std::optional<std::vector<std::int32_t>>>
marked_copy(DeliveryDeps& deps,
            std::int64_t chat_id,
            std::vector<DeliveryRef> refs,
            std::vector<std::string> captions,
            std::function<void(const std::exception&)> log_error)
{
    // The result has three cases for callers: none means an exception whose notice is already
    // sent, an empty vector means the copy ran but nothing arrived, and otherwise it holds the new
    // message ids.
    auto& env = *deps.call.env;
    std::optional<std::vector<std::int32_t>> sent;
    // Filled in the handler but sent after it, because C++ forbids co_await inside a catch block.
    std::string notice;
    try {
        std::optional<std::vector<std::string>> overrides(std::move(captions));
        const auto slots = co_await copy_source_messages_batch(
            env, deps.call.update, chat_id, std::move(refs), std::move(overrides), deps.hooks);
        sent.emplace();
        // A zero slot marks a message that did not arrive: {501, 0, 503} becomes {501, 503}. The
        // result can therefore be shorter than refs and must not be matched to them by index.
        for (const auto id : slots)
            if (id != 0)
                sent->push_back(id);
    } catch (const std::exception& e) {
        // Must come before the logging and the notice, or a shutdown would be reported to the user
        // as a failed delivery.
        if (is_cancel(e))
            throw;
        log_error(e);
        notice = copy_error_notice(e);
    }
    if (!sent)
        co_await send_notice(env, chat_id, std::move(notice), deps.call.update.get());
    co_return sent;
}

/// The live check of every reference and of the item's library; false refuses the whole request.
bool item_in_scope_now(const json& package, const std::vector<DeliveryRef>& refs)
{
    // The package must hold an "item" object: the const operator[] does not create a missing key.
    const auto& item = package["item"];
    const auto item_id = text_field(item, "id");
    // Personal photo libraries never reach the bot chat, nor a library switched off.
    const bool enabled = pyforms::safe_int(item.value("library_enabled", json(1)), 1) != 0;
    if (!enabled || text_field(item, "library_type") == "photos") {
        logger()->info(
            "qvapk scope item={}: libreria {} spenta o personale", item_id, text_field(item, "library_id"));
        return false;
    }
    std::vector<ScopeRef> scope;
    for (const auto& ref : refs)
        scope.push_back(ScopeRef{ref.message_id, ref.channel_id, {}});
    // Reasons are matched to refs by index, so scope has to be built in the order of refs. An
    // empty reason means the reference passed; the first other one refuses the whole item.
    const auto reasons = check_delivery_scope_now(scope);
    for (std::size_t i = 0; i < reasons.size(); ++i)
        if (!reasons[i].empty()) {
            logger()->info("qvapk scope item={} ref={}:{}: {}",
                           item_id,
                           refs[i].channel_id,
                           refs[i].message_id,
                           reasons[i]);
            return false;
        }
    return true;
}

// Runs the refusals that need no lock first, so a bad request never waits behind another delivery
// of the same user. The tag is the caller's request tag and goes only into the caption markers.
asio::awaitable<void> send_media_item_delivery_to_app(
    DeliveryDeps& deps, std::int64_t chat_id, std::int64_t user_id, std::int64_t item_id, std::string tag)
{
    auto& env = *deps.call.env;
    auto* update = deps.call.update.get();
    const auto start = env.clock->steady_now();
    const auto view = env.state->config();
    const auto user = co_await user_row(env, user_id);
    if (auto refusal = access_refusal(*view, user, "Utente senza accesso. Completa /login e riprova.");
        !refusal.empty()) {
        co_await send_notice(env, chat_id, std::move(refusal), update);
        co_return;
    }
    std::function<Result<std::optional<nlohmann::ordered_json>>()> read = [item_id] {
        return storage::media::get_media_item_delivery_package(storage::media::MediaDb{}, item_id);
    };
    auto package =
        co_await db_call<Result<std::optional<nlohmann::ordered_json>>>(*env.state, std::move(read));
    // An unreadable catalogue and an absent item are kept apart: the first is logged as an error,
    // while the second only tells the user to refresh the catalogue.
    if (!package.ok()) {
        logger()->error("qvapk media lookup error item={}: {}", item_id, package.error().message);
        co_await send_fixed(env, chat_id, "Errore invio file: catalogo media non leggibile.", update);
        co_return;
    }
    if (!package.value()) {
        co_await send_fixed(
            env,
            chat_id,
            "Errore invio file: contenuto non trovato nel catalogo media. Aggiorna il catalogo bot nell'App.",
            update);
        co_return;
    }
    // The package arrives as ordered_json, a different type from the plain json the helpers take,
    // so it is converted through text. The item reference below points into pkg, which has to stay
    // alive for the rest of the coroutine.
    const json pkg = json::parse(package.value()->dump());
    const auto& item = pkg["item"];
    // Falls back from title to file name to a made-up name such as "Media 57", so captions and
    // statistics never get an empty title.
    std::string title = text_field(item, "title");
    if (title.empty())
        title = text_field(item, "file_name");
    if (title.empty())
        title = "Media " + std::to_string(item_id);
    auto refs = app_delivery_refs(pkg);
    if (refs.empty()) {
        co_await send_fixed(
            env, chat_id, "Errore invio file: riferimenti Telegram mancanti per questo contenuto.", update);
        co_return;
    }
    // An item id is small and easy to guess: only an enabled library's non-personal item whose every file is
    // still live in a monitored library goes out, and nothing of it otherwise.
    std::function<bool()> scoped = [pkg, refs] {
        return item_in_scope_now(pkg, refs);
    };
    const bool in_scope = co_await db_call<bool>(*env.state, std::move(scoped));
    if (!in_scope) {
        co_await send_fixed(env, chat_id, kStableRefGone, update);
        co_return;
    }

    // An unknown user becomes an empty object, so the functors below can capture one plain value
    // instead of an optional.
    const json user_json = user ? *user : json::object();
    // The lock must be taken before the quota test and kept past the accounting; otherwise two
    // requests of one user could both pass on the same remaining allowance. The handle is declared
    // before the guard, so it is destroyed after it.
    auto lock = deps.state->locks.lock_for(user_id, delivery_monotonic_now(env));
    auto guard = co_await lock->lock();
    // The test asks for as many downloads as there are files: an item in three parts needs room
    // for 3, and is refused whole if the quota says no.
    std::function<QuotaDecision()> test = [user_id, user_json, view, n = refs.size(), clock = env.clock] {
        return check_daily_download_quota_now(
            user_id, user_json, *view, static_cast<std::int64_t>(n), *clock);
    };
    const auto quota = co_await db_call<QuotaDecision>(*env.state, std::move(test));
    if (!quota.allowed) {
        co_await send_notice(env, chat_id, quota.text, update);
        co_return;
    }
    // Captions pair with refs by index, and part numbers start at 1. A part without a file name
    // takes the item's title.
    std::vector<std::string> captions;
    const int total = static_cast<int>(refs.size());
    for (int i = 0; i < total; ++i) {
        const auto& name = refs[i].file_name.empty() ? title : refs[i].file_name;
        captions.push_back(app_item_caption(name, i + 1, total, item_id, tag));
    }
    std::function<void(const std::exception&)> log_error = [item_id,
                                                            n = refs.size()](const std::exception& e) {
        logger()->error("qvapk send item={} refs={} error={}", item_id, n, e.what());
    };
    // refs is passed as a copy because the accounting below still needs its first entry.
    const auto copied = co_await marked_copy(deps, chat_id, refs, std::move(captions), std::move(log_error));
    if (!copied)
        co_return;
    const auto& sent = *copied;
    // No exception was raised, yet no message arrived. The user gets a separate notice and nothing
    // is counted.
    if (sent.empty()) {
        auto missing = bot_text("errors.orig_not_found");
        co_await send_notice(env, chat_id, std::move(missing), update);
        co_return;
    }
    // Counts what arrived, not what was asked for: with three parts requested and two delivered, 2
    // is booked.
    const auto count = static_cast<std::int64_t>(sent.size());
    // Books under the day returned by the quota test, so a copy that runs past midnight still
    // counts on the day it was tested for. The files are already out by now, so storage errors are
    // only logged, and a failed counter does not stop the statistics or the watch entry.
    std::function<int()> account = [user_id, user_json, item_id, item, title, count, refs, day = quota.day] {
        const std::string name = delivery_user_name(user_json);
        if (auto counted = storage::bot::increment_download_count(user_id, name, day, count); !counted.ok())
            logger()->error(
                "Contatore download non aggiornato user={}: {}", user_id, counted.error().message);
        if (auto recorded = storage::bot::record_media_item_download(user_id,
                                                                     name,
                                                                     std::to_string(item_id),
                                                                     title,
                                                                     text_field(item, "library_id"),
                                                                     text_field(item, "library_name"),
                                                                     count);
            !recorded.ok())
            logger()->warn(
                "Statistica download media non registrata item={}: {}", item_id, recorded.error().message);
        // The item's own descriptor is preferred, then that of the first file; with neither, no
        // watch entry is written. An exception here costs only that entry.
        try {
            auto descriptor = describe_media_item(item_id);
            if (descriptor.empty() && !refs.empty())
                descriptor = describe_file(refs.front().message_id, refs.front().channel_id);
            if (!descriptor.empty()) {
                storage::bot::WatchOptions options;
                options.source = "media_bot_app";
                (void)storage::bot::record_watch_descriptor(user_id, descriptor, options);
            }
        } catch (const std::exception& e) {
            logger()->warn(
                "Registrazione continua a guardare fallita user={} item={}: {}", user_id, item_id, e.what());
        }
        // The value carries no meaning; it only fills the int result of this db_call.
        return 0;
    };
    (void)co_await db_call<int>(*env.state, std::move(account));
    // The elapsed time runs from entry, so it includes any wait for the user's lock.
    logger()->info("qvapk inviato item={} user={} parti={} elapsed_ms={:.1f}",
                   item_id,
                   user_id,
                   sent.size(),
                   ms_since(*env.clock, start));
}

// Delivers files named by channel and message rather than by media item. legacy_item_id serves
// only the caption marker: the alias id when the request came through an alias, 0 for direct
// references. Scope is checked inside describe_source_refs_now, so no separate scope step follows.
asio::awaitable<void> send_stable_source_delivery_to_app(DeliveryDeps& deps,
                                                         std::int64_t chat_id,
                                                         std::int64_t user_id,
                                                         SourcePairs pairs,
                                                         std::string tag,
                                                         std::int64_t legacy_item_id)
{
    auto& env = *deps.call.env;
    auto* update = deps.call.update.get();
    const auto view = env.state->config();
    const auto user = co_await user_row(env, user_id);
    if (auto refusal = access_refusal(*view, user, "Utente senza accesso. Completa /login e riprova.");
        !refusal.empty()) {
        co_await send_notice(env, chat_id, std::move(refusal), update);
        co_return;
    }
    std::function<std::vector<json>()> describe = [pairs] {
        return describe_source_refs_now(pairs);
    };
    const auto descriptors = co_await db_call<std::vector<json>>(*env.state, std::move(describe));
    std::vector<DeliveryRef> refs;
    // An empty list here means the pairs were refused as a whole, since describe_source_refs_now
    // gives nothing when one of them fails. The name falls back from file name to title to the
    // message id.
    for (const auto& d : descriptors) {
        const auto message = text_field(d, "message_id");
        const auto channel = text_field(d, "channel_id");
        if (message.empty() || channel.empty())
            continue;
        std::string name = text_field(d, "file_name");
        if (name.empty())
            name = text_field(d, "title");
        if (name.empty())
            name = message;
        refs.push_back(DeliveryRef{message, name, channel});
    }
    if (refs.empty()) {
        co_await send_fixed(env, chat_id, kStableRefGone, update);
        co_return;
    }
    const json user_json = user ? *user : json::object();
    // As in the item path, the guard has to span the quota test, the copy and the immediate count.
    auto lock = deps.state->locks.lock_for(user_id, delivery_monotonic_now(env));
    auto guard = co_await lock->lock();
    std::function<QuotaDecision()> test = [user_id, user_json, view, n = refs.size(), clock = env.clock] {
        return check_daily_download_quota_now(
            user_id, user_json, *view, static_cast<std::int64_t>(n), *clock);
    };
    const auto quota = co_await db_call<QuotaDecision>(*env.state, std::move(test));
    if (!quota.allowed) {
        co_await send_notice(env, chat_id, quota.text, update);
        co_return;
    }
    std::vector<std::string> captions;
    const int total = static_cast<int>(refs.size());
    for (int i = 0; i < total; ++i) {
        const std::string name =
            refs[i].file_name.empty() ? "File " + std::to_string(i + 1) : refs[i].file_name;
        captions.push_back(append_delivery_marker(name, delivery_marker(legacy_item_id, i + 1, total, tag)));
    }
    std::function<void(const std::exception&)> log_error = [n = refs.size()](const std::exception& e) {
        logger()->error("qvapk stable-ref send fallito refs={} error={}", n, e.what());
    };
    const auto copied = co_await marked_copy(deps, chat_id, refs, std::move(captions), std::move(log_error));
    if (!copied)
        co_return;
    const auto& sent = *copied;
    if (sent.empty()) {
        auto missing = bot_text("errors.orig_not_found");
        co_await send_notice(env, chat_id, std::move(missing), update);
        co_return;
    }
    const auto count = static_cast<std::int64_t>(sent.size());
    const auto& first = refs.front();
    // When a quota applies, the count is written here, still under the lock, so the user's next
    // request is tested against it.
    if (quota.applies) {
        std::function<int()> count_now = [user_id, user_json, first, count, day = quota.day] {
            register_download_delivery_now(
                user_id, user_json, first.message_id, first.channel_id, count, day);
            return 0;
        };
        (void)co_await db_call<int>(*env.state, std::move(count_now));
    }
    // The remaining accounting runs in the background and does not delay the reply. The
    // !quota.applies argument is true exactly when the count above was skipped, so both places
    // must change together or a delivery is counted twice or not at all. With no task runner this
    // step is left out.
    if (deps.tasks != nullptr)
        deps.tasks->schedule_delivery_background(
            env,
            post_delivery_accounting(
                env,
                DeliveryAccounting{
                    user_id, user_json, first.message_id, first.channel_id, count, !quota.applies, true}),
            "app-source-accounting-" + std::to_string(user_id) + "-" + first.message_id.substr(0, 24));
    logger()->info("qvapk stable-ref inviato user={} parti={} ref={}:{}",
                   user_id,
                   sent.size(),
                   first.channel_id,
                   first.message_id);
}

// Reports access only: the item is not looked up, and its number is just echoed in the reply. It
// uses the same access test as the deliveries, so a probe answers by the rules a following request
// will meet. The update is held by value, which keeps it alive across the suspensions.
asio::awaitable<void> ack_qvapk_login_probe(BotEnv& env,
                                            std::shared_ptr<UpdateContext> update,
                                            std::int64_t chat_id,
                                            std::int64_t user_id,
                                            std::int64_t item)
{
    const auto view = env.state->config();
    const auto user = co_await user_row(env, user_id);
    std::string notice =
        access_refusal(*view, user, "Accesso Quiverly TV non ancora autorizzato. Completa /login e riprova.");
    if (notice.empty())
        notice = "Accesso Quiverly TV OK per media " + std::to_string(item) + ". Ora richiedo il file.";
    co_await send_notice(env, chat_id, std::move(notice), update.get());
}

} // namespace

std::optional<std::int64_t> qvapk_login_media_id(std::string_view raw)
{
    // Lowercasing first makes the command and the "qvapk" test independent of case.
    const std::string text = text::to_lower(normalize_command_trigger(raw));
    if (!text.starts_with("/login ") || text.find("qvapk") == std::string::npos)
        return std::nullopt;
    // "/login qvapk media = 42" gives 42. The word boundaries reject "media=42x" and "xmedia=42".
    const auto& pattern = text::cached_regex(R"(\bmedia\s*=\s*(\d+)\b)", text::kRegexCaseless);
    const auto match = pattern.search(text);
    if (!match)
        return std::nullopt;
    const auto digits = match->group(1);
    // Any number of 18 digits fits in 64 bits, whose maximum has 19, so stoll below cannot go out
    // of range.
    if (digits.size() > 18)
        return std::nullopt;
    const auto id = std::stoll(std::string(digits));
    // The pattern admits no sign, so this only turns away zero.
    return id > 0 ? std::optional<std::int64_t>(id) : std::nullopt;
}

bool looks_like_app_file_request(std::string_view raw)
{
    const std::string text = normalize_command_trigger(raw);
    const std::string lower = text::to_lower(text);
    // A cheap prefix test; "/files 5" passes it and is stopped by the exact comparison of the
    // command word below.
    if (!lower.starts_with("/file") && !lower.starts_with("/get") && !lower.starts_with("/start"))
        return false;
    const auto [command, payload] = split_command(lower);
    if (command != "/file" && command != "/get" && command != "/start")
        return false;
    // A bare "/start" is not a request of the app, so on_app_message leaves it unanswered.
    if (payload.empty())
        return false;
    if (all_digits(payload))
        return true;
    for (const auto prefix : kPrefixes)
        if (payload.starts_with(prefix))
            return true;
    return false;
}

// "/GET qvitem:12 extra" becomes "/get qvitem:12". Only the command is lowercased here; the
// payload keeps the case normalisation left it with. Text with another command comes back
// normalised but otherwise whole.
std::string app_item_request_text(std::string_view raw)
{
    const std::string text = normalize_command_trigger(raw);
    const auto [command, payload] = split_command(text);
    const std::string lower = text::to_lower(command);
    if (lower != "/get" && lower != "/file" && lower != "/start")
        return text;
    const auto [word, rest] = split_command(payload);
    return lower + " " + word;
}

std::vector<DeliveryRef> app_delivery_refs(const json& package)
{
    std::vector<DeliveryRef> refs;
    const auto parts = package.value("parts", json::array());
    // Once a package has parts, the item's own message is not consulted, even if every part lacks
    // an id and the result is empty. The order of the parts sets the "Parte i/n" numbers.
    if (parts.is_array() && !parts.empty()) {
        for (const auto& part : parts) {
            const auto channel = text_field(part, "channel_id");
            const auto message = text_field(part, "message_id");
            if (!channel.empty() && !message.empty())
                refs.push_back(DeliveryRef{message, text_field(part, "file_name"), channel});
        }
        return refs;
    }
    // Both branches yield a new value, because one of them is a temporary; the const reference
    // extends its life to the end of the function.
    const auto& item = package.contains("item") ? package["item"] : json::object();
    const auto message = text_field(item, "file_message_id");
    const auto channel = text_field(item, "file_channel_id");
    // A virtual id names a group of parts rather than one Telegram message, so there is nothing to
    // copy by it.
    if (message.empty() || channel.empty() || text::casefold(channel) == storage::VIRTUAL_CHANNEL_ID ||
        message.starts_with(storage::VIRTUAL_PREFIX))
        return refs;
    refs.push_back(DeliveryRef{message, text_field(item, "file_name"), channel});
    return refs;
}

std::string
app_item_caption(const std::string& name, int index, int total, std::int64_t item_id, std::string_view tag)
{
    // Part 2 of 3 of "film.mkv" reads "Parte 2/3 - film.mkv", while a single file keeps its bare
    // name. The marker is added last, since the app looks for it at the end.
    const std::string caption =
        total > 1 ? "Parte " + std::to_string(index) + "/" + std::to_string(total) + " - " + name : name;
    return append_delivery_marker(caption, delivery_marker(item_id, index, total, tag));
}

std::vector<json> describe_source_refs_now(const SourcePairs& pairs)
{
    if (pairs.empty())
        return {};
    // Duplicates are dropped while the first order is kept: (A,1), (A,2), (A,1) leaves two
    // entries. That order later decides the part numbers.
    std::vector<ScopeRef> unique;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& [channel, message] : pairs)
        if (seen.insert({channel, message}).second)
            unique.push_back(ScopeRef{message, channel, {}});
    // All pairs are checked before any is described, so one bad reference ends the call early.
    for (const auto& reason : check_delivery_scope_now(unique))
        if (!reason.empty())
            return {};
    std::vector<json> out;
    for (const auto& ref : unique) {
        auto d = describe_file(ref.message_id, ref.channel_id, {}, {}, false);
        if (d.empty())
            return {};
        json descriptor = json::parse(d.dump());
        // The requested message id overwrites whatever the descriptor holds, while the channel id
        // is filled in only when blank. Delivery thus has both ids whenever the pair had them.
        descriptor["message_id"] = ref.message_id;
        if (text_field(descriptor, "channel_id").empty())
            descriptor["channel_id"] = ref.channel_id;
        out.push_back(std::move(descriptor));
    }
    return out;
}

// True means the text was handled, including by a refusal or a not-found notice; false leaves it
// to the caller. deps and library_bots are held by reference and pointer, so both must outlive the
// coroutine.
asio::awaitable<bool> on_app_message(DeliveryDeps& deps,
                                     LibraryBotsSource* library_bots,
                                     std::int64_t chat_id,
                                     std::int64_t user_id,
                                     std::string text)
{
    auto& env = *deps.call.env;
    if (const auto item = qvapk_login_media_id(text)) {
        co_await ack_qvapk_login_probe(env, deps.call.update, chat_id, user_id, *item);
        co_return true;
    }
    if (!looks_like_app_file_request(text))
        co_return false;
    const std::string tag = parse_delivery_request_tag(text);
    // A parser that throws counts as finding no sources, so the request can still be resolved as a
    // media item.
    std::function<SourcePairs()> parse = [library_bots, text] {
        try {
            if (library_bots != nullptr)
                return library_bots->parse_telegram_source_request(text);
            SourcePairs out;
            for (auto& p : storage::media::parse_telegram_source_request(text))
                out.emplace_back(std::move(p.channel_id), std::move(p.message_id));
            return out;
        } catch (const std::exception&) {
            return SourcePairs{};
        }
    };
    const auto stable = co_await db_call<SourcePairs>(*env.state, std::move(parse));
    // Both a failed result and an exception mean "no item" and are logged at debug level only; the
    // user hears of it only if no other route matches.
    std::function<std::optional<std::int64_t>()> resolve = [text] {
        try {
            auto id = storage::media::resolve_media_item_request(storage::media::MediaDb{},
                                                                 app_item_request_text(text));
            if (!id.ok()) {
                logger()->debug("Richiesta media App non risolta: {}", id.error().message);
                return std::optional<std::int64_t>();
            }
            return id.value();
        } catch (const std::exception& e) {
            logger()->debug("Richiesta media App non risolta: {}", e.what());
            return std::optional<std::int64_t>();
        }
    };
    auto item = co_await db_call<std::optional<std::int64_t>>(*env.state, std::move(resolve));
    SourcePairs alias;
    if (item) {
        // Every resolved id is tried as an alias first, whatever its size; a failed lookup gives
        // an empty list.
        std::function<SourcePairs()> read = [id = *item] {
            auto pairs = storage::bot::resolve_app_source_alias(json(id));
            SourcePairs out;
            if (pairs.ok())
                for (auto& p : pairs.value())
                    out.emplace_back(p.first, p.second);
            return out;
        };
        alias = co_await db_call<SourcePairs>(*env.state, std::move(read));
        // An alias whose sources are gone (or were never valid) names no media item either.
        if (alias.empty() && *item >= kAliasIdBase)
            item.reset();
    }
    // An alias wins over the item, and the item over directly parsed sources. Dereferencing item
    // here is valid because alias is filled only when item is set, and item is reset only when
    // alias is empty. An id of 1000000000000005 without sources is reset, so it ends at the parsed
    // sources or the not-found notice.
    if (!alias.empty())
        co_await send_stable_source_delivery_to_app(deps, chat_id, user_id, std::move(alias), tag, *item);
    else if (item)
        co_await send_media_item_delivery_to_app(deps, chat_id, user_id, *item, tag);
    else if (!stable.empty())
        co_await send_stable_source_delivery_to_app(deps, chat_id, user_id, stable, tag, 0);
    else
        co_await send_fixed(env, chat_id, kAppRequestNotFound, deps.call.update.get());
    co_return true;
}

} // namespace qv::bot
