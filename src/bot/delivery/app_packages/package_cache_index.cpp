/*
 * Keeps a JSON index, in the runtime package directory, from a cache key to a built package's
 * path, store time and info record. A lookup takes no lock: it reads the index and answers only if
 * the package file is still there and not empty. A store reads, changes and replaces the index
 * under one lock, evicts the oldest entries above the limit, and then deletes package files that
 * the new index no longer names. An index that is missing or doesn't parse counts as empty, so a
 * lookup misses and the caller can build again.
 */
#include "bot/delivery/app_packages/package_cache_index.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "bot/delivery/app_packages/package_format.h"

namespace qv::bot::app_packages {

namespace {

using nlohmann::json;

auto logger()
{
    return log::get("bot");
}

std::mutex& index_mutex()
{
    static std::mutex mutex;
    return mutex;
}

/// The process mutex and the flock of .cache-index.lock, held together.
class IndexLock final
{
public:
    // Blocks until both locks are held: the mutex first, for threads of this process, then the
    // flock, for other processes. The mutex is not recursive, so a thread that already holds an
    // IndexLock must not call this again. On an error return the destructor closes the descriptor,
    // if open, and frees the mutex.
    static Result<IndexLock> take(const std::filesystem::path& dir)
    {
        IndexLock lock;
        lock.m_guard = std::unique_lock(index_mutex());
        const auto file = dir / ".cache-index.lock";
        lock.m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock.m_fd < 0)
            return Error(ErrorCode::io,
                         "app package: lock indice non aperto: " + std::string(std::strerror(errno)));
        // A signal can interrupt the wait with EINTR, which is not a failure, so the call is
        // repeated.
        while (::flock(lock.m_fd, LOCK_EX) != 0) {
            if (errno != EINTR)
                return Error(ErrorCode::io,
                             "app package: lock indice non preso: " + std::string(std::strerror(errno)));
        }
        return lock;
    }

    // The source is left with -1, so its destructor doesn't close the descriptor and drop the
    // flock that the new object now holds.
    IndexLock(IndexLock&& other) noexcept
        : m_guard(std::move(other.m_guard))
        , m_fd(std::exchange(other.m_fd, -1))
    {}

    IndexLock& operator=(IndexLock&&) = delete;
    IndexLock(const IndexLock&) = delete;

    // The body runs before the members are destroyed, so the flock is released first and the mutex
    // after it.
    ~IndexLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the flock
    }

private:
    IndexLock() = default;

    std::unique_lock<std::mutex> m_guard;
    int m_fd = -1;
};

std::filesystem::path index_file(const std::filesystem::path& dir)
{
    return dir / std::string(CACHE_INDEX_NAME);
}

// Missing, unreadable, malformed or non-object content all give an empty object, so callers can
// search the result without checking its type.
json read_index_in(const std::filesystem::path& dir)
{
    auto text = read_file(index_file(dir));
    if (!text.ok())
        return json::object();
    auto parsed = json::parse(text.value(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return json::object();
    return parsed;
}

/// A writer killed between its temporary file and the rename leaves that file behind; under the index
/// lock no other write is in flight, so every such file is a leftover.
void remove_stale_index_temps(const std::filesystem::path& dir)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // The lock file .cache-index.lock doesn't match the prefix, which ends in a dash, so it
        // survives this sweep.
        const bool ours = (name.starts_with(".cache-index-") && name.ends_with(".tmp")) ||
                          is_atomic_write_temp_of(name, CACHE_INDEX_NAME);
        std::error_code type_ec;
        // symlink_status doesn't follow links, so a symlink with a matching name is left alone.
        if (ours && it->symlink_status(type_ec).type() == std::filesystem::file_type::regular) {
            std::error_code removed;
            std::filesystem::remove(it->path(), removed);
        }
    }
}

// The caller must hold the IndexLock: the sweep of temporary files would otherwise delete one that
// another writer is still filling.
bool write_index_in(const std::filesystem::path& dir, const json& index)
{
    remove_stale_index_temps(dir);
    auto random = crypto::random_bytes(8);
    AtomicWriteOptions options;
    // The prefix and suffix must match those in remove_stale_index_temps, or leftovers would pile
    // up. Without random bytes the name is left to write_file_atomic, whose pattern the sweep also
    // recognises.
    if (random.ok())
        options.temp_name = ".cache-index-" + crypto::to_hex(random.value()) + ".tmp";
    auto style = qv::json::compact();
    style.ensure_ascii = false;
    auto written = write_file_atomic(index_file(dir), qv::json::write(index, style), options);
    if (!written.ok()) {
        logger()->debug("app package: cache index non scritto");
        return false;
    }
    return true;
}

// Gives an empty string for a malformed entry or stamp; it sorts below every real stamp, so such
// entries are evicted first.
std::string stored_at_of(const json& entry)
{
    if (!entry.is_object())
        return {};
    const auto it = entry.find("stored_at");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

/// Files of dropped entries that no kept entry names, directly in app_packages: without this, every
/// changed folder would leave its old package on the disk for good.
void remove_unnamed_packages(const std::filesystem::path& dir,
                             const json& index,
                             const std::vector<std::string>& dropped)
{
    std::error_code ec;
    // Both sides of the later comparisons are canonical, so two spellings of one path, such as
    // a/../b and b, count as the same file.
    const auto folder = std::filesystem::weakly_canonical(dir, ec);
    if (ec)
        return;
    std::set<std::filesystem::path> named;
    for (const auto& [key, entry] : index.items())
        if (entry.is_object())
            named.insert(std::filesystem::weakly_canonical(entry.value("path", std::string()), ec));
    for (const auto& text : dropped) {
        if (text.empty())
            continue;
        const auto file = std::filesystem::weakly_canonical(text, ec);
        // A dropped file stays if a kept entry still names it, for example when a rebuild stored
        // the same path under the same key. A file in a subfolder, outside the directory or with
        // another extension is never deleted, whatever the index says.
        if (ec || named.contains(file) || file.parent_path() != folder ||
            file.extension() != std::string(PACKAGE_EXT))
            continue;
        std::filesystem::remove(file, ec);
        if (ec)
            logger()->debug("app package: pacchetto non piu' in indice non rimosso path={}", file.string());
    }
}

} // namespace

json read_cache_index(const std::filesystem::path& config_path)
{
    auto dir = runtime_package_dir(config_path);
    if (!dir.ok())
        return json::object();
    return read_index_in(dir.value());
}

// Replaces the whole index with the given one, without merging, and leaves package files
// untouched. Returns false if the directory, the lock or the write fails.
bool write_cache_index(const std::filesystem::path& config_path, const json& index)
{
    auto dir = runtime_package_dir(config_path);
    if (!dir.ok()) {
        logger()->debug("app package: cache index non scritto");
        return false;
    }
    auto lock = IndexLock::take(dir.value());
    if (!lock.ok()) {
        logger()->debug("app package: cache index non scritto");
        return false;
    }
    return write_index_in(dir.value(), index);
}

// Holds the lock from the read to the write, so that two concurrent stores can't lose each other's
// entry. Only directory and lock errors are returned; a failed index write is logged and still
// gives success.
Result<void> store_cached_package_info(const std::filesystem::path& config_path,
                                       const std::string& cache_key,
                                       const json& info)
{
    auto dir = runtime_package_dir(config_path);
    if (!dir.ok())
        return dir.error();
    auto lock = IndexLock::take(dir.value());
    if (!lock.ok())
        return lock.error();
    auto index = read_index_in(dir.value());
    std::vector<std::string> dropped; // the files of entries replaced or evicted
    if (const auto previous = index.find(cache_key); previous != index.end() && previous->is_object())
        dropped.push_back(previous->value("path", std::string()));
    json stored = info.is_object() ? info : json::object();
    // cache_hit describes one lookup, not the package; cached_package_info sets it on the way out.
    stored.erase("cache_hit");
    json entry = json::object();
    entry["stored_at"] = utc_stamp(std::chrono::system_clock::now());
    entry["path"] = stored.value("path", "");
    entry["info"] = std::move(stored);
    index[cache_key] = std::move(entry);
    if (index.size() > kCacheIndexMaxEntries) {
        std::vector<std::pair<std::string, std::string>> order; // (stored_at, key)
        for (const auto& [key, value] : index.items())
            order.emplace_back(stored_at_of(value), key);
        // Descending order puts the newest first, which relies on the stamps sorting as text in
        // time order; equal stamps are ordered by key. With one entry over the limit, only the
        // last in this order goes.
        std::sort(order.begin(), order.end(), std::greater<>());
        json kept = json::object();
        for (std::size_t i = 0; i < kCacheIndexMaxEntries; ++i)
            kept[order[i].second] = index[order[i].second];
        // Collects the evicted paths before index is overwritten with kept, since they are read
        // from the old index.
        for (std::size_t i = kCacheIndexMaxEntries; i < order.size(); ++i) {
            const auto& gone = index[order[i].second];
            if (gone.is_object())
                dropped.push_back(gone.value("path", std::string()));
        }
        index = std::move(kept);
    }
    // Files go only after the new index is on disk. If the write fails, the old index still names
    // them and they must stay.
    if (write_index_in(dir.value(), index))
        remove_unnamed_packages(dir.value(), index, dropped);
    return {};
}

// Returns nothing for a missing key, a malformed entry, a package file that is gone or empty, or
// an empty info record. The absence of a lock is fine because the index is replaced atomically. A
// metadata_miss_until in the record is passed on unchecked, for the caller to judge.
std::optional<json> cached_package_info(const std::filesystem::path& config_path,
                                        const std::string& cache_key,
                                        bool require_metadata)
{
    const auto index = read_cache_index(config_path);
    const auto it = index.find(cache_key);
    if (it == index.end() || !it->is_object())
        return std::nullopt;
    const auto& entry = *it;
    const auto path_it = entry.find("path");
    if (path_it == entry.end() || !path_it->is_string() || path_it->get<std::string>().empty())
        return std::nullopt;
    const std::filesystem::path path(path_it->get<std::string>());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec)
        return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0)
        return std::nullopt;
    const auto info_it = entry.find("info");
    if (info_it == entry.end() || !info_it->is_object() || info_it->empty())
        return std::nullopt;
    // Only a boolean true counts: a missing metadata_present or one of another type is a miss.
    if (require_metadata) {
        const auto present = info_it->find("metadata_present");
        if (present == info_it->end() || !present->is_boolean() || !present->get<bool>())
            return std::nullopt;
    }
    json out = *info_it;
    out["path"] = path.string();
    // The size just measured on disk overrides the one stored with the record.
    out["bytes"] = static_cast<std::int64_t>(size);
    out["cache_hit"] = true;
    return out;
}

} // namespace qv::bot::app_packages
