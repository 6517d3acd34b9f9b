#include "storage/cache_dirs.h"

#include <algorithm>
#include <array>
#include <fstream>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/data_root.h"
#include "storage/settings/settings_constants.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"

namespace qv::storage {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("download_manager");
}

bool image_cache_on(const nlohmann::json& config)
{
    return config.is_object() && config.contains("IMAGE_CACHE_ENABLED") &&
           settings::switch_value(config["IMAGE_CACHE_ENABLED"], false);
}

} // namespace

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
    std::error_code ec = make_directories(dir, kPrivateDirMode); // it holds opened downloads and thumbnails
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

bool inside_appimage_mount(const fs::path& path)
{
    const auto text = path.string();
    return text.find("/.mount_") != std::string::npos || text.rfind("/tmp/.mount_", 0) == 0;
}

bool can_write_dir(const fs::path& dir)
{
    std::error_code ec = make_directories(dir, kPrivateDirMode);
    if (!fs::is_directory(dir, ec))
        return false;
    const auto probe = dir / ".quiverly_write_test";
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!(out << "ok") || !out.flush())
            return false;
    }
    return fs::remove(probe, ec) && !ec;
}

Result<fs::path> ensure_writable_dir(const fs::path& requested, std::string_view fallback_name)
{
    const fs::path wanted = expand_user(requested.string());
    if (!inside_appimage_mount(wanted) && can_write_dir(wanted))
        return wanted;
    const fs::path fallback = data_root() / fs::path(std::string(fallback_name));
    if (can_write_dir(fallback)) {
        logger()->warn("Directory non scrivibile {}, uso {}", wanted.string(), fallback.string());
        return fallback;
    }
    return Error{ErrorCode::io, "Nessuna directory scrivibile disponibile per " + std::string(fallback_name)};
}

fs::path runtime_root_dir()
{
    const auto configured = settings::configured_root_dir();
    const fs::path root = configured ? *configured : data_root();
    if (!inside_appimage_mount(root) && can_write_dir(root))
        return root;
    return data_root();
}

Result<fs::path> get_cache_dir()
{
    const auto config = settings::get_config();
    if (image_cache_on(config) && config.contains("IMAGE_CACHE_PATH")) {
        const std::string path = settings::trimmed_text(config["IMAGE_CACHE_PATH"]);
        if (!path.empty())
            return ensure_writable_dir(fs::path(path), "cache");
    }
    return ensure_writable_dir(runtime_root_dir() / "tmp", "tmp");
}

Result<fs::path> get_smartphone_thumbnail_cache_dir()
{
    return ensure_writable_dir(runtime_root_dir() / "cache" / "smartphone", "cache/smartphone");
}

void cleanup_tmp_dir()
{
    try {
        if (image_cache_on(settings::get_config()))
            return;
        const fs::path dir = runtime_root_dir() / "tmp";
        std::error_code ec;
        if (!fs::exists(dir, ec) || inside_appimage_mount(dir))
            return;
        fs::remove_all(dir, ec);
        if (ec)
            throw fs::filesystem_error("remove_all", dir, ec);
        logger()->debug("Cartella temporanea rimossa: {}", dir.string());
    } catch (const std::exception& e) {
        logger()->error("Errore nella rimozione della cartella temporanea: {}", e.what());
    }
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
