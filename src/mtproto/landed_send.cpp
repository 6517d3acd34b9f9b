#include "mtproto/landed_send.h"

#include <boost/asio/awaitable.hpp>

namespace mtproto {

namespace {

// A resend follows its first try within the request's retries: the message is among the newest.
constexpr int kRecentMessages = 20;
// Dates are whole seconds and the server's clock may differ a little from ours.
constexpr auto kDateSlack = std::chrono::seconds(5);

bool same_send(const Message& m, const LandedSend& sent)
{
    if (!m.out || m.is_service || m.date + kDateSlack < sent.since || m.text.text != sent.text.text)
        return false;
    if (sent.media_id) {
        const auto* document = m.document();
        const auto* photo = m.photo();
        return (document && document->id == *sent.media_id) || (photo && photo->id == *sent.media_id);
    }
    if (sent.photo)
        return m.photo() != nullptr;
    if (!sent.file_name)
        return m.document() == nullptr && m.photo() == nullptr;
    return m.file_name() == *sent.file_name && (sent.file_size < 0 || m.file_size() == sent.file_size);
}

} // namespace

bool is_random_id_duplicate(const RpcError& e)
{
    return e.name() == "RANDOM_ID_DUPLICATE";
}

Task<std::optional<Message>> find_landed_send(Client& client, PeerRef peer, LandedSend sent)
{
    HistoryQuery query;
    query.limit = kRecentMessages;
    std::optional<HistoryPage> read;
    try {
        read = co_await client.get_history(std::move(peer), query);
    } catch (const RpcError& e) {
        // A bot cannot read a chat's history: the refusal of the resend stands for its caller to settle.
        if (e.name() != "BOT_METHOD_INVALID")
            throw;
    }
    if (!read)
        co_return std::nullopt;
    const HistoryPage& page = *read;
    for (const Message& m : page.messages) { // newest first
        if (same_send(m, sent))
            co_return m;
    }
    co_return std::nullopt;
}

} // namespace mtproto
