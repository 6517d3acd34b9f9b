#include "media/publishing/fernet_stream.h"

#include <array>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"

namespace qv::media::publishing {

namespace fs = std::filesystem;

namespace {

AtomicWriteOptions private_output()
{
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    return options;
}

Error incomplete()
{
    return Error(ErrorCode::corrupt, std::string(kStreamIncompleteText));
}

Error foreign_key(std::string_view expected_key_id)
{
    return Error(ErrorCode::crypto,
                 "Backup media cifrato con una chiave diversa da quelle di questa installazione (Key-Id " +
                     std::string(expected_key_id.empty() ? "sconosciuto" : expected_key_id) + ").");
}

Result<std::ifstream> open_source(const fs::path& source)
{
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (!fs::exists(source, ec))
            return Error(ErrorCode::not_found, "file non trovato: " + source.string());
        return Error(ErrorCode::io, "file non leggibile: " + source.string());
    }
    return in;
}

/// Reads up to `size` bytes; the count read.
std::size_t read_some(std::ifstream& in, std::string& buffer, std::size_t size)
{
    buffer.resize(size);
    in.read(buffer.data(), static_cast<std::streamsize>(size));
    const auto got = static_cast<std::size_t>(in.gcount());
    buffer.resize(got);
    return got;
}

/// The keys in the order they are tried: the expected id first.
std::vector<std::size_t> try_order(const std::vector<StreamKey>& keys, std::string_view expected_key_id)
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!expected_key_id.empty() && keys[i].key_id == expected_key_id)
            order.push_back(i);
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (expected_key_id.empty() || keys[i].key_id != expected_key_id)
            order.push_back(i);
    return order;
}

/// Decrypts `token` with the chosen key, or (none chosen yet) with the first key that opens it.
Result<std::string> open_token(std::string_view token,
                               const std::vector<StreamKey>& keys,
                               const std::vector<std::size_t>& order,
                               std::optional<std::size_t>& chosen,
                               std::string_view expected_key_id)
{
    if (chosen)
        return keys[*chosen].cipher->decrypt(token);
    for (const auto index : order) {
        if (!keys[index].cipher)
            continue;
        auto plain = keys[index].cipher->decrypt(token);
        if (plain.ok()) {
            chosen = index;
            return plain;
        }
    }
    return foreign_key(expected_key_id);
}

std::uint32_t read_be32(std::string_view bytes)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

} // namespace

std::string fernet_key_id(std::string_view key_text)
{
    return crypto::to_hex(crypto::sha256(key_text)).substr(0, 8);
}

Result<void> write_fernet_stream(const fs::path& source,
                                 const fs::path& destination,
                                 const crypto::Fernet& cipher,
                                 StreamDurability durability)
{
    QV_TRY(auto in, open_source(source));
    auto options = private_output();
    options.durable = durability == StreamDurability::synced;
    QV_TRY(auto out, AtomicFile::create(destination, options));
    QV_TRY_VOID(out.write(FERNET_STREAM_MAGIC));

    // Chunks are read straight into the buffers their tokens are made in, and two are encrypted at once,
    // each on a thread of its own, while this thread reads the next chunk and writes the finished tokens
    // in plaintext order: one core alone is slower than the page cache. Memory stays at three tokens.
    constexpr std::size_t kSlots = 3;
    std::array<std::string, kSlots> tokens;
    std::array<std::future<Result<void>>, kSlots> jobs; // after `tokens`: destroyed (joined) first
    // Waits for the slot's job, if any, and writes its token.
    const auto finish = [&](std::size_t index) -> Result<void> {
        if (!jobs[index].valid())
            return {};
        QV_TRY_VOID(jobs[index].get());
        const auto& token = tokens[index];
        const auto length = static_cast<std::uint32_t>(token.size());
        const std::array<char, 4> prefix{static_cast<char>(length >> 24),
                                         static_cast<char>(length >> 16),
                                         static_cast<char>(length >> 8),
                                         static_cast<char>(length)};
        QV_TRY_VOID(out.write(std::string_view(prefix.data(), prefix.size())));
        return out.write(token);
    };
    const std::size_t full_offset = crypto::Fernet::plaintext_offset(FERNET_STREAM_CHUNK_SIZE);
    std::size_t next = 0; // the slot the next chunk goes to; the others hold older jobs, oldest next
    for (;;) {
        QV_TRY_VOID(finish(next));
        auto& token = tokens[next];
        token.resize(crypto::Fernet::token_size(FERNET_STREAM_CHUNK_SIZE));
        in.read(token.data() + full_offset, static_cast<std::streamsize>(FERNET_STREAM_CHUNK_SIZE));
        if (in.bad())
            return Error(ErrorCode::io, "lettura fallita: " + source.string());
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        if (got < FERNET_STREAM_CHUNK_SIZE) {
            // A shorter token begins its plaintext earlier.
            const std::size_t offset = crypto::Fernet::plaintext_offset(got);
            std::memmove(token.data() + offset, token.data() + full_offset, got);
            token.resize(crypto::Fernet::token_size(got));
        }
        jobs[next] = std::async(std::launch::async,
                                [&cipher, &token, got] { return cipher.seal_in_place(token, got); });
        next = (next + 1) % kSlots;
        if (got < FERNET_STREAM_CHUNK_SIZE)
            break;
    }
    for (std::size_t i = 0; i < kSlots; ++i)
        QV_TRY_VOID(finish((next + i) % kSlots));
    QV_TRY_VOID(out.write(std::string_view("\0\0\0\0", 4)));
    return out.commit();
}

Result<std::size_t> read_fernet_stream(const fs::path& source,
                                       const fs::path& destination,
                                       const std::vector<StreamKey>& keys,
                                       std::string_view expected_key_id)
{
    QV_TRY(auto in, open_source(source));
    std::error_code ec;
    const auto total = fs::file_size(source, ec);
    if (ec)
        return Error(ErrorCode::io, "file non leggibile: " + source.string());
    const auto order = try_order(keys, expected_key_id);
    std::optional<std::size_t> chosen;
    QV_TRY(auto out, AtomicFile::create(destination, private_output()));

    std::string buffer;
    read_some(in, buffer, FERNET_STREAM_MAGIC.size());
    if (buffer != FERNET_STREAM_MAGIC) {
        // The whole-file form: one token, read at once.
        QV_TRY(auto whole, read_file(source));
        QV_TRY(const auto plain, open_token(whole, keys, order, chosen, expected_key_id));
        QV_TRY_VOID(out.write(plain));
        QV_TRY_VOID(out.commit());
        return *chosen;
    }
    std::uintmax_t position = FERNET_STREAM_MAGIC.size();
    for (;;) {
        if (read_some(in, buffer, 4) < 4)
            return incomplete();
        position += 4;
        const std::uint32_t length = read_be32(buffer);
        if (length == 0)
            break; // bytes after the terminator are not ours
        // A length past the file's end is a cut stream: refuse it before allocating anything.
        if (length > total - position)
            return incomplete();
        if (read_some(in, buffer, length) < length)
            return incomplete();
        position += length;
        QV_TRY(const auto plain, open_token(buffer, keys, order, chosen, expected_key_id));
        QV_TRY_VOID(out.write(plain));
    }
    QV_TRY_VOID(out.commit());
    // An empty plaintext has no token to choose a key by: the first key to try stands.
    return chosen ? *chosen : (order.empty() ? 0 : order.front());
}

} // namespace qv::media::publishing
