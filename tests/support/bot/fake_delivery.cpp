/*
 * Stands in for the delivery services: each request is written to a list that a test can read, and
 * file and batch deliveries can also be held, failed or really copied. Both pass through the same
 * steps: count the start, record the call, wait while held, then let copy_refs() fill one slot for
 * each reference. Accounting and app packages are recorded only. The recorded calls, the parts and
 * the next id share one mutex, which is never kept across a co_await; the switches a test flips
 * while the bot runs are atomics.
 */
#include "support/bot/fake_delivery.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bot/runtime/run_context.h"
#include "bot/runtime/send_queue.h"
#include "mtproto/client.h"

namespace qv::test {
namespace {

namespace asio = boost::asio;

// Turns a bare channel number into the form the client takes as a peer: "1234" becomes -1001234,
// while "-1001234" and "0" come back as they are. The prefix is joined as text, so it works for
// any number of digits. Text that is no number throws, which copy_refs() turns into an empty slot.
std::int64_t full_channel(const std::string& channel)
{
    const auto value = std::stoll(channel);
    if (value <= 0)
        return value;
    return std::stoll("-100" + channel);
}

} // namespace

std::vector<FakeDelivery::Call> FakeDelivery::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Filters a snapshot from calls(), so the lock is not held during the search and calls recorded
// meanwhile are not seen.
std::vector<FakeDelivery::Call> FakeDelivery::calls_of(const std::string& kind) const
{
    std::vector<Call> out;
    for (auto& call : calls())
        if (call.kind == kind)
            out.push_back(call);
    return out;
}

// Fills the fields that most kinds share; refs, folder and count are set by the callers that have
// them.
FakeDelivery::Call FakeDelivery::make(std::string kind,
                                      std::int64_t chat,
                                      std::int64_t user,
                                      std::string message,
                                      std::string channel,
                                      std::string file_name)
{
    Call call;
    call.kind = std::move(kind);
    call.chat = chat;
    call.user = user;
    call.message = std::move(message);
    call.channel = std::move(channel);
    call.file_name = std::move(file_name);
    return call;
}

void FakeDelivery::record(Call call)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

// Polls on a real-time timer, not the virtual clock, so the pump cannot shorten a hold. The
// co_await leaves the loop free for other updates. After 60 seconds the delivery goes on by
// itself, so a test that forgets release() does not hang forever.
asio::awaitable<void> FakeDelivery::wait_while_held()
{
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (hold && std::chrono::steady_clock::now() < bound) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Slot i always belongs to refs[i], and an empty slot means not delivered. `copy` wins over
// `pretend_sent`; with neither set, every slot stays empty.
asio::awaitable<std::vector<std::optional<std::int32_t>>> FakeDelivery::copy_refs(
    bot::BotEnv& env, std::int64_t chat_id, const std::vector<bot::DeliverySourceRef>& refs)
{
    std::vector<std::optional<std::int32_t>> slots(refs.size());
    if (!copy && pretend_sent) {
        std::lock_guard lock(m_mutex);
        // Ids run on across calls: three references in the first delivery get 900000 to 900002,
        // and the next delivery starts at 900003.
        for (auto& slot : slots)
            slot = m_next_id++;
        co_return slots;
    }
    // Real copies need a run with a send queue; without one nothing is sent and the slots stay
    // empty.
    if (!copy || !env.run || !env.run->sendq)
        co_return slots;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        // The try block sits inside the loop, so a bad id or a failed send costs only its own slot
        // and the remaining references are still copied.
        try {
            const auto from = full_channel(refs[i].channel_id);
            const auto message = static_cast<mtproto::MessageId>(std::stoll(refs[i].message_id));
            // Captures plain values, so the queue can run the call later without depending on this
            // loop's variables. Each call forwards a single message, which ties its result to one
            // slot.
            std::function<mtproto::Task<std::vector<std::optional<mtproto::Message>>>(mtproto::Client&)>
                call = [chat_id, from, message](mtproto::Client& client) {
                    mtproto::ForwardOptions options;
                    options.drop_author = true;
                    return client.forward_messages(mtproto::PeerRef(static_cast<mtproto::PeerId>(chat_id)),
                                                   mtproto::PeerRef(static_cast<mtproto::PeerId>(from)),
                                                   std::vector<mtproto::MessageId>{message},
                                                   options);
                };
            auto sent = co_await env.run->sendq->send_delivery<std::vector<std::optional<mtproto::Message>>>(
                bot::SendOp::forward_messages, chat_id, std::move(call), 0);
            if (!sent.empty() && sent[0])
                slots[i] = static_cast<std::int32_t>(sent[0]->id);
        } catch (const std::exception&) {
            // a copy that fails leaves its slot empty, as the real batch does
        }
    }
    co_return slots;
}

// The start is counted and the call recorded before the wait, so a test can see a delivery that is
// still held.
asio::awaitable<bot::DeliveryResult> FakeDelivery::send_file_ref_with_quota(
    bot::BotEnv& env, std::shared_ptr<bot::UpdateContext>, bot::DeliveryRequest request)
{
    ++m_started;
    Call call = make(
        "file", request.chat_id, request.user_id, request.message_id, request.channel_id, request.file_name);
    // A request without source_refs is treated as one reference built from its own message, name
    // and channel.
    call.refs = request.source_refs.value_or(
        std::vector<bot::DeliverySourceRef>{{request.message_id, request.file_name, request.channel_id}});
    record(call);
    co_await wait_while_held();
    bot::DeliveryResult result;
    // Read only after the hold ends, so a test can still choose the failure while the delivery
    // waits. With a failure set, nothing is copied.
    result.failure = failure;
    if (result.failure != bot::DeliveryFailure::none) {
        result.error = "fallimento simulato";
        co_return result;
    }
    // Empty slots are dropped here, unlike in a batch: if the second of three copies fails, `sent`
    // has two ids and no longer lines up with the references.
    for (const auto& slot : co_await copy_refs(env, request.chat_id, call.refs))
        if (slot)
            result.sent.push_back(*slot);
    co_return result;
}

// Replaces any parts registered earlier for the same id.
void FakeDelivery::set_parts(const std::string& message_id, std::vector<bot::DeliverySourceRef> parts)
{
    std::lock_guard lock(m_mutex);
    m_parts[message_id] = std::move(parts);
}

std::vector<bot::DeliverySourceRef> FakeDelivery::expand_file_source_refs(const std::string& message_id,
                                                                          const std::string& channel_id,
                                                                          const std::string& file_name)
{
    {
        std::lock_guard lock(m_mutex);
        // Looked up by message id alone; channel and file name count only in the fallback below.
        // An empty list that was registered is returned as empty.
        if (const auto it = m_parts.find(message_id); it != m_parts.end())
            return it->second;
    }
    return {bot::DeliverySourceRef{message_id, file_name, channel_id}};
}

// Keeps the empty slots, so the caller can tell which reference failed. `failure` is not consulted
// here; it affects single file deliveries only.
asio::awaitable<bot::BatchCopyResult>
FakeDelivery::copy_source_messages_batch(bot::BotEnv& env,
                                         std::shared_ptr<bot::UpdateContext>,
                                         std::int64_t chat_id,
                                         std::vector<bot::DeliverySourceRef> refs)
{
    ++m_started;
    Call call = make("batch", chat_id);
    call.refs = refs;
    record(call);
    co_await wait_while_held();
    bot::BatchCopyResult result;
    result.slots = co_await copy_refs(env, chat_id, refs);
    co_return result;
}

// Keeps the ids and the count; the user's JSON and the two flags are not recorded. The body runs
// only once the awaitable is awaited, so a call that is never awaited leaves no trace.
boost::asio::awaitable<void> FakeDelivery::post_delivery_accounting(bot::BotEnv&,
                                                                    std::int64_t user_id,
                                                                    nlohmann::json,
                                                                    std::string message_id,
                                                                    std::string channel_id,
                                                                    std::int64_t count,
                                                                    bool,
                                                                    bool)
{
    Call call = make("accounting", 0, user_id, message_id, channel_id);
    call.count = count;
    record(call);
    co_return;
}

// Records the request without sending anything or touching the press. It neither waits for a hold
// nor adds to started().
asio::awaitable<void> FakeDelivery::send_app_package_for_file(bot::BotEnv&,
                                                              std::shared_ptr<bot::UpdateContext>,
                                                              bot::AnsweredCallbackProxy&,
                                                              bot::AppPackageRequest request)
{
    Call call = make("app_file",
                     request.chat_id,
                     request.user_id,
                     request.message_id,
                     request.channel_id,
                     request.file_name);
    call.folder = request.folder_id;
    record(call);
    co_return;
}

asio::awaitable<void> FakeDelivery::send_app_package_for_folder(bot::BotEnv&,
                                                                std::shared_ptr<bot::UpdateContext>,
                                                                bot::AnsweredCallbackProxy&,
                                                                bot::AppPackageRequest request)
{
    // The folder request leaves message, channel and file name empty in the record, even if the
    // caller filled them in.
    Call call = make("app_folder", request.chat_id, request.user_id);
    call.folder = request.folder_id;
    record(call);
    co_return;
}

} // namespace qv::test
