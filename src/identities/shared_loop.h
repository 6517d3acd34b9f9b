#pragma once

#include <memory>

namespace qv {
class Loop;
}

namespace qv::identities {

/// The event loop of the running login worker; null before any started and once its loop stopped.
/// Thread-safe.
[[nodiscard]] std::shared_ptr<qv::Loop> shared_loop();
void publish_shared_loop(std::shared_ptr<qv::Loop> loop);
/// Clears the shared loop when it is still `loop` (a newer worker's loop stays).
void clear_shared_loop(const std::shared_ptr<qv::Loop>& loop);

} // namespace qv::identities
