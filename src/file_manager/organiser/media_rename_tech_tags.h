#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/sqlite/connection.h"

// Technical tags of a media file (edition, resolution, codecs, HDR, channels, size) for rename templates:
// read from the name first and, when a template asks for a probe tag, from the media itself through the
// outside program ffprobe, on a local copy or on the local streaming server's link of the Telegram file.
// Every failure ends in the name's tags and a probe status; nothing here stops the caller.
namespace qv::file_manager {
struct SortUnit;
}

namespace qv::file_manager::organiser {

struct TechSpecs
{
    std::string edition;
    std::string video_format;
    std::string video_codec;
    std::string hdr;
    std::string audio_codec;
    std::string audio_channels;
    std::string filesize;
    std::string probe_source = "filename";
    std::string probe_status;
    std::string probe_path;
    std::string probe_transport;
};

/// The local streaming server's links, as the probes need them; the streaming side implements it (its
/// `generate_link` with the local preference). No request is made.
class StreamLinkPort
{
public:
    virtual ~StreamLinkPort() = default;
    /// The loopback link of a file; a "qvmulti:<token>" message id names a multi-part group.
    [[nodiscard]] virtual std::string local_link(std::string_view message_id,
                                                 std::string_view channel_id) const = 0;
    /// Whether `url` is one of this server's links on the loopback address.
    [[nodiscard]] virtual bool is_own_local_link(std::string_view url) const = 0;
};

[[nodiscard]] TechSpecs media_rename_specs_from_name(std::string_view logical_name, std::int64_t size = 0);
[[nodiscard]] std::string media_rename_detect_edition(std::string_view text);
[[nodiscard]] std::string media_rename_resolution_from_dims(const nlohmann::json& width,
                                                            const nlohmann::json& height);
/// `kind` "video" or "audio".
[[nodiscard]] std::string media_rename_codec_label(std::string_view codec, std::string_view kind);
[[nodiscard]] std::string media_rename_channels_label(const nlohmann::json& channels,
                                                      std::string_view layout);
[[nodiscard]] std::string media_rename_hdr_from_video_stream(const nlohmann::json& stream,
                                                             std::string_view fallback);

/// QUIVERLY_FFPROBE_BIN when it names an existing file, else ffprobe on PATH, else the application's
/// plugin/upload/bin copy; none when absent.
[[nodiscard]] std::optional<std::filesystem::path> media_rename_ffprobe_bin();
[[nodiscard]] bool media_rename_is_stream_url(std::string_view value);
/// The URL with "qv_probe=1" appended after "&" or "?".
[[nodiscard]] std::string media_rename_probe_url(std::string_view url);
/// The probe link of the unit on the local server; none without a message or channel id.
[[nodiscard]] std::optional<std::string> media_rename_stream_probe_url(const SortUnit& unit,
                                                                       std::string_view logical_name,
                                                                       const StreamLinkPort& links);

/// The values of caption lines that name a source file ("Copy from:", "Percorso reale:", ...), in order.
[[nodiscard]] std::vector<std::string> media_rename_caption_source_candidates(std::string_view caption);
/// The candidate (quotes off, "~" expanded, absolute), or the logical name inside it when it is a folder,
/// when that is a regular file.
[[nodiscard]] std::optional<std::filesystem::path>
media_rename_existing_media_path(std::string_view candidate, std::string_view logical_name);
/// The newest upload record naming the file (by name, or a path holding its stem) whose path is a file.
[[nodiscard]] std::optional<std::filesystem::path> media_rename_upload_table_path(
    storage::sqlite::Database& db, std::string_view logical_name, const SortUnit& unit);
[[nodiscard]] std::optional<std::filesystem::path> media_rename_local_probe_path(
    storage::sqlite::Database& db, const SortUnit& unit, std::string_view logical_name);

/// The name's specs improved by ffprobe on a local file or on our own loopback stream link.
[[nodiscard]] TechSpecs media_rename_probe_specs(std::string_view source,
                                                 std::string_view logical_name,
                                                 std::int64_t size,
                                                 const StreamLinkPort& links);

/// A copy of the template values with the technical tags added (probing when `needs_probe`).
[[nodiscard]] nlohmann::json media_rename_add_specs_to_values(storage::sqlite::Database& db,
                                                              const SortUnit& unit,
                                                              std::string_view logical_name,
                                                              const nlohmann::json& values,
                                                              bool needs_probe,
                                                              const StreamLinkPort& links);

} // namespace qv::file_manager::organiser
