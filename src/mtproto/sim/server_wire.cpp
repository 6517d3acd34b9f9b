// The server operations only a client on the wire needs (keys it agreed, the SRP form of the two-step
// password), and the server side of uploads, which both faces call.

#include <algorithm>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/srp.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/detail/server_impl.h"
#include "mtproto/sim/detail/upload_parts.h"
#include "mtproto/sim/photo_sizes.h"
#include "mtproto/sim/server.h"

namespace mtproto::sim {

namespace {

namespace net = qv::mtproto::net;

// Caps the challenges kept in memory at once. password_challenge makes room by dropping the one
// issued earliest, whose holder then gets SRP_ID_INVALID.
constexpr std::size_t kMaxSrpChallenges = 1024;
// Seconds, as tx.now counts them. The check is strict, so an answer 600 seconds after issue still
// passes and one at 601 does not.
constexpr std::int64_t kSrpChallengeTtl = 600;
constexpr std::int64_t kMaxPartSize = UploadLimits::kPartSize;
// 10 MiB, for uploads made without a total part count. It can be checked only when the parts are
// joined, because no earlier call knows the sum.
constexpr std::int64_t kMaxSmallUpload = 10 * 1024 * 1024;
constexpr int kMaxPhotoSide = 10000;

// The length is passed explicitly because a key is raw bytes and may contain zeros, where a C
// string would end early.
std::string key_text(const AuthKey& key)
{
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

} // namespace

// Records one key twice in a single transaction: wire_keys holds its raw bytes under the wire id,
// auth_keys its digest under key_id_of(key). The second row names no account yet, which is how
// collect_garbage later recognises a key nobody signed in with.
void Server::adopt_auth_key(std::int64_t wire_id, int dc_id, const AuthKey& key, std::int64_t salt)
{
    m_impl->run("auth.adoptKey", [&](Tx& tx) {
        SQLite::Statement wire(
            tx.db, "INSERT INTO wire_keys(id, dc_id, key, salt, created_at) VALUES(?, ?, ?, ?, ?)");
        wire.bind(1, wire_id);
        wire.bind(2, dc_id);
        const std::string bytes = key_text(key);
        // The pointer and length form binds a blob, so the stored size is exactly the key's, which
        // find_wire_key compares with kAuthKeySize.
        wire.bind(3, bytes.data(), static_cast<int>(bytes.size()));
        wire.bind(4, salt);
        wire.bind(5, tx.now);
        wire.exec();
        SQLite::Statement q(tx.db,
                            "INSERT INTO auth_keys(key_id, dc_id, key, state, created_at, last_used_at) "
                            "VALUES(?, ?, ?, 'active', ?, ?)");
        q.bind(1, key_id_of(key));
        q.bind(2, dc_id);
        q.bind(3, key_digest_of(key));
        q.bind(4, tx.now);
        q.bind(5, tx.now);
        q.exec();
    });
}

// Gives nullopt both for an unknown id and for a row whose key has the wrong length, so a caller
// cannot tell the two apart.
std::optional<WireKey> Server::find_wire_key(std::int64_t wire_id)
{
    return m_impl->run_value<std::optional<WireKey>>("auth.findKey", [&](Tx& tx) -> std::optional<WireKey> {
        SQLite::Statement q(tx.db, "SELECT dc_id, key, salt FROM wire_keys WHERE id = ?");
        q.bind(1, wire_id);
        if (!q.executeStep())
            return std::nullopt;
        const auto column = q.getColumn(1);
        // The copy below takes kAuthKeySize bytes whatever the column holds, so a shorter blob has
        // to be turned away first or the read would run past its end.
        if (static_cast<std::size_t>(column.getBytes()) != kAuthKeySize)
            return std::nullopt;
        WireKey out;
        out.dc_id = q.getColumn(0).getInt();
        std::memcpy(out.key.data(), column.getBlob(), kAuthKeySize);
        out.salt = q.getColumn(2).getInt64();
        return out;
    });
}

// An id with no row matches nothing and raises no error here, so the caller does not learn that
// the key is gone.
void Server::set_wire_salt(std::int64_t wire_id, std::int64_t salt)
{
    m_impl->run("auth.setSalt", [&](Tx& tx) {
        SQLite::Statement q(tx.db, "UPDATE wire_keys SET salt = ? WHERE id = ?");
        q.bind(1, salt);
        q.bind(2, wire_id);
        q.exec();
    });
}

// True when a row was deleted, false when the id was already unknown. The statement names
// wire_keys alone; the auth_keys row, with its account binding, is not addressed.
bool Server::forget_wire_key(std::int64_t wire_id)
{
    return m_impl->run_value<bool>("auth.forgetKey", [&](Tx& tx) {
        SQLite::Statement q(tx.db, "DELETE FROM wire_keys WHERE id = ?");
        q.bind(1, wire_id);
        return q.exec() > 0;
    });
}

// Drops uploads older than upload_age, and keys older than key_age that no account is bound to.
// The rows go in one transaction and the upload directories after it, so a transaction that throws
// leaves the files in place.
Server::Collected Server::collect_garbage(std::chrono::seconds upload_age, std::chrono::seconds key_age)
{
    Collected out;
    std::vector<std::pair<std::int64_t, std::int64_t>> uploads;
    m_impl->run("gc", [&](Tx& tx) {
        // Both results live outside the lambda. Starting from empty means that a second run of the
        // body would not count or list anything twice.
        uploads.clear();
        out = Collected{};
        SQLite::Statement old_uploads(tx.db, "SELECT account_id, file_id FROM uploads WHERE created_at < ?");
        // The comparison is strict: with now 10000 and an age of 3600 the cutoff is 6400, so a row
        // created at 6399 goes and one created at 6400 stays.
        old_uploads.bind(1, tx.now - upload_age.count());
        while (old_uploads.executeStep())
            uploads.emplace_back(old_uploads.getColumn(0).getInt64(), old_uploads.getColumn(1).getInt64());
        SQLite::Statement drop_upload(tx.db, "DELETE FROM uploads WHERE account_id = ? AND file_id = ?");
        for (const auto& [account, file] : uploads) {
            drop_upload.bind(1, account);
            drop_upload.bind(2, file);
            drop_upload.exec();
            // SQLite refuses new bindings on a statement that has been stepped until it is reset,
            // so each reused statement here is reset before the next round.
            drop_upload.reset();
        }
        out.uploads = static_cast<int>(uploads.size());
        // A key is bound once an account signs in with it (auth_keys.account_id).
        SQLite::Statement old_keys(tx.db, "SELECT id, key FROM wire_keys WHERE created_at < ?");
        old_keys.bind(1, tx.now - key_age.count());
        // Holds every old key of the right length at first, bound ones included; the loop below
        // skips those. Reading them all before deleting also keeps the SELECT from walking a table
        // that is changing under it.
        std::vector<std::pair<std::int64_t, std::string>> unbound;
        while (old_keys.executeStep()) {
            // A blob of another length cannot be copied into an AuthKey, so no key id can be
            // computed for it; such a row is passed over and stays.
            const auto column = old_keys.getColumn(1);
            if (static_cast<std::size_t>(column.getBytes()) != kAuthKeySize)
                continue;
            AuthKey key{};
            std::memcpy(key.data(), column.getBlob(), kAuthKeySize);
            // The two tables share no id, so the auth_keys id is computed again from the raw key,
            // the same way adopt_auth_key did it.
            unbound.emplace_back(old_keys.getColumn(0).getInt64(), key_id_of(key));
            std::fill(key.begin(), key.end(), 0);
        }
        SQLite::Statement bound(tx.db, "SELECT 1 FROM auth_keys WHERE key_id = ? AND account_id IS NOT NULL");
        SQLite::Statement drop_wire(tx.db, "DELETE FROM wire_keys WHERE id = ?");
        SQLite::Statement drop_key(tx.db, "DELETE FROM auth_keys WHERE key_id = ?");
        for (const auto& [wire_id, key_id] : unbound) {
            bound.bind(1, key_id);
            const bool is_bound = bound.executeStep();
            // The answer is saved before the reset because the reset discards the row; it must
            // also come before the continue, or the next bind would fail.
            bound.reset();
            if (is_bound)
                continue;
            drop_wire.bind(1, wire_id);
            drop_wire.exec();
            drop_wire.reset();
            drop_key.bind(1, key_id);
            drop_key.exec();
            drop_key.reset();
            // Counts a wire_keys row and its auth_keys row together as one key.
            ++out.keys;
        }
    });
    for (const auto& [account, file] : uploads) {
        std::error_code ec;
        // The error code form does not throw for a file system error, so one directory that cannot
        // be removed does not stop the others. Its row is already gone, and out.uploads still
        // counts it.
        std::filesystem::remove_all(m_store->upload_dir(account, file), ec);
    }
    return out;
}

// Replaces the device text stored for the caller's key. A key id without a row updates nothing and
// raises no error here.
void Server::describe_key(const Caller& caller, const DeviceProfile& device)
{
    const nlohmann::json profile = device_json(device);
    m_impl->run("initConnection", [&](Tx& tx) {
        SQLite::Statement q(tx.db, "UPDATE auth_keys SET device = ? WHERE key_id = ?");
        q.bind(1, qv::json::write(profile, qv::json::compact())); // the client's texts, never trusted
        q.bind(2, caller.key_id);
        q.exec();
    });
}

// Builds the entities as the caller sees them, in the order of the ids. Ids that match nothing are
// left out, so the result can be shorter than the input and must be matched by id, not by
// position; a repeated id gives a repeated entity.
std::vector<Entity> Server::entities_for(const Caller& caller, const std::vector<PeerId>& ids)
{
    return m_impl->run_value<std::vector<Entity>>("entities", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        std::vector<Entity> out;
        for (const PeerId id : ids) {
            if (kind_of(id) == PeerKind::user) {
                if (const auto user = m_impl->find_account(tx.db, id)) {
                    out.emplace_back(m_impl->user_for(tx.db, self, *user));
                } else if (id == kServiceUserId) {
                    // The sender of login codes has no account row, but every answer names it.
                    User service;
                    service.id = kServiceUserId;
                    // The hash is made for this viewer's account id, so it differs from call to
                    // call only as the viewer does.
                    service.access_hash = m_impl->access_hash(self.id, "user", kServiceUserId);
                    service.first_name = "Telegram";
                    out.emplace_back(service);
                }
            } else if (const auto chat = m_impl->find_chat(tx.db, bare_id(id))) {
                // User ids are looked up as they stand, while the id of any other kind is first
                // stripped to its bare form.
                out.push_back(m_impl->chat_entity_for(tx.db, self, *chat));
            }
        }
        return out;
    });
}

// Starts the password check that check_password_srp finishes. It reads the key row itself and does
// not test its state, so a key still in state "password" can ask. The salts, g, p and B go to the
// client, while the server's half of the exchange waits in srp_challenges under srp_id.
PasswordChallenge Server::password_challenge(const Caller& caller)
{
    return m_impl->run_value<PasswordChallenge>("account.getPassword", [&](Tx& tx) {
        const auto key = key_row(tx, caller);
        if (!key.account_id)
            tx.fail(401, "AUTH_KEY_UNREGISTERED");
        const auto account = m_impl->find_account(tx.db, *key.account_id);
        if (!account || account->deleted)
            tx.fail(401, "AUTH_KEY_UNREGISTERED");
        PasswordChallenge out;
        const auto stored = parse_password_hash(account->password_hash);
        if (!stored)
            return out; // no password, or one kept in a form SRP cannot check
        auto challenge = net::srp_server_challenge(stored->verifier, stored->params);
        if (!challenge.ok())
            tx.fail(500, "RPC_CALL_FAIL");
        out.has_password = true;
        out.salt1 = stored->params.salt1;
        out.salt2 = stored->params.salt2;
        out.g = stored->params.g;
        out.p = stored->params.p;
        out.B = challenge->B;
        // Draws again on zero or on an id still pending. A repeat would make the emplace below
        // keep the old entry, and the client would answer a challenge the server had not stored.
        do
            out.srp_id = net::random_long();
        while (out.srp_id == 0 || m_impl->srp_challenges.count(out.srp_id) > 0);
        auto& pending = m_impl->srp_challenges;
        // Runs before the insert so that the map ends at the cap at most: with 1024 pending, one
        // is erased and the new one brings it back to 1024.
        while (pending.size() >= kMaxSrpChallenges) {
            const auto oldest =
                std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
                    return a.second.issued_at < b.second.issued_at;
                });
            pending.erase(oldest);
        }
        // The challenge is moved away here, so B has to be copied out above. The password hash is
        // kept with it to let the check notice a password changed in between.
        pending.emplace(
            out.srp_id,
            SrpPending{caller.key_id, account->id, account->password_hash, std::move(*challenge), tx.now});
        return out;
    });
}

// Verifies the client's proof against the pending challenge and, on success, turns the key from
// "password" to "active". A key in any other state gets PASSWORD_HASH_INVALID before the challenge
// is looked at.
User Server::check_password_srp(const Caller& caller,
                                std::int64_t srp_id,
                                const std::string& A,
                                const std::string& M1)
{
    return m_impl->run_value<User>("auth.checkPassword", [&](Tx& tx) {
        const auto key = key_row(tx, caller);
        if (key.state != "password" || !key.account_id)
            tx.fail(400, "PASSWORD_HASH_INVALID");
        auto& pending = m_impl->srp_challenges;
        const auto it = pending.find(srp_id);
        // The challenge must belong to this key and this account. A mismatch fails before the
        // erase, so one client quoting another's srp_id does not use up that challenge.
        if (it == pending.end() || it->second.key_id != caller.key_id ||
            it->second.account_id != *key.account_id || tx.now - it->second.issued_at > kSrpChallengeTtl)
            tx.fail(400, "SRP_ID_INVALID");
        // Moved out first because the erase destroys the entry. The map is in memory, not in the
        // database, so the erase holds even when a failure below ends the transaction.
        SrpPending challenge = std::move(it->second);
        pending.erase(it); // one answer per challenge: a guess costs a new account.getPassword
        const auto account = m_impl->find_account(tx.db, *key.account_id);
        // The challenge was computed from the old verifier, so after a password change even a
        // right proof could not match; the separate error tells the client to fetch a new
        // challenge.
        if (!account || account->password_hash != challenge.password_hash)
            tx.fail(400, "SRP_PASSWORD_CHANGED");
        const auto stored = parse_password_hash(account->password_hash);
        if (!stored || !net::srp_server_verify(challenge.challenge, stored->verifier, stored->params, A, M1))
            tx.fail(400, "PASSWORD_HASH_INVALID");
        bind_key(tx, caller, account->id, "active");
        // The account is both viewer and subject, so the user comes back as it sees itself.
        return m_impl->user_for(tx.db, *account, *account);
    });
}

// Checks the part and creates the uploads row with the first one, then writes the bytes, then
// reports them to upload_digests. Whether total_parts is given decides between a big and a small
// upload, and all parts of a file id must agree on it.
void Server::save_file_part(const Caller& caller,
                            std::int64_t file_id,
                            int part,
                            std::optional<int> total_parts,
                            std::string_view bytes)
{
    const char* method = total_parts ? "upload.saveBigFilePart" : "upload.saveFilePart";
    const auto limits = m_store->upload_limits();
    const auto account = m_impl->run_value<std::int64_t>(method, [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        if (total_parts && (*total_parts < 1 || *total_parts > limits.max_parts_premium))
            tx.fail(400, "FILE_PARTS_INVALID");
        // Parts count from zero: with a total of 10, part 9 is accepted and part 10 refused. A
        // small upload declares no total, so the largest part count of the limits bounds it
        // instead.
        if (part < 0 || part >= (total_parts ? *total_parts : static_cast<int>(limits.max_parts_premium)))
            tx.fail(400, "FILE_PART_INVALID");
        if (bytes.empty())
            tx.fail(400, "FILE_PART_EMPTY");
        if (static_cast<std::int64_t>(bytes.size()) > kMaxPartSize)
            tx.fail(400, "FILE_PART_TOO_BIG");
        SQLite::Statement q(tx.db,
                            "SELECT big, total_parts FROM uploads WHERE account_id = ? AND file_id = ?");
        q.bind(1, self.id);
        q.bind(2, file_id);
        if (q.executeStep()) {
            const bool big = q.getColumn(0).getInt() != 0;
            // The stored total is read for big uploads only, since a small one has NULL there.
            if (big != total_parts.has_value() || (total_parts && q.getColumn(1).getInt() != *total_parts))
                tx.fail(400, "FILE_PARTS_INVALID");
        } else {
            SQLite::Statement insert(tx.db,
                                     "INSERT INTO uploads(account_id, file_id, big, total_parts, part_size, "
                                     "created_at) VALUES(?, ?, ?, ?, 0, ?)");
            insert.bind(1, self.id);
            insert.bind(2, file_id);
            insert.bind(3, total_parts ? 1 : 0);
            if (total_parts)
                insert.bind(4, *total_parts);
            else
                insert.bind(4);
            insert.bind(5, tx.now);
            insert.exec();
        }
        return self.id;
    });
    // Written outside the server's lock: other calls never wait for a part's bytes. The send makes the
    // upload durable, so a part costs no disk wait.
    const auto dir = m_store->upload_dir(account, file_id);
    // On failure the row made above stays, so the client can send the same part again. RpcError is
    // thrown directly because the transaction is already over.
    if (auto written = detail::write_upload_part(dir, part, bytes); !written.ok()) {
        qv::log::get("mtproto.sim")->error("{}: cannot store a part: {}", method, written.error().message);
        throw RpcError(500, "RPC_CALL_FAIL", method);
    }
    // Called after the write succeeded, so a part that was not stored is not recorded. join_upload
    // collects the result by account and file id.
    m_impl->upload_digests.stored(account, file_id, part, bytes, dir);
}

namespace {

/// An upload's parts joined into a blob, its parts not yet spent.
struct JoinedUpload
{
    std::int64_t account = 0;
    std::filesystem::path dir;
    BlobInfo blob;
};

// Turns the stored parts into one blob in three stages: match the request with the uploads row,
// check that the parts are present and of valid sizes, hand them to the store. Row and directory
// are left alone, so that the caller can still refuse the send; spend_upload removes them.
JoinedUpload join_upload(Server::Impl& impl,
                         Store& store,
                         const Caller& caller,
                         const char* method,
                         std::int64_t file_id,
                         int file_parts,
                         bool file_big)
{
    const auto account = impl.run_value<std::int64_t>(method, [&](Tx& tx) {
        const auto self = impl.acting(tx, caller);
        SQLite::Statement q(tx.db,
                            "SELECT big, total_parts FROM uploads WHERE account_id = ? AND file_id = ?");
        q.bind(1, self.id);
        q.bind(2, file_id);
        // For a big upload the count must equal the stored total. A small one has none, so its
        // count is tested only by finding the parts below.
        if (!q.executeStep() || (q.getColumn(0).getInt() != 0) != file_big || file_parts < 1 ||
            (file_big && q.getColumn(1).getInt() != file_parts))
            tx.fail(400, "FILE_PARTS_INVALID");
        return self.id;
    });
    // The parts: all present, and every one but the last of one size that divides 512 KiB in whole KiB.
    // No part is written from here until the upload is spent or refused.
    auto dir = store.upload_dir(account, file_id);
    // The client chooses file_parts, so it is capped before the directory is opened: a count in
    // the millions asks for no more than kMaxParts + 1 pieces.
    auto upload = detail::SealedUpload::open(dir, std::min<int>(file_parts, UploadLimits::kMaxParts + 1));
    if (!upload.ok()) {
        qv::log::get("mtproto.sim")->error("{}: cannot open an upload: {}", method, upload.error().message);
        throw RpcError(500, "RPC_CALL_FAIL", method);
    }
    const auto& pieces = upload->pieces();
    std::vector<BlobPiece> parts;
    for (std::size_t i = 0; i < static_cast<std::size_t>(file_parts); ++i) {
        // Stops at the first gap: with a count of 4 and parts 0, 1 and 3 stored, the error is
        // FILE_PART_2_MISSING. The size test comes first because the capped list can be shorter
        // than file_parts.
        if (i >= pieces.size() || !pieces[i])
            throw RpcError(400, "FILE_PART_" + std::to_string(i) + "_MISSING", method);
        parts.push_back(*pieces[i]);
    }
    // front() is valid because the transaction above refused a count below 1 and the loop pushed
    // one piece per part.
    const std::int64_t part_size = *parts.front().size;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const std::int64_t size = *parts[i].size;
        // Parts of 131072 bytes pass, as four make 524288, and the last may be shorter but not
        // longer than the first. Parts of 3072 bytes fail, since 524288 is not a multiple of 3072.
        // A lone part may have any size, so the divisor rule applies from two parts on.
        if ((!last && size != part_size) || size > part_size ||
            (parts.size() > 1 && (part_size % 1024 != 0 || kMaxPartSize % part_size != 0)))
            throw RpcError(400, "FILE_PART_SIZE_INVALID", method);
        total += size;
    }
    if (!file_big && total > kMaxSmallUpload)
        throw RpcError(400, "FILE_PARTS_INVALID", method);
    const auto known = impl.upload_digests.take(account, file_id, file_parts);
    // In 512 KiB parts the upload is the blob already: synced and linked, never copied.
    auto blob = upload->whole() ? store.put_blob_in_place(upload->data_path(), upload->fd(), known)
                                : store.put_blob_parts(parts, known);
    if (!blob.ok()) {
        qv::log::get("mtproto.sim")->error("{}: cannot join an upload: {}", method, blob.error().message);
        throw RpcError(500, "RPC_CALL_FAIL", method);
    }
    return JoinedUpload{account, std::move(dir), *blob};
}

/// Sent: the parts are spent (a refused send keeps them, as Telegram does for a while).
void spend_upload(Server::Impl& impl, const JoinedUpload& joined, std::int64_t file_id, const char* method)
{
    // The row goes first; if that throws, the directory is still there to match it. An error in
    // removing the directory is ignored, since the message has already been sent.
    impl.run(method, [&](Tx& tx) {
        SQLite::Statement q(tx.db, "DELETE FROM uploads WHERE account_id = ? AND file_id = ?");
        q.bind(1, joined.account);
        q.bind(2, file_id);
        q.exec();
    });
    std::error_code ec;
    std::filesystem::remove_all(joined.dir, ec);
}

} // namespace

// Joins, sends, then spends. If send_document throws, spend_upload is not reached, so the client
// can repeat the send without uploading again.
Message Server::send_uploaded_document(const Caller& caller,
                                       const InputPeer& peer,
                                       const UploadedDocument& file,
                                       const FormattedText& caption,
                                       const ReplyMarkup& markup)
{
    const char* method = "messages.sendMedia";
    const auto joined = join_upload(*m_impl, *m_store, caller, method, file.file_id, file.parts, file.big);
    DocumentSpec document;
    document.blob = joined.blob;
    document.file_name = file.file_name;
    document.mime_type = file.mime_type;
    document.supports_streaming = file.supports_streaming;
    Message sent = send_document(caller, peer, document, caption, markup);
    spend_upload(*m_impl, joined, file.file_id, method);
    return sent;
}

// Follows the same join, send and spend order as a document, but the message carries the sizes
// made from the picture; the joined blob serves as their source and is not itself put in the
// PhotoSpec.
Message Server::send_uploaded_photo(const Caller& caller,
                                    const InputPeer& peer,
                                    const UploadedPhoto& file,
                                    const FormattedText& caption,
                                    const ReplyMarkup& markup)
{
    const char* method = "messages.sendMedia";
    const auto joined = join_upload(*m_impl, *m_store, caller, method, file.file_id, file.parts, file.big);
    const auto path = m_store->blob_path(joined.blob.sha256);
    // The dimensions are tested before make_photo_sizes runs, so an oversized picture is refused
    // before any scaling work.
    const auto dimensions = picture_dimensions(path);
    if (!dimensions.ok())
        throw RpcError(400, "PHOTO_INVALID", method);
    // Each side is tested by itself: 10000 by 10000 passes, 10001 by 1 does not.
    if (dimensions->first > kMaxPhotoSide || dimensions->second > kMaxPhotoSide)
        throw RpcError(400, "PHOTO_INVALID_DIMENSIONS", method);
    auto sizes = make_photo_sizes(path);
    if (!sizes.ok())
        throw RpcError(400, "PHOTO_INVALID", method);
    PhotoSpec photo;
    for (const auto& size : *sizes) {
        auto blob = m_store->put_blob_bytes(size.jpeg);
        if (!blob.ok()) {
            qv::log::get("mtproto.sim")
                ->error("{}: cannot store a photo size: {}", method, blob.error().message);
            throw RpcError(500, "RPC_CALL_FAIL", method);
        }
        // Each size is stored as its own blob first, because the spec refers to blobs and must be
        // complete before send_photo gets it.
        photo.sizes.push_back(PhotoSizeSpec{size.type, size.w, size.h, *blob});
    }
    Message sent = send_photo(caller, peer, photo, caption, markup);
    spend_upload(*m_impl, joined, file.file_id, method);
    return sent;
}

} // namespace mtproto::sim
