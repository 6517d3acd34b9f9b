// The inspector's library health methods: thin forwarders to media/health, so each rule has one place.

#include <fmt/format.h>

#include "file_manager/index_access.h"
#include "media/health/missing_episodes.h"
#include "media/health/series_folder_duplicates.h"
#include "media/inspector/inspector_repository.h"
#include "storage/index/index_db.h"

namespace qv::media::inspector {

namespace {

// Gathers what the folder-duplicate functions need, built anew for each call. Without explicit
// keys it takes the identifier keys current at that moment, so a later call can see different
// ones; the last member keeps its default.
health::FolderDuplicateContext context_of(const InspectorRepository& repo,
                                          const std::optional<storage::index::IdentifierKeys>& keys)
{
    return {repo.media(),
            file_manager::IndexRef{repo.index_db(), keys ? *keys : storage::index::IdentifierKeys::current()},
            {}};
}

} // namespace

// An empty stored path means the default index database, whose name is looked up on each call and
// not remembered.
std::filesystem::path InspectorRepository::index_db() const
{
    return m_index_db.empty() ? std::filesystem::path(storage::index::get_db_name()) : m_index_db;
}

// The object's own address in hexadecimal. It differs between repositories alive at the same time,
// but a copy gets another tag and an address can be reused after destruction, so it is no lasting
// identifier.
std::string InspectorRepository::instance_tag() const
{
    return fmt::format("{:x}", reinterpret_cast<std::uintptr_t>(this));
}

// Needs the index database and this object's tag besides the media database, unlike the search
// below, which gets neither.
Result<Record>
InspectorRepository::align_libraries_for_missing_episodes(const std::vector<std::int64_t>& ids) const
{
    return health::align_libraries_for_missing_episodes(m_media, index_db(), ids, instance_tag());
}

// The alignment record comes from the caller; this method doesn't run the alignment step itself.
Result<Record> InspectorRepository::find_missing_episodes(const std::vector<std::int64_t>& ids,
                                                          const Record& alignment) const
{
    return health::find_missing_episodes(m_media, ids, alignment);
}

Result<std::filesystem::path> InspectorRepository::save_missing_episodes_report(const Record& report) const
{
    return health::save_missing_episodes_report(m_media, report);
}

// Returns a bare Record, so there is no Error for the caller to test, unlike the Result methods
// around it.
Record InspectorRepository::library_snapshot(std::int64_t library_id) const
{
    return health::library_snapshot(m_media, library_id);
}

// Uses no member of the repository, so the result rests on the rows passed in; the next three
// methods work the same way.
Records InspectorRepository::collapse_missing_episode_series(const Records& series_rows)
{
    return health::collapse_missing_episode_series(series_rows);
}

Records InspectorRepository::expected_episode_rows_for_season(const Record& season, const Records& episodes)
{
    return health::expected_episode_rows_for_season(season, episodes);
}

// Today's date is an argument, so no clock is read here and the caller decides which day counts.
bool InspectorRepository::episode_air_date_is_future(std::string_view air_date, std::string_view today)
{
    return health::episode_air_date_is_future(air_date, today);
}

// Before and after have the same type, so swapping them compiles without complaint.
std::string
InspectorRepository::alignment_summary_line(const Record& before, const Record& after, const Record& counters)
{
    return health::alignment_summary_line(before, after, counters);
}

// From here on the methods work through context_of, which brings the index database and keys along
// with the media database.
Result<Record>
InspectorRepository::find_series_folder_duplicate_candidates(const std::vector<std::int64_t>& ids) const
{
    return health::find_series_folder_duplicate_candidates(context_of(*this, m_keys), ids);
}

Result<Records> InspectorRepository::load_series_folder_duplicate_groups(const std::vector<std::int64_t>& ids,
                                                                         bool include_closed) const
{
    return health::load_series_folder_duplicate_groups(context_of(*this, m_keys), ids, include_closed);
}

Result<Record> InspectorRepository::get_series_folder_duplicate_group(std::string_view group_key) const
{
    return health::get_series_folder_duplicate_group(context_of(*this, m_keys), group_key);
}

Result<void>
InspectorRepository::update_series_folder_duplicate_group_status(std::string_view group_key,
                                                                 std::string_view status,
                                                                 std::string_view target_folder_id,
                                                                 std::string_view target_name,
                                                                 const Record& result) const
{
    // Four neighbouring arguments are string views, so a wrong order would go unnoticed by the
    // compiler; keep them as declared: key, status, folder id, name.
    return health::update_series_folder_duplicate_group_status(
        context_of(*this, m_keys), group_key, status, target_folder_id, target_name, result);
}

// Works on a stored group found by its key, whereas apply_series_folder_merge takes the folder ids
// directly and needs no group.
Result<Record> InspectorRepository::apply_series_folder_duplicate_group(std::string_view group_key,
                                                                        std::string_view target_folder_id,
                                                                        std::string_view target_name) const
{
    return health::apply_series_folder_duplicate_group(
        context_of(*this, m_keys), group_key, target_folder_id, target_name);
}

Result<Record> InspectorRepository::apply_series_folder_merge(const std::vector<std::string>& folder_ids,
                                                              std::string_view target_folder_id,
                                                              std::string_view target_name) const
{
    return health::apply_series_folder_merge(
        context_of(*this, m_keys), folder_ids, target_folder_id, target_name);
}

// Hands back a Record, not a path as save_missing_episodes_report does, so the two results can't
// be handled alike.
Result<Record> InspectorRepository::save_series_folder_duplicate_snapshot(const Record& report) const
{
    return health::save_series_folder_duplicate_snapshot(context_of(*this, m_keys), report);
}

} // namespace qv::media::inspector
