#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mtproto/client.h"

namespace mtproto {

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

} // namespace mtproto
