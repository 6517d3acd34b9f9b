#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace SQLite {
class Database;
}

// The media metadata of a package: blocks read from quiverly_media.db (read only) for folders, "Title
// (Year)" names and files, a TMDB enrichment turned into the same shape, the merge of the two and the
// block of each file of a film or a series. A block never carries a local file path: an image known only
// by its path on this desktop is left out. One MediaLookup is one connection with its caches and temporary
// tables for one build; blocking, one worker thread.
namespace qv::bot::app_packages {

class MediaQuery;

/// The media_items columns a block reads; texts as the block writes them, numbers as stored.
struct MediaRow
{
    std::int64_t id = 0;
    std::string type, title, original_title, sort_title, file_name, path, series_key;
    nlohmann::json year, size, duration, season_number, episode_number;
};

/// The first metadata row of an item, by provider rank.
struct MediaMetadataRow
{
    std::string provider, provider_id, overview, tagline, genres_json, people_json, studios_json,
        release_date, extra_json;
    nlohmann::json rating, runtime;
};

/// An image row that has an address, its type already mapped.
struct MediaImageRow
{
    std::string type, provider, address, cache_key;
};

struct MediaExternalRow
{
    std::string provider, provider_id, url;
};

/// What the block of one item is made of, read once per build.
struct MediaItemRows
{
    MediaRow row;
    std::optional<MediaMetadataRow> metadata;
    std::vector<MediaImageRow> images;
    std::vector<MediaExternalRow> external_ids;
};

class MediaLookup final
{
public:
    /// The media database of media_db_path(); unavailable (every block empty) when it cannot be opened.
    MediaLookup();
    ~MediaLookup();
    MediaLookup(const MediaLookup&) = delete;
    MediaLookup& operator=(const MediaLookup&) = delete;

    [[nodiscard]] bool available() const { return m_db != nullptr; }

    /// Batch-loads the rows and blocks of a whole tree (items with folder_id, name and refs).
    void preload(const std::vector<std::string>& folder_ids, const nlohmann::ordered_json& file_records);
    [[nodiscard]] nlohmann::json folder_metadata(const std::string& folder_id,
                                                 const std::vector<std::string>& preferred = {});
    [[nodiscard]] nlohmann::json title_metadata(const std::string& folder_name,
                                                const std::vector<std::string>& preferred = {
                                                    "series", "movie", "season"});
    /// By the file's parts first (direct row, then media_item_parts), else by folder and name.
    [[nodiscard]] nlohmann::json
    file_metadata(const std::string& folder_id, const std::string& file_name, const nlohmann::json& parts);
    /// The same for a tree's part records.
    [[nodiscard]] nlohmann::json file_metadata(const std::string& folder_id,
                                               const std::string& file_name,
                                               const nlohmann::ordered_json& parts);
    void close();

private:
    using Ref = std::pair<std::string, std::string>;

    struct RefHash
    {
        std::size_t operator()(const Ref& ref) const noexcept
        {
            const auto a = std::hash<std::string>{}(ref.first);
            return a ^ (std::hash<std::string>{}(ref.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
        }
    };

    /// The id of the row found for a key (its rows in m_items), or nullopt for a known miss.
    using RowCache = std::unordered_map<Ref, std::optional<std::int64_t>, RefHash>;

    [[nodiscard]] nlohmann::json payload(const MediaRow& row);
    [[nodiscard]] nlohmann::json payload_of(std::int64_t id);
    /// Keeps the row and returns its id.
    std::int64_t keep_row(MediaRow row);
    [[nodiscard]] nlohmann::json file_metadata_of(const std::string& folder_id,
                                                  const std::string& file_name,
                                                  const std::vector<Ref>& refs);
    [[nodiscard]] const std::vector<MediaRow>& folder_rows(const std::string& folder_id);
    void preload_blocks(const std::vector<std::int64_t>& ids);
    /// The statement of a slot (media_lookup.cpp), prepared on first use and kept with the connection.
    [[nodiscard]] MediaQuery& kept(std::size_t slot);

    std::unique_ptr<SQLite::Database> m_db;
    std::array<std::unique_ptr<MediaQuery>, 14> m_statements;
    std::unordered_map<std::string, std::vector<MediaRow>> m_folder_cache;

    /// Rows by item id; `loaded` marks those whose metadata, image and external id rows were read.
    struct Item
    {
        MediaItemRows rows;
        bool loaded = false;
    };

    std::unordered_map<std::int64_t, Item> m_items;
    RowCache m_file_ref_cache;
    RowCache m_file_name_cache;
};

/// The folder's block (or its "Title (Year)" match) is complete: the bot then needs no TMDB lookup.
[[nodiscard]] bool has_folder_metadata(const std::string& folder_id);

/// A TMDB enrichment record (the bot's card layer) as a block.
[[nodiscard]] nlohmann::json metadata_from_enrichment(const nlohmann::json& record);
[[nodiscard]] nlohmann::json compact_metadata(const nlohmann::json& record);
/// The enrichment's descriptive fields over the media database's; its identity fields stay.
[[nodiscard]] nlohmann::json merge_media_metadata(const nlohmann::json& indexed,
                                                  const nlohmann::json& enriched);
[[nodiscard]] nlohmann::json series_item_metadata(const nlohmann::json& series_meta,
                                                  const nlohmann::json& item_meta,
                                                  const std::string& file_name);
[[nodiscard]] nlohmann::json movie_item_metadata(const nlohmann::json& root_meta,
                                                 const nlohmann::json& item_meta,
                                                 const std::string& file_name);
/// A source_media_item_id from the stored alias of the parts when the block has no media item id.
[[nodiscard]] Result<nlohmann::json> with_legacy_delivery_alias(const nlohmann::json& block,
                                                                const nlohmann::json& refs);
/// with_legacy_delivery_alias for many blocks at once (each with its refs), the stored aliases in one
/// transaction.
[[nodiscard]] Result<void> with_legacy_delivery_aliases(std::vector<nlohmann::json>& blocks,
                                                        const std::vector<nlohmann::json>& refs);
/// "Inception (2010) [1080p]" gives ("Inception", 2010); no year gives (the cleaned text, 0).
[[nodiscard]] std::pair<std::string, int> folder_title_year(const std::string& text);
[[nodiscard]] std::int64_t metadata_int(const nlohmann::json& block, const std::vector<std::string>& keys);
[[nodiscard]] std::string json_text(const nlohmann::json& value);

template <class T>
[[nodiscard]] std::vector<std::vector<T>> chunked_list(const std::vector<T>& values, std::size_t size = 700)
{
    std::vector<std::vector<T>> out;
    for (std::size_t at = 0; at < values.size(); at += size)
        out.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(at),
                         values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), at + size)));
    return out;
}

} // namespace qv::bot::app_packages
