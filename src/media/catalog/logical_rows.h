#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/formats/multipart_group.h"
#include "storage/index/library_tree.h"
#include "storage/sqlite/connection.h"

// The file tree as the catalogue sees it, and the references that tie catalogue items to index files:
// shared by the alignment and its read-only quick check.
namespace qv::media::catalog {

namespace sqlite = storage::sqlite;

/// "<channel>\x1f<message>"; empty when either member is empty (such a pair is ignored everywhere).
[[nodiscard]] std::string file_ref_key(std::string_view channel_id, std::string_view message_id);

/// One part of a multi-part group row, in the group's order.
struct LogicalPart
{
    std::int64_t part_index = 0;
    std::string channel_id;
    std::string message_id;
    std::string file_name;
    std::string mime_type;
    std::int64_t size = 0;
};

/// A single media file row, or one row standing for a whole multi-part group (`parts` not empty).
struct LogicalRow
{
    storage::index::LibraryFile file; // a group's row: channel "qvmulti", its virtual message id, base name
    std::string file_name;            // file_name, else original_filename
    std::string ext;                  // lower case with its dot
    std::vector<LogicalPart> parts;

    [[nodiscard]] bool is_group() const { return !parts.empty(); }
    /// The complete references of its parts (a group row), else its own complete reference.
    [[nodiscard]] std::vector<std::string> ref_keys() const;
};

/// The parts of a group row as the item store writes them.
[[nodiscard]] std::vector<nlohmann::json> part_records(const LogicalRow& row);

/// The allowed media extensions (video and audio of the settings constants) and the image ones, as
/// ".ext".
struct MediaExtensions
{
    std::unordered_set<std::string> media;
    std::unordered_set<std::string> images;
    std::unordered_set<std::string> audio; // a subset of media

    /// From the settings constants.
    [[nodiscard]] static const MediaExtensions& current();
};

/// The index rows as the multi-part grouping reads them.
[[nodiscard]] std::vector<storage::MultipartRow> multipart_rows(const std::vector<storage::index::LibraryFile>& rows);

/// Image files and files of other kinds dropped unless they are numbered parts; the parts grouped below
/// `root_folder_id`; singles in their order, then one row per group whose extension is a media one.
[[nodiscard]] std::vector<LogicalRow> build_logical_rows(const std::vector<storage::index::LibraryFile>& rows,
                                                         std::string_view root_folder_id,
                                                         const MediaExtensions& extensions);

/// A library's rows as the scan walks them: every file that is not an image (whatever its extension) with
/// the parts of complete groups replaced by one row per group at the end, the image files, and the parts
/// the groups hide. The album-info text files take no part.
struct ScanRows
{
    std::vector<LogicalRow> media;
    std::vector<LogicalRow> images;
    std::vector<std::pair<std::string, std::string>> hidden_parts; // (message id, channel id)
    bool grouped = false;
};

[[nodiscard]] ScanRows build_scan_rows(const std::vector<storage::index::LibraryFile>& rows,
                                       std::string_view root_folder_id,
                                       const MediaExtensions& extensions);

/// A catalogue item as the comparison needs it.
struct CatalogItem
{
    std::int64_t id = 0;
    std::string type;
    std::string folder_id;
    std::string channel_id;
    std::string message_id;
    std::string file_name;
    std::string original_filename;
    std::string path;
    std::vector<std::string> part_keys; // complete part references
    bool has_parts = false;

    [[nodiscard]] bool structural() const;
    /// Non-structural and tied to a file: a complete reference or parts.
    [[nodiscard]] bool file_backed() const;
};

/// The library's items, their parts (read kPartIdBatch item ids a statement) and the two reference maps.
struct CatalogRefs
{
    std::vector<CatalogItem> items;
    std::unordered_map<std::string, std::int64_t> item_by_ref;
    std::unordered_map<std::string, std::int64_t> item_by_part;

    /// The items whose files are gone from `index_refs`; `multipart` counts those with parts.
    [[nodiscard]] std::vector<std::int64_t> stale_items(const std::unordered_set<std::string>& index_refs,
                                                        std::int64_t* multipart) const;
    /// The first item a row's references find: a group row looks in the part map first, then any row in
    /// the item map. 0 for none.
    [[nodiscard]] std::int64_t existing_item(const LogicalRow& row) const;
};

inline constexpr std::size_t kPartIdBatch = 450;

/// Throws SQLite::Exception.
[[nodiscard]] CatalogRefs read_catalog_refs(sqlite::Database& media_db, std::int64_t library_id);

/// The references of every index row (before grouping).
[[nodiscard]] std::unordered_set<std::string> index_ref_keys(const std::vector<storage::index::LibraryFile>& rows);

/// Every active file of the library's subtree; an index that cannot be read is an error, never an empty
/// set.
[[nodiscard]] Result<std::vector<storage::index::LibraryFile>> read_index_rows(const std::filesystem::path& index,
                                                                               std::string_view root_folder_id);

/// Readable paths, folder names and series anchors of the index's folders, each read once.
class FolderInfo final
{
public:
    explicit FolderInfo(sqlite::Database& index_db)
        : m_db(index_db)
    {
    }

    const std::string& path(const std::string& folder_id);
    const std::vector<std::string>& parts(const std::string& folder_id);
    /// The folder names a file of `folder_id` is parsed with in a library of `library_type` rooted at
    /// `root_folder_id`: none for a film lying directly in the root, which every film of a flat library
    /// shares, so such a film is named by its file; the folder's names otherwise.
    const std::vector<std::string>& name_parts(const std::string& folder_id,
                                               const std::string& library_type,
                                               const std::string& root_folder_id);
    const storage::index::SeriesAnchors& anchors(const std::string& folder_id);

private:
    sqlite::Database& m_db;
    std::unordered_map<std::string, std::string> m_paths;
    std::unordered_map<std::string, std::vector<std::string>> m_parts;
    std::unordered_map<std::string, storage::index::SeriesAnchors> m_anchors;
};

} // namespace qv::media::catalog
