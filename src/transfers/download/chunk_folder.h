#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The files a download keeps beside its destination. Every function here blocks on the file system: event
// loops call them through their BlockingRunner.
namespace qv::transfers {

/// One aligned block of a file: its offset, its length and its number from 0.
struct Block
{
    std::int64_t offset = 0;
    std::int64_t limit = 0;
    std::int64_t index = 0;

    bool operator==(const Block&) const = default;
};

/// 0..size cut at multiples of `block_size`; no block for an empty file.
[[nodiscard]] std::vector<Block> build_blocks(std::int64_t size, std::int64_t block_size);

/// `.<name>.qvparts` beside the destination: the blocks of a chunked download and its manifest.
[[nodiscard]] std::filesystem::path chunk_folder_for(const std::filesystem::path& destination);
/// `.<name>.qvmulti` beside the destination: the parts of a multi-part download.
[[nodiscard]] std::filesystem::path staging_folder_for(const std::filesystem::path& destination);
/// `part_<index>` of a block in its chunk folder.
[[nodiscard]] std::filesystem::path block_file(const std::filesystem::path& folder, std::int64_t index);

/// Sets the hidden attribute where the file system has one; on Linux a leading dot already hides.
void hide_windows(const std::filesystem::path& path);

/// The manifest's bytes: compact, sorted keys, ASCII escapes.
[[nodiscard]] std::string manifest_text(const nlohmann::json& manifest);
/// Writes the manifest `name` into `folder` through `<name>.tmp-<pid>` and one rename.
void write_manifest(const std::filesystem::path& folder,
                    const std::string& name,
                    const nlohmann::json& manifest);

/// What the resume manifest of a chunk folder must hold for this document and block size.
[[nodiscard]] nlohmann::json resume_manifest(std::string_view channel_id,
                                             std::string_view message_id,
                                             int dc_id,
                                             std::int64_t declared_size,
                                             std::string_view document_id,
                                             std::int64_t block_size);

/// Binds the chunk folder to `expected`: a folder whose manifest is missing, unreadable or different is
/// deleted first ("Chunk resume non compatibili"), so no block of another file is ever merged; then the
/// folder exists with the expected manifest.
void prepare_resume_folder(const std::filesystem::path& folder, const nlohmann::json& expected);

/// The size of a block file already on disk, 0 when there is none.
[[nodiscard]] std::int64_t present_size(const std::filesystem::path& file);
/// Writes one block file in one write; an io DownloadError on failure (nothing half-written is kept).
void write_block(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size);

/// Joins `inputs` in order into `destination` through a hidden temporary file beside it and one rename,
/// then deletes the inputs. A failure leaves the destination as it was and the inputs in place.
void merge_parts(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& destination);
/// Puts `bytes` at `destination` the same way.
void write_destination(const std::filesystem::path& destination, std::string_view bytes);

/// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB pieces; an io DownloadError when unreadable.
[[nodiscard]] std::string sha256_path(const std::filesystem::path& file);

/// Deletes a folder or file and everything under it; errors are ignored.
void remove_quietly(const std::filesystem::path& path);

} // namespace qv::transfers
