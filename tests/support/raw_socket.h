#pragma once

#include <string>

/// Plain blocking clients for tests of our listeners: they send raw bytes and read until the server closes.
namespace qv::test {

/// Connects to 127.0.0.1:`port`, sends `request` (nothing when empty) and returns everything read.
[[nodiscard]] std::string raw_tcp_exchange(int port, const std::string& request);

/// Connects to the Unix socket at `path` and returns everything read.
[[nodiscard]] std::string raw_local_exchange(const std::string& path);

} // namespace qv::test
