#include "smartphone/device_rows.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>
#include <unicode/uchar.h>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "base/time_format.h"
#include "file_manager/folder_ops.h"
#include "file_manager/folder_row_insert.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/file_rows.h"
#include "storage/index/folder_names.h"
#include "storage/index/index_names.h"
#include "storage/index/index_rows.h"
#include "storage/index/row_lookup.h"
#include "storage/index/smartphone_store.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::smartphone {

namespace {

namespace sq = storage::sqlite;
namespace ix = storage::index;

constexpr std::size_t kNamespaceNameLimit = 160;
constexpr std::size_t kFolderNameLimit = 200;
constexpr std::size_t kSegmentLimit = 240;
constexpr std::size_t kMaxSegments = 80;

std::string trimmed(std::string_view s)
{
    return text::trimmed_unicode(s);
}

/// The first `limit` Unicode letters and digits of the text.
std::string letters_and_digits(std::string_view text, std::size_t limit)
{
    std::string out;
    std::size_t taken = 0;
    std::size_t pos = 0;
    while (pos < text.size() && taken < limit) {
        const char32_t cp = text::decode_utf8(text, pos);
        if (u_isalnum(static_cast<UChar32>(cp))) {
            text::append_utf8(out, cp);
            ++taken;
        }
    }
    return out;
}

std::string cut(std::string_view text, std::size_t code_points)
{
    return text::first_code_points(text, code_points);
}

std::string folded(std::string_view s)
{
    return text::casefold(s);
}

/// The extension of a name, lower case and without the dot ("" when none).
std::string extension_of(std::string_view name)
{
    std::string ext = ix::file_extension_of(name);
    if (!ext.empty() && ext.front() == '.')
        ext.erase(0, 1);
    return text::to_lower(ext);
}

std::string without_trailing_dots(std::string name)
{
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

std::string last_path_part(std::string_view name)
{
    const auto at = name.find_last_of("/\\");
    return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

bool folder_active(sq::Database& conn, const std::string& id)
{
    auto q = sq::kept_statement(conn, "SELECT 1 FROM folders WHERE id = ? AND status = 'active'");
    q->bind(1, id);
    return q->executeStep();
}

/// The device whose root the folder is (the first devices row naming it), '' when none.
std::string device_of_root(sq::Database& conn, const std::string& folder_id)
{
    auto q = sq::kept_statement(
        conn, "SELECT device_id FROM smartphone_import_devices WHERE root_folder_id = ? LIMIT 1");
    q->bind(1, folder_id);
    return q->executeStep() ? q->getColumn(0).getString() : std::string();
}

std::string stored_root_of(sq::Database& conn, std::string_view device_id)
{
    auto q =
        sq::kept_statement(conn, "SELECT root_folder_id FROM smartphone_import_devices WHERE device_id = ?");
    q->bind(1, std::string(device_id));
    if (!q->executeStep() || q->getColumn(0).isNull())
        return {};
    return trimmed(q->getColumn(0).getString());
}

std::string folder_path_for(sq::Database& conn, const std::string& parent, const std::string& name)
{
    std::string path;
    if (!parent.empty() && parent != ix::kRootFolderId) {
        auto q = sq::kept_statement(conn, "SELECT COALESCE(path, '') FROM folders WHERE id = ?");
        q->bind(1, parent);
        if (q->executeStep())
            path = trimmed(q->getColumn(0).getString());
        while (!path.empty() && path.back() == '/')
            path.pop_back();
    }
    return path + "/" + name;
}

std::string iso_date(const mtproto::Message& message)
{
    if (message.date == mtproto::SysTime{})
        return {};
    return format_utc_time(message.date, "%Y-%m-%dT%H:%M:%S+00:00");
}

std::int64_t caption_size(const storage::MediaCaption& parsed)
{
    const std::string text = trimmed(parsed.value("size"));
    try {
        std::size_t used = 0;
        const auto v = std::stoll(text, &used);
        return used == text.size() && v > 0 ? v : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

std::string caption_device_id(const storage::MediaCaption& parsed)
{
    return parsed.is_media() ? trimmed(parsed.value("device_id")) : std::string();
}

std::string caption_device_name(const storage::MediaCaption& parsed)
{
    std::string name = trimmed(parsed.value("device_name"));
    return name.empty() ? caption_device_id(parsed) : name;
}

std::string telegram_device_namespace(std::string_view device_id, std::string_view device_name)
{
    std::string name = trimmed(device_name);
    if (name.empty())
        name = "Android";
    name = storage::sanitize_filename(name);
    std::replace(name.begin(), name.end(), ' ', '_');
    name = cut(name, kNamespaceNameLimit);
    if (name.empty())
        name = "Android";
    std::string suffix = letters_and_digits(device_id, 12);
    if (suffix.empty())
        suffix = "device";
    return name + "_" + suffix;
}

std::string device_folder_name(std::string_view device_name)
{
    std::string name = trimmed(device_name);
    if (name.empty())
        name = "Android";
    name = cut(storage::sanitize_filename(name), kFolderNameLimit);
    return name.empty() ? std::string("Android") : name;
}

std::vector<std::string> safe_path_segments(std::string_view value)
{
    std::string text(value);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size() && out.size() < kMaxSegments) {
        const auto end = std::min(text.find('/', start), text.size());
        const std::string piece = trimmed(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (piece.empty() || piece == "." || piece == "..")
            continue;
        std::string safe = cut(storage::sanitize_filename(piece), kSegmentLimit);
        if (!safe.empty() && safe != "unnamed_file")
            out.push_back(std::move(safe));
    }
    return out;
}

std::vector<std::string> relative_segments(const storage::MediaCaption& parsed,
                                           std::string_view /*device_id*/,
                                           std::string_view /*device_name*/)
{
    std::vector<std::string> segments;
    const std::string original = trimmed(parsed.value("original_path"));
    if (!original.empty()) {
        segments = safe_path_segments(original);
    } else {
        segments = safe_path_segments(parsed.path);
        // "Quiverly Media/<namespace>/…": the namespace goes with the root name, whichever phone it names.
        if (!segments.empty() && folded(segments.front()) == folded(storage::index::kSmartphoneRootName)) {
            segments.erase(segments.begin());
            if (!segments.empty())
                segments.erase(segments.begin());
        }
    }
    const std::string file_name = trimmed(parsed.file_name);
    if (!file_name.empty() && !segments.empty() &&
        folded(segments.back()) == folded(storage::sanitize_filename(file_name)))
        segments.pop_back();
    return segments;
}

std::optional<MessageValues> message_values(const mtproto::Message& message,
                                            const storage::MediaCaption& parsed)
{
    MessageValues out;
    const std::string caption_name = trimmed(parsed.file_name);
    std::string name;
    if (const auto* photo = message.photo()) {
        out.type = "photo";
        out.file_id = std::to_string(photo->id != 0 ? photo->id : message.id);
        name = caption_name.empty() ? "photo_" + out.file_id + ".jpg" : caption_name;
        out.ext = extension_of(name);
        if (out.ext.empty())
            out.ext = "jpg";
        std::int64_t largest = 0;
        for (const auto& size : photo->sizes)
            largest = std::max(largest, size.size);
        out.peso = largest;
    } else if (const auto* document = message.document()) {
        out.type = "document";
        out.file_id = std::to_string(document->id != 0 ? document->id : message.id);
        const std::string& attribute = document->attributes.file_name;
        if (!caption_name.empty())
            name = caption_name;
        else if (!attribute.empty())
            name = attribute;
        else
            name = "file_" + out.file_id;
        out.ext = attribute.empty() ? extension_of(name) : extension_of(attribute);
        out.peso = std::max<std::int64_t>(0, document->size);
    } else {
        return std::nullopt;
    }
    out.file_name = storage::sanitize_filename(without_trailing_dots(last_path_part(name)));
    if (out.ext.empty())
        out.ext = extension_of(out.file_name);
    out.date = format_utc_time(message.date, "%Y-%m-%d %H:%M:%S");
    return out;
}

std::pair<std::string, bool> get_or_create_folder(sq::Database& conn,
                                                  std::string_view parent_id,
                                                  std::string_view name,
                                                  TouchedFolders& touched,
                                                  const Clock& clock)
{
    const std::string parent =
        trimmed(parent_id).empty() ? std::string(ix::kRootFolderId) : trimmed(parent_id);
    const std::string safe = cut(storage::sanitize_filename(name), kSegmentLimit);
    if (auto found = ix::find_active_folder_by_name(conn, parent, safe))
        return {std::move(*found), false};
    const std::string id = file_manager::new_folder_id();
    file_manager::insert_folder_row_with(
        conn, id, safe, parent, clock, {{"path", folder_path_for(conn, parent, safe)}, {"type", "folder"}});
    touched.insert(parent);
    touched.insert(id);
    return {id, true};
}

DevicePath ensure_device_path(sq::Database& conn,
                              std::string_view root_folder_id,
                              const storage::MediaCaption& parsed,
                              std::string_view device_id,
                              std::string_view device_name,
                              TouchedFolders& touched,
                              const Clock& clock)
{
    const std::string root =
        trimmed(root_folder_id).empty() ? std::string(ix::kRootFolderId) : trimmed(root_folder_id);
    const std::string id = trimmed(device_id);
    DevicePath out;
    const std::string stored = stored_root_of(conn, id);
    if (!stored.empty() && folder_active(conn, stored)) {
        out.device_root_id = stored; // wherever the user moved it, whatever it is called now
    } else {
        const std::string wanted = device_folder_name(device_name);
        const auto candidate = ix::find_active_folder_by_name(conn, root, wanted);
        if (candidate && device_of_root(conn, *candidate) == id) {
            out.device_root_id = *candidate;
        } else if (candidate) {
            std::string suffix = letters_and_digits(id, 8);
            if (suffix.empty())
                suffix = "device";
            const std::string base = wanted + " (" + suffix + ")";
            for (int n = 1;; ++n) {
                const std::string name = n == 1 ? base : base + " " + std::to_string(n);
                const auto taken = ix::find_active_folder_by_name(conn, root, name);
                if (!taken) {
                    auto [made, created] = get_or_create_folder(conn, root, name, touched, clock);
                    out.device_root_id = made;
                    out.folders_created += created ? 1 : 0;
                    break;
                }
                if (device_of_root(conn, *taken) == id) {
                    out.device_root_id = *taken;
                    break;
                }
            }
        } else {
            auto [made, created] = get_or_create_folder(conn, root, wanted, touched, clock);
            out.device_root_id = made;
            out.folders_created += created ? 1 : 0;
        }
    }
    out.target_folder_id = out.device_root_id;
    for (const auto& segment : relative_segments(parsed, id, device_name)) {
        auto [next, created] = get_or_create_folder(conn, out.target_folder_id, segment, touched, clock);
        out.target_folder_id = next;
        out.folders_created += created ? 1 : 0;
    }
    return out;
}

bool insert_file_row(sq::Database& conn,
                     const ix::IdentifierKeys& keys,
                     std::string_view peer_id,
                     const mtproto::Message& message,
                     const storage::MediaCaption& parsed,
                     std::string_view parent_id,
                     const MessageValues& values)
{
    const std::string channel = trimmed(peer_id);
    const std::string message_id = std::to_string(message.id);
    ix::ensure_lookup_hashes_in_conn(conn, keys);
    if (!ix::find_file_rowids(conn, keys, channel, message_id).empty())
        return false; // the importer never changes a row that exists
    nlohmann::json metadata = parsed.metadata();
    metadata["peer_kind"] = "self";
    metadata["peer_id"] = channel;
    metadata["import_source"] = "smartphone";
    ix::FileRow row;
    row.message_id = message_id;
    row.channel_id = channel;
    row.peso = static_cast<double>(values.peso);
    row.file_id = values.file_id;
    row.file_name = values.file_name;
    row.original_filename = values.file_name;
    row.date = values.date;
    row.caption = message.text.text;
    row.parent_id = std::string(parent_id);
    row.type = values.type;
    row.ext = values.ext;
    row.additional_info = storage::merge_additional_info(std::nullopt, metadata);
    if (const auto hash = parsed.row_sha256(); !hash.empty())
        row.sha256 = hash;
    row.status = "active";
    ix::FileRowStore({}, keys).insert_file(conn, row);
    return true;
}

void upsert_catalog_message(sq::Database& conn,
                            std::string_view peer_id,
                            const mtproto::Message& message,
                            const storage::MediaCaption& parsed,
                            std::string_view status,
                            std::int64_t now)
{
    const std::string device = caption_device_id(parsed);
    if (message.id <= 0 || device.empty())
        return;
    const std::string peer = trimmed(peer_id);
    std::string original = trimmed(parsed.value("original_path"));
    if (original.empty())
        original = parsed.path;
    auto q = sq::kept_statement(
        conn,
        "INSERT INTO smartphone_import_catalog (message_key, peer_id, message_id, timestamp, file_name, "
        "device_id,"
        " device_name, desktop_path, original_path, stable_id, media_type, status, multipart_id, part_index,"
        " part_total, size, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
        "?15,"
        " ?16, ?17) ON CONFLICT(message_key) DO UPDATE SET timestamp = excluded.timestamp,"
        " file_name = excluded.file_name, device_name = excluded.device_name,"
        " desktop_path = excluded.desktop_path, original_path = excluded.original_path,"
        " stable_id = excluded.stable_id, media_type = excluded.media_type,"
        " status = CASE WHEN status = 'imported' THEN 'imported' ELSE excluded.status END,"
        " multipart_id = excluded.multipart_id, part_index = excluded.part_index,"
        " part_total = excluded.part_total, size = excluded.size, updated_at = excluded.updated_at");
    q->bind(1, ix::smartphone_message_key(peer, std::to_string(message.id)));
    q->bind(2, peer);
    q->bind(3, static_cast<std::int64_t>(message.id));
    q->bind(4, iso_date(message));
    q->bind(5, parsed.file_name);
    q->bind(6, device);
    q->bind(7, caption_device_name(parsed));
    q->bind(8, parsed.path);
    q->bind(9, original);
    q->bind(10, trimmed(parsed.value("stable_id")));
    q->bind(11, trimmed(parsed.value("media_type")));
    q->bind(12, status.empty() ? std::string("remote") : std::string(status));
    q->bind(13, trimmed(parsed.value("multipart_id")));
    q->bind(14, parsed.part_index);
    q->bind(15, parsed.part_total);
    q->bind(16, caption_size(parsed));
    q->bind(17, now);
    q->exec();
}

std::vector<CollectionDescriptor> collection_descriptors(const storage::MediaCaption& parsed)
{
    std::vector<CollectionDescriptor> out;
    if (const std::string album = trimmed(parsed.value("album_id")); !album.empty()) {
        const std::string name = trimmed(parsed.value("album_name"));
        out.push_back({"album", album, name.empty() ? album : name});
    }
    if (const std::string collection = trimmed(parsed.value("collection_id")); !collection.empty()) {
        std::string kind = folded(trimmed(parsed.value("collection_type")));
        if (kind.empty())
            kind = "collection";
        const std::string name = trimmed(parsed.value("collection_name"));
        out.push_back({kind, collection, name.empty() ? collection : name});
    }
    return out;
}

int record_collections(sq::Database& conn,
                       std::string_view device_id,
                       std::string_view message_key,
                       const storage::MediaCaption& parsed,
                       std::int64_t now)
{
    const auto descriptors = collection_descriptors(parsed);
    auto q = sq::kept_statement(
        conn,
        "INSERT INTO smartphone_import_collections (device_id, collection_kind, collection_id,"
        " collection_name, message_key, stable_id, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT(device_id, collection_kind, collection_id, message_key) DO UPDATE SET"
        " collection_name = excluded.collection_name, stable_id = excluded.stable_id,"
        " updated_at = excluded.updated_at");
    for (const auto& d : descriptors) {
        q->reset();
        q->bind(1, std::string(device_id));
        q->bind(2, d.kind);
        q->bind(3, d.id);
        q->bind(4, d.name);
        q->bind(5, std::string(message_key));
        q->bind(6, trimmed(parsed.value("stable_id")));
        q->bind(7, now);
        q->exec();
    }
    return static_cast<int>(descriptors.size());
}

std::set<std::int64_t>
existing_message_ids(sq::Database& conn, const ix::IdentifierKeys& keys, std::string_view peer_id)
{
    std::set<std::int64_t> out;
    if (!sq::has_table(conn, "files"))
        return out;
    const std::string peer(peer_id);
    auto q = sq::kept_statement(conn, "SELECT message_id, channel_id FROM files");
    while (q->executeStep()) {
        if (q->getColumn(0).isNull() || q->getColumn(1).isNull())
            continue;
        if (ix::plain_identifier(keys, q->getColumn(1).getString()) != peer)
            continue;
        const std::string message = ix::plain_identifier(keys, q->getColumn(0).getString());
        try {
            std::size_t used = 0;
            const auto id = std::stoll(message, &used);
            if (used == message.size())
                out.insert(id);
        } catch (const std::exception&) {
        }
    }
    return out;
}

Result<std::vector<std::string>> build_smartphone_caption_updates(const std::vector<std::string>& captions,
                                                                  std::string_view file_name,
                                                                  std::string_view path,
                                                                  std::optional<std::string> original_path,
                                                                  bool update_original_path)
{
    std::vector<std::string> out;
    for (const auto& caption : captions) {
        const auto parsed = storage::parse_caption(caption);
        storage::CaptionBuild build;
        build.telegram_caption = caption;
        build.file_name = std::string(file_name);
        build.path = std::string(path);
        build.part_index = parsed.part_index;
        build.part_total = parsed.part_total;
        if (update_original_path) {
            build.original_path = original_path;
            build.update_original_path = true;
        }
        QV_TRY(auto rebuilt, storage::build_caption(build));
        out.push_back(std::move(rebuilt));
    }
    return out;
}

} // namespace qv::smartphone
