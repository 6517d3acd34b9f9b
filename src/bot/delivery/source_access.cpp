#include "bot/delivery/source_access.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "identities/bot_access.h"
#include "identities/bot_promotion.h"
#include "identities/library_bot_registry.h"
#include "mtproto/client.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/media/media_db.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

bool bot_resolves(BotEnv& env, std::int64_t full)
{
    return env.run && env.run->client &&
           env.run->client->cached_input_peer(mtproto::PeerRef(static_cast<mtproto::PeerId>(full)))
               .has_value();
}

asio::awaitable<bool> bot_looks_up(BotEnv& env, std::int64_t full)
{
    if (!env.run || !env.run->client)
        co_return false;
    try {
        const mtproto::PeerRef peer{static_cast<mtproto::PeerId>(full)};
        (void)co_await env.run->client->get_input_peer(peer);
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        co_return false;
    }
    co_return bot_resolves(env, full);
}

/// The bot's reference for the promotion: its username as learnt at the start, else its token's id.
std::string bot_reference(BotEnv& env)
{
    if (env.run && !env.run->username.empty())
        return env.run->username;
    const auto colon = env.bot_token.find(':');
    return text::trimmed_unicode(env.bot_token.substr(0, colon));
}

asio::awaitable<bool>
provision(BotEnv& env, std::int64_t full, std::string key, DeliveryStreamSideSource source)
{
    try {
        DeliveryStreamSide side = source ? source() : DeliveryStreamSide{};
        if (!side.account || !side.loop || !side.loop->running() || !side.promote)
            co_return false;
        const std::string bot_ref = bot_reference(env);
        if (bot_ref.empty())
            co_return false;
        // The work never holds its own loop (see source_message_payload).
        std::function<asio::awaitable<identities::AdminCheck>()> work =
            [promote = side.promote, account = side.account, key, bot_ref] {
                return promote(account, key, bot_ref);
            };
        const auto check = co_await run_on_loop<identities::AdminCheck>(
            *side.loop, *env.clock, kProvisioningBound, std::move(work));
        if (!check.ok) {
            log::get("bot")->warn("Accesso sorgente non riparato channel={}: {}", key, check.message);
            co_return false;
        }
        for (int attempt = 0; attempt < kProvisioningTries; ++attempt) {
            // A fresh look at the channel: the promotion's update may need a moment to reach the bot.
            const bool resolved = co_await bot_looks_up(env, full);
            if (resolved) {
                log::get("bot")->info("Accesso sorgente riparato channel={}: {}", key, check.message);
                co_return true;
            }
            co_await env.clock->sleep_for(kProvisioningPause);
        }
        throw std::runtime_error("entita canale non ricevuta dal bot dopo la nomina admin");
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->warn("Riparazione accesso sorgente fallita channel={}", key);
        log::get("bot")->debug("Riparazione accesso sorgente: {}", e.what());
        co_return false;
    }
}

/// The services and the client held by the coroutine itself, whoever called it.
asio::awaitable<identities::AdminCheck> promote_once(std::shared_ptr<identities::BotChannelServices> services,
                                                     std::shared_ptr<mtproto::Client> account,
                                                     std::string channel,
                                                     std::string bot_ref)
{
    co_return co_await identities::ensure_bot_channel_admin(
        *services, account.get(), std::move(channel), std::move(bot_ref), true);
}

} // namespace

asio::awaitable<bool> ensure_delivery_source_access(BotEnv& env,
                                                    SourceAccessState& state,
                                                    std::string channel_id,
                                                    const DeliveryStreamSideSource& side)
{
    std::int64_t full = 0;
    try {
        full = source_channel_id(channel_id);
    } catch (const std::exception&) {
        co_return false;
    }
    const std::string key = std::to_string(full);
    if (state.readable.contains(key))
        co_return true;
    if (bot_resolves(env, full)) {
        state.readable.insert(key);
        co_return true;
    }
    // A channel the bot belongs to resolves with one lookup, though its session has not seen it yet.
    const bool resolved = co_await bot_looks_up(env, full);
    if (resolved) {
        state.readable.insert(key);
        co_return true;
    }
    if (const auto it = state.running.find(key); it != state.running.end()) {
        auto running = it->second;
        co_await running->done.wait();
        co_return running->result;
    }
    auto mine = std::make_shared<SourceAccessState::Provisioning>();
    state.running[key] = mine;
    bool result = false;
    try {
        result = co_await provision(env, full, key, side);
    } catch (...) {
        mine->done.set();
        if (const auto it = state.running.find(key); it != state.running.end() && it->second == mine)
            state.running.erase(it);
        throw;
    }
    if (result)
        state.readable.insert(key);
    mine->result = result;
    mine->done.set();
    if (const auto it = state.running.find(key); it != state.running.end() && it->second == mine)
        state.running.erase(it);
    co_return result;
}

std::function<
    asio::awaitable<identities::AdminCheck>(std::shared_ptr<mtproto::Client>, std::string, std::string)>
channel_admin_promoter(BlockingRunner& runner, Clock& clock)
{
    const storage::bot_access::BotAccessDb db;
    auto services = std::make_shared<identities::BotChannelServices>();
    services->clock = &clock;
    services->runner = &runner;
    services->registry = std::make_shared<identities::AsyncBotAccess>(runner, db);
    services->catalog = std::make_shared<identities::MediaLibraryCatalog>(
        runner, std::make_shared<identities::LibraryBotRegistry>(db, storage::media::MediaDb()));
    return [services](std::shared_ptr<mtproto::Client> account, std::string channel, std::string bot_ref) {
        return promote_once(services, std::move(account), std::move(channel), std::move(bot_ref));
    };
}

} // namespace qv::bot
