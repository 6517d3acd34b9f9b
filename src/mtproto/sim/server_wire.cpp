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
#include "mtproto/sim/server.h"

namespace mtproto::sim {

namespace {

namespace net = qv::mtproto::net;

constexpr std::size_t kMaxSrpChallenges = 1024;
constexpr std::int64_t kSrpChallengeTtl = 600;
constexpr std::int64_t kMaxPartSize = UploadLimits::kPartSize;
constexpr std::int64_t kMaxSmallUpload = 10 * 1024 * 1024;

std::string key_text(const AuthKey& key)
{
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

} // namespace

void Server::adopt_auth_key(std::int64_t wire_id, int dc_id, const AuthKey& key, std::int64_t salt)
{
    m_impl->run("auth.adoptKey", [&](Tx& tx) {
        SQLite::Statement wire(
            tx.db, "INSERT INTO wire_keys(id, dc_id, key, salt, created_at) VALUES(?, ?, ?, ?, ?)");
        wire.bind(1, wire_id);
        wire.bind(2, dc_id);
        const std::string bytes = key_text(key);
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

std::optional<WireKey> Server::find_wire_key(std::int64_t wire_id)
{
    return m_impl->run_value<std::optional<WireKey>>("auth.findKey", [&](Tx& tx) -> std::optional<WireKey> {
        SQLite::Statement q(tx.db, "SELECT dc_id, key, salt FROM wire_keys WHERE id = ?");
        q.bind(1, wire_id);
        if (!q.executeStep())
            return std::nullopt;
        const auto column = q.getColumn(1);
        if (static_cast<std::size_t>(column.getBytes()) != kAuthKeySize)
            return std::nullopt;
        WireKey out;
        out.dc_id = q.getColumn(0).getInt();
        std::memcpy(out.key.data(), column.getBlob(), kAuthKeySize);
        out.salt = q.getColumn(2).getInt64();
        return out;
    });
}

void Server::set_wire_salt(std::int64_t wire_id, std::int64_t salt)
{
    m_impl->run("auth.setSalt", [&](Tx& tx) {
        SQLite::Statement q(tx.db, "UPDATE wire_keys SET salt = ? WHERE id = ?");
        q.bind(1, salt);
        q.bind(2, wire_id);
        q.exec();
    });
}

bool Server::forget_wire_key(std::int64_t wire_id)
{
    return m_impl->run_value<bool>("auth.forgetKey", [&](Tx& tx) {
        SQLite::Statement q(tx.db, "DELETE FROM wire_keys WHERE id = ?");
        q.bind(1, wire_id);
        return q.exec() > 0;
    });
}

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
                    service.access_hash = m_impl->access_hash(self.id, "user", kServiceUserId);
                    service.first_name = "Telegram";
                    out.emplace_back(service);
                }
            } else if (const auto chat = m_impl->find_chat(tx.db, bare_id(id))) {
                out.push_back(m_impl->chat_entity_for(tx.db, self, *chat));
            }
        }
        return out;
    });
}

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
        do
            out.srp_id = net::random_long();
        while (out.srp_id == 0 || m_impl->srp_challenges.count(out.srp_id) > 0);
        auto& pending = m_impl->srp_challenges;
        while (pending.size() >= kMaxSrpChallenges) {
            const auto oldest =
                std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
                    return a.second.issued_at < b.second.issued_at;
                });
            pending.erase(oldest);
        }
        pending.emplace(
            out.srp_id,
            SrpPending{caller.key_id, account->id, account->password_hash, std::move(*challenge), tx.now});
        return out;
    });
}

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
        if (it == pending.end() || it->second.key_id != caller.key_id ||
            it->second.account_id != *key.account_id || tx.now - it->second.issued_at > kSrpChallengeTtl)
            tx.fail(400, "SRP_ID_INVALID");
        SrpPending challenge = std::move(it->second);
        pending.erase(it); // one answer per challenge: a guess costs a new account.getPassword
        const auto account = m_impl->find_account(tx.db, *key.account_id);
        if (!account || account->password_hash != challenge.password_hash)
            tx.fail(400, "SRP_PASSWORD_CHANGED");
        const auto stored = parse_password_hash(account->password_hash);
        if (!stored || !net::srp_server_verify(challenge.challenge, stored->verifier, stored->params, A, M1))
            tx.fail(400, "PASSWORD_HASH_INVALID");
        bind_key(tx, caller, account->id, "active");
        return m_impl->user_for(tx.db, *account, *account);
    });
}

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
    // Written outside the server's lock: other calls never wait for a part's bytes. A part is scratch until
    // the send joins it into a blob, which is synced: it is put in place whole but not synced itself, so a
    // part costs no disk wait and one removed after the join may never reach the disk at all.
    qv::AtomicWriteOptions scratch;
    scratch.file_mode = qv::kPrivateFileMode;
    scratch.dir_mode = qv::kPrivateDirMode;
    scratch.durable = false;
    const auto dir = m_store->upload_dir(account, file_id);
    if (!qv::write_file_atomic(dir / std::to_string(part), bytes, scratch).ok())
        throw RpcError(500, "RPC_CALL_FAIL", method);
    m_impl->upload_digests.stored(account, file_id, part, bytes, dir);
}

Message Server::send_uploaded_document(const Caller& caller,
                                       const InputPeer& peer,
                                       const UploadedDocument& file,
                                       const FormattedText& caption,
                                       const ReplyMarkup& markup)
{
    const char* method = "messages.sendMedia";
    const auto account = m_impl->run_value<std::int64_t>(method, [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        SQLite::Statement q(tx.db,
                            "SELECT big, total_parts FROM uploads WHERE account_id = ? AND file_id = ?");
        q.bind(1, self.id);
        q.bind(2, file.file_id);
        if (!q.executeStep() || (q.getColumn(0).getInt() != 0) != file.big || file.parts < 1 ||
            (file.big && q.getColumn(1).getInt() != file.parts))
            tx.fail(400, "FILE_PARTS_INVALID");
        return self.id;
    });
    // The parts: all present, and every one but the last of one size that divides 512 KiB in whole KiB.
    const auto dir = m_store->upload_dir(account, file.file_id);
    std::vector<std::filesystem::path> parts;
    std::vector<std::int64_t> sizes;
    for (int i = 0; i < file.parts; ++i) {
        std::error_code ec;
        parts.push_back(dir / std::to_string(i));
        sizes.push_back(static_cast<std::int64_t>(std::filesystem::file_size(parts.back(), ec)));
        if (ec)
            throw RpcError(400, "FILE_PART_" + std::to_string(i) + "_MISSING", method);
    }
    const std::int64_t part_size = sizes.front();
    std::int64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const bool last = i + 1 == sizes.size();
        if ((!last && sizes[i] != part_size) || sizes[i] > part_size ||
            (sizes.size() > 1 && (part_size % 1024 != 0 || kMaxPartSize % part_size != 0)))
            throw RpcError(400, "FILE_PART_SIZE_INVALID", method);
        total += sizes[i];
    }
    if (!file.big && total > kMaxSmallUpload)
        throw RpcError(400, "FILE_PARTS_INVALID", method);
    auto blob =
        m_store->put_blob_parts(parts, m_impl->upload_digests.take(account, file.file_id, file.parts));
    if (!blob.ok()) {
        qv::log::get("mtproto.sim")->error("{}: cannot join an upload: {}", method, blob.error().message);
        throw RpcError(500, "RPC_CALL_FAIL", method);
    }
    DocumentSpec document;
    document.blob = *blob;
    document.file_name = file.file_name;
    document.mime_type = file.mime_type;
    document.supports_streaming = file.supports_streaming;
    Message sent = send_document(caller, peer, document, caption, markup);
    // Sent: the parts are spent (a refused send keeps them, as Telegram does for a while).
    m_impl->run(method, [&](Tx& tx) {
        SQLite::Statement q(tx.db, "DELETE FROM uploads WHERE account_id = ? AND file_id = ?");
        q.bind(1, account);
        q.bind(2, file.file_id);
        q.exec();
    });
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return sent;
}

} // namespace mtproto::sim
