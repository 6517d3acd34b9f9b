#include "streaming/ban_gate.h"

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
    std::string ip = request.remote;
    std::string agent(request.has_header("User-Agent") ? request.header("User-Agent")
                                                       : std::string_view("unknown"));
    co_return co_await pool.run_blocking<storage::index::BlacklistCheck>(
        [db_path = std::move(db_path), ip = std::move(ip), agent = std::move(agent), &clock] {
            return storage::index::check_blacklist(db_path, ip, agent, clock);
        });
}

} // namespace qv::streaming
