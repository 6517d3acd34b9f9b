#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bn.h>

namespace qv::mtproto::net::detail {

struct BnFree
{
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};

struct BnCtxFree
{
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

/// Big numbers are cleared when freed: many of them are secret exponents or shared keys.
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

[[nodiscard]] Bn bn_new();
[[nodiscard]] BnCtx bn_ctx();
/// The unsigned big-endian number.
[[nodiscard]] Bn bn_from(std::string_view big_endian);
[[nodiscard]] Bn bn_word(unsigned long value);
/// Big-endian bytes left-padded to `width`; the number must fit.
[[nodiscard]] std::string bn_bytes(const BIGNUM* n, std::size_t width);
/// Big-endian bytes without leading zeros.
[[nodiscard]] std::string bn_bytes(const BIGNUM* n);
/// base^exp mod m, in time independent of a secret exponent.
[[nodiscard]] Bn bn_mod_exp(const BIGNUM* base, const BIGNUM* exp, const BIGNUM* m, BN_CTX* ctx);
/// (a * b) mod m, (a + b) mod m, (a - b) mod m, all in [0, m).
[[nodiscard]] Bn bn_mod_mul(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx);
[[nodiscard]] Bn bn_mod_add(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx);
[[nodiscard]] Bn bn_mod_sub(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx);

} // namespace qv::mtproto::net::detail
