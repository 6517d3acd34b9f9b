#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "storage/index/blacklist.h"

namespace qv {
class Clock;
class WorkerPool;
} // namespace qv

namespace qv::streaming {

namespace http {
struct Request;
}

/// The ban test of a stream request: a loopback request is never banned and touches no database; any
/// other is looked up (its address and complete User-Agent, "unknown" when none) on the worker pool.
boost::asio::awaitable<storage::index::BlacklistCheck> check_request_ban(WorkerPool& pool,
                                                                         std::filesystem::path db_path,
                                                                         const http::Request& request,
                                                                         const Clock& clock);

} // namespace qv::streaming
