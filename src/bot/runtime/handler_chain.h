#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bot/runtime/update_context.h"
#include "mtproto/types.h"

namespace qv::log {
class Logger;
}

// The bot's ordered update handlers on the client's one update handler: for one update the handlers whose
// kind and filter match run one after another; `Flow::stop` ends that update's dispatch, and a handler
// that throws is logged and the next one still runs.
namespace qv::bot {

enum class UpdateKind
{
    message,
    callback,
};

struct ChainEntry
{
    std::string name;
    UpdateKind kind = UpdateKind::message;
    /// None: every update of the kind.
    std::function<bool(const mtproto::Update&)> filter;
    std::function<boost::asio::awaitable<Flow>(const mtproto::Update&)> handler;
};

/// Thread: built before the client hears updates, then read only on the bot loop.
class HandlerChain
{
public:
    void add(ChainEntry entry);

    [[nodiscard]] std::size_t size() const { return m_entries.size(); }

    /// Offers one update to the chain.
    boost::asio::awaitable<void> dispatch(mtproto::Update update) const;

    /// The client's update handler (the client runs each update in a task of its own).
    [[nodiscard]] static mtproto::UpdateHandler handler_of(std::shared_ptr<const HandlerChain> chain);

private:
    std::vector<ChainEntry> m_entries;
};

/// The update's kind.
[[nodiscard]] UpdateKind kind_of(const mtproto::Update& update);

} // namespace qv::bot
