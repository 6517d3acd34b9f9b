#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::http {
class HttpClient;
}

// The bot's TMDB posters: downloaded in the first size TMDB has (w342, w500, w780, original), made into
// fixed-size JPEGs, kept in <data root>/cache/bot/tmdb_posters (0700, the user's own) under a size cap.
// Nothing in that folder is trusted: a file is used only when it is a regular file (never through a link)
// that decodes as an image; anything else is deleted and fetched again. Blocking: worker threads only.
namespace qv::bot::tmdb {

inline constexpr const char* kPosterSizes[] = {"w342", "w500", "w780", "original"};
inline constexpr int kPosterWidth = 320;
inline constexpr int kPosterHeight = 480;
inline constexpr int kPosterJpegQuality = 82;
inline constexpr std::int64_t kPosterCacheDefaultMb = 1024;
inline constexpr double kPosterCacheKeepRatio = 0.85;
inline constexpr std::int64_t kPosterCacheMaxAgeSeconds = 3888000;
inline constexpr std::int64_t kPosterPruneIntervalSeconds = 1800;
inline constexpr std::int64_t kPosterTempMaxAgeSeconds = 600;
inline constexpr std::chrono::seconds kPosterDownloadTimeout{8};

/// A network failure or an HTTP error status of one poster address.
class PosterDownloadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// `<data root>/cache/bot/tmdb_posters` of the process's data root.
[[nodiscard]] std::filesystem::path default_poster_folder();

class PosterCache
{
public:
    struct Stats
    {
        std::int64_t files = 0;
        std::int64_t bytes = 0;
    };

    /// `image_base`: the TMDB image endpoint (ending in "/t/p") whose addresses are TMDB image paths.
    PosterCache(std::filesystem::path folder, std::string image_base);
    ~PosterCache();
    PosterCache(const PosterCache&) = delete;
    PosterCache& operator=(const PosterCache&) = delete;

    [[nodiscard]] const std::filesystem::path& folder() const { return m_folder; }

    /// The cap from a number or numeric text (cut to its whole part; anything else 1024), clamped to
    /// 64..102400 MB; prunes at once; the MB in force.
    std::int64_t configure_poster_cache(const nlohmann::json& megabytes);
    [[nodiscard]] std::int64_t cap_bytes() const;

    /// "/abc.jpg" of a reference that is a TMDB image path or address; empty otherwise.
    [[nodiscard]] std::string tmdb_image_path(std::string_view reference) const;
    /// The addresses tried for a reference, in order, without repeats.
    [[nodiscard]] std::vector<std::string> candidate_urls(std::string_view reference) const;

    /// The first candidate that downloads, or empty; never throws.
    [[nodiscard]] std::string
    download_best_poster(std::string_view source, std::chrono::milliseconds timeout = kPosterDownloadTimeout);
    /// The local file of one address (a hit costs no request), or empty when the folder is refused, the
    /// answer is not an image or is empty; throws PosterDownloadError on network and HTTP failures.
    [[nodiscard]] std::string download_poster(std::string_view url,
                                              std::chrono::milliseconds timeout = kPosterDownloadTimeout);
    /// The fixed-size JPEG of a local image (width 240..720, height 360..1080, quality 60..95; 0 gives the
    /// default); empty when the source is missing, empty or does not decode; the source when the copy
    /// cannot be written.
    [[nodiscard]] std::string normalize_poster_image(std::string_view path,
                                                     int width = kPosterWidth,
                                                     int height = kPosterHeight,
                                                     int quality = kPosterJpegQuality);

    /// Drops temporary files older than 10 minutes, empty files and files older than 45 days, then the
    /// oldest files down to 85 % of the cap when over it. Unforced: at most once in 30 minutes.
    void prune(bool force);
    /// Posters and copies in the folder (not the downloads under way).
    [[nodiscard]] Stats stats() const;
    /// The folder exists (made when missing), is no link, is the user's own and of mode 0700.
    [[nodiscard]] bool folder_usable(bool create);

private:
    std::filesystem::path m_folder;
    std::string m_image_base;
    std::unique_ptr<http::HttpClient> m_http;
    mutable std::mutex m_mutex; // the cap, the time of the last pruning; serialises pruning
    std::int64_t m_cap_bytes;
    std::optional<std::chrono::steady_clock::time_point> m_last_prune;
    std::atomic<bool> m_refused_said{false}; // the refused folder is told once until it is usable again
};

} // namespace qv::bot::tmdb
