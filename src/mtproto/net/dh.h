#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "mtproto/net/secret.h"

namespace qv::mtproto::net {

/// The 2048-bit safe prime Telegram's servers send as dh_prime (and as the SRP modulus), big-endian.
[[nodiscard]] const std::string& known_dh_prime();

/// `prime` is the known prime or another 2048-bit safe prime, and `g` (2..7) generates its subgroup of
/// order (p-1)/2 (the residue condition on p for each g).
[[nodiscard]] Result<void> check_dh_prime(std::string_view prime, int g);
/// 1 < value < p - 1, and value within [2^(2048-64), p - 2^(2048-64)].
[[nodiscard]] Result<void> check_dh_value(std::string_view value, std::string_view prime);

/// One side of a Diffie-Hellman exchange: a random 2048-bit exponent and g^exponent mod p (256 bytes),
/// drawn again until the public value passes check_dh_value.
struct DhKeyPair
{
    Secret exponent;
    std::string public_value;
};

[[nodiscard]] DhKeyPair make_dh_key_pair(int g, std::string_view prime);
/// their_public^exponent mod p as 256 bytes, after checking their value.
[[nodiscard]] Result<Secret>
dh_shared_key(std::string_view their_public, const Secret& exponent, std::string_view prime);

/// Splits the 64-bit pq of resPQ into its two prime factors p < q (Pollard's rho with Brent's cycle
/// finding). Error when pq has no such split.
[[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> factorize_pq(std::uint64_t pq);

/// The server's challenge: two random 31-bit primes p < q and their product.
struct PqChallenge
{
    std::uint64_t pq = 0, p = 0, q = 0;
};

[[nodiscard]] PqChallenge make_pq_challenge();

/// A number as big-endian bytes without leading zeros (how pq, p and q travel), and back (at most 8 bytes).
[[nodiscard]] std::string big_endian(std::uint64_t value);
[[nodiscard]] Result<std::uint64_t> from_big_endian(std::string_view bytes);

} // namespace qv::mtproto::net
