#pragma once

#include <stdexcept>
#include <utility>

#include "base/result.h"

namespace qv::media::catalog::detail {

/// A failure inside a scan: its text ends the run as the job's message.
struct ScanFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

template <class T> T must(Result<T> result)
{
    if (!result.ok())
        throw ScanFailure(result.error().message);
    return std::move(result).value();
}

inline void must(Result<void> result)
{
    if (!result.ok())
        throw ScanFailure(result.error().message);
}

} // namespace qv::media::catalog::detail
