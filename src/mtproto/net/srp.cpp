/*
 * Runs both ends of an SRP password proof: the client shows that it knows the password, and the
 * server checks this from a stored verifier. The password becomes x, and x becomes the verifier v
 * = g^x mod p. srp_server_challenge() draws b and gives B, srp_client_check() answers with A and
 * M1, and srp_server_verify() reaches the same S by another route and compares proofs. The
 * challenge, b included, must therefore be kept until its answer arrives. Numbers are hashed as
 * 256-byte big-endian strings, since a shorter encoding of the same number would change the
 * digest.
 */
#include "mtproto/net/srp.h"

#include <openssl/evp.h>

#include "base/crypto/digest.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/detail/bignum.h"
#include "mtproto/net/dh.h"

namespace qv::mtproto::net {

namespace {

using detail::Bn;

constexpr std::size_t kWidth = 256;
constexpr int kIterations = 100000;

Error srp_error(std::string text)
{
    return Error(ErrorCode::crypto, "SRP: " + std::move(text));
}

std::string salted(std::string_view data, std::string_view salt)
{
    return sha256({salt, data, salt});
}

// Brings a big-endian number to 256 bytes without changing its value: 255 bytes gain a zero in
// front, 257 bytes with a leading zero lose it. A number that really needs more than 256 bytes
// comes back longer.
std::string padded(std::string_view big_endian)
{
    while (big_endian.size() > kWidth && big_endian.front() == '\0')
        big_endian.remove_prefix(1);
    if (big_endian.size() >= kWidth)
        return std::string(big_endian);
    return std::string(kWidth - big_endian.size(), '\0') + std::string(big_endian);
}

std::string g_bytes(int g)
{
    Bn n = detail::bn_word(static_cast<unsigned long>(g));
    return detail::bn_bytes(n.get(), kWidth);
}

// k = H(p || g)
Bn multiplier(const SrpParams& params)
{
    return detail::bn_from(sha256({padded(params.p), g_bytes(params.g)}));
}

bool in_range(const BIGNUM* v, const BIGNUM* p)
{
    return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, p) < 0;
}

// M1 = H((H(p) xor H(g)) || H(salt1) || H(salt2) || A || B || K). A and B are hashed as given, so
// both ends have to pass their 256-byte forms.
std::string proof(const SrpParams& params, std::string_view A, std::string_view B, std::string_view K)
{
    std::string hp = sha256({padded(params.p)});
    xor_into(hp.data(), sha256({g_bytes(params.g)}));
    return sha256({hp, sha256({params.salt1}), sha256({params.salt2}), A, B, K});
}

Result<SrpCheck>
client_check(const Secret& x, const SrpParams& params, std::string_view B, const Secret& a, bool& unusable_a);

} // namespace

Secret srp_password_hash(std::string_view password, const SrpParams& params)
{
    Secret ph1(salted(salted(password, params.salt1), params.salt2));
    Secret stretched(64);
    const int ok = PKCS5_PBKDF2_HMAC(ph1.data(),
                                     static_cast<int>(ph1.size()),
                                     reinterpret_cast<const unsigned char*>(params.salt1.data()),
                                     static_cast<int>(params.salt1.size()),
                                     kIterations,
                                     EVP_sha512(),
                                     64,
                                     reinterpret_cast<unsigned char*>(stretched.data()));
    QV_ASSERT(ok == 1);
    return Secret(salted(stretched.view(), params.salt2));
}

Result<std::string> srp_verifier(std::string_view password, const SrpParams& params)
{
    QV_TRY_VOID(check_dh_prime(params.p, params.g));
    const Secret x = srp_password_hash(password, params);
    detail::BnCtx ctx = detail::bn_ctx();
    Bn p = detail::bn_from(params.p);
    Bn g = detail::bn_word(static_cast<unsigned long>(params.g));
    Bn xn = detail::bn_from(x.view());
    return detail::bn_bytes(detail::bn_mod_exp(g.get(), xn.get(), p.get(), ctx.get()).get(), kWidth);
}

Result<SrpCheck> srp_client_check(std::string_view password, const SrpParams& params, std::string_view B)
{
    QV_TRY_VOID(check_dh_prime(params.p, params.g));
    const Secret x = srp_password_hash(password, params);
    // x is derived once, outside the loop, and only a changes between tries. A success, or an
    // error that another a cannot mend, such as a B out of range, is returned at once.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const Secret a(random_bytes(kWidth));
        bool unusable_a = false;
        auto check = client_check(x, params, B, a, unusable_a);
        if (!unusable_a)
            return check;
    }
    return srp_error("no usable random a");
}

Result<SrpCheck>
srp_client_check(const Secret& x, const SrpParams& params, std::string_view B, const Secret& a)
{
    bool unusable_a = false;
    return client_check(x, params, B, a, unusable_a);
}

namespace {

// `unusable_a` tells a failure of this draw of a (another draw may pass) from a bad server value.
Result<SrpCheck>
client_check(const Secret& x, const SrpParams& params, std::string_view B, const Secret& a, bool& unusable_a)
{
    QV_TRY_VOID(check_dh_prime(params.p, params.g));
    detail::BnCtx ctx = detail::bn_ctx();
    Bn p = detail::bn_from(params.p);
    Bn g = detail::bn_word(static_cast<unsigned long>(params.g));
    Bn b_pub = detail::bn_from(B);
    if (!in_range(b_pub.get(), p.get()))
        return srp_error("the server's B is out of range");
    const std::string B_bytes = padded(B);

    Bn an = detail::bn_from(a.view());
    Bn A = detail::bn_mod_exp(g.get(), an.get(), p.get(), ctx.get());
    const std::string A_bytes = detail::bn_bytes(A.get(), kWidth);
    Bn u = detail::bn_from(sha256({A_bytes, B_bytes}));
    // With u = 0 the exponent a + u*x below would lose x altogether.
    if (!check_dh_value(A_bytes, params.p).ok() || BN_is_zero(u.get())) {
        unusable_a = true;
        return srp_error("a gives an unusable A");
    }

    Bn xn = detail::bn_from(x.view());
    Bn v = detail::bn_mod_exp(g.get(), xn.get(), p.get(), ctx.get());
    Bn k = multiplier(params);
    Bn kv = detail::bn_mod_mul(k.get(), v.get(), p.get(), ctx.get());
    // Takes k*v out of B to leave g^b. In toy numbers, p = 23, g = 5 and x = 3 give v = 10; with k
    // = 2 and b = 3 the server sends B = 20 + 10 = 7 mod 23, and 7 - 20 wraps to 10, which is 5^3
    // mod 23.
    Bn t = detail::bn_mod_sub(b_pub.get(), kv.get(), p.get(), ctx.get());
    if (!check_dh_value(detail::bn_bytes(t.get(), kWidth), params.p).ok())
        return srp_error("the server's B gives an unsafe g^b");

    Bn ux = detail::bn_new();
    Bn exponent = detail::bn_new();
    // The exponent stays a full integer: powers of g repeat modulo p - 1, so reducing it modulo p
    // would give another S. In the toy numbers, a = 2 and u = 3 give exponent 11 and S = 10^11 mod
    // 23 = 22.
    QV_ASSERT(BN_mul(ux.get(), u.get(), xn.get(), ctx.get()) == 1);
    QV_ASSERT(BN_add(exponent.get(), an.get(), ux.get()) == 1);
    Bn S = detail::bn_mod_exp(t.get(), exponent.get(), p.get(), ctx.get());
    const Secret K(sha256({detail::bn_bytes(S.get(), kWidth)}));
    return SrpCheck{A_bytes, proof(params, A_bytes, B_bytes, K.view())};
}

} // namespace

Result<SrpServerChallenge> srp_server_challenge(std::string_view verifier, const SrpParams& params)
{
    QV_TRY_VOID(check_dh_prime(params.p, params.g));
    detail::BnCtx ctx = detail::bn_ctx();
    Bn p = detail::bn_from(params.p);
    Bn g = detail::bn_word(static_cast<unsigned long>(params.g));
    Bn v = detail::bn_from(verifier);
    Bn k = multiplier(params);
    Bn kv = detail::bn_mod_mul(k.get(), v.get(), p.get(), ctx.get());
    // kv does not depend on b, so only g^b is redone per draw. The test is on g^b rather than B
    // because g^b is what the client recovers and tests in its turn.
    for (;;) {
        SrpServerChallenge c{Secret(random_bytes(kWidth)), {}};
        Bn b = detail::bn_from(c.b.view());
        Bn gb = detail::bn_mod_exp(g.get(), b.get(), p.get(), ctx.get());
        if (!check_dh_value(detail::bn_bytes(gb.get(), kWidth), params.p).ok())
            continue;
        Bn B = detail::bn_mod_add(kv.get(), gb.get(), p.get(), ctx.get());
        c.B = detail::bn_bytes(B.get(), kWidth);
        return c;
    }
}

bool srp_server_verify(const SrpServerChallenge& challenge,
                       std::string_view verifier,
                       const SrpParams& params,
                       std::string_view A,
                       std::string_view M1)
{
    // 32 is the size of the SHA-256 digest that proof() returns. An A shorter than 256 bytes is
    // accepted and padded, as the client hashed it at full width.
    if (A.size() > kWidth || M1.size() != 32)
        return false;
    const std::string A_bytes = padded(A);
    if (!check_dh_value(A_bytes, params.p).ok())
        return false;
    detail::BnCtx ctx = detail::bn_ctx();
    Bn p = detail::bn_from(params.p);
    Bn an = detail::bn_from(A_bytes);
    Bn v = detail::bn_from(verifier);
    Bn u = detail::bn_from(sha256({A_bytes, challenge.B}));
    Bn vu = detail::bn_mod_exp(v.get(), u.get(), p.get(), ctx.get());
    // A * v^u equals g^(a + u*x), so raising it to b gives the client's S without knowing x. In
    // the toy numbers, A = 2 and v^u = 10^3 = 11 mod 23 give base 22, and 22^3 mod 23 is 22 again.
    Bn base = detail::bn_mod_mul(an.get(), vu.get(), p.get(), ctx.get());
    Bn b = detail::bn_from(challenge.b.view());
    Bn S = detail::bn_mod_exp(base.get(), b.get(), p.get(), ctx.get());
    const Secret K(sha256({detail::bn_bytes(S.get(), kWidth)}));
    return crypto::constant_time_equal(proof(params, A_bytes, challenge.B, K.view()), M1);
}

} // namespace qv::mtproto::net
