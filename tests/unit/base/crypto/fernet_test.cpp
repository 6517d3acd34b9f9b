/*
 * Tests Fernet tokens against a published vector, by round trips, with damaged tokens and against
 * Python's cryptography module. The encrypt_at and decrypt_at calls take the time as an argument,
 * and encrypt_at the IV as well, which makes results repeatable; the plain calls use fresh values.
 * The helpers build the fixed cipher, damage a token below its Base64 layer and run a child
 * process for the exchange with Python.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto/base64.h"
#include "base/crypto/fernet.h"

// POSIX leaves the declaration of this variable to the program. It is handed to the child so that
// Python starts with the same environment as the test.
extern char** environ;

namespace qv::crypto {
namespace {

// Key, token, time and the IV from spec_iv belong together: changing one of them breaks the exact
// comparison of the token.
constexpr const char* kSpecKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kSpecToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::int64_t kSpecTime = 499162800; // 1985-10-26T01:20:00-07:00

// The vector's IV is the sixteen bytes 0 to 15.
std::string spec_iv()
{
    std::string iv;
    for (int i = 0; i < 16; ++i) {
        iv.push_back(static_cast<char>(i));
    }
    return iv;
}

Fernet spec_cipher()
{
    auto f = Fernet::from_key(kSpecKey);
    EXPECT_TRUE(f.ok());
    return std::move(f).value();
}

// Re-encodes a token after `edit` changed its decoded bytes.
std::string edited_token(const std::string& token, void (*edit)(std::string&))
{
    auto raw = base64url_decode(token);
    EXPECT_TRUE(raw.ok());
    std::string bytes = raw.value();
    edit(bytes);
    // Encoding with padding again keeps the text well formed, so a refusal comes from the changed
    // bytes and not from the Base64 layer.
    return base64url_encode(bytes, true);
}

struct ProcessOutput
{
    // Stays -1 when the pipe or the start fails, and is set to -1 when a signal ends the child. No
    // normal exit status has that value.
    int exit_code = -1;
    std::string out;
};

// Runs an argument vector (never a shell) and collects its standard output.
ProcessOutput run_program(const std::vector<std::string>& args)
{
    // The list must not be empty: its first entry is the program, which posix_spawnp looks up in
    // PATH.
    ProcessOutput result;
    int fds[2];
    if (pipe(fds) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child only writes, so it does not need the read end.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) {
        // The pointers borrow the strings in args, which stay alive for the whole call. The cast
        // only serves the older C signature.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // The argument array must end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The error number is the return value itself; errno is not used to report it.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end before reading, or the read loop would never see end of
    // file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return result;
    }
    char buf[4096];
    ssize_t n = 0;
    // The output is drained before the wait. A child that filled the pipe would otherwise block
    // while the parent waited for it to exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Must match the number in the script's sys.exit call, which tells a missing module apart from a
// failed run.
constexpr int kNoModule = 42;
// With -c, sys.argv[0] is "-c", so the mode, the key and the text are entries 1 to 3. Writing
// through sys.stdout.write adds no newline, so the output can be compared or decrypted as it is.
constexpr const char* kPythonFernet = R"(import sys
try:
    from cryptography.fernet import Fernet
except Exception:
    sys.exit(42)
f = Fernet(sys.argv[2].encode())
if sys.argv[1] == "decrypt":
    sys.stdout.write(f.decrypt(sys.argv[3].encode()).decode("utf-8"))
else:
    sys.stdout.write(f.encrypt(sys.argv[3].encode("utf-8")).decode())
)";

TEST(Fernet, ReproducesThePublishedVector)
{
    const Fernet f = spec_cipher();
    // Time and IV are the only inputs that vary between encryptions, so fixing both gives exactly
    // the published token.
    auto token = f.encrypt_at("hello", kSpecTime, spec_iv());
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token.value(), kSpecToken);

    // The verify vector: ttl 60 s, read one second later.
    auto plain = f.decrypt_at(kSpecToken, std::chrono::seconds(60), kSpecTime + 1);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value(), "hello");
    EXPECT_TRUE(is_fernet_token(kSpecToken));
}

TEST(Fernet, RoundTripsWithFreshIvs)
{
    const Fernet f = spec_cipher();
    // The 16-byte text fills a block exactly, so PKCS7 adds a whole block of padding. The last
    // text holds a NUL and bytes that are not valid UTF-8, which must pass through unchanged.
    for (const std::string& text : {std::string(),
                                    std::string("-1001234567890"),
                                    std::string(16, 'x'),
                                    std::string("\0\xff caff\xc3\xa8", 9)}) {
        SCOPED_TRACE(text.size());
        auto a = f.encrypt(text);
        auto b = f.encrypt(text);
        ASSERT_TRUE(a.ok() && b.ok());
        // Equal texts must give different tokens, because each encryption draws its own IV.
        EXPECT_NE(a.value(), b.value());
        EXPECT_TRUE(is_fernet_token(a.value()));
        auto back = f.decrypt(a.value());
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), text);
    }
}

TEST(Fernet, AReusedTokenBufferHoldsOnlyTheNewToken)
{
    const Fernet f = spec_cipher();
    std::string token;
    // Longer, then shorter, then equal: the buffer keeps no byte of the token before.
    for (const std::size_t size : {std::size_t{4096 + 7}, std::size_t{5}, std::size_t{5}, std::size_t{31}}) {
        const std::string text(size, static_cast<char>('a' + size % 26));
        ASSERT_TRUE(f.encrypt_into(text, token).ok());
        const auto back = f.decrypt(token);
        ASSERT_TRUE(back.ok()) << size;
        EXPECT_EQ(back.value(), text);
        // Header 25, PKCS7 ciphertext, HMAC 32.
        EXPECT_EQ(token.size(), base64url_encoded_size(25 + (size / 16 + 1) * 16 + 32)) << size;
    }
}

TEST(Fernet, ATokenSealedWhereItsPlaintextLiesOpensToThatPlaintext)
{
    const Fernet f = spec_cipher();
    // The sizes lie around the block border: 15 bytes still fit one cipher block, while 16 already
    // need two.
    for (const std::size_t size : {std::size_t{0},
                                   std::size_t{1},
                                   std::size_t{15},
                                   std::size_t{16},
                                   std::size_t{17},
                                   std::size_t{4096 + 7}}) {
        SCOPED_TRACE(size);
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>(i * 37 + 11);
        std::string token(Fernet::token_size(size), '?');
        // The caller must put the text at the offset given for its size before sealing, as the
        // call reads the plaintext from there and overwrites the buffer with the token.
        std::copy(text.begin(),
                  text.end(),
                  token.begin() + static_cast<std::ptrdiff_t>(Fernet::plaintext_offset(size)));
        ASSERT_TRUE(f.seal_in_place(token, size).ok());
        EXPECT_TRUE(is_fernet_token(token));
        EXPECT_EQ(token.size(), base64url_encoded_size(25 + (size / 16 + 1) * 16 + 32));
        const auto back = f.decrypt(token);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), text);
    }
    // A buffer not sized for the count is refused, and left alone.
    std::string wrong(Fernet::token_size(16) + 1, 'x');
    EXPECT_EQ(f.seal_in_place(wrong, 16).error().code, ErrorCode::invalid_argument);
    EXPECT_EQ(wrong, std::string(Fernet::token_size(16) + 1, 'x'));
}

TEST(Fernet, RejectsEveryMalformedOrForgedToken)
{
    const Fernet f = spec_cipher();
    const std::string good = kSpecToken;

    struct Case
    {
        const char* name;
        std::string token;
        std::optional<std::chrono::seconds> ttl;
        std::int64_t now;
    };

    // Ciphertext starts at byte 25, so byte 30 lies in its first block. The token decodes to 73
    // bytes, the least possible with one block; erasing one byte leaves a ciphertext of 15. With a
    // ttl of 60 s, an age of 61 s is too old, and a token dated 61 s ahead of the reader's clock
    // is refused too.
    const Case cases[] = {
        {"empty", "", std::nullopt, kSpecTime},
        {"truncated text", good.substr(0, good.size() - 4), std::nullopt, kSpecTime},
        {"padding removed", good.substr(0, good.size() - 2), std::nullopt, kSpecTime},
        {"not base64", "gAAAAA$$$$", std::nullopt, kSpecTime},
        {"wrong hmac", edited_token(good, [](std::string& b) { b.back() ^= 1; }), std::nullopt, kSpecTime},
        {"ciphertext flipped",
         edited_token(good, [](std::string& b) { b[30] ^= 1; }),
         std::nullopt,
         kSpecTime},
        {"wrong version", edited_token(good, [](std::string& b) { b[0] = '\x81'; }), std::nullopt, kSpecTime},
        {"too short", edited_token(good, [](std::string& b) { b.resize(40); }), std::nullopt, kSpecTime},
        {"partial block",
         edited_token(good, [](std::string& b) { b.erase(30, 1); }),
         std::nullopt,
         kSpecTime},
        {"expired", good, std::chrono::seconds(60), kSpecTime + 61},
        {"far future", good, std::chrono::seconds(60), kSpecTime - 61},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = f.decrypt_at(c.token, c.ttl, c.now);
        ASSERT_FALSE(r.ok());
        // The kinds of refusal share one code, so a caller cannot tell from it which check failed.
        EXPECT_EQ(r.error().code, ErrorCode::crypto);
    }
    // A valid token under another key fails authentication; without a ttl the age does not matter.
    auto other = Fernet::from_key(Fernet::generate_key().value());
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other.value().decrypt(good).ok());
    // The token is read more than eleven days after its time, which only a ttl would object to.
    EXPECT_TRUE(f.decrypt_at(good, std::nullopt, kSpecTime + 1000000).ok());
}

TEST(Fernet, KeyTextMustBeThirtyTwoBytesOfUrlSafeBase64)
{
    EXPECT_TRUE(Fernet::from_key(kSpecKey).ok());
    EXPECT_FALSE(Fernet::from_key("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4").ok());  // no padding
    EXPECT_FALSE(Fernet::from_key("cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=").ok()); // standard alphabet
    // Keys of 31, 32 and 33 bytes all encode to 44 characters with padding, so the text length
    // alone cannot tell them apart; the decoded size has to be checked.
    EXPECT_FALSE(Fernet::from_key(base64url_encode(std::string(31, 'k'))).ok());
    EXPECT_FALSE(Fernet::from_key(base64url_encode(std::string(33, 'k'))).ok());
    auto key = Fernet::generate_key();
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key.value().size(), 44U);
    EXPECT_TRUE(Fernet::from_key(key.value()).ok());
}

TEST(Fernet, InteroperatesWithPythonCryptography)
{
    auto key = Fernet::generate_key();
    ASSERT_TRUE(key.ok());
    const Fernet f = Fernet::from_key(key.value()).value();
    const std::string text = "canale -1001234567890 caff\xc3\xa8";
    auto token = f.encrypt(text);
    ASSERT_TRUE(token.ok());

    const auto theirs = run_program({"python3", "-c", kPythonFernet, "decrypt", key.value(), token.value()});
    // Only a missing module or a process that did not run to a normal exit skips the test. Any
    // other nonzero status, such as Python's after an uncaught exception, fails the check below.
    if (theirs.exit_code == kNoModule || theirs.exit_code == -1) {
        GTEST_SKIP() << "python3 with the cryptography module is not available";
    }
    ASSERT_EQ(theirs.exit_code, 0);
    EXPECT_EQ(theirs.out, text);

    // The second half goes the other way, so encryption and decryption are each checked against
    // the other implementation.
    const auto made = run_program({"python3", "-c", kPythonFernet, "encrypt", key.value(), text});
    ASSERT_EQ(made.exit_code, 0);
    auto ours = f.decrypt(made.out);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(ours.value(), text);
}

} // namespace
} // namespace qv::crypto
