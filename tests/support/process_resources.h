#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

namespace qv::test {

/// The process's threads (but its resident log writer and session-file thread) and sockets: what a server
/// that stopped or failed to come up could leave behind.
/// (Other descriptors say little: SQLite keeps a closed connection's descriptor while another one of the
/// process holds a lock on the same file.)
[[nodiscard]] std::pair<std::size_t, std::size_t> threads_and_sockets();

/// Waits until neither count is above `expected` (a joined thread leaves /proc/self/task a moment after its
/// join); false when `bound` ran out first. Not above, rather than equal: a thread an earlier test left
/// winding down may end meanwhile, and that is no fault of the code under test.
[[nodiscard]] bool threads_and_sockets_return_to(const std::pair<std::size_t, std::size_t>& expected,
                                                 std::chrono::milliseconds bound);

} // namespace qv::test
