#include "mtproto/updates.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "base/logging.h"
#include "mtproto/errors.h"

namespace mtproto {

void dispatch_update(const boost::asio::any_io_executor& executor,
                     const UpdateHandler& handler,
                     Update update,
                     std::string_view label)
{
    if (!handler)
        return;
    boost::asio::co_spawn(
        executor, handler(std::move(update)), [label = std::string(label)](std::exception_ptr failure) {
            if (!failure)
                return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                qv::log::get("mtproto")->warn("MTProto: {} update handler failed: {}", label, e.what());
            } catch (...) {
                qv::log::get("mtproto")->warn("MTProto: {} update handler failed", label);
            }
        });
}

std::vector<NewMessage> new_messages(const std::vector<Message>& messages,
                                     const std::vector<Entity>& entities)
{
    std::vector<NewMessage> out;
    for (const auto& m : messages) {
        if (m.out || m.id == 0)
            continue;
        User sender;
        sender.id = m.sender;
        for (const auto& entity : entities)
            if (const auto* user = std::get_if<User>(&entity); user && user->id == m.sender)
                sender = *user;
        out.push_back(NewMessage{m, sender});
    }
    return out;
}

bool AnsweredQueries::first(std::int64_t query_id)
{
    if (!m_ids.insert(query_id).second)
        return false;
    m_order.push_back(query_id);
    if (m_order.size() > kKept) {
        m_ids.erase(m_order.front());
        m_order.pop_front();
    }
    return true;
}

Task<void> CatchUp::run(const std::function<Task<bool>()>& round)
{
    if (m_running) {
        m_again = true;
        co_return;
    }
    m_running = true;
    std::exception_ptr failure;
    try {
        do {
            m_again = false;
            if (co_await round())
                m_again = true;
        } while (m_again);
    } catch (...) {
        failure = std::current_exception();
    }
    m_running = false;
    if (failure)
        std::rethrow_exception(failure);
}

PtsOrder pts_order(std::int64_t local, std::int64_t pts, std::int64_t count)
{
    if (local + count == pts)
        return PtsOrder::next;
    return local + count > pts ? PtsOrder::seen : PtsOrder::gap;
}

bool ends_channel_feed(const RpcError& error)
{
    const auto name = error.name();
    return name == "CHANNEL_PRIVATE" || name == "CHANNEL_INVALID" || name == "PERSISTENT_TIMESTAMP_EMPTY" ||
           name == "PERSISTENT_TIMESTAMP_INVALID";
}

std::optional<std::int64_t> ChannelStates::pts(std::int64_t channel) const
{
    const auto it = m_feeds.find(channel);
    return it == m_feeds.end() ? std::nullopt : it->second.pts;
}

void ChannelStates::learn(std::int64_t channel, std::int64_t pts)
{
    auto& feed = m_feeds[channel];
    if (!feed.pts)
        feed.pts = pts;
}

void ChannelStates::set(std::int64_t channel, std::int64_t pts)
{
    m_feeds[channel].pts = pts;
}

void ChannelStates::forget(std::int64_t channel)
{
    if (const auto it = m_feeds.find(channel); it != m_feeds.end())
        it->second.pts.reset();
}

void ChannelStates::clear()
{
    for (auto& [channel, feed] : m_feeds)
        feed.pts.reset();
}

std::vector<std::int64_t> ChannelStates::channels() const
{
    std::vector<std::int64_t> out;
    for (const auto& [channel, feed] : m_feeds)
        if (feed.pts)
            out.push_back(channel);
    return out;
}

PtsOrder ChannelStates::take(std::int64_t channel, std::int64_t pts, std::int64_t count)
{
    auto& feed = m_feeds[channel];
    if (!feed.pts)
        feed.pts = pts - count;
    if (feed.catch_up.running())
        return PtsOrder::gap;
    const auto order = pts_order(*feed.pts, pts, count);
    if (order == PtsOrder::next)
        feed.pts = pts;
    return order;
}

CatchUp& ChannelStates::catch_up(std::int64_t channel)
{
    return m_feeds[channel].catch_up;
}

} // namespace mtproto
