/*
 * Provides digests, AES-256 in IGE and CTR modes and random numbers on top of OpenSSL, with a
 * second IGE path on the processor's AES instructions. The plain IGE functions go through
 * aes_ige(), which checks sizes and picks the path at run time; the *_evp functions go directly to
 * the OpenSSL one, and both paths chain blocks in the same way. Sha256 and AesCtr keep an OpenSSL
 * context between calls, so the order of calls on one object shapes the result. Digest and cipher
 * failures trip QV_ASSERT, while a failing random source throws.
 */
#include "mtproto/net/crypto.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/assert.h"

namespace qv::mtproto::net {

namespace {

constexpr std::size_t kBlock = 16;

// The fetched object is never freed: callers keep it in a function-local static for the life of
// the process, which saves a lookup by name for each digest.
const EVP_MD* fetched_md(const char* name)
{
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    QV_ASSERT(md != nullptr);
    return md;
}

const EVP_MD* sha1_md()
{
    static const EVP_MD* md = fetched_md("SHA1");
    return md;
}

const EVP_MD* sha256_md()
{
    static const EVP_MD* md = fetched_md("SHA256");
    return md;
}

const EVP_CIPHER* fetched_cipher(const char* name)
{
    const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    QV_ASSERT(cipher != nullptr);
    return cipher;
}

std::string digest(const EVP_MD* md, std::initializer_list<std::string_view> parts)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    QV_ASSERT(ctx != nullptr);
    bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    // Feeding the parts in turn gives the digest of their concatenation: {"ab", "c"} hashes like
    // {"abc"}. After a failure `ok` skips the remaining calls, yet the context is still freed
    // before the assertion.
    for (const std::string_view part : parts)
        ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
    EVP_MD_CTX_free(ctx);
    // These fail only when memory runs out; a digest must never come back wrong.
    QV_ASSERT(ok && len == out.size());
    return out;
}

struct CipherCtx
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();

    CipherCtx() { QV_ASSERT(ctx != nullptr); }

    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }

    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

const unsigned char* u8(const char* p)
{
    return reinterpret_cast<const unsigned char*>(p);
}

unsigned char* u8(char* p)
{
    return reinterpret_cast<unsigned char*>(p);
}

// Both inputs are fully loaded before the store, so `out` may be `a` or `b`; memcpy also lets the
// pointers be unaligned.
void xor_block(unsigned char* out, const unsigned char* a, const unsigned char* b)
{
    std::uint64_t x[2], y[2];
    std::memcpy(x, a, kBlock);
    std::memcpy(y, b, kBlock);
    x[0] ^= y[0];
    x[1] ^= y[1];
    std::memcpy(out, x, kBlock);
}

// One ECB transform of a single block.
void ecb_block(EVP_CIPHER_CTX* ctx, const unsigned char* in, unsigned char* out)
{
    // Relies on padding being switched off in the context: with padding on, a decrypting EVP
    // context holds back the last block and len would be 0. `in` and `out` may be the same block.
    int len = 0;
    const int ok = EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(kBlock));
    QV_ASSERT(ok == 1 && len == static_cast<int>(kBlock));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_AES_NI 1

// AES-256 on the processor's AES instructions: one key schedule per message, then one instruction per
// round. IGE chains every block on the one before, so this is as fast as one core goes; EVP's ECB per block
// spends most of its time in the call.
#define QV_AES_TARGET __attribute__((target("aes,sse2")))

/// Each 32-bit word xored with the words below it: the running sum of the key schedule.
QV_AES_TARGET __m128i prefix_xor(__m128i x)
{
    // For words (a, b, c, d), lowest first, this line gives (a, a^b, b^c, c^d); the next one,
    // shifting by two words, gives (a, a^b, a^b^c, a^b^c^d).
    x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
    return _mm_xor_si128(x, _mm_slli_si128(x, 8));
}

QV_AES_TARGET __m128i expand_low(__m128i key, __m128i assist)
{
    // 0xff copies the top word of `assist` to all four places: the last word of the preceding
    // round key, substituted, rotated and xored with the round constant.
    return _mm_xor_si128(prefix_xor(key), _mm_shuffle_epi32(assist, 0xff));
}

QV_AES_TARGET __m128i expand_high(__m128i low, __m128i high)
{
    // 0xaa selects the word that was substituted but neither rotated nor mixed with a constant, as
    // AES-256 requires for every second round key.
    return _mm_xor_si128(prefix_xor(high), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(low, 0), 0xaa));
}

/// The 15 round keys of AES-256 for encryption, or for decryption (reversed, inverse-mixed).
struct RoundKeys
{
    __m128i k[15];

    // Wipes the schedule however the owning function is left, since the first two round keys are
    // the AES key itself.
    ~RoundKeys() { OPENSSL_cleanse(k, sizeof k); }
};

QV_AES_TARGET void expand_key(const unsigned char* key, bool decrypt, RoundKeys& out)
{
    __m128i* k = out.k;
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    // The key's two halves serve as the first two round keys. After that even entries come from
    // expand_low and odd ones from expand_high, each fed by the result just before it, so the
    // steps cannot be reordered. The fifteenth key needs only a low half, which is why the last
    // step stands alone.
    k[0] = low;
    k[1] = high;
    // The round constants must be immediates: the steps are spelt out.
    low = expand_low(low, _mm_aeskeygenassist_si128(high, 0x01));
    k[2] = low;
    high = expand_high(low, high);
    k[3] = high;
    low = expand_low(low, _mm_aeskeygenassist_si128(high, 0x02));
    k[4] = low;
    high = expand_high(low, high);
    k[5] = high;
    low = expand_low(low, _mm_aeskeygenassist_si128(high, 0x04));
    k[6] = low;
    high = expand_high(low, high);
    k[7] = high;
    low = expand_low(low, _mm_aeskeygenassist_si128(high, 0x08));
    k[8] = low;
    high = expand_high(low, high);
    k[9] = high;
    low = expand_low(low, _mm_aeskeygenassist_si128(high, 0x10));
    k[10] = low;
    high = expand_high(low, high);
    k[11] = high;
    low = expand_low(low, _mm_aeskeygenassist_si128(high, 0x20));
    k[12] = low;
    high = expand_high(low, high);
    k[13] = high;
    low = expand_low(low, _mm_aeskeygenassist_si128(high, 0x40));
    k[14] = low;
    if (!decrypt)
        return;
    // The reversal overwrites k, so it reads from a copy. For example k[1] becomes the
    // inverse-mixed enc[13] and k[13] the inverse-mixed enc[1]; the outer two swap unmixed, which
    // is the form that the aesdec instructions expect.
    __m128i enc[15];
    std::memcpy(enc, k, sizeof enc);
    k[0] = enc[14];
    for (int i = 1; i < 14; ++i)
        k[i] = _mm_aesimc_si128(enc[14 - i]);
    k[14] = enc[0];
    OPENSSL_cleanse(enc, sizeof enc);
}

QV_AES_TARGET void ige_aes_ni(
    bool encrypt, std::string_view key, std::string_view iv, const char* in, char* out, std::size_t size)
{
    // Key, IV and size are not checked here: aes_ige() has done so before calling.
    RoundKeys keys;
    expand_key(u8(key.data()), !encrypt, keys);
    const __m128i* k = keys.k;
    // Encrypting: c = E(p ^ c_prev) ^ p_prev. Decrypting: p = D(c ^ p_prev) ^ c_prev. The IV holds c_prev,
    // then p_prev.
    __m128i c_prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv.data()));
    __m128i p_prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv.data() + kBlock));
    for (std::size_t off = 0; off < size; off += kBlock) {
        // The input block is loaded before anything is stored, so `in` may equal `out`, and it is
        // still at hand for the chaining below.
        const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
        __m128i t = _mm_xor_si128(src, encrypt ? c_prev : p_prev);
        t = _mm_xor_si128(t, k[0]);
        if (encrypt) {
            for (int r = 1; r < 14; ++r)
                t = _mm_aesenc_si128(t, k[r]);
            t = _mm_aesenclast_si128(t, k[14]);
        } else {
            for (int r = 1; r < 14; ++r)
                t = _mm_aesdec_si128(t, k[r]);
            t = _mm_aesdeclast_si128(t, k[14]);
        }
        const __m128i dst = _mm_xor_si128(t, encrypt ? p_prev : c_prev);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), dst);
        // These follow ciphertext and plaintext, not input and output: when encrypting, the
        // ciphertext is what was just written; when decrypting, it is what was just read.
        c_prev = encrypt ? dst : src;
        p_prev = encrypt ? src : dst;
    }
}

bool have_aes_ni()
{
    static const bool have = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return have;
}
#endif

void aes_ige_evp(
    bool encrypt, std::string_view key, std::string_view iv, const char* in, char* out, std::size_t size)
{
    // Repeated from aes_ige() because the *_evp functions come here directly.
    QV_ASSERT(key.size() == 32 && iv.size() == 32 && size % kBlock == 0);
    static const EVP_CIPHER* ecb = fetched_cipher("AES-256-ECB");
    CipherCtx c;
    int ok = EVP_CipherInit_ex2(c.ctx, ecb, u8(key.data()), nullptr, encrypt ? 1 : 0, nullptr);
    QV_ASSERT(ok == 1);
    EVP_CIPHER_CTX_set_padding(c.ctx, 0);
    // Encrypting, `chain` is the previous ciphertext block and `other` the previous plaintext block;
    // decrypting the roles swap. The IV gives both for the first block.
    unsigned char chain[kBlock], other[kBlock], tmp[kBlock], next_other[kBlock];
    // `chain` is xored in before the block transform and `other` after it. Encrypting, chain takes
    // IV bytes 0-15 and other takes 16-31; decrypting, the other way round.
    std::memcpy(encrypt ? chain : other, iv.data(), kBlock);
    std::memcpy(encrypt ? other : chain, iv.data() + kBlock, kBlock);
    for (std::size_t off = 0; off < size; off += kBlock) {
        const unsigned char* src = u8(in + off);
        unsigned char* dst = u8(out + off);
        std::memcpy(next_other, src, kBlock); // in may equal out
        xor_block(tmp, src, chain);
        ecb_block(c.ctx, tmp, tmp);
        xor_block(dst, tmp, other);
        std::memcpy(chain, dst, kBlock);
        std::memcpy(other, next_other, kBlock);
    }
    OPENSSL_cleanse(tmp, sizeof tmp);
    OPENSSL_cleanse(next_other, sizeof next_other);
    OPENSSL_cleanse(other, sizeof other);
}

void aes_ige(
    bool encrypt, std::string_view key, std::string_view iv, const char* in, char* out, std::size_t size)
{
    QV_ASSERT(key.size() == 32 && iv.size() == 32 && size % kBlock == 0);
#ifdef QV_AES_NI
    // Compiling the fast path in is not enough: the processor running the program may lack the
    // instructions.
    if (have_aes_ni()) {
        ige_aes_ni(encrypt, key, iv, in, out, size);
        return;
    }
#endif
    aes_ige_evp(encrypt, key, iv, in, out, size);
}

} // namespace

bool aes_ige_uses_aes_ni()
{
#ifdef QV_AES_NI
    return have_aes_ni();
#else
    return false;
#endif
}

void aes_ige_encrypt_evp(std::string_view key, std::string_view iv, const char* in, char* out, std::size_t size)
{
    aes_ige_evp(true, key, iv, in, out, size);
}

void aes_ige_decrypt_evp(std::string_view key, std::string_view iv, const char* in, char* out, std::size_t size)
{
    aes_ige_evp(false, key, iv, in, out, size);
}

std::string sha1(std::initializer_list<std::string_view> parts)
{
    return digest(sha1_md(), parts);
}

std::string sha256(std::initializer_list<std::string_view> parts)
{
    return digest(sha256_md(), parts);
}

struct Sha256::State
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();

    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256()
    : m_state(std::make_unique<State>())
{
    // The initialisation itself runs inside QV_ASSERT, as do the calls in update() and finish(),
    // so hashing depends on the macro evaluating its argument in each build.
    QV_ASSERT(m_state->ctx != nullptr && EVP_DigestInit_ex(m_state->ctx, sha256_md(), nullptr) == 1);
}

// Defaulted here rather than in the header, because unique_ptr can destroy State only where the
// type is complete.
Sha256::~Sha256() = default;

Sha256& Sha256::update(std::string_view data)
{
    QV_ASSERT(EVP_DigestUpdate(m_state->ctx, data.data(), data.size()) == 1);
    return *this;
}

std::string Sha256::finish()
{
    std::string out(32, '\0');
    unsigned int len = 0;
    QV_ASSERT(EVP_DigestFinal_ex(m_state->ctx, u8(out.data()), &len) == 1 && len == 32);
    return out;
}

void aes_ige_encrypt(std::string_view key, std::string_view iv, const char* in, char* out, std::size_t size)
{
    aes_ige(true, key, iv, in, out, size);
}

void aes_ige_decrypt(std::string_view key, std::string_view iv, const char* in, char* out, std::size_t size)
{
    aes_ige(false, key, iv, in, out, size);
}

std::string aes_ige_encrypt(std::string_view key, std::string_view iv, std::string_view data)
{
    // No padding is added, so the result is as long as the input, which must be a multiple of 16;
    // empty data gives an empty string.
    std::string out(data.size(), '\0');
    aes_ige(true, key, iv, data.data(), out.data(), data.size());
    return out;
}

std::string aes_ige_decrypt(std::string_view key, std::string_view iv, std::string_view data)
{
    std::string out(data.size(), '\0');
    aes_ige(false, key, iv, data.data(), out.data(), data.size());
    return out;
}

struct AesCtr::State
{
    CipherCtx c;
};

AesCtr::AesCtr(std::string_view key, std::string_view iv)
    : m_state(std::make_unique<State>())
{
    QV_ASSERT(key.size() == 32 && iv.size() == 16);
    static const EVP_CIPHER* ctr = fetched_cipher("AES-256-CTR");
    // CTR xors the data with a key stream, so an encrypting context serves both directions.
    const int ok = EVP_EncryptInit_ex2(m_state->c.ctx, ctr, u8(key.data()), u8(iv.data()), nullptr);
    QV_ASSERT(ok == 1);
}

AesCtr::~AesCtr() = default;
AesCtr::AesCtr(AesCtr&& other) noexcept = default;
AesCtr& AesCtr::operator=(AesCtr&& other) noexcept = default;

void AesCtr::apply(const char* in, char* out, std::size_t size)
{
    // EVP lengths are int: large buffers go through in slices.
    constexpr std::size_t kSlice = 1 << 30;
    // The context remembers its place in the key stream, across slices and across calls: 10 bytes
    // and then 6 give the same as 16 at once. Callers must therefore apply it in stream order,
    // without gaps or repeats.
    while (size > 0) {
        const std::size_t n = size < kSlice ? size : kSlice;
        int len = 0;
        const int ok = EVP_EncryptUpdate(m_state->c.ctx, u8(out), &len, u8(in), static_cast<int>(n));
        QV_ASSERT(ok == 1 && static_cast<std::size_t>(len) == n);
        in += n;
        out += n;
        size -= n;
    }
}

std::string random_bytes(std::size_t size)
{
    std::string out(size, '\0');
    if (size > 0 && RAND_bytes(u8(out.data()), static_cast<int>(size)) != 1)
        throw std::runtime_error("the secure random source is unavailable");
    return out;
}

std::uint64_t random_below(std::uint64_t bound)
{
    QV_ASSERT(bound > 0);
    // Rejection sampling keeps the result uniform.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        std::uint64_t v = 0;
        const std::string raw = random_bytes(sizeof v);
        std::memcpy(&v, raw.data(), sizeof v);
        if (v < limit)
            return v % bound;
    }
}

// Uses all 64 bits, so negative values are as likely as the others.
std::int64_t random_long()
{
    std::int64_t v = 0;
    const std::string raw = random_bytes(sizeof v);
    std::memcpy(&v, raw.data(), sizeof v);
    return v;
}

void xor_into(char* a, std::string_view b)
{
    // The length comes from `b` alone; `a` must have room for at least b.size() bytes.
    for (std::size_t i = 0; i < b.size(); ++i)
        a[i] = static_cast<char>(a[i] ^ b[i]);
}

} // namespace qv::mtproto::net
