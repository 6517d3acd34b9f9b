#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "streaming/tokens/stream_identity.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::streaming::tokens {
namespace {

namespace fs = std::filesystem;
using qv::test::ScopedEnv;

constexpr std::int64_t kNow = 1700000000;

/// A data root with no key source but the ones a test adds; the key cache forgotten before and after.
class StreamIdentity : public ::testing::Test
{
protected:
    void SetUp() override { reset_signing_key_cache(); }

    void TearDown() override { reset_signing_key_cache(); }

    qv::test::TempDataRoot m_root;
    ScopedEnv m_secret{"QUIVERLY_STREAM_IDENTITY_SECRET", nullptr};
    ScopedEnv m_key_file{"QUIVERLY_STREAM_IDENTITY_KEY_FILE", nullptr};
    ScopedEnv m_ttl{"QUIVERLY_STREAM_IDENTITY_TTL_SECONDS", nullptr};
};

std::string error_of(const Result<VerifiedStreamIdentity>& result)
{
    return result.ok() ? std::string("ok") : result.error().message;
}

TEST_F(StreamIdentity, ContentIdentitiesNameOneChannelInEveryForm)
{
    struct Case
    {
        std::string channel;
        std::string message;
        std::string identity; // or the error text
    };

    const Case cases[] = {
        {"1234567", "42", "s:1234567:42"},
        {"-1001234567", "42", "s:1234567:42"},
        {" +1234567 ", "042", "s:1234567:42"},
        {"-5", "+7", "s:-5:7"},
        {"abc", "42", "canale stream non valido"},
        {"-100abc", "42", "canale stream non valido"},
        {"123", "4x", "messaggio stream non valido"},
        {"qvmulti", "qvmulti:eyJiIjoiRiJ9", "m:eyJiIjoiRiJ9"},
        {" QVMULTI ", "eyJiIjoiRiJ9", "m:eyJiIjoiRiJ9"},
        {"anything", "qvmulti:a b", "contenuto multipart non valido"},
        {"qvmulti", "qvmulti:", "contenuto multipart non valido"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel + " " + c.message);
        const auto identity = request_content_identity(c.channel, c.message);
        EXPECT_EQ(identity.ok() ? *identity : identity.error().message, c.identity);
    }
    EXPECT_EQ(*multipart_content_identity("eyJiIjoiRiJ9"), "m:eyJiIjoiRiJ9");
    EXPECT_FALSE(multipart_content_identity(std::string(8193, 'a')).ok());
}

TEST_F(StreamIdentity, TokensVerifyOnlyForTheirContentUntilTheyExpire)
{
    ScopedEnv secret("QUIVERLY_STREAM_IDENTITY_SECRET", "a secret of this test");
    const auto signed_token = sign_stream_identity(42, "s:1234567:10", kNow);
    ASSERT_TRUE(signed_token.ok()) << signed_token.error().message;
    const std::string token = signed_token->token;
    EXPECT_EQ(token.size(), 39u);
    EXPECT_EQ(signed_token->expires_at, kNow + kDefaultStreamIdentityTtl);

    for (const auto& channel : {"-1001234567", "+1234567", "1234567"}) {
        const auto verified = verify_stream_identity(token, *request_content_identity(channel, "10"), kNow);
        ASSERT_TRUE(verified.ok()) << channel;
        EXPECT_EQ(verified->user_id, 42);
        EXPECT_EQ(verified->expires_at, signed_token->expires_at);
    }
    std::string altered = token;
    altered[20] = altered[20] == 'A' ? 'B' : 'A';

    struct Case
    {
        std::string token;
        std::string content;
        std::int64_t now;
        std::string error;
    };

    const Case cases[] = {
        {token, "s:1234567:11", kNow, "firma stream non valida"},
        {token + "=", "s:1234567:10", kNow, "token stream non valido"},
        {altered, "s:1234567:10", kNow, "firma stream non valida"},
        {std::string(129, 'A'), "s:1234567:10", kNow, "token stream non valido"},
        {"", "s:1234567:10", kNow, "token stream non valido"},
        {token.substr(0, 38) + "!", "s:1234567:10", kNow, "token stream non valido"},
        {token, "", kNow, "contenuto stream non valido"},
        {token, "s:1234567:10", signed_token->expires_at, "token stream scaduto"},
        {token, "s:1234567:11", signed_token->expires_at + 1, "firma stream non valida"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error + " " + c.token);
        EXPECT_EQ(error_of(verify_stream_identity(c.token, c.content, c.now)), c.error);
    }
    // A version other than 1 is refused before the signature is looked at.
    auto raw = *crypto::base64url_decode(token + "=", crypto::Base64Padding::required);
    raw[0] = 2;
    EXPECT_EQ(error_of(verify_stream_identity(crypto::base64url_encode(raw, false), "s:1234567:10", kNow)),
              "token stream non valido");

    const auto multi = sign_stream_identity(7, *multipart_content_identity("eyJiIjoiRiJ9"), kNow);
    ASSERT_TRUE(multi.ok());
    EXPECT_TRUE(verify_stream_identity(
                    multi->token, *request_content_identity("qvmulti", "qvmulti:eyJiIjoiRiJ9"), kNow)
                    .ok());

    struct SignCase
    {
        std::int64_t user;
        SignOptions options;
        std::string error;
    };

    const SignCase refused[] = {
        {0, {}, "utente stream non valido"},
        {-3, {}, "utente stream non valido"},
        {1, {std::nullopt, kNow}, "scadenza stream non valida"},
        {1, {std::nullopt, 4294967296}, "scadenza stream fuori intervallo"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.error);
        const auto result = sign_stream_identity(c.user, "s:1:2", kNow, c.options);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_EQ(sign_stream_identity(1, "s:1:2", kNow, {10, std::nullopt})->expires_at, kNow + 300);
    EXPECT_EQ(sign_stream_identity(1, "s:1:2", kNow, {std::nullopt, kNow + 5})->expires_at, kNow + 5);
}

TEST_F(StreamIdentity, LifetimeFromTheEnvironmentIsClamped)
{
    struct Case
    {
        const char* value;
        std::int64_t ttl;
    };

    for (const auto& c :
         {Case{"10", 300}, Case{"99999999", 31536000}, Case{"soon", 15552000}, Case{"3600", 3600}}) {
        ScopedEnv ttl("QUIVERLY_STREAM_IDENTITY_TTL_SECONDS", c.value);
        EXPECT_EQ(default_ttl_seconds(), c.ttl) << c.value;
    }
}

TEST_F(StreamIdentity, KeySourcesInOrderWithALabelEach)
{
    // No environment secret: the key file of the data root is made, owner-only, and kept.
    const auto made = stream_identity_key();
    ASSERT_TRUE(made.ok()) << made.error().message;
    const fs::path key_file = m_root / "plugin" / "server" / "stream_identity.key";
    ASSERT_EQ(fs::file_size(key_file), 32u);

    struct stat info
    {
    };

    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    reset_signing_key_cache();
    EXPECT_EQ(*stream_identity_key(), *made);

    // One secret given to two sources gives two keys: each source has its own label.
    const std::string secret(32, 's');
    const fs::path own_file = m_root / "own.key";
    qv::test::write_text_file(own_file, secret);
    std::string from_file;
    {
        ScopedEnv named("QUIVERLY_STREAM_IDENTITY_KEY_FILE", own_file.c_str());
        reset_signing_key_cache();
        from_file = *stream_identity_key();
        ScopedEnv env_secret("QUIVERLY_STREAM_IDENTITY_SECRET", secret.c_str());
        reset_signing_key_cache();
        EXPECT_NE(*stream_identity_key(), from_file);
    }
    EXPECT_NE(from_file, *made);

    // A key file of 20 bytes is neither used nor replaced: the bot token gives the key.
    const fs::path short_file = m_root / "short.key";
    qv::test::write_text_file(short_file, std::string(20, 'k'));
    ScopedEnv named("QUIVERLY_STREAM_IDENTITY_KEY_FILE", short_file.c_str());
    reset_signing_key_cache();
    EXPECT_EQ(stream_identity_key().error().message, "chiave identita stream non disponibile");
    qv::test::write_text_file(m_root / "plugin" / "bot" / "config.json", R"({"bot_token": " 123:abc "})");
    reset_signing_key_cache();
    const auto from_bot = stream_identity_key();
    ASSERT_TRUE(from_bot.ok());
    EXPECT_NE(*from_bot, *made);
    EXPECT_EQ(qv::test::read_text_file(short_file), std::string(20, 'k'));
    const auto token = sign_stream_identity(5, "s:1:2", kNow);
    ASSERT_TRUE(token.ok());
    EXPECT_TRUE(verify_stream_identity(token->token, "s:1:2", kNow).ok());
}

TEST_F(StreamIdentity, TwoProcessesRacingForTheKeyFileShareOneKey)
{
    for (int round = 0; round < 4; ++round) {
        const fs::path key_file = m_root / ("round" + std::to_string(round)) / "stream_identity.key";
        const fs::path go = m_root / ("go" + std::to_string(round));
        ScopedEnv named("QUIVERLY_STREAM_IDENTITY_KEY_FILE", key_file.c_str());
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                while (!fs::exists(go))
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                reset_signing_key_cache();
                const auto key = stream_identity_key();
                const std::string out = key.ok() ? crypto::to_hex(*key) : "failed";
                qv::test::write_text_file(m_root / ("key" + std::to_string(round) + "_" + std::to_string(i)),
                                          out);
                ::_exit(key.ok() ? 0 : 1);
            }
            children.push_back(pid);
        }
        qv::test::write_text_file(go, "");
        for (const pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const auto first = qv::test::read_text_file(m_root / ("key" + std::to_string(round) + "_0"));
        EXPECT_EQ(first.size(), 64u);
        EXPECT_EQ(qv::test::read_text_file(m_root / ("key" + std::to_string(round) + "_1")), first);
        // One key file and no temporary file left beside it.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(key_file.parent_path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"stream_identity.key"});
        reset_signing_key_cache();
        EXPECT_EQ(crypto::to_hex(*stream_identity_key()), first);
    }
}

} // namespace
} // namespace qv::streaming::tokens
