#pragma once

namespace qv::launcher {

/// Brings the window of the running instance forward with the platform's tools when the activation
/// protocol failed; pid 0 means unknown. True when a tool reported success.
[[nodiscard]] bool focus_existing_window(long pid);

} // namespace qv::launcher
