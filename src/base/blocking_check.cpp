#include "base/blocking_check.h"

#include <cstdio>
#include <cstdlib>

namespace qv {

namespace {

thread_local const char* t_role = nullptr;
thread_local int t_allowed = 0;

} // namespace

NoBlockingScope::NoBlockingScope(const char* role)
    : m_previous(t_role)
{
    t_role = role;
}

NoBlockingScope::~NoBlockingScope()
{
    t_role = m_previous;
}

BlockingAllowed::BlockingAllowed()
{
    ++t_allowed;
}

BlockingAllowed::~BlockingAllowed()
{
    --t_allowed;
}

const char* non_blocking_role()
{
    return t_allowed > 0 ? nullptr : t_role;
}

void assert_may_block(const char* what)
{
#ifndef NDEBUG
    if (const char* role = non_blocking_role()) {
        std::fprintf(stderr, "QV_ASSERT failed: %s on the %s thread, which must not block\n", what, role);
        std::abort();
    }
#else
    (void)what;
#endif
}

} // namespace qv
