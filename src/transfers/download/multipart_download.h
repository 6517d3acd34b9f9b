#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "mtproto/client.h"
#include "storage/formats/multipart_group.h"
#include "transfers/download/download_engine.h"

// A logical multi-part file rebuilt at a local path: each part into `.<name>.qvmulti` beside the
// destination (each large part resuming block by block), every part checked against its size and caption
// hash, the joined file against the whole-file hash, and only then put in place.
namespace qv::transfers {

/// Fetches one part into the given file, reporting that part's own progress.
using PartDownloader = std::function<mtproto::Task<void>(
    const storage::MultipartPart& part, std::filesystem::path file, DownloadProgress progress)>;

/// The group of a virtual id, read from the index on the env's runner.
mtproto::Task<storage::MultipartGroup> fetch_download_group(const DownloadEnv& env, std::string token);

/// The part hash of a part's caption (64 lower-case hex digits), or "".
[[nodiscard]] std::string multipart_part_sha256(const storage::MultipartPart& part);
/// The one whole-file hash of the group's captions, or "". Two different ones: the io error
/// "metadata multipart non coerenti: SHA256 completi discordanti".
[[nodiscard]] std::string multipart_whole_sha256(const storage::MultipartGroup& group);

/// A regular file of exactly `size` bytes whose SHA-256 (when `hash` is given) is `hash`; hashed on the
/// env's runner.
mtproto::Task<bool> matches_multipart_integrity(const DownloadEnv& env,
                                                std::filesystem::path path,
                                                std::int64_t size,
                                                std::string hash);

/// Binds the staging folder to the group; a folder without a matching manifest is deleted first.
void prepare_multipart_resume_root(const std::filesystem::path& folder,
                                   const std::string& token,
                                   const storage::MultipartGroup& group);

/// Rebuilds the group at `destination` and returns it.
mtproto::Task<std::string> download_multipart_group(const DownloadEnv& env,
                                                    storage::MultipartGroup group,
                                                    std::string token,
                                                    std::filesystem::path destination,
                                                    DownloadProgress progress,
                                                    PartDownloader part_downloader);

} // namespace qv::transfers
