// Settings bots, the rights tests on permission answers, and the check of one bot in one channel.

#include "identities/bot_channel_access.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_primitives.h"
#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/ids.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "identities/bot_session_start.h"
#include "identities/channel_peer_candidates.h"
#include "identities/detail/bot_channel_detail.h"
#include "mtproto/errors.h"
#include "storage/data_root.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/text_scan.h"
#include "storage/sessions/telegram_sessions.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"

namespace qv::identities {

namespace {

using nlohmann::json;

constexpr auto kBotRequestTimeout = std::chrono::seconds(30);
constexpr int kBotRequestRetries = 3;
constexpr const char* kNoReadReason = "canale non leggibile";

constexpr std::array<const char*, 13> kRightsFields = {"is_member",
                                                       "is_admin",
                                                       "can_read",
                                                       "can_send",
                                                       "can_edit",
                                                       "can_delete",
                                                       "can_change_info",
                                                       "can_ban",
                                                       "can_invite",
                                                       "can_pin",
                                                       "can_manage_call",
                                                       "can_other",
                                                       "can_manage_topics"};
constexpr std::array<const char*, 6> kAccessFields = {
    "can_read", "can_send", "can_edit", "can_delete", "is_member", "is_admin"};

constexpr std::array<std::string_view, 6> kNotParticipantMarkers = {"usernotparticipant",
                                                                    "user not participant",
                                                                    "not a participant",
                                                                    "participant_id_invalid",
                                                                    "not found as participant",
                                                                    "not in the chat"};

std::string trim(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

std::int64_t unix_now(const qv::Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

/// Bots read by id: Telegram refuses them history, so the read test asks for message 1, and any answer,
/// even none, shows the channel is readable.
std::vector<mtproto::MessageId> first_message()
{
    return {1};
}

json no_access_fields()
{
    json out = json::object();
    for (const char* name : kRightsFields)
        out[name] = false;
    return out;
}

/// The settings bots' folder, made (0700) on first use: <ROOT_DIR>/plugin/server/settings_bots, ROOT_DIR
/// "." when empty, made absolute.
std::filesystem::path settings_bot_folder()
{
    std::string root;
    const json config = storage::settings::get_config();
    if (const auto it = config.find("ROOT_DIR"); it != config.end())
        root = trim(storage::settings::value_text(*it));
    if (root.empty())
        root = ".";
    const auto folder =
        storage::absolute_path(storage::expand_user(root)) / "plugin" / "server" / "settings_bots";
    if (auto made = ensure_directory(folder, std::filesystem::perms::owner_all); !made.ok())
        throw std::runtime_error(made.error().message);
    return folder;
}

/// The API pair of the main client when it has both, else of the stored credentials row.
mtproto::Task<std::pair<int, std::string>> api_credentials(const BotChannelServices& services,
                                                           mtproto::Client* main_client)
{
    if (main_client != nullptr && main_client->options().api_id != 0 &&
        !main_client->options().api_hash.empty())
        co_return std::pair{main_client->options().api_id, main_client->options().api_hash};
    const auto saved = co_await run_blocking<std::optional<storage::sessions::SavedLogin>>(
        *services.runner, [] { return storage::sessions::TelegramSessionStore::current().load_session(); });
    if (!saved || saved->api_id <= 0 || saved->api_id > INT32_MAX || saved->api_hash.empty())
        throw std::runtime_error(kNoApiCredentials);
    co_return std::pair{static_cast<int>(saved->api_id), saved->api_hash};
}

} // namespace

namespace detail {

bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::shared_ptr<qv::log::Logger> logger()
{
    return qv::log::get("bot_channel_access");
}

void report_status(const RunCallbacks& callbacks, const std::string& text)
{
    if (!callbacks.status)
        return;
    try {
        callbacks.status(text);
    } catch (const std::exception& e) {
        logger()->debug("status_cb non riuscito: {}", e.what());
    }
}

void report_progress(const RunCallbacks& callbacks, int done, int total, const json& row)
{
    if (!callbacks.progress)
        return;
    try {
        callbacks.progress(done, total, row);
    } catch (const std::exception& e) {
        logger()->debug("progress_cb non riuscito: {}", e.what());
    }
}

mtproto::Task<json> save_rows(const BotChannelServices& services,
                              const std::vector<json>& rows,
                              std::string_view source,
                              std::string_view warning)
{
    std::optional<qv::Error> failure;
    if (services.catalog) {
        SaveAccessOptions options;
        options.source = std::string(source);
        json batch(rows);
        auto saved =
            co_await services.catalog->save_bot_channel_access_rows(std::move(batch), std::move(options));
        if (saved.ok())
            co_return saved->to_json();
        failure = saved.error();
    } else {
        failure = qv::Error{qv::ErrorCode::unavailable, "nessun archivio per i permessi dei bot"};
    }
    logger()->warn("{}: {}", warning, failure->message);
    AccessMirrorSummary fallback;
    fallback.rows = static_cast<int>(rows.size());
    fallback.valid = static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [](const json& row) { return row.value("ok", false); }));
    json out{{"rows", fallback.rows}, {"valid", fallback.valid}, {"links", 0}, {"primaries", 0}};
    co_return out;
}

bool is_cancellation(const std::exception& error)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

mtproto::PeerRef bot_user_ref(const BotRuntime& runtime)
{
    std::string name = runtime.username;
    if (name.starts_with('@'))
        name.erase(0, 1);
    if (!name.empty())
        return mtproto::PeerRef(name);
    if (detail::all_digits(runtime.token_id))
        if (const auto id = parse_int64(runtime.token_id))
            return mtproto::PeerRef(static_cast<mtproto::PeerId>(*id));
    return mtproto::PeerRef(runtime.token_id);
}

mtproto::Task<void> close_bot_runtime(const BotRuntime& runtime)
{
    std::vector<BotRuntime> one;
    one.push_back(runtime);
    co_await close_bot_runtimes(std::move(one));
}

mtproto::Task<ResolvedChannel> resolve_channel(mtproto::Client& client, std::string channel_id)
{
    ResolvedChannel out;
    for (const auto& form : storage::mtproto_entity_candidates(channel_id)) {
        try {
            const mtproto::PeerRef peer = to_client_peer(form);
            out.peer = co_await client.get_input_peer(peer);
            co_return out;
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
            out.reason = safe_reason(e);
        }
    }
    co_return out;
}

} // namespace detail

// ---- reading errors and answers ----

std::string safe_reason(const std::exception& error)
{
    std::string text = trim(error.what());
    if (!text.empty())
        return text;
    if (const auto* own = dynamic_cast<const mtproto::Error*>(&error))
        return std::string(own->kind_name());
    return "Exception";
}

bool says_not_participant(std::string_view text)
{
    const std::string lower = text::to_lower(text);
    if (lower.find("already") != std::string::npos && lower.find("participant") != std::string::npos)
        return false;
    return std::any_of(kNotParticipantMarkers.begin(), kNotParticipantMarkers.end(), [&](std::string_view m) {
        return lower.find(m) != std::string::npos;
    });
}

std::int64_t detail_flood_seconds(std::string_view detail)
{
    static const text::Regex kWait =
        text::Regex::compile(R"((?:A wait of|wait(?:\s+of)?|FloodWait)\s+(\d+)\s*(?:seconds?|s)?)",
                             text::kRegexCaseless)
            .value();
    const auto found = kWait.search(detail);
    if (!found)
        return 0;
    const auto digits = found->group(1).substr(0, 12); // far past any wait Telegram asks for
    return parse_int64(digits).value_or(0);
}

std::int64_t error_flood_seconds(const std::exception& error)
{
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error))
        if (const auto seconds = rpc->seconds(); seconds && rpc->name() == "FLOOD_WAIT")
            return std::max(0, *seconds);
    return detail_flood_seconds(error.what());
}

bool is_operational(const mtproto::ParticipantInfo& answer)
{
    if (answer.is_creator())
        return true;
    const auto& rights = answer.admin_rights;
    return rights && rights->post_messages && rights->edit_messages && rights->delete_messages;
}

bool can_add_admins(const mtproto::ParticipantInfo& answer)
{
    return answer.is_creator() || (answer.admin_rights && answer.admin_rights->add_admins);
}

bool is_promote_capable(const mtproto::ParticipantInfo& answer)
{
    return is_operational(answer) && can_add_admins(answer);
}

bool is_admin_without_rights(const mtproto::ParticipantInfo& answer)
{
    return answer.is_creator() || answer.kind == mtproto::ParticipantKind::admin || answer.admin_rights;
}

json permission_flags(const std::optional<mtproto::ParticipantInfo>& answer,
                      bool readable,
                      std::string_view detail)
{
    const bool creator = answer && answer->is_creator();
    // A plain copy (none held without rights): GCC 12 at -O3 misreads the fields of an optional as unset.
    const bool has_rights = answer && answer->admin_rights.has_value();
    const mtproto::AdminRights rights = has_rights ? *answer->admin_rights : mtproto::AdminRights{};
    const auto right = [&](bool mtproto::AdminRights::*field) {
        return creator || rights.*field;
    };
    json out;
    out["is_admin"] = creator || (answer && answer->kind == mtproto::ParticipantKind::admin) || has_rights;
    out["is_member"] = answer.has_value();
    out["can_send"] = right(&mtproto::AdminRights::post_messages);
    out["can_edit"] = right(&mtproto::AdminRights::edit_messages);
    out["can_delete"] = right(&mtproto::AdminRights::delete_messages);
    out["can_change_info"] = right(&mtproto::AdminRights::change_info);
    out["can_ban"] = right(&mtproto::AdminRights::ban_users);
    out["can_invite"] = right(&mtproto::AdminRights::invite_users);
    out["can_pin"] = right(&mtproto::AdminRights::pin_messages);
    out["can_manage_call"] = right(&mtproto::AdminRights::manage_call);
    out["can_other"] = right(&mtproto::AdminRights::other);
    out["can_manage_topics"] = right(&mtproto::AdminRights::manage_topics);
    out["can_read"] = readable || out["is_member"].get<bool>() || out["is_admin"].get<bool>() ||
                      out["can_send"].get<bool>();
    out["role"] = creator                        ? detection_words::kRoleCreator
                  : out["is_admin"].get<bool>()  ? detection_words::kRoleAdmin
                  : out["is_member"].get<bool>() ? detection_words::kRoleMember
                                                 : detection_words::kRoleAbsent;
    out["detail"] = std::string(detail);
    return out;
}

json base_fields(const BotRuntime& runtime, const ChannelRecord& channel)
{
    const std::string display = runtime.display_name();
    return json{{"token_sig", runtime.sig},
                {"token_id", runtime.token_id},
                {"bot_key", bot_key(runtime.token)},
                {"bot_name", display},
                {"bot_label", display},
                {"bot_username", display.starts_with('@') ? display : std::string()},
                {"channel_id", channel.channel_id},
                {"channel_title", channel.title},
                {"library_ref", channel.library_ref}};
}

json fixed_status_row(json base, std::string_view status, std::string_view role, std::string_view detail)
{
    base.update(no_access_fields());
    base["ok"] = false;
    base["status"] = std::string(status);
    base["role"] = std::string(role);
    base["detail"] = std::string(detail);
    base["remove_from_access"] = false;
    return base;
}

json bot_error_row(std::string_view token, const ChannelRecord& channel, std::string_view reason)
{
    const std::string masked = mask_token(token);
    json base{{"token_sig", token_sig(token)},
              {"token_id", token_id(token)},
              {"bot_key", bot_key(token)},
              {"bot_name", masked},
              {"bot_label", masked},
              {"bot_username", ""},
              {"channel_id", channel.channel_id},
              {"channel_title", channel.title},
              {"library_ref", channel.library_ref}};
    return fixed_status_row(std::move(base), access_words::kBotError, detection_words::kRoleError, reason);
}

json postponed_row(const BotRuntime& runtime, const ChannelRecord& channel, std::string_view reason)
{
    return fixed_status_row(
        base_fields(runtime, channel), access_words::kPostponed, detection_words::kRoleRuntime, reason);
}

bool row_has_access(const json& row)
{
    return std::any_of(
        kAccessFields.begin(), kAccessFields.end(), [&](const char* name) { return row.value(name, false); });
}

bool row_message_perms(const json& row)
{
    return row.value("is_admin", false) && row.value("can_send", false) && row.value("can_edit", false) &&
           row.value("can_delete", false);
}

// ---- runtimes ----

std::string BotRuntime::display_name() const
{
    if (!username.empty())
        return username.starts_with('@') ? username : "@" + username;
    if (!name.empty())
        return name;
    if (!first_name.empty())
        return first_name;
    return mask_token(token);
}

json BotRuntime::meta(const qv::Clock& clock) const
{
    return meta(clock, "ok");
}

json BotRuntime::meta(const qv::Clock& clock, std::string_view status) const
{
    const std::string display = display_name();
    return json{{"token_id", token_id},
                {"token_sig", sig},
                {"username", username},
                {"first_name", first_name},
                {"name", name.empty() ? display : name},
                {"display_name", display},
                {"status", std::string(status)},
                {"error", error},
                {"last_checked", unix_now(clock)}};
}

scheduler::Candidate BotRuntime::candidate() const
{
    json record{{"bot_sig", sig},
                {"bot_key", bot_key(token)},
                {"token_id", token_id},
                {"display_name", display_name()}};
    if (!username.empty())
        record["bot_username"] = username.starts_with('@') ? username : "@" + username;
    return scheduler::Candidate(std::move(record));
}

json failed_bot_meta(std::string_view token, std::string_view reason, const qv::Clock& clock)
{
    return json{{"token_id", token_id(token)},
                {"token_sig", token_sig(token)},
                {"display_name", mask_token(token)},
                {"status", "error"},
                {"error", std::string(reason)},
                {"last_checked", unix_now(clock)}};
}

std::vector<ChannelRecord> normalize_channel_records(const std::vector<ChannelRecord>& records)
{
    std::vector<ChannelRecord> out;
    for (auto record : records) {
        record.channel_id = trim(record.channel_id);
        if (record.channel_id.empty())
            continue;
        record.title = trim(record.title);
        if (record.title.empty())
            record.title = trim(record.name);
        if (record.title.empty())
            record.title = record.channel_id;
        out.push_back(std::move(record));
    }
    return out;
}

mtproto::Task<BotRuntime>
start_bot_runtime(const BotChannelServices& services, std::string token, mtproto::Client* main_client)
{
    BotRuntime runtime;
    runtime.token = trim(token);
    runtime.token_id = token_id(runtime.token);
    runtime.sig = token_sig(runtime.token);
    const std::string masked = mask_token(runtime.token);
    // The id names the session file: anything but Telegram's numeric bot id could climb out of the folder
    // or collide with another bot's file, and session repair deletes files by that name.
    if (!detail::all_digits(runtime.token_id))
        throw std::runtime_error("token bot non valido (" + masked +
                                 "): l'id prima dei due punti non e' numerico");
    const auto [api_id, api_hash] = co_await api_credentials(services, main_client);
    const auto folder =
        co_await run_blocking<std::filesystem::path>(*services.runner, [] { return settings_bot_folder(); });
    const auto session = folder / ("settings_bot_" + runtime.token_id);

    mtproto::ClientOptions options;
    options.api_id = api_id;
    options.api_hash = api_hash;
    options.label = "settings bot " + masked;
    options.request_timeout = kBotRequestTimeout;
    options.request_retries = kBotRequestRetries;
    auto executor = co_await boost::asio::this_coro::executor;
    auto factory = services.factory;
    auto make_client = [factory, executor, session, options] {
        return factory->file_client(executor, session, options);
    };
    const auto guard_log = qv::log::get("mtproto_session_guard");
    const BotClientFactory factory_of = make_client;
    runtime.client = co_await start_bot_with_session_repair(
        factory_of,
        session,
        runtime.token,
        guard_log,
        options.label,
        *services.clock,
        *services.runner,
        HeldElsewhere::wait);
    std::exception_ptr failure;
    try {
        const mtproto::User me = co_await runtime.client->get_me();
        runtime.username = me.username;
        runtime.first_name = me.first_name;
        runtime.name = trim(me.first_name + " " + me.last_name);
        if (runtime.name.empty())
            runtime.name = me.username.empty() ? masked : me.username;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await safe_disconnect(runtime.client);
        std::rethrow_exception(failure);
    }
    co_return runtime;
}

mtproto::Task<void> close_bot_runtimes(std::vector<BotRuntime> runtimes)
{
    for (auto& runtime : runtimes) {
        if (!runtime.client)
            continue;
        try {
            co_await runtime.client->disconnect();
        } catch (const std::exception& e) {
            detail::logger()->debug("Chiusura bot {} non riuscita: {}", runtime.display_name(), e.what());
        }
    }
}

namespace {

/// One token's metadata: started, read and closed, or the error record.
mtproto::Task<void> metadata_of(const BotChannelServices& services,
                                std::string token,
                                mtproto::Client* main_client,
                                AsyncSemaphore& slots,
                                json& slot)
{
    co_await slots.acquire();
    std::optional<BotRuntime> runtime;
    std::string reason;
    std::exception_ptr cancelled;
    try {
        runtime = co_await start_bot_runtime(services, token, main_client);
        slot = runtime->meta(*services.clock);
    } catch (const std::exception& e) {
        if (detail::is_cancellation(e))
            cancelled = std::current_exception();
        reason = redact_token(safe_reason(e), token);
    }
    if (runtime)
        co_await detail::close_bot_runtime(*runtime);
    else
        slot = failed_bot_meta(token, reason, *services.clock);
    slots.release();
    if (cancelled)
        std::rethrow_exception(cancelled);
}

} // namespace

mtproto::Task<std::vector<json>> resolve_bot_metadata(const BotChannelServices& services,
                                                      std::vector<std::string> tokens,
                                                      mtproto::Client* main_client,
                                                      int concurrency)
{
    const auto list = normalize_tokens(tokens);
    std::vector<json> out(list.size(), json::object());
    AsyncSemaphore slots(static_cast<std::size_t>(std::max(1, concurrency)));
    TaskGroup group(co_await boost::asio::this_coro::executor, "bot metadata");
    for (std::size_t i = 0; i < list.size(); ++i)
        group.spawn(metadata_of(services, list[i], main_client, slots, out[i]));
    co_await group.join();
    co_return out;
}

// ---- one bot, one channel ----

mtproto::Task<ReadCheck> bot_can_read_channel(const BotRuntime& runtime, std::string channel_id)
{
    std::string last;
    for (const auto& form : storage::mtproto_entity_candidates(channel_id)) {
        try {
            const mtproto::PeerRef ref = to_client_peer(form);
            const auto peer = co_await runtime.client->get_input_peer(ref);
            try {
                const auto answer = co_await runtime.client->get_participant(peer, mtproto::Self{});
                if (is_promote_capable(answer))
                    co_return ReadCheck{true, "admin operativo con delega admin"};
                if (is_operational(answer))
                    co_return ReadCheck{true, "admin operativo"};
                if (is_admin_without_rights(answer))
                    co_return ReadCheck{true, "accesso admin ok; permessi messaggi incompleti"};
            } catch (const std::exception& e) {
                if (detail::is_cancellation(e))
                    throw;
            }
            (void)co_await runtime.client->get_messages(peer, first_message());
            co_return ReadCheck{true, std::string(detection_words::kReadOk)};
        } catch (const std::exception& e) {
            if (detail::is_cancellation(e))
                throw;
            last = safe_reason(e);
        }
    }
    co_return ReadCheck{false, last.empty() ? std::string(kNoReadReason) : last};
}

mtproto::Task<json>
detect_bot_channel_permissions(const BotRuntime& runtime, ChannelRecord channel, mtproto::Client* main_client)
{
    if (channel.title.empty())
        channel.title = channel.channel_id;
    json row = base_fields(runtime, channel);

    bool readable = false;
    std::string read_reason;
    for (const auto& form : storage::mtproto_entity_candidates(channel.channel_id)) {
        try {
            const mtproto::PeerRef peer = to_client_peer(form);
            (void)co_await runtime.client->get_messages(peer, first_message());
            readable = true;
            read_reason = detection_words::kReadOk;
            break;
        } catch (const std::exception& e) {
            if (detail::is_cancellation(e))
                throw;
            read_reason = safe_reason(e);
        }
    }

    std::string permission_reason;
    std::optional<mtproto::ParticipantInfo> answer;
    bool not_participant = false;
    if (main_client != nullptr) {
        const auto resolved = co_await detail::resolve_channel(*main_client, channel.channel_id);
        if (!resolved.peer) {
            permission_reason = "canale non risolto: " + resolved.reason;
        } else {
            try {
                const mtproto::PeerRef bot = detail::bot_user_ref(runtime);
                answer = co_await main_client->get_participant(*resolved.peer, bot);
            } catch (const std::exception& e) {
                if (detail::is_cancellation(e))
                    throw;
                permission_reason = safe_reason(e);
                not_participant = says_not_participant(permission_reason);
            }
        }
    }
    std::string detail = permission_reason.empty() ? read_reason : permission_reason;

    if (not_participant) {
        // Telegram's own answer: the bot is not in the channel. Only this may clear stored rights.
        json flags = permission_flags(std::nullopt, readable, detail);
        flags["is_member"] = false;
        flags["is_admin"] = false;
        flags["role"] = detection_words::kRoleAbsent;
        const bool ok = flags["can_read"].get<bool>();
        if (ok && detail.empty())
            flags["detail"] = read_reason.empty() ? std::string(detection_words::kReadOk) : read_reason;
        row.update(flags);
        row["ok"] = ok;
        row["status"] = ok ? access_words::kAccessOk : access_words::kAbsent;
        row["remove_from_access"] = !ok;
        co_return row;
    }

    json flags = permission_flags(answer, readable, detail);
    if (!answer && readable) {
        flags["is_member"] = true;
        flags["role"] = detection_words::kRoleReadAccess;
    }
    row.update(flags);
    const bool ok = row_has_access(row);
    row["ok"] = ok;
    // Without an answer from Telegram (a flood wait, a time-out, an unresolved channel) nothing is proved:
    // the row says so and never asks the registry to prune.
    row["status"] = row_message_perms(row) ? access_words::kMessagesOk
                    : ok                   ? access_words::kAccessOk
                                           : access_words::kNotReadable;
    row["remove_from_access"] = false;
    co_return row;
}

} // namespace qv::identities
