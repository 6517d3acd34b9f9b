/*
 * Keeps one RSA key pair per store directory, with the private file as the authority.
 * ensure_server_key reads that file if present; otherwise it generates a key, writes the private
 * half and then the public one.
 */
#include "mtproto/sim/wire/server_key.h"

#include <system_error>

#include "base/atomic_file.h"

namespace mtproto::sim::wire {

namespace net = qv::mtproto::net;

qv::Result<net::RsaPrivateKey> read_server_key(const std::filesystem::path& store)
{
    auto pem = qv::read_file(store / kServerKeyFile);
    if (!pem.ok())
        return pem.error();
    auto key = net::RsaPrivateKey::from_pem(*pem);
    // Clears the private key text on success and failure alike, before any return.
    net::wipe(*pem);
    return key;
}

qv::Result<net::RsaPrivateKey> ensure_server_key(const std::filesystem::path& store)
{
    // With an error code, exists returns false instead of throwing; the write below still refuses
    // to replace a file.
    std::error_code ec;
    if (std::filesystem::exists(store / kServerKeyFile, ec))
        return read_server_key(store);
    auto key = net::RsaPrivateKey::generate(2048);
    if (!key.ok())
        return key.error();
    const net::Secret pem = key->to_pem();
    qv::AtomicWriteOptions options;
    options.file_mode = qv::kPrivateFileMode;
    options.replace_existing = false; // a key another process made meanwhile wins
    if (auto written = qv::write_file_atomic(store / kServerKeyFile, pem.view(), options); !written.ok()) {
        // Another process stored its key after the check above, so this one is dropped and both
        // use the stored key.
        if (written.error().code != qv::ErrorCode::already_exists)
            return written.error();
        return read_server_key(store);
    }
    if (auto written = write_public_key(store, *key); !written.ok())
        return written.error();
    return key;
}

qv::Result<void> write_public_key(const std::filesystem::path& store, const net::RsaPrivateKey& key)
{
    auto pem = net::rsa_public_pem(key.public_key());
    if (!pem.ok())
        return pem.error();
    return qv::write_private_file_atomic(store / kPublicKeyFile, *pem);
}

} // namespace mtproto::sim::wire
