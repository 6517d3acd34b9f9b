/*
 * Turns RSA keys between PEM text, OpenSSL objects and the plain n/e/fingerprint form, and carries
 * out both sides of the key exchange's RSA padding. Public keys read from PEM or taken from a key
 * pair pass through make_rsa_public_key, which fixes the modulus at 256 bytes without leading
 * zeros. The padding code depends on that: with equal lengths, comparing byte strings is the same
 * as comparing the big-endian numbers. Encryption builds its 256-byte value from the inside out,
 * and decryption undoes the layers in reverse order before it checks the hash.
 */
#include "mtproto/net/rsa.h"

#include <algorithm>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/crypto/digest.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/detail/bignum.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"

namespace qv::mtproto::net {

namespace {

using detail::Bn;

constexpr std::size_t kRsaBytes = 256;
// The sizes fit together: 192 bytes of padded data and a 32-byte SHA-256 make 224, a multiple of
// the 16-byte AES block, and the 32-byte masked temp_key in front brings the value to kRsaBytes.
// With at most 144 bytes of data, at least 48 bytes are random.
constexpr std::size_t kPaddedData = 192;
constexpr std::size_t kMaxInnerData = 144;

Error rsa_error(std::string text)
{
    return Error(ErrorCode::crypto, "RSA: " + std::move(text));
}

struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

struct BioFree
{
    void operator()(BIO* b) const { BIO_free(b); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Serialises through the layer's own `bytes` type, because the fingerprint covers TL's length
// prefix and alignment as well as the raw number. A three-byte exponent, for instance, becomes
// four bytes, the first being its length.
std::string tl_bytes(std::string_view data)
{
    std::string out;
    const auto& layer = tl::layer();
    const auto type = layer.type("bytes");
    QV_ASSERT(type.ok());
    QV_ASSERT(tl::write(out, tl::Value(tl::Bytes(std::string(data))), **type).ok());
    return out;
}

// Gives a number one byte form, whatever zeros precede it: 00 01 00 01 becomes 01 00 01. Zero
// itself becomes empty, which make_rsa_public_key rejects.
std::string stripped(std::string_view big_endian)
{
    while (!big_endian.empty() && big_endian.front() == '\0')
        big_endian.remove_prefix(1);
    return std::string(big_endian);
}

Result<RsaPublicKey> public_of(const EVP_PKEY* pkey)
{
    // Both start as null so that OpenSSL allocates them and the caller owns the result. If only
    // the first call succeeds, n still has to be freed; BN_free ignores null.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        BN_free(e);
        return rsa_error("not an RSA key");
    }
    Bn nn(n), ee(e);
    return make_rsa_public_key(detail::bn_bytes(nn.get()), detail::bn_bytes(ee.get()));
}

// The null structure argument lets the decoder accept the different layouts of an RSA key, while
// `selection` says whether the public part or the whole pair is wanted. The returned Pkey owns the
// decoded key.
Result<Pkey> decode_pem(std::string_view pem, int selection)
{
    EVP_PKEY* raw = nullptr;
    OSSL_DECODER_CTX* dctx =
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", selection, nullptr, nullptr);
    if (dctx == nullptr)
        return rsa_error("no PEM decoder");
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t len = pem.size();
    const int ok = OSSL_DECODER_from_data(dctx, &data, &len);
    OSSL_DECODER_CTX_free(dctx);
    if (ok != 1 || raw == nullptr)
        return rsa_error("not a valid RSA PEM block");
    return Pkey(raw);
}

} // namespace

Result<RsaPublicKey> make_rsa_public_key(std::string_view n, std::string_view e)
{
    RsaPublicKey key{stripped(n), stripped(e), 0};
    if (key.n.size() != kRsaBytes || key.e.empty())
        return rsa_error("the key exchange needs a 2048-bit modulus");
    const std::string digest = sha1({tl_bytes(key.n), tl_bytes(key.e)});
    // SHA-1 gives 20 bytes, so offset 12 takes the last eight.
    std::memcpy(&key.fingerprint, digest.data() + 12, sizeof key.fingerprint);
    return key;
}

// Cuts the text into blocks, each from its BEGIN to the end of its END line, and decodes them one
// at a time; text between blocks is skipped. One bad block fails the whole call, and so does a
// text with no block.
Result<std::vector<RsaPublicKey>> parse_rsa_public_keys(std::string_view pem)
{
    std::vector<RsaPublicKey> keys;
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kEnd = "-----END ";
    std::size_t pos = 0;
    while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
        const std::size_t end = pem.find(kEnd, pos);
        if (end == std::string_view::npos)
            return rsa_error("a PEM block has no end line");
        const std::size_t line_end = pem.find('\n', end);
        const std::size_t stop = line_end == std::string_view::npos ? pem.size() : line_end + 1;
        QV_TRY(Pkey pkey, decode_pem(pem.substr(pos, stop - pos), EVP_PKEY_PUBLIC_KEY));
        QV_TRY(RsaPublicKey key, public_of(pkey.get()));
        keys.push_back(std::move(key));
        pos = stop;
    }
    if (keys.empty())
        return rsa_error("no public key in the PEM text");
    return keys;
}

Result<std::string> rsa_public_pem(const RsaPublicKey& key)
{
    Bn n = detail::bn_from(key.n);
    Bn e = detail::bn_from(key.e);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps only a pointer to the number until OSSL_PARAM_BLD_to_param runs, so n and
    // e must outlive that call.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    const bool built = params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                       EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
    OSSL_PARAM_free(params);
    if (!built)
        return rsa_error("cannot build the public key");
    Pkey pkey(raw);
    // For an RSA public key the "type-specific" structure is PKCS#1, which gives the "RSA PUBLIC
    // KEY" label.
    OSSL_ENCODER_CTX* ectx =
        OSSL_ENCODER_CTX_new_for_pkey(pkey.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    unsigned char* out = nullptr;
    std::size_t len = 0;
    const int ok = ectx != nullptr ? OSSL_ENCODER_to_data(ectx, &out, &len) : 0;
    OSSL_ENCODER_CTX_free(ectx);
    if (ok != 1)
        return rsa_error("cannot write the public key");
    std::string text(reinterpret_cast<const char*>(out), len);
    // The encoder allocated this buffer because `out` was null, so it is released here once the
    // text has been copied.
    OPENSSL_free(out);
    return text;
}

struct RsaPrivateKey::State
{
    Pkey pkey;
};

RsaPrivateKey::RsaPrivateKey(std::unique_ptr<State> state)
    : m_state(std::move(state))
{}

// Defaulted here, where State is complete, since unique_ptr needs the full type to delete it. A
// moved-from key has no state and must not be used for to_pem or decrypt_raw.
RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey::~RsaPrivateKey() = default;

// public_of accepts only a 256-byte modulus, so a size such as 1024 bits, with its 128-byte
// modulus, ends in an error even though the key was generated.
Result<RsaPrivateKey> RsaPrivateKey::generate(int bits)
{
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
    if (raw == nullptr)
        return rsa_error("key generation failed");
    RsaPrivateKey key(std::make_unique<State>(State{Pkey(raw)}));
    QV_TRY(key.m_public, public_of(key.m_state->pkey.get()));
    return key;
}

Result<RsaPrivateKey> RsaPrivateKey::from_pem(std::string_view pem)
{
    QV_TRY(Pkey pkey, decode_pem(pem, EVP_PKEY_KEYPAIR));
    RsaPrivateKey key(std::make_unique<State>(State{std::move(pkey)}));
    QV_TRY(key.m_public, public_of(key.m_state->pkey.get()));
    return key;
}

Secret RsaPrivateKey::to_pem() const
{
    BioPtr bio(BIO_new(BIO_s_secmem()));
    QV_ASSERT(bio && PEM_write_bio_PrivateKey(
                         bio.get(), m_state->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, so the Secret has to be built before bio is freed
    // on return.
    return Secret(std::string_view(data, static_cast<std::size_t>(len)));
}

Result<Secret> RsaPrivateKey::decrypt_raw(std::string_view c) const
{
    // The length test comes first: only at equal length does byte order match numeric order.
    if (c.size() != kRsaBytes || std::string_view(c) >= std::string_view(m_public.n))
        return rsa_error("the encrypted value is not below the modulus");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_state->pkey.get(), nullptr));
    Secret out(kRsaBytes);
    // No padding is removed by OpenSSL, so the result keeps its leading zeros and must fill all
    // 256 bytes; rsa_pad_decrypt cuts it at fixed offsets.
    std::size_t len = out.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(),
                         reinterpret_cast<unsigned char*>(out.data()),
                         &len,
                         reinterpret_cast<const unsigned char*>(c.data()),
                         c.size()) != 1 ||
        len != kRsaBytes)
        return rsa_error("decryption failed");
    return out;
}

Result<std::string> rsa_pad_encrypt(const RsaPublicKey& key, std::string_view data)
{
    if (data.size() > kMaxInnerData)
        return rsa_error("the inner data is longer than 144 bytes");
    Secret padded(data);
    padded.append(random_bytes(kPaddedData - data.size()));
    Secret reversed(std::string(padded.view().rbegin(), padded.view().rend()));
    detail::BnCtx ctx = detail::bn_ctx();
    Bn n = detail::bn_from(key.n);
    Bn e = detail::bn_from(key.e);
    // A fresh temp_key while the result is not below the modulus: the chance of a retry is below 1/2.
    for (int attempt = 0; attempt < 64; ++attempt) {
        Secret temp_key(random_bytes(32));
        Secret with_hash = reversed;
        // The hash covers the padded data in its original order, while the bytes placed before it
        // are the reversed ones.
        with_hash.append(sha256({temp_key.view(), padded.view()}));
        const std::string aes = aes_ige_encrypt(temp_key.view(), std::string(32, '\0'), with_hash.view());
        // The mask depends on the ciphertext, so encryption has to come first. The XOR touches the
        // 32 key bytes, and the 224 bytes of ciphertext follow them.
        Secret value = temp_key;
        xor_into(value.data(), sha256({aes}));
        value.append(aes);
        if (value.view() >= std::string_view(key.n))
            continue;
        Bn m = detail::bn_from(value.view());
        Bn c = detail::bn_new();
        QV_ASSERT(BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get()) == 1);
        // The fixed width matters when c is small: decrypt_raw refuses input that is not exactly
        // 256 bytes.
        return detail::bn_bytes(c.get(), kRsaBytes);
    }
    return rsa_error("no temp_key gave a value below the modulus");
}

Result<Secret> rsa_pad_decrypt(const RsaPrivateKey& key, std::string_view encrypted)
{
    QV_TRY(Secret value, key.decrypt_raw(encrypted));
    const std::string_view aes = value.sub(32, kRsaBytes - 32);
    Secret temp_key(value.sub(0, 32));
    // XOR with the same hash a second time restores temp_key, which is needed before the AES layer
    // can be opened.
    xor_into(temp_key.data(), sha256({aes}));
    Secret with_hash(aes_ige_decrypt(temp_key.view(), std::string(32, '\0'), aes));
    const std::string_view reversed = with_hash.sub(0, kPaddedData);
    Secret padded(std::string(reversed.rbegin(), reversed.rend()));
    const std::string expected = sha256({temp_key.view(), padded.view()});
    // The comparison takes the same time wherever the first difference lies.
    if (!crypto::constant_time_equal(with_hash.sub(kPaddedData, 32), expected))
        return rsa_error("the hash inside the encrypted data does not match");
    // The random tail is still attached: 100 bytes of inner data come back followed by 92 bytes of
    // padding, and the caller has to find where the data ends.
    return padded;
}

} // namespace qv::mtproto::net
