/*
 * Compares hash, HMAC and key derivation output with published vectors, using hex text so that
 * binary results can be read in a failure. It also covers hex parsing, comparison of secrets and
 * random bytes.
 */
#include <gtest/gtest.h>

#include "base/crypto/digest.h"

namespace qv::crypto {
namespace {

TEST(Digest, PublishedVectors)
{
    EXPECT_EQ(to_hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(blake2b_512("abc")),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    // RFC 4231 test case 2.
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 7914 section 11, first PBKDF2-HMAC-SHA256 vector.
    auto key = pbkdf2_hmac_sha256("passwd", "salt", 1, 64);
    ASSERT_TRUE(key.ok());
    // The 64 bytes asked for take two SHA-256 outputs of 32 bytes, so this also checks the block
    // counter and the joining of blocks.
    EXPECT_EQ(to_hex(key.value()),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // PBKDF2 needs at least one iteration, so a count of zero is an error.
    EXPECT_FALSE(pbkdf2_hmac_sha256("p", "s", 0, 32).ok());
}

TEST(Digest, HexAndConstantTimeCompare)
{
    // Parsing accepts both letter cases, while to_hex writes lower case.
    auto bytes = from_hex("00ffAb");
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(to_hex(bytes.value()), "00ffab");
    // Three digits cannot form whole bytes.
    EXPECT_FALSE(from_hex("abc").ok());
    EXPECT_FALSE(from_hex("zz").ok());

    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    // Different lengths compare unequal even when one text is a prefix of the other.
    EXPECT_FALSE(constant_time_equal("abc", "ab"));

    auto a = random_bytes(32);
    auto b = random_bytes(32);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().size(), 32U);
    // Two independent 32-byte draws coincide with a chance of 1 in 2^256, so equality means the
    // source repeats itself.
    EXPECT_NE(a.value(), b.value());
}

} // namespace
} // namespace qv::crypto
