#include "identities/bot_promotion.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/blocking_runner.h"
#include "base/ids.h"
#include "base/text/unicode.h"
#include "identities/channel_cache_db.h"
#include "identities/detail/bot_channel_detail.h"
#include "mtproto/errors.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/text_scan.h"

namespace qv::identities {

namespace {

using nlohmann::json;

constexpr const char* kSourcePromote = "settings_promote_admin";
constexpr int kMaxAttempts = 2;
constexpr int kKnownChannelLimit = 5000;
constexpr auto kCancelStep = std::chrono::seconds(1);

constexpr std::array<std::string_view, 8> kAccountRightsMarkers = {"chat admin privileges are required",
                                                                   "not enough rights",
                                                                   "not allowed",
                                                                   "rightforbidden",
                                                                   "right forbidden",
                                                                   "invalid permissions",
                                                                   "admin privileges",
                                                                   "add_admins"};

std::string trim(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

bool says_already_participant(std::string_view text)
{
    const std::string lower = text::to_lower(text);
    return lower.find("already") != std::string::npos && lower.find("participant") != std::string::npos;
}

bool asked_to_cancel(const std::function<bool()>& cancel)
{
    if (!cancel)
        return false;
    try {
        return cancel();
    } catch (const std::exception& e) {
        detail::logger()->debug("cancel_cb non riuscito: {}", e.what());
        return false;
    }
}

/// A flood wait's seconds, or nullopt for any other failure.
std::optional<std::int64_t> flood_of(const std::exception& error)
{
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error); rpc && rpc->name() == "FLOOD_WAIT")
        return std::max<std::int64_t>(0, rpc->seconds().value_or(0));
    if (const auto seconds = detail_flood_seconds(error.what()); seconds > 0)
        return seconds;
    return std::nullopt;
}

/// Invites the bot; its being a member already is no failure. Returns the warning of another failure.
mtproto::Task<std::string>
invite(mtproto::Client& main_client, mtproto::InputPeer channel, mtproto::PeerRef bot)
{
    try {
        std::vector<mtproto::PeerRef> users;
        users.push_back(std::move(bot));
        co_await main_client.invite_to_channel(channel, std::move(users));
    } catch (const std::exception& e) {
        if (detail::is_cancellation(e))
            throw;
        const std::string reason = safe_reason(e);
        if (!says_already_participant(reason))
            co_return reason;
    }
    co_return std::string();
}

struct Promotion
{
    std::string text;
    bool promoted = false;
};

/// One promotion of the batch; the admin step's failure is thrown.
mtproto::Task<Promotion>
promote_once(mtproto::Client& main_client, mtproto::InputPeer channel, mtproto::InputPeer bot)
{
    try {
        const auto answer = co_await main_client.get_participant(channel, bot);
        if (is_operational(answer))
            co_return Promotion{"admin gia' valido", false};
    } catch (const std::exception& e) {
        if (detail::is_cancellation(e))
            throw;
        if (!says_not_participant(safe_reason(e)))
            detail::logger()->debug("Permessi bot non letti prima della nomina: {}", e.what());
    }
    const std::string warning = co_await invite(main_client, channel, bot);
    const std::string rank(kQuiverlyAdminRank);
    co_await main_client.edit_admin(channel, bot, minimal_quiverly_admin_rights(), rank);
    co_return Promotion{warning.empty()
                            ? std::string(promotion_words::kPromoted)
                            : std::string(promotion_words::kPromoted) + "; nota invito: " + warning,
                        true};
}

void log_promotion(std::string_view bot, std::string_view channel)
{
    detail::logger()->info("Bot {} nominato admin nel canale {}", bot, channel);
}

/// Whether the channel is one Quiverly works with: files of the index, rows of the registry or the
/// account's cached admin channels.
mtproto::Task<bool> channel_known(const BotChannelServices& services,
                                  mtproto::Client& main_client,
                                  const std::string& channel_id,
                                  std::int64_t bare_id)
{
    const auto forms = storage::channel_id_variants(channel_id);
    auto variants = forms;
    for (const auto& form : storage::channel_id_variants(std::to_string(bare_id)))
        variants.push_back(form);
    const auto named = [&](const std::string& id) {
        const auto id_forms = storage::channel_id_variants(id);
        return std::any_of(id_forms.begin(), id_forms.end(), [&](const std::string& f) {
            return std::find(variants.begin(), variants.end(), f) != variants.end();
        });
    };
    if (services.catalog) {
        const auto listed = co_await services.catalog->list_streaming_channel_refs(kKnownChannelLimit);
        if (listed.ok() && std::any_of(listed->begin(), listed->end(), [&](const StreamingChannelRef& ref) {
                return named(ref.channel_id);
            }))
            co_return true;
    }
    if (services.registry) {
        const std::optional<std::string> bare = std::to_string(bare_id);
        const auto rows = co_await services.registry->list_channel_access(bare, true);
        if (rows.ok() && !rows->empty())
            co_return true;
    }
    if (services.runner == nullptr)
        co_return false;
    auto self = main_client.self_id();
    if (!self) {
        // A client that has not asked who it is yet: ask now, or the cache could never be read.
        try {
            self = (co_await main_client.get_me()).id;
        } catch (const std::exception& e) {
            if (detail::is_cancellation(e))
                throw;
            detail::logger()->debug("Account non letto per i canali admin salvati: {}", e.what());
            co_return false;
        }
    }
    const UserId user_id{*self};
    std::function<std::vector<ChannelEntry>()> job = [user_id] {
        auto* cache = process_channel_cache();
        return cache != nullptr ? cache->rows(user_id) : std::vector<ChannelEntry>{};
    };
    const auto cached = co_await run_blocking<std::vector<ChannelEntry>>(*services.runner, std::move(job));
    co_return std::any_of(
        cached.begin(), cached.end(), [&](const ChannelEntry& entry) { return entry.channel_id == bare_id; });
}

json pair_base(const std::optional<BotRuntime>& runtime, std::string_view token, const ChannelRecord& channel)
{
    if (runtime)
        return base_fields(*runtime, channel);
    json base = bot_error_row(token, channel, "");
    for (const char* extra : {"ok", "status", "role", "detail", "remove_from_access"})
        base.erase(extra);
    return base;
}

/// What one bot's pass over the channels shares.
struct BatchState
{
    const BotChannelServices& services;
    mtproto::Client& main_client;
    const PromotionOptions& options;
    std::vector<json>& rows;
    int total;
    int done = 0;

    void emit(json row)
    {
        rows.push_back(std::move(row));
        ++done;
        detail::report_progress(options.callbacks, done, total, rows.back());
    }

    [[nodiscard]] bool cancelled() const { return asked_to_cancel(options.cancel); }
};

/// Up to two attempts, a flood wait waited out (cancellable) between them; then the pair is read again and
/// its row emitted.
mtproto::Task<void> promote_pair(BatchState& batch,
                                 const BotRuntime& runtime,
                                 mtproto::InputPeer bot,
                                 mtproto::InputPeer channel_peer,
                                 const ChannelRecord& channel)
{
    const std::string display = runtime.display_name();
    std::string detail_text;
    bool promoted = false;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        std::optional<std::int64_t> flood;
        std::string failure;
        try {
            const auto outcome = co_await promote_once(batch.main_client, channel_peer, bot);
            detail_text = outcome.text;
            promoted = outcome.promoted;
            if (promoted)
                log_promotion(display, channel.channel_id);
            break;
        } catch (const std::exception& e) {
            if (detail::is_cancellation(e))
                throw;
            flood = flood_of(e);
            failure = safe_reason(e);
        }
        if (!flood) {
            detail_text = friendly_promotion_failure(failure);
            break;
        }
        detail_text = fmt::format("FloodWait {}s", *flood);
        co_await detail::scheduler_exception(batch.services,
                                             runtime,
                                             channel.channel_id,
                                             "promote_admin",
                                             "send",
                                             failure,
                                             attempt,
                                             "sleep",
                                             true);
        detail::report_status(
            batch.options.callbacks,
            fmt::format("FloodWait {}s su {} -> {}: attendo e riprovo.", *flood, display, channel.title));
        if (attempt == kMaxAttempts)
            break;
        if (!co_await cancellable_wait(
                *batch.services.clock, std::chrono::seconds(*flood), batch.options.cancel))
            break;
    }

    // The rights the bot holds after the attempt decide what is stored, whatever the attempt said.
    json row = co_await detect_bot_channel_permissions(runtime, channel, &batch.main_client);
    row.update(base_fields(runtime, channel));
    const bool perms = row_message_perms(row);
    const bool ok = row_has_access(row);
    row["message_perms_ok"] = perms;
    row["ok"] = ok;
    row["status"] = promoted && perms ? promotion_words::kPromoted
                    : perms           ? access_words::kMessagesOk
                    : ok              ? access_words::kAccessOk
                                      : promotion_words::kPromotionFailed;
    row["detail"] = detail_text;
    if (ok) {
        const std::string_view operation = perms ? "promote_admin" : "detect_permissions";
        const std::string_view permission = perms ? "send" : "read";
        co_await detail::scheduler_success(
            batch.services, runtime, channel.channel_id, operation, permission);
    }
    batch.emit(std::move(row));
}

} // namespace

mtproto::AdminRights minimal_quiverly_admin_rights()
{
    mtproto::AdminRights rights;
    rights.post_messages = true;
    rights.edit_messages = true;
    rights.delete_messages = true;
    return rights;
}

AccountStanding standing_from(const mtproto::ParticipantInfo& answer)
{
    if (answer.is_creator())
        return {true, "account proprietario del canale"};
    if (is_promote_capable(answer))
        return {true, "account admin con permessi necessari"};
    if (is_operational(answer))
        return {false, "l'account collegato puo' gestire messaggi ma non puo' aggiungere amministratori"};
    if (is_admin_without_rights(answer))
        return {false, "l'account collegato e' admin, ma non ha tutti i permessi messaggi richiesti"};
    return {false, "l'account collegato non risulta admin del canale"};
}

mtproto::Task<AccountStanding> account_standing(mtproto::Client& main_client, mtproto::InputPeer channel)
{
    std::string failure;
    try {
        (void)co_await main_client.get_me();
        co_return standing_from(co_await main_client.get_participant(channel, mtproto::Self{}));
    } catch (const std::exception& e) {
        if (detail::is_cancellation(e))
            throw;
        failure = safe_reason(e);
    }
    co_return AccountStanding{false,
                              "non riesco a verificare i permessi dell'account collegato (" + failure + ")"};
}

std::string friendly_promotion_failure(std::string_view reason)
{
    const std::string lower = text::to_lower(reason);
    if (std::any_of(kAccountRightsMarkers.begin(), kAccountRightsMarkers.end(), [&](std::string_view marker) {
            return lower.find(marker) != std::string::npos;
        }))
        return "l'account Telegram collegato non puo' aggiungere o modificare admin su questo canale. "
               "Verifica "
               "che sia lo stesso account admin del canale e che abbia il permesso 'Aggiungere "
               "amministratori' "
               "con diritti uguali o superiori a quelli richiesti.";
    if (says_not_participant(reason))
        return "il bot non risulta ancora membro del canale e l'invito non e' riuscito.";
    if (lower.find("too many admins") != std::string::npos ||
        lower.find("admins too much") != std::string::npos)
        return "il canale ha raggiunto il limite di amministratori.";
    return std::string(reason);
}

mtproto::Task<bool>
cancellable_wait(qv::Clock& clock, std::chrono::milliseconds duration, const std::function<bool()>& cancel)
{
    const auto deadline = clock.steady_now() + duration;
    for (;;) {
        if (asked_to_cancel(cancel))
            co_return false;
        const auto now = clock.steady_now();
        if (now >= deadline)
            co_return true;
        co_await clock.sleep_for(std::min<std::chrono::steady_clock::duration>(kCancelStep, deadline - now));
    }
}

mtproto::Task<PromotionResult> promote_bots_to_channel_admins(const BotChannelServices& services,
                                                              std::vector<std::string> tokens,
                                                              std::vector<ChannelRecord> channels,
                                                              mtproto::Client* main_client,
                                                              PromotionOptions options)
{
    const auto list = normalize_tokens(tokens);
    const auto records = normalize_channel_records(channels);
    if (main_client == nullptr)
        throw std::runtime_error(kNoMainClient);
    const int bots = static_cast<int>(list.size());
    const int pause_ms = std::max(0, options.request_delay_ms);
    PromotionResult result;
    BatchState batch{services,
                     *main_client,
                     options,
                     result.rows,
                     std::max(1, bots * std::max<int>(1, static_cast<int>(records.size())))};
    detail::report_status(
        options.callbacks,
        fmt::format("Nomina bot amministratori: {} bot x {} canali, sequenziale, pausa {} ms.",
                    bots,
                    records.size(),
                    pause_ms));
    bool cancelled = false;
    for (int i = 0; i < bots && !cancelled; ++i) {
        if (batch.cancelled()) {
            cancelled = true;
            break;
        }
        const std::string& token = list[static_cast<std::size_t>(i)];
        const std::string position = std::to_string(i + 1) + "/" + std::to_string(bots);
        detail::report_status(options.callbacks, "Avvio bot " + position + ": " + mask_token(token));
        std::optional<BotRuntime> runtime;
        std::optional<mtproto::InputPeer> bot;
        std::string reason;
        try {
            runtime = co_await start_bot_runtime(services, token, main_client);
            result.metadata[runtime->sig] = runtime->meta(*services.clock);
            const mtproto::PeerRef bot_ref = detail::bot_user_ref(*runtime);
            bot = co_await main_client->get_input_peer(bot_ref);
        } catch (const std::exception& e) {
            if (detail::is_cancellation(e))
                throw;
            reason = redact_token(safe_reason(e), token);
        }
        if (!bot) {
            result.metadata[token_sig(token)] = failed_bot_meta(token, reason, *services.clock);
            for (const auto& channel : records)
                batch.emit(fixed_status_row(
                    pair_base(runtime, token, channel), access_words::kBotError, "errore", reason));
            if (runtime)
                co_await detail::close_bot_runtime(*runtime);
            continue;
        }
        const std::string display = runtime->display_name();
        for (const auto& channel : records) {
            if (batch.cancelled()) {
                cancelled = true;
                break;
            }
            detail::report_status(options.callbacks, "Nomina admin: " + display + " -> " + channel.title);
            if (pause_ms > 0 && !co_await cancellable_wait(
                                    *services.clock, std::chrono::milliseconds(pause_ms), options.cancel)) {
                cancelled = true;
                break;
            }
            const auto resolved = co_await detail::resolve_channel(*main_client, channel.channel_id);
            if (!resolved.peer) {
                batch.emit(fixed_status_row(base_fields(*runtime, channel),
                                            promotion_words::kChannelUnresolved,
                                            "errore",
                                            resolved.reason.empty()
                                                ? std::string(promotion_words::kChannelUnresolved)
                                                : resolved.reason));
                continue;
            }
            const auto standing = co_await account_standing(*main_client, *resolved.peer);
            if (!standing.can_promote) {
                batch.emit(fixed_status_row(base_fields(*runtime, channel),
                                            promotion_words::kAccountRights,
                                            "errore",
                                            standing.reason));
                continue;
            }
            co_await promote_pair(batch, *runtime, *bot, *resolved.peer, channel);
        }
        detail::report_status(options.callbacks, "Chiudo sessione temporanea: " + display);
        co_await detail::close_bot_runtime(*runtime);
    }
    if (cancelled)
        detail::report_status(options.callbacks, "Nomina bot amministratori annullata.");
    detail::report_status(options.callbacks, "Salvo esito nomina nel registro centrale...");
    result.summary = co_await detail::save_rows(
        services, result.rows, kSourcePromote, "Salvataggio nomina bot/canali fallito");
    detail::report_status(options.callbacks, "Nomina bot amministratori completata.");
    co_return result;
}

mtproto::Task<AdminCheck> ensure_bot_channel_admin(const BotChannelServices& services,
                                                   mtproto::Client* main_client,
                                                   std::string channel_id,
                                                   std::string bot_ref,
                                                   bool force_refresh,
                                                   bool chosen_destination)
{
    if (main_client == nullptr)
        co_return AdminCheck{false, "client Telegram principale non disponibile"};
    const auto resolved = co_await detail::resolve_channel(*main_client, channel_id);
    if (!resolved.peer)
        co_return AdminCheck{false, "canale non risolto (" + resolved.reason + ")"};

    std::string ref = trim(bot_ref);
    if (ref.starts_with('@'))
        ref.erase(0, 1);
    if (ref.empty())
        co_return AdminCheck{false, "identita bot non disponibile"};
    const mtproto::PeerRef wanted = detail::all_digits(ref) && parse_int64(ref)
                                        ? mtproto::PeerRef(static_cast<mtproto::PeerId>(*parse_int64(ref)))
                                        : mtproto::PeerRef(ref);
    std::optional<mtproto::Entity> entity;
    std::string failure;
    try {
        entity = co_await main_client->get_entity(wanted);
    } catch (const std::exception& e) {
        if (detail::is_cancellation(e))
            throw;
        failure = safe_reason(e);
    }
    if (!entity)
        co_return AdminCheck{false, "bot non risolto (" + failure + ")"};

    // End users drive this path: only a bot of ours, only in a channel of ours.
    const auto* user = std::get_if<mtproto::User>(&*entity);
    const auto records = co_await run_blocking<std::vector<BotTokenRecord>>(
        *services.runner, [] { return token_records(true, true); });
    const bool configured = user != nullptr && user->is_bot &&
                            std::any_of(records.begin(), records.end(), [&](const BotTokenRecord& r) {
                                return r.token_id == std::to_string(user->id);
                            });
    if (!configured)
        co_return AdminCheck{false,
                             "bot non configurato in Quiverly: nessun token registrato per questo bot"};
    if (!chosen_destination && !co_await channel_known(services, *main_client, channel_id, resolved.peer->id))
        co_return AdminCheck{
            false,
            "canale sconosciuto a Quiverly: non e' nell'indice, nel registro bot ne' tra i canali "
            "admin salvati"};
    const mtproto::InputPeer bot = mtproto::input_peer(*entity);
    const std::string name = user->username.empty() ? std::to_string(user->id) : "@" + user->username;

    bool operational = false;
    try {
        operational = is_operational(co_await main_client->get_participant(*resolved.peer, bot));
    } catch (const std::exception& e) {
        if (detail::is_cancellation(e))
            throw;
        if (!says_not_participant(safe_reason(e)))
            detail::logger()->debug("Permessi bot non letti prima della nomina: {}", e.what());
    }
    if (operational && !force_refresh)
        co_return AdminCheck{true, "admin gia' operativo"};
    const auto standing = co_await account_standing(*main_client, *resolved.peer);
    if (!standing.can_promote)
        co_return AdminCheck{false, standing.reason};

    std::string warning;
    if (!operational)
        warning = co_await invite(*main_client, *resolved.peer, bot);
    std::string admin_failure;
    try {
        const std::string rank(kQuiverlyAdminRank);
        co_await main_client->edit_admin(*resolved.peer, bot, minimal_quiverly_admin_rights(), rank);
    } catch (const std::exception& e) {
        if (detail::is_cancellation(e))
            throw;
        admin_failure = friendly_promotion_failure(safe_reason(e));
    }
    if (!admin_failure.empty())
        co_return AdminCheck{
            false, warning.empty() ? admin_failure : "invito: " + warning + "; admin: " + admin_failure};
    log_promotion(name, channel_id);
    if (!warning.empty())
        co_return AdminCheck{true, "admin aggiornato; nota invito: " + warning};
    if (operational)
        co_return AdminCheck{true, "admin operativo aggiornato"};
    co_return AdminCheck{true, "bot aggiunto/promosso admin"};
}

} // namespace qv::identities
