/*
 * Wraps OpenSSL and zlib for hashing, key derivation, checksums and random bytes, and adds hex
 * text and a timing-independent comparison. One-shot digests share a helper that sizes its output
 * from the algorithm, while files are hashed block by block through a context. Algorithm handles
 * are fetched on first use and kept in static locals. Failures that leave no usable digest in the
 * one-shot functions are asserted, whereas file, derivation and random source failures come back
 * as error results.
 */
#include "base/crypto/digest.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "base/assert.h"

namespace qv::crypto {
namespace {

// Explicitly fetched once: OpenSSL 3 otherwise looks the algorithm up again on every call.
const EVP_MD* fetched_md(const char* name)
{
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    QV_ASSERT(md != nullptr);
    return md;
}

const EVP_MD* sha256_md()
{
    // Initialised once, even when threads race to the first call, and then kept for the rest of
    // the process. HMAC and file hashing use this handle too.
    static const EVP_MD* md = fetched_md("SHA256");
    return md;
}

std::string digest(const EVP_MD* md, std::string_view data)
{
    std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
    unsigned int len = 0;
    // EVP_Digest fails only on allocation failure; a digest must never silently come back empty.
    const int ok =
        EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, md, nullptr);
    // The length must match as well as the return code, since the string was sized before hashing.
    QV_ASSERT(ok == 1 && len == out.size());
    return out;
}

} // namespace

std::string sha1(std::string_view data)
{
    static const EVP_MD* md = fetched_md("SHA1");
    return digest(md, data);
}

std::string sha256(std::string_view data)
{
    return digest(sha256_md(), data);
}

Result<std::string> sha256_file(const std::filesystem::path& file, std::size_t block_bytes)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Error(ErrorCode::not_found, "file non trovato: " + file.string());
    // The context is freed on each of the early returns below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1)
        return Error(ErrorCode::crypto, "SHA-256 non disponibile");
    // At least one byte: a zero-length read would never reach the end of the file, and the loop
    // would not stop.
    std::vector<char> block(std::max<std::size_t>(block_bytes, 1));
    // The last read usually comes up short and sets both eof and fail, yet its gcount bytes still
    // have to be hashed before the loop ends. An empty file makes one pass with nothing read and
    // gives the digest of empty input.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got)) != 1)
            return Error(ErrorCode::crypto, "SHA-256 fallito");
    }
    // Reaching the end also sets failbit, so only badbit tells a real read error from a normal
    // finish. Without this check a partly read file would yield a plausible digest.
    if (in.bad())
        return Error(ErrorCode::io, "lettura fallita: " + file.string());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1)
        return Error(ErrorCode::crypto, "SHA-256 fallito");
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string blake2b_512(std::string_view data)
{
    static const EVP_MD* md = fetched_md("BLAKE2B-512");
    return digest(md, data);
}

std::string hmac_sha256(std::string_view key, std::string_view data)
{
    // 32 bytes is the SHA-256 output size; the assertion below checks that HMAC wrote exactly that
    // many.
    std::string out(32, '\0');
    unsigned int len = 0;
    const unsigned char* ok = HMAC(sha256_md(),
                                   key.data(),
                                   static_cast<int>(key.size()),
                                   reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size(),
                                   reinterpret_cast<unsigned char*>(out.data()),
                                   &len);
    QV_ASSERT(ok != nullptr && len == out.size());
    return out;
}

Result<std::string>
pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length)
{
    // The bounds also keep the later cast of length to int exact.
    if (iterations < 1 || length == 0 || length > 1024) {
        return Error(ErrorCode::invalid_argument, "parametri PBKDF2 non validi");
    }
    std::string out(length, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(password.data(),
                                     static_cast<int>(password.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()),
                                     static_cast<int>(salt.size()),
                                     iterations,
                                     EVP_sha256(),
                                     static_cast<int>(length),
                                     reinterpret_cast<unsigned char*>(out.data()));
    if (ok != 1) {
        return Error(ErrorCode::crypto, "PBKDF2 non riuscito");
    }
    return out;
}

std::uint32_t crc32(std::string_view data)
{
    // A null buffer asks zlib for its starting value, 0, which is also the result for empty data.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt: feed the data in pieces that fit.
    while (!data.empty()) {
        // Pieces are at most 1 GiB. Each call continues from the previous crc, so 2.5 GiB goes in
        // as 1, 1 and 0.5 GiB with the same result as a single pass.
        const auto piece = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), piece);
        data.remove_prefix(piece);
    }
    return static_cast<std::uint32_t>(crc);
}

std::string to_hex(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // char may be signed; without the cast, bytes from 0x80 up would give a negative index.
        // 0xAF becomes "af".
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

Result<std::string> from_hex(std::string_view text)
{
    // Returns the value of one hex digit, or -1 for any other character.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    // An even length is what keeps text[i + 1] in range in the loop below. Empty text gives an
    // empty result.
    if (text.size() % 2 != 0) {
        return Error(ErrorCode::invalid_argument, "esadecimale di lunghezza dispari");
    }
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return Error(ErrorCode::invalid_argument, "carattere esadecimale non valido");
        }
        // "4d" has the nibbles 4 and 13, so 4 * 16 + 13 = 77.
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    // CRYPTO_memcmp takes a single length, so the sizes must agree first. This early return
    // reveals a length difference, never a position in the content.
    if (a.size() != b.size()) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> random_bytes(std::size_t length)
{
    std::string out(length, '\0');
    if (length == 0) {
        return out;
    }
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(length)) != 1) {
        return Error(ErrorCode::crypto, "generatore casuale del sistema non disponibile");
    }
    return out;
}

Result<std::string> random_uuid4()
{
    auto bytes = random_bytes(16);
    if (!bytes.ok())
        return bytes.error();
    std::string raw = std::move(bytes).value();
    // The version replaces the upper nibble of byte 6 and the lower nibble stays random: 0xAB
    // becomes 0x4B, so the third group starts with 4.
    raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0F) | 0x40); // version 4
    // The top two bits become 10 and six stay random: 0xFF becomes 0xBF. The fourth group
    // therefore starts with 8, 9, a or b.
    raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3F) | 0x80); // RFC 4122 variant
    const std::string hex = to_hex(raw);
    // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

} // namespace qv::crypto
