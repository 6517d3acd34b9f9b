#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// tmdb_metadata_cache.db in <data root>/plugin/bot/: the TMDB answers of the bot's cards (matches and real
// misses) for 12 hours, shared by every process on the data root. One connection per call; a cache that
// cannot be opened, read or written only costs a lookup. Blocking: worker threads only.
namespace qv::bot::tmdb {

inline constexpr double kCacheTtlSeconds = 43200;
inline constexpr std::int64_t kPersistentCacheMaxEntries = 50000;
inline constexpr int kPersistentCacheSchema = 1;
inline constexpr const char* kMetadataCacheFileName = "tmdb_metadata_cache.db";

/// The row key of a cache key: lower-case hex SHA-256 of the key as a compact JSON array of texts (raw
/// UTF-8).
[[nodiscard]] std::string cache_key_hash(const std::vector<std::string>& key);

/// QUIVERLY_DATA_DIR, else QUIVERLY_ROOT (a "~" expanded, absolute, links resolved); none without either.
[[nodiscard]] std::optional<std::filesystem::path> cache_data_root_from_env();

class MetadataCache
{
public:
    /// A stored answer: a value, or a miss (TMDB answered with nothing good enough).
    struct Hit
    {
        bool miss = false;
        nlohmann::json value;
    };

    /// No data root: no file, every read misses and writes are dropped.
    explicit MetadataCache(std::optional<std::filesystem::path> data_root);

    [[nodiscard]] const std::optional<std::filesystem::path>& file() const { return m_file; }

    /// The row younger than 12 h at `now` (Unix seconds); an expired row or one of another schema is
    /// deleted; a payload that is not a JSON object counts as not cached.
    [[nodiscard]] std::optional<Hit> read(const std::string& key_hash, double now);
    /// Stores a value (or, null, a miss) fetched at `fetched_at`; once a day per process, drops expired
    /// rows and keeps the newest 50 000.
    void write(const std::string& key_hash, double fetched_at, const nlohmann::json* value);
    /// Rows in the file (none without a file or when it cannot be read).
    [[nodiscard]] std::optional<std::int64_t> row_count();

private:
    struct Connection;
    /// A read opens an existing file only and leaves the schema alone (a file without the table reads
    /// as empty); a write makes the folder, the file and the table.
    [[nodiscard]] std::optional<Connection> connect(bool for_write);

    std::optional<std::filesystem::path> m_file;
    std::mutex m_mutex; // the schema preparation and the time of the last trim
    bool m_ready = false;
    std::optional<std::chrono::steady_clock::time_point> m_last_trim;
};

} // namespace qv::bot::tmdb
