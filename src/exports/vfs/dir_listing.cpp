/*
 * Turns index rows into immutable listings whose names, links, dates and tags are ready to serve.
 * Rows read from the database go to a builder, which claims a unique name for each child, fills in
 * a node and passes it to finish for the client text forms; the DirListing constructor then adds
 * the name lookup and a memory estimate. The read_ functions do the database work and hand its
 * errors back, while the build_ functions take rows already read. Revision and time come from the
 * caller and are stored in the listing, so a cache can later judge whether it still holds.
 */
#include "exports/vfs/dir_listing.h"

#include <map>
#include <set>
#include <utility>

#include "base/crypto/digest.h"
#include "base/logging.h"
#include "exports/vfs/node_text.h"
#include "storage/formats/multipart_group.h"
#include "streaming/http/stream_routes.h"

namespace qv::exports::vfs {

namespace {

using storage::index::FsFileRow;
using storage::index::FsRevision;

auto logger()
{
    return qv::log::get("webdav");
}

constexpr std::size_t kEtagBytes = 16;

// Counts by capacity, not length, since the capacity is what stays allocated. A short string
// counts as 0 because its characters lie inside the string object, which sizeof(DirEntry) already
// covers.
std::size_t text_bytes(const std::string& text)
{
    return text.capacity() > 15 ? text.capacity() : 0; // beyond the small-string buffer
}

// An estimate for the cache's limit. `components` is left out because it stays empty in a listing.
std::size_t entry_bytes(const DirEntry& entry)
{
    const auto& n = entry.node;
    std::size_t out = sizeof(DirEntry) + 2 * sizeof(void*) + text_bytes(n.name) + text_bytes(n.parent_id) +
                      text_bytes(n.message_id) + text_bytes(n.channel_id) + text_bytes(n.date) +
                      text_bytes(n.ext) + text_bytes(n.folder_id) + text_bytes(n.etag) +
                      text_bytes(n.content_type) + text_bytes(entry.href) + text_bytes(entry.xml_name) +
                      text_bytes(entry.http_date);
    // Each part counts as its struct plus a flat 96 bytes instead of measuring its strings: a
    // group of 3 parts adds 3 * (sizeof(MultipartPart) + 96).
    if (n.parts)
        out += n.parts->size() * (sizeof(storage::MultipartPart) + 96);
    return out;
}

// Keeps the first 16 bytes of the digest, so the tag is 32 hex digits between quotes. It depends
// on the material alone, so an unchanged file has the same tag after a restart.
std::string strong_etag(std::string_view material)
{
    return "\"" + crypto::to_hex(crypto::sha256(material).substr(0, kEtagBytes)) + "\"";
}

// Reads channel, message, size and date back from the node, so these must be set before the call.
// The name is not part of the material: a rename alone keeps the tag. The newlines keep
// neighbouring fields apart; without them the ids 1 and 23 would hash like 12 and 3.
std::string file_etag(const DavNode& node)
{
    std::string material = node.channel_id;
    material += '\n';
    material += node.message_id;
    material += '\n';
    material += std::to_string(node.size);
    material += '\n';
    material += node.date;
    return strong_etag(material);
}

// Covers the message id of each part in the group's order, so replacing or reordering a part
// changes the tag even when the total size stays the same.
std::string group_etag(const storage::MultipartGroup& group, std::int64_t total)
{
    std::string material = group.token();
    material += '\n';
    material += std::to_string(total);
    for (const auto& part : group.parts) {
        material += '\n';
        material += part.message_id;
    }
    return strong_etag(material);
}

// A positive size_bytes wins; zero or a negative value falls back to the size parsed from `peso`.
std::int64_t effective_size(const FsFileRow& row)
{
    return row.size_bytes > 0 ? row.size_bytes : storage::sql_value_to_size(row.peso);
}

/// Whether the part rules could accept the row; the others are not handed to the grouping at all.
bool may_be_part(const FsFileRow& row)
{
    // A caption is enough to make the row a candidate, whatever its file name looks like.
    if (!row.caption.empty())
        return true;
    std::string_view name = row.file_name;
    while (!name.empty() && (name.back() == ' ' || (name.back() >= '\t' && name.back() <= '\r')))
        name.remove_suffix(1);
    if (name.empty())
        return false;
    // "film.001" passes and "film.mkv" does not; "clip.mp4" also passes on its 4 and is left for
    // group_rows to decide. Bytes from 0x80 up belong to non-ASCII characters, which this cheap
    // test cannot classify, so they pass too. The cast matters where char is signed: such bytes
    // would compare as negative.
    const auto last = static_cast<unsigned char>(name.back());
    return (last >= '0' && last <= '9') || last >= 0x80;
}

/// Content types by extension, looked up once per extension of a listing.
class TypeTable
{
public:
    const std::string& of(const std::string& name)
    {
        // The key keeps the dot and the letter case, so .MKV and .mkv are looked up separately;
        // names without a dot share the empty key.
        const auto dot = name.rfind('.');
        const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
        auto it = m_types.find(ext);
        // The first name seen with an extension settles the type for the others, which relies on
        // the type depending on nothing else in the name. The returned reference survives later
        // insertions, as std::map does not move its elements.
        if (it == m_types.end())
            it = m_types.emplace(ext, streaming::http::stream_mime_type({}, name)).first;
        return it->second;
    }

private:
    std::map<std::string, std::string> m_types;
};

// Needs the final name and mtime in the node. The text forms are made before the node is moved
// into the entry, because the move may leave its name empty.
DirEntry finish(DavNode node)
{
    DirEntry entry;
    entry.href = percent_encode_segment(node.name);
    if (node.is_collection())
        entry.href.push_back('/');
    entry.xml_name = xml_text(node.name);
    entry.http_date = http_date(node.mtime);
    entry.node = std::move(node);
    return entry;
}

// The index's last change serves as the date, so at one revision all collections carry the same
// time and the same tag.
DavNode collection(NodeKind kind, std::string name, std::string folder_id, const FsRevision& revision)
{
    DavNode node;
    node.kind = kind;
    node.name = std::move(name);
    node.folder_id = std::move(folder_id);
    node.date = revision.changed_at;
    node.mtime = parse_index_date(revision.changed_at);
    node.etag = collection_etag(revision);
    return node;
}

} // namespace

// The lookup's views are taken once m_entries is in its final place, and m_entries must not change
// afterwards: a short name lives inside its string object, so moving an entry would leave its view
// dangling. The same holds for a copied listing, so the copy operations must stay deleted.
DirListing::DirListing(std::vector<DirEntry> entries,
                       storage::index::FsRevision revision,
                       std::chrono::system_clock::time_point built)
    : m_entries(std::move(entries))
    , m_revision(std::move(revision))
    , m_built(built)
{
    m_by_name.reserve(m_entries.size());
    m_bytes = sizeof(DirListing);
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        // emplace keeps the first entry of a name, so find would return the earlier of two equal
        // ones.
        m_by_name.emplace(m_entries[i].node.name, i);
        m_bytes += entry_bytes(m_entries[i]) + sizeof(std::string_view) + 2 * sizeof(std::size_t);
    }
}

const DirEntry* DirListing::find(std::string_view name) const
{
    const auto it = m_by_name.find(name);
    return it == m_by_name.end() ? nullptr : &m_entries[it->second];
}

// At revision 42 the root, the exports and the folders all carry W/"42"; a new revision therefore
// renews the tag of folders whose own content did not change.
std::string collection_etag(const storage::index::FsRevision& revision)
{
    return "W/\"" + std::to_string(revision.revision) + "\"";
}

DavNode root_node(const storage::index::FsRevision& revision)
{
    return collection(NodeKind::root, "webdav", {}, revision);
}

std::shared_ptr<const DirListing> build_folder_listing(const std::string& folder_id,
                                                       const storage::index::FsFolderContent& content,
                                                       const NameProfile& profile,
                                                       const storage::index::FsRevision& revision,
                                                       const storage::PartPatterns& patterns,
                                                       std::chrono::system_clock::time_point now)
{
    // Only rows that may be parts go to the grouping: most rows of a large folder are plain files.
    std::vector<storage::MultipartRow> candidates;
    // Sizes are resolved before grouping, so a group is summed from the same values its rows would
    // show as plain files.
    for (const auto& row : content.files) {
        if (may_be_part(row))
            candidates.push_back(storage::MultipartRow{row.message_id,
                                                       row.file_name,
                                                       storage::SqlValue(effective_size(row)),
                                                       row.date,
                                                       row.channel_id,
                                                       row.ext,
                                                       folder_id,
                                                       row.caption});
    }
    const auto grouped = storage::group_rows(candidates, folder_id, patterns);
    // Maps each row that a group absorbs to the group's index. The keys are views into `grouped`,
    // which must outlive the map and stay unchanged; a row has to match by both message and
    // channel.
    std::map<std::pair<std::string_view, std::string_view>, std::size_t> group_of;
    for (std::size_t g = 0; g < grouped.groups.size(); ++g) {
        for (const auto& part : grouped.groups[g].hidden_parts)
            group_of.emplace(std::make_pair(std::string_view(part.message_id), std::string_view(part.channel_id)),
                             g);
    }
    // One flag per group, set when its first row is met. With rows a.txt, film.001, b.txt,
    // film.002 and both film rows in one group, the result is a.txt, the group, b.txt: film.001
    // emits the group and film.002 is skipped.
    std::vector<bool> placed(grouped.groups.size(), false);

    // Names are claimed in listing order, so a folder claims its name before a file that has the
    // same one. Reordering the loops could change which names clients see.
    UniqueNames names(profile, content.folders.size() + content.files.size());
    TypeTable types;
    std::vector<DirEntry> entries;
    entries.reserve(content.folders.size() + content.files.size());
    for (const auto& folder : content.folders) {
        auto node = collection(NodeKind::folder, names.claim(folder.name), folder.id, revision);
        node.parent_id = folder_id;
        node.rowid = folder.rowid;
        entries.push_back(finish(std::move(node)));
    }
    for (const auto& row : content.files) {
        DavNode node;
        node.kind = NodeKind::file;
        node.parent_id = folder_id;
        node.rowid = row.rowid;
        const auto grouped_at =
            group_of.empty() ? group_of.end()
                             : group_of.find(std::make_pair(std::string_view(row.message_id),
                                                            std::string_view(row.channel_id)));
        if (grouped_at != group_of.end()) {
            if (placed[grouped_at->second])
                continue;
            placed[grouped_at->second] = true;
            const auto& group = grouped.groups[grouped_at->second];
            node.name = names.claim(group.base_name);
            node.message_id = group.virtual_message_id();
            node.channel_id = std::string(storage::VIRTUAL_CHANNEL_ID);
            node.size = group.total_size();
            node.date = group.date();
            node.ext = group.ext();
            // The parts are copied because `grouped` ends with this function, while the node lives
            // as long as its listing is shared.
            node.parts = std::make_shared<const std::vector<storage::MultipartPart>>(group.parts);
            node.etag = group_etag(group, node.size);
        } else {
            // A row without a file name is listed under its message id instead of being left out.
            node.name = names.claim(row.file_name.empty() ? row.message_id : row.file_name);
            node.message_id = row.message_id;
            node.channel_id = row.channel_id;
            node.size = effective_size(row);
            node.date = row.date;
            node.ext = row.ext;
            node.saved_size = row.saved_size;
            // Must follow the assignments above, which it reads back from the node.
            node.etag = file_etag(node);
        }
        node.mtime = parse_index_date(node.date);
        // Looked up by the claimed name, the one clients see, not by the stored ext.
        node.content_type = types.of(node.name);
        entries.push_back(finish(std::move(node)));
    }
    return std::make_shared<const DirListing>(std::move(entries), revision, now);
}

std::shared_ptr<const DirListing> build_export_listing(const std::vector<ExportEntry>& exports,
                                                       const NameProfile& profile,
                                                       const storage::index::FsRevision& revision,
                                                       std::chrono::system_clock::time_point now)
{
    UniqueNames names(profile, exports.size());
    std::vector<DirEntry> entries;
    entries.reserve(exports.size());
    std::int64_t order = 0;
    for (const auto& entry : exports) {
        auto node = collection(NodeKind::export_root, names.claim(entry.alias), entry.folder_id, revision);
        // The position in the configured list, from 1, takes the place of a database rowid and
        // keeps the listing's order.
        node.rowid = ++order;
        entries.push_back(finish(std::move(node)));
    }
    return std::make_shared<const DirListing>(std::move(entries), revision, now);
}

// The revision is not read here but stamped on the listing as given. It should be read before the
// rows: if the index changes in between, newer rows carry the older revision and are merely
// rebuilt, whereas a later revision would make old rows look current.
Result<std::shared_ptr<const DirListing>> read_folder_listing(const std::filesystem::path& db_path,
                                                              const std::string& folder_id,
                                                              const NameProfile& profile,
                                                              const storage::index::FsRevision& revision,
                                                              std::chrono::system_clock::time_point now)
{
    auto content = storage::index::read_fs_folder(db_path, folder_id);
    if (!content.ok())
        return content.error();
    // The local holds the patterns while the build uses them by reference.
    const auto patterns = storage::current_part_patterns();
    return build_folder_listing(folder_id, *content, profile, revision, *patterns, now);
}

// A failed check ends the whole read, so a database error is not taken for a missing folder. Only
// offered exports reach the builder, so one that is left out claims no name.
Result<std::shared_ptr<const DirListing>> read_export_listing(const std::filesystem::path& db_path,
                                                              const std::vector<ExportEntry>& exports,
                                                              const NameProfile& profile,
                                                              const storage::index::FsRevision& revision,
                                                              std::chrono::system_clock::time_point now)
{
    std::vector<ExportEntry> offered;
    for (const auto& entry : exports) {
        auto active = storage::index::fs_folder_is_active(db_path, entry.folder_id);
        if (!active.ok())
            return active.error();
        if (*active)
            offered.push_back(entry);
        else // the top level is rebuilt once per revision: this says it once per revision
            logger()->warn("Export WebDAV \"{}\": cartella {} assente o nel cestino", entry.alias, entry.folder_id);
    }
    return build_export_listing(offered, profile, revision, now);
}

} // namespace qv::exports::vfs
