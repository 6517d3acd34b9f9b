/*
 * Turns an image source into a local file for display. A web address is first rewritten to the
 * smaller rendition, and that rewritten address, not the original, supplies both the download and
 * the cache file name, so the two always agree. Other strings are treated as paths and returned
 * unchanged if they name a regular file.
 */
#include "media/inspector/image_preview.h"

#include <system_error>

#include "base/crypto/digest.h"
#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "media/catalog/artwork.h"

namespace qv::media::inspector {

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

} // namespace

std::string preview_url(std::string_view url)
{
    static constexpr std::string_view kOriginal = "/t/p/original";
    static constexpr std::string_view kPreview = "/t/p/w342";
    std::string out;
    std::size_t start = 0;
    // The search resumes after each match, so text already copied is not scanned again; an address
    // without the marker comes back unchanged.
    for (auto found = url.find(kOriginal); found != std::string_view::npos;
         found = url.find(kOriginal, start)) {
        out.append(url.substr(start, found - start));
        out.append(kPreview);
        start = found + kOriginal.size();
    }
    out.append(url.substr(start));
    return out;
}

std::string preview_file_name(std::string_view preview)
{
    // The hash covers the whole address, query included, so addresses differing only in their
    // query get different names.
    const std::string stem = crypto::to_hex(crypto::sha256(preview)).substr(0, 18);
    // The query is cut and the last segment isolated before looking for a dot, so dots in the host
    // or query cannot pass for an extension: "/w342/a.JPG?v=1.2" yields ".JPG".
    auto path = preview.substr(0, preview.find('?'));
    const auto slash = path.rfind('/');
    const auto segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = segment.rfind('.');
    if (dot != std::string_view::npos) {
        const auto ext = segment.substr(dot);
        const auto lower = text::to_lower_ascii(ext);
        if (lower == ".jpg" || lower == ".jpeg" || lower == ".png" || lower == ".webp")
            return stem + std::string(ext);
    }
    return stem + ".jpg";
}

std::filesystem::path preview_folder(const std::filesystem::path& image_cache_dir)
{
    return image_cache_dir / "tmdb" / std::string(kPreviewBucket);
}

std::optional<std::string> resolve_image_source(http::HttpClient& http,
                                                const std::string& source,
                                                const std::filesystem::path& image_cache_dir,
                                                const std::function<bool()>& cancelled)
{
    if (source.empty())
        return std::nullopt;
    if (source.starts_with("http://") || source.starts_with("https://")) {
        const auto preview = preview_url(source);
        auto done = catalog::download_tmdb_image(
            http, preview, image_cache_dir, kPreviewBucket, preview_file_name(preview), cancelled);
        if (!done.ok()) {
            logger()->debug("Immagine non caricata {}: {}", http::redact_url(source), done.error().message);
            return std::nullopt;
        }
        if (done.value().empty())
            return std::nullopt;
        return std::move(done).value();
    }
    // The error_code overload reports an unreadable path as no image instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(source, ec) && !ec)
        return source;
    return std::nullopt;
}

} // namespace qv::media::inspector
