#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mtproto/net/secret.h"

namespace qv::mtproto::net {

/// A server's RSA public key as the key exchange uses it: modulus and exponent big-endian, and its
/// fingerprint (the low 64 bits of SHA-1 over the TL `bytes` of n and e, read little-endian).
struct RsaPublicKey
{
    std::string n;
    std::string e;
    std::int64_t fingerprint = 0;
};

[[nodiscard]] Result<RsaPublicKey> make_rsa_public_key(std::string_view n, std::string_view e);
/// Every RSA public key of a PEM text (PKCS#1 "RSA PUBLIC KEY" or SubjectPublicKeyInfo "PUBLIC KEY" blocks).
[[nodiscard]] Result<std::vector<RsaPublicKey>> parse_rsa_public_keys(std::string_view pem);
/// The key as a PKCS#1 "RSA PUBLIC KEY" PEM block, the form servers publish.
[[nodiscard]] Result<std::string> rsa_public_pem(const RsaPublicKey& key);

/// The server's key pair. Immutable once made; usable from any thread.
class RsaPrivateKey final
{
public:
    /// A fresh key pair of `bits` (2048 for MTProto).
    [[nodiscard]] static Result<RsaPrivateKey> generate(int bits);
    /// A PEM private key (PKCS#8 or PKCS#1).
    [[nodiscard]] static Result<RsaPrivateKey> from_pem(std::string_view pem);

    RsaPrivateKey(RsaPrivateKey&&) noexcept;
    RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;
    ~RsaPrivateKey();

    [[nodiscard]] const RsaPublicKey& public_key() const { return m_public; }

    /// The private key as PKCS#8 PEM.
    [[nodiscard]] Secret to_pem() const;
    /// c^d mod n for a 256-byte big-endian c below the modulus, as 256 bytes.
    [[nodiscard]] Result<Secret> decrypt_raw(std::string_view c) const;

private:
    struct State;
    explicit RsaPrivateKey(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
    RsaPublicKey m_public;
};

/// RSA_PAD of the key exchange: `data` (at most 144 bytes, the inner data) padded with random bytes to
/// 192, reversed, followed by SHA-256(temp_key || padded data), AES-256-IGE with a random temp_key and a zero
/// IV, temp_key XOR SHA-256(ciphertext) in front, new temp_key while the value is not below the modulus,
/// then raw RSA. 256 bytes.
[[nodiscard]] Result<std::string> rsa_pad_encrypt(const RsaPublicKey& key, std::string_view data);
/// The server's inverse: the 192 bytes of padded data, after checking the hash inside.
[[nodiscard]] Result<Secret> rsa_pad_decrypt(const RsaPrivateKey& key, std::string_view encrypted);

} // namespace qv::mtproto::net
