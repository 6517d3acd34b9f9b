/*
 * Wraps OpenSSL's big-number calls so that results come back as owning values and a failed call
 * trips an assertion instead of returning a code. Numbers are allocated through bn_new, which asks
 * for OpenSSL's secure heap, and cross to and from strings as unsigned big-endian bytes.
 */
#include "mtproto/net/detail/bignum.h"

#include "base/assert.h"

namespace qv::mtproto::net::detail {

namespace {

const unsigned char* u8(const char* p)
{
    return reinterpret_cast<const unsigned char*>(p);
}

} // namespace

Bn bn_new()
{
    Bn n(BN_secure_new());
    QV_ASSERT(n != nullptr);
    return n;
}

BnCtx bn_ctx()
{
    BnCtx c(BN_CTX_secure_new());
    QV_ASSERT(c != nullptr);
    return c;
}

Bn bn_from(std::string_view big_endian)
{
    Bn n = bn_new();
    QV_ASSERT(BN_bin2bn(u8(big_endian.data()), static_cast<int>(big_endian.size()), n.get()) != nullptr);
    return n;
}

Bn bn_word(unsigned long value)
{
    Bn n = bn_new();
    QV_ASSERT(BN_set_word(n.get(), value) == 1);
    return n;
}

std::string bn_bytes(const BIGNUM* n, std::size_t width)
{
    std::string out(width, '\0');
    // Pads with leading zeros: 0x0102 at width 4 gives 00 00 01 02. A number too large for the
    // width yields -1 and trips the assertion.
    QV_ASSERT(BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width)) ==
              static_cast<int>(width));
    return out;
}

std::string bn_bytes(const BIGNUM* n)
{
    // No leading zeros are kept, and zero gives an empty string.
    return bn_bytes(n, static_cast<std::size_t>(BN_num_bytes(n)));
}

Bn bn_mod_exp(const BIGNUM* base, const BIGNUM* exp, const BIGNUM* m, BN_CTX* ctx)
{
    Bn out = bn_new();
    // This variant hides the exponent from timing; its Montgomery arithmetic needs an odd modulus.
    QV_ASSERT(BN_mod_exp_mont_consttime(out.get(), base, exp, m, ctx, nullptr) == 1);
    return out;
}

Bn bn_mod_mul(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx)
{
    Bn out = bn_new();
    QV_ASSERT(BN_mod_mul(out.get(), a, b, m, ctx) == 1);
    return out;
}

Bn bn_mod_add(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx)
{
    Bn out = bn_new();
    QV_ASSERT(BN_mod_add(out.get(), a, b, m, ctx) == 1);
    return out;
}

Bn bn_mod_sub(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx)
{
    Bn out = bn_new();
    // The result is never negative: 3 - 5 modulo 7 gives 5.
    QV_ASSERT(BN_mod_sub(out.get(), a, b, m, ctx) == 1);
    return out;
}

} // namespace qv::mtproto::net::detail
