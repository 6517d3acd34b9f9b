#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mtproto/client.h"

namespace mtproto {

class RpcError;

/// Runs the handler on one update in a task of its own on the client's executor, so a slow handler holds up
/// neither the client nor the next update. A handler's failure is logged and goes no further.
void dispatch_update(const boost::asio::any_io_executor& executor,
                     const UpdateHandler& handler,
                     Update update,
                     std::string_view label);

/// Incoming messages as the handler sees them: each with its sender among `entities` (a sender the
/// answer does not name gets a user with its id only). Outgoing and empty messages are left out.
[[nodiscard]] std::vector<NewMessage> new_messages(const std::vector<Message>& messages,
                                                   const std::vector<Entity>& entities);

/// The callback queries a client has answered: Telegram takes one answer per query, so a second call is
/// dropped before it is sent. Keeps the latest answers only (a query is answerable for 60 s).
class AnsweredQueries
{
public:
    /// True the first time `query_id` is seen (the answer goes out), false after.
    [[nodiscard]] bool first(std::int64_t query_id);

private:
    static constexpr std::size_t kKept = 4096;
    std::set<std::int64_t> m_ids;
    std::deque<std::int64_t> m_order;
};

/// One catch-up at a time: asked again while one runs, it goes round once more instead of starting a
/// second, so the news that asked is covered and no update is fetched twice.
class CatchUp
{
public:
    [[nodiscard]] bool running() const { return m_running; }

    /// Runs `round` until no one asked again; `round` returns true when it wants another round itself
    /// (a partial answer). Its exception ends the run and reaches the caller.
    Task<void> run(const std::function<Task<bool>()>& round);

private:
    bool m_running = false, m_again = false;
};

/// How an update carrying `pts` and `pts_count` meets a box whose counter stands at `local`: it follows on
/// (apply it), was seen already (drop it), or leaves a gap (fetch the difference instead).
enum class PtsOrder
{
    next,
    seen,
    gap,
};

[[nodiscard]] PtsOrder pts_order(std::int64_t local, std::int64_t pts, std::int64_t count);

/// A refusal of updates.getChannelDifference after which the channel is no longer followed: the client
/// left it or was removed, or the channel's counter no longer holds.
[[nodiscard]] bool ends_channel_feed(const RpcError& error);

/// The counters of the channels a bot hears from (each channel numbers its own feed), each learnt from
/// the channel's first update, with one catch-up per channel.
class ChannelStates
{
public:
    [[nodiscard]] std::optional<std::int64_t> pts(std::int64_t channel) const;
    /// An unknown channel starts at `pts`; a known one keeps its counter.
    void learn(std::int64_t channel, std::int64_t pts);
    void set(std::int64_t channel, std::int64_t pts);
    /// The channel is no longer followed (the bot left it, or its counter is refused).
    void forget(std::int64_t channel);
    /// Every channel followed.
    void clear();
    [[nodiscard]] std::vector<std::int64_t> channels() const;
    /// The pts rule for an update of the channel pushed to the client: an unknown channel starts with it;
    /// while the channel's catch-up runs the update waits for it (a gap), so nothing arrives twice. The
    /// counter moves on `next`.
    [[nodiscard]] PtsOrder take(std::int64_t channel, std::int64_t pts, std::int64_t count);
    [[nodiscard]] CatchUp& catch_up(std::int64_t channel);

private:
    struct Feed
    {
        std::optional<std::int64_t> pts; // nullopt: not followed
        CatchUp catch_up;                // kept while the channel is forgotten: a run may still use it
    };

    std::map<std::int64_t, Feed> m_feeds;
};

} // namespace mtproto
