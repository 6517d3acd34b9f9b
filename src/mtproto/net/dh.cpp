/*
 * Does the arithmetic of the key exchange: Diffie-Hellman over a 2048-bit safe prime with OpenSSL
 * numbers, and making and splitting the small pq challenge in plain 64-bit integers. A prime and
 * generator received from the other side go through check_dh_prime first; the functions that use
 * them later take them as given. Public values, own or received, are held to one window by
 * check_dh_value, which make_dh_key_pair and dh_shared_key call themselves. On the pq side,
 * is_prime backs both the drawing of primes and the check of the factors found.
 */
#include "mtproto/net/dh.h"

#include <numeric>

#include "base/crypto/digest.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/detail/bignum.h"

namespace qv::mtproto::net {

namespace {

using detail::Bn;

constexpr std::size_t kDhBytes = 256;
constexpr int kDhBits = 2048;

constexpr std::string_view kKnownPrimeHex =
    "c71caeb9c6b1c9048e6c522f70f13f73980d40238e3e21c14934d037563d930f48198a0aa7c14058229493d22530f4db"
    "fa336f6e0ac925139543aed44cce7c3720fd51f69458705ac68cd4fe6b6b13abdc9746512969328454f18faf8c595f64"
    "2477fe96bb2a941d5bcd1d4ac8cc49880708fa9b378e3c4f3a9060bee67cf9a4a4a695811051907e162753b56b0f6b41"
    "0dba74d8a84b2a14b3144e0ef1284754fd17ed950d5965b4b9dd46582db1178d169c6bc465b0d6ff9ca3928fef5b9ae4"
    "e418fc15e83ebea0f87fa9ff5eed70050ded2849f47bf959d956850ce929851f0d8115f635b105ee2e4e15d04b2454bf"
    "6f4fadf034b10403119cd8e3b92fcc5b";

Error dh_error(std::string text)
{
    return Error(ErrorCode::crypto, "DH: " + std::move(text));
}

// Decides whether g is a square modulo p by quadratic reciprocity, which needs just a small
// remainder of p and no exponentiation. For a safe prime the squares form the subgroup of order
// (p-1)/2. With p = 23 and g = 2: 23 mod 8 is 7, and indeed 5 * 5 = 25 = 2 mod 23.
bool residue_ok(const BIGNUM* p, int g)
{
    const auto mod = [p](unsigned long m) {
        return BN_mod_word(p, m);
    };
    switch (g) {
    case 2:
        return mod(8) == 7;
    case 3:
        // Enough only because a large safe prime is 3 mod 4; the full condition is p mod 12 == 11.
        return mod(3) == 2;
    case 4:
        // 4 is 2 squared, so it is a square modulo any p.
        return true;
    case 5: {
        const auto r = mod(5);
        return r == 1 || r == 4;
    }
    case 6: {
        // 6 is a square when 2 and 3 both are (23 mod 24) or both are not (19 mod 24).
        const auto r = mod(24);
        return r == 19 || r == 23;
    }
    case 7: {
        const auto r = mod(7);
        return r == 3 || r == 5 || r == 6;
    }
    default:
        return false;
    }
}

__extension__ using Wide = unsigned __int128;

// The product needs up to 128 bits; the remainder is below m and fits 64 again. m must not be 0.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m)
{
    return static_cast<std::uint64_t>(static_cast<Wide>(a) * b % m);
}

// Square-and-multiply from the lowest bit: exp = 5 (binary 101) multiplies in base^1 and base^4.
std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exp, std::uint64_t m)
{
    std::uint64_t result = 1 % m;
    base %= m;
    while (exp > 0) {
        if (exp & 1)
            result = mul_mod(result, base, m);
        base = mul_mod(base, base, m);
        exp >>= 1;
    }
    return result;
}

// Deterministic Miller-Rabin for 64-bit numbers.
bool is_prime(std::uint64_t n)
{
    if (n < 2)
        return false;
    // Settles small and even n here, so that below n is odd and larger than each base a.
    for (std::uint64_t p : {2ULL, 3ULL, 5ULL, 7ULL, 11ULL, 13ULL, 17ULL, 19ULL, 23ULL, 29ULL, 31ULL, 37ULL}) {
        if (n % p == 0)
            return n == p;
    }
    // Writes n - 1 as d * 2^r with d odd: for n = 41, 40 = 5 * 2^3.
    std::uint64_t d = n - 1;
    int r = 0;
    while ((d & 1) == 0) {
        d >>= 1;
        ++r;
    }
    // These twelve bases are known to leave no composite undetected below 2^64.
    for (std::uint64_t a : {2ULL, 3ULL, 5ULL, 7ULL, 11ULL, 13ULL, 17ULL, 19ULL, 23ULL, 29ULL, 31ULL, 37ULL}) {
        std::uint64_t x = pow_mod(a, d, n);
        if (x == 1 || x == n - 1)
            continue;
        bool composite = true;
        // A prime must reach n - 1 within r - 1 squarings; with r = 1 there are none and the base
        // already proves n composite.
        for (int i = 1; i < r && composite; ++i) {
            x = mul_mod(x, x, n);
            composite = x != n - 1;
        }
        if (composite)
            return false;
    }
    return true;
}

// One factor of an odd composite n, or n itself when this seed found none.
std::uint64_t rho_brent(std::uint64_t n, std::uint64_t seed, std::uint64_t c)
{
    std::uint64_t y = seed % n, g = 1, r = 1, q = 1, x = 0, ys = 0;
    constexpr std::uint64_t m = 128;
    const auto f = [&](std::uint64_t v) {
        return (mul_mod(v, v, n) + c) % n;
    };
    // x stays at the start of a round while y walks on. Differences are multiplied into q so that
    // one gcd serves up to 128 steps: a round of r = 256 takes two batches. ys marks where the
    // current batch began.
    do {
        x = y;
        for (std::uint64_t i = 0; i < r; ++i)
            y = f(y);
        std::uint64_t k = 0;
        do {
            ys = y;
            for (std::uint64_t i = 0; i < std::min(m, r - k); ++i) {
                y = f(y);
                q = mul_mod(q, x > y ? x - y : y - x, n);
            }
            g = std::gcd(q, n);
            k += m;
        } while (k < r && g == 1);
        r *= 2;
    } while (g == 1 && r < (1ULL << 40));
    // The batch caught all factors at once, so it is replayed from ys with a gcd at each step. If
    // they still coincide, n is returned and the caller tries another c.
    if (g == n) {
        do {
            ys = f(ys);
            g = std::gcd(x > ys ? x - ys : ys - x, n);
        } while (g == 1);
    }
    return g;
}

std::uint64_t random_prime_31()
{
    for (;;) {
        // Bit 30 fixes the length at 31 bits and bit 0 makes the number odd.
        const std::uint64_t candidate = (1ULL << 30) | random_below(1ULL << 30) | 1;
        if (is_prime(candidate))
            return candidate;
    }
}

} // namespace

const std::string& known_dh_prime()
{
    static const std::string prime = crypto::from_hex(kKnownPrimeHex).value();
    return prime;
}

Result<void> check_dh_prime(std::string_view prime, int g)
{
    if (g < 2 || g > 7)
        return dh_error("g is not within 2..7");
    Bn p = detail::bn_from(prime);
    if (BN_num_bits(p.get()) != kDhBits)
        return dh_error("dh_prime is not a 2048-bit number");
    // Tested for the known prime too, since g may still be wrong for it.
    if (!residue_ok(p.get(), g))
        return dh_error("g does not generate the subgroup of dh_prime");
    if (prime == known_dh_prime())
        return ok_result();
    // Any other prime must be proven safe: p and (p-1)/2 both prime.
    detail::BnCtx ctx = detail::bn_ctx();
    // Filled by the shift in the middle of the condition below. p has been found prime, hence odd,
    // by then, so dropping its lowest bit gives exactly (p-1)/2.
    Bn half = detail::bn_new();
    if (BN_check_prime(p.get(), ctx.get(), nullptr) != 1 || BN_rshift1(half.get(), p.get()) != 1 ||
        BN_check_prime(half.get(), ctx.get(), nullptr) != 1)
        return dh_error("dh_prime is not a safe prime");
    return ok_result();
}

Result<void> check_dh_value(std::string_view value, std::string_view prime)
{
    Bn v = detail::bn_from(value);
    Bn p = detail::bn_from(prime);
    Bn low = detail::bn_new();
    QV_ASSERT(BN_lshift(low.get(), BN_value_one(), kDhBits - 64) == 1);
    Bn high = detail::bn_new();
    // For a p below 2^1985 the upper bound falls under the lower one, or even below zero, and
    // every value is refused.
    QV_ASSERT(BN_sub(high.get(), p.get(), low.get()) == 1);
    // The window [2^1984, p - 2^1984] lies inside (1, p - 1), so one test covers both conditions.
    if (BN_cmp(v.get(), low.get()) < 0 || BN_cmp(v.get(), high.get()) > 0)
        return dh_error("a public value is outside the safe range");
    return ok_result();
}

// The prime must have passed check_dh_prime: one that leaves the window empty would keep the loop
// from ending.
DhKeyPair make_dh_key_pair(int g, std::string_view prime)
{
    detail::BnCtx ctx = detail::bn_ctx();
    Bn p = detail::bn_from(prime);
    Bn base = detail::bn_word(static_cast<unsigned long>(g));
    for (;;) {
        DhKeyPair pair{Secret(random_bytes(kDhBytes)), {}};
        Bn exp = detail::bn_from(pair.exponent.view());
        Bn pub = detail::bn_mod_exp(base.get(), exp.get(), p.get(), ctx.get());
        pair.public_value = detail::bn_bytes(pub.get(), kDhBytes);
        if (check_dh_value(pair.public_value, prime).ok())
            return pair;
    }
}

Result<Secret> dh_shared_key(std::string_view their_public, const Secret& exponent, std::string_view prime)
{
    // Comes before the exponent is used: values such as 0, 1 or p - 1 would force a shared key
    // that anyone can predict.
    QV_TRY_VOID(check_dh_value(their_public, prime));
    detail::BnCtx ctx = detail::bn_ctx();
    Bn p = detail::bn_from(prime);
    Bn pub = detail::bn_from(their_public);
    Bn exp = detail::bn_from(exponent.view());
    Bn shared = detail::bn_mod_exp(pub.get(), exp.get(), p.get(), ctx.get());
    return Secret(detail::bn_bytes(shared.get(), kDhBytes));
}

Result<std::pair<std::uint64_t, std::uint64_t>> factorize_pq(std::uint64_t pq)
{
    // A prime has to be turned away here, as the search below could never split it.
    if (pq < 4 || is_prime(pq))
        return dh_error("pq is not a product of two primes");
    std::uint64_t p = 0;
    if (pq % 2 == 0) {
        p = 2;
    } else {
        // Each c brings another sequence and start. For pq = 21, c = 1 starts at 3 and walks 3,
        // 10, 17; the difference 17 - 3 = 14 shares 7 with 21, giving 3 and 7.
        for (std::uint64_t c = 1; c < 64 && (p == 0 || p == pq); ++c)
            p = rho_brent(pq, 2 + c, c);
    }
    if (p == 0 || p == pq)
        return dh_error("pq could not be factorised");
    std::uint64_t q = pq / p;
    if (p > q)
        std::swap(p, q);
    // The search may return a composite factor, so a product of three primes such as 3 * 5 * 7
    // ends here.
    if (!is_prime(p) || !is_prime(q))
        return dh_error("pq is not a product of two primes");
    return std::pair{p, q};
}

PqChallenge make_pq_challenge()
{
    std::uint64_t p = random_prime_31();
    std::uint64_t q = random_prime_31();
    while (q == p)
        q = random_prime_31();
    if (p > q)
        std::swap(p, q);
    // Both primes are below 2^31, so the product stays below 2^62.
    return {p * q, p, q};
}

std::string big_endian(std::uint64_t value)
{
    std::string out;
    // Zero bytes are dropped only until the first non-zero one: 256 becomes 01 00, and 0 becomes
    // an empty string, which from_big_endian reads back as 0.
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = static_cast<char>((value >> shift) & 0xff);
        if (!out.empty() || byte != 0)
            out.push_back(byte);
    }
    return out;
}

Result<std::uint64_t> from_big_endian(std::string_view bytes)
{
    if (bytes.size() > 8)
        return Error(ErrorCode::invalid_argument, "the number is longer than 8 bytes");
    std::uint64_t v = 0;
    // Without the cast a byte of 0x80 or more could be sign-extended and overwrite the higher
    // bytes.
    for (const char c : bytes)
        v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

} // namespace qv::mtproto::net
