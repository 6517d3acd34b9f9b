#pragma once

#include <filesystem>

#include "base/result.h"
#include "mtproto/net/rsa.h"

namespace mtproto::sim::wire {

/// The wire front end's RSA key pair, one per store: `<store>/server_key.pem`, owner-only.
inline constexpr const char* kServerKeyFile = "server_key.pem";
/// Its public half, the file QUIVERLY_MTPROTO_SERVER_KEYS names for a client.
inline constexpr const char* kPublicKeyFile = "server_key.pub.pem";

/// Makes the key pair when the store has none (0600), then reads it.
[[nodiscard]] qv::Result<qv::mtproto::net::RsaPrivateKey>
ensure_server_key(const std::filesystem::path& store);
/// Writes the public half beside it.
[[nodiscard]] qv::Result<void> write_public_key(const std::filesystem::path& store,
                                                const qv::mtproto::net::RsaPrivateKey& key);
/// The store's key pair; not_found when it was never made.
[[nodiscard]] qv::Result<qv::mtproto::net::RsaPrivateKey> read_server_key(const std::filesystem::path& store);

} // namespace mtproto::sim::wire
