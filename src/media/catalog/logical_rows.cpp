/*
 * Turns flat index rows into the rows the catalogue works with, and matches them against the items
 * already stored in the media database. Index rows get a resolved name and extension, pass through
 * multi-part grouping, and the parts a group hides give way to one virtual row. The channel and
 * message pair, folded into one string by file_ref_key, ties both sides together:
 * read_catalog_refs builds its maps on that key and index_ref_keys its set, and stale_items and
 * existing_item look rows up in them. FolderInfo stands apart as a cache of folder facts read on
 * demand from the index database.
 */
#include "media/catalog/logical_rows.h"

#include <algorithm>
#include <set>

#include <SQLiteCpp/Statement.h>

#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "storage/formats/multipart_group.h"
#include "storage/settings/settings_constants.h"

namespace qv::media::catalog {

namespace {

namespace idx = storage::index;

// Items of these types stand for a grouping rather than a file, so stale_items passes them over
// and file_backed refuses them.
constexpr std::array<std::string_view, 4> kStructuralTypes = {"album", "artist", "season", "series"};

// Trims, lower-cases and puts a dot in front: " MKV" gives ".mkv" and ".mkv" stays as it is. Empty
// input stays empty instead of becoming a lone dot, which lets callers test for a missing
// extension.
std::string normalised_ext(std::string_view value)
{
    std::string clean = text::to_lower_ascii(text::trim_ascii(value));
    if (!clean.empty() && clean.front() != '.')
        clean.insert(clean.begin(), '.');
    return clean;
}

/// The suffix of a name from its last dot (".mkv"), lower case; empty without one.
std::string name_ext(std::string_view name)
{
    const auto dot = name.rfind('.');
    // A name ending in its dot, such as "film.", counts as having no suffix. Otherwise the dot is
    // part of the result, so "a.b.MKV" gives ".mkv".
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return {};
    return text::to_lower(name.substr(dot));
}

// Name and extension come in already resolved by the caller, so the grouping judges the same
// values that the LogicalRow carries.
storage::MultipartRow multipart_row(const idx::LibraryFile& file, const std::string& name, const std::string& ext)
{
    storage::MultipartRow row;
    row.message_id = file.message_id;
    row.file_name = name;
    // Absent sizes and parents are not copied; the row then keeps the defaults of MultipartRow.
    if (file.peso)
        row.peso = *file.peso;
    row.date = file.date;
    row.channel_id = file.channel_id;
    row.ext = ext;
    if (!file.parent_id.empty())
        row.parent_id = file.parent_id;
    row.caption = file.caption;
    return row;
}

// Builds a row that matches no single index file: the shared virtual channel plus the group's own
// virtual message id. The real references survive only in the parts, which is why ref_keys reads
// those for a group.
LogicalRow group_row(const storage::MultipartGroup& group)
{
    LogicalRow row;
    row.file.message_id = group.virtual_message_id();
    row.file.channel_id = std::string(storage::VIRTUAL_CHANNEL_ID);
    row.file.peso = static_cast<double>(group.total_size());
    row.file.file_name = group.base_name;
    row.file.original_filename = group.base_name;
    row.file.date = group.date();
    row.file.parent_id = group.parent_id;
    row.file.type = "file";
    row.file.ext = group.ext();
    row.file.status = "active";
    row.file_name = group.base_name;
    row.ext = group.ext();
    for (const auto& p : group.parts) {
        std::string mime = storage::mime_type_for_name(p.file_name);
        // The generic type says nothing about the content, as when a numbered suffix hides the
        // real extension, so the group's type takes its place.
        if (mime == "application/octet-stream")
            mime = group.mime_type();
        row.parts.push_back(LogicalPart{p.index, p.channel_id, p.message_id, p.file_name, mime, p.size});
    }
    return row;
}

} // namespace

std::string file_ref_key(std::string_view channel_id, std::string_view message_id)
{
    // Half a reference cannot identify a file. The empty key means "no reference" and must be
    // tested before it goes into a set or map, or all incomplete pairs would look equal.
    if (channel_id.empty() || message_id.empty())
        return {};
    std::string key;
    key.reserve(channel_id.size() + message_id.size() + 1);
    // The separator keeps different pairs apart: without it ("12", "3") and ("1", "23") would both
    // give "123".
    key.append(channel_id).push_back('\x1f');
    key.append(message_id);
    return key;
}

std::vector<std::string> LogicalRow::ref_keys() const
{
    std::vector<std::string> out;
    // A group never yields its virtual pair, and parts with incomplete references are left out, so
    // the result can be shorter than the list of parts or even empty.
    if (is_group()) {
        for (const auto& p : parts)
            if (auto key = file_ref_key(p.channel_id, p.message_id); !key.empty())
                out.push_back(std::move(key));
    } else if (auto key = file_ref_key(file.channel_id, file.message_id); !key.empty()) {
        out.push_back(std::move(key));
    }
    return out;
}

const MediaExtensions& MediaExtensions::current()
{
    // Built on the first call and kept for the life of the process, so constants changed after
    // that are not picked up.
    static const MediaExtensions extensions = [] {
        MediaExtensions out;
        auto& constants = storage::settings::settings_constants();
        for (const char* name : {"MULTIMEDIA_EXTENSIONS", "AUDIO_EXTENSIONS"})
            for (const auto& ext : constants.text_list(name))
                if (auto clean = normalised_ext(ext); !clean.empty()) {
                    // The audio set takes its copy before the string is moved into the media set;
                    // the other way round it would insert a moved-from value.
                    if (std::string_view(name) == "AUDIO_EXTENSIONS")
                        out.audio.insert(clean);
                    out.media.insert(std::move(clean));
                }
        for (const auto& ext : constants.text_list("IMAGE_EXTENSIONS"))
            if (auto clean = normalised_ext(ext); !clean.empty())
                out.images.insert(std::move(clean));
        return out;
    }();
    return extensions;
}

std::vector<LogicalRow> build_logical_rows(const std::vector<idx::LibraryFile>& rows,
                                           std::string_view root_folder_id,
                                           const MediaExtensions& extensions)
{
    std::vector<LogicalRow> kept;
    std::vector<storage::MultipartRow> for_grouping;
    // One set of patterns serves both the part test and the grouping, so the two cannot disagree
    // about what a part is.
    const auto patterns = storage::current_part_patterns();
    for (const auto& file : rows) {
        LogicalRow row;
        row.file = file;
        row.file_name = !file.file_name.empty() ? file.file_name : file.original_filename;
        row.ext = normalised_ext(!file.ext.empty() ? file.ext : name_ext(row.file_name));
        // Tested ahead of the extension filters because a numbered part may end in a suffix that
        // no extension set contains.
        const bool part = storage::parse_part_name(row.file_name, file.caption, row.ext, *patterns).has_value();
        if (!part && extensions.images.contains(row.ext))
            continue;
        // An empty media set turns this filter off instead of rejecting every file.
        if (!part && !extensions.media.empty() && !extensions.media.contains(row.ext))
            continue;
        // Must come before the move below, which empties the row's name and extension.
        for_grouping.push_back(multipart_row(file, row.file_name, row.ext));
        kept.push_back(std::move(row));
    }
    // A part that passed the filters only for being a part, and that no group hides, stays in the
    // result as a single row.
    const auto grouped = storage::group_rows(for_grouping, root_folder_id, *patterns);
    std::vector<LogicalRow> out;
    out.reserve(kept.size());
    for (auto& row : kept)
        if (!grouped.hidden.contains({row.file.message_id, row.file.channel_id}))
            out.push_back(std::move(row));
    for (const auto& group : grouped.groups) {
        // The parts skipped the extension filter above, so the joined file is checked here under
        // its real extension.
        const std::string ext = normalised_ext(group.ext());
        if (extensions.media.empty() || extensions.media.contains(ext))
            out.push_back(group_row(group));
    }
    return out;
}

std::vector<nlohmann::json> part_records(const LogicalRow& row)
{
    std::vector<nlohmann::json> out;
    for (const auto& p : row.parts)
        out.push_back(nlohmann::json{{"part_index", p.part_index},
                                     {"channel_id", p.channel_id},
                                     {"message_id", p.message_id},
                                     {"file_id", ""},
                                     {"file_name", p.file_name},
                                     {"mime_type", p.mime_type},
                                     {"size", p.size}});
    return out;
}

// Unlike build_logical_rows, this sets images aside before any part test and applies no media
// filter, so files of unknown kinds reach the scan.
ScanRows build_scan_rows(const std::vector<idx::LibraryFile>& rows,
                         std::string_view root_folder_id,
                         const MediaExtensions& extensions)
{
    ScanRows out;
    std::vector<LogicalRow> media;
    std::vector<storage::MultipartRow> for_grouping;
    for (const auto& file : rows) {
        LogicalRow row;
        row.file = file;
        row.file_name = !file.file_name.empty() ? file.file_name : file.original_filename;
        row.ext = normalised_ext(!file.ext.empty() ? file.ext : name_ext(row.file_name));
        if (extensions.images.contains(row.ext)) {
            out.images.push_back(std::move(row));
            continue;
        }
        const auto lowered = text::to_lower(text::trim_unicode(row.file_name));
        if (lowered == "albuminfo.txt" || lowered == "album info.txt" || lowered == "album_info.txt")
            continue;
        for_grouping.push_back(multipart_row(file, row.file_name, row.ext));
        media.push_back(std::move(row));
    }
    const auto grouped = storage::group_rows(for_grouping, root_folder_id);
    out.grouped = !grouped.groups.empty();
    if (!out.grouped) {
        // Without groups nothing is hidden, so the rows move over whole and hidden_parts stays
        // empty.
        out.media = std::move(media);
        return out;
    }
    out.hidden_parts.assign(grouped.hidden.begin(), grouped.hidden.end());
    for (auto& row : media)
        if (!grouped.hidden.contains({row.file.message_id, row.file.channel_id}))
            out.media.push_back(std::move(row));
    for (const auto& group : grouped.groups) {
        out.media.push_back(group_row(group));
        // group_row copies the extension as the group gives it; normalising it here puts it in the
        // same dotted lower-case form as the single rows.
        out.media.back().ext = normalised_ext(out.media.back().ext);
    }
    return out;
}

// Applies the same name and extension fallbacks as the builders above but filters nothing, so the
// result has one entry per input row, in order.
std::vector<storage::MultipartRow> multipart_rows(const std::vector<idx::LibraryFile>& rows)
{
    std::vector<storage::MultipartRow> out;
    out.reserve(rows.size());
    for (const auto& file : rows) {
        const std::string& name = !file.file_name.empty() ? file.file_name : file.original_filename;
        out.push_back(multipart_row(file, name, normalised_ext(!file.ext.empty() ? file.ext : name_ext(name))));
    }
    return out;
}

bool CatalogItem::structural() const
{
    return std::find(kStructuralTypes.begin(), kStructuralTypes.end(), type) != kStructuralTypes.end();
}

bool CatalogItem::file_backed() const
{
    // Parts count even when none of their references is complete, because has_parts is set before
    // the keys are looked at.
    return !structural() && (has_parts || !file_ref_key(channel_id, message_id).empty());
}

// An item is listed only when a complete reference of its own is missing from the index. One
// without any usable reference is never called stale, since nothing proves its file gone.
std::vector<std::int64_t> CatalogRefs::stale_items(const std::unordered_set<std::string>& index_refs,
                                                   std::int64_t* multipart) const
{
    std::vector<std::int64_t> out;
    std::int64_t stale_multipart = 0;
    for (const auto& item : items) {
        if (item.structural())
            continue;
        if (item.has_parts) {
            // One missing part is enough: with three part keys and two of them in the index, the
            // item is stale. An empty key list gives false.
            const bool gone = std::any_of(item.part_keys.begin(), item.part_keys.end(), [&](const auto& key) {
                return !index_refs.contains(key);
            });
            if (gone) {
                out.push_back(item.id);
                ++stale_multipart;
            }
            continue;
        }
        const auto key = file_ref_key(item.channel_id, item.message_id);
        if (!key.empty() && !index_refs.contains(key))
            out.push_back(item.id);
    }
    if (multipart)
        *multipart = stale_multipart;
    return out;
}

std::int64_t CatalogRefs::existing_item(const LogicalRow& row) const
{
    const auto keys = row.ref_keys();
    // A group that matches no stored part falls through to the item map with the same keys, which
    // finds an item created earlier when one of its parts was catalogued as a single file.
    if (row.is_group())
        for (const auto& key : keys)
            if (const auto found = item_by_part.find(key); found != item_by_part.end())
                return found->second;
    for (const auto& key : keys)
        if (const auto found = item_by_ref.find(key); found != item_by_ref.end())
            return found->second;
    return 0;
}

CatalogRefs read_catalog_refs(sqlite::Database& media_db, std::int64_t library_id)
{
    CatalogRefs out;
    // The order by id matters: emplace keeps the first entry, so when two items share a reference
    // the lowest id owns it.
    SQLite::Statement items(media_db,
                            "SELECT id, type, folder_id, file_channel_id, file_message_id, file_name, "
                            "original_filename, path FROM media_items WHERE library_id = ? ORDER BY id");
    items.bind(1, library_id);
    std::unordered_map<std::int64_t, std::size_t> position;
    while (items.executeStep()) {
        CatalogItem item;
        item.id = items.getColumn(0).getInt64();
        item.type = sqlite::column_text(items.getColumn(1));
        item.folder_id = sqlite::column_text(items.getColumn(2));
        item.channel_id = sqlite::column_text(items.getColumn(3));
        item.message_id = sqlite::column_text(items.getColumn(4));
        item.file_name = sqlite::column_text(items.getColumn(5));
        item.original_filename = sqlite::column_text(items.getColumn(6));
        item.path = sqlite::column_text(items.getColumn(7));
        if (auto key = file_ref_key(item.channel_id, item.message_id); !key.empty())
            out.item_by_ref.emplace(std::move(key), item.id);
        // Taken before the push, so the current size is the index this item is about to get.
        position.emplace(item.id, out.items.size());
        out.items.push_back(std::move(item));
    }
    // 1000 items are read as 450, 450 and 100. The statement is prepared anew for each batch
    // because its number of placeholders follows the batch size.
    for (std::size_t from = 0; from < out.items.size(); from += kPartIdBatch) {
        const std::size_t n = std::min(kPartIdBatch, out.items.size() - from);
        SQLite::Statement parts(media_db,
                                "SELECT item_id, channel_id, message_id FROM media_item_parts WHERE item_id IN (" +
                                    sqlite::placeholders(n) + ") ORDER BY item_id, part_index");
        for (std::size_t i = 0; i < n; ++i)
            parts.bind(static_cast<int>(i + 1), out.items[from + i].id);
        while (parts.executeStep()) {
            const auto id = parts.getColumn(0).getInt64();
            auto& item = out.items[position.at(id)];
            // Set before the key is checked, so an item whose parts lack references is still
            // treated as multi-part.
            item.has_parts = true;
            auto key = file_ref_key(sqlite::column_text(parts.getColumn(1)), sqlite::column_text(parts.getColumn(2)));
            if (key.empty())
                continue;
            // Copies the key into the map first, then moves it into the item.
            out.item_by_part.emplace(key, id);
            item.part_keys.push_back(std::move(key));
        }
    }
    return out;
}

std::unordered_set<std::string> index_ref_keys(const std::vector<idx::LibraryFile>& rows)
{
    std::unordered_set<std::string> out;
    out.reserve(rows.size());
    for (const auto& row : rows)
        if (auto key = file_ref_key(row.channel_id, row.message_id); !key.empty())
            out.insert(std::move(key));
    return out;
}

// Any cursor error ends the read with that error and drops the rows gathered so far. A partial
// list would make stored items look stale in the comparison.
Result<std::vector<idx::LibraryFile>> read_index_rows(const std::filesystem::path& index,
                                                      std::string_view root_folder_id)
{
    QV_TRY(auto cursor, idx::iter_files_for_library(index, root_folder_id));
    std::vector<idx::LibraryFile> rows;
    while (true) {
        QV_TRY(auto next, cursor.next());
        if (!next)
            break;
        rows.push_back(std::move(*next));
    }
    return rows;
}

// The returned reference stays valid while more folders are added, as unordered_map does not move
// its elements on a rehash. Empty answers are cached too.
const std::string& FolderInfo::path(const std::string& folder_id)
{
    auto found = m_paths.find(folder_id);
    if (found == m_paths.end())
        found = m_paths.emplace(folder_id, idx::folder_path(m_db, folder_id)).first;
    return found->second;
}

const std::vector<std::string>& FolderInfo::parts(const std::string& folder_id)
{
    auto found = m_parts.find(folder_id);
    if (found == m_parts.end())
        found = m_parts.emplace(folder_id, idx::folder_parts(m_db, folder_id)).first;
    return found->second;
}

const std::vector<std::string>& FolderInfo::name_parts(const std::string& folder_id,
                                                       const std::string& library_type,
                                                       const std::string& root_folder_id)
{
    // Gives the function something lasting to refer to when it returns no names. The library type
    // is compared trimmed and without case, the folder id exactly.
    static const std::vector<std::string> kNone;
    if (folder_id == root_folder_id && text::to_lower_ascii(text::trim_unicode(library_type)) == "movie")
        return kNone;
    return parts(folder_id);
}

const idx::SeriesAnchors& FolderInfo::anchors(const std::string& folder_id)
{
    auto found = m_anchors.find(folder_id);
    if (found == m_anchors.end())
        found = m_anchors.emplace(folder_id, idx::series_hierarchy_folders(m_db, folder_id)).first;
    return found->second;
}

} // namespace qv::media::catalog
