#pragma once

#include <filesystem>
#include <optional>
#include <vector>

// A local file the bot may send: only a canonical path confined to the folders that hold what the bot
// shows (the data root, the resources, the bot's caches), never one of the data root's own stores.
namespace qv::bot {

struct LocalMediaRoots
{
    std::filesystem::path data_root;
    std::filesystem::path resources;
    std::vector<std::filesystem::path> caches;
};

class LocalMediaPath
{
public:
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    friend std::optional<LocalMediaPath> resolve_local_media(const std::filesystem::path&,
                                                             const LocalMediaRoots&);

    explicit LocalMediaPath(std::filesystem::path path)
        : m_path(std::move(path))
    {}

    std::filesystem::path m_path;
};

/// The file as a LocalMediaPath: a leading "~" expanded, made absolute and canonical; an existing regular
/// file larger than 0 bytes inside one of the roots, and not a database, session or configuration file.
/// None otherwise. Blocking (files).
[[nodiscard]] std::optional<LocalMediaPath> resolve_local_media(const std::filesystem::path& path,
                                                                const LocalMediaRoots& roots);

} // namespace qv::bot
