#pragma once

#include <stdexcept>
#include <utility>

#include "base/result.h"

namespace qv::test {

/// The value of a result a test cannot go on without; its failure as an exception naming the error.
template <class T> T must(Result<T> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

inline void must(Result<void> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
}

} // namespace qv::test
