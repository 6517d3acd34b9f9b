/*
 * Issues and checks the tokens that tie a user id and an expiry to one piece of stream content. A
 * request's channel and message are first reduced to a content identity, a text starting with "s:"
 * or "m:", which is signed but not carried in the token; a verifier must therefore build the same
 * identity again. Signing and verifying share one process-wide key, loaded on first use and cached
 * behind a mutex. Failures come back as error results with a fixed text.
 */
#include "streaming/tokens/stream_identity.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/env.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/data_root.h"
#include "storage/formats/multipart_group.h"
#include "storage/secret_file.h"
#include "streaming/tokens/installation_config.h"

namespace qv::streaming::tokens {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kVersion = 1;
// The 13 body bytes plus the 16 tag bytes.
constexpr std::size_t kTokenBytes = 29;
// One version byte, four expiry bytes and eight user id bytes; put_be and get_be must keep to this
// layout.
constexpr std::size_t kBodyBytes = 13;
constexpr std::size_t kTagBytes = 16;
// A token of 29 bytes takes 39 characters, so this only stops overlong input before it is decoded.
constexpr std::size_t kMaxTokenText = 128;
constexpr std::size_t kMaxContentIdentity = 16384;
constexpr std::size_t kMaxMultipartToken = 8192;
// The largest value the four expiry bytes can hold, 2^32 - 1.
constexpr std::int64_t kMaxExpiry = 4294967295;
constexpr std::size_t kKeyFileBytes = 32;

// One label per key source, so one secret given to two sources never yields the same key. Fixed for the
// life of an installation: changing one invalidates every token issued.
constexpr std::string_view kEnvironmentLabel = "quiverly/stream-identity/environment/v1";
constexpr std::string_view kKeyFileLabel = "quiverly/stream-identity/key-file/v1";
constexpr std::string_view kBotTokenLabel = "quiverly/stream-identity/bot-token/v1";

Error identity_error(std::string_view text)
{
    return Error(ErrorCode::invalid_argument, std::string(text));
}

bool all_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

/// An integer text (an optional sign, digits) written back in decimal without leading zeros.
std::optional<std::string> decimal_integer(std::string_view text)
{
    // Works on the text alone, so the length of the number is not bound by an integer type. "-007"
    // gives "-7", while "+0" and "-000" both give "0".
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text))
        return std::nullopt;
    const auto first = text.find_first_not_of('0');
    if (first == std::string_view::npos)
        return std::string("0");
    return (negative ? "-" : "") + std::string(text.substr(first));
}

// Signing and verifying both pass through here, so white space around an identity does not change
// the tag. The limit counts code points, not bytes.
Result<std::string> checked_content(std::string_view content_identity)
{
    const auto trimmed = text::trim_unicode(content_identity);
    const auto length = text::code_point_count(trimmed);
    if (length < 1 || length > kMaxContentIdentity)
        return identity_error("contenuto stream non valido");
    return std::string(trimmed);
}

std::string derive_key(std::string_view label, std::string_view secret)
{
    std::string material(label);
    // The labels hold no zero byte, so this one marks where the label ends and the secret begins.
    material += '\0';
    material.append(secret);
    return crypto::sha256(material);
}

fs::path key_file_path()
{
    // A variable holding only white space counts as unset and leads to the default path.
    const auto named = env_text("QUIVERLY_STREAM_IDENTITY_KEY_FILE");
    if (named && !text::trim_unicode(*named).empty()) {
        std::error_code ec;
        const fs::path expanded = fs::absolute(storage::expand_user(text::trim_unicode(*named)), ec);
        const fs::path resolved = fs::weakly_canonical(expanded, ec);
        // A path that cannot be resolved is used in its expanded, absolute form.
        return ec ? expanded : resolved;
    }
    return current_data_root() / "plugin" / "server" / "stream_identity.key";
}

std::optional<std::string> load_key()
{
    if (const auto secret = env_text("QUIVERLY_STREAM_IDENTITY_SECRET")) {
        const auto trimmed = text::trim_unicode(*secret);
        if (!trimmed.empty())
            return derive_key(kEnvironmentLabel, trimmed);
    }
    // Once the key file yields a secret the bot token is not consulted, so a changed bot token
    // then leaves the key as it is.
    if (const auto secret = storage::load_or_create_secret_file(key_file_path(), kKeyFileBytes))
        return derive_key(kKeyFileLabel, *secret);
    if (const auto token = configured_bot_token(); !token.empty())
        return derive_key(kBotTokenLabel, token);
    return std::nullopt;
}

// Readers load this pointer without the mutex; loading and resetting the key are done under it, so
// two threads do not load the key at the same time.
std::atomic<std::shared_ptr<const std::string>> g_key;
std::mutex g_key_mutex;

// The content enters the tag but not the token, so a token issued for one file fails for another.
// The body has a fixed length, which keeps its border with the content unambiguous.
std::string tag_of(std::string_view key, std::string_view body, std::string_view content)
{
    std::string message(body);
    message += '\0';
    message.append(content);
    return crypto::hmac_sha256(key, message).substr(0, kTagBytes);
}

// Writes the highest byte first: 258 in four bytes becomes 00 00 01 02. Bits above the given width
// are dropped, so callers check the range beforehand.
void put_be(std::string& out, std::uint64_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint64_t get_be(std::string_view bytes)
{
    std::uint64_t value = 0;
    // The cast to an unsigned byte matters: where char is signed, a byte from 0x80 up would
    // otherwise fill the higher bits with ones.
    for (const char c : bytes)
        value = (value << 8) | static_cast<std::uint8_t>(c);
    return value;
}

} // namespace

Result<std::string> single_content_identity(std::string_view channel_id, std::string_view message_id)
{
    const auto channel = text::trim_unicode(channel_id);
    std::optional<std::string> normal;
    // The forms "-1001234", "+1234" and "1234" all become 1234, so a token signed under one
    // spelling verifies under the others. A bare "-100" has no digits after the prefix and ends up
    // in the last branch as the number -100.
    if (channel.starts_with("-100") && all_digits(channel.substr(4)))
        normal = decimal_integer(channel.substr(4));
    else if (channel.starts_with("+") && all_digits(channel.substr(1)))
        normal = decimal_integer(channel.substr(1));
    else
        normal = decimal_integer(channel);
    if (!normal)
        return identity_error("canale stream non valido");
    const auto message = decimal_integer(text::trim_unicode(message_id));
    if (!message)
        return identity_error("messaggio stream non valido");
    // Channel "-1001234" with message "007" gives "s:1234:7".
    return "s:" + *normal + ":" + *message;
}

Result<std::string> multipart_content_identity(std::string_view token)
{
    // The prefix is optional, so a token with it and the same token without it share one identity.
    auto text = text::trim_unicode(token);
    if (text.starts_with(storage::VIRTUAL_PREFIX))
        text.remove_prefix(storage::VIRTUAL_PREFIX.size());
    bool blank = false;
    // decode_utf8 moves pos forward, and the walk stops at the first white space. The ends are
    // trimmed already, so this finds white space inside the token or right after the prefix.
    for (std::size_t pos = 0; pos < text.size() && !blank;)
        blank = text::is_python_space(text::decode_utf8(text, pos));
    if (text.empty() || text::code_point_count(text) > kMaxMultipartToken || blank)
        return identity_error("contenuto multipart non valido");
    return "m:" + std::string(text);
}

Result<std::string> request_content_identity(std::string_view channel_id, std::string_view message_id)
{
    // The trimmed, lower-case copy serves the comparison only; the single-file path gets the
    // channel as it came.
    const std::string channel = text::to_lower(text::trim_unicode(channel_id));
    if (channel == storage::VIRTUAL_CHANNEL_ID || message_id.starts_with(storage::VIRTUAL_PREFIX))
        return multipart_content_identity(message_id);
    return single_content_identity(channel_id, message_id);
}

std::int64_t default_ttl_seconds()
{
    return env_int("QUIVERLY_STREAM_IDENTITY_TTL_SECONDS",
                   kDefaultStreamIdentityTtl,
                   kMinStreamIdentityTtl,
                   kMaxStreamIdentityTtl);
}

Result<std::string> stream_identity_key()
{
    if (auto cached = g_key.load())
        return *cached;
    std::lock_guard lock(g_key_mutex);
    // Another thread may have stored the key while this one waited for the mutex.
    if (auto cached = g_key.load())
        return *cached;
    auto key = load_key();
    if (!key)
        return identity_error("chiave identita stream non disponibile");
    g_key.store(std::make_shared<const std::string>(*key));
    return *key;
}

void reset_signing_key_cache()
{
    // Waits for a load in progress, so that load cannot put its key back after the reset. Callers
    // that already hold a copy of the key keep it.
    std::lock_guard lock(g_key_mutex);
    g_key.store(nullptr);
}

Result<SignedStreamIdentity> sign_stream_identity(std::int64_t user_id,
                                                  std::string_view content_identity,
                                                  std::int64_t now_seconds,
                                                  const SignOptions& options)
{
    if (user_id < 1)
        return identity_error("utente stream non valido");
    QV_TRY(const auto content, checked_content(content_identity));
    std::int64_t expiry = 0;
    // An explicit expiry is not clamped and only has to pass the two checks below. A lifetime is
    // clamped: with now at 1000 and a lifetime of 10, the expiry is 1300.
    if (options.expires_at) {
        expiry = *options.expires_at;
    } else {
        const std::int64_t ttl = std::clamp(options.ttl_seconds.value_or(default_ttl_seconds()),
                                            kMinStreamIdentityTtl,
                                            kMaxStreamIdentityTtl);
        expiry = now_seconds + ttl;
    }
    if (expiry <= now_seconds)
        return identity_error("scadenza stream non valida");
    // A larger value would lose its high bits in the four-byte field and come back as an earlier
    // time.
    if (expiry > kMaxExpiry)
        return identity_error("scadenza stream fuori intervallo");
    QV_TRY(const auto key, stream_identity_key());
    std::string body;
    body += static_cast<char>(kVersion);
    put_be(body, static_cast<std::uint64_t>(expiry), 4);
    put_be(body, static_cast<std::uint64_t>(user_id), 8);
    return SignedStreamIdentity{crypto::base64url_encode(body + tag_of(key, body, content), false), expiry};
}

Result<SignedStreamIdentity>
sign_stream_identity(std::int64_t user_id, std::string_view content_identity, std::int64_t now_seconds)
{
    return sign_stream_identity(user_id, content_identity, now_seconds, SignOptions{});
}

Result<VerifiedStreamIdentity>
verify_stream_identity(std::string_view token, std::string_view content_identity, std::int64_t now_seconds)
{
    const auto text = text::trim_unicode(token);
    if (text.empty() || text.size() > kMaxTokenText)
        return identity_error("token stream non valido");
    std::string padded(text);
    // Restores the padding the decoder requires: a 39-character token gets one "=".
    padded.append((4 - padded.size() % 4) % 4, '=');
    auto bytes = crypto::base64url_decode(padded, crypto::Base64Padding::required);
    // Encoding the bytes again must give the same text. 39 characters carry 234 bits for 232 bits
    // of data, so without this check several texts could stand for one token.
    if (!bytes.ok() || crypto::base64url_encode(*bytes, false) != text || bytes->size() != kTokenBytes)
        return identity_error("token stream non valido");
    const std::string_view raw = *bytes;
    const auto expiry = static_cast<std::int64_t>(get_be(raw.substr(1, 4)));
    const std::uint64_t user = get_be(raw.substr(5, 8));
    // These fields are not yet proven genuine. An id above the signed 64-bit maximum is refused
    // because the cast below would turn it negative.
    if (static_cast<std::uint8_t>(raw[0]) != kVersion || user < 1 ||
        user > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return identity_error("token stream non valido");
    QV_TRY(const auto content, checked_content(content_identity));
    QV_TRY(const auto key, stream_identity_key());
    // The comparison takes constant time, so its duration does not tell how many leading bytes of
    // a tag match.
    if (!crypto::constant_time_equal(tag_of(key, raw.substr(0, kBodyBytes), content), raw.substr(kBodyBytes)))
        return identity_error("firma stream non valida");
    // The expiry second itself already counts as expired, in line with signing, which refuses an
    // expiry equal to now.
    if (expiry <= now_seconds)
        return identity_error("token stream scaduto");
    return VerifiedStreamIdentity{static_cast<std::int64_t>(user), expiry};
}

} // namespace qv::streaming::tokens
