#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace qv::media::scrapers {

/// The tags and stream properties of a local audio file, read with TagLib: title, artists, album, dates,
/// numbers, the TIDAL ids a tagger left, duration, bitrate, sample rate, bit depth, codec, and `raw` with
/// the common-name view (`easy`) and the format's own tags (`full`). An empty object for a path that is
/// not a regular file or not audio. Blocking; any thread but the GUI thread and an event loop's.
[[nodiscard]] nlohmann::json read_audio_tags(const std::filesystem::path& path);

} // namespace qv::media::scrapers
