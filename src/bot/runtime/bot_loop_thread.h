#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/loop.h"

// A named thread that runs one coroutine on a loop of its own and ends with it. Its handle is kept
// until the thread has really ended, so a new run never starts beside one that is still closing.
namespace qv::bot {

class BotLoopThread
{
public:
    explicit BotLoopThread(std::string name);
    /// Waits for the thread to end (the body must be on its way out).
    ~BotLoopThread();
    BotLoopThread(const BotLoopThread&) = delete;
    BotLoopThread& operator=(const BotLoopThread&) = delete;

    /// Starts the thread with `body`; once. `at_end` runs on the thread once it counts as ended.
    void start(std::function<boost::asio::awaitable<void>()> body, std::function<void()> at_end = {});
    /// True once the body has returned and the thread is ending.
    [[nodiscard]] bool ended() const;
    /// Waits at most `bound` (real time) for the end.
    bool wait_ended(std::chrono::milliseconds bound);
    [[nodiscard]] bool in_thread() const;

    /// The loop while the body runs; none after (it is destroyed with this object).
    [[nodiscard]] std::shared_ptr<Loop> loop() const;

private:
    void run(std::function<boost::asio::awaitable<void>()> body, std::function<void()> at_end);

    const std::string m_name;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::shared_ptr<Loop> m_loop;
    bool m_ended = false;
    std::thread m_thread;
    std::thread::id m_id;
};

} // namespace qv::bot
