#include "bot/delivery/source_read.h"

#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "bot/runtime/run_context.h"
#include "identities/channel_peer_candidates.h"
#include "mtproto/client.h"
#include "storage/formats/channel_id_forms.h"
#include "streaming/streamer/stream_bot_pool.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
constexpr const char* kOperation = "bot_delivery_read";

bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

std::string not_found(const std::string& channel, const std::string& message)
{
    return "Messaggio sorgente non trovato: " + channel + "/" + message;
}

SourcePayload payload_of(const mtproto::Message& message)
{
    return SourcePayload{message.media, message.text.text};
}

/// The message through every entity form of the channel; none when no form has it (`error` gets the last
/// read error).
asio::awaitable<std::optional<SourcePayload>>
read_through(mtproto::Client& client, std::int64_t full_channel, std::int32_t message_id, std::string& error)
{
    for (const auto& form : storage::mtproto_entity_candidates(std::to_string(full_channel))) {
        try {
            std::vector<mtproto::MessageId> ids(1, message_id);
            const auto peer = identities::to_client_peer(form);
            auto found = co_await client.get_messages(peer, std::move(ids));
            if (!found.empty() && found.front())
                co_return payload_of(*found.front());
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            error = e.what();
        }
    }
    co_return std::nullopt;
}

} // namespace

asio::awaitable<std::optional<SourcePayload>>
managed_source_read(DeliveryStreamSide side, std::int64_t full_channel, std::int32_t message_id)
{
    const std::string channel = std::to_string(full_channel);
    if (side.pool) {
        std::set<std::string> tried;
        for (int i = 0; i < kSourceReadCandidates; ++i) {
            streaming::AcquireQuery query;
            query.channel_id = channel;
            query.message_id = qv::MessageId{message_id};
            query.allow_background_probe = true;
            query.allow_main_fallback = true;
            query.operation = kOperation;
            query.exclude_labels = tried;
            auto acquired = co_await side.pool->acquire_candidate_for(std::move(query));
            if (!acquired)
                break;
            auto& candidate = acquired->candidate;
            tried.insert(candidate.label);
            std::string error;
            std::optional<SourcePayload> payload;
            try {
                payload = co_await read_through(*candidate.client, full_channel, message_id, error);
            } catch (const std::exception& e) {
                if (is_cancel(e))
                    throw;
                error = e.what();
            }
            if (candidate.is_bot) {
                if (payload) {
                    std::string operation = kOperation;
                    co_await side.pool->mark_success(candidate.client, channel, std::move(operation));
                } else {
                    auto failure = streaming::ClientFailure::text(
                        "SourceRead", error.empty() ? not_found(channel, std::to_string(message_id)) : error);
                    co_await side.pool->mark_failure(candidate.client, channel, std::move(failure));
                }
                std::string status = error.empty() ? "done" : "error";
                co_await side.pool->release_client(
                    candidate.client, std::move(acquired->lease), std::move(status), error);
            }
            if (payload)
                co_return payload;
        }
    }
    if (side.account) {
        std::string error;
        auto payload = co_await read_through(*side.account, full_channel, message_id, error);
        if (payload)
            co_return payload;
        if (!error.empty())
            throw std::runtime_error(error);
    }
    co_return std::nullopt;
}

asio::awaitable<SourcePayload> source_message_payload(BotEnv& env,
                                                      std::string message_id,
                                                      std::string channel_id,
                                                      const DeliveryStreamSideSource& side_source)
{
    std::string first_error;
    const std::int64_t full = source_channel_id(channel_id);
    std::int32_t id = 0;
    try {
        id = static_cast<std::int32_t>(std::stol(message_id));
    } catch (const std::exception&) {
        throw std::runtime_error(not_found(channel_id, message_id));
    }
    // 1. The bot's own client, from the peers it already knows.
    try {
        if (!env.run || !env.run->client)
            throw std::runtime_error("client del bot non disponibile");
        const auto peer =
            env.run->client->cached_input_peer(mtproto::PeerRef(static_cast<mtproto::PeerId>(full)));
        if (!peer)
            throw std::runtime_error("canale sorgente non risolto dal bot");
        std::vector<mtproto::MessageId> ids(1, id);
        const mtproto::PeerRef from{*peer};
        auto found = co_await env.run->client->get_messages(from, std::move(ids));
        if (!found.empty() && found.front())
            co_return payload_of(*found.front());
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        first_error = e.what();
    }
    // 2-4. The stream side, on its own loop.
    try {
        DeliveryStreamSide side = side_source ? side_source() : DeliveryStreamSide{};
        if (!side.loop || !side.loop->running() || (!side.pool && !side.account))
            throw std::runtime_error("pool sorgente non disponibile");
        auto loop = side.loop;
        // The work never holds its own loop: a read still pending when the loop ends must not keep it alive.
        side.loop.reset();
        std::function<asio::awaitable<std::optional<SourcePayload>>()> work = [side, full, id] {
            return managed_source_read(side, full, id);
        };
        auto payload = co_await run_on_loop<std::optional<SourcePayload>>(
            *loop, *env.clock, kSourceReadBound, std::move(work));
        if (payload)
            co_return std::move(*payload);
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->warn("Sorgente Telegram non risolta ref={}:{} ui_error={} fallback_error={}",
                              channel_id,
                              message_id,
                              first_error,
                              e.what());
        if (first_error.empty())
            first_error = e.what();
    }
    throw std::runtime_error(first_error.empty() ? not_found(channel_id, message_id) : first_error);
}

} // namespace qv::bot
