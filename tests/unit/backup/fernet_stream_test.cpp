/*
 * Checks streaming Fernet encryption and decryption against the one-shot crypto::Fernet. One test
 * feeds FernetWriter in pieces, compares the token with encrypt_at for the same key, time and IV,
 * then decrypts it back from a file. The other damages a token or swaps the key and requires
 * decrypt_fernet_file to fail with the sink still empty and unfinished.
 */
#include <gtest/gtest.h>

#include "backup/archive/fernet_stream.h"
#include "backup_fixture.h"
#include "base/crypto/fernet.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

class StringSink final : public ByteSink
{
public:
    Result<void> write(std::string_view bytes) override
    {
        data.append(bytes);
        return {};
    }

    Result<void> finish() override
    {
        finished = true;
        return {};
    }

    std::string data;
    bool finished = false;
};

const std::string kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// Sixteen bytes, one AES block. Fixing it, along with the time, makes two encryptions of the same
// text comparable byte for byte.
const std::string kIv = "0123456789abcdef";

TEST(FernetStream, TokenEqualsTheWholeEncryption)
{
    auto fernet = crypto::Fernet::from_key(kKey).value();
    // Lengths around the 16-byte block: padding adds 16 bytes at 0 and 16, one byte at 15 and 15
    // bytes at 17. The last size takes 135 writes of up to 7777 bytes.
    for (const std::size_t size : {std::size_t{0},
                                   std::size_t{1},
                                   std::size_t{15},
                                   std::size_t{16},
                                   std::size_t{17},
                                   std::size_t{(1 << 20) + 3}}) {
        std::string plain(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            plain[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        StringSink sink;
        auto writer = FernetWriter::create(sink, kKey, 499162800, kIv).value();
        // Uneven pieces, so block and base64 boundaries fall everywhere.
        for (std::size_t at = 0; at < size; at += 7777)
            ASSERT_TRUE(writer->write(std::string_view(plain).substr(at, 7777)).ok());
        // For size 0 the loop above never runs, so create and finish alone must produce the token.
        ASSERT_TRUE(writer->finish().ok());
        EXPECT_TRUE(sink.finished);
        EXPECT_EQ(sink.data, fernet.encrypt_at(plain, 499162800, kIv).value()) << size;

        test::TempDataRoot dir;
        test::write_text(dir / "t.enc", sink.data);
        StringSink back;
        ASSERT_TRUE(decrypt_fernet_file(dir / "t.enc", kKey, back).ok()) << size;
        EXPECT_EQ(back.data, plain);
    }
}

TEST(FernetStream, DamageIsRefusedBeforeAnyPlaintext)
{
    auto fernet = crypto::Fernet::from_key(kKey).value();
    const std::string token = fernet.encrypt_at(std::string(5000, 'x'), 1, kIv).value();
    std::string flipped = token;
    // Puts a different valid base64 character in the ciphertext, so the text still decodes and the
    // damage has to be caught by authentication.
    flipped[token.size() / 2] = flipped[token.size() / 2] == 'A' ? 'B' : 'A';
    const std::string other_key = crypto::Fernet::generate_key().value();

    struct Case
    {
        std::string token;
        std::string key;
    };

    // 5000 bytes pad to 5008, which makes a token of 5065 bytes or 6756 characters. Cutting 4 or 8
    // characters leaves whole base64 groups and loses 1 or 4 bytes of the trailing HMAC, so the
    // length alone doesn't give it away.
    for (const Case& c : {Case{flipped, kKey},
                          Case{token.substr(0, token.size() - 8), kKey},
                          Case{token.substr(0, token.size() - 4), kKey},
                          Case{token, other_key}}) {
        test::TempDataRoot dir;
        test::write_text(dir / "t.enc", c.token);
        StringSink out;
        const auto r = decrypt_fernet_file(dir / "t.enc", c.key, out);
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(out.data.empty());
        EXPECT_FALSE(out.finished);
    }
    StringSink sink;
    EXPECT_FALSE(FernetWriter::create(sink, "not-a-key", 1).ok());
    EXPECT_FALSE(check_fernet_key("c2hvcnQ=").ok());
    EXPECT_TRUE(check_fernet_key(kKey).ok());
}

} // namespace
} // namespace qv::backup
