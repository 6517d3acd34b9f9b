#include "storage/sqlite/reader_cache.h"

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace qv::storage::sqlite {

namespace {

constexpr std::size_t kKeptPerThread = 8;

struct Identity
{
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::filesystem::path& file)
{
    struct stat info
    {
    };

    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return Identity{info.st_dev, info.st_ino};
}

bool same_options(const OpenOptions& a, const OpenOptions& b)
{
    return a.create == b.create && a.read_only == b.read_only && a.immutable == b.immutable &&
           a.wal == b.wal && a.foreign_keys == b.foreign_keys && a.synchronous == b.synchronous &&
           a.lock_wait_seconds == b.lock_wait_seconds && a.file_mode == b.file_mode;
}

struct Kept
{
    std::string path;
    OpenOptions options;
    Identity identity;
    std::shared_ptr<Database> db;
};

/// Most recent last.
thread_local std::vector<Kept> t_kept;

} // namespace

Result<KeptConnection> thread_reader(const std::filesystem::path& file, const OpenOptions& options)
{
    const std::string path = file.string();
    const auto now = identity_of(file);
    const auto it = std::find_if(t_kept.begin(), t_kept.end(), [&](const Kept& kept) {
        return kept.path == path && same_options(kept.options, options);
    });
    if (it != t_kept.end()) {
        if (now && it->identity == *now) {
            std::rotate(it, it + 1, t_kept.end());
            return KeptConnection{t_kept.back().db, false};
        }
        t_kept.erase(it); // another file under the same name, or none
    }
    QV_TRY(auto opened, open(file, options));
    std::shared_ptr<Database> db(std::move(opened));
    // The file as it is after the open (the open may have created it).
    const auto identity = identity_of(file);
    if (!identity)
        return KeptConnection{db, true}; // not kept: nothing to compare later calls with
    if (t_kept.size() >= kKeptPerThread)
        t_kept.erase(t_kept.begin());
    t_kept.push_back(Kept{path, options, *identity, db});
    return KeptConnection{db, true};
}

void drop_thread_reader(const std::filesystem::path& file)
{
    const std::string path = file.string();
    std::erase_if(t_kept, [&](const Kept& kept) { return kept.path == path; });
}

} // namespace qv::storage::sqlite
