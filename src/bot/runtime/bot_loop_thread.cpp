/*
 * Runs one coroutine on a dedicated thread with its own loop and tells other threads when it has
 * ended. start launches run, which drives the body, stops the loop once the body completes, drains
 * leftover handlers, raises m_ended under m_mutex and then calls at_end. The Loop object outlives
 * that moment, although loop() stops handing it out.
 */
#include "bot/runtime/bot_loop_thread.h"

#include <boost/asio/co_spawn.hpp>
#include <pthread.h>

#include "base/logging.h"

namespace qv::bot {

BotLoopThread::BotLoopThread(std::string name)
    : m_name(std::move(name))
    , m_loop(std::make_shared<Loop>(m_name))
{}

BotLoopThread::~BotLoopThread()
{
    if (m_thread.joinable()) {
        if (std::this_thread::get_id() == m_thread.get_id())
            m_thread.detach(); // the last handle went with the thread's own end
        else
            m_thread.join();
    }
}

void BotLoopThread::start(std::function<boost::asio::awaitable<void>()> body, std::function<void()> at_end)
{
    // The lock is held until m_id is stored: run needs the same mutex in loop(), so the body
    // cannot begin before in_thread() is able to answer for it.
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable())
        return;
    m_thread = std::thread([this, body = std::move(body), at_end = std::move(at_end)]() mutable {
        run(std::move(body), std::move(at_end));
    });
    m_id = m_thread.get_id();
}

void BotLoopThread::run(std::function<boost::asio::awaitable<void>()> body, std::function<void()> at_end)
{
    (void)pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    auto loop = this->loop();
    boost::asio::co_spawn(loop->executor(), body(), [loop](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                log::get("bot.core")->error("core: errore in run_until_complete: {}", e.what());
            }
        }
        loop->stop();
    });
    loop->run();
    // Tasks cancelled at the end finish their own unwinding before the loop goes.
    auto& context = loop->context();
    // poll returns 0 at once on a stopped context, hence the restart before each round. Eight
    // rounds bound the drain when handlers keep posting new ones; a round that runs none ends it
    // early.
    for (int round = 0; round < 8; ++round) {
        context.restart();
        if (context.poll() == 0)
            break;
    }
    // The loop itself stays until this object goes: what still refers to its timers (a clock's sleepers)
    // lets go of them first.
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    loop.reset();
    m_changed.notify_all();
    if (at_end)
        at_end();
}

bool BotLoopThread::ended() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

bool BotLoopThread::wait_ended(std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_mutex);
    if (!m_thread.joinable())
        return true;
    return m_changed.wait_for(lock, bound, [this] { return m_ended; });
}

bool BotLoopThread::in_thread() const
{
    return std::this_thread::get_id() == m_id;
}

std::shared_ptr<Loop> BotLoopThread::loop() const
{
    std::lock_guard lock(m_mutex);
    return m_ended ? nullptr : m_loop;
}

} // namespace qv::bot
