#pragma once

namespace qv::detail {
[[noreturn]] void assert_failed(const char* expr, const char* file, int line);
}

/// For our own bugs only: broken invariants stop the program with a message. Bad input is a Result.
#define QV_ASSERT(cond)                                                                                      \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            ::qv::detail::assert_failed(#cond, __FILE__, __LINE__);                                          \
    } while (false)
