/*
 * Forwards each call of the download side's pool interface to the shared streaming pool, turning
 * plain arguments into that pool's queries and its answers into PoolCandidate values. A caller
 * gets a client either together with its lease in one step, or from a list without leases and then
 * through acquire_client. Both kinds of query refuse the main client as a fallback. The object
 * holds no state besides the pool pointer.
 */
#include "transfers/download/stream_pool_source.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "base/env.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "transfers/download/download_errors.h"

namespace qv::transfers {

using mtproto::Task;

namespace {

// Text that parse_int_text cannot read is no error here: the query is still sent, just without a
// message id.
std::optional<MessageId> message_of(const std::string& text)
{
    if (const auto number = parse_int_text(text))
        return MessageId{*number};
    return std::nullopt;
}

// The lease defaults to an empty handle for candidates that were listed but not reserved.
PoolCandidate from_stream(streaming::StreamCandidate c, identities::scheduler::LeaseHandle lease = {})
{
    return PoolCandidate{std::move(c.client), std::move(c.label), c.is_bot, std::move(lease)};
}

} // namespace

StreamPoolSource::StreamPoolSource(std::shared_ptr<streaming::StreamBotPool> pool)
    : m_pool(std::move(pool))
{}

Task<std::optional<PoolCandidate>> StreamPoolSource::acquire_candidate_for(
    std::string channel_id, std::string message_id, std::set<std::string> exclude_labels)
{
    streaming::AcquireQuery query;
    query.channel_id = std::move(channel_id);
    query.message_id = message_of(message_id);
    query.allow_background_probe = true;
    query.allow_main_fallback = false;
    query.operation = kDownloadOperation;
    query.exclude_labels = std::move(exclude_labels);
    auto got = co_await m_pool->acquire_candidate_for(std::move(query));
    if (!got)
        co_return std::nullopt;
    // The lease moves out with its candidate, so from here the caller holds the reservation and
    // can hand it to release_client.
    co_return from_stream(std::move(got->candidate), std::move(got->lease));
}

Task<std::vector<PoolCandidate>>
StreamPoolSource::clients_for(std::string channel_id, std::string message_id, int desired_bots)
{
    streaming::ClientsQuery query;
    query.channel_id = std::move(channel_id);
    query.message_id = message_of(message_id);
    query.allow_background_probe = true;
    query.allow_main_fallback = false;
    query.desired_bots = desired_bots;
    std::vector<PoolCandidate> out;
    // These candidates carry only the default lease; a caller that needs a real one asks
    // acquire_client.
    for (auto& c : co_await m_pool->clients_for(std::move(query)))
        out.push_back(from_stream(std::move(c)));
    co_return out;
}

Task<identities::scheduler::LeaseHandle>
StreamPoolSource::acquire_client(std::shared_ptr<mtproto::Client> client, std::string channel_id)
{
    co_return co_await m_pool->acquire_client(std::move(client), std::move(channel_id), kDownloadOperation);
}

Task<void> StreamPoolSource::release_client(std::shared_ptr<mtproto::Client> client,
                                            identities::scheduler::LeaseHandle lease,
                                            std::string status,
                                            std::string error)
{
    co_await m_pool->release_client(std::move(client), std::move(lease), std::move(status), std::move(error));
}

Task<void> StreamPoolSource::mark_success(std::shared_ptr<mtproto::Client> client, std::string channel_id)
{
    co_await m_pool->mark_success(std::move(client), std::move(channel_id), kDownloadOperation);
}

// Rethrows the stored exception to recover its type and text. A co_await is not allowed inside a
// catch handler, so the handlers only fill `failure` and the report is awaited after them. `error`
// must hold an exception, since rethrowing a null pointer is undefined behaviour.
Task<void> StreamPoolSource::mark_failure(std::shared_ptr<mtproto::Client> client,
                                          std::string channel_id,
                                          std::exception_ptr error)
{
    streaming::ClientFailure failure;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        failure = streaming::ClientFailure::from(e);
    } catch (...) {
        // Something thrown that is not a std::exception has no what() to read, so it gets a fixed
        // type and text.
        failure = streaming::ClientFailure::text("Exception", "errore sconosciuto");
    }
    co_await m_pool->mark_failure(std::move(client), std::move(channel_id), std::move(failure));
}

} // namespace qv::transfers
