/*
 * Creates and opens Fernet tokens: a version byte, timestamp, IV, AES-128-CBC ciphertext and
 * HMAC-SHA256, all in padded URL-safe base64. The encrypting methods all end in seal, which builds
 * the raw token at the end of the output buffer and encodes it in place, so the buffer must have
 * its final size beforehand. Decrypting goes the other way: decode, check the layout, check the
 * age if asked, verify the HMAC, and only then decrypt. Both directions use the two halves of one
 * key, one for signing and one for encryption.
 */
#include "base/crypto/fernet.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"

namespace qv::crypto {
namespace {

constexpr unsigned char kVersion = 0x80;
// Version byte, 8-byte timestamp and IV: the part that precedes the ciphertext. It is signed but
// not encrypted.
constexpr std::size_t kHeaderBytes = 1 + 8 + Fernet::kIvBytes;
constexpr std::size_t kHmacBytes = 32;
constexpr std::size_t kBlockBytes = 16;

// Lets unique_ptr free the cipher context on each return path, errors included.
struct CipherCtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

Error invalid_token()
{
    return Error(ErrorCode::crypto, "token Fernet non valido");
}

// Views the key without copying it, so the array must outlive the view.
std::string_view key_view(const std::array<unsigned char, 16>& key)
{
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

const EVP_CIPHER* aes_128_cbc()
{
    // Fetched once; the implicit lookup of EVP_aes_128_cbc() costs more than the cipher itself here.
    static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    // A failed fetch stays null for the rest of the process; aes_cbc_into checks for that and
    // returns a crypto error.
    return cipher;
}

// AES-128-CBC with PKCS7 padding, both directions, into `dst` (room for the input and one block); the
// bytes written.
Result<std::size_t> aes_cbc_into(const std::array<unsigned char, 16>& key,
                                 std::string_view iv,
                                 std::string_view input,
                                 bool encrypt,
                                 unsigned char* dst)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || aes_128_cbc() == nullptr ||
        EVP_CipherInit_ex(ctx.get(),
                          aes_128_cbc(),
                          nullptr,
                          key.data(),
                          reinterpret_cast<const unsigned char*>(iv.data()),
                          encrypt ? 1 : 0) != 1) {
        return Error(ErrorCode::crypto, "AES non disponibile");
    }
    int written = 0;
    int final_written = 0;
    // Update handles the input it can finish and Final writes the last block right behind it. When
    // decrypting, Final also checks and strips the padding, and a failure there gives the same
    // error as any other bad token.
    if (EVP_CipherUpdate(ctx.get(),
                         dst,
                         &written,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), dst + written, &final_written) != 1) {
        return encrypt ? Error(ErrorCode::crypto, "AES non riuscito") : invalid_token();
    }
    return static_cast<std::size_t>(written + final_written);
}

Result<std::string>
aes_cbc(const std::array<unsigned char, 16>& key, std::string_view iv, std::string_view input, bool encrypt)
{
    // PKCS7 can make the output up to one block longer than the input, so that room is reserved
    // and then cut to the bytes really written.
    std::string out(input.size() + kBlockBytes, '\0');
    QV_TRY(const auto n, aes_cbc_into(key, iv, input, encrypt, reinterpret_cast<unsigned char*>(out.data())));
    out.resize(n);
    return out;
}

} // namespace

// Looks at the prefix only; a match does not mean that the token decodes or that its HMAC holds.
bool is_fernet_token(std::string_view text)
{
    return text.starts_with(kFernetTokenPrefix);
}

Result<Fernet> Fernet::from_key(std::string_view key_text)
{
    // Strict decoding: a key text without its '=' padding is refused.
    auto raw = base64url_decode(key_text, Base64Padding::required);
    if (!raw.ok()) {
        return Error(ErrorCode::crypto, "chiave Fernet non valida: non e' base64 urlsafe");
    }
    return from_raw_key(raw.value());
}

Result<Fernet> Fernet::from_raw_key(std::string_view key_bytes)
{
    if (key_bytes.size() != kKeyBytes) {
        return Error(ErrorCode::crypto, "chiave Fernet non valida: servono 32 byte");
    }
    // The order is fixed by the Fernet format: the first 16 bytes sign, the last 16 encrypt.
    // Swapping them would make existing tokens unreadable.
    Fernet f;
    std::copy_n(key_bytes.begin(), 16, f.m_signing_key.begin());
    std::copy_n(key_bytes.begin() + 16, 16, f.m_encryption_key.begin());
    return f;
}

Result<std::string> Fernet::generate_key()
{
    QV_TRY(auto raw, random_bytes(kKeyBytes));
    return base64url_encode(raw, true);
}

namespace {

std::uint64_t unix_now()
{
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A system clock set before 1970 gives a negative count, which the unsigned cast would turn
    // into a huge timestamp; it becomes 0 instead.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
}

} // namespace

Result<std::string> Fernet::encrypt(std::string_view plaintext) const
{
    std::string token;
    QV_TRY_VOID(encrypt_into(plaintext, token));
    return token;
}

// Takes a fresh random IV and the current time for each token, so equal plaintexts give different
// tokens. The encrypt_at variants take both from the caller and are deterministic.
Result<void> Fernet::encrypt_into(std::string_view plaintext, std::string& token) const
{
    QV_TRY(auto iv, random_bytes(kIvBytes));
    return encrypt_at_into(plaintext, unix_now(), iv, token);
}

Result<std::string>
Fernet::encrypt_at(std::string_view plaintext, std::uint64_t timestamp, std::string_view iv) const
{
    std::string token;
    QV_TRY_VOID(encrypt_at_into(plaintext, timestamp, iv, token));
    return token;
}

namespace {

// Size of the token before base64. The division rounds down and adds a block, so 5 bytes give 16
// of ciphertext and 16 bytes give 32, since a full block still gets padding.
std::size_t raw_token_size(std::size_t plaintext_bytes)
{
    // PKCS7 always adds 1 to 16 bytes.
    return kHeaderBytes + (plaintext_bytes / kBlockBytes + 1) * kBlockBytes + kHmacBytes;
}

} // namespace

std::size_t Fernet::token_size(std::size_t plaintext_bytes)
{
    return base64url_encoded_size(raw_token_size(plaintext_bytes), true);
}

// Where the plaintext must lie for seal_in_place: exactly where its ciphertext will go. With a
// 16-byte IV, 5 bytes of plaintext make a raw token of 25 + 16 + 32 = 73 bytes and a text of 100,
// so the offset is 100 - 73 + 25 = 52.
std::size_t Fernet::plaintext_offset(std::size_t plaintext_bytes)
{
    return token_size(plaintext_bytes) - raw_token_size(plaintext_bytes) + kHeaderBytes;
}

Result<void> Fernet::seal_in_place(std::string& token, std::size_t plaintext_bytes) const
{
    // The caller sizes the buffer with token_size and writes the plaintext at plaintext_offset
    // before this call. Only the size can be checked here.
    if (token.size() != token_size(plaintext_bytes)) {
        return Error(ErrorCode::invalid_argument, "buffer Fernet di lunghezza errata");
    }
    QV_TRY(auto iv, random_bytes(kIvBytes));
    // This view points into the token itself, so the buffer must not be resized before seal is
    // done with it.
    const std::string_view plaintext(token.data() + plaintext_offset(plaintext_bytes), plaintext_bytes);
    return seal(plaintext, unix_now(), iv, token);
}

Result<void> Fernet::encrypt_at_into(std::string_view plaintext,
                                     std::uint64_t timestamp,
                                     std::string_view iv,
                                     std::string& token) const
{
    if (iv.size() != kIvBytes) {
        return Error(ErrorCode::invalid_argument, "IV Fernet di lunghezza errata");
    }
    // The resize may move the buffer, so plaintext must not point into token here; seal_in_place
    // serves that case.
    token.resize(token_size(plaintext.size()));
    return seal(plaintext, timestamp, iv, token);
}

Result<void> Fernet::seal(std::string_view plaintext,
                          std::uint64_t timestamp,
                          std::string_view iv,
                          std::string& token) const
{
    // The raw token is built at the end of the token's own buffer and encoded in place: tokens of
    // several MiB are neither copied nor allocated twice.
    const std::size_t raw_size = raw_token_size(plaintext.size());
    const std::size_t ciphertext = raw_size - kHeaderBytes - kHmacBytes;
    // Right-aligned, as base64url_encode_in_place requires.
    char* const raw = token.data() + token.size() - raw_size;
    raw[0] = static_cast<char>(kVersion);
    // The timestamp is stored big-endian: 0x0102 leaves the first six bytes zero, then puts 0x01
    // in raw[7] and 0x02 in raw[8].
    for (int i = 0; i < 8; ++i) {
        raw[1 + i] = static_cast<char>((timestamp >> (56 - 8 * i)) & 0xFF);
    }
    std::copy(iv.begin(), iv.end(), raw + 9);
    // AES-CBC may write over its own input (one call, whole blocks first, the padded block last).
    QV_TRY(const auto written,
           aes_cbc_into(
               m_encryption_key, iv, plaintext, true, reinterpret_cast<unsigned char*>(raw) + kHeaderBytes));
    QV_ASSERT(written == ciphertext);
    // The HMAC covers the header and the ciphertext, so it has to come after the encryption. It is
    // also computed on raw bytes, before the encoding below overwrites them.
    const auto mac = hmac_sha256(key_view(m_signing_key), std::string_view(raw, kHeaderBytes + ciphertext));
    std::copy(mac.begin(), mac.end(), raw + kHeaderBytes + ciphertext);
    base64url_encode_in_place(token, raw_size, true);
    return {};
}

Result<std::string> Fernet::decrypt(std::string_view token, std::optional<std::chrono::seconds> ttl) const
{
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return decrypt_at(token, ttl, now);
}

Result<std::string>
Fernet::decrypt_at(std::string_view token, std::optional<std::chrono::seconds> ttl, std::int64_t now) const
{
    auto decoded = base64url_decode(token, Base64Padding::required);
    if (!decoded.ok()) {
        return invalid_token();
    }
    const std::string& data = decoded.value();
    // Padding makes the ciphertext at least one block, so anything shorter cannot be a token. The
    // size test comes first because it makes data[0] and the fixed offsets below valid.
    if (data.size() < kHeaderBytes + kBlockBytes + kHmacBytes ||
        static_cast<unsigned char>(data[0]) != kVersion ||
        (data.size() - kHeaderBytes - kHmacBytes) % kBlockBytes != 0) {
        return invalid_token();
    }
    std::uint64_t timestamp = 0;
    for (std::size_t i = 1; i <= 8; ++i) {
        timestamp = (timestamp << 8) | static_cast<unsigned char>(data[i]);
    }
    // Without a ttl the timestamp is not checked against the clock, though the HMAC still covers
    // it.
    if (ttl) {
        // Python's reference compares unbounded integers; saturate instead of overflowing.
        if (timestamp > static_cast<std::uint64_t>(INT64_MAX)) {
            return invalid_token();
        }
        const auto stamp = static_cast<std::int64_t>(timestamp);
        std::int64_t expires = 0;
        std::int64_t latest = 0;
        const bool expires_overflow = __builtin_add_overflow(stamp, ttl->count(), &expires);
        const bool latest_overflow = __builtin_add_overflow(now, kMaxClockSkew.count(), &latest);
        // A sum that overflows lies beyond any possible time, so its check is skipped. With a ttl
        // of 60 and now at 1000, a stamp of 940 expires at 1000 and still passes, while 939 is
        // refused. A stamp more than kMaxClockSkew ahead of now is refused too.
        if ((!expires_overflow && expires < now) || (!latest_overflow && latest < stamp)) {
            return invalid_token();
        }
    }
    const std::string_view signed_part = std::string_view(data).substr(0, data.size() - kHmacBytes);
    const std::string_view mac = std::string_view(data).substr(data.size() - kHmacBytes);
    // Verified before any decryption, so altered ciphertext never reaches the padding check. The
    // comparison takes the same time wherever the bytes differ.
    if (!constant_time_equal(hmac_sha256(key_view(m_signing_key), signed_part), mac)) {
        return invalid_token();
    }
    const std::string_view iv = signed_part.substr(9, kIvBytes);
    const std::string_view ciphertext = signed_part.substr(kHeaderBytes);
    return aes_cbc(m_encryption_key, iv, ciphertext, false);
}

} // namespace qv::crypto
