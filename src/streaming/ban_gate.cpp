/*
 * Answers loopback requests with a default result and sends the blacklist lookup for others to the
 * worker pool, so the awaiting coroutine does not block its executor on the database.
 */
#include "streaming/ban_gate.h"

#include <functional>
#include <string>

#include "base/worker_pool.h"
#include "streaming/http/request.h"
#include "streaming/http/request_origin.h"

namespace qv::streaming {

boost::asio::awaitable<storage::index::BlacklistCheck> check_request_ban(WorkerPool& pool,
                                                                         std::filesystem::path db_path,
                                                                         const http::Request& request,
                                                                         const Clock& clock)
{
    if (http::is_loopback_request(request))
        co_return storage::index::BlacklistCheck{};
    // The job owns copies of the path, address and user agent because it runs on another thread;
    // clock is captured by reference and must outlive the run.
    std::function<storage::index::BlacklistCheck()> job =
        [db_path = std::move(db_path),
         ip = request.remote,
         agent = std::string(request.has_header("User-Agent") ? request.header("User-Agent") : "unknown"),
         &clock] {
            return storage::index::check_blacklist(db_path, ip, agent, clock);
        };
    // Named first: GCC 12 mishandles temporaries built inside a co_await expression.
    auto check = co_await pool.run_blocking(std::move(job));
    co_return check;
}

} // namespace qv::streaming
