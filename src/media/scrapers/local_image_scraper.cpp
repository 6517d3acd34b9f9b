/*
 * Looks for artwork directly inside a media folder by trying a fixed table of file names, and
 * returns the hits as JSON. For each image type images_for_path takes the first name that is a
 * regular file, then moves on to the next type. Nothing is kept between calls.
 */
#include "media/scrapers/local_image_scraper.h"

#include <array>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "base/logging.h"

namespace qv::media::scrapers {

namespace {

auto logger()
{
    return log::get("media_scrapers");
}

struct Sidecar
{
    const char* type;
    std::initializer_list<const char*> names;
};

// The names stand in order of preference: a folder holding both poster.png and folder.jpg yields
// poster.png.
const std::array<Sidecar, 5> kSidecars{{
    {"poster", {"poster.jpg", "poster.png", "folder.jpg", "cover.jpg", "cover.png"}},
    {"backdrop", {"backdrop.jpg", "backdrop.png", "fanart.jpg", "fanart.png"}},
    {"thumb", {"thumb.jpg", "thumb.png", "thumbnail.jpg", "landscape.jpg"}},
    {"logo", {"logo.png", "clearlogo.png"}},
    {"banner", {"banner.jpg", "banner.png"}},
}};

} // namespace

std::string_view LocalImageScraper::provider_name() const
{
    return "local";
}

nlohmann::json LocalImageScraper::images_for_path(const std::string& folder_path)
{
    auto out = nlohmann::json::array();
    if (folder_path.empty())
        return out;
    const std::filesystem::path folder(folder_path);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec) || ec)
        return out;
    for (const auto& sidecar : kSidecars)
        for (const char* name : sidecar.names) {
            const auto candidate = folder / name;
            const bool regular = std::filesystem::is_regular_file(candidate, ec);
            // A name that cannot be checked is skipped, so a later name of the same type can still
            // match.
            if (ec) {
                logger()->debug("Immagine locale non verificabile {}: {}", candidate.string(), ec.message());
                continue;
            }
            if (regular) {
                out.push_back({{"type", sidecar.type}, {"local_path", candidate.string()}, {"provider", "local"}});
                break;
            }
        }
    return out;
}

} // namespace qv::media::scrapers
