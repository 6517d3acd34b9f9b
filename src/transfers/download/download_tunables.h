#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qv::transfers {

inline constexpr std::int64_t MIN_GETFILE_ALIGNMENT = 4096;
inline constexpr std::int64_t MAX_GETFILE_LIMIT = 1048576;
/// A document of at most this size is fetched whole, without blocks.
inline constexpr std::int64_t SMALL_THRESHOLD = 1048576;
inline constexpr const char* RESUME_MANIFEST_NAME = ".quiverly-resume.json";
inline constexpr const char* MULTIPART_RESUME_MANIFEST_NAME = ".quiverly-multipart-resume.json";

/// The largest legal upload.getFile limit not above `requested`: a power of two from 4 KiB to 1 MiB.
[[nodiscard]] std::int64_t legal_getfile_limit(std::int64_t requested);

/// The download engine's and the pool download's knobs, read once from the environment.
struct DownloadTunables
{
    std::int64_t block_size = 1048576;
    int max_concurrency = 6; // block workers of a one-client download
    double first_byte_timeout = 30;
    double stall_timeout = 120;
    double bot_reservation_grace_seconds = 2.0;
    double bot_reservation_retry_seconds = 0.15;
    int transient_retries = 2;
    double transient_retry_base_seconds = 0.75;

    /// From variables as the environment gives them (QUIVERLY_DOWNLOAD_*), each clamped to its range; an
    /// empty or unreadable value gives the default.
    [[nodiscard]] static DownloadTunables from_env(const std::map<std::string, std::string>& env);
    /// The process environment's values, read at the first call.
    [[nodiscard]] static const DownloadTunables& current();
};

} // namespace qv::transfers
