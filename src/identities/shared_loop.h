#pragma once

#include <memory>

namespace qv {
class Loop;
}

namespace qv::identities {

/// The event loop of the most recently started login worker; null before any started. Never cleared:
/// after a stop it names a loop that no longer runs, so readers test running(). Thread-safe.
[[nodiscard]] std::shared_ptr<qv::Loop> shared_loop();
void publish_shared_loop(std::shared_ptr<qv::Loop> loop);

} // namespace qv::identities
