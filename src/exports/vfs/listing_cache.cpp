/*
 * Keeps built listings in memory within a byte limit, most recently used first, and can carry them
 * over a restart in a file. A list holds the slots in order of use and a map leads from key to
 * slot; both change together with the byte total under one mutex, which the _locked methods expect
 * to be held. Validity is judged on lookup: get drops a listing the rules reject, and the caller
 * gets null and has to build a new one. save and load handle the same fields in the same order, so
 * one side can change only with the other.
 */
#include "exports/vfs/listing_cache.h"

#include <cstring>
#include <vector>

#include "base/atomic_file.h"

namespace qv::exports::vfs {

namespace {

// Opens the file and marks its layout. The fields carry no names or types, so a change to what the
// writers emit needs a new value here, or existing files would be read in the wrong places.
constexpr std::string_view kMagic = "QVDAVDIR1\n";
constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 32; // no real cache holds this many of anything

using storage::index::FsRevision;

// Each rule that is switched on must pass. An untracked index cannot show that nothing changed, so
// until_change rejects the listing if either side is untracked. With a max_age of 30 s, a listing
// is served up to an age just under 30 s.
bool valid(const DirListing& listing,
           const CacheRules& rules,
           const FsRevision& current,
           std::chrono::system_clock::time_point now)
{
    if (rules.until_change &&
        (!current.tracked || !listing.revision().tracked || listing.revision().revision != current.revision))
        return false;
    if (rules.max_age.count() > 0 && now - listing.built() >= rules.max_age)
        return false;
    return true;
}

/// The file's bytes, built in pieces: numbers little-endian, texts and lists with their lengths first.
class Writer
{
public:
    // Lowest byte first, whatever the machine's own order: 258 is written as 02 01 and six zero
    // bytes.
    void u64(std::uint64_t value)
    {
        for (int i = 0; i < 8; ++i)
            m_out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }

    void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }

    void text(std::string_view value)
    {
        u64(value.size());
        m_out.append(value);
    }

    std::string& bytes() { return m_out; }

private:
    std::string m_out;
};

/// Reads what Writer wrote; every read is bounded by what is left, and the first failure sticks.
class Reader
{
public:
    explicit Reader(std::string_view bytes)
        : m_rest(bytes)
    {}

    // A failure also empties m_rest, so the reads after it fail too and give zeros or empty texts.
    // Callers can thus read several fields and check failed() once.
    std::uint64_t u64()
    {
        if (m_rest.size() < 8) {
            m_failed = true;
            m_rest = {};
            return 0;
        }
        std::uint64_t value = 0;
        // Without the step through unsigned char, a byte from 0x80 up could be sign-extended and
        // set all the higher bits.
        for (int i = 0; i < 8; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(m_rest[static_cast<std::size_t>(i)]))
                     << (8 * i);
        m_rest.remove_prefix(8);
        return value;
    }

    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }

    std::string text()
    {
        const auto size = u64();
        // The size comes from the file, so it is checked before anything is allocated. If u64
        // failed, size is 0 and the result is an empty text.
        if (size > m_rest.size()) {
            m_failed = true;
            m_rest = {};
            return {};
        }
        std::string out(m_rest.substr(0, size));
        m_rest.remove_prefix(size);
        return out;
    }

    /// A count of items, each at least `min_bytes` long: more than the bytes left can hold fails.
    std::uint64_t count(std::size_t min_bytes)
    {
        const auto n = u64();
        // The limit is tested first so that the product cannot wrap: at most 2^32 times the small
        // min_bytes used here fits in 64 bits.
        if (n > kMaxCount || n * min_bytes > m_rest.size()) {
            m_failed = true;
            m_rest = {};
            return 0;
        }
        return n;
    }

    [[nodiscard]] bool failed() const { return m_failed; }
    // Also true after a failure, which empties the rest, so it means a complete read only together
    // with !failed().
    [[nodiscard]] bool done() const { return m_rest.empty(); }

private:
    std::string_view m_rest;
    bool m_failed = false;
};

// read_part must read these fields in exactly this order.
void write_part(Writer& w, const storage::MultipartPart& part)
{
    w.text(part.message_id);
    w.text(part.channel_id);
    w.text(part.file_name);
    w.i64(part.size);
    w.i64(part.index);
    w.text(part.parent_id);
    w.text(part.date);
    w.text(part.ext);
    w.text(part.multipart_id);
    w.text(part.stable_id);
}

storage::MultipartPart read_part(Reader& r)
{
    storage::MultipartPart part;
    part.message_id = r.text();
    part.channel_id = r.text();
    part.file_name = r.text();
    part.size = r.i64();
    part.index = r.i64();
    part.parent_id = r.text();
    part.date = r.text();
    part.ext = r.text();
    part.multipart_id = r.text();
    part.stable_id = r.text();
    return part;
}

// `components` is not written, as it is empty in a listing. The text forms are stored too, so
// loading does not have to make them again.
void write_entry(Writer& w, const DirEntry& entry)
{
    const auto& n = entry.node;
    w.u64(static_cast<std::uint64_t>(n.kind));
    for (const auto* text : {&n.name, &n.parent_id, &n.message_id, &n.channel_id, &n.date, &n.ext, &n.folder_id,
                             &n.etag, &n.content_type, &entry.href, &entry.xml_name, &entry.http_date})
        w.text(*text);
    w.i64(n.size);
    w.i64(n.saved_size);
    w.i64(n.rowid);
    w.i64(n.mtime);
    w.u64(n.parts ? n.parts->size() + 1 : 0); // 0: no group; n + 1: a group of n parts
    if (n.parts) {
        for (const auto& part : *n.parts)
            write_part(w, part);
    }
}

bool read_entry(Reader& r, DirEntry& entry)
{
    auto& n = entry.node;
    const auto kind = r.u64();
    // Checked before the cast, so a damaged number never becomes a NodeKind. This relies on `file`
    // staying the last enumerator.
    if (kind > static_cast<std::uint64_t>(NodeKind::file))
        return false;
    n.kind = static_cast<NodeKind>(kind);
    for (auto* text : {&n.name, &n.parent_id, &n.message_id, &n.channel_id, &n.date, &n.ext, &n.folder_id,
                       &n.etag, &n.content_type, &entry.href, &entry.xml_name, &entry.http_date})
        *text = r.text();
    n.size = r.i64();
    n.saved_size = r.i64();
    n.rowid = r.i64();
    n.mtime = r.i64();
    // The stored number is one above the part count, hence the loop from 1: a stored 4 reads three
    // parts, and 0 leaves `parts` null, which marks a plain entry.
    const auto parts = r.count(8);
    if (parts > 0) {
        auto list = std::make_shared<std::vector<storage::MultipartPart>>();
        for (std::uint64_t i = 1; i < parts && !r.failed(); ++i)
            list->push_back(read_part(r));
        n.parts = std::move(list);
    }
    return !r.failed();
}

} // namespace

// Without an expiry rule nothing would ever make a listing invalid, so a byte limit alone does not
// turn caching on.
bool CacheRules::caching() const
{
    return max_bytes > 0 && (until_change || max_age.count() > 0);
}

// The profile is part of the key because it shapes the names: one folder has a separate listing
// for each profile.
std::string listing_key(const NameProfile& profile, std::string_view folder_id)
{
    return profile.key() + "|" + std::string(folder_id);
}

std::shared_ptr<const DirListing> ListingCache::get(const std::string& key,
                                                    const CacheRules& rules,
                                                    const FsRevision& current,
                                                    std::chrono::system_clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_slots.find(key);
    if (it == m_slots.end())
        return nullptr;
    // A copy of the list iterator, since drop_locked erases the map entry that `it` points to.
    const auto slot = it->second;
    if (!rules.caching() || !valid(*slot->listing, rules, current, now)) {
        drop_locked(slot);
        return nullptr;
    }
    // splice relinks the node without moving it, so the iterators stored in m_slots stay valid.
    // The caller shares ownership and can go on reading the listing after it is evicted.
    m_order.splice(m_order.begin(), m_order, slot);
    return slot->listing;
}

void ListingCache::put(const std::string& key, std::shared_ptr<const DirListing> listing, const CacheRules& rules)
{
    std::lock_guard lock(m_mutex);
    put_locked(key, std::move(listing), rules);
}

void ListingCache::put_locked(const std::string& key,
                              std::shared_ptr<const DirListing> listing,
                              const CacheRules& rules)
{
    // The old listing goes first, even if the new one is then refused: an outdated one must not
    // stay under the key, and the byte total must not count both.
    if (const auto it = m_slots.find(key); it != m_slots.end())
        drop_locked(it->second);
    // A listing above the whole limit is refused, since making room for it would evict everything
    // else.
    if (!listing || !rules.caching() || listing->bytes() > rules.max_bytes)
        return;
    m_bytes += listing->bytes();
    m_order.push_front(Slot{key, std::move(listing)});
    m_slots.emplace(key, m_order.begin());
    // Evicts from the least recently used end. With a limit of 100 and listings of 40 (oldest) and
    // 50, adding 30 makes 120; dropping the 40 leaves 80.
    while (m_bytes > rules.max_bytes && !m_order.empty())
        drop_locked(std::prev(m_order.end()));
}

// The list node goes last, because its listing and key are still needed for the byte total and the
// map.
void ListingCache::drop_locked(std::list<Slot>::iterator slot)
{
    m_bytes -= slot->listing->bytes();
    m_slots.erase(slot->key);
    m_order.erase(slot);
}

void ListingCache::clear()
{
    std::lock_guard lock(m_mutex);
    m_order.clear();
    m_slots.clear();
    m_bytes = 0;
}

std::size_t ListingCache::size() const
{
    std::lock_guard lock(m_mutex);
    return m_slots.size();
}

std::size_t ListingCache::bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

Result<void> ListingCache::save(const std::filesystem::path& file,
                                const std::filesystem::path& db_path,
                                const FsRevision& current) const
{
    std::vector<Slot> kept;
    {
        // Only the slots are copied under the lock, sharing their listings; the slower file
        // writing runs without it.
        std::lock_guard lock(m_mutex);
        for (const auto& slot : m_order) {
            const auto& revision = slot.listing->revision();
            // Listings of another revision would be useless to load. Age is not tested here, as
            // the build time is saved and get applies max_age.
            if (current.tracked && revision.tracked && revision.revision == current.revision)
                kept.push_back(slot);
        }
    }
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    options.durable = false; // a lost cache costs one cold listing per folder
    QV_TRY(auto out, AtomicFile::create(file, options));
    Writer head;
    // Written raw, without a length, because load compares the first bytes directly.
    head.bytes() = std::string(kMagic);
    head.text(db_path.string());
    head.i64(current.revision);
    head.text(current.changed_at);
    head.u64(kept.size());
    QV_TRY_VOID(out.write(head.bytes()));
    // Oldest first, so loading them in order leaves the most recent at the front.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        Writer w;
        w.text(it->key);
        // System clock time, so that a listing's age goes on counting across a restart instead of
        // starting again at load.
        w.i64(std::chrono::duration_cast<std::chrono::milliseconds>(it->listing->built().time_since_epoch()).count());
        w.u64(it->listing->entries().size());
        for (const auto& entry : it->listing->entries())
            write_entry(w, entry);
        QV_TRY_VOID(out.write(w.bytes()));
    }
    return out.commit();
}

// Parses the whole file before it touches the cache, so a damaged one adds nothing. A sound file
// of another database or revision is no error and gives 0.
Result<std::size_t> ListingCache::load(const std::filesystem::path& file,
                                       const std::filesystem::path& db_path,
                                       const FsRevision& current,
                                       const CacheRules& rules)
{
    QV_TRY(const auto bytes, read_file(file));
    const auto damaged = [&file] {
        return Error(ErrorCode::corrupt, "Cache delle cartelle WebDAV illeggibile: " + file.string());
    };
    if (!std::string_view(bytes).starts_with(kMagic))
        return damaged();
    Reader r(std::string_view(bytes).substr(kMagic.size()));
    const auto stored_db = r.text();
    FsRevision stored;
    stored.revision = r.i64();
    stored.changed_at = r.text();
    // Not stored in the file: save keeps only tracked listings, so those read back are tracked.
    stored.tracked = true;
    if (r.failed())
        return damaged();
    if (stored_db != db_path.string() || !current.tracked || stored.revision != current.revision)
        return std::size_t{0};
    std::vector<std::pair<std::string, std::shared_ptr<const DirListing>>> listings;
    // A listing takes at least 24 bytes: the key's length, the build time and the entry count, 8
    // each.
    const auto count = r.count(24);
    for (std::uint64_t i = 0; i < count && !r.failed(); ++i) {
        auto key = r.text();
        const auto built = std::chrono::system_clock::time_point(std::chrono::milliseconds(r.i64()));
        const auto entries = r.count(8 * 17);
        std::vector<DirEntry> listed;
        // count has bounded the number by the bytes left, so a damaged one cannot ask for a huge
        // reservation.
        listed.reserve(entries);
        for (std::uint64_t e = 0; e < entries; ++e) {
            DirEntry entry;
            if (!read_entry(r, entry))
                return damaged();
            listed.push_back(std::move(entry));
        }
        listings.emplace_back(std::move(key), std::make_shared<const DirListing>(std::move(listed), stored, built));
    }
    // Bytes left over count as damage too. A failure inside the loop may have added an empty
    // listing, which is discarded here with the rest.
    if (r.failed() || !r.done())
        return damaged();
    std::lock_guard lock(m_mutex);
    for (auto& [key, listing] : listings)
        put_locked(key, std::move(listing), rules);
    // The number read from the file; put_locked may have refused or evicted some of them.
    return listings.size();
}

} // namespace qv::exports::vfs
