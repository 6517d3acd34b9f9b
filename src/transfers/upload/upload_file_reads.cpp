#include "transfers/upload/upload_file_reads.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/crypto/digest.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload {

namespace {

/// Feeds every piece of the file to `take`; the bytes read.
Result<std::int64_t> read_whole(const std::filesystem::path& path, const std::function<void(const char*, std::size_t)>& take)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error(ErrorCode::io, "cannot open " + path.string());
    std::vector<char> buffer(static_cast<std::size_t>(READ_CHUNK));
    std::int64_t done = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got <= 0)
            break;
        take(buffer.data(), static_cast<std::size_t>(got));
        done += got;
    }
    if (in.bad())
        return Error(ErrorCode::io, "cannot read " + path.string());
    return done;
}

} // namespace

Result<PrefetchResult> prefetch(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return Error(ErrorCode::io, "cannot measure " + path.string() + ": " + ec.message());
    const auto start = std::chrono::steady_clock::now();
    auto done = read_whole(path, [](const char*, std::size_t) {});
    if (!done.ok())
        return done.error();
    const double seconds =
        std::max(0.000001, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (*done != static_cast<std::int64_t>(size))
        return Error(ErrorCode::invalid_argument, fmt::format("prefetch read {} bytes, stat() says {}", *done, size));
    return PrefetchResult{*done, seconds};
}

Result<std::string> calc_sha256(const std::filesystem::path& path)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return Error(ErrorCode::crypto, "SHA-256 unavailable");
    auto done = read_whole(path, [&](const char* data, std::size_t size) { EVP_DigestUpdate(ctx.get(), data, size); });
    if (!done.ok())
        return done.error();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return Error(ErrorCode::crypto, "SHA-256 failed");
    return crypto::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::int64_t source_file_size(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    if (ec)
        throw std::filesystem::filesystem_error("file non trovato", path, ec);
    return static_cast<std::int64_t>(bytes);
}

} // namespace qv::transfers::upload
