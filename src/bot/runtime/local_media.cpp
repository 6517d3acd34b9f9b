/*
 * Decides whether a path names a file the bot may send, by resolving it to its real location and
 * testing that against the allowed roots. Any step that fails gives an empty result.
 */
#include "bot/runtime/local_media.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace qv::bot {
namespace {

namespace fs = std::filesystem;

bool inside(const fs::path& file, const fs::path& root)
{
    // An unset root admits nothing.
    if (root.empty())
        return false;
    std::error_code ec;
    const auto base = fs::canonical(root, ec);
    if (ec)
        return false;
    // Compares whole path components: under root /data, /data/a.jpg gives "a.jpg", while
    // /data2/a.jpg gives "../data2/a.jpg" and is refused.
    const auto rel = file.lexically_relative(base);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The data root's own stores: the databases with their companions, sessions and configuration.
bool private_store(const fs::path& file)
{
    const auto name = file.filename().string();
    if (name == "config.json" || name.ends_with(".meta.json"))
        return true;
    // A marker counts at the end of the name or before a dash: "x.db" and "x.db-wal" match,
    // "x.db.jpg" does not.
    for (const char* marker : {".db", ".sqlite", ".session"}) {
        const auto at = name.rfind(marker);
        if (at == std::string::npos)
            continue;
        const auto rest = name.substr(at + std::string(marker).size());
        if (rest.empty() || rest.starts_with('-'))
            return true;
    }
    return false;
}

} // namespace

std::optional<LocalMediaPath> resolve_local_media(const fs::path& path, const LocalMediaRoots& roots)
{
    fs::path given = path;
    const auto text = given.string();
    if (text == "~" || text.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0')
            return std::nullopt;
        given = fs::path(home) / text.substr(text.size() > 1 ? 2 : 1);
    }
    std::error_code ec;
    // Symbolic links are resolved before any check, so a link inside a root that points elsewhere
    // is judged by its target.
    const auto file = fs::canonical(fs::absolute(given, ec), ec);
    if (ec || !fs::is_regular_file(file, ec) || ec)
        return std::nullopt;
    const auto size = fs::file_size(file, ec);
    if (ec || size == 0 || private_store(file))
        return std::nullopt;
    bool allowed = inside(file, roots.data_root) || inside(file, roots.resources);
    for (const auto& cache : roots.caches)
        allowed = allowed || inside(file, cache);
    if (!allowed)
        return std::nullopt;
    return LocalMediaPath(file);
}

} // namespace qv::bot
