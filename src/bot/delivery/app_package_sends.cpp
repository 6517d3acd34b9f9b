/*
 * Delivers a Quiverly app package to a chat, either for a whole folder or for a single file. Both
 * entry points check the ids, admit the user, test that the content is exportable and test the
 * day's quota before they answer the press and send a status message. They then build a base
 * package, make the user's personal copy of it and send that as a document. Blocking work is
 * handed to db_call or, for metadata, to http_runner, so the coroutines only wait for results.
 * Each early refusal answers the press itself, and the personal copy is removed after the send
 * whether or not it arrived.
 */
#include "bot/delivery/app_package_sends.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "base/text/unicode.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/search_scope.h"
#include "bot/delivery/app_packages/media_lookup.h"
#include "bot/delivery/app_packages/package_builders.h"
#include "bot/delivery/app_packages/package_tree.h"
#include "bot/delivery/app_packages/personalized.h"
#include "bot/delivery/delivery_scope.h"
#include "bot/delivery/file_delivery.h"
#include "bot/delivery/quota.h"
#include "bot/delivery/tmdb/folder_names.h"
#include "bot/library/browse.h"
#include "bot/library/descriptors.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_context.h"
#include "bot/runtime/update_guards.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/download_stats.h"
#include "storage/bot/users.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
namespace pkg = app_packages;
using nlohmann::json;

// Used when an order arrives without the ids it needs, so there is nothing to look up.
constexpr const char* kExpired = "Pulsante scaduto: riapri la cartella e riprova.";
constexpr const char* kNotExportableFolder =
    "Apri una singola serie o un singolo film: qui il pacchetto sarebbe troppo grande o non multimediale.";
constexpr const char* kNotExportableFile =
    "Questo file non appartiene a una cartella Film/Serie esportabile.";
// Body text of the countdown, which only the folder delivery runs; the file delivery leaves its
// first status message in place until the result.
constexpr const char* kCountdownBody =
    "Operazione in corso. Puoi restare in chat: appena pronto riceverai il file per Quiverly APK.";

auto logger()
{
    return log::get("bot");
}

// Text made only of blanks becomes empty, and the checks for a missing id, name or title below
// rely on that.
std::string trimmed(const std::string& text)
{
    return text::trimmed_unicode(text);
}

// Seconds since the epoch from the system clock, not from `env.clock`. It is compared with
// `metadata_miss_until`, so a replaced `env.clock` moves the quota day but not that deadline.
std::int64_t epoch_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A null `paths` is allowed and falls back to the path of the storage settings. Callers run this
// inside a db_call job, not on the coroutine itself.
std::filesystem::path config_path_of(BotPaths* paths)
{
    return paths != nullptr ? paths->get_config_path() : storage::settings::get_config_path();
}

// Metadata lookups go to their own runner when the environment has one, so that slow lookups do
// not hold up database jobs. Without it they share the database runner.
BlockingRunner& http_runner(BotEnv& env)
{
    return env.http != nullptr ? *env.http : env.state->db_runner();
}

/// The names written into packages: `bot_name`, else the bot's username, else "Quiverly".
struct BotNames
{
    std::string username;
    std::string name;
};

// The signature's username wins and the one in `run` is only a stand-by, so `username` can still
// end up empty while `name` cannot. Each delivery calls this once and passes the same pair on; for
// a folder, the cache lookup and the build must see equal names.
BotNames bot_names(BotEnv& env, const BotConfigView& cfg)
{
    BotNames out;
    out.username = env.state->signature().username();
    if (out.username.empty() && env.run)
        out.username = env.run->username;
    out.name = trimmed(cfg.bot_name);
    if (out.name.empty())
        out.name = out.username.empty() ? std::string("Quiverly") : out.username;
    return out;
}

/// The refusal of approval or of the right to use packages; empty when the user may go on.
std::string access_refusal(const json* user, const BotConfigView& cfg)
{
    // The order decides which message the user sees: someone not approved is told to register even
    // when the feature is off, and the Premium notice is reached only by an approved user with the
    // feature on.
    if (!user_is_approved(user))
        return status_message(
            "🔐", "Accesso richiesto", "Per inviare contenuti all'App devi prima registrarti con /login.");
    if (!app_package_feature_enabled(cfg))
        return status_message("📲",
                              "App Streaming disattivato",
                              "La funzione Guarda su App e' disattivata dalla configurazione del bot.");
    if (!user_can_use_app_package(user, cfg))
        return status_message(
            "⭐",
            "Premium richiesto",
            "Guarda su App e' riservato agli utenti Premium.\nApri /premium o un ticket con "
            "/help per attivarlo.");
    return {};
}

// A failed read, an exception and an unknown user all give nullopt, so the caller cannot tell them
// apart. Only the exception is logged.
asio::awaitable<std::optional<json>> user_row(BotEnv& env, std::int64_t user_id)
{
    const auto view = env.state->config();
    // The key is taken from the configuration here, before the job is queued, so the job holds
    // plain copies and does not depend on this frame's `view`.
    std::function<std::optional<json>()> read = [user_id, key = current_bot_key(*view)] {
        try {
            auto row = storage::bot::get_user_for_bot(user_id, key);
            if (row.ok() && row.value())
                return std::optional<json>(json(*row.value()));
        } catch (const std::exception& e) {
            logger()->debug("app package: utente non letto user={}: {}", user_id, e.what());
        }
        return std::optional<json>();
    };
    co_return co_await db_call<std::optional<json>>(*env.state, std::move(read));
}

/// One press's common part: the user's row read, approval and right checked. False when refused (the
/// answer and the notice were sent).
asio::awaitable<bool> admitted(
    BotEnv& env, UpdateContext* ctx, AnsweredCallbackProxy& press, const AppPackageOrder& order, json& user)
{
    const auto row = co_await user_row(env, order.user_id);
    const auto view = env.state->config();
    // On success the press is still unanswered, and the caller has to answer it on whichever
    // branch it takes next.
    auto refusal = access_refusal(row ? &*row : nullptr, *view);
    if (!refusal.empty()) {
        std::string silent;
        co_await press.answer(std::move(silent), false);
        co_await send_notice(env, order.chat_id, std::move(refusal), ctx);
        co_return false;
    }
    // `*row` is read without a check of its own, so this relies on access_refusal returning a text
    // whenever it is given a null user. Keep that true when changing its conditions.
    user = *row;
    co_return true;
}

/// The status message of the preparation; none when it could not be sent.
asio::awaitable<std::optional<std::int32_t>>
send_status(BotEnv& env, UpdateContext* ctx, std::int64_t chat, std::string text)
{
    try {
        SendTextOptions options;
        auto sent = co_await send_text(env, chat, std::move(text), std::move(options), ctx);
        if (sent)
            co_return sent->id;
    } catch (const std::exception& e) {
        logger()->warn("app package: messaggio di stato non inviato chat={}: {}", chat, e.what());
    }
    co_return std::nullopt;
}

/// Edits the status message, else (none, or a failed edit when `fallback`) sends the text as a notice.
asio::awaitable<void> show_result(BotEnv& env,
                                  UpdateContext* ctx,
                                  std::int64_t chat,
                                  std::optional<std::int32_t> status,
                                  std::string text,
                                  bool fallback)
{
    // `fallback` matters only when there is a status message whose edit failed. With no status at
    // all the text is sent as a notice in either case.
    if (status) {
        try {
            (void)co_await edit_text(env, chat, *status, text, std::nullopt, mtproto::ParseMode::none, ctx);
            co_return;
        } catch (const std::exception& e) {
            logger()->debug("app package: stato non aggiornato chat={}: {}", chat, e.what());
        }
        // A finished package passes false: the document that follows carries the same summary in
        // its caption, so a lost edit loses nothing. A failure passes true, since its text would
        // otherwise reach nobody.
        if (!fallback)
            co_return;
    }
    co_await send_notice(env, chat, std::move(text), ctx);
}

// The text gives no cause; the cause goes to the log where the exception is caught.
std::string failure_text(bool file)
{
    return status_message(
        "⚠️",
        "Pacchetto non creato",
        file ? "Non sono riuscito a creare il pacchetto per questo episodio.\nRiapri la stagione "
               "e riprova; se succede ancora apri un ticket con /help."
             : "Non sono riuscito a creare il pacchetto per l'App.\nRiapri la cartella e riprova; "
               "se succede ancora apri un ticket con /help.");
}

/// The personal copy of a base package, checked as a file the bot may send. Blocking.
struct PersonalCopy
{
    json info;
    // Empty when the copy's path could not be resolved as sendable. send_and_remove then skips the
    // send but still cleans up, so `info` must be filled either way.
    std::optional<LocalMediaPath> media;
};

PersonalCopy personalize_now(const std::filesystem::path& config,
                             const json& base,
                             std::int64_t user_id,
                             std::int64_t ttl_seconds)
{
    auto personal = pkg::personalize_app_package(config, base, json(user_id), std::nullopt, ttl_seconds);
    // The error becomes an exception because a db_call job hands back just one value. The delivery
    // functions catch it and show failure_text.
    if (!personal.ok())
        throw ErrorException(personal.error());
    PersonalCopy out;
    out.info = std::move(personal).value();
    LocalMediaRoots roots;
    // The copy's own directory is given as the data root, so the path is resolved against the
    // place where this copy was written. A missing `personalized_dir` or `path` reads as an empty
    // string.
    roots.data_root = out.info.value("personalized_dir", std::string());
    out.media = resolve_local_media(out.info.value("path", std::string()), roots);
    return out;
}

/// Sends the copy as a document with the close button, then removes it (and a base file package) whatever
/// the send did. True when the document reached the chat. A cancellation passes on after the clean-up.
asio::awaitable<bool> send_and_remove(BotEnv& env,
                                      UpdateContext* ctx,
                                      std::int64_t chat,
                                      PersonalCopy copy,
                                      json base,
                                      std::filesystem::path config,
                                      std::string caption)
{
    bool sent = false;
    // A handler cannot co_await, so a cancellation is kept here and thrown again only after the
    // clean-up job has run. Rethrowing inside the handler would leave the personal copy on disk.
    std::exception_ptr cancelled;
    if (copy.media) {
        SendFileOptions options;
        options.caption = std::move(caption);
        mtproto::InlineKeyboard keyboard;
        keyboard.rows.push_back({direct_inline_button("✖️ Chiudi", "close")});
        options.buttons = keyboard;
        options.force_document = true;
        try {
            SendFileSource source = *copy.media;
            auto message = co_await send_file(env, chat, std::move(source), std::move(options), ctx);
            sent = message.has_value();
        } catch (const boost::system::system_error& e) {
            // system_error is also a std::exception, so this handler has to stand before the
            // general one; otherwise a cancellation would be logged as an ordinary failed send and
            // then forgotten.
            if (e.code() == asio::error::operation_aborted)
                cancelled = std::current_exception();
            else
                logger()->warn("app package: invio pacchetto fallito chat={}: {}", chat, e.what());
        } catch (const std::exception& e) {
            logger()->warn("app package: invio pacchetto fallito chat={}: {}", chat, e.what());
        }
    } else {
        logger()->warn("app package: copia personale non inviabile path={}", copy.info.value("path", ""));
    }
    // The job owns copies of all it needs. `base` and `config` can be moved because nothing after
    // this reads them.
    std::function<int()> cleanup = [info = copy.info, base = std::move(base), config = std::move(config)] {
        pkg::cleanup_personalized_app_package(info);
        pkg::remove_file_package(config, base);
        return 0;
    };
    (void)co_await db_call<int>(*env.state, std::move(cleanup));
    if (cancelled)
        std::rethrow_exception(cancelled);
    co_return sent;
}

/// Runs the countdown on the status message while `work` runs; the countdown has ended when this returns.
template <class T>
asio::awaitable<T> with_countdown(BotEnv& env,
                                  std::int64_t chat,
                                  std::optional<std::int32_t> status,
                                  std::string title,
                                  std::function<asio::awaitable<T>()> work)
{
    // The stop event is shared with the countdown task, so it stays alive for as long as either
    // side holds it.
    auto executor = co_await asio::this_coro::executor;
    TaskGroup countdown(executor, "app-package-countdown");
    auto stop = std::make_shared<AsyncEvent>();
    if (status) {
        auto task = countdown_wait_message(env, chat, *status, stop, std::move(title), kCountdownBody);
        countdown.spawn(std::move(task));
    }
    // The outcome is parked in `failure` or `result`, so that the countdown is stopped and joined
    // on both paths. Exactly one of the two is set afterwards, which is why `*result` can be read
    // without a test at the end.
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        auto task = work();
        result.emplace(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    // The event is set before the join, as the join waits for a task that is told to end by this
    // event. Joining before returning also keeps a late countdown edit from overwriting the result
    // text the caller writes to the same message.
    stop->set();
    co_await countdown.join();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

// The day is taken in UTC, so it can differ from the user's local date near midnight. For example,
// 86400 gives "02/01/1970". The text needs 11 bytes with its terminator, which fits the 16 of the
// buffer for four-digit years.
std::string shown_date(std::int64_t epoch)
{
    const std::time_t when = static_cast<std::time_t>(epoch);
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%d/%m/%Y", &parts);
    return text;
}

// The defaults are meaningful: `required` and `subject` keep them when the folder is not
// exportable, and `required` also when the size estimate throws.
struct FolderFacts
{
    std::string title;
    bool exportable = false;
    std::int64_t required = 1;
    std::string subject = "questa serie";
};

FolderFacts folder_facts_now(const std::string& folder, TmdbCardServices* cards)
{
    FolderFacts out;
    auto name = storage::bot::get_folder_public_name(folder, folder);
    // The folder id stands in for a public name that is missing or could not be read, so the title
    // is filled before the exportable test and the status text use it.
    out.title = name.ok() && !name.value().empty() ? name.value() : folder;
    std::vector<library::FolderPair> subs;
    std::vector<library::FileRow> files;
    // Unreadable contents are not an error here: both lists stay empty and
    // app_package_exportable_folder decides from those.
    if (auto contents = library::get_folder_contents(folder); contents.ok()) {
        subs = contents.value().folders;
        files = contents.value().files;
    }
    out.exportable = app_package_exportable_folder(folder, out.title, subs, files, cards);
    if (!out.exportable)
        return out;
    try {
        // At least one item is asked of the quota, so an estimate of 0 still counts as 1.
        out.required = std::max<std::int64_t>(1, pkg::estimate_app_package_size(folder).items);
    } catch (const std::exception&) {
        logger()->debug("app package: stima quota non disponibile folder={}", folder);
    }
    // The wording for the quota message: files directly inside, no subfolders and a title that
    // parses mean a film. One subfolder, such as a season, is enough to keep "questa serie".
    if (!files.empty() && subs.empty() && !tmdb::parse_folder_title_year(out.title).title.empty())
        out.subject = "questo film";
    return out;
}

/// The cached package when it can be used as it is, else what the build needs: the metadata and whether a
/// package without metadata may be cached.
struct FolderPlan
{
    std::optional<json> cached;
    // Starts as true, which means "no lookup needed": folder_package asks for the enrichment only
    // when this is false.
    bool has_metadata = true;
};

FolderPlan
folder_plan_now(const std::filesystem::path& config, const std::string& folder, const BotNames& names)
{
    {
        DeliveryScope scope;
        if (!scope.folder_in_scope(folder))
            throw std::runtime_error(std::string(pkg::kFolderOutsideCatalogue));
    }
    FolderPlan plan;
    plan.cached = pkg::get_cached_app_package(config, folder, names.username, names.name);
    if (plan.cached)
        return plan;
    try {
        plan.has_metadata = pkg::has_folder_metadata(folder);
        if (!plan.has_metadata) {
            // A second lookup, now accepting a package without metadata. It is reused only while
            // its `metadata_miss_until` lies ahead: with 1000 stored, it serves at 999 but not at
            // 1000, after which the metadata is looked up again. A package without that field
            // reads as 0 and is not reused.
            auto loose = pkg::get_cached_app_package(
                config, folder, names.username, names.name, pkg::kDefaultMaxItems, false);
            if (loose && loose->value("metadata_miss_until", std::int64_t{0}) > epoch_now())
                plan.cached = std::move(loose);
        }
    } catch (const std::exception& e) {
        logger()->debug("app package: metadati TMDB non disponibili: {}", e.what());
        // When the metadata check itself fails, the build goes ahead without an enrichment, as if
        // metadata were present.
        plan.has_metadata = true;
    }
    return plan;
}

/// The folder's base package (cached or built) and the user's copy of it.
struct Built
{
    json base;
    PersonalCopy copy;
};

// Works in separate jobs: find the config path, plan, perhaps enrich, build, personalise. `env`
// and `order` are references, so the caller's frame must outlive this coroutine; the other
// arguments are its own copies. Exceptions are left to the caller, except those of the enrichment.
asio::awaitable<Built> folder_package(
    BotEnv& env, const AppPackageOrder& order, std::string folder, std::string title, BotNames names)
{
    const auto view = env.state->config();
    auto* paths = order.paths;
    std::function<std::filesystem::path()> where = [paths] {
        return config_path_of(paths);
    };
    const auto config = co_await db_call<std::filesystem::path>(*env.state, std::move(where));
    std::function<FolderPlan()> plan_job = [config, folder, names] {
        return folder_plan_now(config, folder, names);
    };
    auto plan = co_await db_call<FolderPlan>(*env.state, std::move(plan_job));
    json base;
    if (plan.cached) {
        base = std::move(*plan.cached);
    } else {
        json metadata;
        // True only when a lookup ran to its end and found nothing. If it throws, this stays
        // false, so the builder is not told that the metadata is missing just because the service
        // could not be reached.
        bool missing = false;
        if (!plan.has_metadata) {
            std::function<std::shared_ptr<const json>()> enrich =
                [folder, title = title.empty() ? folder : title, view, cards = order.cards] {
                    return folder_tmdb_enrichment_now(folder, title, *view, cards);
                };
            try {
                auto record =
                    co_await run_blocking<std::shared_ptr<const json>>(http_runner(env), std::move(enrich));
                if (record && !record->empty())
                    metadata = *record;
                else
                    missing = true;
            } catch (const std::exception& e) {
                logger()->debug("app package: metadati TMDB non disponibili: {}", e.what());
            }
        }
        // `metadata` is null when no lookup was made or it gave nothing, and the build still runs:
        // metadata improves a package but is not required for it.
        std::function<json()> build = [config, folder, names, metadata, missing] {
            auto built = pkg::build_app_package(
                config, folder, names.username, names.name, metadata, pkg::kDefaultMaxItems, missing);
            if (!built.ok())
                throw ErrorException(built.error());
            return std::move(built).value();
        };
        base = co_await db_call<json>(*env.state, std::move(build));
    }
    const auto ttl = view->app_package_token_ttl_seconds;
    // `base` is copied into the job, because the original is moved into the result afterwards.
    std::function<PersonalCopy()> personalize = [config, base, user = order.user_id, ttl] {
        return personalize_now(config, base, user, ttl);
    };
    Built out;
    out.copy = co_await db_call<PersonalCopy>(*env.state, std::move(personalize));
    out.base = std::move(base);
    co_return out;
}

/// Step 1 to 4 of a file package's metadata: the enrichment of its root, else the descriptor's own block.
json file_metadata_now(const AppPackageOrder& order,
                       const std::string& folder,
                       const std::string& message,
                       const std::string& channel,
                       const std::string& name,
                       const BotConfigView& cfg)
{
    // A descriptor that came with the order is used as it is; describe_file is asked only when
    // there is none. If that fails too, the empty object lets the ids and names passed in take
    // over below.
    json descriptor =
        order.descriptor.is_object() && !order.descriptor.empty() ? order.descriptor : json::object();
    if (descriptor.empty()) {
        try {
            descriptor = json(describe_file(message, channel, folder, name, false));
        } catch (const std::exception&) {
            logger()->debug("app package: descrittore file non disponibile ref={}:{}", channel, message);
            descriptor = json::object();
        }
    }
    // A missing field, one that is not text and one made of blanks all read as "", so `first`
    // passes over them alike.
    const auto text = [&](const char* key) {
        const auto it = descriptor.find(key);
        return it != descriptor.end() && it->is_string() ? trimmed(it->get<std::string>()) : std::string();
    };
    const auto first = [](std::initializer_list<std::string> values) {
        for (const auto& value : values)
            if (!value.empty())
                return value;
        return std::string();
    };
    const auto type = text("content_type");
    std::string root_folder, root_name;
    // For a season, series or episode the lookup goes to the series, since an episode's own title
    // would not find it. With `series_folder_id` empty and `folder_id` "S1", the root folder is
    // "S1"; with both empty it is the folder of the order.
    if (type == "season" || type == "series" || type == "episode") {
        root_folder = first({text("series_folder_id"), text("folder_id"), folder});
        root_name = first({text("series_name"), text("title"), name});
    } else {
        root_folder = first({text("folder_id"), folder});
        root_name = first({text("title"), text("file_name"), name});
    }
    if (!root_folder.empty() && !root_name.empty()) {
        try {
            auto record = folder_tmdb_enrichment_now(root_folder, root_name, cfg, order.cards);
            if (record && !record->empty())
                return *record;
        } catch (const std::exception&) {
            logger()->debug("app package: arricchimento root fallito folder={}", root_folder);
        }
    }
    // Reached when the enrichment failed or gave nothing. The final empty object means the package
    // is built without metadata.
    const auto it = descriptor.find("metadata");
    if (it != descriptor.end() && it->is_object() && !it->empty())
        return *it;
    return json::object();
}

} // namespace

// Rounds up to whole KB and never shows less than 1: 0 and 1024 give 1, 1025 gives 2. A negative
// size counts as 0 and so also gives 1.
std::int64_t package_size_kb(std::int64_t bytes)
{
    return std::max<std::int64_t>(1, (std::max<std::int64_t>(0, bytes) + 1023) / 1024);
}

// Returns whether the download may go on and, if not, the full notice for the user. It only reads
// the day's count and does not raise it, so calling it reserves nothing. A `required` below 1 is
// treated as 1.
std::pair<bool, std::string> check_app_package_download_quota_now(std::int64_t user_id,
                                                                  const json& user,
                                                                  const BotConfigView& cfg,
                                                                  std::int64_t required,
                                                                  const std::string& subject,
                                                                  const Clock& clock)
{
    required = std::max<std::int64_t>(1, required);
    if (!quota_applies(user, cfg))
        return {true, {}};
    const auto limit = cfg.daily_download_limit;
    auto used = storage::bot::get_download_count(user_id, storage::bot::download_day(clock));
    // An unreadable count throws, so the delivery stops instead of treating the user as having
    // used nothing.
    if (!used.ok())
        throw std::runtime_error(used.error().message);
    // A count above the limit, for instance after the limit was lowered, gives 0 and not a
    // negative number. With a limit of 10 and 8 used, 2 remain: a request for 2 passes and one for
    // 3 is refused. A limit of 0 or less does not pass here, so quota_applies has to settle what
    // such a limit means.
    const auto remaining = std::max<std::int64_t>(0, limit - used.value());
    if (limit > 0 && required <= remaining)
        return {true, {}};
    const auto n = [](std::int64_t v) {
        return std::to_string(v);
    };
    const auto body = "Non hai abbastanza download disponibili per caricare " +
                      (subject.empty() ? std::string("questa serie") : subject) +
                      ".\n\nEpisodi/file richiesti: " + n(required) + "\nLimite giornaliero: " + n(limit) +
                      "\nGia' usati oggi: " + n(used.value()) + "\nDisponibili ora: " + n(remaining) +
                      "\n\nScegli solo una puntata da mandare: entra nella stagione e premi il pulsante App "
                      "accanto all'episodio.";
    return {false, status_message("📲", "Download insufficienti", body)};
}

// The text serves both as the final status and as the document's caption. The name comes from the
// package, then from the title given, then "Contenuto".
std::string app_package_summary(const json& info, const std::string& title, bool file)
{
    auto root = trimmed(info.value("root_name", std::string()));
    if (root.empty())
        root = trimmed(title);
    if (root.empty())
        root = "Contenuto";
    // A count that is missing or not a number is shown as 0, so an incomplete record still gives a
    // summary.
    const auto number = [&](const char* key) {
        const auto it = info.find(key);
        return it != info.end() && it->is_number() ? std::to_string(it->get<std::int64_t>())
                                                   : std::string("0");
    };
    std::string text = root + "\n\nCartelle: " + number("folder_count") +
                       "\nFile logici: " + (file ? std::string("1") : number("item_count")) +
                       "\nParti Telegram: " + number("part_count") + "\nPacchetto: " +
                       std::to_string(package_size_kb(info.value("bytes", std::int64_t{0}))) + " KB";
    // The line on access is left out when the record has no expiry or one that is not positive.
    if (const auto expiry = info.value("stream_identity_expires_at", std::int64_t{0}); expiry > 0)
        text += "\nAccesso valido fino al: " + shown_date(expiry);
    text += "\n\nFormato: quiverly-app-package\n\n";
    if (file)
        return text + "Dentro Quiverly APK verra' importata la serie con la stagione e solo questo episodio.";
    return text +
           "Apri Quiverly APK, scegli questa chat bot come sorgente pacchetti e importa il file.\n\n"
           "Consiglio: non cancellare i file dalla chat bot. Se li cancelli, la riproduzione puo' essere "
           "piu' lenta perche' l'App dovra' richiederli di nuovo al bot.";
}

// `call` and `order` are taken by value, so they live in this coroutine's frame and the references
// below stay valid across every co_await. `call.env` and `order.press` are used without a check
// and must be set.
asio::awaitable<void> send_app_package_for_folder(DeliveryCall call, AppPackageOrder order)
{
    BotEnv& env = *call.env;
    UpdateContext* ctx = call.update.get();
    AnsweredCallbackProxy& press = *order.press;
    const auto folder = trimmed(order.folder_id);
    if (folder.empty()) {
        std::string expired = kExpired;
        co_await press.answer(std::move(expired), true);
        co_return;
    }
    json user;
    if (!co_await admitted(env, ctx, press, order, user))
        co_return;
    std::function<FolderFacts()> facts_job = [folder, cards = order.cards] {
        return folder_facts_now(folder, cards);
    };
    // Facts come before the quota check because that check needs `required`, the number of items
    // in this folder, and `subject` for its wording.
    const auto facts = co_await db_call<FolderFacts>(*env.state, std::move(facts_job));
    if (!facts.exportable) {
        std::string refused = kNotExportableFolder;
        co_await press.answer(std::move(refused), true);
        co_return;
    }
    const auto view = env.state->config();
    std::function<std::pair<bool, std::string>()> quota =
        [user_id = order.user_id, user, view, facts, clock = env.clock] {
            return check_app_package_download_quota_now(
                user_id, user, *view, facts.required, facts.subject, *clock);
        };
    auto allowed = co_await db_call<std::pair<bool, std::string>>(*env.state, std::move(quota));
    if (!allowed.first) {
        std::string silent;
        co_await press.answer(std::move(silent), false);
        co_await send_notice(env, order.chat_id, std::move(allowed.second), ctx);
        co_return;
    }
    std::string preparing = "Preparo il pacchetto App...";
    // The press is answered before the long work starts, and from here on the user is told of
    // progress through chat messages.
    co_await press.answer(std::move(preparing), false);
    auto first_status =
        status_message("📲",
                       "Preparo pacchetto App",
                       "Sto raccogliendo riferimenti Telegram, cartelle e metadati per:\n" + facts.title);
    const auto status = co_await send_status(env, ctx, order.chat_id, std::move(first_status));
    const auto names = bot_names(env, *view);
    std::optional<Built> built;
    try {
        // Capturing `env` and `order` by reference is sound because with_countdown is awaited
        // right here, so this frame outlasts the work.
        std::function<asio::awaitable<Built>()> work = [&env, &order, folder, title = facts.title, names] {
            return folder_package(env, order, folder, title, names);
        };
        auto task =
            with_countdown<Built>(env, order.chat_id, status, "Preparo pacchetto App", std::move(work));
        built.emplace(co_await std::move(task));
    } catch (const boost::system::system_error& e) {
        // A cancellation must go on to the caller and not be shown as a failed package. This
        // handler has to come first, as system_error is also a std::exception.
        if (e.code() == asio::error::operation_aborted)
            throw;
        logger()->error("app package: generazione fallita folder={}: {}", folder, e.what());
    } catch (const std::exception& e) {
        logger()->error("app package: generazione fallita folder={}: {}", folder, e.what());
    }
    if (!built) {
        auto failed = failure_text(false);
        co_await show_result(env, ctx, order.chat_id, status, std::move(failed), true);
        co_return;
    }
    // Built before `copy` is moved into send_and_remove, as both the status and the caption need
    // it.
    const auto summary = app_package_summary(built->copy.info, facts.title, false);
    auto ready = status_message("✅", "Pacchetto App pronto", summary);
    co_await show_result(env, ctx, order.chat_id, status, std::move(ready), false);
    std::function<std::filesystem::path()> where = [paths = order.paths] {
        return config_path_of(paths);
    };
    auto config = co_await db_call<std::filesystem::path>(*env.state, std::move(where));
    auto task = send_and_remove(env,
                                ctx,
                                order.chat_id,
                                std::move(built->copy),
                                std::move(built->base),
                                std::move(config),
                                status_message("📲", "Importa in Quiverly APK", summary));
    (void)co_await std::move(task);
}

// Same course as for a folder, with a fixed quota of one item, no countdown and an accounting step
// at the end. The folder and message ids are required, while an empty channel id is let through.
asio::awaitable<void> send_app_package_for_file(DeliveryCall call, AppPackageOrder order)
{
    BotEnv& env = *call.env;
    UpdateContext* ctx = call.update.get();
    AnsweredCallbackProxy& press = *order.press;
    const auto folder = trimmed(order.folder_id);
    const auto message = trimmed(order.message_id);
    const auto channel = trimmed(order.channel_id);
    auto shown = trimmed(order.file_name);
    if (shown.empty())
        shown = "episodio";
    if (folder.empty() || message.empty()) {
        std::string expired = kExpired;
        co_await press.answer(std::move(expired), true);
        co_return;
    }
    json user;
    if (!co_await admitted(env, ctx, press, order, user))
        co_return;
    std::function<bool()> exportable = [folder, cards = order.cards] {
        return app_package_exportable_file(folder, cards);
    };
    if (!co_await db_call<bool>(*env.state, std::move(exportable))) {
        std::string refused = kNotExportableFile;
        co_await press.answer(std::move(refused), true);
        co_return;
    }
    const auto view = env.state->config();
    std::function<std::pair<bool, std::string>()> quota =
        [user_id = order.user_id, user, view, clock = env.clock] {
            return check_app_package_download_quota_now(user_id, user, *view, 1, "questo episodio", *clock);
        };
    auto allowed = co_await db_call<std::pair<bool, std::string>>(*env.state, std::move(quota));
    if (!allowed.first) {
        std::string silent;
        co_await press.answer(std::move(silent), false);
        co_await send_notice(env, order.chat_id, std::move(allowed.second), ctx);
        co_return;
    }
    std::string preparing = "Preparo l'episodio per l'App...";
    co_await press.answer(std::move(preparing), false);
    auto first_status =
        status_message("📲",
                       "Preparo episodio App",
                       "Creo un pacchetto con serie, stagione e solo questo episodio:\n" + shown);
    const auto status = co_await send_status(env, ctx, order.chat_id, std::move(first_status));
    const auto names = bot_names(env, *view);
    std::optional<Built> built;
    // Declared outside the try block because the clean-up after the send needs the same path.
    std::filesystem::path config;
    try {
        std::function<std::filesystem::path()> where = [paths = order.paths] {
            return config_path_of(paths);
        };
        config = co_await db_call<std::filesystem::path>(*env.state, std::move(where));
        // The whole order is copied into the job, since file_metadata_now reads its descriptor and
        // cards on another runner.
        std::function<json()> metadata_job = [order, folder, message, channel, shown, view] {
            return file_metadata_now(order, folder, message, channel, shown, *view);
        };
        const auto metadata = co_await run_blocking<json>(http_runner(env), std::move(metadata_job));
        const auto ttl = view->app_package_token_ttl_seconds;
        // Build and personal copy share one job, so that a failure of the second can remove the
        // base file on the spot, before the error reaches the handlers below.
        std::function<Built()> build =
            [config, folder, message, channel, shown, names, metadata, user_id = order.user_id, ttl] {
                auto base = pkg::build_app_package_for_file(
                    config, folder, message, channel, shown, names.username, names.name, metadata);
                if (!base.ok())
                    throw ErrorException(base.error());
                Built out;
                out.base = std::move(base).value();
                try {
                    out.copy = personalize_now(config, out.base, user_id, ttl);
                } catch (...) {
                    pkg::remove_file_package(config, out.base); // never sent: the base goes too
                    throw;
                }
                return out;
            };
        built.emplace(co_await db_call<Built>(*env.state, std::move(build)));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            throw;
        logger()->error("app package file: generazione fallita file={}:{}: {}", channel, message, e.what());
    } catch (const std::exception& e) {
        logger()->error("app package file: generazione fallita file={}:{}: {}", channel, message, e.what());
    }
    if (!built) {
        auto failed = failure_text(true);
        co_await show_result(env, ctx, order.chat_id, status, std::move(failed), true);
        co_return;
    }
    const auto summary = app_package_summary(built->copy.info, shown, true);
    auto ready = status_message("✅", "Pacchetto App pronto", summary);
    co_await show_result(env, ctx, order.chat_id, status, std::move(ready), false);
    auto task = send_and_remove(env,
                                ctx,
                                order.chat_id,
                                std::move(built->copy),
                                std::move(built->base),
                                std::move(config),
                                status_message("📲", "Importa in Quiverly APK", summary));
    const bool sent = co_await std::move(task);
    // Accounting is done only for a document that reached the chat. It asks for the watch to be
    // recorded and, with `register_download` false, not for a download to be registered.
    if (sent) {
        DeliveryAccounting watch;
        watch.user_id = order.user_id;
        watch.user = user;
        watch.message_id = message;
        watch.channel_id = channel;
        watch.count = 1;
        watch.register_download = false;
        watch.record_watch = true;
        auto accounting = post_delivery_accounting(env, std::move(watch));
        co_await std::move(accounting);
    }
}

} // namespace qv::bot
