/*
 * Passes an update through the registered handlers in the order they were added, awaiting each
 * before the next is tried. handler_of() wraps a shared chain as the client's callback, which
 * starts one coroutine for each update.
 */
#include "bot/runtime/handler_chain.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"

namespace qv::bot {

UpdateKind kind_of(const mtproto::Update& update)
{
    return std::holds_alternative<mtproto::CallbackQuery>(update) ? UpdateKind::callback
                                                                  : UpdateKind::message;
}

void HandlerChain::add(ChainEntry entry)
{
    m_entries.push_back(std::move(entry));
}

boost::asio::awaitable<void> HandlerChain::dispatch(mtproto::Update update) const
{
    const auto kind = kind_of(update);
    for (const auto& entry : m_entries) {
        // An entry without a handler is skipped rather than called, since calling an empty
        // std::function throws.
        if (entry.kind != kind || !entry.handler)
            continue;
        if (entry.filter && !entry.filter(update))
            continue;
        try {
            // The handler gets a reference to this coroutine's own copy of the update, which stays
            // alive while the handler is suspended.
            const auto flow = co_await entry.handler(update);
            if (flow == Flow::stop)
                co_return;
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted)
                throw; // the run ends: the update goes no further
            log::get("bot.core")->error("core: errore handler {}: {}", entry.name, e.what());
        } catch (const std::exception& e) {
            log::get("bot.core")->error("core: errore handler {}: {}", entry.name, e.what());
        }
    }
}

namespace {

// A coroutine of its own with its arguments by value: the lambda that calls it may be gone before it ends.
mtproto::Task<void> run_chain(std::shared_ptr<const HandlerChain> chain, mtproto::Update update)
{
    co_await chain->dispatch(std::move(update));
}

} // namespace

mtproto::UpdateHandler HandlerChain::handler_of(std::shared_ptr<const HandlerChain> chain)
{
    return [chain = std::move(chain)](mtproto::Update update) {
        // Copies the shared pointer into the new coroutine, which keeps the chain alive until its
        // dispatch ends.
        return run_chain(chain, std::move(update));
    };
}

} // namespace qv::bot
