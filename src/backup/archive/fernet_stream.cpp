/*
 * Turns a byte stream into a Fernet token and back piece by piece, with AES-128-CBC and
 * HMAC-SHA256 from OpenSSL. When writing, plaintext passes through the cipher, and the ciphertext
 * goes both to the HMAC and through the base64 encoder to the sink; finish() flushes the stages in
 * that order and appends the HMAC. When reading, the file is decoded twice: once to check length,
 * version and HMAC, then to decrypt while the HMAC is computed again. The stages carry state
 * between calls, so pieces may be cut anywhere but must arrive in order.
 */
#include "backup/archive/fernet_stream.h"

#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"

namespace qv::backup {

namespace {

// Indexed by the 6-bit value. Decoder::update() computes the inverse from character ranges, so the
// two must agree.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kChunk = 1 << 16;
// Version byte, 64-bit time and IV: 25 bytes ahead of the ciphertext.
constexpr std::size_t kHeader = 1 + 8 + 16;
constexpr std::size_t kMac = 32;

Error crypto_error(const char* what)
{
    return Error(ErrorCode::crypto, std::string("token Fernet non valido: ") + what);
}

struct Keys
{
    std::string signing;
    std::string encryption;
};

Result<Keys> parse_key(std::string_view key_text)
{
    auto raw = crypto::base64url_decode(key_text, crypto::Base64Padding::required);
    if (!raw.ok() || raw.value().size() != 32)
        return Error(ErrorCode::crypto, "chiave Fernet non valida: servono 32 byte in base64 urlsafe");
    // The first 16 bytes sign and the last 16 encrypt, as Fernet lays them down; swapped halves
    // would make existing tokens unreadable.
    return Keys{raw.value().substr(0, 16), raw.value().substr(16)};
}

/// HMAC-SHA256 fed in pieces.
class Hmac
{
public:
    explicit Hmac(const std::string& key)
    {
        m_mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        m_ctx = m_mac ? EVP_MAC_CTX_new(m_mac) : nullptr;
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        // A failure here or in update() stays in m_ok and is reported by final(), so callers need
        // to check only that one result.
        m_ok =
            m_ctx &&
            EVP_MAC_init(m_ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
    }

    ~Hmac()
    {
        EVP_MAC_CTX_free(m_ctx);
        EVP_MAC_free(m_mac);
    }

    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    void update(std::string_view bytes)
    {
        m_ok = m_ok &&
               EVP_MAC_update(m_ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    }

    Result<std::string> final()
    {
        std::string out(32, '\0');
        std::size_t len = 0;
        if (!m_ok ||
            EVP_MAC_final(m_ctx, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) != 1 ||
            len != 32)
            return Error(ErrorCode::crypto, "HMAC non disponibile");
        return out;
    }

private:
    EVP_MAC* m_mac = nullptr;
    EVP_MAC_CTX* m_ctx = nullptr;
    bool m_ok = false;
};

class Cipher
{
public:
    Cipher(const std::string& key, const std::string& iv, bool encrypt)
        : m_ctx(EVP_CIPHER_CTX_new())
    {
        m_ok = m_ctx && EVP_CipherInit_ex(m_ctx,
                                          EVP_aes_128_cbc(),
                                          nullptr,
                                          reinterpret_cast<const unsigned char*>(key.data()),
                                          reinterpret_cast<const unsigned char*>(iv.data()),
                                          encrypt ? 1 : 0) == 1;
    }

    ~Cipher() { EVP_CIPHER_CTX_free(m_ctx); }

    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;

    Result<std::string> update(std::string_view in)
    {
        // The cipher works in 16-byte blocks and may release one held back from an earlier call,
        // so the output can be longer than the input; 32 spare bytes cover that. It can also be
        // shorter: 5 bytes into a fresh encryption give len 0.
        std::string out(in.size() + 32, '\0');
        int len = 0;
        if (!m_ok || EVP_CipherUpdate(m_ctx,
                                      reinterpret_cast<unsigned char*>(out.data()),
                                      &len,
                                      reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1)
            return crypto_error("AES");
        out.resize(static_cast<std::size_t>(len));
        return out;
    }

    Result<std::string> final()
    {
        // Encrypting yields the last padded block, 16 bytes even when the input ended on a block
        // boundary. Decrypting yields the 0 to 15 bytes left once the padding is removed, and
        // malformed padding is an error.
        std::string out(32, '\0');
        int len = 0;
        if (!m_ok || EVP_CipherFinal_ex(m_ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
            return crypto_error("padding");
        out.resize(static_cast<std::size_t>(len));
        return out;
    }

private:
    EVP_CIPHER_CTX* m_ctx;
    bool m_ok = false;
};

/// URL-safe base64 with padding, fed in pieces.
class Encoder
{
public:
    explicit Encoder(ByteSink& out)
        : m_out(out)
    {}

    Result<void> update(std::string_view bytes)
    {
        std::string text;
        text.reserve((bytes.size() + 3) / 3 * 4 + 4);
        // Only whole groups of three are encoded; one or two leftover bytes wait in m_group for
        // the next call, since padding may appear only at the end of the token.
        for (const char ch : bytes) {
            m_group[m_fill++] = static_cast<unsigned char>(ch);
            if (m_fill == 3) {
                emit(text, 3);
                m_fill = 0;
            }
        }
        return m_out.write(text);
    }

    Result<void> final()
    {
        std::string text;
        if (m_fill > 0) {
            // Clears bytes left from the previous group, whose bits would otherwise end up in the
            // last character before the padding.
            for (std::size_t i = m_fill; i < 3; ++i)
                m_group[i] = 0;
            emit(text, m_fill);
            m_fill = 0;
        }
        return m_out.write(text);
    }

private:
    void emit(std::string& text, std::size_t n) const
    {
        // One byte gives two characters and "==", two give three and "=". For "Ma" v is 0x4D6100,
        // its first three 6-bit values are 19, 22 and 4, and the text is "TWE=".
        const unsigned v = (m_group[0] << 16) | (m_group[1] << 8) | m_group[2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        text += n > 2 ? kAlphabet[v & 63] : '=';
    }

    ByteSink& m_out;
    std::array<unsigned, 3> m_group{};
    std::size_t m_fill = 0;
};

/// Strict URL-safe base64 decoding in pieces; padding only at the very end.
class Decoder
{
public:
    Result<std::string> update(std::string_view text)
    {
        std::string out;
        out.reserve(text.size() / 4 * 3 + 3);
        for (const char ch : text) {
            if (m_done)
                return crypto_error("dati dopo il padding");
            int v;
            if (ch >= 'A' && ch <= 'Z')
                v = ch - 'A';
            else if (ch >= 'a' && ch <= 'z')
                v = ch - 'a' + 26;
            else if (ch >= '0' && ch <= '9')
                v = ch - '0' + 52;
            else if (ch == '-')
                v = 62;
            else if (ch == '_')
                v = 63;
            else if (ch == '=')
                v = -1;
            else
                return crypto_error("carattere non base64");
            if (v < 0) {
                // One character holds 6 bits, less than a byte, so "A===" is refused and padding
                // can start only at the third place.
                if (m_fill < 2)
                    return crypto_error("padding");
                m_pad++;
                m_quad[m_fill++] = 0;
            } else {
                // Refuses a character after "=" within the same group, as in "AA=A"; after a
                // complete padded group m_done does so.
                if (m_pad)
                    return crypto_error("padding");
                m_quad[m_fill++] = v;
            }
            if (m_fill == 4) {
                const unsigned g = (m_quad[0] << 18) | (m_quad[1] << 12) | (m_quad[2] << 6) | m_quad[3];
                out += static_cast<char>((g >> 16) & 0xFF);
                // Each "=" takes away one output byte: "TWE=" decodes to "Ma" and "TQ==" to "M".
                if (m_pad < 2)
                    out += static_cast<char>((g >> 8) & 0xFF);
                if (m_pad < 1)
                    out += static_cast<char>(g & 0xFF);
                m_fill = 0;
                m_done = m_pad > 0;
            }
        }
        return out;
    }

    [[nodiscard]] bool complete() const { return m_fill == 0; }

private:
    std::array<unsigned, 4> m_quad{};
    std::size_t m_fill = 0;
    int m_pad = 0;
    bool m_done = false;
};

std::string header_bytes(std::uint64_t timestamp, const std::string& iv)
{
    // The time is written big-endian, highest byte first: 258 ends in the bytes 01 02.
    std::string h(1, static_cast<char>(0x80));
    for (int i = 7; i >= 0; --i)
        h += static_cast<char>((timestamp >> (8 * i)) & 0xFF);
    return h + iv;
}

/// Reads the token file in chunks, decoded; a trailing line break is allowed.
template <class F> Result<std::uint64_t> for_each_decoded(const std::filesystem::path& file, F&& f)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Error(ErrorCode::io, "cannot read " + file.string());
    Decoder dec;
    std::vector<char> buf(kChunk);
    std::uint64_t total = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::string_view text(buf.data(), static_cast<std::size_t>(in.gcount()));
        // Line breaks are dropped only from the piece where the read met the end of the file; one
        // inside the token reaches the decoder and fails as a non-base64 character.
        if (!in) {
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.remove_suffix(1);
        }
        QV_TRY(std::string bytes, dec.update(text));
        total += bytes.size();
        QV_TRY_VOID(f(std::string_view(bytes)));
    }
    // The loop ends both at the end of the file and on a read error; bad() tells them apart, so a
    // failing disk is not reported as a malformed token.
    if (in.bad())
        return Error(ErrorCode::io, "cannot read " + file.string());
    // A text whose length is not a multiple of four leaves a group open here.
    if (!dec.complete())
        return crypto_error("lunghezza");
    return total;
}

} // namespace

// The encoder holds a reference to the sink and `sink` points to the same object, so the sink must
// outlive the writer.
struct FernetWriter::State
{
    State(ByteSink& out, const Keys& keys, const std::string& iv)
        : encoder(out)
        , hmac(keys.signing)
        , cipher(keys.encryption, iv, true)
    {}

    Encoder encoder;
    Hmac hmac;
    Cipher cipher;
    bool finished = false;
    ByteSink* sink = nullptr;
};

FernetWriter::FernetWriter(std::unique_ptr<State> state)
    : m_state(std::move(state))
{}

FernetWriter::~FernetWriter() = default;

Result<void> check_fernet_key(std::string_view key_text)
{
    QV_TRY(Keys keys, parse_key(key_text));
    OPENSSL_cleanse(keys.signing.data(), keys.signing.size());
    OPENSSL_cleanse(keys.encryption.data(), keys.encryption.size());
    return {};
}

Result<std::unique_ptr<FernetWriter>>
FernetWriter::create(ByteSink& out, std::string_view key_text, std::uint64_t timestamp, std::string iv)
{
    QV_TRY(Keys keys, parse_key(key_text));
    if (iv.empty()) {
        // CBC needs an unpredictable IV for each token under one key. Passing an IV makes the
        // token reproducible.
        QV_TRY(iv, crypto::random_bytes(16));
    }
    if (iv.size() != 16)
        return Error(ErrorCode::invalid_argument, "IV Fernet di 16 byte");
    auto state = std::make_unique<State>(out, keys, iv);
    state->sink = &out;
    // Wiped only now, because the cipher and the HMAC took their keys while State was being built.
    OPENSSL_cleanse(keys.signing.data(), keys.signing.size());
    OPENSSL_cleanse(keys.encryption.data(), keys.encryption.size());
    const std::string header = header_bytes(timestamp, iv);
    // The HMAC covers the raw bytes, not their base64 text, and begins with the header. The 25
    // header bytes make eight groups and one byte over, which the encoder holds until ciphertext
    // follows.
    state->hmac.update(header);
    QV_TRY_VOID(state->encoder.update(header));
    return std::unique_ptr<FernetWriter>(new FernetWriter(std::move(state)));
}

Result<void> FernetWriter::write(std::string_view bytes)
{
    // Chunks bound the buffers and keep the length within the int that OpenSSL takes: 150000 bytes
    // go as 65536, 65536 and 18928.
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        QV_TRY(std::string cipher, m_state->cipher.update(bytes.substr(at, kChunk)));
        m_state->hmac.update(cipher);
        QV_TRY_VOID(m_state->encoder.update(cipher));
    }
    return {};
}

Result<void> FernetWriter::finish()
{
    if (m_state->finished)
        return {};
    m_state->finished = true;
    // The order is fixed: the padded last block must be signed before the HMAC is closed, the HMAC
    // is encoded but not signed, and encoder.final() comes last because it may write "=", which
    // ends the token.
    QV_TRY(std::string tail, m_state->cipher.final());
    m_state->hmac.update(tail);
    QV_TRY_VOID(m_state->encoder.update(tail));
    QV_TRY(std::string mac, m_state->hmac.final());
    QV_TRY_VOID(m_state->encoder.update(mac));
    QV_TRY_VOID(m_state->encoder.final());
    return m_state->sink->finish();
}

Result<void>
decrypt_fernet_file(const std::filesystem::path& token_file, std::string_view key_text, ByteSink& out)
{
    QV_TRY(Keys keys, parse_key(key_text));

    // Pass 1: the length, the header and the HMAC over everything but the last 32 bytes.
    std::string header;
    std::string tail; // the last kMac bytes seen so far
    Hmac first(keys.signing);
    QV_TRY(const std::uint64_t total,
           for_each_decoded(token_file, [&](std::string_view bytes) -> Result<void> {
               if (header.size() < kHeader) {
                   const std::size_t take = std::min(kHeader - header.size(), bytes.size());
                   header.append(bytes.substr(0, take));
               }
               tail.append(bytes);
               // The end of the token is not known while reading, so the newest 32 bytes are held
               // back from the HMAC. With 32 held, a piece of 49152 bytes feeds 49152 and leaves
               // 32 again; at the end `tail` is the stored HMAC.
               if (tail.size() > kMac) {
                   first.update(std::string_view(tail).substr(0, tail.size() - kMac));
                   tail.erase(0, tail.size() - kMac);
               }
               return {};
           }));
    // The smallest token is 25 + 16 + 32 = 73 bytes, because empty input still gives one padded
    // block. 20 bytes of plaintext give 32 of ciphertext and a total of 89, and 89 - 25 - 32 is a
    // multiple of 16. Passing this check also guarantees a full header for the lines below.
    if (total < kHeader + 16 + kMac || (total - kHeader - kMac) % 16 != 0)
        return crypto_error("lunghezza");
    if (static_cast<unsigned char>(header[0]) != 0x80)
        return crypto_error("versione");
    QV_TRY(std::string mac1, first.final());
    if (!crypto::constant_time_equal(mac1, tail))
        return crypto_error("firma");

    // Pass 2: decrypt the ciphertext, checking the HMAC again (the file may have changed in between).
    const std::string iv = header.substr(9, 16);
    Cipher cipher(keys.encryption, iv, false);
    Hmac second(keys.signing);
    // Offsets count decoded bytes. For a total of 89 in one piece, the HMAC takes 0 to 57, the
    // cipher 25 to 57, and 57 to 89 is the stored HMAC.
    const std::uint64_t cipher_end = total - kMac;
    std::uint64_t pos = 0;
    std::string mac2_expected;
    auto second_pass = for_each_decoded(token_file, [&](std::string_view bytes) -> Result<void> {
        const std::uint64_t start = pos;
        pos += bytes.size();
        const std::uint64_t body_from = std::max<std::uint64_t>(start, 0);
        const std::uint64_t body_to = std::min<std::uint64_t>(pos, cipher_end);
        // False for a piece that starts at or beyond cipher_end, which keeps body_to - start from
        // wrapping below zero.
        if (body_to > body_from)
            second.update(bytes.substr(0, body_to - start));
        // The stored HMAC may be split over two pieces: the first is cut at cipher_end, the next
        // is taken from its start.
        if (pos > cipher_end)
            mac2_expected.append(bytes.substr(cipher_end > start ? cipher_end - start : 0));
        const std::uint64_t c_from = std::max<std::uint64_t>(start, kHeader);
        const std::uint64_t c_to = std::min<std::uint64_t>(pos, cipher_end);
        if (c_to > c_from) {
            QV_TRY(std::string plain, cipher.update(bytes.substr(c_from - start, c_to - c_from)));
            QV_TRY_VOID(out.write(plain));
        }
        return {};
    });
    if (!second_pass.ok())
        return second_pass.error();
    QV_TRY(std::string mac2, second.final());
    // The second comparison matters when the file was replaced by another valid token under the
    // same key: that one matches its own HMAC but not the one from pass 1.
    if (!crypto::constant_time_equal(mac2, mac2_expected) || !crypto::constant_time_equal(mac2, mac1))
        return crypto_error("il file e' cambiato durante la lettura");
    // Decryption holds back the last block because it may be padding, so the end of the plaintext
    // is released only after the second HMAC check, and `out` is finished last.
    QV_TRY(std::string last, cipher.final());
    QV_TRY_VOID(out.write(last));
    OPENSSL_cleanse(keys.signing.data(), keys.signing.size());
    OPENSSL_cleanse(keys.encryption.data(), keys.encryption.size());
    return out.finish();
}

} // namespace qv::backup
