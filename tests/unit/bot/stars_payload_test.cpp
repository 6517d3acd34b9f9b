// The signed invoice payload: what a change to any part of it does, the nonce's form, a fixed output.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/digest.h"
#include "bot/delivery/stars/payload.h"

namespace {

using qv::bot::stars::build_payload;
using qv::bot::stars::build_payload_with_nonce;
using qv::bot::stars::verify_payload;

// These tests build signed invoice payloads, take them apart at the bars, and check which ones
// verify_payload accepts. fields splits a payload and joined puts the parts back, so a test can
// change one part and leave the others as they were. kToken keys the signatures, and the same
// token has to be given when a payload is verified. The fixed nonce makes a payload repeatable,
// while build_payload picks a new one at each call.
const std::string kToken = "123456:ABCdefGhIJKlmNoPQRsTUVwxyZ0123456789";

// Empty parts are kept: an empty payload gives one empty field, and "a|" gives "a" and "".
std::vector<std::string> fields(const std::string& payload)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto bar = payload.find('|', start);
        out.push_back(payload.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            return out;
        start = bar + 1;
    }
}

// The bar is added only once out holds text, so the first part must not be empty.
std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : "|") + part;
    return out;
}

TEST(StarsPayload, AGoldenPayloadForAFixedNonce)
{
    const auto payload = build_payload_with_nonce(kToken, 42, "premium_1m", "AbCdEf-_");
    EXPECT_EQ(payload, "qvp|42|premium_1m|AbCdEf-_|ec7b6765505d339ea0");
    const auto check = verify_payload(kToken, payload);
    EXPECT_TRUE(check.valid);
    EXPECT_EQ(check.user_id, 42);
    EXPECT_EQ(check.product_code, "premium_1m");
    // A "|" in a nonce is dropped, so the payload keeps its five fields.
    EXPECT_EQ(fields(build_payload_with_nonce(kToken, 42, "premium_1m", "Ab|CdEf-_")).size(), 5U);
    EXPECT_THROW((void)build_payload(kToken, 42, "pre|mium"), std::invalid_argument);
}

TEST(StarsPayload, TheNonceIsEightUrlSafeCharactersAndFresh)
{
    std::set<std::string> nonces;
    for (int i = 0; i < 20; ++i) {
        const auto payload = build_payload(kToken, 7, "premium_3m");
        const auto parts = fields(payload);
        ASSERT_EQ(parts.size(), 5U) << payload;
        EXPECT_EQ(parts[3].size(), 8U) << payload;
        EXPECT_EQ(
            parts[3].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
            << payload;
        EXPECT_TRUE(verify_payload(kToken, payload).valid);
        nonces.insert(parts[3]);
    }
    // The set drops repeats, so this asks for at least 16 different nonces among 20 payloads.
    EXPECT_GT(nonces.size(), 15U);
}

TEST(StarsPayload, AnyChangeMakesItInvalid)
{
    const auto good = build_payload_with_nonce(kToken, 42, "premium_1m", "AbCdEf-_");
    auto parts = fields(good);
    // Each call copies parts first, so every case differs from the good payload in one field only.
    const auto with = [&](std::size_t index, const std::string& value) {
        auto changed = parts;
        changed[index] = value;
        return joined(changed);
    };

    struct Case
    {
        const char* what;
        std::string payload;
        std::string token = kToken;
    };

    // The "abc" user carries a signature computed here over its own fields and cut to 18 hex
    // digits like the golden one, so the case aims at the user id and not at a bad signature.
    const std::vector<Case> cases{
        {"another product", with(2, "premium_12m")},
        {"another user", with(1, "43")},
        {"another nonce", with(3, "AbCdEf-X")},
        {"another signature", with(4, "ec7b6765505d339ea1")},
        {"a shorter signature", with(4, "ec7b6765505d339e")},
        {"four fields", joined({parts[0], parts[1], parts[2], parts[4]})},
        {"six fields", good + "|x"},
        {"another tag", with(0, "qvx")},
        {"a user that is no number, signed",
         "qvp|abc|x|n|" + qv::crypto::to_hex(qv::crypto::hmac_sha256(kToken, "abc|x|n")).substr(0, 18)},
        {"another token", good, "123456:ABCdefGhIJKlmNoPQRsTUVwxyZ0123456780"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        const auto check = verify_payload(c.token, c.payload);
        EXPECT_FALSE(check.valid) << c.what;
        // A refused payload must also leave the result at 0 and "", so nothing read from it
        // reaches a caller.
        EXPECT_EQ(check.user_id, 0) << c.what;
        EXPECT_EQ(check.product_code, "") << c.what;
    }
}

} // namespace
