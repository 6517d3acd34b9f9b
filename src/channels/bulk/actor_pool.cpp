#include "channels/bulk/actor_pool.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_timeout.h"
#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "channels/bulk/bulk_limits.h"
#include "identities/bot_session_start.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/flood_wait.h"
#include "mtproto/errors.h"
#include "storage/index/caption_sync.h"

namespace qv::channels::bulk {

namespace {

namespace sch = identities::scheduler;
using nlohmann::json;

auto logger()
{
    return log::get("channels.actor_pool");
}

constexpr auto kBotStartBound = std::chrono::seconds(60);
constexpr auto kReadCheckBound = std::chrono::seconds(30);
constexpr auto kDisconnectBound = std::chrono::seconds(15);
constexpr std::size_t kSummarySample = 5;

std::string text_field(const json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        return {};
    return std::string(text::trim_ascii(it->get_ref<const std::string&>()));
}

/// The registry row's key: its bot_key, else its token signature.
std::string record_key(const json& record)
{
    std::string key = text_field(record, "bot_key");
    return key.empty() ? text_field(record, "token_sig") : key;
}

std::string record_label(const json& record)
{
    for (const char* key : {"display_name", "label", "bot_label", "token_hint"})
        if (auto value = text_field(record, key); !value.empty())
            return value;
    return "bot";
}

const char* bot_or(const std::string& name)
{
    return name.empty() ? "bot" : name.c_str();
}

} // namespace

sch::Candidate TelegramActor::candidate() const
{
    json record = {{"name", name}, {"bot_label", bot_label}};
    if (!main) {
        record["bot_username"] = bot_username;
        record["bot_key"] = bot_key;
        record["bot_sig"] = bot_sig;
        record["token_sig"] = bot_sig;
        record["token_id"] = token_id;
        if (!permission.empty())
            record["can_" + permission] = true;
    }
    return sch::Candidate(std::move(record));
}

std::string TelegramActor::identity() const
{
    if (!bot_sig.empty())
        return "sig:" + bot_sig;
    if (!bot_key.empty())
        return "key:" + bot_key;
    return "name:" + name;
}

RuntimeScope runtime_scope(std::string_view permission)
{
    if (text::to_lower_ascii(text::trim_ascii(permission)) == "delete")
        return {"telegram_delete", "delete_messages"};
    return {"telegram_edit", "edit_caption"};
}

std::optional<std::int64_t> candidate_limit(std::int64_t max_bot_actors)
{
    if (max_bot_actors <= 0)
        return std::nullopt;
    return std::max(max_bot_actors, std::min<std::int64_t>(96, 6 * max_bot_actors));
}

TelegramActorPool::TelegramActorPool(ActorPoolServices services,
                                     std::vector<std::string> channels,
                                     ActorPoolOptions options)
    : m_services(std::move(services))
    , m_allow_main_fallback(options.allow_main_fallback)
{
    std::set<std::string> bare;
    for (const auto& channel : channels) {
        const std::string id = storage::index::bare_cid(text::trim_ascii(channel));
        if (!id.empty())
            bare.insert(id);
    }
    m_channels.assign(bare.begin(), bare.end());
    m_permission = text::to_lower_ascii(text::trim_ascii(options.required_permission));
    if (m_permission.empty())
        m_permission = "edit";
    if (options.max_bot_actors) {
        m_max_bots = std::max<std::int64_t>(0, *options.max_bot_actors);
    } else {
        const int streams = m_services.active_streams ? m_services.active_streams() : 0;
        const auto limit = actor_limit_for_permission(m_permission, BulkSettings::current(), streams);
        m_max_bots = limit ? std::max(1, *limit) : 0;
    }
    auto main = std::make_shared<TelegramActor>();
    main->name = kMainActorName;
    main->bot_label = kMainActorName;
    main->client = m_services.main_client;
    main->channels = bare;
    main->main = true;
    m_actors.push_back(std::move(main));
}

void TelegramActorPool::log(const std::string& line) const
{
    if (m_services.log)
        m_services.log(line);
}

bool TelegramActorPool::stop_requested() const
{
    try {
        return m_services.should_stop && m_services.should_stop();
    } catch (...) {
        return false;
    }
}

Awaitable<bool> TelegramActorPool::wait_if_paused()
{
    WaitHooks hooks;
    hooks.stopped = [this] { return stop_requested(); };
    hooks.paused = m_services.paused;
    const bool going = co_await wait_while_paused(*m_services.bots.clock, hooks);
    co_return going;
}

bool TelegramActorPool::trusted() const
{
    return m_permission == "edit" || m_permission == "send" || m_permission == "delete";
}

bool TelegramActorPool::limit_reached() const
{
    if (!m_max_bots || *m_max_bots <= 0)
        return false;
    return static_cast<std::int64_t>(m_actors.size()) - 1 >= *m_max_bots;
}

ActorRef TelegramActorPool::main_actor() const
{
    return m_actors.empty() ? nullptr : m_actors.front();
}

void TelegramActorPool::set_actors(std::vector<ActorRef> actors)
{
    m_actors = std::move(actors);
    m_started = true;
}

std::vector<ActorRef> TelegramActorPool::bots_of(const std::string& bare) const
{
    std::vector<ActorRef> out;
    for (const auto& actor : m_actors)
        if (!actor->main && actor->channels.contains(bare))
            out.push_back(actor);
    return out;
}

bool TelegramActorPool::has_bot_for_channel(std::string_view channel_id) const
{
    return !bots_of(storage::index::bare_cid(text::trim_ascii(channel_id))).empty();
}

Awaitable<void> TelegramActorPool::start()
{
    m_actors.resize(1);
    m_started = true;
    const auto registry = m_services.bots.registry;
    if (!registry || !m_services.bots.runner || !m_services.bots.clock) {
        log("[multibot] Registro bot non disponibile: servizi bot assenti. Uso account principale.");
        co_return;
    }
    const std::optional<std::int64_t> bound = candidate_limit(m_max_bots.value_or(0));
    std::vector<json> records;
    std::set<std::string> seen;
    for (const auto& channel : m_channels) {
        identities::ChannelBotQuery readers;
        readers.permission = "read";
        readers.include_default = true;
        readers.include_plugin = true;
        readers.include_inactive = trusted();
        if (bound)
            readers.max_bots = static_cast<int>(*bound);
        const auto listed = co_await registry->configured_channel_bot_records(channel, readers);
        if (listed.ok() && !listed->empty())
            m_configured.insert(channel);
        identities::ChannelBotQuery allowed = readers;
        allowed.permission = m_permission;
        const auto granted = co_await registry->configured_channel_bot_records(channel, allowed);
        if (!granted.ok())
            continue;
        // The first row of a bot wins: it keeps the flags of the first channel that listed it.
        for (const auto& row : *granted) {
            const std::string key = record_key(row);
            if (!key.empty() && seen.insert(key).second)
                records.push_back(row);
        }
    }
    if (!records.empty()) {
        log(fmt::format("[multibot] Uso {} bot salvati nei canali con permesso {}.", records.size(), m_permission));
    } else if (m_permission == "read") {
        auto read_tokens = m_services.configured_tokens;
        if (!read_tokens)
            read_tokens = [] { return identities::configured_token_records(true, true); };
        try {
            records = co_await run_blocking<std::vector<json>>(*m_services.bots.runner, read_tokens);
        } catch (const std::exception& e) {
            logger()->debug("Token configurati non leggibili: {}", e.what());
        }
        log("[multibot] Nessun bot canale salvato utilizzabile: uso fallback token configurati.");
    } else {
        log(fmt::format("[multibot] Nessun bot con permesso {}: non uso token generici senza permessi verificati.",
                        m_permission));
        co_return;
    }
    for (const auto& record : records) {
        if (limit_reached()) {
            log(fmt::format("[multibot] Pool Telegram limitato a {} bot per proteggere streaming, memoria e UI.",
                            *m_max_bots));
            break;
        }
        const bool going = co_await wait_if_paused();
        if (!going) {
            log("[multibot] Preparazione bot interrotta.");
            co_return;
        }
        if (text_field(record, "token").empty())
            continue;
        co_await start_bot(record);
        if (stop_requested()) {
            log("[multibot] Preparazione bot interrotta.");
            co_return;
        }
    }
}

Awaitable<void> TelegramActorPool::start_bot(json record)
{
    std::optional<identities::BotRuntime> runtime;
    bool added = false;
    try {
        auto starting = identities::start_bot_runtime(m_services.bots, text_field(record, "token"),
                                                      m_services.main_client.get());
        runtime = co_await with_timeout(*m_services.bots.clock, kBotStartBound, std::move(starting));
        std::set<std::string> usable;
        std::map<std::string, std::vector<std::string>> refused; // reason -> channels
        bool interrupted = false;
        for (const auto& channel : m_channels) {
            const bool going = co_await wait_if_paused();
            if (!going) {
                interrupted = true;
                break;
            }
            const std::optional<std::string> refusal = co_await channel_refusal(record, *runtime, channel);
            if (refusal)
                refused[*refusal].push_back(channel);
            else
                usable.insert(channel);
        }
        if (!interrupted && !usable.empty()) {
            auto actor = std::make_shared<TelegramActor>();
            actor->name = runtime->display_name();
            actor->bot_label = actor->name;
            actor->bot_username = actor->name.starts_with("@") ? actor->name : std::string();
            actor->bot_key = text_field(record, "bot_key");
            actor->bot_sig = text_field(record, "token_sig");
            if (actor->bot_sig.empty())
                actor->bot_sig = runtime->sig;
            actor->token_id = text_field(record, "token_id");
            if (actor->token_id.empty())
                actor->token_id = runtime->token_id;
            actor->permission = m_permission;
            actor->client = runtime->client;
            actor->runtime = runtime;
            actor->channels = std::move(usable);
            m_runtimes.push_back(*runtime);
            m_actors.push_back(actor);
            added = true;
            log(fmt::format("[multibot] {}: disponibile su {} canali.", actor->name, actor->channels.size()));
        }
        // The summary: most channels first, then the reason's text.
        std::vector<std::pair<std::string, std::vector<std::string>>> reasons(refused.begin(), refused.end());
        std::stable_sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) {
            return a.second.size() > b.second.size();
        });
        for (const auto& [reason, channels] : reasons) {
            std::string sample;
            for (std::size_t i = 0; i < channels.size() && i < kSummarySample; ++i)
                sample += (i ? ", " : "") + channels[i];
            const std::string more =
                channels.size() > kSummarySample ? " +" + std::to_string(channels.size() - kSummarySample) : "";
            log(fmt::format("[multibot] {}: non utilizzabile su {} canali ({}). Esempi: {}{}",
                            runtime->display_name(),
                            channels.size(),
                            reason,
                            sample,
                            more));
        }
    } catch (const std::exception& e) {
        log(fmt::format("[multibot] Bot {} non avviato: {}", record_label(record), exc_label(&e)));
    }
    if (runtime && !added)
        co_await disconnect(runtime->client);
}

Awaitable<std::optional<std::string>>
TelegramActorPool::channel_refusal(const json& record, const identities::BotRuntime& runtime, std::string channel)
{
    const identities::BotRef bot{text_field(record, "bot_key"), text_field(record, "token_sig")};
    std::optional<bool> answer;
    const auto stored = co_await m_services.bots.registry->bot_channel_allows(channel, bot, m_permission);
    if (stored.ok())
        answer = *stored;
    if (answer)
        co_return *answer ? std::nullopt : std::optional<std::string>("cache: manca permesso " + m_permission);
    if (trusted() && stored_record_allows_permission(record, m_permission))
        co_return std::nullopt;
    if (m_permission == "read") {
        std::string reason;
        try {
            auto check = identities::bot_can_read_channel(runtime, channel);
            const auto read = co_await with_timeout(*m_services.bots.clock, kReadCheckBound, std::move(check));
            if (read.ok)
                co_return std::nullopt;
            reason = read.reason.empty() ? "non utilizzabile" : read.reason;
        } catch (const std::exception& e) {
            reason = "errore check: " + exc_label(&e);
        }
        co_return reason;
    }
    co_return "cache: permesso " + m_permission + " non verificato";
}

Awaitable<void> TelegramActorPool::disconnect(std::shared_ptr<mtproto::Client> client)
{
    if (!client)
        co_return;
    try {
        co_await with_timeout(*m_services.bots.clock, kDisconnectBound, identities::safe_disconnect(client));
    } catch (const std::exception& e) {
        logger()->debug("Disconnessione bot non riuscita: {}", e.what());
    }
}

Awaitable<std::vector<ActorRef>> TelegramActorPool::candidates_for(std::string channel_id)
{
    const std::string bare = storage::index::bare_cid(text::trim_ascii(channel_id));
    const std::vector<ActorRef> bots = bots_of(bare);
    const ActorRef main = main_actor();
    const auto main_alone = [&] {
        return m_allow_main_fallback && main ? std::vector<ActorRef>{main} : std::vector<ActorRef>{};
    };
    if (bots.empty()) {
        // A channel with configured bots waits for them rather than falling back to the user account.
        if (m_configured.contains(bare) && trusted())
            co_return std::vector<ActorRef>{};
        co_return main_alone();
    }
    std::vector<ActorRef> order;
    bool filtered = false;
    if (const auto& scheduler = m_services.bots.scheduler) {
        const RuntimeScope scope = runtime_scope(m_permission);
        sch::CandidateQuery query;
        for (const auto& bot : bots)
            query.candidates.push_back(bot->candidate());
        query.channel_id = bare;
        query.plugin = scope.plugin;
        query.operation = scope.operation;
        query.permission = m_permission;
        try {
            const auto answer = co_await scheduler->filter_candidates(std::move(query));
            if (answer.ok()) {
                filtered = true;
                for (const auto& chosen : *answer) {
                    const std::string key = sch::candidate_identity(chosen).identity_key;
                    for (const auto& bot : bots)
                        if (sch::candidate_identity(bot->candidate()).identity_key == key &&
                            std::find(order.begin(), order.end(), bot) == order.end())
                            order.push_back(bot);
                }
            } else {
                logger()->debug("Filtro runtime centrale attori Telegram fallito: {}", answer.error().message);
            }
        } catch (const std::exception& e) {
            logger()->debug("Filtro runtime centrale attori Telegram fallito: {}", e.what());
        }
    }
    if (!filtered) {
        const std::size_t start = m_rotation[bare] % bots.size();
        order.assign(bots.begin() + static_cast<std::ptrdiff_t>(start), bots.end());
        order.insert(order.end(), bots.begin(), bots.begin() + static_cast<std::ptrdiff_t>(start));
        m_rotation[bare] = start + 1;
    }
    if (order.empty()) {
        if (trusted() && m_configured.contains(bare)) {
            const std::string reason = co_await priority_pressure_reason(bare);
            if (!reason.empty())
                co_return std::vector<ActorRef>{};
        }
        co_return main_alone();
    }
    if (m_permission == "delete" && m_allow_main_fallback && main)
        order.push_back(main);
    co_return order;
}

Awaitable<std::string> TelegramActorPool::priority_pressure_reason(std::string channel_id)
{
    const std::string bare = storage::index::bare_cid(text::trim_ascii(channel_id));
    const auto& scheduler = m_services.bots.scheduler;
    const std::vector<ActorRef> bots = bots_of(bare);
    if (!scheduler || bots.empty())
        co_return std::string();
    const RuntimeScope scope = runtime_scope(m_permission);
    sch::BlockedQuery query;
    query.candidate = bots.front()->candidate();
    query.channel_id = bare;
    query.plugin = scope.plugin;
    query.operation = scope.operation;
    query.permission = m_permission;
    std::string reason;
    try {
        const auto answer = co_await scheduler->candidate_blocked_reason(std::move(query));
        if (answer.ok())
            reason = *answer;
    } catch (const std::exception& e) {
        logger()->debug("Motivo di attesa del canale {} non letto: {}", bare, e.what());
    }
    const std::string lower = text::to_lower_ascii(reason);
    for (const char* marker : {"allocazione dinamica", "limite bot", "limite canale", "limite plugin",
                               "limite globale", "cooldown", "operazioni attive"})
        if (lower.find(marker) != std::string::npos)
            co_return reason;
    co_return std::string();
}

Awaitable<sch::LeaseHandle>
TelegramActorPool::acquire_actor(ActorRef actor, std::string channel_id, std::int64_t attempts)
{
    const auto& scheduler = m_services.bots.scheduler;
    if (!actor || actor->main || !scheduler)
        co_return sch::LeaseHandle{};
    const std::string bare = storage::index::bare_cid(text::trim_ascii(channel_id));
    const RuntimeScope scope = runtime_scope(m_permission);
    sch::LeaseRequest request;
    request.candidate = actor->candidate();
    request.channel_id = bare;
    request.plugin = scope.plugin;
    request.operation = scope.operation;
    request.permission = m_permission;
    request.attempts = attempts;
    request.ttl_seconds = m_permission == "delete" ? BULK_RUNTIME_LEASE_TTL_SEC : CAPTION_RUNTIME_LEASE_TTL_SEC;
    auto lease = co_await scheduler->acquire_operation(std::move(request));
    if (!lease.ok()) {
        // A store that cannot answer is no fault of the bot: the caller treats it as a refusal.
        throw sch::BotRuntimeUnavailable(scope.plugin, scope.operation, bare,
                                         "scheduler non disponibile: " + lease.error().message);
    }
    co_return std::move(*lease);
}

Awaitable<void> TelegramActorPool::release_actor(sch::LeaseHandle lease, std::string status, std::string error)
{
    const auto& scheduler = m_services.bots.scheduler;
    if (!scheduler || !lease)
        co_return;
    try {
        const auto released = co_await scheduler->release(std::move(lease), std::move(status), std::move(error));
        if (!released.ok())
            logger()->debug("Release runtime attore Telegram fallito: {}", released.error().message);
    } catch (const std::exception& e) {
        logger()->debug("Release runtime attore Telegram fallito: {}", e.what());
    }
}

Awaitable<void> TelegramActorPool::record_actor_success(ActorRef actor, std::string channel_id)
{
    const auto& scheduler = m_services.bots.scheduler;
    if (!actor || actor->main || !scheduler)
        co_return;
    const RuntimeScope scope = runtime_scope(m_permission);
    sch::SuccessReport report;
    report.candidate = actor->candidate();
    report.channel_id = storage::index::bare_cid(text::trim_ascii(channel_id));
    report.plugin = scope.plugin;
    report.operation = scope.operation;
    report.permission = m_permission;
    try {
        const auto recorded = co_await scheduler->record_success(std::move(report));
        if (!recorded.ok())
            logger()->debug("Success runtime attore Telegram fallito: {}", recorded.error().message);
    } catch (const std::exception& e) {
        logger()->debug("Success runtime attore Telegram fallito: {}", e.what());
    }
}

Awaitable<void> TelegramActorPool::record_actor_exception(ActorRef actor,
                                                          std::string channel_id,
                                                          std::exception_ptr error,
                                                          std::int64_t attempts,
                                                          std::string rotation,
                                                          bool requeued)
{
    const auto& scheduler = m_services.bots.scheduler;
    if (!actor || actor->main || !scheduler || !error)
        co_return;
    std::optional<sch::BotError> bot_error;
    try {
        std::rethrow_exception(error);
    } catch (const sch::BotRuntimeUnavailable&) {
        co_return; // a refusal is no fault of the bot
    } catch (const mtproto::Error& e) {
        if (m_permission == "delete" && delete_message_forbidden_error(e))
            co_return;
        bot_error = sch::BotError::from(e);
    } catch (const std::exception& e) {
        if (m_permission == "delete" && delete_message_forbidden_error(e))
            co_return;
        bot_error = sch::BotError::text(e.what());
    } catch (...) {
        bot_error = sch::BotError::text(exc_label(error));
    }
    const RuntimeScope scope = runtime_scope(m_permission);
    sch::ExceptionReport report;
    report.candidate = actor->candidate();
    report.error = std::move(bot_error);
    report.channel_id = storage::index::bare_cid(text::trim_ascii(channel_id));
    report.plugin = scope.plugin;
    report.operation = scope.operation;
    report.permission = m_permission;
    report.attempts = attempts;
    report.rotation = std::move(rotation);
    report.requeued = requeued;
    try {
        const auto recorded = co_await scheduler->record_exception(std::move(report));
        if (!recorded.ok())
            logger()->debug("Errore runtime attore Telegram fallito: {}", recorded.error().message);
    } catch (const std::exception& e) {
        logger()->debug("Errore runtime attore Telegram fallito: {}", e.what());
    }
}

void TelegramActorPool::mark_actor_unusable_for_channel(const ActorRef& actor,
                                                        std::string_view channel_id,
                                                        std::string_view reason)
{
    if (!actor || actor->main)
        return;
    const std::string bare = storage::index::bare_cid(text::trim_ascii(channel_id));
    if (actor->channels.erase(bare) == 0)
        return;
    log(fmt::format("[multibot] {} non ha i permessi necessari su {}; lo salto per questo canale. Motivo: {}",
                    bot_or(actor->name),
                    bare,
                    reason));
}

Awaitable<void> TelegramActorPool::close()
{
    std::vector<identities::BotRuntime> runtimes;
    runtimes.swap(m_runtimes);
    for (const auto& runtime : runtimes)
        co_await disconnect(runtime.client);
}

} // namespace qv::channels::bulk
