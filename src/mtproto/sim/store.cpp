/*
 * Keeps the simulated server's state in one directory: rows in the SQLite file sim.db, file
 * contents as blobs named by their SHA-256. Opening a store either brings its schema up to date in
 * a write transaction or, when it is current, just reads the secret and the upload limits into
 * memory. Later changes to rows go through transaction(), whose body gets the same connection and
 * can pass it on to next_id. The ways to store a blob differ in where the bytes come from, but
 * each gives the content its final name in one step and treats a name that already exists as
 * success.
 */
#include "mtproto/sim/store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/ids.h"
#include "mtproto/net/crypto.h"
#include "mtproto/sim/detail/posix_file.h"
#include "storage/sqlite/failure.h"
#include "storage/sqlite/reader_cache.h"

namespace mtproto::sim {

namespace {

// 2: a deleted account's phone may belong to a new account; 3: exported authorisations; 4: the wire's
// keys, pending uploads; 5: the outbox; 6: blocks, invites, chat activity, the Bot API's queues, invoices
// and Stars
constexpr int kSchemaVersion = 7;
constexpr int kApplicationId = 0x51565447; // 'QVTG'

// init_schema runs this whole script on a new store and on one of an older version, so each
// statement must bear repeating. IF NOT EXISTS leaves an existing table as it is: a column added
// here does not reach a store that already has the table. The index accounts_live_phone covers
// only rows with a phone and deleted = 0, so a deleted account does not keep its number from a new
// one.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS apps(api_id INTEGER PRIMARY KEY, api_hash TEXT NOT NULL, title TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS fault_rules(id INTEGER PRIMARY KEY, "match" TEXT NOT NULL, action TEXT NOT NULL,
    hits INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS dc_options(dc_id INTEGER NOT NULL, ip TEXT NOT NULL, port INTEGER NOT NULL,
    ipv6 INTEGER NOT NULL DEFAULT 0, media_only INTEGER NOT NULL DEFAULT 0, cdn INTEGER NOT NULL DEFAULT 0,
    tcpo_only INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS accounts(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, phone TEXT,
    first_name TEXT NOT NULL DEFAULT '', last_name TEXT NOT NULL DEFAULT '', username TEXT,
    premium INTEGER NOT NULL DEFAULT 0, premium_since INTEGER, home_dc INTEGER NOT NULL DEFAULT 2,
    password_hash TEXT, code_type TEXT NOT NULL DEFAULT 'app', code_next_type TEXT NOT NULL DEFAULT 'sms',
    bot_secret TEXT, bot_owner INTEGER, photo_blob TEXT, deleted INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL);
DROP INDEX IF EXISTS accounts_phone;
CREATE UNIQUE INDEX IF NOT EXISTS accounts_live_phone ON accounts(phone) WHERE phone IS NOT NULL AND deleted = 0;
CREATE TABLE IF NOT EXISTS auth_keys(key_id TEXT PRIMARY KEY, dc_id INTEGER NOT NULL, key TEXT NOT NULL,
    account_id INTEGER, state TEXT NOT NULL, device TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL,
    last_used_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS login_codes(phone_code_hash TEXT PRIMARY KEY, phone TEXT NOT NULL, code TEXT NOT NULL,
    type TEXT NOT NULL, issued_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, state TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS login_codes_phone ON login_codes(phone, issued_at);
CREATE TABLE IF NOT EXISTS login_failures(phone TEXT NOT NULL, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS chats(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, title TEXT NOT NULL,
    username TEXT, creator_id INTEGER NOT NULL, created_at INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS participants(chat_id INTEGER NOT NULL, user_id INTEGER NOT NULL, role TEXT NOT NULL,
    admin_rights INTEGER NOT NULL DEFAULT 0, banned_rights INTEGER NOT NULL DEFAULT 0, rank TEXT NOT NULL DEFAULT '',
    inviter_id INTEGER, date INTEGER NOT NULL, PRIMARY KEY(chat_id, user_id));
CREATE TABLE IF NOT EXISTS boxes(box TEXT PRIMARY KEY, next_id INTEGER NOT NULL, pts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS messages(box TEXT NOT NULL, id INTEGER NOT NULL, peer INTEGER NOT NULL,
    from_id INTEGER NOT NULL, out INTEGER NOT NULL DEFAULT 0, date INTEGER NOT NULL, edit_date INTEGER,
    text TEXT NOT NULL DEFAULT '', entities TEXT NOT NULL DEFAULT '[]', media_id INTEGER, reply_markup TEXT,
    fwd TEXT, service TEXT, reply_to INTEGER, deleted INTEGER NOT NULL DEFAULT 0, origin TEXT,
    PRIMARY KEY(box, id));
CREATE INDEX IF NOT EXISTS messages_peer ON messages(box, peer, id);
CREATE INDEX IF NOT EXISTS messages_origin ON messages(origin) WHERE origin IS NOT NULL;
CREATE TABLE IF NOT EXISTS media(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, dc_id INTEGER NOT NULL,
    size INTEGER NOT NULL, mime_type TEXT NOT NULL, date INTEGER NOT NULL, attributes TEXT NOT NULL DEFAULT '{}',
    blob TEXT NOT NULL, sizes TEXT NOT NULL DEFAULT '[]', uploader_id INTEGER);
CREATE TABLE IF NOT EXISTS exported_auths(id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL,
    dc_id INTEGER NOT NULL, bytes TEXT NOT NULL, expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS wire_keys(id INTEGER PRIMARY KEY, dc_id INTEGER NOT NULL, key BLOB NOT NULL,
    salt INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(account_id INTEGER NOT NULL, file_id INTEGER NOT NULL, big INTEGER NOT NULL,
    total_parts INTEGER, part_size INTEGER NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY(account_id, file_id));
CREATE TABLE IF NOT EXISTS callback_queries(query_id INTEGER PRIMARY KEY, bot_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL, box TEXT NOT NULL, message_id INTEGER NOT NULL, data BLOB NOT NULL,
    created_at INTEGER NOT NULL, answer TEXT, alert INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS outbox(seq INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL,
    kind TEXT NOT NULL, payload TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS outbox_created ON outbox(created_at);
CREATE TABLE IF NOT EXISTS sent_random_ids(account_id INTEGER NOT NULL, random_id INTEGER NOT NULL,
    created_at INTEGER NOT NULL, PRIMARY KEY(account_id, random_id));
CREATE INDEX IF NOT EXISTS sent_random_ids_created ON sent_random_ids(created_at);
CREATE TABLE IF NOT EXISTS blocks(owner INTEGER NOT NULL, user_id INTEGER NOT NULL, created_at INTEGER NOT NULL,
    PRIMARY KEY(owner, user_id));
CREATE TABLE IF NOT EXISTS invites(link TEXT PRIMARY KEY, chat_id INTEGER NOT NULL, creator_id INTEGER NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS chat_activity(seq INTEGER PRIMARY KEY AUTOINCREMENT, actor_id INTEGER NOT NULL,
    peer INTEGER NOT NULL, kind TEXT NOT NULL, action TEXT NOT NULL DEFAULT '', text TEXT NOT NULL DEFAULT '',
    draft_id INTEGER, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS chat_activity_peer ON chat_activity(peer, seq);
CREATE TABLE IF NOT EXISTS botapi_updates(bot_id INTEGER NOT NULL, update_id INTEGER NOT NULL, payload TEXT NOT NULL,
    created_at INTEGER NOT NULL, PRIMARY KEY(bot_id, update_id));
CREATE TABLE IF NOT EXISTS botapi_pollers(bot_id INTEGER PRIMARY KEY, poller TEXT NOT NULL, started_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS invoices(box TEXT NOT NULL, id INTEGER NOT NULL, title TEXT NOT NULL,
    description TEXT NOT NULL, currency TEXT NOT NULL, amount INTEGER NOT NULL, payload TEXT NOT NULL,
    PRIMARY KEY(box, id));
CREATE TABLE IF NOT EXISTS precheckout_queries(id TEXT PRIMARY KEY, bot_id INTEGER NOT NULL, user_id INTEGER NOT NULL,
    invoice_box TEXT NOT NULL, invoice_id INTEGER NOT NULL, currency TEXT NOT NULL, amount INTEGER NOT NULL,
    payload TEXT NOT NULL, created_at INTEGER NOT NULL, state TEXT NOT NULL DEFAULT 'pending', answer TEXT,
    error_message TEXT);
CREATE TABLE IF NOT EXISTS stars(bot_id INTEGER PRIMARY KEY, balance INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS star_transactions(id INTEGER PRIMARY KEY AUTOINCREMENT, bot_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL, amount INTEGER NOT NULL, payload TEXT NOT NULL, charge_id TEXT NOT NULL,
    date INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS contacts(owner INTEGER NOT NULL, user_id INTEGER NOT NULL, created_at INTEGER NOT NULL,
    PRIMARY KEY(owner, user_id));
CREATE TABLE IF NOT EXISTS forwarded_random_ids(account_id INTEGER NOT NULL, random_id INTEGER NOT NULL,
    box TEXT NOT NULL, message_id INTEGER NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY(account_id, random_id));
)sql";

// The two addresses a new store gets for one DC; init_schema marks the second as media_only.
struct DcSeed
{
    int dc;
    const char* ip;
    const char* media_ip;
};

// The addresses come from the blocks reserved for documentation, so none belongs to a real host.
// Five seeds make ten rows in dc_options.
constexpr std::array kDcSeeds{
    DcSeed{1, "192.0.2.10", "192.0.2.11"},
    DcSeed{2, "192.0.2.20", "192.0.2.21"},
    DcSeed{3, "198.51.100.30", "198.51.100.31"},
    DcSeed{4, "198.51.100.40", "198.51.100.41"},
    DcSeed{5, "203.0.113.50", "203.0.113.51"},
};

qv::Error io_error(const std::string& what, const std::error_code& ec)
{
    return {qv::ErrorCode::io, what + ": " + ec.message()};
}

// Shared by set_upload_limits, which writes these rows, and read_settings, which looks them up;
// renaming a key loses the limits an existing store has saved.
constexpr const char* kMaxPartsFreeKey = "upload_max_parts_free";
constexpr const char* kMaxPartsPremiumKey = "upload_max_parts_premium";

// Values in meta are text, so a number is parsed on the way out. A missing row gives nullopt,
// which lets read_settings keep its default.
std::optional<std::int64_t> meta_int(Db& db, const char* key)
{
    SQLite::Statement q(db, "SELECT value FROM meta WHERE key = ?");
    q.bind(1, key);
    if (!q.executeStep())
        return std::nullopt;
    return qv::parse_int64(q.getColumn(0).getString());
}

} // namespace

// Without create, nothing is made: a missing sim.db is reported as not_found before SQLite is
// asked to open it. The store is handed out only after init_schema has succeeded, so a caller
// never holds one without its secret.
qv::Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& dir, bool create)
{
    std::error_code ec;
    const auto db_file = dir / "sim.db";
    if (!create && !std::filesystem::exists(db_file, ec))
        return qv::Error{qv::ErrorCode::not_found,
                         "no simulated Telegram store in " + dir.string() + " (run qv-tgsim init)"};
    if (create) {
        // Usually inside the data root, which this may be the first to make: the folders made are owner-only.
        ec = qv::make_directories(dir / "blobs", std::filesystem::perms::owner_all);
        if (ec)
            return io_error("cannot create " + dir.string(), ec);
        // Applied to the directory even when it was there before: one with mode 0755 becomes 0700.
        std::filesystem::permissions(
            dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    }
    qv::storage::sqlite::OpenOptions options;
    options.create = create;
    options.wal = true;
    // A simulator's store: a commit survives the processes that share it without a sync of its own (only
    // a power cut may drop the last ones), so every call does not wait for the disk.
    options.synchronous = "NORMAL";
    auto db = qv::storage::sqlite::open(db_file, options);
    if (!db.ok())
        return db.error();
    std::shared_ptr<Store> store(new Store());
    store->m_dir = dir;
    store->m_db = std::move(db).value();
    // Built on the database that m_db now owns, so this has to follow the move above.
    store->m_kept = std::make_unique<qv::storage::sqlite::KeptStatements>(*store->m_db, 128);
    if (auto schema = store->init_schema(); !schema.ok())
        return schema.error();
    return store;
}

Store::Store() = default;
Store::~Store() = default;

// Looks at the version first without a transaction and returns if there is nothing to do.
// Otherwise it repeats the check inside a write transaction and does the work there. A new file
// has user_version 0 and gets tables, secret and DC rows; a seeded store at version 5 gets only
// the missing tables and indexes; one at version 8 is refused, as its layout is unknown here.
qv::Result<void> Store::init_schema()
{
    // A current store is only read: read-only commands take no write lock, so they never wait for a
    // server's transaction on the same file.
    try {
        const int version = m_db->execAndGet("PRAGMA user_version").getInt();
        if (version > kSchemaVersion)
            return qv::Error{qv::ErrorCode::unsupported,
                             "sim.db was made by a newer version (schema " + std::to_string(version) + ")"};
        // A current version alone is not enough: if the secret row is missing, control goes on to
        // the transaction, which makes one.
        if (version == kSchemaVersion && read_settings())
            return qv::ok_result();
    } catch (const std::exception& e) {
        return qv::storage::sqlite::to_error(e);
    }
    return transaction([this](Db& db) {
        // Read again because another process may have changed the file between the first look and
        // the start of this transaction. The body returns nothing, so it reports failure by
        // throwing.
        const int version = db.execAndGet("PRAGMA user_version").getInt();
        if (version > kSchemaVersion)
            throw std::runtime_error("sim.db was made by a newer version (schema " + std::to_string(version) +
                                     ")");
        db.exec(kSchema);
        // The secret row marks a store that has been seeded. DC rows go in only together with it:
        // dc_options has no unique key, so seeding on each upgrade would pile up duplicates, and a
        // new secret would replace the one in use.
        if (!read_settings()) {
            auto bytes = qv::crypto::random_bytes(32);
            if (!bytes.ok())
                throw std::runtime_error("no random bytes for the store secret");
            // The 32 bytes become 64 hex digits, since the value column is text.
            m_secret = qv::crypto::to_hex(bytes.value());
            SQLite::Statement insert(db, "INSERT INTO meta(key, value) VALUES('secret', ?)");
            insert.bind(1, m_secret);
            insert.exec();
            for (const auto& seed : kDcSeeds) {
                for (const char* ip : {seed.ip, seed.media_ip}) {
                    SQLite::Statement dc(
                        db, "INSERT INTO dc_options(dc_id, ip, port, media_only) VALUES(?, ?, 443, ?)");
                    dc.bind(1, seed.dc);
                    dc.bind(2, ip);
                    // This compares pointers, not text. It works because ip is a copy of one of
                    // the seed's two pointers: for DC 1 the first pass stores 0 and the second 1.
                    // The two addresses of a seed must differ, as equal literals may share one
                    // pointer.
                    dc.bind(3, ip == seed.media_ip ? 1 : 0);
                    dc.exec();
                }
            }
        }
        db.exec("PRAGMA application_id = " + std::to_string(kApplicationId));
        // Set in the same transaction as the tables and the seeds, so a file that shows the
        // current version also has everything that belongs to it.
        db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    });
}

// Loads the secret and the limits into the members; false means that there is no secret row, that
// is, the store was never seeded. init_schema calls it both outside and inside its transaction.
bool Store::read_settings()
{
    SQLite::Statement secret(*m_db, "SELECT value FROM meta WHERE key = 'secret'");
    if (!secret.executeStep())
        return false;
    m_secret = secret.getColumn(0).getString();
    // Starts from the default limits, and a missing row leaves its default in place. The two
    // values are then judged as a pair, so one that is out of range discards both.
    UploadLimits limits;
    limits.max_parts_free = meta_int(*m_db, kMaxPartsFreeKey).value_or(limits.max_parts_free);
    limits.max_parts_premium = meta_int(*m_db, kMaxPartsPremiumKey).value_or(limits.max_parts_premium);
    if (limits.valid())
        m_upload_limits = limits; // a hand-edited row out of range keeps Telegram's limits
    return true;
}

// The body works on the store's own connection, so what it reads includes its own earlier writes.
// It has no result to return: it must throw to make the transaction fail.
qv::Result<void> Store::transaction(const std::function<void(Db&)>& body)
{
    return qv::storage::sqlite::write_transaction(*m_db, body);
}

// Invalid limits are turned down before the database is touched. The copy in memory changes only
// after the commit, so a failed write leaves both with the old values.
qv::Result<void> Store::set_upload_limits(const UploadLimits& limits)
{
    if (!limits.valid())
        return qv::Error{qv::ErrorCode::invalid_argument,
                         "upload limits are 1 <= free <= premium <= " +
                             std::to_string(UploadLimits::kMaxParts) + " parts"};
    auto done = transaction([&](Db& db) {
        SQLite::Statement q(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
        // Both rows change in one transaction, so another process never reads a new free limit
        // next to an old premium one.
        for (const auto& [key, value] : {std::pair{kMaxPartsFreeKey, limits.max_parts_free},
                                         std::pair{kMaxPartsPremiumKey, limits.max_parts_premium}}) {
            // One prepared statement serves both rows. SQLite refuses new bindings on a statement
            // that has run until it is reset.
            q.reset();
            q.bind(1, key);
            q.bind(2, std::to_string(value));
            q.exec();
        }
    });
    if (done.ok())
        m_upload_limits = limits;
    return done;
}

// Hands out numbers from a counter in meta, whose row holds the next value to give. With first = 1
// and no row yet, the first call returns 1 and stores 2, the second returns 2 and stores 3; from
// then on first has no effect. The read and the write are separate statements, so call it inside a
// transaction, or two processes could get the same number. A rollback takes the number back as
// well.
std::int64_t Store::next_id(Db& db, const std::string& name, std::int64_t first)
{
    const std::string key = "next_" + name;
    SQLite::Statement get(db, "SELECT value FROM meta WHERE key = ?");
    get.bind(1, key);
    std::int64_t value = first;
    // stoll throws if the stored text does not begin with a number, which leaves the caller's body
    // by exception.
    if (get.executeStep())
        value = std::stoll(get.getColumn(0).getString());
    SQLite::Statement put(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
    put.bind(1, key);
    put.bind(2, std::to_string(value + 1));
    put.exec();
    return value;
}

// The first two hex digits name a subfolder, which spreads the blobs over at most 256 folders: a
// hash that begins with ab12 lies in blobs/ab under its full name.
std::filesystem::path Store::blob_path(const std::string& sha256) const
{
    return m_dir / "blobs" / sha256.substr(0, 2) / sha256;
}

// Stores either a file or bytes in memory: an empty source path selects the bytes. Nothing is
// hashed here, so sha and size must already describe the content.
qv::Result<BlobInfo> Store::finish_blob(const std::filesystem::path& source,
                                        std::string_view bytes,
                                        const std::string& sha,
                                        std::int64_t size)
{
    // Content-addressed: a blob already stored under its hash holds these very bytes.
    qv::AtomicWriteOptions options;
    // With this off, an existing target comes back as already_exists, which is accepted below.
    // That also covers another process storing the same content at the same moment.
    options.replace_existing = false;
    const auto target = blob_path(sha);
    auto stored = source.empty() ? qv::write_file_atomic(target, bytes, options)
                                 : qv::copy_file_atomic(source, target, options);
    if (!stored.ok() && stored.error().code != qv::ErrorCode::already_exists)
        return stored.error();
    return BlobInfo{sha, size};
}

// Both ids are in the path, like the primary key of the uploads table, so two accounts may use the
// same file_id without meeting. Only the path is built; no folder is made.
std::filesystem::path Store::upload_dir(std::int64_t account_id, std::int64_t file_id) const
{
    return m_dir / "uploads" / std::to_string(account_id) / std::to_string(file_id);
}

// The whole file as a single piece: from offset 0, and with no size given, up to its end.
qv::Result<BlobInfo> Store::put_blob_file(const std::filesystem::path& source)
{
    return put_blob_parts({BlobPiece{source, 0, std::nullopt}});
}

// Joins the pieces, in the order given, into one blob. With known set the hashing pass is skipped
// and its hash becomes the name. Pieces of 512, 512 and 100 bytes make a blob of 1124.
qv::Result<BlobInfo> Store::put_blob_parts(const std::vector<BlobPiece>& pieces,
                                           std::optional<BlobInfo> known)
{
    // The blob's name is its hash: a first pass finds it, a second writes the pieces in order, atomically.
    const auto read_all =
        [&](const std::function<qv::Result<void>(std::string_view)>& take) -> qv::Result<void> {
        for (const auto& piece : pieces) {
            // Each file is opened anew in each pass and only for its turn, so a long list of
            // pieces does not hold a descriptor for each of them.
            const detail::Fd in(::open(piece.file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in)
                return detail::file_error("cannot read", piece.file, errno);
            std::int64_t size = 0;
            if (piece.size) {
                size = *piece.size;
            } else {
                struct stat st
                {
                };

                if (::fstat(in.get(), &st) != 0)
                    return detail::file_error("cannot read", piece.file, errno);
                // A piece without a size runs to the end of its file: 1000 bytes from offset 400
                // leave 600. An offset past the end would give a negative size, so it is raised to
                // 0 and the piece adds nothing.
                size = std::max<std::int64_t>(0, st.st_size - piece.offset);
            }
            QV_TRY_VOID(detail::read_range(in.get(), piece.file, piece.offset, size, take));
        }
        return qv::ok_result();
    };
    // The digest is fed chunk by chunk, so the blob never has to fit in memory.
    if (!known) {
        qv::mtproto::net::Sha256 sha;
        std::int64_t size = 0;
        QV_TRY_VOID(read_all([&](std::string_view piece) -> qv::Result<void> {
            sha.update(piece);
            size += static_cast<std::int64_t>(piece.size());
            return qv::ok_result();
        }));
        known = BlobInfo{qv::crypto::to_hex(sha.finish()), size};
    }
    const std::string& hex = known->sha256;
    // Content-addressed: a blob already stored under its hash holds these very bytes.
    std::error_code ec;
    // The error code keeps exists() from throwing. If the check fails it answers false, and the
    // write goes ahead.
    if (std::filesystem::exists(blob_path(hex), ec))
        return *known;
    qv::AtomicWriteOptions options;
    options.replace_existing = false;
    auto file = qv::AtomicFile::create(blob_path(hex), options);
    if (!file.ok())
        return file.error();
    // Counted in the second pass and compared with the known size before the commit; on a mismatch
    // the function returns without giving the data its final name.
    std::int64_t written = 0;
    QV_TRY_VOID(read_all([&](std::string_view piece) {
        written += static_cast<std::int64_t>(piece.size());
        return file->write(piece);
    }));
    // A part that changed between the digest and this pass must not be stored under the digest's name.
    if (written != known->size)
        return qv::Error{qv::ErrorCode::io, "the parts of a blob changed while it was stored"};
    // Another writer may have stored the same hash since the check above, so already_exists is a
    // success here too.
    if (auto committed = file->commit();
        !committed.ok() && committed.error().code != qv::ErrorCode::already_exists)
        return committed.error();
    return *known;
}

// Stores a finished file without copying it, by giving it a second name with a hard link. fd must
// be open on that same file. Afterwards both names lead to the same data, so the file must not be
// written to again: that would change the blob under its hash.
qv::Result<BlobInfo>
Store::put_blob_in_place(const std::filesystem::path& file, int fd, std::optional<BlobInfo> known)
{
    struct stat st
    {
    };

    if (::fstat(fd, &st) != 0)
        return detail::file_error("cannot read", file, errno);
    if (!known) {
        qv::mtproto::net::Sha256 sha;
        QV_TRY_VOID(detail::read_range(fd, file, 0, st.st_size, [&](std::string_view piece) {
            sha.update(piece);
            return qv::ok_result();
        }));
        // A digest passed in as known is not computed again; only its size is compared with the
        // file's, and a difference is an error.
        known = BlobInfo{qv::crypto::to_hex(sha.finish()), st.st_size};
    } else if (known->size != st.st_size) {
        return qv::Error{qv::ErrorCode::io, "the parts of a blob changed while it was stored"};
    }
    const auto target = blob_path(known->sha256);
    std::error_code ec;
    if (std::filesystem::exists(target, ec))
        return *known; // content-addressed: these very bytes
    // Durable before its name exists: a blob under its name is always whole.
    if (::fdatasync(fd) != 0)
        return detail::file_error("cannot sync", file, errno);
    const auto folder = target.parent_path();
    // Noted before the folder is made, since afterwards it always exists; the answer is needed for
    // the last sync.
    const bool new_folder = !std::filesystem::exists(folder, ec);
    QV_TRY_VOID(qv::ensure_directory(folder));
    // link() never replaces an existing name. If another writer was first it fails with EEXIST,
    // and the blob already there is the result.
    if (::link(file.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST)
            return *known;
        // These errors mean that a link cannot be made here: another filesystem, one that does not
        // allow hard links, or a file with too many links already. The content is copied instead,
        // and because known is set by now, it is not hashed a second time.
        if (errno == EXDEV || errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK)
            return put_blob_parts({BlobPiece{file, 0, std::nullopt}}, known);
        return detail::file_error("cannot store", target, errno);
    }
    // The link is an entry in the folder, which syncing the file does not cover. A new folder is
    // itself an entry in blobs, so its parent is synced too.
    qv::sync_directory(folder);
    if (new_folder)
        qv::sync_directory(folder.parent_path());
    return *known;
}

// The empty path makes finish_blob take the bytes. Empty input is valid and becomes a blob of size
// 0.
qv::Result<BlobInfo> Store::put_blob_bytes(std::string_view bytes)
{
    return finish_blob(
        {}, bytes, qv::crypto::to_hex(qv::crypto::sha256(bytes)), static_cast<std::int64_t>(bytes.size()));
}

// Loads the whole blob into memory. Any failure to open the file is reported as not_found,
// whatever its cause.
qv::Result<std::string> Store::read_blob(const std::string& sha256) const
{
    std::ifstream in(blob_path(sha256), std::ios::binary);
    if (!in)
        return qv::Error{qv::ErrorCode::not_found, "blob " + sha256 + " is missing"};
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return data;
}

} // namespace mtproto::sim
