#pragma once

#include "media/scrapers/base_scraper.h"

namespace qv::media::scrapers {

/// The sidecar images beside the media (poster.jpg, fanart.jpg, clearlogo.png, ...).
class LocalImageScraper final : public BaseScraper
{
public:
    using BaseScraper::BaseScraper;

    [[nodiscard]] std::string_view provider_name() const override;
    /// At most one entry per type, in the order poster, backdrop, thumb, logo, banner: {type, local_path,
    /// provider "local"}. An empty path, a missing folder, a file or an unreadable folder give an empty list.
    /// At most 17 existence checks; no file is read.
    [[nodiscard]] nlohmann::json images_for_path(const std::string& folder_path) override;
};

} // namespace qv::media::scrapers
