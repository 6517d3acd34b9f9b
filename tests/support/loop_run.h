#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/blocking_check.h"
#include "mtproto/types.h"

namespace qv::test {

/// Runs the task on `ioc` in real time until it ends, at most `bound`; rethrows what it threw and throws
/// when it did not end in time (never waits past the bound).
template <class T>
T run_on_loop(boost::asio::io_context& ioc,
              ::mtproto::Task<T> task,
              std::chrono::seconds bound = std::chrono::seconds(60))
{
    auto done = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
    ioc.restart();
    // The thread plays a loop: blocking work not handed to a runner stops the test.
    const NoBlockingScope loop("test loop");
    const auto until = std::chrono::steady_clock::now() + bound;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
        ioc.run_for(std::chrono::milliseconds(10));
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::runtime_error("the call did not finish");
    return done.get();
}

} // namespace qv::test
