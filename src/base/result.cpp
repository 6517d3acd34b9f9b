/*
 * Ends the process with a message when an assertion fails, and maps each error kind to a fixed
 * name spelled like its enumerator.
 */
#include "base/result.h"

#include <cstdio>
#include <cstdlib>

namespace qv {

namespace detail {
void assert_failed(const char* expr, const char* file, int line)
{
    // stderr is unbuffered by default, so the message is out before abort, which need not flush
    // streams.
    std::fprintf(stderr, "QV_ASSERT failed: %s (%s:%d)\n", expr, file, line);
    std::abort();
}
} // namespace detail

const char* error_code_name(ErrorCode code)
{
    // Having no default lets compilers warn when a new enumerator lacks a name here.
    switch (code) {
    case ErrorCode::unknown:
        return "unknown";
    case ErrorCode::invalid_argument:
        return "invalid_argument";
    case ErrorCode::not_found:
        return "not_found";
    case ErrorCode::already_exists:
        return "already_exists";
    case ErrorCode::io:
        return "io";
    case ErrorCode::database:
        return "database";
    case ErrorCode::busy:
        return "busy";
    case ErrorCode::corrupt:
        return "corrupt";
    case ErrorCode::permission_denied:
        return "permission_denied";
    case ErrorCode::timeout:
        return "timeout";
    case ErrorCode::canceled:
        return "canceled";
    case ErrorCode::unavailable:
        return "unavailable";
    case ErrorCode::flood_wait:
        return "flood_wait";
    case ErrorCode::telegram:
        return "telegram";
    case ErrorCode::crypto:
        return "crypto";
    case ErrorCode::unsupported:
        return "unsupported";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "unknown";
}

} // namespace qv
