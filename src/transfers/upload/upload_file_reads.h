#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

// Whole-file reads of a source, in READ_CHUNK pieces.
namespace qv::transfers::upload {

struct PrefetchResult
{
    std::int64_t bytes = 0;
    double seconds = 0;
};

/// Reads the file once and times it (at least 0.000001 s); an error when the bytes read differ from the
/// size reported before: "prefetch read {done} bytes, stat() says {size}".
[[nodiscard]] Result<PrefetchResult> prefetch(const std::filesystem::path& path);

/// The size of a file about to be sent; filesystem_error "file non trovato" when it cannot be measured.
/// Blocking.
[[nodiscard]] std::int64_t source_file_size(const std::filesystem::path& path);

/// The lower-case hexadecimal SHA-256 of the file's bytes.
[[nodiscard]] Result<std::string> calc_sha256(const std::filesystem::path& path);

} // namespace qv::transfers::upload
