#include "storage/secret_file.h"

#include <system_error>

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"

namespace qv::storage {

namespace fs = std::filesystem;

std::optional<std::string> read_secret_file(const fs::path& file, std::size_t min_size)
{
    auto bytes = read_file(file);
    if (!bytes.ok() || bytes->size() < min_size)
        return std::nullopt;
    (void)::chmod(file.c_str(), 0600);
    return std::move(bytes).value();
}

namespace {

/// Writes `secret` unless the file exists; whatever the file then holds (at least `min_size` bytes).
std::optional<std::string> keep_or_create(const fs::path& file, std::string secret, std::size_t min_size)
{
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    options.replace_existing = false; // a process that lost the race reads the winner's file
    const auto written = write_file_atomic(file, secret, options);
    if (written.ok())
        return secret;
    if (written.error().code == ErrorCode::already_exists)
        return read_secret_file(file, min_size);
    return std::nullopt;
}

} // namespace

std::optional<std::string> load_or_create_secret_file(const fs::path& file, std::size_t size)
{
    std::error_code ec;
    if (fs::exists(file, ec) || ec)
        return read_secret_file(file, size);
    auto secret = crypto::random_bytes(size);
    if (!secret.ok())
        return std::nullopt;
    return keep_or_create(file, std::move(secret).value(), size);
}

std::optional<std::string> load_or_create_secret_text(const fs::path& file, std::size_t random_bytes)
{
    std::error_code ec;
    if (fs::exists(file, ec) || ec)
        return read_secret_file(file, 2 * random_bytes);
    auto secret = crypto::random_bytes(random_bytes);
    if (!secret.ok())
        return std::nullopt;
    return keep_or_create(file, crypto::to_hex(*secret), 2 * random_bytes);
}

std::optional<std::string>
store_secret_text_once(const fs::path& file, std::string text, std::size_t min_size)
{
    std::error_code ec;
    if (fs::exists(file, ec) || ec)
        return read_secret_file(file, min_size);
    return keep_or_create(file, std::move(text), min_size);
}

} // namespace qv::storage
