#include "storage/cache_dirs.h"

#include <algorithm>
#include <array>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/text/ascii.h"
#include "storage/data_root.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"

namespace qv::storage {

namespace fs = std::filesystem;


fs::path cache_dir_for(const nlohmann::json& config, const fs::path& root)
{
    const auto on = config.is_object() && config.contains("IMAGE_CACHE_ENABLED") &&
                    settings::switch_value(config["IMAGE_CACHE_ENABLED"], false);
    if (on && config.contains("IMAGE_CACHE_PATH")) {
        const std::string path = settings::trimmed_text(config["IMAGE_CACHE_PATH"]);
        if (!path.empty())
            return fs::path(path);
    }
    return root / "tmp";
}

Result<fs::path> ensure_writable_dir(const fs::path& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec))
        return Error{ErrorCode::io, "cartella non creabile: " + dir.string()};
    // access(W_OK) says yes to root everywhere; a probe file says what a write would meet.
    const fs::path probe = dir / (".qv-write-probe-" + std::to_string(::getpid()));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error{ErrorCode::io, "cartella non scrivibile: " + dir.string()};
    ::close(fd);
    fs::remove(probe, ec);
    return dir;
}

Result<fs::path> get_cache_dir()
{
    return ensure_writable_dir(cache_dir_for(settings::get_config(), data_root()));
}

Result<fs::path> get_smartphone_thumbnail_cache_dir()
{
    return ensure_writable_dir(data_root() / "cache" / "smartphone");
}

std::string thumbnail_stem(std::int64_t message_id, std::int64_t channel_id)
{
    return "thumb_" + std::to_string(message_id) + "chid" + std::to_string(channel_id);
}

fs::path thumb_base(const fs::path& cache, std::int64_t message_id, std::int64_t channel_id)
{
    return cache / thumbnail_stem(message_id, channel_id);
}

fs::path find_existing_thumb(const fs::path& cache, std::int64_t message_id, std::int64_t channel_id)
{
    static constexpr std::array<std::string_view, 5> kTried{".jpg", ".jpeg", ".png", ".webp", ".gif"};
    const fs::path base = thumb_base(cache, message_id, channel_id);
    for (const auto ext : kTried) {
        fs::path candidate = base;
        candidate += ext;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return {};
}

Result<fs::path>
smartphone_thumbnail_path(std::int64_t message_id, std::int64_t channel_id, std::string_view extension)
{
    static constexpr std::array<std::string_view, 5> kKept{"gif", "jpg", "png", "jpeg", "webp"};
    std::string ext = text::to_lower_ascii(extension);
    if (!ext.empty() && ext.front() == '.')
        ext.erase(0, 1);
    if (std::find(kKept.begin(), kKept.end(), ext) == kKept.end())
        ext = "jpg";
    auto dir = get_smartphone_thumbnail_cache_dir();
    if (!dir.ok())
        return dir.error();
    return *dir / (thumbnail_stem(message_id, channel_id) + "." + ext);
}

} // namespace qv::storage
