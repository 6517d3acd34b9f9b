#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace qv::mtproto::net {

/// SHA-1 and SHA-256 over several pieces, without joining them first (1 MiB messages are hashed in place).
[[nodiscard]] std::string sha1(std::initializer_list<std::string_view> parts);
[[nodiscard]] std::string sha256(std::initializer_list<std::string_view> parts);

/// Incremental SHA-256. Thread: one user at a time.
class Sha256 final
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    Sha256& update(std::string_view data);
    /// The 32-byte digest; the object is spent afterwards.
    [[nodiscard]] std::string finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

/// AES-256-IGE as MTProto uses it: a 32-byte key and a 32-byte IV (the block before the first ciphertext
/// block, then the block before the first plaintext block). `size` is a multiple of 16; `in` and `out`
/// may be the same buffer. One key schedule per call; the blocks are chained on the processor's AES
/// instructions, or over OpenSSL's ECB where it has none.
void aes_ige_encrypt(std::string_view key, std::string_view iv, const char* in, char* out, std::size_t size);
void aes_ige_decrypt(std::string_view key, std::string_view iv, const char* in, char* out, std::size_t size);
[[nodiscard]] std::string aes_ige_encrypt(std::string_view key, std::string_view iv, std::string_view data);
[[nodiscard]] std::string aes_ige_decrypt(std::string_view key, std::string_view iv, std::string_view data);

/// Whether aes_ige_* run on the processor's AES instructions.
[[nodiscard]] bool aes_ige_uses_aes_ni();
/// The OpenSSL path whatever the processor has (the fallback, and its tests).
void aes_ige_encrypt_evp(std::string_view key, std::string_view iv, const char* in, char* out, std::size_t size);
void aes_ige_decrypt_evp(std::string_view key, std::string_view iv, const char* in, char* out, std::size_t size);

/// AES-256-CTR key stream (transport obfuscation): applying it encrypts and decrypts alike. Move-only.
class AesCtr final
{
public:
    /// `key` 32 bytes, `iv` 16 bytes (the initial counter block).
    AesCtr(std::string_view key, std::string_view iv);
    ~AesCtr();
    AesCtr(AesCtr&& other) noexcept;
    AesCtr& operator=(AesCtr&& other) noexcept;
    AesCtr(const AesCtr&) = delete;
    AesCtr& operator=(const AesCtr&) = delete;

    void apply(const char* in, char* out, std::size_t size);

    void apply(char* data, std::size_t size) { apply(data, data, size); }

private:
    struct State;
    std::unique_ptr<State> m_state;
};

/// Bytes from the operating system's secure random source; throws std::runtime_error when it fails.
[[nodiscard]] std::string random_bytes(std::size_t size);
/// A uniformly random integer in [0, bound).
[[nodiscard]] std::uint64_t random_below(std::uint64_t bound);
[[nodiscard]] std::int64_t random_long();

/// a[i] ^= b[i] for the shorter length.
void xor_into(char* a, std::string_view b);

} // namespace qv::mtproto::net
