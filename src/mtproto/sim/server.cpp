/*
 * Implements a simulated Telegram server on a SQLite store: login, users and chats, messages, bot
 * keyboards, invites and media. The calls that change the store pass a lambda to Impl::run() or
 * run_value(); run() holds one mutex, opens a transaction and hands the lambda a Tx. The lambda
 * finds the caller with key_row() or acting(), checks the peer and the rights, then reads or
 * writes rows; Tx::fail() leaves it by an exception, while fail_after_commit() keeps the writes
 * and reports the error afterwards. Messages live in boxes: a channel or basic group has one
 * shared box, a private message has a copy in each side's own box.
 */
#include "mtproto/sim/server.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/ids.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "mtproto/net/dh.h"
#include "mtproto/net/srp.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/botapi/bot_api_face.h"
#include "mtproto/sim/detail/reply_markup_json.h"
#include "mtproto/sim/detail/server_impl.h"
#include "mtproto/sim/detail/stored_fault_watch.h"
#include "mtproto/sim/detail/update_watches.h"
#include "mtproto/sim/sim_client.h"
#include "mtproto/text_format.h"
#include "storage/sqlite/reader_cache.h"

namespace mtproto::sim {

namespace {

constexpr std::int64_t kHour = 3600;
// Wrong codes allowed per phone number within kHour. sign_in() counts them in login_failures.
constexpr int kMaxWrongCodes = 5;
// Only reported to the client, as SentCode::timeout. Requests for new codes are throttled by the
// separate send_code flood window.
constexpr int kCodeResendSeconds = 60;
constexpr std::int64_t kCallbackAnswerSeconds = 60;
constexpr std::size_t kMaxCallbackAnswer = 200; // UTF-16 units of a callback answer's text

// read_account() reads these columns by index, 0 for id up to 15 for deleted, so the order here
// and there must change together. The text ends in a space because callers append their WHERE
// clause to it.
std::string account_select()
{
    return "SELECT id, kind, phone, first_name, last_name, username, premium, premium_since, home_dc, "
           "password_hash, code_type, code_next_type, bot_secret, bot_owner, photo_blob, deleted FROM "
           "accounts ";
}

// The statement must stand on a row of account_select(). premium_since and bot_owner stay unset
// when their column is NULL, so that "unknown" isn't mistaken for 0.
AccountRow read_account(SQLite::Statement& q)
{
    AccountRow row;
    row.id = q.getColumn(0).getInt64();
    row.kind = q.getColumn(1).getString();
    row.phone = qv::storage::sqlite::column_text(q.getColumn(2));
    row.first_name = q.getColumn(3).getString();
    row.last_name = q.getColumn(4).getString();
    row.username = qv::storage::sqlite::column_text(q.getColumn(5));
    row.premium = q.getColumn(6).getInt() != 0;
    if (!q.getColumn(7).isNull())
        row.premium_since = q.getColumn(7).getInt64();
    row.home_dc = q.getColumn(8).getInt();
    row.password_hash = qv::storage::sqlite::column_text(q.getColumn(9));
    row.code_type = q.getColumn(10).getString();
    row.code_next_type = q.getColumn(11).getString();
    row.bot_secret = qv::storage::sqlite::column_text(q.getColumn(12));
    if (!q.getColumn(13).isNull())
        row.bot_owner = q.getColumn(13).getInt64();
    row.photo_blob = qv::storage::sqlite::column_text(q.getColumn(14));
    row.deleted = q.getColumn(15).getInt() != 0;
    return row;
}

// Reads by position: the SELECT lists in find_chat() and find_chat_by_username() have to keep the
// order id, kind, title, username, creator_id, created_at, deleted.
ChatRow read_chat(SQLite::Statement& q)
{
    ChatRow row;
    row.id = q.getColumn(0).getInt64();
    row.kind = q.getColumn(1).getString();
    row.title = q.getColumn(2).getString();
    row.username = qv::storage::sqlite::column_text(q.getColumn(3));
    row.creator_id = q.getColumn(4).getInt64();
    row.created_at = q.getColumn(5).getInt64();
    row.deleted = q.getColumn(6).getInt() != 0;
    return row;
}

bool valid_username_impl(const std::string& name)
{
    // "ab_1" passes; "abc" is too short and "1abc" starts with a digit. The size test comes first,
    // so front() is never called on an empty name, and the cast keeps bytes above 127 from
    // reaching isalpha() as negative values.
    if (name.size() < 4 || name.size() > 32 || !std::isalpha(static_cast<unsigned char>(name.front())))
        return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

/// "+39 000 0001" -> "+390000001"; nullopt when it is not a phone number.
std::optional<std::string> normal_phone_impl(const std::string& text)
{
    std::string digits;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (c != '+' && c != ' ' && c != '-')
            return std::nullopt;
    }
    // Only digits were collected, so "39-000-0001" and "+39 000 0001" both end as "+390000001".
    // The lookups compare phones as exact text and depend on this single form.
    if (digits.size() < 7 || digits.size() > 15)
        return std::nullopt;
    return "+" + digits;
}

/// Telegram trims white space (the Unicode White_Space characters) from a text: nothing left is an empty
/// message.
bool is_blank(std::string_view text)
{
    // decode_utf8() moves pos to the next character, which is why the loop has no step of its own.
    // An empty text never enters the loop and counts as blank.
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = qv::text::decode_utf8(text, pos);
        const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
                           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                           cp == 0x202F || cp == 0x205F || cp == 0x3000;
        if (!space)
            return false;
    }
    return true;
}

// Reads up to eight bytes as a big-endian number: the two bytes 01 02 give 258. Anything after the
// eighth byte, such as the rest of an HMAC, is ignored. The value is gathered unsigned, so the
// result may well be negative after the cast.
std::int64_t to_int64(std::string_view bytes)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i)
        v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return static_cast<std::int64_t>(v);
}

// The extension is compared in lower case, so "Film.MP4" gives video/mp4. A name without an
// extension, or with one that isn't listed, gets the generic application/octet-stream.
std::string mime_for(const std::string& file_name)
{
    static const std::map<std::string, std::string> kTable{
        {".mp4", "video/mp4"},         {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
        {".mov", "video/quicktime"},   {".webm", "video/webm"},      {".mp3", "audio/mpeg"},
        {".flac", "audio/flac"},       {".ogg", "audio/ogg"},        {".m4a", "audio/mp4"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},      {".png", "image/png"},
        {".gif", "image/gif"},         {".webp", "image/webp"},      {".pdf", "application/pdf"},
        {".zip", "application/zip"},   {".txt", "text/plain"},       {".srt", "application/x-subrip"},
        {".json", "application/json"},
    };
    const auto ext = qv::text::to_lower_ascii(std::filesystem::path(file_name).extension().string());
    const auto it = kTable.find(ext);
    return it == kTable.end() ? "application/octet-stream" : it->second;
}

} // namespace

// The two-step password is kept as its SRP verifier (what Telegram keeps), so the wire's SRP check and the
// in-process check of the plain password meet the same record: "srp$<salt1>$<salt2>$<v>", hex.
std::string make_password_hash(const std::string& password)
{
    // Both salts are new on each call, so the same password gives a different record each time. A
    // failure here throws std::runtime_error, not an RpcError.
    auto salt1 = qv::crypto::random_bytes(32);
    auto salt2 = qv::crypto::random_bytes(16);
    if (!salt1.ok() || !salt2.ok())
        throw std::runtime_error("no random bytes for a password");
    qv::mtproto::net::SrpParams params{*salt1, *salt2, kSrpGenerator, qv::mtproto::net::known_dh_prime()};
    auto v = qv::mtproto::net::srp_verifier(password, params);
    if (!v.ok())
        throw std::runtime_error(v.error().message);
    return "srp$" + qv::crypto::to_hex(*salt1) + "$" + qv::crypto::to_hex(*salt2) + "$" +
           qv::crypto::to_hex(*v);
}

// Splits the record at its three dollar signs; a, b and c are their positions. An empty text, as
// for an account without a password, has none and comes back as nullopt, as does a part that isn't
// hex. Generator and prime aren't in the record: both this function and make_password_hash() take
// them from kSrpGenerator and known_dh_prime(), so changing either makes old records useless.
std::optional<StoredPassword> parse_password_hash(const std::string& stored)
{
    const auto a = stored.find('$');
    const auto b = stored.find('$', a + 1);
    const auto c = stored.find('$', b + 1);
    if (stored.rfind("srp$", 0) != 0 || b == std::string::npos || c == std::string::npos)
        return std::nullopt;
    auto salt1 = qv::crypto::from_hex(stored.substr(a + 1, b - a - 1));
    auto salt2 = qv::crypto::from_hex(stored.substr(b + 1, c - b - 1));
    auto v = qv::crypto::from_hex(stored.substr(c + 1));
    if (!salt1.ok() || !salt2.ok() || !v.ok())
        return std::nullopt;
    return StoredPassword{{*salt1, *salt2, kSrpGenerator, qv::mtproto::net::known_dh_prime()}, *v};
}

namespace {

// Computes the verifier again from the given password and the stored salts, then compares in
// constant time so that the duration doesn't tell how many bytes agreed. A record that can't be
// parsed matches no password.
bool password_matches(const std::string& stored, const std::string& password)
{
    const auto record = parse_password_hash(stored);
    if (!record)
        return false;
    auto v = qv::mtproto::net::srp_verifier(password, record->params);
    return v.ok() && qv::crypto::constant_time_equal(*v, record->verifier);
}

void check_app(Tx& tx, const Caller& caller)
{
    auto q_use = qv::storage::sqlite::kept_statement(tx.db, "SELECT api_hash FROM apps WHERE api_id = ?");
    auto& q = *q_use;
    q.bind(1, caller.api_id);
    // An unknown api_id and a wrong api_hash get the same answer. The row test must stay first,
    // since there is no column to read without a row.
    if (!q.executeStep() || q.getColumn(0).getString() != caller.api_hash)
        tx.fail(400, "API_ID_INVALID");
}

// A role without a branch of its own, which covers "member" as well as an unexpected text, becomes
// ParticipantKind::member.
ParticipantKind participant_kind(const std::string& role)
{
    if (role == "creator")
        return ParticipantKind::creator;
    if (role == "admin")
        return ParticipantKind::admin;
    if (role == "banned")
        return ParticipantKind::banned;
    if (role == "left")
        return ParticipantKind::left;
    return ParticipantKind::member;
}

// Inserts a participant or changes an existing one. On conflict only role, admin_rights and rank
// are replaced: the inviter and the date of the first row remain. Someone who left and is invited
// again therefore keeps the old date, and with it the old place in get_participants(), which sorts
// by date.
void put_participant(Tx& tx,
                     std::int64_t chat,
                     std::int64_t user,
                     const std::string& role,
                     const AdminRights& rights,
                     const std::string& rank,
                     std::optional<std::int64_t> inviter)
{
    auto q_use = qv::storage::sqlite::kept_statement(
        tx.db,
        "INSERT INTO participants(chat_id, user_id, role, admin_rights, rank, inviter_id, date) "
        "VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(chat_id, user_id) DO UPDATE SET role = excluded.role, "
        "admin_rights = excluded.admin_rights, rank = excluded.rank");
    auto& q = *q_use;
    q.bind(1, chat);
    q.bind(2, user);
    q.bind(3, role);
    q.bind(4, static_cast<std::int64_t>(rights_to_bits(rights)));
    q.bind(5, rank);
    // bind() with an index alone binds NULL, which is how a participant without an inviter is
    // stored.
    if (inviter)
        q.bind(6, *inviter);
    else
        q.bind(6);
    q.bind(7, tx.now);
    q.exec();
}

} // namespace

// Checks the caller's key and returns its state and account. An unknown key id, a key of another
// DC and a wrong digest give the same error. Keys that are revoked, duplicated or logged out fail
// here; the other states are passed on, so a caller that needs "active" or "password" must test
// for it, and account_id may be empty.
KeyRow key_row(Tx& tx, const Caller& caller)
{
    auto q = qv::storage::sqlite::kept_statement(
        tx.db, "SELECT dc_id, key, account_id, state FROM auth_keys WHERE key_id = ?");
    q->bind(1, caller.key_id);
    if (!q->executeStep() || q->getColumn(0).getInt() != caller.dc_id ||
        !qv::crypto::constant_time_equal(q->getColumn(1).getString(), caller.key_digest))
        tx.fail(401, "AUTH_KEY_UNREGISTERED");
    KeyRow row;
    row.state = q->getColumn(3).getString();
    if (!q->getColumn(2).isNull())
        row.account_id = q->getColumn(2).getInt64();
    if (row.state == "revoked")
        tx.fail(401, "SESSION_REVOKED");
    if (row.state == "duplicated")
        tx.fail(406, "AUTH_KEY_DUPLICATED");
    if (row.state == "logged_out")
        tx.fail(401, "AUTH_KEY_UNREGISTERED");
    return row;
}

// Ties the key to an account: state "password" while the second login step is pending, "active"
// once signed in. The UPDATE matches on key_id alone and checks nothing, so key_row() has to run
// first in the same transaction.
void bind_key(Tx& tx, const Caller& caller, std::int64_t account, const char* state)
{
    auto q_use = qv::storage::sqlite::kept_statement(
        tx.db, "UPDATE auth_keys SET account_id = ?, state = ?, last_used_at = ? WHERE key_id = ?");
    auto& q = *q_use;
    q.bind(1, account);
    q.bind(2, state);
    q.bind(3, tx.now);
    q.bind(4, caller.key_id);
    q.exec();
}

bool valid_username(const std::string& name)
{
    return valid_username_impl(name);
}

std::optional<std::string> normal_phone(const std::string& text)
{
    return normal_phone_impl(text);
}

std::uint32_t rights_to_bits(const AdminRights& r)
{
    // The index in this array is the bit number in the admin_rights column: change_info is bit 0,
    // manage_topics bit 11. post_messages and pin_messages together give 2 + 64 = 66. The order
    // must match rights_from_bits(), and moving an entry would change the meaning of rows already
    // stored, so a new right belongs at the end.
    const bool bits[] = {r.change_info,
                         r.post_messages,
                         r.edit_messages,
                         r.delete_messages,
                         r.ban_users,
                         r.invite_users,
                         r.pin_messages,
                         r.add_admins,
                         r.anonymous,
                         r.manage_call,
                         r.other,
                         r.manage_topics};
    std::uint32_t out = 0;
    for (std::size_t i = 0; i < std::size(bits); ++i)
        if (bits[i])
            out |= 1u << i;
    return out;
}

AdminRights rights_from_bits(std::uint32_t b)
{
    AdminRights r;
    // Pointers to the fields in the bit order of rights_to_bits(). Bits above the last field are
    // ignored.
    bool* fields[] = {&r.change_info,
                      &r.post_messages,
                      &r.edit_messages,
                      &r.delete_messages,
                      &r.ban_users,
                      &r.invite_users,
                      &r.pin_messages,
                      &r.add_admins,
                      &r.anonymous,
                      &r.manage_call,
                      &r.other,
                      &r.manage_topics};
    for (std::size_t i = 0; i < std::size(fields); ++i)
        *fields[i] = (b >> i) & 1u;
    return r;
}

std::string entities_json(const FormattedText& text)
{
    // Entity offsets and lengths are UTF-16 units, not bytes, so the text is measured the same way
    // before the ranges are compared.
    const auto units = static_cast<int>(utf16_length(text.text));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : text.entities) {
        // Entities outside the text are dropped without an error. The test subtracts instead of
        // adding, so a huge offset plus length can't overflow: in a text of 10 units, offset 8
        // with length 3 gives 8 > 7 and is left out.
        if (e.offset < 0 || e.length <= 0 || e.offset > units - e.length)
            continue;
        nlohmann::json item{{"type", name_of(e.type)}, {"offset", e.offset}, {"length", e.length}};
        if (e.type == EntityType::text_url)
            item["url"] = e.url;
        if (e.type == EntityType::pre && !e.language.empty())
            item["language"] = e.language;
        out.push_back(std::move(item));
    }
    return qv::json::write(out, qv::json::compact());
}

// Text that isn't a JSON array gives an empty list, and items that aren't objects or name an
// unknown type are skipped one by one. Ranges aren't checked against the text here;
// entities_json() did that when it wrote them.
std::vector<TextEntity> entities_of_json(const std::string& stored)
{
    std::vector<TextEntity> out;
    const auto parsed = qv::json::parse(stored);
    if (!parsed || !parsed->is_array())
        return out;
    for (const auto& item : *parsed) {
        if (!item.is_object())
            continue;
        const auto type = parse_entity_type(item.value("type", ""));
        if (!type)
            continue;
        TextEntity e;
        e.type = *type;
        e.offset = item.value("offset", 0);
        e.length = item.value("length", 0);
        e.url = item.value("url", "");
        e.language = item.value("language", "");
        out.push_back(std::move(e));
    }
    return out;
}

// Box names key the messages and boxes tables: channel 42 uses "c42", account 42 uses "u42". The
// letter keeps the two id ranges apart, and message_for() reads it back to tell a shared box from
// a private one. Basic groups use this form too.
std::string channel_box(std::int64_t channel)
{
    return "c" + std::to_string(channel);
}

std::string user_box(std::int64_t account)
{
    return "u" + std::to_string(account);
}

nlohmann::json device_json(const DeviceProfile& device)
{
    return nlohmann::json{{"device_model", device.device_model},
                          {"system_version", device.system_version},
                          {"app_version", device.app_version},
                          {"lang_code", device.lang_code},
                          {"system_lang_code", device.system_lang_code}};
}

// Makes a caller without a key. acting() takes as_account as it is and never reads auth_keys for
// it, and post() leaves out the flood limits. Methods that call key_row() directly, such as
// log_out(), don't look at as_account.
Caller Caller::as(std::int64_t account_id)
{
    Caller caller;
    caller.as_account = account_id;
    return caller;
}

// ---------------------------------------------------------------------------------------------------------
// Impl: state and helpers

Server::Impl::Impl(Server& server, Store& s, const ServerOptions& o)
    : owner(server)
    , store(s)
    , options(o)
    , random(o.seed ? o.seed : std::random_device{}())
    , writer([] {
        // Eight random bytes in hex; if the crypto source gives none, a number from
        // std::random_device takes their place, so the constructor doesn't fail over it.
        const auto bytes = qv::crypto::random_bytes(8);
        return bytes.ok() ? qv::crypto::to_hex(*bytes) : std::to_string(std::random_device{}());
    }())
{
    load_reference_epoch();
}

// Time comes from the clock in the options, so that clock governs code expiry, edit windows and
// message dates.
std::int64_t Server::Impl::now_unix() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(options.clock->system_now().time_since_epoch())
        .count();
}

std::int64_t Server::Impl::now_ms() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               options.clock->system_now().time_since_epoch())
        .count();
}

void Server::Impl::run(const char* method, const std::function<void(Tx&)>& body)
{
    std::lock_guard lock(mutex);
    // Under the mutex the store's statements are this call's alone: the frequent ones stay prepared.
    const qv::storage::sqlite::StatementScope statements(store.db(), store.kept());
    // An RpcError from the body is kept here, so that it can be thrown again unchanged once
    // transaction() has returned. Other failures show up only in done and reach the client as a
    // plain 500, with the detail in the log.
    std::exception_ptr rpc;
    std::optional<RpcError> after;
    std::vector<News> news;
    const auto now = now_unix();
    auto done = store.transaction([&](Db& db) {
        // Each run of the lambda starts with these cleared, so nothing from an aborted run could
        // leak into a later one.
        rpc = nullptr;
        after.reset();
        Tx tx{db, method, now, std::nullopt, {}};
        try {
            body(tx);
        } catch (const RpcError&) {
            rpc = std::current_exception();
            throw;
        }
        // Moved out only after the body has ended normally: a call that failed leaves news empty
        // and reports nothing to the watchers.
        after = std::move(tx.after_commit);
        news = std::move(tx.news);
    });
    if (rpc)
        std::rethrow_exception(rpc);
    if (!done.ok()) {
        qv::log::get("mtproto.sim")->error("{}: store failure: {}", method, done.error().message);
        throw RpcError(500, "RPC_CALL_FAIL", method);
    }
    // Still under the mutex: news reaches the watchers in the order of the commits.
    deliver(news);
    // Errors set with fail_after_commit() go out last, when the rows are already written. This
    // lets sign_in() record a wrong code and still answer with an error.
    if (after)
        throw *after;
}

// Finds deleted accounts too; a caller that needs a live one has to test the deleted flag, as
// acting() and input_user() do.
std::optional<AccountRow> Server::Impl::find_account(Db& db, std::int64_t id) const
{
    auto q = qv::storage::sqlite::kept_statement(db, account_select() + "WHERE id = ?");
    q->bind(1, id);
    if (!q->executeStep())
        return std::nullopt;
    return read_account(*q);
}

// The answer can still be a deleted account when no live one has the number, so callers test
// deleted. The sort puts deleted = 0 first and, among equals, the highest id.
std::optional<AccountRow> Server::Impl::find_account_by_phone(Db& db, const std::string& phone) const
{
    // A deleted account keeps its phone, and a new account may take it: the live one answers.
    auto q_use = qv::storage::sqlite::kept_statement(
        db, account_select() + "WHERE phone = ? ORDER BY deleted, id DESC LIMIT 1");
    auto& q = *q_use;
    q.bind(1, phone);
    if (!q.executeStep())
        return std::nullopt;
    return read_account(q);
}

// Unlike the lookups by id and phone, this one leaves out deleted accounts, which frees their
// names for others. SQLite's lower() folds ASCII letters by default, and valid_username() is meant
// to admit names of just such characters.
std::optional<AccountRow> Server::Impl::find_account_by_username(Db& db, const std::string& username) const
{
    auto q_use = qv::storage::sqlite::kept_statement(
        db, account_select() + "WHERE lower(username) = lower(?) AND deleted = 0");
    auto& q = *q_use;
    q.bind(1, username);
    if (!q.executeStep())
        return std::nullopt;
    return read_account(q);
}

// Returns deleted chats as well, so that old messages can still be rendered; callers that need a
// live chat test chat->deleted themselves.
std::optional<ChatRow> Server::Impl::find_chat(Db& db, std::int64_t id) const
{
    auto q = qv::storage::sqlite::kept_statement(
        db, "SELECT id, kind, title, username, creator_id, created_at, deleted FROM chats WHERE id = ?");
    q->bind(1, id);
    if (!q->executeStep())
        return std::nullopt;
    return read_chat(*q);
}

std::optional<ChatRow> Server::Impl::find_chat_by_username(Db& db, const std::string& username) const
{
    auto q_use = qv::storage::sqlite::kept_statement(
        db,
        "SELECT id, kind, title, username, creator_id, created_at, deleted FROM chats "
        "WHERE lower(username) = lower(?) AND deleted = 0");
    auto& q = *q_use;
    q.bind(1, username);
    if (!q.executeStep())
        return std::nullopt;
    return read_chat(q);
}

// Accounts and chats share one set of names, so a name is free only if neither table has a live
// row with it.
bool Server::Impl::username_taken(Db& db, const std::string& username) const
{
    return find_account_by_username(db, username) || find_chat_by_username(db, username);
}

// A row is returned whatever its role, including "left" and "banned". Having a result therefore
// doesn't mean membership: ParticipantRow::member() is the test for that.
std::optional<ParticipantRow>
Server::Impl::find_participant(Db& db, std::int64_t chat, std::int64_t user) const
{
    auto q_use = qv::storage::sqlite::kept_statement(
        db,
        "SELECT role, admin_rights, banned_rights, rank, date FROM participants "
        "WHERE chat_id = ? AND user_id = ?");
    auto& q = *q_use;
    q.bind(1, chat);
    q.bind(2, user);
    if (!q.executeStep())
        return std::nullopt;
    ParticipantRow row;
    row.role = q.getColumn(0).getString();
    row.rights = rights_from_bits(static_cast<std::uint32_t>(q.getColumn(1).getInt64()));
    row.banned = q.getColumn(2).getInt64();
    row.rank = q.getColumn(3).getString();
    row.date = q.getColumn(4).getInt64();
    return row;
}

// For callers that need a current member: a missing row and a row that no longer counts as
// membership fail alike, so the returned row needs no further test. It serves basic groups as
// well, with the same error name.
ParticipantRow Server::Impl::member_of(Tx& tx, std::int64_t chat, std::int64_t user) const
{
    auto part = find_participant(tx.db, chat, user);
    if (!part || !part->member())
        tx.fail(400, "CHANNEL_PRIVATE");
    return std::move(*part);
}

// Finds the account on whose behalf a call runs. as_account wins and skips the key. Otherwise the
// key must be "active" and bound: a key that still waits for its password already has an account
// but is turned away here. The account row is loaded afresh on each call, so a deletion takes
// effect at the next one.
AccountRow Server::Impl::acting(Tx& tx, const Caller& caller) const
{
    std::optional<std::int64_t> account = caller.as_account;
    if (!account) {
        const auto key = key_row(tx, caller);
        if (key.state != "active" || !key.account_id)
            tx.fail(401, "AUTH_KEY_UNREGISTERED");
        account = key.account_id;
    }
    auto row = find_account(tx.db, *account);
    if (!row)
        tx.fail(401, "AUTH_KEY_UNREGISTERED");
    if (row->deleted)
        tx.fail(401, "USER_DEACTIVATED");
    return *row;
}

// Nothing is stored for access hashes: each is the first eight bytes of an HMAC, keyed with the
// store's secret, over a text such as "7:user:9". It is computed again whenever a peer is checked.
// Since the viewer is part of the text, a hash given to one account doesn't work for another, and
// a change to the text would invalidate all hashes that clients hold.
std::int64_t Server::Impl::access_hash(std::int64_t viewer, std::string_view kind, std::int64_t id) const
{
    const auto mac = qv::crypto::hmac_sha256(
        store.secret(), std::to_string(viewer) + ":" + std::string(kind) + ":" + std::to_string(id));
    return to_int64(mac);
}

Bytes Server::Impl::file_reference(std::int64_t viewer, std::int64_t media_id, std::int64_t issued) const
{
    // The epoch makes expire_file_references() end every reference at once without keeping a list.
    const auto mac =
        qv::crypto::hmac_sha256(store.secret(),
                                "ref:" + std::to_string(viewer) + ":" + std::to_string(media_id) + ":" +
                                    std::to_string(issued) + ":" + std::to_string(reference_epoch.load()));
    // The reference is 21 bytes long: a leading 1, the issue time in four bytes with the highest
    // first, then the first 16 bytes of the HMAC. The time stands outside the HMAC so that it can
    // be read back when the reference is checked.
    Bytes ref;
    ref.push_back(1);
    for (int shift = 24; shift >= 0; shift -= 8)
        ref.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(issued) >> shift) & 0xFF));
    ref.insert(ref.end(), mac.begin(), mac.begin() + 16);
    return ref;
}

namespace {

// A contact row has one direction: owner lists user. user_for() therefore asks twice, with the ids
// swapped, to find out whether the contact is mutual.
bool has_contact(Db& db, std::int64_t owner, std::int64_t user)
{
    auto q_use =
        qv::storage::sqlite::kept_statement(db, "SELECT 1 FROM contacts WHERE owner = ? AND user_id = ?");
    auto& q = *q_use;
    q.bind(1, owner);
    q.bind(2, user);
    return q.executeStep();
}

} // namespace

// Renders one account as the viewer sees it. The access hash, the contact flags and the phone
// depend on the viewer, so a User made for one account mustn't be handed to another.
User Server::Impl::user_for(Db& db, const AccountRow& viewer, const AccountRow& user) const
{
    User out;
    out.id = user.id;
    out.access_hash = access_hash(viewer.id, "user", user.id);
    out.is_bot = user.is_bot();
    out.is_self = viewer.id == user.id;
    out.deleted = user.deleted;
    out.premium = user.premium;
    if (user.premium_since)
        out.premium_since = from_unix(*user.premium_since);
    out.has_photo = !user.photo_blob.empty();
    out.first_name = user.first_name;
    out.last_name = user.last_name;
    out.username = user.username;
    if (!out.is_self && viewer.id != user.id) {
        // contact means that the viewer lists the user, and it decides below whether the phone is
        // filled in. The reverse lookup runs only if this one succeeded.
        out.contact = has_contact(db, viewer.id, user.id);
        out.mutual_contact = out.contact && has_contact(db, user.id, viewer.id);
    }
    // As with Telegram's default privacy, a phone number shows to its owner and to the owner's contacts.
    if (out.is_self || out.contact)
        out.phone = user.phone.starts_with('+') ? user.phone.substr(1) : user.phone;
    return out;
}

// Doesn't require membership: a viewer without a participant row simply gets left = true. That is
// how resolve_username() can show a channel to someone who hasn't joined it.
Channel Server::Impl::channel_for(Db& db, const AccountRow& viewer, const ChatRow& chat) const
{
    Channel out;
    out.id = chat.id;
    out.access_hash = access_hash(viewer.id, "channel", chat.id);
    out.title = chat.title;
    out.username = chat.username;
    out.broadcast = chat.broadcast();
    out.megagroup = chat.kind == "megagroup";
    const auto part = find_participant(db, chat.id, viewer.id);
    out.creator = part && part->role == "creator";
    out.left = !part || !part->member();
    // The creator's rights aren't read from the row; the role alone grants all of them. For an
    // admin the stored bits count.
    if (out.creator)
        out.admin_rights = AdminRights::all();
    else if (part && part->role == "admin")
        out.admin_rights = part->rights;
    // The role alone marks the ban, with a fixed set of restrictions and no end date.
    if (part && part->role == "banned")
        out.banned_rights = BannedRights{true, true, true, std::nullopt};
    return out;
}

// Chats for which is_channel() holds go to channel_for(). The rest of the function builds a basic
// group, which gets a member count but no access hash.
Entity Server::Impl::chat_entity_for(Db& db, const AccountRow& viewer, const ChatRow& chat) const
{
    if (chat.is_channel())
        return channel_for(db, viewer, chat);
    Chat out;
    out.id = chat.id;
    out.title = chat.title;
    const auto part = find_participant(db, chat.id, viewer.id);
    out.creator = part && part->role == "creator";
    out.left = !part || !part->member();
    out.deactivated = chat.deleted;
    if (part && part->role == "admin")
        out.admin_rights = part->rights;
    auto count_use =
        qv::storage::sqlite::kept_statement(db,
                                            "SELECT count(*) FROM participants WHERE chat_id = ? AND role IN "
                                            "('creator', 'admin', 'member')");
    auto& count = *count_use;
    count.bind(1, chat.id);
    // count(*) gives a row even for an empty chat, so the result of the step needs no test. People
    // who left or were banned keep their rows but aren't in the three counted roles.
    count.executeStep();
    out.participants_count = count.getColumn(0).getInt();
    return out;
}

// The statement must stand on a row selected with kMessageColumns, because the columns are read by
// index: 0 box, 1 id, 2 peer, 3 sender, 4 out, 5 date, 6 edit date, 7 text, 8 media, 9 reply, 10
// keyboard, 11 service data, 12 forward header, 13 entities. A change to that list has to be
// repeated here and in get_messages(), which reads the peer from column 2.
Message Server::Impl::message_for(Db& db, const AccountRow& viewer, SQLite::Statement& row) const
{
    Message m;
    const auto box = row.getColumn(0).getString();
    m.id = row.getColumn(1).getInt();
    const auto peer = row.getColumn(2).getInt64();
    const auto from = row.getColumn(3).getInt64();
    m.date = from_unix(row.getColumn(5).getInt64());
    if (!row.getColumn(6).isNull())
        m.edit_date = from_unix(row.getColumn(6).getInt64());
    m.text.text = row.getColumn(7).getString();
    if (row.getColumnCount() > 13 && !row.getColumn(13).isNull())
        m.text.entities = entities_of_json(row.getColumn(13).getString());
    if (!row.getColumn(9).isNull())
        m.reply_to = row.getColumn(9).getInt();
    if (!row.getColumn(10).isNull())
        m.buttons = markup_of_stored(row.getColumn(10).getString());
    // A shared box holds one row for all members, so whether the message is outgoing is worked out
    // from its author for each viewer. A private box belongs to one account, and its row already
    // stores peer and direction as that account sees them.
    if (box.starts_with('c')) {
        const auto channel = std::stoll(box.substr(1));
        const auto chat = find_chat(db, channel);
        // A basic group shares the channels' numbering but is named by its own marked id.
        m.chat = chat && !chat->is_channel() ? marked_chat(channel) : marked_channel(channel);
        // A post in a broadcast channel appears under the channel's own id. The author's id isn't
        // given away, though m.out still tells the author that the post is theirs.
        m.sender = chat && chat->broadcast() ? m.chat : from;
        m.out = from == viewer.id;
    } else {
        m.chat = peer;
        m.sender = from;
        m.out = row.getColumn(4).getInt() != 0;
    }
    if (!row.getColumn(8).isNull())
        if (const auto media = media_row(db, row.getColumn(8).getInt64(), false))
            m.media = media_for(viewer, *media);
    m.forwarded = !row.getColumn(12).isNull();
    {
        // Invoices sit in a table of their own under the same box and id. The columns are read in
        // the order 0, 1, 2, 4, 3 because Invoice takes the payload before the amount.
        auto invoice = qv::storage::sqlite::kept_statement(
            db,
            "SELECT title, description, currency, amount, payload FROM invoices WHERE box = ? AND id = ?");
        invoice->bind(1, box);
        invoice->bind(2, m.id);
        if (invoice->executeStep())
            m.invoice = Invoice{invoice->getColumn(0).getString(),
                                invoice->getColumn(1).getString(),
                                invoice->getColumn(2).getString(),
                                invoice->getColumn(4).getString(),
                                invoice->getColumn(3).getInt64()};
    }
    // A value in column 11 is what makes a message a service message. is_service is set before the
    // JSON is looked at, so a text that can't be parsed still gives a service message, with empty
    // action and title.
    if (!row.getColumn(11).isNull()) {
        const auto service = qv::json::parse(row.getColumn(11).getString());
        m.is_service = true;
        if (service && service->is_object()) {
            m.service_action = service->value("action", "");
            m.service_title = service->value("title", "");
            // A payment names what it paid, as the invoice did.
            if (service->contains("total_amount"))
                m.invoice = Invoice{"",
                                    "",
                                    service->value("currency", ""),
                                    service->value("payload", ""),
                                    service->value("total_amount", std::int64_t{0})};
        }
    }
    return m;
}

// Turns the peer a client sent into an account. The viewer's own id needs no access hash. An
// unknown id and a wrong hash fail alike, under the name the calling method uses for it, so the
// answer doesn't reveal which ids exist; that an account is deleted is told only to a caller with
// the right hash.
AccountRow Server::Impl::input_user(Tx& tx,
                                    const AccountRow& viewer,
                                    const InputPeer& peer,
                                    const char* invalid_name) const
{
    if (peer.kind != PeerKind::user)
        tx.fail(400, invalid_name);
    if (peer.id == viewer.id)
        return viewer;
    auto user = find_account(tx.db, peer.id);
    if (!user || peer.access_hash != access_hash(viewer.id, "user", peer.id))
        tx.fail(400, invalid_name);
    if (user->deleted)
        tx.fail(400, "INPUT_USER_DEACTIVATED");
    return *user;
}

// A matching access hash is enough here and says nothing about membership. Methods that need a
// member call member_of() afterwards, as post() and get_history() do.
ChatRow Server::Impl::input_channel(Tx& tx, const AccountRow& viewer, const InputPeer& peer) const
{
    if (peer.kind != PeerKind::channel)
        tx.fail(400, "CHANNEL_INVALID");
    auto chat = find_chat(tx.db, peer.id);
    if (!chat || !chat->is_channel() || chat->deleted)
        tx.fail(400, "CHANNEL_INVALID");
    if (peer.access_hash == access_hash(viewer.id, "channel", peer.id))
        return *chat;
    if (peer.access_hash == 0 && viewer.is_bot()) {
        // Telegram lets a bot address a channel it belongs to by id alone.
        member_of(tx, chat->id, viewer.id);
        return *chat;
    }
    tx.fail(400, "CHANNEL_INVALID");
}

// Takes the next id of a box and raises its pts in the same write. A new box gives id 1 and stores
// next_id 2, pts 1; the next call gives id 2 and stores next_id 3, pts 2. As far as this function
// is concerned, id and pts stay equal, which post() uses for its news. Reading and writing are two
// statements, so two callers would get the same id without the mutex and transaction of run().
std::int64_t Server::Impl::next_message_id(Db& db, const std::string& box) const
{
    auto get_use = qv::storage::sqlite::kept_statement(db, "SELECT next_id FROM boxes WHERE box = ?");
    auto& get = *get_use;
    get.bind(1, box);
    std::int64_t id = 1;
    if (get.executeStep())
        id = get.getColumn(0).getInt64();
    auto put_use = qv::storage::sqlite::kept_statement(
        db,
        "INSERT INTO boxes(box, next_id, pts) VALUES(?, ?, 1) "
        "ON CONFLICT(box) DO UPDATE SET next_id = excluded.next_id, pts = pts + 1");
    auto& put = *put_use;
    put.bind(1, box);
    put.bind(2, id + 1);
    put.exec();
    return id;
}

// Writes one row into one box and checks nothing: text, size and rights must have been tested
// before. A private message needs a second call for the other side's box, as in post().
MessageId Server::Impl::insert_message(Tx& tx,
                                       const std::string& box,
                                       PeerId peer,
                                       std::int64_t from,
                                       bool out,
                                       const FormattedText& text,
                                       std::optional<std::int64_t> media_id) const
{
    const auto id = next_message_id(tx.db, box);
    auto q_use = qv::storage::sqlite::kept_statement(
        tx.db,
        "INSERT INTO messages(box, id, peer, from_id, out, date, text, media_id, entities) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto& q = *q_use;
    q.bind(1, box);
    q.bind(2, id);
    q.bind(3, peer);
    q.bind(4, from);
    q.bind(5, out ? 1 : 0);
    q.bind(6, tx.now);
    q.bind(7, text.text);
    if (media_id)
        q.bind(8, *media_id);
    else
        q.bind(8);
    q.bind(9, entities_json(text));
    q.exec();
    return static_cast<MessageId>(id);
}

// Writes an ordinary empty message and then fills its service column. That column alone marks it:
// message_for() shows it as a service message, edit_message() and delete_messages() refuse it, and
// forward_messages() makes no copy of it.
MessageId Server::Impl::insert_service_message(Tx& tx,
                                               const std::string& box,
                                               PeerId peer,
                                               std::int64_t from,
                                               const std::string& action,
                                               const std::string& title) const
{
    const auto id = insert_message(tx, box, peer, from, false, FormattedText{}, std::nullopt);
    auto q_use = qv::storage::sqlite::kept_statement(
        tx.db, "UPDATE messages SET service = ? WHERE box = ? AND id = ?");
    auto& q = *q_use;
    q.bind(1, qv::json::write(nlohmann::json{{"action", action}, {"title", title}}, qv::json::compact()));
    q.bind(2, box);
    q.bind(3, static_cast<std::int64_t>(id));
    q.exec();
    return id;
}

// The premium limit counts only for people: a bot gets the ordinary one even if its account row
// says premium.
void Server::Impl::check_upload_size(Tx& tx, const AccountRow& from, std::int64_t size) const
{
    // The part count of an empty file is 0, and a file above the limit needs more parts than allowed.
    if (size <= 0 || size > owner.upload_size_limit(from.premium && !from.is_bot()))
        tx.fail(400, "FILE_PARTS_INVALID");
}

// A sliding window for each key: the queue holds the times of accepted calls in milliseconds,
// oldest first. A refused call isn't recorded, so trying again doesn't lengthen the wait. A limit
// of 0 or less turns the window off. The queues are plain members and not part of the transaction,
// so a call that passes here and fails later still counts.
void Server::Impl::check_flood(Tx& tx, const std::string& key, const FloodWindow& window, const char* name)
{
    if (!options.flood.enabled || window.limit <= 0)
        return;
    const auto now = now_ms();
    const auto period_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window.period).count();
    auto& calls = flood_windows[key];
    while (!calls.empty() && calls.front() <= now - period_ms)
        calls.pop_front();
    if (static_cast<int>(calls.size()) >= window.limit) {
        // The wait lasts until the oldest call leaves the window, rounded up to whole seconds.
        // With a limit of 2 in 60 s, calls at 0 s and 10 s and a third at 20.5 s, 39500 ms are
        // left, and (39500 + 999) / 1000 gives 40.
        const auto wait_ms = calls.front() + period_ms - now;
        const auto seconds = std::max<std::int64_t>(1, (wait_ms + 999) / 1000);
        // Only FLOOD_WAIT carries the seconds and the code 420; other names are sent as they are
        // with code 400.
        if (std::string_view(name) == "FLOOD_WAIT")
            tx.fail(420, "FLOOD_WAIT_" + std::to_string(seconds));
        tx.fail(400, name);
    }
    calls.push_back(now);
}

void Server::Impl::check_text(Tx& tx, const AccountRow& from, const FormattedText& text, bool caption) const
{
    // A text is UTF-8 (Telegram answers MESSAGE_EMPTY for "empty or invalid UTF-8").
    if (!qv::text::is_valid_utf8(text.text))
        tx.fail(400, "MESSAGE_EMPTY");
    // Limits count UTF-16 units, so a character above U+FFFF, as most emoji are, uses two.
    const auto units = static_cast<int>(utf16_length(text.text));
    // A caption may be empty, because the media itself is the content; a plain text may not.
    // Premium raises the limit for captions only, and not for bots.
    if (caption) {
        const int limit = from.premium && !from.is_bot() ? kMaxCaptionPremium : kMaxCaption;
        if (units > limit)
            tx.fail(400, "MEDIA_CAPTION_TOO_LONG");
    } else if (is_blank(text.text)) {
        tx.fail(400, "MESSAGE_EMPTY");
    } else if (units > kMaxText) {
        tx.fail(400, "MESSAGE_TOO_LONG");
    }
}

// Lists the live rows that make up one message. The second SELECT finds both sides of a private
// message through their common origin. The first is needed for messages without an origin, such as
// channel posts or notes to oneself, because a comparison with NULL matches nothing. UNION removes
// the row that both parts would return.
std::vector<std::pair<std::string, MessageId>>
Server::Impl::copies(Db& db, const std::string& box, MessageId id) const
{
    std::vector<std::pair<std::string, MessageId>> out;
    auto q = qv::storage::sqlite::kept_statement(
        db,
        "SELECT box, id FROM messages WHERE box = ? AND id = ? AND deleted = 0 UNION "
        "SELECT box, id FROM messages WHERE origin = (SELECT origin FROM messages WHERE "
        "box = ? AND id = ?) AND deleted = 0");
    q->bind(1, box);
    q->bind(2, id);
    q->bind(3, box);
    q->bind(4, id);
    while (q->executeStep())
        out.emplace_back(q->getColumn(0).getString(), q->getColumn(1).getInt());
    return out;
}

// Decides whether one account may write to another in private. A bot may write only to a person
// who wrote first and hasn't blocked it. For a person only their own block list is asked; being
// blocked by the other side raises no error here. Writing to oneself is allowed before any of
// this.
void Server::Impl::check_private_write(Tx& tx, const AccountRow& from, const AccountRow& target) const
{
    if (target.id == from.id)
        return;
    const auto blocked = [&](std::int64_t who, std::int64_t user) {
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db, "SELECT 1 FROM blocks WHERE owner = ? AND user_id = ?");
        auto& q = *q_use;
        q.bind(1, who);
        q.bind(2, user);
        return q.executeStep();
    };
    if (from.is_bot()) {
        if (target.is_bot())
            tx.fail(400, "PEER_ID_INVALID");
        // An incoming row from this user in the bot's own box stands for having started the bot.
        // The query doesn't look at the deleted flag, so emptying the chat doesn't take the
        // permission back.
        auto started_use = qv::storage::sqlite::kept_statement(
            tx.db, "SELECT 1 FROM messages WHERE box = ? AND peer = ? AND out = 0 LIMIT 1");
        auto& started = *started_use;
        started.bind(1, user_box(from.id));
        started.bind(2, target.id);
        if (!started.executeStep())
            tx.fail(400, "PEER_ID_INVALID"); // the user never started the bot
        if (blocked(target.id, from.id))
            tx.fail(400, "USER_IS_BLOCKED");
    } else if (blocked(from.id, target.id)) {
        tx.fail(400, "YOU_BLOCKED_USER");
    }
}

// The common path of texts, documents and forwards. It checks the text, resolves the peer and the
// right to write, applies the flood windows, inserts the row or the pair of rows, and reads the
// caller's row back. It must run inside run(), since several statements have to succeed together.
Message Server::Impl::post(Tx& tx,
                           const Caller& caller,
                           const AccountRow& from,
                           const InputPeer& peer,
                           const FormattedText& text,
                           std::optional<std::int64_t> media_id)
{
    check_text(tx, from, text, media_id.has_value());
    const bool limited = !caller.as_account; // the user's other apps are not throttled
    std::string box;
    MessageId id = 0;
    if (peer.kind == PeerKind::channel) {
        const auto chat = input_channel(tx, from, peer);
        const auto part = member_of(tx, chat.id, from.id);
        const bool may_post = part.role == "creator" || (part.role == "admin" && part.rights.post_messages);
        if (chat.broadcast() && !may_post)
            tx.fail(403, "CHAT_WRITE_FORBIDDEN");
        // The windows come after the rights, so a post that isn't allowed uses up no quota. A bot
        // has to pass two: one over all its chats, then one for this chat. People have a single
        // window for each chat.
        if (limited && from.is_bot()) {
            check_flood(tx, "bot:" + std::to_string(from.id), options.flood.bot_messages);
            check_flood(tx,
                        "botchat:" + std::to_string(from.id) + ":" + std::to_string(chat.id),
                        options.flood.bot_chat);
        } else if (limited) {
            check_flood(tx,
                        "user:" + std::to_string(from.id) + ":" + std::to_string(chat.id),
                        options.flood.user_chat_writes);
        }
        box = channel_box(chat.id);
        id = insert_message(tx, box, marked_channel(chat.id), from.id, false, text, media_id);
        // A channel's message id is the pts it raised the channel's feed to.
        add_news(tx, "channel_message", from.id, {{"channel", chat.id}, {"pts", id}});
    } else if (peer.kind == PeerKind::user) {
        const auto target = input_user(tx, from, peer, "PEER_ID_INVALID");
        check_private_write(tx, from, target);
        if (limited && from.is_bot()) {
            check_flood(tx, "bot:" + std::to_string(from.id), options.flood.bot_messages);
            check_flood(tx,
                        "botpriv:" + std::to_string(from.id) + ":" + std::to_string(target.id),
                        options.flood.bot_private);
        } else if (limited) {
            check_flood(tx,
                        "user:" + std::to_string(from.id) + ":" + std::to_string(target.id),
                        options.flood.user_chat_writes);
        }
        box = user_box(from.id);
        id = insert_message(tx, box, target.id, from.id, true, text, media_id);
        // A message to oneself stays a single row. Otherwise the other side gets a row in its own
        // box, with out = false and the sender as its peer.
        if (target.id != from.id) {
            const auto copy =
                insert_message(tx, user_box(target.id), from.id, from.id, false, text, media_id);
            // Each side numbers the message in its own box; the sender's box and id link the copies.
            auto link_use = qv::storage::sqlite::kept_statement(
                tx.db, "UPDATE messages SET origin = ? WHERE (box = ? AND id = ?) OR (box = ? AND id = ?)");
            auto& link = *link_use;
            link.bind(1, box + ":" + std::to_string(id));
            link.bind(2, box);
            link.bind(3, id);
            link.bind(4, user_box(target.id));
            link.bind(5, copy);
            link.exec();
            add_news(tx, "message", target.id, {{"pts", copy}});
        }
    } else if (peer.kind == PeerKind::chat) {
        const auto chat = find_chat(tx.db, peer.id);
        // A basic group is addressed by id alone, without an access hash, so the membership test
        // below is what protects it.
        if (!chat || chat->is_channel() || chat->deleted)
            tx.fail(400, "PEER_ID_INVALID");
        (void)member_of(tx, chat->id, from.id); // every member of a basic group may write
        if (limited)
            check_flood(tx,
                        "user:" + std::to_string(from.id) + ":" + std::to_string(chat->id),
                        options.flood.user_chat_writes);
        // A basic group has one shared box, as a channel does; only the marked peer id stored in
        // the row differs.
        box = channel_box(chat->id);
        id = insert_message(tx, box, marked_chat(chat->id), from.id, false, text, media_id);
    } else {
        tx.fail(400, "PEER_ID_INVALID");
    }
    // The row is read back and rendered by message_for(), so the result has the same form as a
    // later fetch. A keyboard isn't in it yet: attach_markup() adds that afterwards.
    auto row_use = qv::storage::sqlite::kept_statement(
        tx.db, std::string("SELECT ") + kMessageColumns + " FROM messages WHERE box = ? AND id = ?");
    auto& row = *row_use;
    row.bind(1, box);
    row.bind(2, id);
    row.executeStep();
    return message_for(tx.db, from, row);
}

// ---------------------------------------------------------------------------------------------------------
// Server

Server::Server(std::shared_ptr<Store> store, ServerOptions options)
    : m_store(std::move(store))
    , m_options(options)
    , m_faults(std::make_unique<Faults>(options.seed))
    , m_impl(std::make_unique<Impl>(*this, *m_store, m_options))
    , m_admin(std::make_unique<Admin>(*this))
    , m_stored_faults(std::make_unique<StoredFaultWatch>())
    , m_watches(std::make_shared<UpdateWatches>())
{
    // The lambda captures this. m_faults belongs to the same Server, so the pointer stays valid
    // for as long as the fallback can be called by it.
    m_faults->set_fallback([this](const CallContext& call) { return take_stored_fault(call); });
    // Comes last, so that whatever it sets going finds all members built. The destructor mirrors
    // this by stopping it before the members go.
    init_outbox_poll();
}

Server::~Server()
{
    stop_outbox_poll(); // its thread uses the members below
}

std::unique_ptr<BotApiFace> Server::serve_bot_api(boost::asio::any_io_executor executor,
                                                  boost::asio::ip::tcp::endpoint endpoint)
{
    // shared_from_this() needs a Server that is already held by a shared_ptr; otherwise it throws
    // std::bad_weak_ptr. A face that can't start is reported by an exception, so the one returned
    // has been started.
    auto face = std::make_unique<BotApiFace>(std::move(executor), shared_from_this(), std::move(endpoint));
    if (auto started = face->start(); !started.ok())
        throw std::runtime_error(started.error().message);
    return face;
}

Admin& Server::admin()
{
    return *m_admin;
}

std::shared_ptr<ClientFactory> Server::factory()
{
    return std::make_shared<SimClientFactory>(shared_from_this());
}

// The store keeps this SHA-256 digest in hex and not the key itself. key_row() compares it with
// the digest the caller presents.
std::string Server::key_digest_of(const AuthKey& key)
{
    return qv::crypto::to_hex(
        qv::crypto::sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
}

// The first 16 hex digits, or eight bytes, of the digest. It only finds the row; the full digest
// is what proves the key.
std::string Server::key_id_of(const AuthKey& key)
{
    return key_digest_of(key).substr(0, 16);
}

// Creates a key that belongs to nobody: account_id stays NULL until bind_key() fills it. So the
// state 'active' alone doesn't mean signed in, and acting() asks for the account as well.
KeyGrant Server::create_auth_key(int dc_id, const DeviceProfile& device)
{
    KeyGrant grant;
    // A number outside 1 to 5 is moved to the nearest end, so 9 becomes 5. The caller has to go on
    // with grant.dc_id, because key_row() refuses a key that is used on another DC.
    grant.dc_id = std::clamp(dc_id, 1, 5);
    auto bytes = qv::crypto::random_bytes(kAuthKeySize);
    if (!bytes.ok())
        throw RpcError(500, "RPC_CALL_FAIL", "auth.createKey");
    std::copy(bytes->begin(), bytes->end(), grant.key.begin());
    const nlohmann::json profile = device_json(device);
    m_impl->run("auth.createKey", [&](Tx& tx) {
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "INSERT INTO auth_keys(key_id, dc_id, key, state, device, created_at, last_used_at) "
            "VALUES(?, ?, ?, 'active', ?, ?, ?)");
        auto& q = *q_use;
        q.bind(1, key_id_of(grant.key));
        q.bind(2, grant.dc_id);
        q.bind(3, key_digest_of(grant.key));
        q.bind(
            4,
            qv::json::write(profile, qv::json::compact())); // the client's texts, never trusted to be UTF-8
        q.bind(5, tx.now);
        q.bind(6, tx.now);
        q.exec();
    });
    return grant;
}

// Collects what is known about a caller so that faults can be matched to the call. It checks
// neither the digest nor the state of the key, so the result is no proof of identity. An unknown
// or unbound key leaves the account fields at their defaults.
CallContext Server::context(const Caller& caller, std::string method, std::optional<PeerId> peer)
{
    CallContext ctx;
    ctx.method = std::move(method);
    ctx.peer = peer;
    std::lock_guard lock(m_impl->mutex);
    const qv::storage::sqlite::StatementScope statements(m_store->db(), m_store->kept());
    try {
        std::optional<std::int64_t> account = caller.as_account;
        if (!account) {
            auto q = qv::storage::sqlite::kept_statement(m_store->db(),
                                                         "SELECT account_id FROM auth_keys WHERE key_id = ?");
            q->bind(1, caller.key_id);
            if (q->executeStep() && !q->getColumn(0).isNull())
                account = q->getColumn(0).getInt64();
        }
        if (account) {
            if (const auto row = m_impl->find_account(m_store->db(), *account)) {
                ctx.account_id = row->id;
                ctx.phone = row->phone;
                ctx.username = row->username;
                ctx.is_bot = row->is_bot();
            }
        }
    } catch (const std::exception&) {
        // an unreadable store only weakens fault matching; the call itself reports the failure
    }
    return ctx;
}

// Within one DC the options keep the order in which their rows were inserted, which matters
// because endpoint() takes the first that fits.
std::vector<DcOption> Server::dc_options()
{
    std::lock_guard lock(m_impl->mutex);
    std::vector<DcOption> out;
    auto q_use = qv::storage::sqlite::kept_statement(
        m_store->db(),
        "SELECT dc_id, ip, port, ipv6, media_only, cdn, tcpo_only FROM dc_options ORDER BY dc_id, rowid");
    auto& q = *q_use;
    while (q.executeStep())
        out.push_back(DcOption{q.getColumn(0).getInt(),
                               q.getColumn(1).getString(),
                               q.getColumn(2).getInt(),
                               q.getColumn(3).getInt() != 0,
                               q.getColumn(4).getInt() != 0,
                               q.getColumn(5).getInt() != 0,
                               q.getColumn(6).getInt() != 0});
    return out;
}

// Prefers the first ordinary entry, neither media-only nor CDN. When the DC has none, the result
// is a fixed default entry with all flags off, not an error, so callers can't tell from success
// that the DC is configured.
DcOption Server::endpoint(int dc_id)
{
    for (const auto& option : dc_options())
        if (option.id == dc_id && !option.media_only && !option.cdn)
            return option;
    return DcOption{dc_id, "192.0.2.1", 443, false, false, false, false};
}

// Tells whether the key is signed in to a live account. A new key, or one still waiting for a
// password, gives false, but a revoked, duplicated or logged-out key makes key_row() fail, so
// callers must expect an error as well as false.
bool Server::get_state(const Caller& caller)
{
    return m_impl->run_value<bool>("updates.getState", [&](Tx& tx) {
        const auto key = key_row(tx, caller);
        if (key.state != "active" || !key.account_id)
            return false;
        const auto account = m_impl->find_account(tx.db, *key.account_id);
        return account && !account->deleted;
    });
}

SentCode Server::send_code(const Caller& caller, const std::string& phone_text, bool force_sms)
{
    return m_impl->run_value<SentCode>("auth.sendCode", [&](Tx& tx) {
        (void)key_row(tx, caller);
        check_app(tx, caller);
        const auto phone = normal_phone_impl(phone_text);
        if (!phone)
            tx.fail(400, "PHONE_NUMBER_INVALID");
        const auto account = m_impl->find_account_by_phone(tx.db, *phone);
        // Unknown, deleted and bot accounts get the same answer as a malformed number. The home DC
        // is compared after that, and PHONE_MIGRATE_ with its number tells the client which DC to
        // turn to.
        if (!account || account->deleted || account->is_bot())
            tx.fail(400, "PHONE_NUMBER_INVALID");
        if (account->home_dc != caller.dc_id)
            tx.fail(303, "PHONE_MIGRATE_" + std::to_string(account->home_dc));
        // The window is keyed by the phone, so clients with different keys that ask for the same
        // number share it. It comes after the checks above: only a request that will really issue
        // a code is counted.
        m_impl->check_flood(tx, "code:" + *phone, m_impl->options.flood.send_code, "PHONE_NUMBER_FLOOD");

        // Keeps at most one active code for each phone. sign_in() answers PHONE_CODE_EXPIRED for a
        // replaced one, even if its time isn't up.
        auto replace_use = qv::storage::sqlite::kept_statement(
            tx.db, "UPDATE login_codes SET state = 'replaced' WHERE phone = ? AND state = 'active'");
        auto& replace = *replace_use;
        replace.bind(1, *phone);
        replace.exec();

        SentCode sent;
        sent.type = force_sms ? SentCodeType::sms
                              : parse_sent_code_type(account->code_type).value_or(SentCodeType::app);
        const auto next = parse_sent_code_type(account->code_next_type);
        // The next type is offered only if it differs from the one just used: with force_sms and a
        // stored next type of SMS, the client gets none.
        if (next && *next != sent.type)
            sent.next_type = next;
        sent.timeout = kCodeResendSeconds;
        std::uniform_int_distribution<int> digit(0, 9);
        std::string code;
        // The code is built as text, so leading zeros stay and "00417" is possible. The digits
        // come from the Impl's generator, which takes a nonzero seed from the options; with such a
        // seed and the same calls, the same codes come again.
        for (int i = 0; i < 5; ++i)
            code += static_cast<char>('0' + digit(m_impl->random));
        auto hash = qv::crypto::random_bytes(8);
        if (!hash.ok())
            tx.fail(500, "RPC_CALL_FAIL");
        sent.phone_code_hash = qv::crypto::to_hex(*hash);

        auto insert_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "INSERT INTO login_codes(phone_code_hash, phone, code, type, issued_at, "
            "expires_at, state) VALUES(?, ?, ?, ?, ?, ?, 'active')");
        auto& insert = *insert_use;
        insert.bind(1, sent.phone_code_hash);
        insert.bind(2, *phone);
        insert.bind(3, code);
        insert.bind(4, std::string(short_name(sent.type)));
        insert.bind(5, tx.now);
        insert.bind(6, tx.now + m_impl->options.code_ttl.count());
        insert.exec();
        // The code is delivered as a private message from kServiceUserId in the account's own box,
        // whatever type was reported to the client. An app that is already signed in can read it
        // there. Only this one row is written; the service user has no copy.
        m_impl->insert_message(
            tx,
            user_box(account->id),
            kServiceUserId,
            kServiceUserId,
            false,
            FormattedText{"Login code: " + code +
                              ". Do not give this code to anyone, even if they say they are from Telegram!",
                          {}},
            std::nullopt);
        return sent;
    });
}

User Server::sign_in(const Caller& caller,
                     const std::string& phone_text,
                     const std::string& code,
                     const std::string& phone_code_hash)
{
    return m_impl->run_value<User>("auth.signIn", [&](Tx& tx) {
        (void)key_row(tx, caller);
        const auto phone = normal_phone_impl(phone_text);
        if (!phone)
            tx.fail(400, "PHONE_NUMBER_INVALID");
        const auto account = m_impl->find_account_by_phone(tx.db, *phone);
        if (!account || account->deleted || account->is_bot())
            tx.fail(400, "PHONE_NUMBER_INVALID");
        if (account->home_dc != caller.dc_id)
            tx.fail(303, "PHONE_MIGRATE_" + std::to_string(account->home_dc));

        // Runs before the code is looked at, so after five failures within the hour even the right
        // code is refused. min(at) is the oldest failure in the window: if it happened 600 s ago,
        // the client is told to wait 3000 s.
        auto failures_use = qv::storage::sqlite::kept_statement(
            tx.db, "SELECT count(*), min(at) FROM login_failures WHERE phone = ? AND at > ?");
        auto& failures = *failures_use;
        failures.bind(1, *phone);
        failures.bind(2, tx.now - kHour);
        failures.executeStep();
        if (failures.getColumn(0).getInt() >= kMaxWrongCodes)
            tx.fail(420,
                    "FLOOD_WAIT_" + std::to_string(std::max<std::int64_t>(
                                        1, failures.getColumn(1).getInt64() + kHour - tx.now)));

        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db, "SELECT code, expires_at, state FROM login_codes WHERE phone_code_hash = ? AND phone = ?");
        auto& q = *q_use;
        q.bind(1, phone_code_hash);
        q.bind(2, *phone);
        // A hash that is unknown or belongs to another phone, a code that was used or replaced,
        // and one whose time is up all count as expired. None of these adds to the failure count;
        // only a wrong code does.
        if (!q.executeStep() || q.getColumn(2).getString() != "active" || tx.now >= q.getColumn(1).getInt64())
            tx.fail(400, "PHONE_CODE_EXPIRED");
        if (!qv::crypto::constant_time_equal(q.getColumn(0).getString(), code)) {
            auto fail_use = qv::storage::sqlite::kept_statement(
                tx.db, "INSERT INTO login_failures(phone, at) VALUES(?, ?)");
            auto& fail = *fail_use;
            fail.bind(1, *phone);
            fail.bind(2, tx.now);
            fail.exec();
            // The failure row has to survive, so the error waits until after the commit. With
            // tx.fail() the exception would end the transaction and the count would never grow.
            // The empty User only satisfies the return type: run() throws before the caller gets
            // it.
            tx.fail_after_commit(400, "PHONE_CODE_INVALID");
            return User{};
        }
        // The code is spent now, even if a password is still to come. From here the state of the
        // key carries the login on, so a mistyped password doesn't call for a new code.
        auto used_use = qv::storage::sqlite::kept_statement(
            tx.db, "UPDATE login_codes SET state = 'used' WHERE phone_code_hash = ?");
        auto& used = *used_use;
        used.bind(1, phone_code_hash);
        used.exec();
        if (!account->password_hash.empty()) {
            // check_password() must find this state in the next call, so the key is bound first
            // and the error is raised after the commit. In this state acting() still refuses the
            // key.
            bind_key(tx, caller, account->id, "password");
            tx.fail_after_commit(401, "SESSION_PASSWORD_NEEDED");
            return User{};
        }
        bind_key(tx, caller, account->id, "active");
        return m_impl->user_for(tx.db, *account, *account);
    });
}

// The second login step. It works only on a key that sign_in() left in the "password" state, and
// that key names the account, so the client sends nothing but the password. A wrong one leaves the
// state as it was, and the client can try again.
User Server::check_password(const Caller& caller, const std::string& password)
{
    return m_impl->run_value<User>("auth.checkPassword", [&](Tx& tx) {
        const auto key = key_row(tx, caller);
        if (key.state != "password" || !key.account_id)
            tx.fail(400, "PASSWORD_HASH_INVALID");
        const auto account = m_impl->find_account(tx.db, *key.account_id);
        if (!account || !password_matches(account->password_hash, password))
            tx.fail(400, "PASSWORD_HASH_INVALID");
        bind_key(tx, caller, account->id, "active");
        return m_impl->user_for(tx.db, *account, *account);
    });
}

User Server::import_bot_authorization(const Caller& caller, const std::string& token)
{
    return m_impl->run_value<User>("auth.importBotAuthorization", [&](Tx& tx) {
        (void)key_row(tx, caller);
        check_app(tx, caller);
        const auto colon = token.find(':');
        // A token is the bot's numeric id, a colon and the secret. Without a colon, or with
        // something other than a number before it, id is empty and the call fails before colon + 1
        // is used below.
        const auto id = colon == std::string::npos ? std::nullopt : qv::parse_int64(token.substr(0, colon));
        if (!id)
            tx.fail(400, "ACCESS_TOKEN_INVALID");
        const auto account = m_impl->find_account(tx.db, *id);
        if (!account || !account->is_bot() || account->deleted)
            tx.fail(400, "ACCESS_TOKEN_INVALID");
        const auto secret = token.substr(colon + 1);
        if (!qv::crypto::constant_time_equal(account->bot_secret, secret)) {
            // When the secret doesn't match, the SHA-256 of the whole token is looked up under a
            // meta key. This tells a token that was once valid from an invented one, EXPIRED from
            // INVALID, with only the hash of the old token in the store.
            auto revoked_use = qv::storage::sqlite::kept_statement(tx.db, "SELECT 1 FROM meta WHERE key = ?");
            auto& revoked = *revoked_use;
            revoked.bind(1, "revoked_token:" + qv::crypto::to_hex(qv::crypto::sha256(token)));
            tx.fail(400, revoked.executeStep() ? "ACCESS_TOKEN_EXPIRED" : "ACCESS_TOKEN_INVALID");
        }
        // Asked after the secret, so only the holder of a valid token learns the bot's home DC.
        if (account->home_dc != caller.dc_id)
            tx.fail(303, "USER_MIGRATE_" + std::to_string(account->home_dc));
        bind_key(tx, caller, account->id, "active");
        return m_impl->user_for(tx.db, *account, *account);
    });
}

// Marks the key instead of deleting its row; from then on key_row() refuses it.
// forget_known_keys() runs after the commit, when the new state is already in the store.
void Server::log_out(const Caller& caller)
{
    m_impl->run("auth.logOut", [&](Tx& tx) {
        (void)key_row(tx, caller);
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db, "UPDATE auth_keys SET state = 'logged_out' WHERE key_id = ?");
        auto& q = *q_use;
        q.bind(1, caller.key_id);
        q.exec();
    });
    m_impl->forget_known_keys();
}

ServerConfig Server::get_config(const Caller& caller)
{
    // This transaction only checks the key, and a key without an account is enough. The DC list is
    // read afterwards by dc_options(), which takes the mutex on its own.
    m_impl->run("help.getConfig", [&](Tx& tx) { (void)key_row(tx, caller); });
    return ServerConfig{dc_options(), caller.dc_id, clock().system_now()};
}

User Server::get_self(const Caller& caller)
{
    return m_impl->run_value<User>("users.getUsers", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        return m_impl->user_for(tx.db, self, self);
    });
}

Entity Server::get_entity(const Caller& caller, const InputPeer& peer)
{
    // run() puts this name into the Tx and into its error report, so it has to be chosen before
    // the call starts.
    const char* method = peer.kind == PeerKind::user      ? "users.getUsers"
                         : peer.kind == PeerKind::channel ? "channels.getChannels"
                                                          : "messages.getChats";
    return m_impl->run_value<Entity>(method, [&](Tx& tx) -> Entity {
        const auto self = m_impl->acting(tx, caller);
        if (peer.kind == PeerKind::user)
            return m_impl->user_for(tx.db, self, m_impl->input_user(tx, self, peer, "USER_ID_INVALID"));
        if (peer.kind == PeerKind::channel)
            return m_impl->channel_for(tx.db, self, m_impl->input_channel(tx, self, peer));
        const auto chat = m_impl->find_chat(tx.db, peer.id);
        // A basic group has no access hash to check, so a participant row of the caller is
        // required instead. The role doesn't matter: a former member still gets the entity, with
        // left set.
        const auto part = chat ? m_impl->find_participant(tx.db, chat->id, self.id) : std::nullopt;
        if (!chat || chat->is_channel() || !part)
            tx.fail(400, "PEER_ID_INVALID");
        return m_impl->chat_entity_for(tx.db, self, *chat);
    });
}

Entity Server::resolve_username(const Caller& caller, const std::string& username)
{
    return m_impl->run_value<Entity>("contacts.resolveUsername", [&](Tx& tx) -> Entity {
        const auto self = m_impl->acting(tx, caller);
        if (!valid_username_impl(username))
            tx.fail(400, "USERNAME_INVALID");
        // Accounts are searched before chats. The name of a basic group counts as not occupied,
        // because without an access hash it couldn't be opened from outside. The entity returned
        // holds the access hash that the caller needs for later calls.
        if (const auto account = m_impl->find_account_by_username(tx.db, username))
            return m_impl->user_for(tx.db, self, *account);
        if (const auto chat = m_impl->find_chat_by_username(tx.db, username); chat && chat->is_channel())
            return m_impl->channel_for(tx.db, self, *chat);
        tx.fail(400, "USERNAME_NOT_OCCUPIED");
    });
}

User Server::resolve_phone(const Caller& caller, const std::string& phone_text)
{
    return m_impl->run_value<User>("contacts.resolvePhone", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        const auto phone = normal_phone_impl(phone_text);
        if (!phone)
            tx.fail(400, "PHONE_NUMBER_INVALID");
        const auto account = m_impl->find_account_by_phone(tx.db, *phone);
        // The lookup may return a deleted account, which is treated here as nobody. A malformed
        // number has its own error, so the client can tell a typing mistake from an unused phone.
        if (!account || account->deleted)
            tx.fail(400, "PHONE_NOT_OCCUPIED");
        return m_impl->user_for(tx.db, self, *account);
    });
}

std::vector<User> Server::get_contacts(const Caller& caller)
{
    return m_impl->run_value<std::vector<User>>("contacts.getContacts", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        if (self.is_bot())
            tx.fail(400, "BOT_METHOD_INVALID");
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db, "SELECT user_id FROM contacts WHERE owner = ? ORDER BY rowid");
        auto& q = *q_use;
        q.bind(1, self.id);
        // The ids are gathered first, so the contact query is finished before user_for() runs
        // queries of its own. Ids without an account are left out, while deleted accounts stay in
        // the list with their flag set.
        std::vector<std::int64_t> ids;
        while (q.executeStep())
            ids.push_back(q.getColumn(0).getInt64());
        std::vector<User> users;
        for (const auto id : ids)
            if (const auto user = m_impl->find_account(tx.db, id))
                users.push_back(m_impl->user_for(tx.db, self, *user));
        return users;
    });
}

std::vector<Dialog> Server::get_dialogs(const Caller& caller)
{
    return m_impl->run_value<std::vector<Dialog>>("messages.getDialogs", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        if (self.is_bot())
            tx.fail(400, "BOT_METHOD_INVALID");
        std::vector<Dialog> dialogs;
        // Finds the newest id and date in a box, or for one peer within it. max() over no rows
        // gives one row of NULLs, which becomes the pair 0, 0.
        auto top = [&](const std::string& box, std::optional<PeerId> peer) {
            auto q_use = qv::storage::sqlite::kept_statement(
                tx.db,
                peer ? "SELECT max(id), max(date) FROM messages WHERE box = ? AND peer = ? AND deleted = 0"
                     : "SELECT max(id), max(date) FROM messages WHERE box = ? AND deleted = 0");
            auto& q = *q_use;
            q.bind(1, box);
            if (peer)
                q.bind(2, *peer);
            q.executeStep();
            return std::pair<MessageId, std::int64_t>{q.getColumn(0).isNull() ? 0 : q.getColumn(0).getInt(),
                                                      q.getColumn(1).isNull() ? 0
                                                                              : q.getColumn(1).getInt64()};
        };
        auto chats_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "SELECT chat_id FROM participants WHERE user_id = ? AND role IN "
            "('creator', 'admin', 'member') ORDER BY chat_id");
        auto& chats = *chats_use;
        chats.bind(1, self.id);
        std::vector<std::int64_t> chat_ids;
        while (chats.executeStep())
            chat_ids.push_back(chats.getColumn(0).getInt64());
        for (const auto chat_id : chat_ids) {
            const auto chat = m_impl->find_chat(tx.db, chat_id);
            if (!chat || chat->deleted)
                continue;
            Dialog d;
            d.entity = m_impl->chat_entity_for(tx.db, self, *chat);
            d.name = chat->title;
            const auto [id, date] = top(channel_box(chat->id), std::nullopt);
            d.top_message = id;
            // Chats are listed by membership, so one without messages appears too, with
            // top_message 0 and the date it was created.
            d.date = from_unix(date ? date : chat->created_at);
            dialogs.push_back(std::move(d));
        }
        // Private chats have no table of their own: they are the distinct peers in the account's
        // box. A private chat whose messages are all deleted therefore vanishes from the list,
        // while a group stays.
        auto peers_use = qv::storage::sqlite::kept_statement(
            tx.db, "SELECT DISTINCT peer FROM messages WHERE box = ? AND deleted = 0");
        auto& peers = *peers_use;
        peers.bind(1, user_box(self.id));
        std::vector<std::int64_t> peer_ids;
        while (peers.executeStep())
            peer_ids.push_back(peers.getColumn(0).getInt64());
        for (const auto peer_id : peer_ids) {
            const auto user = m_impl->find_account(tx.db, peer_id);
            if (!user)
                continue;
            Dialog d;
            const auto entity = m_impl->user_for(tx.db, self, *user);
            d.name = display_name(entity);
            d.entity = entity;
            const auto [id, date] = top(user_box(self.id), peer_id);
            d.top_message = id;
            d.date = from_unix(date);
            dialogs.push_back(std::move(d));
        }
        // The sort is stable, so dialogs with the same second as their date keep the order of
        // collection: groups and channels by id first, then private chats.
        std::stable_sort(
            dialogs.begin(), dialogs.end(), [](const Dialog& a, const Dialog& b) { return a.date > b.date; });
        return dialogs;
    });
}

ParticipantInfo Server::get_participant(const Caller& caller, const InputPeer& channel, const InputPeer& user)
{
    return m_impl->run_value<ParticipantInfo>("channels.getParticipant", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        const auto chat = m_impl->input_channel(tx, self, channel);
        const auto mine = m_impl->member_of(tx, chat.id, self.id);
        if (user.kind != PeerKind::user)
            tx.fail(400, "PARTICIPANT_ID_INVALID");
        const auto target = m_impl->input_user(tx, self, user, "USER_ID_INVALID");
        const bool privileged = mine.role == "creator" || mine.role == "admin";
        // In a broadcast channel a plain member may ask only about themselves; in other channels
        // members may look each other up.
        if (target.id != self.id && chat.broadcast() && !privileged)
            tx.fail(400, "CHAT_ADMIN_REQUIRED");
        const auto part = m_impl->find_participant(tx.db, chat.id, target.id);
        // Someone who left counts as no participant, but a banned person is still reported, with
        // the kind and the restrictions filled in below.
        if (!part || part->role == "left")
            tx.fail(400, "USER_NOT_PARTICIPANT");
        ParticipantInfo info;
        info.kind = participant_kind(part->role);
        info.user_id = target.id;
        if (info.kind == ParticipantKind::creator)
            info.admin_rights = AdminRights::all();
        else if (info.kind == ParticipantKind::admin)
            info.admin_rights = part->rights;
        if (info.kind == ParticipantKind::banned)
            info.banned_rights = BannedRights{true, true, true, std::nullopt};
        info.rank = part->rank;
        info.date = from_unix(part->date);
        return info;
    });
}

std::vector<Participant>
Server::get_participants(const Caller& caller, const InputPeer& channel, ParticipantFilter filter)
{
    return m_impl->run_value<std::vector<Participant>>("channels.getParticipants", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        const auto chat = m_impl->input_channel(tx, self, channel);
        const auto mine = m_impl->member_of(tx, chat.id, self.id);
        if (chat.broadcast() && !(mine.role == "creator" || mine.role == "admin"))
            tx.fail(400, "CHAT_ADMIN_REQUIRED");
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "SELECT user_id FROM participants WHERE chat_id = ? "
            "AND role IN ('creator', 'admin', 'member') ORDER BY date, rowid");
        auto& q = *q_use;
        q.bind(1, chat.id);
        std::vector<std::int64_t> ids;
        while (q.executeStep())
            ids.push_back(q.getColumn(0).getInt64());
        std::vector<Participant> out;
        // The list can be shorter than the number of member rows: deleted accounts are skipped,
        // and the filters run here rather than in the query, because whether someone is a bot is
        // known only from the account.
        for (const auto id : ids) {
            const auto account = m_impl->find_account(tx.db, id);
            const auto part = m_impl->find_participant(tx.db, chat.id, id);
            if (!account || account->deleted || !part)
                continue;
            Participant p;
            p.user = m_impl->user_for(tx.db, self, *account);
            if (filter == ParticipantFilter::bots && !p.user.is_bot)
                continue;
            p.info.kind = participant_kind(part->role);
            if (filter == ParticipantFilter::admins &&
                !(p.info.kind == ParticipantKind::creator || p.info.kind == ParticipantKind::admin))
                continue;
            p.info.user_id = id;
            if (p.info.kind == ParticipantKind::creator)
                p.info.admin_rights = AdminRights::all();
            else if (p.info.kind == ParticipantKind::admin)
                p.info.admin_rights = part->rights;
            p.info.rank = part->rank;
            p.info.date = from_unix(part->date);
            out.push_back(std::move(p));
        }
        return out;
    });
}

void Server::invite_to_channel(const Caller& caller,
                               const InputPeer& channel,
                               const std::vector<InputPeer>& users)
{
    m_impl->run("channels.inviteToChannel", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        const auto chat = m_impl->input_channel(tx, self, channel);
        const auto mine = m_impl->member_of(tx, chat.id, self.id);
        if (!(mine.role == "creator" || (mine.role == "admin" && mine.rights.invite_users)))
            tx.fail(400, "CHAT_ADMIN_REQUIRED");
        // Bots and calls made through Caller::as() aren't throttled. The key "admin:" plus the id
        // is the same as in edit_admin(), so invitations and promotions of one person use up one
        // common window.
        if (!caller.as_account && !self.is_bot())
            m_impl->check_flood(
                tx, "admin:" + std::to_string(self.id), m_impl->options.flood.user_admin_calls);
        // All or nothing: the first user who can't be invited ends the whole call with an
        // exception, and those handled before aren't kept either.
        for (const auto& peer : users) {
            const auto target = m_impl->input_user(tx, self, peer, "USER_ID_INVALID");
            const auto part = m_impl->find_participant(tx.db, chat.id, target.id);
            // An old row that no longer counts as membership doesn't stand in the way:
            // put_participant() turns it back into "member" with no rights and no rank.
            if (part && part->member())
                tx.fail(400, "USER_ALREADY_PARTICIPANT");
            put_participant(tx, chat.id, target.id, "member", {}, "", self.id);
        }
    });
}

void Server::edit_admin(const Caller& caller,
                        const InputPeer& channel,
                        const InputPeer& user,
                        const AdminRights& rights,
                        const std::string& rank)
{
    m_impl->run("channels.editAdmin", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        if (!qv::text::is_valid_utf8(rank))
            tx.fail(400, "ADMIN_RANK_INVALID");
        const auto chat = m_impl->input_channel(tx, self, channel);
        const auto mine = m_impl->member_of(tx, chat.id, self.id);
        const bool creator = mine.role == "creator";
        if (!creator && !(mine.role == "admin" && mine.rights.add_admins))
            tx.fail(400, "CHAT_ADMIN_REQUIRED");
        // An admin who isn't the creator may hand out only rights they hold themselves. Without
        // this, add_admins alone would be enough to gain every other right through a second
        // account.
        if (!creator && !mine.rights.covers(rights))
            tx.fail(403, "RIGHT_FORBIDDEN");
        if (!caller.as_account && !self.is_bot())
            m_impl->check_flood(
                tx, "admin:" + std::to_string(self.id), m_impl->options.flood.user_admin_calls);
        const auto target = m_impl->input_user(tx, self, user, "USER_ID_INVALID");
        const auto part = m_impl->find_participant(tx.db, chat.id, target.id);
        // The creator's row can't be changed by anyone, the creator included.
        if (part && part->role == "creator")
            tx.fail(403, "RIGHT_FORBIDDEN");
        // A bot can be made admin from outside the chat, whereas a person has to be a member
        // first.
        if ((!part || !part->member()) && !target.is_bot())
            tx.fail(400, "USER_NOT_PARTICIPANT");
        // Empty rights are the way to demote an admin: the role falls back to "member" and the
        // rank is cleared. The return keeps the admin limit below out of it.
        if (!rights.any()) {
            put_participant(tx, chat.id, target.id, "member", {}, "", self.id);
            return;
        }
        // The limit is tested only when the number of admins would grow, so the rights of an
        // existing admin can be changed in a full chat. With a limit of 50, the 51st is refused;
        // the creator isn't counted.
        if (!part || part->role != "admin") {
            auto count_use = qv::storage::sqlite::kept_statement(
                tx.db, "SELECT count(*) FROM participants WHERE chat_id = ? AND role = 'admin'");
            auto& count = *count_use;
            count.bind(1, chat.id);
            count.executeStep();
            if (count.getColumn(0).getInt() >= m_impl->options.admin_limit)
                tx.fail(400, "ADMINS_TOO_MUCH");
        }
        put_participant(tx, chat.id, target.id, "admin", rights, rank, self.id);
    });
}

void Server::edit_banned(const Caller& caller,
                         const InputPeer& channel,
                         const InputPeer& user,
                         const BannedRights& rights)
{
    m_impl->run("channels.editBanned", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        const auto chat = m_impl->input_channel(tx, self, channel);
        const auto mine = m_impl->member_of(tx, chat.id, self.id);
        if (mine.role != "creator" && !(mine.role == "admin" && mine.rights.ban_users))
            tx.fail(400, "CHAT_ADMIN_REQUIRED");
        const auto target = m_impl->input_user(tx, self, user, "USER_ID_INVALID");
        const auto part = m_impl->find_participant(tx.db, chat.id, target.id);
        // An admin has to be demoted with edit_admin() before a ban is possible.
        if (part && (part->role == "creator" || part->role == "admin"))
            tx.fail(400, "USER_ADMIN_INVALID");
        // Only view_messages decides. Set, it bans, even someone who was never in the chat. Unset,
        // it lifts an existing ban but leaves the person as "left", so they must be invited again
        // to return. Unset for someone who isn't banned, it changes nothing and raises no error.
        if (rights.view_messages)
            put_participant(tx, chat.id, target.id, "banned", {}, "", self.id);
        else if (part && part->role == "banned")
            put_participant(tx, chat.id, target.id, "left", {}, "", self.id);
    });
}

HistoryPage Server::get_history(const Caller& caller,
                                const InputPeer& peer,
                                const HistoryQuery& query,
                                const std::string& search,
                                bool oldest_first)
{
    const char* method = search.empty() ? "messages.getHistory" : "messages.search";
    return m_impl->run_value<HistoryPage>(method, [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        if (self.is_bot())
            tx.fail(400, "BOT_METHOD_INVALID");
        // The WHERE text grows step by step here, and bind_scope() fills its question marks in the
        // same order: box, peer, search text. A condition added to one and not to the other would
        // shift the later values into the wrong places.
        std::string scope = "box = ?";
        std::string box;
        std::optional<PeerId> peer_filter;
        if (peer.kind == PeerKind::channel) {
            const auto chat = m_impl->input_channel(tx, self, peer);
            m_impl->member_of(tx, chat.id, self.id);
            box = channel_box(chat.id);
        } else if (peer.kind == PeerKind::chat) {
            const auto chat = m_impl->find_chat(tx.db, peer.id);
            if (!chat || chat->is_channel() || chat->deleted)
                tx.fail(400, "PEER_ID_INVALID");
            m_impl->member_of(tx, chat->id, self.id);
            box = channel_box(chat->id); // a basic group numbers its own messages, as a channel does
        } else if (peer.kind == PeerKind::user) {
            const auto other = m_impl->input_user(tx, self, peer, "PEER_ID_INVALID");
            box = user_box(self.id);
            // One private box holds all of the account's private chats, so the peer has to narrow
            // it down. Shared boxes need no such filter.
            peer_filter = other.id;
            scope += " AND peer = ?";
        } else {
            tx.fail(400, "PEER_ID_INVALID");
        }
        scope += " AND deleted = 0";
        // instr() looks for a plain substring, so % and _ in the search text have no special
        // meaning.
        if (!search.empty())
            scope += " AND instr(lower(text), lower(?)) > 0";
        // Used for both the count and the page query. It returns the next free index, where the
        // page query goes on with its own values.
        auto bind_scope = [&](SQLite::Statement& q) {
            int i = 1;
            q.bind(i++, box);
            if (peer_filter)
                q.bind(i++, *peer_filter);
            if (!search.empty())
                q.bind(i++, search);
            return i;
        };
        // The total is taken from the scope alone, without the offset, the id limits or the page
        // size, so it is the same on each page of one listing.
        HistoryPage page;
        auto count_use =
            qv::storage::sqlite::kept_statement(tx.db, "SELECT count(*) FROM messages WHERE " + scope);
        auto& count = *count_use;
        bind_scope(count);
        count.executeStep();
        page.total_count = count.getColumn(0).getInt();

        std::string sql = std::string("SELECT ") + kMessageColumns + " FROM messages WHERE " + scope;
        // Oldest first is what a client gets from offset_id with a negative add_offset: the ids after it.
        if (query.offset_id > 0)
            sql += oldest_first ? " AND id > ?" : " AND id < ?";
        if (query.min_id > 0)
            sql += " AND id > ?";
        if (query.max_id > 0)
            sql += " AND id < ?";
        sql += oldest_first ? " ORDER BY id ASC LIMIT ?" : " ORDER BY id DESC LIMIT ?";
        auto q_use = qv::storage::sqlite::kept_statement(tx.db, sql);
        auto& q = *q_use;
        // The remaining values are bound under the same tests, and in the same order, as the
        // conditions were appended above: offset, min, max, then the limit.
        int i = bind_scope(q);
        if (query.offset_id > 0)
            q.bind(i++, query.offset_id);
        if (query.min_id > 0)
            q.bind(i++, query.min_id);
        if (query.max_id > 0)
            q.bind(i++, query.max_id);
        // A limit of 0 or less means a full page, and one above kPageLimit is cut down to it.
        q.bind(i, std::clamp(query.limit <= 0 ? kPageLimit : query.limit, 1, kPageLimit));
        while (q.executeStep())
            page.messages.push_back(m_impl->message_for(tx.db, self, q));
        return page;
    });
}

std::vector<std::optional<Message>>
Server::get_messages(const Caller& caller, const InputPeer& peer, const std::vector<MessageId>& ids)
{
    const char* method = peer.kind == PeerKind::channel ? "channels.getMessages" : "messages.getMessages";
    return m_impl->run_value<std::vector<std::optional<Message>>>(method, [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        if (ids.size() > static_cast<std::size_t>(kPageLimit))
            tx.fail(400, "LIMIT_INVALID");
        std::string box;
        std::optional<PeerId> peer_filter;
        if (peer.kind == PeerKind::channel) {
            const auto chat = m_impl->input_channel(tx, self, peer);
            m_impl->member_of(tx, chat.id, self.id);
            box = channel_box(chat.id);
        } else if (peer.kind == PeerKind::chat) {
            const auto chat = m_impl->find_chat(tx.db, peer.id);
            if (!chat || chat->is_channel() || chat->deleted)
                tx.fail(400, "PEER_ID_INVALID");
            m_impl->member_of(tx, chat->id, self.id);
            box = channel_box(chat->id); // a basic group numbers its own messages, as a channel does
        } else if (peer.kind == PeerKind::user && peer.id == 0) {
            box = user_box(self.id); // messages.getMessages: any chat of the caller's own numbering
        } else if (peer.kind == PeerKind::user) {
            // Ids count through the whole private box, so an id can belong to another chat; the
            // filter is applied to each row below.
            peer_filter = m_impl->input_user(tx, self, peer, "PEER_ID_INVALID").id;
            box = user_box(self.id);
        } else {
            tx.fail(400, "PEER_ID_INVALID");
        }
        // The result has one place for each requested id, in the same order and with repeats kept.
        // A message that is missing, deleted or from another chat leaves nullopt there, so callers
        // can match the results by position.
        std::vector<std::optional<Message>> out;
        auto use = qv::storage::sqlite::kept_statement(
            tx.db,
            std::string("SELECT ") + kMessageColumns +
                " FROM messages WHERE box = ? AND id = ? AND deleted = 0");
        auto& q = *use;
        for (const auto id : ids) {
            // The statement is used again for each id, and SQLite needs it reset before new values
            // can be bound.
            q.reset();
            q.bind(1, box);
            q.bind(2, id);
            if (q.executeStep() && (!peer_filter || q.getColumn(2).getInt64() == *peer_filter))
                out.emplace_back(m_impl->message_for(tx.db, self, q));
            else
                out.emplace_back(std::nullopt);
        }
        return out;
    });
}

void Server::claim_random_id(const Caller& caller, std::int64_t random_id)
{
    // Guards against sending the same message twice: the first claim of a random id inserts a row,
    // and a second one for the same account fails. Claims older than 24 hours are removed first,
    // after which an id may be used again.
    m_impl->run("messages.randomId", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        auto prune_use =
            qv::storage::sqlite::kept_statement(tx.db, "DELETE FROM sent_random_ids WHERE created_at < ?");
        auto& prune = *prune_use;
        prune.bind(1, tx.now - 24 * 3600);
        prune.exec();
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "INSERT INTO sent_random_ids(account_id, random_id, created_at) VALUES(?, ?, ?) "
            "ON CONFLICT DO NOTHING");
        auto& q = *q_use;
        q.bind(1, self.id);
        q.bind(2, random_id);
        q.bind(3, tx.now);
        // ON CONFLICT DO NOTHING turns a repeated id into zero changed rows instead of an
        // exception, so the row count is what reveals the duplicate.
        if (q.exec() == 0)
            tx.fail(400, "RANDOM_ID_DUPLICATE");
    });
}

void Server::release_random_id(const Caller& caller, std::int64_t random_id)
{
    // Takes a claim back, so that the same random id can be used for another try. An id that isn't
    // claimed is no error.
    m_impl->run("messages.randomId", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db, "DELETE FROM sent_random_ids WHERE account_id = ? AND random_id = ?");
        auto& q = *q_use;
        q.bind(1, self.id);
        q.bind(2, random_id);
        q.exec();
    });
}

Message Server::send_message(const Caller& caller,
                             const InputPeer& peer,
                             const FormattedText& text,
                             const ReplyMarkup& markup)
{
    auto sent = m_impl->run_value<Message>("messages.sendMessage", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        // The keyboard is checked before post(), so a bad one fails without using up the flood
        // quota, which no rollback would give back. The stored text is attached afterwards,
        // because the message id is known only then.
        const auto stored = stored_markup(tx, self, markup);
        auto message = m_impl->post(tx, caller, self, peer, text, std::nullopt);
        m_impl->attach_markup(tx, self, peer, message, stored);
        return message;
    });
    return sent;
}

Message Server::edit_message(const Caller& caller,
                             const InputPeer& peer,
                             MessageId id,
                             const std::optional<FormattedText>& text,
                             const ReplyMarkup& markup)
{
    return m_impl->run_value<Message>("messages.editMessage", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        std::string box;
        std::optional<PeerId> peer_filter;
        std::optional<ChatRow> chat;
        std::optional<ParticipantRow> part;
        if (peer.kind == PeerKind::channel) {
            chat = m_impl->input_channel(tx, self, peer);
            part = m_impl->find_participant(tx.db, chat->id, self.id);
            if (!part || !part->member())
                tx.fail(400, "CHANNEL_PRIVATE");
            box = channel_box(chat->id);
        } else if (peer.kind == PeerKind::user) {
            peer_filter = m_impl->input_user(tx, self, peer, "PEER_ID_INVALID").id;
            box = user_box(self.id);
        } else {
            tx.fail(400, "PEER_ID_INVALID");
        }
        auto row_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "SELECT peer, from_id, out, date, text, media_id, reply_markup, service, "
            "entities FROM messages WHERE box = ? AND id = ? AND deleted = 0");
        auto& row = *row_use;
        row.bind(1, box);
        row.bind(2, id);
        // In a private box the peer must match too, or the id could reach a message of another
        // chat. A service message is treated as if it didn't exist.
        if (!row.executeStep() || (peer_filter && row.getColumn(0).getInt64() != *peer_filter) ||
            !row.getColumn(7).isNull())
            tx.fail(400, "MESSAGE_ID_INVALID");
        const bool own = row.getColumn(1).getInt64() == self.id;
        if (chat) {
            const bool creator = part->role == "creator";
            const bool admin = part->role == "admin";
            const bool editor = creator || (admin && part->rights.edit_messages);
            // Broadcast channels: editors change any post, posters their own; groups: authors only.
            const bool allowed =
                chat->broadcast() ? editor || (own && admin && part->rights.post_messages) : own || creator;
            if (!allowed)
                tx.fail(403, own ? "CHAT_ADMIN_REQUIRED" : "MESSAGE_AUTHOR_REQUIRED");
        } else {
            // Only the sender's copy has out set, so this keeps the receiver of a private message
            // from changing it.
            if (row.getColumn(2).getInt() == 0)
                tx.fail(403, "MESSAGE_AUTHOR_REQUIRED");
            // People may edit a private message for 48 hours; bots keep their menus editable.
            if (!self.is_bot() && tx.now - row.getColumn(3).getInt64() > 48 * kHour)
                tx.fail(400, "MESSAGE_EDIT_TIME_EXPIRED");
        }
        // The text of a message with media is a caption: it may be empty and has a limit of its
        // own.
        const bool caption = !row.getColumn(5).isNull();
        if (text)
            m_impl->check_text(tx, self, *text, caption);
        // Without a new text only the keyboard is edited, and the stored text and entities are
        // kept as they are.
        const std::string new_text = text ? text->text : row.getColumn(4).getString();
        // NULL entities are treated as "[]", the form entities_json() gives an empty list.
        // Otherwise sending the same plain text again would look like a change.
        const std::string old_entities = row.getColumn(8).isNull() ? "[]" : row.getColumn(8).getString();
        const std::string new_entities = text ? entities_json(*text) : old_entities;
        // An edit carries the whole keyboard: one without buttons leaves the message without any.
        const auto new_markup = stored_markup(tx, self, markup, true);
        const auto old_markup = row.getColumn(6).isNull()
                                    ? std::nullopt
                                    : std::optional<std::string>(row.getColumn(6).getString());
        // The stored forms are compared, JSON text included, so an edit counts as a change only if
        // a column would really get another value.
        if (new_text == row.getColumn(4).getString() && new_entities == old_entities &&
            new_markup == old_markup)
            tx.fail(400, "MESSAGE_NOT_MODIFIED");
        auto update_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "UPDATE messages SET text = ?, reply_markup = ?, edit_date = ?, entities = ? "
            "WHERE box = ? AND id = ?");
        auto& update = *update_use;
        // In a private chat both sides hold a row, and each gets the same text, entities, keyboard
        // and date. A channel post has a single row.
        for (const auto& [copy_box, copy_id] : m_impl->copies(tx.db, box, id)) {
            update.reset();
            update.bind(1, new_text);
            if (new_markup)
                update.bind(2, *new_markup);
            else
                update.bind(2);
            update.bind(3, tx.now);
            update.bind(4, new_entities);
            update.bind(5, copy_box);
            update.bind(6, copy_id);
            update.exec();
        }
        auto edited = qv::storage::sqlite::kept_statement(
            tx.db, std::string("SELECT ") + kMessageColumns + " FROM messages WHERE box = ? AND id = ?");
        edited->bind(1, box);
        edited->bind(2, id);
        edited->executeStep();
        return m_impl->message_for(tx.db, self, *edited);
    });
}

Affected Server::delete_messages(const Caller& caller,
                                 const InputPeer& peer,
                                 const std::vector<MessageId>& ids,
                                 bool revoke)
{
    const char* method = peer.kind == PeerKind::channel ? "channels.deleteMessages" : "messages.deleteMessages";
    return m_impl->run_value<Affected>(method, [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        if (ids.size() > static_cast<std::size_t>(kPageLimit))
            tx.fail(400, "LIMIT_INVALID");
        std::string box;
        std::optional<ChatRow> chat;
        std::optional<ParticipantRow> part;
        if (peer.kind == PeerKind::channel) {
            chat = m_impl->input_channel(tx, self, peer);
            part = m_impl->member_of(tx, chat->id, self.id);
            box = channel_box(chat->id);
        } else {
            // For a peer that isn't a channel the caller's own box is used and the peer isn't
            // looked at further, since an id is unique within that box.
            box = user_box(self.id);
        }
        const bool deleter =
            part && (part->role == "creator" || (part->role == "admin" && part->rights.delete_messages));
        auto row_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "SELECT from_id, service, out, date FROM messages WHERE box = ? AND id = ? AND deleted = 0");
        auto& row = *row_use;
        // The ids are all checked before the first row is marked. found collects those that exist,
        // and an id named twice enters it once.
        std::vector<MessageId> found;
        for (const auto id : ids) {
            row.reset();
            row.bind(1, box);
            row.bind(2, id);
            if (!row.executeStep())
                continue; // already gone: Telegram counts it nowhere
            if (!row.getColumn(1).isNull())
                tx.fail(400, "MESSAGE_DELETE_FORBIDDEN");
            const bool own = row.getColumn(0).getInt64() == self.id;
            // A bot takes a user's private message away only within 48 hours of it.
            if (!chat && self.is_bot() && row.getColumn(2).getInt() == 0 &&
                tx.now - row.getColumn(3).getInt64() > 48 * kHour)
                tx.fail(403, "MESSAGE_DELETE_FORBIDDEN");
            // In a group, members may delete their own messages; in a broadcast channel even the
            // author needs the right to delete.
            if (chat && !deleter && !(own && !chat->broadcast()))
                tx.fail(403, part->role == "admin" || own ? "MESSAGE_DELETE_FORBIDDEN" : "CHAT_ADMIN_REQUIRED");
            if (std::find(found.begin(), found.end(), id) == found.end())
                found.push_back(id);
        }
        // Rows are only flagged and never removed, so ids aren't handed out again and the other
        // queries must filter on deleted = 0.
        auto mark_use = qv::storage::sqlite::kept_statement(
            tx.db, "UPDATE messages SET deleted = 1 WHERE box = ? AND id = ?");
        auto& mark = *mark_use;
        const auto remove = [&](const std::string& where, MessageId id) {
            mark.reset();
            mark.bind(1, where);
            mark.bind(2, id);
            mark.exec();
        };
        for (const auto id : found) {
            // With revoke, both sides of a private message go; without it, only the caller's copy.
            // In a channel there is one shared row, so the message is gone for all members either
            // way. Affected counts messages, not copies.
            if (!chat && revoke) {
                for (const auto& [copy_box, copy_id] : m_impl->copies(tx.db, box, id))
                    remove(copy_box, copy_id);
            } else {
                remove(box, id);
            }
        }
        return Affected{static_cast<int>(found.size())};
    });
}

void Server::answer_callback(const Caller& caller, std::int64_t query_id, const std::string& text, bool alert)
{
    m_impl->run("messages.setBotCallbackAnswer", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db, "SELECT bot_id, created_at, answer FROM callback_queries WHERE query_id = ?");
        auto& q = *q_use;
        q.bind(1, query_id);
        // Telegram takes one answer per query, within a minute of the press.
        if (!q.executeStep() || q.getColumn(0).getInt64() != self.id || !q.getColumn(2).isNull() ||
            tx.now - q.getColumn(1).getInt64() > kCallbackAnswerSeconds)
            tx.fail(400, "QUERY_ID_INVALID");
        if (!qv::text::is_valid_utf8(text))
            tx.fail(400, "MESSAGE_EMPTY");
        if (utf16_length(text) > kMaxCallbackAnswer)
            tx.fail(400, "MESSAGE_TOO_LONG");
        // The answer column is NULL until this point, and that is how a second answer is
        // recognised. An empty text is stored as an empty string, so it uses up the query as well.
        auto answer_use = qv::storage::sqlite::kept_statement(
            tx.db, "UPDATE callback_queries SET answer = ?, alert = ? WHERE query_id = ?");
        auto& answer = *answer_use;
        answer.bind(1, text);
        answer.bind(2, alert ? 1 : 0);
        answer.bind(3, query_id);
        answer.exec();
    });
}

void Server::send_chat_action(const Caller& caller, const InputPeer& peer, ChatAction action)
{
    // Asks for the same rights as a post to the same peer, but applies no flood window and writes
    // no message: the action becomes a row in chat_activity.
    m_impl->run("messages.setTyping", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        PeerId target = 0;
        if (peer.kind == PeerKind::channel) {
            const auto chat = m_impl->input_channel(tx, self, peer);
            const auto part = m_impl->member_of(tx, chat.id, self.id);
            const bool may_post =
                part.role == "creator" || (part.role == "admin" && part.rights.post_messages);
            if (chat.broadcast() && !may_post)
                tx.fail(403, "CHAT_WRITE_FORBIDDEN");
            target = marked_channel(chat.id);
        } else if (peer.kind == PeerKind::user) {
            const auto user = m_impl->input_user(tx, self, peer, "PEER_ID_INVALID");
            m_impl->check_private_write(tx, self, user);
            target = user.id;
        } else {
            tx.fail(400, "PEER_ID_INVALID");
        }
        // Anything other than typing and upload_document is recorded as "cancel".
        const char* name = action == ChatAction::typing            ? "typing"
                           : action == ChatAction::upload_document ? "upload_document"
                                                                   : "cancel";
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "INSERT INTO chat_activity(actor_id, peer, kind, action, created_at) "
            "VALUES(?, ?, 'action', ?, ?)");
        auto& q = *q_use;
        q.bind(1, self.id);
        q.bind(2, target);
        q.bind(3, name);
        q.bind(4, tx.now);
        q.exec();
    });
}

std::string Server::export_invite(const Caller& caller, const InputPeer& peer)
{
    return m_impl->run_value<std::string>("messages.exportChatInvite", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        std::optional<ChatRow> chat;
        if (peer.kind == PeerKind::channel) {
            chat = m_impl->input_channel(tx, self, peer);
        } else if (peer.kind == PeerKind::chat) {
            chat = m_impl->find_chat(tx.db, peer.id);
            if (!chat || chat->is_channel() || chat->deleted)
                tx.fail(400, "CHAT_ID_INVALID");
        } else {
            tx.fail(400, "PEER_ID_INVALID");
        }
        // Neither branch above proves membership: a matching hash opens a channel, and a basic
        // group is found by its id. This call supplies the proof, and the role is tested on its
        // result.
        const auto part = m_impl->member_of(tx, chat->id, self.id);
        if (!(part.role == "creator" || (part.role == "admin" && part.rights.invite_users)))
            tx.fail(400, "CHAT_ADMIN_REQUIRED");
        // Sixteen random bytes make the link impractical to guess, and the URL-safe alphabet
        // avoids characters that would need escaping in a link.
        auto bytes = qv::crypto::random_bytes(16);
        if (!bytes.ok())
            tx.fail(500, "RPC_CALL_FAIL");
        const std::string link =
            "https://t.me/+" +
            qv::crypto::base64url_encode(
                std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), false);
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db, "INSERT INTO invites(link, chat_id, creator_id, created_at) VALUES(?, ?, ?, ?)");
        auto& q = *q_use;
        q.bind(1, link);
        q.bind(2, chat->id);
        q.bind(3, self.id);
        q.bind(4, tx.now);
        q.exec();
        return link;
    });
}

void Server::revoke_invite(const Caller& caller, const InputPeer& peer, const std::string& link)
{
    m_impl->run("messages.editExportedChatInvite", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        std::optional<ChatRow> chat;
        if (peer.kind == PeerKind::channel) {
            chat = m_impl->input_channel(tx, self, peer);
        } else if (peer.kind == PeerKind::chat) {
            chat = m_impl->find_chat(tx.db, peer.id);
            if (!chat || chat->is_channel() || chat->deleted)
                tx.fail(400, "CHAT_ID_INVALID");
        } else {
            tx.fail(400, "PEER_ID_INVALID");
        }
        const auto part = m_impl->member_of(tx, chat->id, self.id);
        if (!(part.role == "creator" || (part.role == "admin" && part.rights.invite_users)))
            tx.fail(400, "CHAT_ADMIN_REQUIRED");
        // One statement both finds and revokes the link. A link that is unknown, belongs to
        // another chat or is already revoked changes no row and gets the same error. The caller
        // needn't be the one who created it.
        auto q_use = qv::storage::sqlite::kept_statement(
            tx.db, "UPDATE invites SET revoked = 1 WHERE link = ? AND chat_id = ? AND revoked = 0");
        auto& q = *q_use;
        q.bind(1, link);
        q.bind(2, chat->id);
        if (q.exec() == 0)
            tx.fail(400, "INVITE_HASH_EXPIRED");
    });
}

// Adds a checked keyboard to a message that post() has just written, in the same transaction. Each
// copy gets it, since both sides of a private message read their own row. Without a stored
// keyboard nothing is touched.
void Server::Impl::attach_markup(Tx& tx,
                                 const AccountRow& self,
                                 const InputPeer& peer,
                                 Message& message,
                                 const std::optional<std::string>& stored)
{
    if (!stored)
        return;
    const auto box = peer.kind == PeerKind::channel ? channel_box(peer.id) : user_box(self.id);
    auto q_use = qv::storage::sqlite::kept_statement(
        tx.db, "UPDATE messages SET reply_markup = ? WHERE box = ? AND id = ?");
    auto& q = *q_use;
    for (const auto& [copy_box, copy_id] : copies(tx.db, box, message.id)) {
        q.reset();
        q.bind(1, *stored);
        q.bind(2, copy_box);
        q.bind(3, copy_id);
        q.exec();
    }
    // Parsed from the stored text rather than taken from the request, so the answer shows what a
    // later fetch will show.
    message.buttons = markup_of_stored(*stored);
}

Message Server::send_document(const Caller& caller,
                              const InputPeer& peer,
                              const DocumentSpec& document,
                              const FormattedText& caption,
                              const ReplyMarkup& markup)
{
    auto sent = m_impl->run_value<Message>("messages.sendMedia", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        m_impl->check_upload_size(tx, self, document.blob.size);
        const auto stored = stored_markup(tx, self, markup);
        // A type given by the client wins; only an empty one is guessed from the file name. The
        // result is checked for UTF-8 along with the name, since both may come from outside.
        const auto mime = document.mime_type.empty() ? mime_for(document.file_name) : document.mime_type;
        if (!qv::text::is_valid_utf8(document.file_name) || !qv::text::is_valid_utf8(mime))
            tx.fail(400, "MEDIA_INVALID");
        nlohmann::json attributes{{"file_name", document.file_name}};
        if (document.supports_streaming)
            attributes["video"] = {{"duration", 0.0}, {"w", 0}, {"h", 0}, {"supports_streaming", true}};
        MediaRow row;
        row.kind = "document";
        row.size = document.blob.size;
        row.mime_type = mime;
        row.attributes = qv::json::write(attributes, qv::json::compact());
        // The media row points to the content by its SHA-256. Nothing here writes the bytes, so
        // they have to reach the store by another way.
        row.blob = document.blob.sha256;
        // The media row comes before the message, which needs its id. If post() refuses the
        // message, its exception ends the transaction that holds both.
        const auto media_id = m_impl->insert_media(tx, self, row, sizes_json(document.thumbs));
        auto message = m_impl->post(tx, caller, self, peer, caption, media_id);
        m_impl->attach_markup(tx, self, peer, message, stored);
        return message;
    });
    return sent;
}

Message Server::send_media_ref(const Caller& caller,
                               const InputPeer& peer,
                               const MediaRef& media,
                               const FormattedText& caption)
{
    return m_impl->run_value<Message>("messages.sendMedia", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        const std::string_view kind = media.is_photo ? "photo" : "document";
        const auto row = m_impl->media_row(tx.db, media.id, false);
        // Access hashes are per account: a reference read by another account names nothing here.
        if (!row || row->kind != kind || media.access_hash != m_impl->access_hash(self.id, kind, media.id))
            tx.fail(400, "MEDIA_INVALID");
        // An empty reference and one that is no longer live have separate errors; the second tells
        // the client to fetch the media's message again for a new one.
        if (media.file_reference.empty())
            tx.fail(400, "FILE_REFERENCE_EMPTY");
        if (!m_impl->reference_live(self.id, media.id, media.file_reference))
            tx.fail(400, "FILE_REFERENCE_EXPIRED");
        // No new media row is made: the message points to the same media id, so one row serves all
        // messages that reuse it.
        return m_impl->post(tx, caller, self, peer, caption, media.id);
    });
}

std::vector<std::optional<Message>> Server::forward_messages(const Caller& caller,
                                                             const InputPeer& from,
                                                             const std::vector<MessageId>& ids,
                                                             const std::vector<std::int64_t>& random_ids,
                                                             const InputPeer& to,
                                                             const ForwardOptions& options)
{
    return m_impl->run_value<std::vector<std::optional<Message>>>("messages.forwardMessages", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        if (ids.empty() || ids.size() > static_cast<std::size_t>(kPageLimit))
            tx.fail(400, "MESSAGE_IDS_EMPTY");
        // The two lists run in parallel: random_ids[k] belongs to ids[k], and the loop below
        // relies on equal lengths.
        if (random_ids.size() != ids.size())
            tx.fail(400, "RANDOM_ID_INVALID");
        // Finished forwards are remembered for 24 hours. After that the same random id makes a new
        // copy.
        auto prune_use = qv::storage::sqlite::kept_statement(
            tx.db, "DELETE FROM forwarded_random_ids WHERE created_at < ?");
        auto& prune = *prune_use;
        prune.bind(1, tx.now - 24 * 3600);
        prune.exec();
        auto earlier_use = qv::storage::sqlite::kept_statement(
            tx.db, "SELECT box, message_id FROM forwarded_random_ids WHERE account_id = ? AND random_id = ?");
        auto& earlier = *earlier_use;
        auto earlier_copy_use = qv::storage::sqlite::kept_statement(
            tx.db,
            std::string("SELECT ") + kMessageColumns +
                " FROM messages WHERE box = ? AND id = ? AND deleted = 0");
        auto& earlier_copy = *earlier_copy_use;
        auto remember_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "INSERT INTO forwarded_random_ids(account_id, random_id, box, message_id, created_at) "
            "VALUES(?, ?, ?, ?, ?)");
        auto& remember = *remember_use;
        std::string box;
        PeerId origin = 0;
        std::optional<PeerId> peer_filter;
        if (from.kind == PeerKind::channel) {
            const auto chat = m_impl->input_channel(tx, self, from);
            m_impl->member_of(tx, chat.id, self.id); // a channel it cannot see: CHANNEL_PRIVATE
            box = channel_box(chat.id);
            origin = marked_channel(chat.id);
        } else if (from.kind == PeerKind::user) {
            const auto user = m_impl->input_user(tx, self, from, "PEER_ID_INVALID");
            // The private box mixes all chats of the account, so each source row must also belong
            // to the named peer.
            peer_filter = user.id;
            box = user_box(self.id);
            origin = user.id;
        } else {
            tx.fail(400, "PEER_ID_INVALID");
        }
        auto source_use = qv::storage::sqlite::kept_statement(
            tx.db,
            "SELECT peer, text, media_id, service, date, entities FROM messages "
            "WHERE box = ? AND id = ? AND deleted = 0");
        auto& source = *source_use;
        std::vector<std::optional<Message>> out;
        bool any = false;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const MessageId id = ids[k];
            earlier.reset();
            earlier.bind(1, self.id);
            earlier.bind(2, random_ids[k]);
            // This random id was already used, so the forward has been done: the earlier copy is
            // returned instead of a second one, or nullopt if it was deleted since. It counts as a
            // result either way, so repeating a finished call doesn't fail with
            // MESSAGE_ID_INVALID.
            if (earlier.executeStep()) {
                earlier_copy.reset();
                earlier_copy.bind(1, earlier.getColumn(0).getString());
                earlier_copy.bind(2, earlier.getColumn(1).getInt64());
                if (earlier_copy.executeStep())
                    out.emplace_back(m_impl->message_for(tx.db, self, earlier_copy));
                else
                    out.emplace_back(std::nullopt);
                any = true;
                continue;
            }
            source.reset();
            source.bind(1, box);
            source.bind(2, id);
            if (!source.executeStep() || (peer_filter && source.getColumn(0).getInt64() != *peer_filter) ||
                !source.getColumn(3).isNull()) {
                out.emplace_back(std::nullopt); // no copy of a missing or service message
                continue;
            }
            const std::optional<std::int64_t> media =
                source.getColumn(2).isNull() ? std::nullopt
                                             : std::optional<std::int64_t>(source.getColumn(2).getInt64());
            FormattedText text;
            // drop_captions concerns only messages with media. A plain text is always copied,
            // since nothing would be left without it.
            if (!(media && options.drop_captions)) {
                text.text = source.getColumn(1).getString();
                if (!source.getColumn(5).isNull())
                    text.entities = entities_of_json(source.getColumn(5).getString());
            }
            const std::int64_t date = source.getColumn(4).getInt64();
            // The target's rules as for any post: membership (CHANNEL_PRIVATE) and the right to post.
            Message copy = m_impl->post(tx, caller, self, to, text, media);
            // The box in which post() put the caller's copy; together with the id it is
            // remembered, so that a repeated call can find the message.
            const auto copy_box = to.kind == PeerKind::channel ? channel_box(to.id) : user_box(self.id);
            remember.reset();
            remember.bind(1, self.id);
            remember.bind(2, random_ids[k]);
            remember.bind(3, copy_box);
            remember.bind(4, copy.id);
            remember.bind(5, tx.now);
            remember.exec();
            // The header names the chat the message was taken from, its id there and its date. A
            // filled fwd column is what makes message_for() set forwarded, so with drop_author the
            // copy looks like a message of its own. Both sides of a private copy get the header.
            if (!options.drop_author) {
                const nlohmann::json header{{"from", origin}, {"msg_id", id}, {"date", date}};
                auto mark_use = qv::storage::sqlite::kept_statement(
                    tx.db, "UPDATE messages SET fwd = ? WHERE box = ? AND id = ?");
                auto& mark = *mark_use;
                for (const auto& [b, i] : m_impl->copies(tx.db, copy_box, copy.id)) {
                    mark.reset();
                    mark.bind(1, qv::json::write(header, qv::json::compact()));
                    mark.bind(2, b);
                    mark.bind(3, i);
                    mark.exec();
                }
                copy.forwarded = true;
            }
            out.emplace_back(std::move(copy));
            any = true;
        }
        // Single missing messages only leave gaps in the result; the call fails only if not one id
        // gave a result.
        if (!any)
            tx.fail(400, "MESSAGE_ID_INVALID");
        return out;
    });
}

std::int64_t Server::upload_size_limit(bool premium) const
{
    return m_store->upload_limits().max_bytes(premium);
}

std::optional<Bytes> Server::get_profile_photo(const Caller& caller, const InputPeer& peer)
{
    // Only the name of the blob is looked up under the mutex. The bytes are read after run_value()
    // has returned, so a slow read doesn't hold up other calls. A blob that can't be read gives
    // the same error as a user without a photo.
    const auto blob = m_impl->run_value<std::string>("upload.getFile", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        const auto user = m_impl->input_user(tx, self, peer, "LOCATION_INVALID");
        if (user.photo_blob.empty())
            tx.fail(400, "LOCATION_INVALID");
        return user.photo_blob;
    });
    auto bytes = m_store->read_blob(blob);
    if (!bytes.ok())
        throw RpcError(400, "LOCATION_INVALID", "upload.getFile");
    return Bytes(bytes->begin(), bytes->end());
}

} // namespace mtproto::sim
