// The crypto of the engine: AES-256-IGE, message encryption and every receive check, RSA_PAD, DH checks, pq
// factorisation and SRP. Agreement with the reference clients on fixed vectors is in tests/integration.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "base/crypto/digest.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/dh.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/net/rsa.h"
#include "mtproto/net/srp.h"

namespace qv::mtproto::net {
namespace {

// A fresh random 256-byte key on each call, so nothing in these tests can depend on a particular
// key.
AuthKey test_key()
{
    return AuthKey::from_bytes(Secret(random_bytes(256))).value();
}

const RsaPrivateKey& server_key()
{
    // Made on first use and then shared, since generating a 2048-bit RSA key is slow. It is const,
    // so tests cannot affect one another through it.
    static const RsaPrivateKey key = RsaPrivateKey::generate(2048).value();
    return key;
}

TEST(MtCrypto, IgeRoundTripsInPlaceAndCarriesErrorsForward)
{
    // The IV is 32 bytes, two AES blocks, because IGE chains on both the previous ciphertext block
    // and the previous plaintext block.
    const std::string key = random_bytes(32), iv = random_bytes(32);
    // One block, three blocks and 1 MiB. All are multiples of 16, as IGE has no padding of its
    // own.
    for (const std::size_t size : {16UL, 48UL, 1UL << 20}) {
        SCOPED_TRACE(size);
        const std::string plain = random_bytes(size);
        std::string buffer = plain;
        // Input and output are the same buffer, so the cipher must keep each input block it still
        // needs for chaining before it overwrites it.
        aes_ige_encrypt(key, iv, buffer.data(), buffer.data(), buffer.size());
        EXPECT_NE(buffer, plain);
        EXPECT_EQ(buffer, aes_ige_encrypt(key, iv, plain));
        aes_ige_decrypt(key, iv, buffer.data(), buffer.data(), buffer.size());
        EXPECT_EQ(buffer, plain);
    }
    // IGE, unlike CBC, garbles every block after a changed ciphertext block, not only the next one.
    const std::string plain(64, 'x');
    // 64 bytes make four blocks. One bit is flipped in the first, and the loop below expects all
    // four to come back wrong.
    std::string cipher = aes_ige_encrypt(key, iv, plain);
    cipher[0] = static_cast<char>(cipher[0] ^ 1);
    const std::string back = aes_ige_decrypt(key, iv, cipher);
    for (int block = 0; block < 4; ++block)
        EXPECT_NE(back.substr(block * 16, 16), plain.substr(block * 16, 16)) << "block " << block;
    // The second half of the IV is the "previous plaintext" block: changing it changes the first block.
    std::string iv2 = iv;
    iv2[31] = static_cast<char>(iv2[31] ^ 1);
    EXPECT_NE(aes_ige_encrypt(key, iv2, plain).substr(0, 16), aes_ige_encrypt(key, iv, plain).substr(0, 16));
}

TEST(MtCrypto, IgeOnTheProcessorsAesInstructionsMatchesOpenSsl)
{
    // Whichever path aes_ige_* take here, they give OpenSSL's bytes, in place and not.
    for (const std::size_t size : {std::size_t{16}, std::size_t{32}, std::size_t{1040}, std::size_t{1 << 20}}) {
        SCOPED_TRACE(size);
        const std::string key = random_bytes(32), iv = random_bytes(32), plain = random_bytes(size);
        std::string fast(size, '\0'), slow(size, '\0');
        aes_ige_encrypt(key, iv, plain.data(), fast.data(), size);
        // The _evp functions are the reference. The plain ones may take another path, but the
        // bytes must agree, or peers could not read each other's messages.
        aes_ige_encrypt_evp(key, iv, plain.data(), slow.data(), size);
        EXPECT_EQ(fast, slow);
        std::string back = fast;
        aes_ige_decrypt(key, iv, back.data(), back.data(), size);
        EXPECT_EQ(back, plain);
        // The reference path is run in place too, with its own output as input.
        aes_ige_decrypt_evp(key, iv, slow.data(), slow.data(), size);
        EXPECT_EQ(slow, plain);
    }
}

TEST(MtCrypto, CtrStreamsInPiecesAsInOne)
{
    const std::string key = random_bytes(32), iv = random_bytes(16), data = random_bytes(1000);
    // Both ciphers start from the same key and IV, so any difference at the end comes from how the
    // calls were cut.
    AesCtr whole(key, iv), pieces(key, iv);
    std::string a = data, b = data;
    whole.apply(a.data(), a.size());
    // Pieces of 7 bytes do not line up with the 16-byte blocks, so the cipher must remember how
    // far into a keystream block it stopped. 1000 is 142 * 7 + 6, so the last piece is 6 bytes,
    // which is what the min is for.
    for (std::size_t off = 0; off < b.size(); off += 7)
        pieces.apply(b.data() + off, std::min<std::size_t>(7, b.size() - off));
    EXPECT_EQ(a, b);
    // CTR decrypts by applying the same keystream again. That takes a new object, because the
    // counter in whole has already moved on.
    AesCtr back(key, iv);
    back.apply(a.data(), a.size());
    EXPECT_EQ(a, data);
}

TEST(MtCrypto, MessagesRoundTripOnlyInTheirDirection)
{
    const AuthKey key = test_key();
    // Every field has a different value and the session id is negative, so swapped fields or a
    // lost sign would show. The message id holds Unix seconds in its upper 32 bits, and its low
    // bits leave it divisible by 4, as a client's ids are.
    const MessageHeader header{0x1122334455667788, -42, (std::int64_t{1700000000} << 32) | 4, 7};
    for (const std::size_t size : {0UL, 4UL, 1000UL, 1UL << 20}) {
        SCOPED_TRACE(size);
        const std::string body = random_bytes(size);
        // Sealed in place over the body with its headroom, or copied: either reads back both ways.
        std::string sealed = std::string(kMessageHeadroom, '\x77') + body;
        // The body already lies behind kMessageHeadroom bytes of filler, which sealing overwrites
        // with the packet's header fields. The filler is not zero, so a header byte left unwritten
        // would not pass for a zero.
        seal_message(key, Sender::client, header, sealed);
        for (const std::string& packet : {encrypt_message(key, Sender::client, header, body), sealed}) {
            EXPECT_EQ(packet.size(), sealed.size());
            // The first 24 bytes are the 8-byte key id and the 16-byte msg_key; the rest is
            // ciphertext and must be whole AES blocks.
            EXPECT_EQ((packet.size() - 24) % 16, 0U);
            EXPECT_EQ(packet_key_id(packet).value(), key.id());
            for (auto read : {decrypt_message(key, Sender::client, packet),
                              decrypt_message_in_place(key, Sender::client, packet)}) {
                ASSERT_TRUE(read.ok()) << read.error().message;
                EXPECT_EQ(read->header.salt, header.salt);
                EXPECT_EQ(read->header.session_id, header.session_id);
                EXPECT_EQ(read->header.msg_id, header.msg_id);
                EXPECT_EQ(read->header.seqno, header.seqno);
                EXPECT_EQ(read->body(), body);
            }
            // x = 8 derives other keys: a client's message never reads as the server's.
            EXPECT_FALSE(decrypt_message(key, Sender::server, packet).ok());
        }
    }
}

// Builds an encrypted packet from a given plaintext, so each receive check can be hit on its own.
std::string seal_plaintext(const AuthKey& key, const std::string& plaintext)
{
    // The msg_key is computed over the whole plaintext, and the AES key and IV come from it, so
    // this order is fixed. Even a malformed plaintext gets a matching msg_key, which lets the
    // packet past that check and on to the length checks. The plaintext must be a multiple of 16
    // bytes long.
    const std::string msg_key = message_key(key, plaintext, Sender::server);
    const MessageKeys keys = derive_message_keys(key, msg_key, Sender::server);
    std::string packet;
    put_le(packet, key.id());
    packet += msg_key;
    packet += aes_ige_encrypt(keys.key.view(), keys.iv.view(), plaintext);
    return packet;
}

// Builds a 32-byte header, zero but for the length field at offset 28, after salt, session id,
// message id and seqno (8 + 8 + 8 + 4). Random bytes fill up to total and serve as body and
// padding. The length may lie about them, which is the point; total must be at least 32, or the
// subtraction wraps.
std::string plaintext_of(std::int32_t length, std::size_t total)
{
    std::string p(32, '\0');
    // Copied in the host's byte order, which is the wire's order on a little-endian machine.
    std::memcpy(p.data() + 28, &length, 4);
    p += random_bytes(total - 32);
    return p;
}

TEST(MtCrypto, EveryReceiveCheckRefusesItsPacket)
{
    const AuthKey key = test_key();
    const std::string good = encrypt_message(key, Sender::server, {1, 2, 3, 4}, random_bytes(64));
    ASSERT_TRUE(decrypt_message(key, Sender::server, good).ok());
    // Works on a copy, so good stays intact for the other cases. Offset 0 falls in the key id,
    // offset 10 in the msg_key, and the last byte in the ciphertext.
    auto flipped = [&](std::size_t at) {
        std::string p = good;
        p[at] = static_cast<char>(p[at] ^ 0x40);
        return p;
    };

    struct Case
    {
        const char* name;
        std::string packet;
        const char* error;
    };

    // A total of 96 leaves 64 bytes after the header, so a length of 56 leaves 8 bytes of padding,
    // under the minimum of 12. For too much padding the total is 32 + 4 + 1036 = 1072, which is 67
    // whole blocks; a packet that was not whole blocks would be refused earlier, for another
    // reason.
    const Case cases[] = {
        {"other key id", flipped(0), "unknown auth key id"},
        {"changed msg_key", flipped(10), "msg_key"},
        {"changed ciphertext", flipped(good.size() - 1), "msg_key"},
        {"not whole blocks", good.substr(0, good.size() - 4), "multiple of 16"},
        {"too short", good.substr(0, 40), "too short"},
        {"length past the end", seal_plaintext(key, plaintext_of(4096, 96)), "length does not fit"},
        {"length not of words", seal_plaintext(key, plaintext_of(6, 96)), "length does not fit"},
        {"negative length", seal_plaintext(key, plaintext_of(-4, 96)), "length does not fit"},
        {"padding under 12", seal_plaintext(key, plaintext_of(56, 96)), "length does not fit"},
        {"padding over 1024", seal_plaintext(key, plaintext_of(4, 32 + 4 + 1036)), "1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both readers must refuse with the same reason, so a caller may switch between them.
        for (auto read : {decrypt_message(key, Sender::server, c.packet),
                          decrypt_message_in_place(key, Sender::server, c.packet)}) {
            ASSERT_FALSE(read.ok());
            EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
        }
    }
    // The boundaries themselves pass: 12 and 1024 padding bytes.
    EXPECT_TRUE(decrypt_message(key, Sender::server, seal_plaintext(key, plaintext_of(52, 96))).ok());
    // 32 + 16 + 1024 is again 1072 bytes, this time with exactly the most padding allowed.
    EXPECT_TRUE(
        decrypt_message(key, Sender::server, seal_plaintext(key, plaintext_of(16, 32 + 16 + 1024))).ok());
    // Transport padding after the last block is ignored only when the framing may add it.
    EXPECT_FALSE(decrypt_message(key, Sender::server, good + "pad", false).ok());
    // The three extra bytes are less than a block, so the reader can tell them from ciphertext.
    EXPECT_TRUE(decrypt_message(key, Sender::server, good + "pad", true).ok());
    EXPECT_FALSE(decrypt_message_in_place(key, Sender::server, good + "pad", false).ok());
    EXPECT_TRUE(decrypt_message_in_place(key, Sender::server, good + "pad", true).ok());
}

TEST(MtCrypto, PlainMessagesAndTransportErrors)
{
    const std::string m = plain_message(0x0123456789ab0000, "body");
    auto read = parse_plain_message(m);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->msg_id, 0x0123456789ab0000);
    EXPECT_EQ(read->body, "body");
    // Bytes past the stated length are refused unless the flag says the transport may pad.
    EXPECT_FALSE(parse_plain_message(m + "xx").ok());
    EXPECT_TRUE(parse_plain_message(m + "xx", true).ok());
    // One byte short of the length the message states.
    EXPECT_FALSE(parse_plain_message(m.substr(0, m.size() - 1)).ok());
    // An unencrypted message is marked by a key id of zero in its first 8 bytes; any other value
    // there means it is not a plain one.
    std::string keyed = m;
    keyed[0] = 1;
    EXPECT_FALSE(parse_plain_message(keyed).ok());

    std::string e404;
    // A transport error is a bare negative number in four little-endian bytes. Four zero bytes are
    // therefore no error, and neither is a full plain message, although it also starts with zeros.
    put_le(e404, std::int32_t{-404});
    EXPECT_EQ(transport_error_code(e404), -404);
    EXPECT_EQ(transport_error_code(e404 + "pad"), -404); // padded intermediate
    EXPECT_EQ(transport_error_code(std::string(4, '\0')), std::nullopt);
    EXPECT_EQ(transport_error_code(m), std::nullopt);
}

TEST(MtCrypto, RsaPadRoundTripsAndRefusesTampering)
{
    const RsaPrivateKey& key = server_key();
    // 144 bytes is the longest input accepted; the last check of this test shows 145 refused.
    const std::string data = random_bytes(144);
    const std::string encrypted = rsa_pad_encrypt(key.public_key(), data).value();
    ASSERT_EQ(encrypted.size(), 256U);
    const Secret padded = rsa_pad_decrypt(key, encrypted).value();
    // The data comes back with its padding, 192 bytes in all, so a caller must cut out its own
    // part.
    ASSERT_EQ(padded.size(), 192U);
    EXPECT_EQ(padded.sub(0, 144), data);
    // Random temp keys: the same data never encrypts twice to the same bytes.
    EXPECT_NE(rsa_pad_encrypt(key.public_key(), data).value(), encrypted);

    std::string tampered = encrypted;
    // A changed ciphertext still decrypts to some number, but the hash carried inside no longer
    // matches it.
    tampered[100] = static_cast<char>(tampered[100] ^ 1);
    EXPECT_FALSE(rsa_pad_decrypt(key, tampered).ok());
    EXPECT_FALSE(rsa_pad_decrypt(key, std::string(256, '\xff')).ok()); // not below the modulus
    // The ciphertext must be exactly as long as the modulus; here it is 255 bytes.
    EXPECT_FALSE(rsa_pad_decrypt(key, encrypted.substr(1)).ok());
    EXPECT_FALSE(rsa_pad_encrypt(key.public_key(), random_bytes(145)).ok());
}

TEST(MtCrypto, RsaKeysSurviveTheirPemForms)
{
    const RsaPrivateKey& key = server_key();
    const RsaPrivateKey again = RsaPrivateKey::from_pem(key.to_pem().view()).value();
    EXPECT_EQ(again.public_key().fingerprint, key.public_key().fingerprint);
    const RsaPublicKey other = RsaPrivateKey::generate(2048).value().public_key();
    // Two PEM blocks in one text: the parser must return both, in the order they stand.
    const std::string pem = rsa_public_pem(key.public_key()).value() + rsa_public_pem(other).value();
    EXPECT_NE(pem.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
    const auto keys = parse_rsa_public_keys(pem).value();
    ASSERT_EQ(keys.size(), 2U);
    EXPECT_EQ(keys[0].fingerprint, key.public_key().fingerprint);
    EXPECT_EQ(keys[1].n, other.n);
    EXPECT_NE(keys[0].fingerprint, keys[1].fingerprint);
    EXPECT_FALSE(parse_rsa_public_keys("no key here").ok());
    // The right BEGIN and END lines are not enough; what lies between them must parse as a key.
    EXPECT_FALSE(
        parse_rsa_public_keys("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n").ok());
    EXPECT_FALSE(RsaPrivateKey::from_pem(pem).ok()); // a public key is no key pair
    EXPECT_FALSE(make_rsa_public_key(std::string(128, '\x7f'), "\x01\x00\x01").ok()); // 1024 bits
}

// Returns the known prime plus add as 256 big-endian bytes. Adding 0 gives the prime itself,
// adding 2 a number of the same size that is not prime.
std::string prime_plus(unsigned long add)
{
    BIGNUM* p = BN_bin2bn(reinterpret_cast<const unsigned char*>(known_dh_prime().data()), 256, nullptr);
    BN_add_word(p, add);
    std::string out(256, '\0');
    BN_bn2binpad(p, reinterpret_cast<unsigned char*>(out.data()), 256);
    BN_free(p);
    return out;
}

// Returns 2^bits + add in 256 bytes, padded with zeros in front. A negative add is subtracted as
// its magnitude, since BIGNUM word operations take unsigned values: (1984, -1) gives 2^1984 - 1.
std::string power_of_two(int bits, long add)
{
    BIGNUM* n = BN_new();
    BN_set_bit(n, bits);
    if (add >= 0)
        BN_add_word(n, static_cast<unsigned long>(add));
    else
        BN_sub_word(n, static_cast<unsigned long>(-add));
    std::string out(256, '\0');
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 256);
    BN_free(n);
    return out;
}

TEST(MtCrypto, DhParametersAndValuesAreChecked)
{
    const std::string& p = known_dh_prime();

    struct PrimeCase
    {
        std::string prime;
        int g;
        bool ok;
    };

    // The known prime is 3 mod 8, 2 mod 3, 3 mod 5, 11 mod 24 and 6 mod 7: g = 3, 4 and 7 generate its
    // subgroup of order (p-1)/2, g = 2, 5 and 6 do not.
    const PrimeCase primes[] = {
        {p, 3, true},
        {p, 4, true},
        {p, 7, true},
        {p, 5, false},
        {p, 2, false},
        {p, 6, false},
        {p, 1, false},
        {p, 8, false},
        {prime_plus(2), 3, false}, // not prime
        {p.substr(1), 3, false},   // 2040 bits
        {std::string(256, '\xff'), 3, false},
    };
    for (const PrimeCase& c : primes) {
        SCOPED_TRACE(c.g);
        EXPECT_EQ(check_dh_prime(c.prime, c.g).ok(), c.ok);
    }

    struct ValueCase
    {
        std::string value;
        bool ok;
    };

    // The lower bound is inclusive: 2^1984 passes and one less does not. The prime itself is above
    // the upper bound.
    const ValueCase values[] = {
        {power_of_two(1984, -1), false},
        {power_of_two(1984, 0), true},
        {std::string(1, '\x02'), false},
        {prime_plus(0), false},
        {std::string(256, '\0'), false},
    };
    for (const ValueCase& c : values)
        EXPECT_EQ(check_dh_value(c.value, p).ok(), c.ok);
    // p - 2^1984 is the last value that passes.
    BIGNUM* hi = BN_bin2bn(reinterpret_cast<const unsigned char*>(p.data()), 256, nullptr);
    // Computes the upper bound p - 2^1984, then adds 1 to show that the next value is refused.
    BIGNUM* low = BN_new();
    BN_set_bit(low, 1984);
    BN_sub(hi, hi, low);
    std::string top(256, '\0');
    BN_bn2binpad(hi, reinterpret_cast<unsigned char*>(top.data()), 256);
    EXPECT_TRUE(check_dh_value(top, p).ok());
    BN_add_word(hi, 1);
    BN_bn2binpad(hi, reinterpret_cast<unsigned char*>(top.data()), 256);
    EXPECT_FALSE(check_dh_value(top, p).ok());
    BN_free(hi);
    BN_free(low);

    const DhKeyPair a = make_dh_key_pair(3, p), b = make_dh_key_pair(3, p);
    // Each side raises the other's public value to its own exponent, and both must reach the same
    // key. Compared inside EXPECT_TRUE, a mismatch prints no key bytes.
    EXPECT_TRUE(dh_shared_key(b.public_value, a.exponent, p).value() ==
                dh_shared_key(a.public_value, b.exponent, p).value());
    // A public value of 1 would give a shared key of 1 whatever the exponent, so it is refused
    // before use.
    EXPECT_FALSE(dh_shared_key(std::string(1, '\x01'), a.exponent, p).ok());
}

TEST(MtCrypto, PqFactorsIntoItsTwoPrimes)
{
    struct Case
    {
        std::uint64_t pq, p, q;
    };

    // The smaller prime comes first in the result. The last product lies just under 2^64, so
    // arithmetic that overflows 64 bits on the way would show here.
    const Case cases[] = {
        {0x17ED48941A08F981ULL, 1229739323ULL, 1402015859ULL}, // the protocol documentation's example
        {6ULL, 2ULL, 3ULL},
        {4294967291ULL * 4294967279ULL, 4294967279ULL, 4294967291ULL}, // the largest 32-bit primes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pq);
        const auto f = factorize_pq(c.pq).value();
        EXPECT_EQ(f.first, c.p);
        EXPECT_EQ(f.second, c.q);
    }
    // Only a product of two primes will do: 0, 1, a prime, and 105 with its three factors must all
    // return an error rather than loop or give a false pair.
    for (const std::uint64_t bad :
         {0ULL, 1ULL, 13ULL, 105ULL /* 3·5·7 */, 18446744073709551557ULL /* prime */})
        EXPECT_FALSE(factorize_pq(bad).ok()) << bad;
    for (int i = 0; i < 20; ++i) {
        const PqChallenge c = make_pq_challenge();
        EXPECT_LT(c.p, c.q);
        // Sends the number through its wire form as well, so the byte conversion and the factoring
        // are checked together.
        const auto f = factorize_pq(from_big_endian(big_endian(c.pq)).value()).value();
        EXPECT_EQ(f, std::make_pair(c.p, c.q));
    }
    // Leading zero bytes are dropped, so 0x0102 takes two bytes and not eight. Nine bytes are too
    // many for a 64-bit number and are refused.
    EXPECT_EQ(big_endian(0x0102), std::string("\x01\x02"));
    EXPECT_FALSE(from_big_endian(std::string(9, '\x01')).ok());
}

TEST(MtCrypto, SrpProvesThePasswordAndOnlyIt)
{
    const SrpParams params{random_bytes(40), random_bytes(16), 3, known_dh_prime()};
    // The server side works from this verifier alone; the password goes only to the verifier and
    // client functions.
    const std::string verifier = srp_verifier("correct horse", params).value();
    const SrpServerChallenge challenge = srp_server_challenge(verifier, params).value();
    const SrpCheck good = srp_client_check("correct horse", params, challenge.B).value();
    EXPECT_EQ(good.A.size(), 256U);
    EXPECT_TRUE(srp_server_verify(challenge, verifier, params, good.A, good.M1));

    // A wrong password still gives a well-formed proof on the client. It is the server's check
    // that tells it apart.
    const SrpCheck wrong = srp_client_check("correct horsE", params, challenge.B).value();
    EXPECT_FALSE(srp_server_verify(challenge, verifier, params, wrong.A, wrong.M1));
    std::string m1 = good.M1;
    m1[0] = static_cast<char>(m1[0] ^ 1);
    EXPECT_FALSE(srp_server_verify(challenge, verifier, params, good.A, m1));
    // The proof is the right one here, but it does not belong to this A, which is also outside the
    // accepted range.
    EXPECT_FALSE(srp_server_verify(challenge, verifier, params, std::string(1, '\x01'), good.M1));
    // A proof is bound to its challenge.
    const SrpServerChallenge other = srp_server_challenge(verifier, params).value();
    EXPECT_FALSE(srp_server_verify(other, verifier, params, good.A, good.M1));

    // Bad server values are refused before the password is used.
    EXPECT_FALSE(srp_client_check("x", params, std::string(256, '\0')).ok());
    // The prime is zero modulo itself, so this B is refused just like the all-zero one above.
    EXPECT_FALSE(srp_client_check("x", params, params.p).ok());
    SrpParams bad = params;
    // 2 is not an accepted generator for this prime, as the table of Diffie-Hellman cases shows.
    bad.g = 2;
    EXPECT_FALSE(srp_client_check("x", bad, challenge.B).ok());
    bad = params;
    // The verifier function checks the group too, so a modulus that is not prime is caught when a
    // password is set, not only at login.
    bad.p = prime_plus(2);
    EXPECT_FALSE(srp_verifier("x", bad).ok());
}

} // namespace
} // namespace qv::mtproto::net
