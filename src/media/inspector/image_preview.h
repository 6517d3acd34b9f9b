#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {
class HttpClient;
}

// Where the library inspector keeps its poster previews and how one image source becomes a local file:
// a TMDB address is fetched once at preview width into the inspector's own cache folder, a local path is
// taken when it names a file. Thread: a worker thread (files and the network).
namespace qv::media::inspector {

inline constexpr std::string_view kPreviewBucket = "desktop-hierarchy-inspector";

/// The address with every "/t/p/original" turned into "/t/p/w342" (TMDB's 342-pixel rendition).
[[nodiscard]] std::string preview_url(std::string_view url);
/// 18 hex digits of the SHA-256 of the preview address and the extension of its last path segment when it
/// is .jpg, .jpeg, .png or .webp in any case (kept as written), else ".jpg".
[[nodiscard]] std::string preview_file_name(std::string_view preview);
/// `<image cache>/tmdb/desktop-hierarchy-inspector`.
[[nodiscard]] std::filesystem::path preview_folder(const std::filesystem::path& image_cache_dir);

/// The local file of one source: an http or https address fetched into the preview cache (an existing
/// complete file without a request), or a path that names a regular file. None for anything else; a
/// failure is logged at debug level ("Immagine non caricata <source>: <failure>").
[[nodiscard]] std::optional<std::string> resolve_image_source(http::HttpClient& http,
                                                              const std::string& source,
                                                              const std::filesystem::path& image_cache_dir,
                                                              const std::function<bool()>& cancelled);

} // namespace qv::media::inspector
