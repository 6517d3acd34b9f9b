/*
 * Checks Base64 text in the standard and URL alphabets, in both directions. Known vectors fix the
 * output, the in-place encoder is compared with the copying one, and a table of malformed text
 * fixes how strict decoding is under each padding rule.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/base64.h"

namespace qv::crypto {
namespace {

TEST(Base64, EncodesRfc4648VectorsInBothAlphabets)
{
    struct Case
    {
        std::string bytes;
        std::string standard;
        std::string url_unpadded;
    };

    // The inputs leave different remainders modulo 3, which decides the padding: one byte gives
    // two symbols and "==", two give three and "=". The bytes fb ff bf split into the six-bit
    // values 62, 63, 62, 63, the two symbols on which the alphabets differ.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {std::string("\0\x01", 2), "AAE=", "AAE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64url_encode(c.bytes, false), c.url_unpadded);
        auto back = base64_decode(c.standard);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), c.bytes);
        auto url_back = base64url_decode(c.url_unpadded, Base64Padding::omitted);
        ASSERT_TRUE(url_back.ok());
        EXPECT_EQ(url_back.value(), c.bytes);
    }
}

TEST(Base64, InPlaceEncodingMatchesTheCopyingEncoderForEveryTailLength)
{
    for (const bool pad : {true, false}) {
        // Sizes 0 to 39 pass through each remainder modulo 3 many times.
        for (std::size_t size = 0; size < 40; ++size) {
            std::string bytes(size, '\0');
            // The unsigned subtraction may wrap, and the cast keeps the low byte: i = 1 gives 210,
            // i = 7 gives 244.
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<char>(0xF7 - 37 * i);
            std::string buffer(base64url_encoded_size(size, pad), '?');
            // The encoder expects the raw bytes at the end of a buffer of exactly the encoded
            // size. Four bytes with padding need 8 symbols, so the bytes sit at 4 to 7 and the
            // text then fills 0 to 7.
            buffer.replace(buffer.size() - size, size, bytes);
            base64url_encode_in_place(buffer, size, pad);
            EXPECT_EQ(buffer, base64url_encode(bytes, pad)) << size << (pad ? " padded" : "");
        }
    }
}

TEST(Base64, StrictDecodingRejectsMalformedText)
{
    struct Case
    {
        const char* text;
        Base64Padding padding;
        bool ok;
    };

    // In "Zh==" the second symbol is 33, binary 100001. One byte uses only its top two bits, so
    // the low four must be zero, as they are in "Zg==" where the symbol is 32. Accepting both
    // would give one byte two spellings.
    const Case cases[] = {
        {"Zg==", Base64Padding::required, true},
        {"Zg", Base64Padding::required, false}, // padding missing
        {"Zg", Base64Padding::optional, true},
        {"Zg==", Base64Padding::optional, true},
        {"Zg=", Base64Padding::optional, false}, // half padding
        {"Zg==", Base64Padding::omitted, false},
        {"Zm8==", Base64Padding::required, false}, // one '=' too many
        {"Z===", Base64Padding::required, false},
        {"Z", Base64Padding::optional, false},      // remainder 1 is impossible
        {"Zh==", Base64Padding::required, false},   // unused bits set
        {"Zm9v\n", Base64Padding::required, false}, // blanks are not skipped
        {"Zm+v", Base64Padding::required, true},
        {"Zm=v", Base64Padding::required, false}, // '=' inside
        {"Zm-v", Base64Padding::required, false}, // url symbol in the standard alphabet
        {"\xff\xff\xff\xff", Base64Padding::required, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_decode(c.text, c.padding).ok(), c.ok);
    }
    // Four symbols need no padding, so the alphabet alone decides these two results.
    EXPECT_FALSE(base64url_decode("Zm+v").ok());
    EXPECT_TRUE(base64url_decode("Zm-v").ok());
}

} // namespace
} // namespace qv::crypto
