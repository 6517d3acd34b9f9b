#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "media/scrapers/base_scraper.h"

namespace qv::media::scrapers {

/// NFO files are outside input: a file past this size is not read.
inline constexpr std::uintmax_t kMaxNfoBytes = 4u * 1024 * 1024;

/// The XML metadata files that media managers keep beside the media (roots movie, tvshow, episodedetails),
/// read without DTD or entity expansion, with their trailers and theme tunes.
class NfoScraper final : public BaseScraper
{
public:
    using BaseScraper::BaseScraper;

    [[nodiscard]] std::string_view provider_name() const override;

    /// `file_path` with its extension replaced by ".nfo", then movie.nfo and tvshow.nfo in `folder_path`:
    /// the first that is a regular file.
    [[nodiscard]] std::optional<std::filesystem::path> find_nfo(const std::string& file_path,
                                                                const std::string& folder_path = {}) const;
    /// The metadata record of one NFO file; an unreadable or malformed one answers empty with the outcome
    /// failed ("NFO non leggibile ...").
    [[nodiscard]] ScrapeResult parse_nfo(const std::filesystem::path& path) const;
    /// parse_nfo of what find_nfo finds; none when there is no NFO file.
    [[nodiscard]] ScrapeResult identify_from_paths(const std::string& file_path = {},
                                                   const std::string& folder_path = {}) const;
};

/// The YouTube video key in a trailer text or theme reference (watch, embed, shorts and short links, then
/// v= and video_id= parameters), at least 6 characters; none otherwise.
[[nodiscard]] std::optional<std::string> youtube_key(std::string_view text);

} // namespace qv::media::scrapers
