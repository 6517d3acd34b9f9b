/*
 * Downloads posters over HTTP, or re-encodes local images to a fixed JPEG size, and keeps the
 * results under hash-derived names in one private folder. A reference becomes a list of addresses,
 * which are tried in order until one yields a local file. Both ways of producing a file check the
 * folder first, return a usable file already there, and otherwise fill a temporary file that is
 * renamed to its final name once it is good. A successful store then asks for pruning, which
 * deletes by age and by total size. The mutex covers the cap and the pruning time, while files are
 * coordinated through temporary names and renames.
 */
#include "bot/delivery/tmdb/poster_cache.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "bot/image/poster_image.h"
#include "storage/data_root.h"

namespace qv::bot::tmdb {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 131072;
constexpr std::size_t kMaxPosterBytes = 40u * 1024 * 1024;
constexpr std::int64_t kMb = 1048576;

auto logger()
{
    return log::get("bot.tmdb");
}

/// An owned descriptor, closed once.
struct Descriptor
{
    // A negative value means that nothing was opened, and the destructor then closes nothing.
    int fd = -1;

    explicit Descriptor(int value)
        : fd(value)
    {}

    // A copy would close the same number twice, and by then the number may belong to another file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The first 20 hex digits (80 bits) of the SHA-1, so the same text gives the same file name in any
// process.
std::string hex_prefix(std::string_view text)
{
    return crypto::to_hex(crypto::sha1(text)).substr(0, 20);
}

/// ".jpg", ".jpeg", ".png" or ".webp" of the address's path (before "?"), in lower case; else ".jpg".
std::string url_extension(std::string_view url)
{
    // Query and fragment are cut first, so a dot inside them is not taken for an extension:
    // "/w342/a.PNG?v=1.2" gives ".png".
    auto path = url.substr(0, url.find('?'));
    path = path.substr(0, path.find('#'));
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A name without a dot, or with only a leading one such as ".png", counts as having no
    // extension.
    if (dot == std::string_view::npos || dot == 0)
        return ".jpg";
    const auto ext = text::to_lower_ascii(name.substr(dot));
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp" ? ext : ".jpg";
}

/// The file opened without following a link, when it is a non-empty regular file that decodes.
bool usable_image(const fs::path& file)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO put at this path. Type and size are then
    // checked on the descriptor, so the file that was checked is the one that gets decoded, even
    // if the name is replaced meanwhile.
    const Descriptor in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0)
        return false;

    struct stat st
    {
    };

    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    return image::decodes_as_image(in.fd);
}

/// The entry exists in some form (a file, a link, anything) and is not usable: removed, link itself only.
void drop_entry(const fs::path& file)
{
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec) {
        fs::remove(file, ec);
        logger()->debug("Poster TMDB in cache non valido rimosso: {}", file.string());
    }
}

/// A private temporary file in `folder` ending in ".tmp"; its path through `path`.
int private_temp(const fs::path& folder, std::string& path)
{
    // mkstemps replaces the X's in place and needs the suffix length, 4 for ".tmp". That suffix is
    // how prune() and stats() recognise unfinished files, and sharing the folder with the final
    // name lets rename() replace it in one step.
    path = (folder / "poster-XXXXXX.tmp").string();
    const int fd = ::mkstemps(path.data(), 4);
    if (fd >= 0)
        (void)::fchmod(fd, 0600);
    return fd;
}

bool write_all(int fd, std::string_view bytes)
{
    // write() may take fewer bytes than offered, so the position advances by what was really
    // written, and a call interrupted by a signal is repeated.
    for (std::size_t at = 0; at < bytes.size();) {
        const auto chunk = std::min(kChunk, bytes.size() - at);
        const auto written = ::write(fd, bytes.data() + at, chunk);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        at += static_cast<std::size_t>(written);
    }
    // Flushed before the caller renames, so the final name does not come to stand for data that
    // has not reached the disk.
    return ::fsync(fd) == 0;
}

// Wall-clock time, because prune() compares it with file modification times.
std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Zero selects the fallback, other values are clamped: with 320, 240 and 720, 0 gives 320, 100
// gives 240 and 900 gives 720.
int clamp_or(int value, int fallback, int low, int high)
{
    return std::clamp(value == 0 ? fallback : value, low, high);
}

} // namespace

fs::path default_poster_folder()
{
    return storage::data_root() / "cache" / "bot" / "tmdb_posters";
}

PosterCache::PosterCache(fs::path folder, std::string image_base)
    : m_folder(std::move(folder))
    , m_image_base(std::move(image_base))
    , m_http(std::make_unique<http::HttpClient>(http::ClientOptions{
          .total_timeout = std::chrono::milliseconds(8000), .max_body_bytes = kMaxPosterBytes}))
    , m_cap_bytes(kPosterCacheDefaultMb * kMb)
{}

PosterCache::~PosterCache() = default;

std::int64_t PosterCache::cap_bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_cap_bytes;
}

// "2048.9" gives 2048, true counts as 1 and is raised to 64, and "12abc" or null gives the default
// 1024.
std::int64_t PosterCache::configure_poster_cache(const nlohmann::json& megabytes)
{
    std::optional<double> number;
    if (megabytes.is_number())
        number = megabytes.get<double>();
    else if (megabytes.is_boolean())
        number = megabytes.get<bool>() ? 1.0 : 0.0;
    else if (megabytes.is_string()) {
        const auto text = text::trimmed_unicode(megabytes.get<std::string>());
        // stod throws on text without a number or out of range, which leaves the default in place.
        // It also stops quietly at trailing characters, hence the comparison of the consumed
        // length.
        try {
            std::size_t used = 0;
            const double d = std::stod(text, &used);
            if (used == text.size())
                number = d;
        } catch (const std::exception&) {
        }
    }
    std::int64_t mb = kPosterCacheDefaultMb;
    // stod accepts "nan" and "inf", which are filtered here. The wide clamp comes before the cast
    // because converting a double outside the integer's range is undefined.
    if (number && std::isfinite(*number))
        mb = static_cast<std::int64_t>(std::clamp(std::trunc(*number), -1e12, 1e12));
    mb = std::clamp<std::int64_t>(mb, 64, 102400);
    {
        // The lock ends with this block because prune() takes the same non-recursive mutex, and
        // holding it across the call would deadlock.
        std::lock_guard lock(m_mutex);
        m_cap_bytes = mb * kMb;
    }
    prune(true);
    return mb;
}

bool PosterCache::folder_usable(bool create)
{
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is left for
    // the check below to refuse.
    if (create && fs::symlink_status(m_folder, ec).type() == fs::file_type::not_found) {
        if (auto made = ensure_directory(m_folder.parent_path()); !made.ok())
            return false;
        // EEXIST is accepted because another process may have made the folder in between; lstat
        // then judges whatever is there.
        if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }

    struct stat st
    {
    };

    if (::lstat(m_folder.c_str(), &st) != 0)
        return false;
    // The mask includes the setuid, setgid and sticky bits, so mode 2700 is refused as well as
    // 0755.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
        if (!m_refused_said.exchange(true))
            logger()->warn("Cartella poster TMDB rifiutata (non privata dell'utente): {}", m_folder.string());
        return false;
    }
    m_refused_said = false;
    return true;
}

// A value starting with "/" is returned as it stands. Otherwise scheme and host are compared
// without case and the size segment is dropped: with a base of "host/t/p",
// "HOST/t/p/w500//abc.jpg" after either scheme gives "/abc.jpg".
std::string PosterCache::tmdb_image_path(std::string_view reference) const
{
    const auto value = text::trim_unicode(reference);
    if (value.starts_with('/'))
        return std::string(value);
    // <scheme>://<image host>/t/p/<size>/<rest>, any case
    const auto base = std::string_view(m_image_base);
    const auto host_at = base.find("://");
    if (host_at == std::string_view::npos)
        return {};
    const auto prefix = text::to_lower_ascii(base.substr(host_at + 3));
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (value.size() <= scheme.size() || text::to_lower_ascii(value.substr(0, scheme.size())) != scheme)
            continue;
        const auto after = value.substr(scheme.size());
        // The slash required after the prefix stops "host/t/p" from matching "host/t/pq/...".
        if (after.size() <= prefix.size() || text::to_lower_ascii(after.substr(0, prefix.size())) != prefix ||
            after[prefix.size()] != '/')
            continue;
        const auto sized = after.substr(prefix.size() + 1);
        const auto slash = sized.find('/');
        // An empty size, a missing file part or nothing after the slash makes the address no image
        // path.
        if (slash == 0 || slash == std::string_view::npos || slash + 1 >= sized.size())
            return {};
        auto rest = sized.substr(slash + 1);
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        return rest.empty() ? std::string() : "/" + std::string(rest);
    }
    return {};
}

std::vector<std::string> PosterCache::candidate_urls(std::string_view reference) const
{
    const auto value = text::trim_unicode(reference);
    std::vector<std::string> out;
    if (value.empty())
        return out;
    const auto add = [&](std::string url) {
        if (!url.empty() && std::find(out.begin(), out.end(), url) == out.end())
            out.push_back(std::move(url));
    };
    // A TMDB path expands to one address per size, whatever size the reference named. An address
    // on the TMDB host that lacks a file part yields no path and so falls to the second branch,
    // where it is tried unchanged.
    if (const auto path = tmdb_image_path(value); !path.empty()) {
        for (const char* size : kPosterSizes)
            add(m_image_base + "/" + size + path);
    } else if (value.starts_with("http://") || value.starts_with("https://")) {
        add(std::string(value));
    }
    return out;
}

// Both an empty result and an exception lead on to the next address. The timeout is handed whole
// to each attempt, not shared, so a reference with four sizes can wait through four of them.
std::string PosterCache::download_best_poster(std::string_view source, std::chrono::milliseconds timeout)
{
    std::optional<std::string> last_error;
    for (const auto& url : candidate_urls(source)) {
        try {
            if (auto path = download_poster(url, timeout); !path.empty())
                return path;
        } catch (const std::exception& e) {
            logger()->debug("Poster TMDB non disponibile {}: {}", http::redact_url(url), e.what());
            last_error = e.what();
        }
    }
    if (last_error)
        logger()->debug(
            "Nessuna variante poster disponibile per {}: {}", http::redact_url(source), *last_error);
    return {};
}

std::string PosterCache::download_poster(std::string_view address, std::chrono::milliseconds timeout)
{
    const auto url = std::string(text::trim_unicode(address));
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return {};
    if (!folder_usable(true))
        return {};
    // The name hashes the full address, so each size of a poster has its own file.
    const auto final_path = m_folder / (hex_prefix(url) + url_extension(url));
    if (usable_image(final_path))
        return final_path.string();
    // The unusable entry goes before the request, so it stays gone even if the download then
    // fails.
    drop_entry(final_path);

    http::Request request;
    request.url = url;
    request.headers = {{"User-Agent", "QuiverlyBot/1.0"}};
    request.total_timeout = timeout;
    auto answer = m_http->send(request);
    if (!answer.ok())
        throw PosterDownloadError(answer.error().message);
    const auto& response = answer.value();
    if (text::to_lower_ascii(response.header("content-type")).find("image") == std::string::npos)
        return {};
    if (response.body.empty())
        return {};

    std::string temp;
    const Descriptor out(private_temp(m_folder, temp));
    if (out.fd < 0)
        throw PosterDownloadError("file temporaneo non creabile in " + m_folder.string());
    std::error_code ec;
    // The bytes are decoded before the rename, so a body that merely claims to be an image does
    // not get a final name.
    if (!write_all(out.fd, response.body) || !image::decodes_as_image(out.fd)) {
        fs::remove(temp, ec);
        return {};
    }
    // The rename replaces an existing file in one step: two downloads of one address use separate
    // temporary files, and readers find a complete poster.
    if (::rename(temp.c_str(), final_path.c_str()) != 0) {
        fs::remove(temp, ec);
        throw PosterDownloadError("poster non salvabile: " + final_path.string());
    }
    prune(false);
    return final_path.string();
}

std::string PosterCache::normalize_poster_image(std::string_view path, int width, int height, int quality)
{
    const auto source = storage::expand_user(text::trim_unicode(path));
    std::error_code ec;
    // file_size reports failure through ec and returns a huge value rather than 0, so ec has to be
    // tested last.
    if (source.empty() || !fs::is_regular_file(source, ec) || fs::file_size(source, ec) == 0 || ec)
        return {};
    const image::Frame frame{clamp_or(width, kPosterWidth, 240, 720),
                             clamp_or(height, kPosterHeight, 360, 1080),
                             clamp_or(quality, kPosterJpegQuality, 60, 95)};
    try {
        if (!folder_usable(true))
            return {};
        const auto resolved = storage::resolved_path(source);

        struct stat st
        {
        };

        if (::stat(resolved.c_str(), &st) != 0)
            return {};
        const auto mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        // The modification time and the frame are part of the key, so an edited source or another
        // size gets a new copy. The old copy stays until pruning removes it.
        const auto key = fmt::format(
            "{}:{}:{}x{}:q{}", resolved.string(), mtime_ns, frame.width, frame.height, frame.quality);
        const auto output =
            m_folder / fmt::format("{}_{}x{}.jpg", hex_prefix(key), frame.width, frame.height);
        if (usable_image(output))
            return output.string();
        drop_entry(output);

        const Descriptor in(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (in.fd < 0)
            return {};
        std::string temp;
        const Descriptor out(private_temp(m_folder, temp));
        if (out.fd < 0)
            throw std::runtime_error("file temporaneo non creabile in " + m_folder.string());
        auto rendered = image::render_poster(in.fd, out.fd, frame);
        // The order matters: render, flush, then rename, each only if the step before succeeded.
        // An unsupported source ends in an empty result, while other failures are thrown to the
        // handler below, which falls back to the source path.
        if (!rendered.ok() || ::fsync(out.fd) != 0 || ::rename(temp.c_str(), output.c_str()) != 0) {
            fs::remove(temp, ec);
            if (!rendered.ok() && rendered.error().code == ErrorCode::unsupported) {
                logger()->debug(
                    "Normalizzazione poster fallita per {}: {}", source.string(), rendered.error().message);
                return {};
            }
            throw std::runtime_error(rendered.ok() ? "copia non salvabile" : rendered.error().message);
        }
        prune(false);
        return output.string();
    } catch (const std::exception& e) {
        logger()->debug("Normalizzazione poster fallita per {}: {}", source.string(), e.what());
        return source.string();
    }
}

// Works in two passes: one deletes by age and emptiness while adding up the rest, the other
// deletes the oldest files if the sum exceeds the cap.
void PosterCache::prune(bool force)
{
    std::lock_guard lock(m_mutex);
    const auto steady = std::chrono::steady_clock::now();
    if (!force && m_last_prune && steady - *m_last_prune < std::chrono::seconds(kPosterPruneIntervalSeconds))
        return;
    // Set before the scan, so a missing folder also uses up the interval.
    m_last_prune = steady;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(m_folder, ec)))
        return;

    struct Kept
    {
        std::int64_t mtime;
        std::int64_t size;
        fs::path path;
    };

    std::vector<Kept> kept;
    std::int64_t total = 0;
    const auto now = now_seconds();
    for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st
        {
        };

        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const auto name = it->path().filename().string();
        const auto age = now - static_cast<std::int64_t>(st.st_mtim.tv_sec);
        const bool stale_temp = name.ends_with(".tmp") && age > kPosterTempMaxAgeSeconds;
        if (name.ends_with(".tmp") && !stale_temp)
            continue; // a download under way in this or another process
        if (stale_temp || st.st_size == 0 || age > kPosterCacheMaxAgeSeconds) {
            // A separate error code, because a failed removal stored in ec would end the directory
            // loop.
            std::error_code removed;
            fs::remove(it->path(), removed);
            continue;
        }
        kept.push_back({static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                        static_cast<std::int64_t>(st.st_size),
                        it->path()});
        total += st.st_size;
    }
    if (total <= m_cap_bytes)
        return;
    // Going below the cap leaves room before the next eviction: a cap of 1073741824 bytes gives a
    // target of 912680550.
    const auto target =
        static_cast<std::int64_t>(std::floor(kPosterCacheKeepRatio * static_cast<double>(m_cap_bytes)));
    // The order follows modification time, which a cache hit does not update, so files leave by
    // age and not by last use. Size and path break ties predictably.
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        return std::tie(a.mtime, a.size, a.path) < std::tie(b.mtime, b.size, b.path);
    });
    for (const auto& file : kept) {
        if (total <= target)
            break;
        std::error_code removed;
        // Only a real removal lowers the total; after a failed one the loop goes on to the next
        // oldest file.
        if (fs::remove(file.path, removed) && !removed)
            total -= file.size;
    }
}

// Takes no lock, so the figures can shift while downloads or pruning are running.
PosterCache::Stats PosterCache::stats() const
{
    Stats out;
    std::error_code ec;
    for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st
        {
        };

        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            it->path().filename().string().ends_with(".tmp"))
            continue;
        ++out.files;
        out.bytes += st.st_size;
    }
    return out;
}

} // namespace qv::bot::tmdb
