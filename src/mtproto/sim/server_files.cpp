// The server's file rules: upload.getFile, the media model, file references, exported authorisations.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/digest.h"
#include "base/ids.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "mtproto/dc_options.h"
#include "mtproto/sim/detail/reply_markup_json.h"
#include "mtproto/sim/detail/server_impl.h"
#include "storage/sqlite/reader_cache.h"

namespace mtproto::sim {

namespace {

constexpr const char* kGetFile = "upload.getFile";
// Row of the meta table that holds the epoch between runs; load_reference_epoch reads it and
// expire_file_references raises it.
constexpr const char* kEpochKey = "file_reference_epoch";
// Added to the transaction's time on export. An authorisation exported at 1000 gets expires_at
// 1060, so it imports at 1059 and is refused at 1060.
constexpr std::int64_t kExportedAuthSeconds = 60;
constexpr int kDcCount = 5;
constexpr std::size_t kReferenceSize = 21; // version, issue time (4 bytes), 16 bytes of HMAC
// Bounds of what the server keeps for file traffic: open blobs cost a descriptor each.
constexpr std::size_t kMaxOpenBlobs = 64;
// On reaching its limit, this map or the media cache is emptied whole rather than trimmed. That
// costs repeated checks or store reads, not correctness.
constexpr std::size_t kMaxProvenLocations = 4096;
constexpr std::size_t kMaxCachedMedia = 4096;

// Merges several lambdas into one callable by inheriting their call operators, so std::visit in
// get_file picks the lambda matching the location's type. The deduction guide below lets the
// template arguments follow from the constructor call.
template <class... Ts> struct Overloaded : Ts...
{
    using Ts::operator()...;
};
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Reads back the JSON that sizes_json writes, so both must use the same five keys. Bad text yields
// an empty list instead of an exception.
std::vector<StoredSize> parse_sizes(const std::string& text)
{
    std::vector<StoredSize> out;
    // With exceptions switched off, malformed text becomes a discarded value, which is not an
    // array and so ends in the empty result.
    const auto sizes = nlohmann::json::parse(text, nullptr, false);
    if (!sizes.is_array())
        return out;
    for (const auto& entry : sizes) {
        if (!entry.is_object())
            continue;
        StoredSize size;
        size.type = entry.value("type", "");
        size.w = entry.value("w", 0);
        size.h = entry.value("h", 0);
        size.size = entry.value("size", std::int64_t{0});
        size.blob = entry.value("blob", "");
        // A size without a type could not be asked for, and one without a blob could not be
        // served. Dropping them here also means that find_size with an empty type finds nothing in
        // a stored row.
        if (!size.type.empty() && !size.blob.empty())
            out.push_back(std::move(size));
    }
    return out;
}

// Absent keys take defaults, and text that is not a JSON object gives default attributes. The
// video, audio and image size parts stay unset unless their key holds an object, so "not a video"
// differs from "a video of zero length".
DocAttributes parse_attributes(const std::string& text)
{
    DocAttributes out;
    const auto attrs = nlohmann::json::parse(text, nullptr, false);
    if (!attrs.is_object())
        return out;
    out.file_name = attrs.value("file_name", "");
    if (const auto it = attrs.find("video"); it != attrs.end() && it->is_object())
        out.video = DocAttributes::Video{it->value("duration", 0.0),
                                         it->value("w", 0),
                                         it->value("h", 0),
                                         it->value("supports_streaming", false)};
    if (const auto it = attrs.find("audio"); it != attrs.end() && it->is_object())
        out.audio = DocAttributes::Audio{it->value("duration", 0.0),
                                         it->value("title", ""),
                                         it->value("performer", ""),
                                         it->value("voice", false)};
    if (const auto it = attrs.find("image_size"); it != attrs.end() && it->is_object())
        out.image_size = std::pair{it->value("w", 0), it->value("h", 0)};
    out.animated = attrs.value("animated", false);
    return out;
}

// The details go to the log, while the caller gets a plain 500 without blob names or system
// errors. It never returns, so get_file can go on after the call sites as if the check had passed.
[[noreturn]] void store_broken(const std::string& what)
{
    qv::log::get("mtproto.sim")->error("upload.getFile: {}", what);
    throw RpcError(500, "RPC_CALL_FAIL", kGetFile);
}

/// Where the bytes of a location are, and what proves the caller may read them.
struct FileSource
{
    std::string blob;
    // Length of the chosen blob as the store records it; get_file cuts the requested part against
    // this number.
    std::int64_t size = 0;
    int dc_id = 0;
    // documents and photos: the media id, the access-hash kind and what the location carries
    std::int64_t media_id = 0;
    // Stays null for peer photos, which carry neither an access hash nor a reference to check.
    const char* hash_kind = nullptr;
    std::int64_t access_hash = 0;
    // Null means that get_file skips the reference and access-hash checks. Otherwise it points
    // into the caller's request, so a FileSource must not outlive that request.
    const Bytes* reference = nullptr;
};

} // namespace

// The pointer leads into this row's own list, so the caller must keep the row alive while using
// it. Null means no size has that type.
const StoredSize* MediaRow::find_size(std::string_view type) const
{
    for (const auto& entry : sizes)
        if (entry.type == type)
            return &entry;
    return nullptr;
}

// Maps the whole file once, and windows then point into that mapping. If the constructor throws,
// the destructor does not run, which is fine because nothing has been mapped at either throw.
BlobFile::BlobFile(qv::Fd fd)
    : m_fd(std::move(fd))
{
    struct stat st
    {
    };

    if (::fstat(m_fd.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "fstat");
    m_size = st.st_size;
    // mmap refuses a length of zero, so an empty file stays unmapped with a null m_map, which the
    // destructor checks for.
    if (m_size == 0)
        return;
    void* map = ::mmap(nullptr, static_cast<std::size_t>(m_size), PROT_READ, MAP_SHARED, m_fd.get(), 0);
    if (map == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), "mmap");
    m_map = static_cast<const std::uint8_t*>(map);
}

BlobFile::~BlobFile()
{
    if (m_map)
        ::munmap(const_cast<std::uint8_t*>(m_map), static_cast<std::size_t>(m_size));
}

// Out-of-range requests are cut down, not refused: for a file of 1000 bytes, offset 900 and length
// 200 give 100 bytes, and offset 1000 gives none. The result shares ownership of this object,
// which keeps the mapping and descriptor open while it is in use. The object must therefore be
// owned by a shared_ptr, as blob_file arranges.
SharedBytes BlobFile::window(std::int64_t offset, std::int64_t length) const
{
    const auto from = std::clamp<std::int64_t>(offset, 0, m_size);
    const auto size = std::clamp<std::int64_t>(length, 0, m_size - from);
    if (size == 0)
        return {};
    // Nothing is read here: asking the page cache about every page of every window (readahead) cost more
    // than the answer itself; pages not cached yet are read by whoever sends or copies the window.
    return SharedBytes(shared_from_this(),
                       {m_map + from, static_cast<std::size_t>(size)},
                       SharedBytes::FilePosition{m_fd.get(), from});
}

// Counterpart of parse_sizes: its text goes into the sizes column of media. The blob itself is
// named by its SHA-256, not embedded.
std::string sizes_json(const std::vector<PhotoSizeSpec>& sizes)
{
    nlohmann::json out = nlohmann::json::array();
    for (const auto& size : sizes)
        out.push_back({{"type", size.type},
                       {"w", size.w},
                       {"h", size.h},
                       {"size", size.blob.size},
                       {"blob", size.blob.sha256}});
    return qv::json::write(out, qv::json::compact());
}

// Takes kind, size, type, attributes and blob from the row. Its id, date, dc_id and sizes are
// ignored: the id is drawn here, the date is the transaction's time, and sizes arrive as ready
// JSON text.
std::int64_t Server::Impl::insert_media(Tx& tx,
                                        const AccountRow& uploader,
                                        const MediaRow& row,
                                        const std::string& sizes) const
{
    const auto media_id = Store::next_id(tx.db, "media", 1000000001);
    auto q_use = qv::storage::sqlite::kept_statement(
        tx.db,
        "INSERT INTO media(id, kind, dc_id, size, mime_type, date, attributes, blob, sizes, "
        "uploader_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto& q = *q_use;
    q.bind(1, media_id);
    q.bind(2, row.kind);
    // The file lives in the uploader's home DC, and get_file later sends callers on other DCs
    // there.
    q.bind(3, uploader.home_dc);
    q.bind(4, row.size);
    q.bind(5, row.mime_type);
    q.bind(6, tx.now);
    q.bind(7, row.attributes);
    q.bind(8, row.blob);
    q.bind(9, sizes);
    q.bind(10, uploader.id);
    q.exec();
    return media_id;
}

// After this, get_file has to resolve each key through the store again before it can serve it.
void Server::Impl::forget_known_keys()
{
    std::lock_guard lock(cache_mutex);
    known_keys.clear();
}

// A missing row leaves the epoch as it was, and a value that is not a number counts as 0. A failed
// read is logged and does not stop the caller.
void Server::Impl::load_reference_epoch()
{
    try {
        auto q_use = qv::storage::sqlite::kept_statement(store.db(), "SELECT value FROM meta WHERE key = ?");
        auto& q = *q_use;
        q.bind(1, kEpochKey);
        if (q.executeStep())
            reference_epoch = qv::parse_int64(q.getColumn(0).getString()).value_or(0);
    } catch (const std::exception& e) {
        qv::log::get("mtproto.sim")->warn("file reference epoch unreadable: {}", e.what());
    }
}

// Looks in the cache first, whatever keep says; keep only decides whether a row read from the
// store is added. Null means no such id, and that answer is not cached. The mutex is not held
// during the query.
std::shared_ptr<const MediaRow> Server::Impl::media_row(Db& db, std::int64_t id, bool keep) const
{
    {
        std::lock_guard lock(cache_mutex);
        if (const auto it = media_cache.find(id); it != media_cache.end())
            return it->second;
    }
    auto q_use = qv::storage::sqlite::kept_statement(
        db,
        "SELECT id, kind, dc_id, size, mime_type, date, attributes, blob, sizes FROM media "
        "WHERE id = ?");
    auto& q = *q_use;
    q.bind(1, id);
    if (!q.executeStep())
        return nullptr;
    auto row = std::make_shared<MediaRow>();
    row->id = q.getColumn(0).getInt64();
    row->kind = q.getColumn(1).getString();
    row->dc_id = q.getColumn(2).getInt();
    row->size = q.getColumn(3).getInt64();
    row->mime_type = q.getColumn(4).getString();
    row->date = q.getColumn(5).getInt64();
    row->attributes = q.getColumn(6).getString();
    row->blob = q.getColumn(7).getString();
    row->sizes = parse_sizes(q.getColumn(8).getString());
    if (keep) {
        std::lock_guard lock(cache_mutex);
        // Clearing the map does not invalidate rows in use, since callers hold their own shared
        // pointers.
        if (media_cache.size() >= kMaxCachedMedia)
            media_cache.clear();
        media_cache[id] = row;
    }
    return row;
}

// Opens a blob on first use and shares it afterwards. A failed open, fstat or mmap throws
// std::system_error and leaves nothing in the map, so the next call tries again.
std::shared_ptr<const BlobFile> Server::Impl::blob_file(const std::string& sha256) const
{
    // Held through the open and the mapping, so two threads asking for the same new blob do not
    // both open it.
    std::lock_guard lock(cache_mutex);
    if (const auto it = blob_files.find(sha256); it != blob_files.end())
        return it->second;
    qv::Fd fd(::open(store.blob_path(sha256).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "open blob " + sha256);
    auto file = std::make_shared<const BlobFile>(std::move(fd));
    if (blob_files.size() >= kMaxOpenBlobs)
        blob_files.erase(blob_files.begin()); // a window still held keeps its file open and mapped
    blob_files.emplace(sha256, file);
    return file;
}

namespace {

/// When a reference of ours was issued (unix seconds); its caller checked its form.
std::int64_t issued_at(const Bytes& reference)
{
    // The four bytes after the version are big-endian: 0, 0, 3, 232 give 3 * 256 + 232 = 1000.
    // Collecting them in 64 bits keeps late times from turning negative.
    std::int64_t issued = 0;
    for (int i = 1; i <= 4; ++i)
        issued = (issued << 8) | reference[static_cast<std::size_t>(i)];
    return issued;
}

} // namespace

// Checks form and age only, without proving that the server issued the reference. get_file relies
// on this alone once the same reference has been proven.
bool Server::Impl::reference_in_time(const Bytes& reference) const
{
    if (reference.size() != kReferenceSize || reference[0] != 1)
        return false;
    const auto issued = issued_at(reference);
    const auto now = now_unix();
    // With a lifetime of 3600 seconds, a reference issued at 1000 passes at 4599 and fails at
    // 4600. The second test is needed because an issue time in the future gives a negative age,
    // which would pass the first.
    return now - issued < options.file_reference_ttl.count() && issued <= now;
}

// The full check: the issue time read from the caller's bytes goes back into file_reference with
// the viewer and media id, and the result must equal the given bytes. The form check comes first
// because issued_at reads fixed positions.
bool Server::Impl::reference_live(std::int64_t viewer, std::int64_t media_id, const Bytes& reference) const
{
    if (!reference_in_time(reference))
        return false;
    const auto issued = issued_at(reference);
    const auto expected = file_reference(viewer, media_id, issued);
    return qv::crypto::constant_time_equal(
        std::string_view(reinterpret_cast<const char*>(reference.data()), reference.size()),
        std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

// Builds the viewer's own picture of a stored row. The access hash and file reference are computed
// for that viewer, so the result must not be handed to another one. Every call issues a reference
// with a fresh time.
Media Server::Impl::media_for(const AccountRow& viewer, const MediaRow& row) const
{
    std::vector<PhotoSize> sizes;
    // The blob names stay behind; clients ask for a size by its type.
    for (const auto& size : row.sizes)
        sizes.push_back(PhotoSize{size.type, size.w, size.h, size.size});
    auto reference = file_reference(viewer.id, row.id, now_unix());
    if (row.kind == "photo") {
        Photo photo;
        photo.id = row.id;
        photo.access_hash = access_hash(viewer.id, "photo", row.id);
        photo.file_reference = std::move(reference);
        photo.dc_id = row.dc_id;
        photo.date = from_unix(row.date);
        photo.sizes = std::move(sizes);
        return photo;
    }
    Document doc;
    doc.id = row.id;
    doc.access_hash = access_hash(viewer.id, "document", row.id);
    doc.file_reference = std::move(reference);
    doc.dc_id = row.dc_id;
    doc.size = row.size;
    doc.mime_type = row.mime_type;
    doc.date = from_unix(row.date);
    doc.attributes = parse_attributes(row.attributes);
    doc.thumbs = std::move(sizes);
    return doc;
}

// Gives the call context for a file request from the key cache that get_file fills, and falls back
// to the general context on a miss. Callers acting as an account always take the general way.
CallContext Server::file_context(const Caller& caller)
{
    if (caller.as_account)
        return context(caller, kGetFile, std::nullopt);
    {
        std::lock_guard lock(m_impl->cache_mutex);
        const auto it = m_impl->known_keys.find(caller.key_id);
        // The key id alone is not enough: digest and DC must match what was checked before,
        // otherwise the cached identity is not used.
        if (it != m_impl->known_keys.end() && it->second.digest == caller.key_digest &&
            it->second.dc_id == caller.dc_id) {
            CallContext ctx;
            ctx.method = kGetFile;
            ctx.account_id = it->second.account_id;
            ctx.phone = it->second.phone;
            ctx.username = it->second.username;
            ctx.is_bot = it->second.is_bot;
            return ctx;
        }
    }
    return context(caller, kGetFile, std::nullopt);
}

// Resolves the caller, finds the blob, checks the DC, proves the reference and access hash, then
// returns a window into the mapped file. Repeated reads of a document or photo can be answered
// from the caches without a store transaction.
SharedBytes Server::get_file(const Caller& caller, const FilePartRequest& request)
{
    auto& impl = *m_impl;
    if (const auto bad = file_part_violation(request.offset, request.limit, request.options.precise))
        throw RpcError(400, *bad, kGetFile);

    // Who asks: a key is checked against the store once, then known.
    std::optional<std::int64_t> viewer;
    if (!caller.as_account) {
        std::lock_guard lock(impl.cache_mutex);
        const auto it = impl.known_keys.find(caller.key_id);
        if (it != impl.known_keys.end() && it->second.digest == caller.key_digest &&
            it->second.dc_id == caller.dc_id)
            viewer = it->second.account_id;
    }
    // Reached by a new or changed key and by account callers. Only keys are remembered, since an
    // account caller has no key to file the answer under.
    if (!viewer) {
        const auto known = impl.run_value<KnownKey>(kGetFile, [&](Tx& tx) {
            const auto row = impl.acting(tx, caller);
            return KnownKey{caller.key_digest, caller.dc_id, row.id, row.is_bot(), row.phone, row.username};
        });
        viewer = known.account_id;
        if (!caller.as_account) {
            std::lock_guard lock(impl.cache_mutex);
            impl.known_keys[caller.key_id] = known;
        }
    }

    // Where the bytes are.
    auto media = [&](std::int64_t id) -> std::shared_ptr<const MediaRow> {
        {
            std::lock_guard lock(impl.cache_mutex);
            if (const auto it = impl.media_cache.find(id); it != impl.media_cache.end())
                return it->second;
        }
        return impl.run_value<std::shared_ptr<const MediaRow>>(
            kGetFile, [&](Tx& tx) { return impl.media_row(tx.db, id, true); });
    };
    FileSource source;
    std::shared_ptr<const MediaRow> row;
    // A document is read whole or by one of its thumbnails; a photo always by one of its sizes.
    auto from_media = [&](std::int64_t id,
                          const char* kind,
                          const std::string& thumb,
                          std::int64_t hash,
                          const Bytes& reference) {
        row = media(id);
        if (!row || row->kind != kind)
            throw RpcError(400, "LOCATION_INVALID", kGetFile);
        // Starts with the whole file; a named size below replaces blob and size but keeps the DC,
        // hash and reference.
        source = FileSource{row->blob, row->size, row->dc_id, row->id, kind, hash, &reference};
        if (thumb.empty() && row->kind == "document")
            return;
        // A photo request with an empty size also lands here and finds nothing, so it is refused
        // rather than served from the row's own blob.
        const auto* size = row->find_size(thumb);
        if (!size)
            throw RpcError(400, "LOCATION_INVALID", kGetFile);
        source.blob = size->blob;
        source.size = size->size;
    };
    std::visit(Overloaded{
                   [&](const DocumentLocation& loc) {
                       from_media(loc.id, "document", loc.thumb_size, loc.access_hash, loc.file_reference);
                   },
                   [&](const PhotoLocation& loc) {
                       from_media(loc.id, "photo", loc.thumb_size, loc.access_hash, loc.file_reference);
                   },
                   [&](const PeerPhotoLocation& loc) {
                       // Profile photos are rare: read from the store every time.
                       source = impl.run_value<FileSource>(kGetFile, [&](Tx& tx) {
                           const auto self = impl.acting(tx, caller);
                           const auto user = impl.input_user(tx, self, loc.peer, "LOCATION_INVALID");
                           if (user.photo_blob.empty())
                               tx.fail(400, "LOCATION_INVALID");
                           std::error_code ec;
                           const auto size =
                               std::filesystem::file_size(impl.store.blob_path(user.photo_blob), ec);
                           if (ec)
                               tx.fail(400, "LOCATION_INVALID");
                           // The remaining fields keep their defaults, and the null reference is
                           // what skips the proof below. The size comes from the file system
                           // because no media row is involved.
                           return FileSource{user.photo_blob, static_cast<std::int64_t>(size), user.home_dc};
                       });
                   },
               },
               request.location);

    // Decided before the reference is looked at: a caller on DC 2 asking for a file on DC 4 gets
    // FILE_MIGRATE_4 even with a stale reference. A caller with dc_id 0 is served wherever the
    // file lives.
    if (caller.dc_id != 0 && caller.dc_id != source.dc_id)
        throw RpcError(303, "FILE_MIGRATE_" + std::to_string(source.dc_id), kGetFile);
    if (source.reference) {
        if (source.reference->empty())
            throw RpcError(400, "FILE_REFERENCE_EMPTY", kGetFile);
        // Read before the checks, so the proof stored below carries the older epoch if
        // expire_file_references runs meanwhile, and will not match afterwards.
        const auto epoch = impl.reference_epoch.load();
        auto key = std::tuple{*viewer, source.media_id, std::string(source.hash_kind)};
        bool proven = false;
        {
            std::lock_guard lock(impl.cache_mutex);
            const auto it = impl.proven_locations.find(key);
            // A proof counts only for the same epoch, reference bytes and access hash. Any
            // difference leads to the full check instead of an error.
            proven = it != impl.proven_locations.end() && it->second.epoch == epoch &&
                     it->second.reference == *source.reference &&
                     it->second.access_hash == source.access_hash;
        }
        if (proven) {
            // A proven reference still ages, so its time is checked on every read.
            if (!impl.reference_in_time(*source.reference))
                throw RpcError(400, "FILE_REFERENCE_EXPIRED", kGetFile);
        } else {
            if (!impl.reference_live(*viewer, source.media_id, *source.reference))
                throw RpcError(400, "FILE_REFERENCE_EXPIRED", kGetFile);
            if (source.access_hash != impl.access_hash(*viewer, source.hash_kind, source.media_id))
                throw RpcError(400, "LOCATION_INVALID", kGetFile);
            std::lock_guard lock(impl.cache_mutex);
            if (impl.proven_locations.size() >= kMaxProvenLocations)
                impl.proven_locations.clear();
            // One proof is kept per viewer, media id and kind; a newer reference replaces the
            // older one.
            impl.proven_locations[std::move(key)] =
                Server::Impl::ProvenLocation{*source.reference, epoch, source.access_hash};
        }
    }

    // For a file of 1000 bytes, offset 900 with limit 4096 gives 100 bytes. An offset at or past
    // the end gives 0, and the answer is empty, not an error.
    const auto length = std::clamp<std::int64_t>(source.size - request.offset, 0, request.limit);
    if (length == 0)
        return {};
    SharedBytes bytes;
    try {
        bytes = impl.blob_file(source.blob)->window(request.offset, length);
    } catch (const std::system_error& e) {
        store_broken(e.what());
    }
    // window cuts silently at the real end of the file, so a blob shorter than its recorded size
    // shows up here as a short window.
    if (static_cast<std::int64_t>(bytes.size()) != length)
        store_broken("blob " + source.blob + " is shorter than its media row");
    return bytes;
}

// Moves to a new epoch in the store and in memory. Locations proven under the old one stop
// matching in get_file and must pass the full check again.
void Server::expire_file_references()
{
    auto& impl = *m_impl;
    std::int64_t next = 0;
    impl.run("admin", [&](Tx& tx) {
        auto get_use = qv::storage::sqlite::kept_statement(tx.db, "SELECT value FROM meta WHERE key = ?");
        auto& get = *get_use;
        get.bind(1, kEpochKey);
        std::int64_t stored = 0;
        if (get.executeStep())
            stored = qv::parse_int64(get.getColumn(0).getString()).value_or(0);
        // Going above both numbers keeps the epoch rising even if they differ: stored 3 and in
        // memory 5 give 6.
        next = std::max(stored, impl.reference_epoch.load()) + 1;
        auto put_use = qv::storage::sqlite::kept_statement(
            tx.db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
        auto& put = *put_use;
        put.bind(1, kEpochKey);
        put.bind(2, std::to_string(next));
        put.exec();
    });
    // Set after the store work has returned; if that throws, the epoch in memory stays as it was.
    impl.reference_epoch = next;
}

// Issues a short-lived ticket that lets a key on another DC take over this account through
// import_authorization. The target must be one of DCs 1 to 5 and not the caller's own.
ExportedAuthorization Server::export_authorization(const Caller& caller, int dc_id)
{
    auto& impl = *m_impl;
    return impl.run_value<ExportedAuthorization>("auth.exportAuthorization", [&](Tx& tx) {
        const auto self = impl.acting(tx, caller);
        if (dc_id < 1 || dc_id > kDcCount || dc_id == caller.dc_id)
            tx.fail(400, "DC_ID_INVALID");
        const auto bytes = qv::crypto::random_bytes(32);
        if (!bytes.ok())
            tx.fail(500, "RPC_CALL_FAIL");
        ExportedAuthorization out;
        // Dropping one bit of a 64-bit unsigned random number keeps the signed id from being
        // negative.
        out.id = static_cast<std::int64_t>(impl.random() >> 1);
        out.bytes.assign(bytes->begin(), bytes->end());
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "INSERT INTO exported_auths(id, account_id, dc_id, bytes, expires_at, used) "
            "VALUES(?, ?, ?, ?, ?, 0)");
        auto& q = *q_use;
        q.bind(1, out.id);
        q.bind(2, self.id);
        q.bind(3, dc_id);
        // Stored as hex text, while the client gets the raw bytes; import_authorization converts
        // what it receives before comparing.
        q.bind(4, qv::crypto::to_hex(*bytes));
        q.bind(5, tx.now + kExportedAuthSeconds);
        q.exec();
        return out;
    });
}

// Redeems a ticket from export_authorization and binds the caller's key to its account. The key
// must be on the DC the ticket was made for.
User Server::import_authorization(const Caller& caller, std::int64_t id, const Bytes& bytes)
{
    auto& impl = *m_impl;
    return impl.run_value<User>("auth.importAuthorization", [&](Tx& tx) {
        (void)key_row(tx, caller);
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db, "SELECT account_id, dc_id, bytes, expires_at, used FROM exported_auths WHERE id = ?");
        auto& q = *q_use;
        q.bind(1, id);
        const std::string given =
            qv::crypto::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // The row must exist before its columns are read, so executeStep comes first. Unknown,
        // wrong DC, used, expired and mismatching tickets all get the same error, which does not
        // tell the caller which test failed.
        if (!q.executeStep() || q.getColumn(1).getInt() != caller.dc_id || q.getColumn(4).getInt() != 0 ||
            tx.now >= q.getColumn(3).getInt64() ||
            !qv::crypto::constant_time_equal(q.getColumn(2).getString(), given))
            tx.fail(400, "AUTH_BYTES_INVALID");
        // The account may have been deleted between export and import.
        const auto account = impl.find_account(tx.db, q.getColumn(0).getInt64());
        if (!account || account->deleted)
            tx.fail(400, "AUTH_BYTES_INVALID");
        auto used_use =
            qv::storage::sqlite::kept_statement(tx.db, "UPDATE exported_auths SET used = 1 WHERE id = ?");
        auto& used = *used_use;
        used.bind(1, id);
        // Marked in the same transaction that binds the key, so a second import of this ticket
        // fails the test above.
        used.exec();
        bind_key(tx, caller, account->id, "active");
        return impl.user_for(tx.db, *account, *account);
    });
}

// Stores the photo's sizes as one media row and posts a message that refers to it, all in one
// transaction. The blobs are named by hash only; their bytes are not handled here.
Message Server::send_photo(const Caller& caller,
                           const InputPeer& peer,
                           const PhotoSpec& photo,
                           const FormattedText& caption,
                           const ReplyMarkup& markup)
{
    auto& impl = *m_impl;
    auto sent = impl.run_value<Message>("messages.sendMedia", [&](Tx& tx) {
        const auto self = impl.acting(tx, caller);
        const auto largest = std::max_element(
            photo.sizes.begin(), photo.sizes.end(), [](const PhotoSizeSpec& a, const PhotoSizeSpec& b) {
                // Area decides and byte size breaks ties: 800x600 (480000) beats 640x640 (409600).
                // Widening to 64 bits before multiplying avoids int overflow.
                const auto area_a = std::int64_t{a.w} * a.h, area_b = std::int64_t{b.w} * b.h;
                return area_a != area_b ? area_a < area_b : a.blob.size < b.blob.size;
            });
        // max_element returns the end only for an empty list, so this test must precede every use
        // of largest.
        if (largest == photo.sizes.end() ||
            std::any_of(photo.sizes.begin(), photo.sizes.end(), [](const PhotoSizeSpec& s) {
                return s.type.empty() || s.w <= 0 || s.h <= 0 || s.blob.size <= 0;
            }))
            tx.fail(400, "PHOTO_INVALID");
        // The limit is applied to the size with the largest area, not to the sum of all sizes.
        impl.check_upload_size(tx, self, largest->blob.size);
        const auto stored = stored_markup(tx, self, markup);
        MediaRow row;
        row.kind = "photo";
        row.size = largest->blob.size;
        row.mime_type = "image/jpeg";
        row.attributes = "{}";
        row.blob = largest->blob.sha256;
        const auto media_id = impl.insert_media(tx, self, row, sizes_json(photo.sizes));
        auto message = impl.post(tx, caller, self, peer, caption, media_id);
        // Needs the posted message, so it follows post; the markup itself was prepared before the
        // media row was written.
        impl.attach_markup(tx, self, peer, message, stored);
        return message;
    });
    return sent;
}

} // namespace mtproto::sim
