/*
 * Holds one process-wide event loop pointer behind a mutex, so that threads can publish it, fetch
 * it or clear it.
 */
#include "identities/shared_loop.h"

#include <mutex>

namespace qv::identities {

namespace {

std::mutex g_mutex;
std::shared_ptr<qv::Loop> g_loop;

} // namespace

std::shared_ptr<qv::Loop> shared_loop()
{
    std::lock_guard lock(g_mutex);
    // The returned copy shares ownership, so the loop object outlives a later clear while the
    // caller holds it.
    return g_loop;
}

void publish_shared_loop(std::shared_ptr<qv::Loop> loop)
{
    std::lock_guard lock(g_mutex);
    g_loop = std::move(loop);
}

void clear_shared_loop(const std::shared_ptr<qv::Loop>& loop)
{
    std::lock_guard lock(g_mutex);
    if (g_loop == loop)
        g_loop.reset();
}

} // namespace qv::identities
