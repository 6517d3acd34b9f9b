#pragma once

#include <functional>
#include <vector>

namespace qv::streaming::http {

/// Work other subsystems attach to one run of the server (the WebDAV share's caches): blocking steps on
/// the server's own thread, never on a loop. A hook that throws is logged and the others still run.
struct AppHooks
{
    std::vector<std::function<void()>> on_start;   // before the listener opens
    std::vector<std::function<void()>> on_cleanup; // once the listener and every connection have closed
};

} // namespace qv::streaming::http
