#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace mtproto::sim::detail {

using qv::Fd;

/// `what` `path`: the system's text for `err` (not_found for ENOENT, io otherwise).
[[nodiscard]] qv::Error file_error(std::string_view what, const std::filesystem::path& path, int err);

/// Hands `take` the `size` bytes at `offset` of `fd` (the file `path`) in pieces of at most 1 MiB; a file
/// that ends before them is an io error.
[[nodiscard]] qv::Result<void> read_range(int fd,
                                          const std::filesystem::path& path,
                                          std::int64_t offset,
                                          std::int64_t size,
                                          const std::function<qv::Result<void>(std::string_view)>& take);

/// All of `bytes` at `offset`.
[[nodiscard]] qv::Result<void>
write_at(int fd, const std::filesystem::path& path, std::int64_t offset, std::string_view bytes);

} // namespace mtproto::sim::detail
