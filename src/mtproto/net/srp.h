#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "mtproto/net/secret.h"

namespace qv::mtproto::net {

/// The two-step password algorithm passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow:
/// its salts, generator and 2048-bit modulus (big-endian).
struct SrpParams
{
    std::string salt1;
    std::string salt2;
    int g = 0;
    std::string p;
};

/// x = PH2(password): SH(PBKDF2-HMAC-SHA-512(SH(SH(password, salt1), salt2), salt1, 100000), salt2),
/// where SH(d, s) = SHA-256(s || d || s). 32 bytes.
[[nodiscard]] Secret srp_password_hash(std::string_view password, const SrpParams& params);
/// v = g^x mod p (256 bytes): what the server keeps instead of the password.
[[nodiscard]] Result<std::string> srp_verifier(std::string_view password, const SrpParams& params);

/// The client's proof for inputCheckPasswordSRP: A = g^a and M1, both for the server's B.
struct SrpCheck
{
    std::string A;
    std::string M1;
};

/// Checks p, g and B first; draws a until A and u are usable.
[[nodiscard]] Result<SrpCheck>
srp_client_check(std::string_view password, const SrpParams& params, std::string_view B);
/// The same with a given secret a (256 bytes) and x: fixed vectors, and callers that keep x.
[[nodiscard]] Result<SrpCheck>
srp_client_check(const Secret& x, const SrpParams& params, std::string_view B, const Secret& a);

/// The server's half: a fresh b and B = (k*v + g^b) mod p for a stored verifier.
struct SrpServerChallenge
{
    Secret b;
    std::string B;
};

[[nodiscard]] Result<SrpServerChallenge> srp_server_challenge(std::string_view verifier,
                                                              const SrpParams& params);
/// Whether M1 proves the password for this challenge: S = (A * v^u)^b mod p, compared in constant time.
[[nodiscard]] bool srp_server_verify(const SrpServerChallenge& challenge,
                                     std::string_view verifier,
                                     const SrpParams& params,
                                     std::string_view A,
                                     std::string_view M1);

} // namespace qv::mtproto::net
