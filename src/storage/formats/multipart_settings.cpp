/*
 * Supplies the part-name patterns used when a caller passes none, built from the custom samples in
 * the settings. The overloads without a pattern argument fetch the current set and forward to the
 * ones that take it. One mutex-guarded cache per process holds that set, so a listing doesn't
 * recompile the patterns for each name; invalidation makes the next call read the settings again.
 */
#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "storage/formats/multipart_group.h"
#include "storage/settings/settings_store.h"

// The settings side of part-name recognition: the custom samples and the process-wide pattern cache.
namespace qv::storage {
namespace {

// The process-wide cache of compiled custom patterns.
struct PatternCache
{
    std::mutex mutex;
    std::shared_ptr<const PartPatterns> patterns;
    std::optional<std::chrono::steady_clock::time_point> filled;
};

PatternCache& pattern_cache()
{
    static PatternCache cache;
    return cache;
}

} // namespace

std::shared_ptr<const PartPatterns> current_part_patterns()
{
    auto& cache = pattern_cache();
    {
        std::lock_guard lock(cache.mutex);
        // The comparison is strict: a set filled 9 s ago is returned, one filled 10 s ago is
        // rebuilt. The steady clock keeps changes to the system time out of the age.
        if (cache.patterns && cache.filled &&
            std::chrono::steady_clock::now() - *cache.filled <
                std::chrono::seconds(kCustomPatternCacheSeconds)) {
            return cache.patterns;
        }
    }
    // Read the settings outside the lock; the refill replaces samples, patterns and time as one unit.
    auto fresh = PartPatterns::make(custom_multipart_suffixes());
    std::lock_guard lock(cache.mutex);
    cache.patterns = fresh;
    cache.filled = std::chrono::steady_clock::now();
    return fresh;
}

void invalidate_multipart_pattern_cache()
{
    auto& cache = pattern_cache();
    std::lock_guard lock(cache.mutex);
    // Clearing the time alone forces a rebuild on the next call. Callers still holding the old
    // pointer keep a valid set.
    cache.filled.reset();
}

std::vector<std::string> custom_multipart_suffixes()
{
    try {
        const nlohmann::json config = settings::get_config();
        const auto it = config.find(std::string(CUSTOM_MULTIPART_SUFFIXES_CONFIG_KEY));
        if (it == config.end()) {
            return {};
        }
        return custom_multipart_suffixes_from(*it);
    } catch (const std::exception&) {
        return {}; // unreadable settings: built-in patterns only
    }
}

std::vector<std::string> supported_multipart_suffixes(bool include_custom)
{
    std::vector<std::string> out(DEFAULT_MULTIPART_SUFFIXES.begin(), DEFAULT_MULTIPART_SUFFIXES.end());
    if (include_custom) {
        // Read straight from the settings, so this list can be newer than the cached patterns.
        for (auto& s : custom_multipart_suffixes()) {
            out.push_back(std::move(s));
        }
    }
    return out;
}

std::optional<PartName>
parse_part_name(std::string_view file_name, std::string_view caption, std::string_view ext)
{
    // The temporary shared_ptr lives until the full call ends, so a refill by another thread can't
    // free the patterns in use.
    return parse_part_name(file_name, caption, ext, *current_part_patterns());
}

GroupedRows group_rows(const std::vector<MultipartRow>& rows, std::string_view parent_id)
{
    return group_rows(rows, parent_id, *current_part_patterns());
}

std::vector<ListingRow> collapse_file_rows(const std::vector<MultipartRow>& rows, std::string_view parent_id)
{
    return collapse_file_rows(rows, parent_id, *current_part_patterns());
}

} // namespace qv::storage
