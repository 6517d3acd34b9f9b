/*
 * Gives a tool control over the simulated server: it writes accounts, chats, roles, faults and
 * payments into the store, and posts or reads as a chosen account. Direct work runs in in_tx or
 * in_tx_value, one transaction under the server's mutex, where text references become rows and a
 * refusal is thrown. Acting as an account takes two steps: resolve_sender_target yields the
 * account id and input peer, then a Server handler is called once that transaction has ended.
 * Refusals from both paths come back as a qv::Result. Changes to usernames, keys or stored faults
 * are followed by a call that tells the server.
 */
#include "mtproto/sim/admin.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/crypto/digest.h"
#include "base/ids.h"
#include "base/json_text.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/detail/botapi_queue.h"
#include "mtproto/sim/detail/reply_markup_json.h"
#include "mtproto/sim/detail/server_impl.h"
#include "mtproto/sim/fault_rules.h"
#include "mtproto/sim/photo_sizes.h"

namespace mtproto::sim {

namespace {

/// A refusal of the tool itself (bad argument, unknown reference), as opposed to a Telegram rule.
class AdminFailure : public std::runtime_error
{
public:
    // The text goes to std::runtime_error, so that what() carries the message that error_of()
    // returns beside the code.
    AdminFailure(qv::ErrorCode code, const std::string& text)
        : std::runtime_error(text)
        , m_code(code)
    {}

    [[nodiscard]] qv::ErrorCode code() const { return m_code; }

private:
    qv::ErrorCode m_code;
};

// Ends a transaction body at once: in_tx catches the throw, lets the transaction fail and returns
// invalid_argument with this text. Being noreturn, it lets the caller go on to dereference what it
// has just tested, as resolve_ref does with *phone.
[[noreturn]] void bad(const std::string& text)
{
    throw AdminFailure(qv::ErrorCode::invalid_argument, text);
}

// The same for a reference that is well formed but names nothing. The separate code lets a caller
// tell a mistyped argument from a row that is not there.
[[noreturn]] void unknown(const std::string& text)
{
    throw AdminFailure(qv::ErrorCode::not_found, text);
}

/// Every text that reaches the store is UTF-8: one ill-formed byte would break each reader of it.
void require_utf8(std::string_view text, const char* what)
{
    // Throws through bad(), so it belongs inside a transaction body. The post methods test
    // is_valid_utf8 themselves instead, because they look at their text before a transaction is
    // open and have to return the error.
    if (!qv::text::is_valid_utf8(text))
        bad(std::string(what) + " is not valid UTF-8");
}

// Turns what a body or a handler threw into the error of a Result. The tool's own refusals keep
// their code and text, RPC errors are mapped, and other exceptions become `unknown` with their
// what() text.
qv::Error error_of(const std::exception& e)
{
    if (const auto* own = dynamic_cast<const AdminFailure*>(&e))
        return {own->code(), own->what()};
    if (const auto* rpc = dynamic_cast<const RpcError*>(&e)) {
        // to_error chooses the code; its message is then replaced by the exception's own what(),
        // so the caller reads the RPC error's text as it was thrown.
        auto error = to_error(*rpc);
        error.message = rpc->what();
        return error;
    }
    return {qv::ErrorCode::unknown, e.what()};
}

/// One transaction under the server's mutex; the first refusal is the result and nothing is written.
qv::Result<void> in_tx(Server::Impl& impl, const std::function<void(Tx&)>& body)
{
    // Held until the function returns, delivery of the news included, so another thread that takes
    // this mutex cannot change the store between the commit and the delivery.
    std::lock_guard lock(impl.mutex);
    std::optional<qv::Error> failure;
    std::vector<News> news;
    auto done = impl.store.transaction([&](Db& db) {
        // Cleared on entry, just as `tx` is built anew, so a body that is run again starts without
        // the refusal or the news of an earlier run.
        failure.reset();
        Tx tx{db, "admin", impl.now_unix(), std::nullopt, {}};
        try {
            body(tx);
        } catch (const AdminFailure& e) {
            failure = error_of(e);
            // Rethrown so that the transaction sees the exception and does not commit. The copy
            // kept in `failure` has the exact code and text, and is returned ahead of whatever
            // `done` holds.
            throw;
        } catch (const RpcError& e) {
            failure = error_of(e);
            throw;
        }
        // Reached only when the body returned normally: the news of a refused body goes away with
        // its Tx.
        news = std::move(tx.news);
    });
    if (failure)
        return *failure;
    // News goes out after the commit has succeeded. Delivered earlier, it could point a receiver
    // at rows that are then rolled back.
    if (done.ok())
        impl.deliver(news);
    return done;
}

// Carries a value out of the transaction through an optional, so R needs no default constructor.
// The last dereference relies on done.ok() meaning that the body ran to its end and filled `out`.
template <class R> qv::Result<R> in_tx_value(Server::Impl& impl, const std::function<R(Tx&)>& body)
{
    std::optional<R> out;
    auto done = in_tx(impl, [&](Tx& tx) { out.emplace(body(tx)); });
    if (!done.ok())
        return done.error();
    return std::move(*out);
}

/// Calls a server handler as an account; its RpcError becomes the result.
template <class F> auto as_result(F&& call) -> qv::Result<decltype(call())>
{
    // Catches every std::exception and not just RpcError, so a standard exception from a handler
    // also comes back as an error. It takes no lock and opens no transaction of its own; callers
    // use it after in_tx_value has returned.
    try {
        return call();
    } catch (const std::exception& e) {
        return error_of(e);
    }
}

// Finds the account behind "+phone", "@username" or "user:<id>"; the prefix alone decides which
// lookup is made, and other text is refused. "user:42" drops its first five characters and looks
// up 42. The `deleted` flag is not looked at here, so a caller to whom it matters tests it on the
// row, as resolve_chat_peer does.
AccountRow resolve_ref(Server::Impl& impl, Db& db, const std::string& ref)
{
    std::optional<AccountRow> row;
    if (ref.starts_with('+')) {
        // add_user stores the phone in the form normal_phone gives, so the lookup has to use that
        // form too, or the same number written differently would not be found.
        const auto phone = normal_phone(ref);
        if (!phone)
            bad("not a phone number: " + ref);
        row = impl.find_account_by_phone(db, *phone);
    } else if (ref.starts_with('@')) {
        row = impl.find_account_by_username(db, ref.substr(1));
    } else if (ref.starts_with("user:")) {
        const auto id = qv::parse_int64(ref.substr(5));
        if (!id)
            bad("not an account id: " + ref);
        row = impl.find_account(db, *id);
    } else {
        bad("an account is +phone, @username or user:<id>, not \"" + ref + "\"");
    }
    if (!row)
        unknown("no account " + ref);
    return *row;
}

// Finds the row of a channel or group from "@username" or a marked id. "-1000000000042" is above
// the channel base once negated, so it means channel 42; "-42" means basic group 42.
ChatRow resolve_chat_row(Server::Impl& impl, Db& db, const std::string& chat)
{
    std::optional<ChatRow> row;
    if (chat.starts_with('@')) {
        row = impl.find_chat_by_username(db, chat.substr(1));
    } else {
        const auto marked = qv::parse_int64(chat);
        // Marked ids of chats are below zero. Zero and positive numbers would read as a user in
        // kind_of, so they are refused before bare_id is applied.
        if (!marked || *marked >= 0)
            bad("a chat is -100<id>, -<id>, @username or me:<REF>, not \"" + chat + "\"");
        row = impl.find_chat(db, bare_id(*marked));
        // Channels and groups share the chats table and bare_id drops the mark, so the id alone
        // may find a row of the other kind. "-42" finds row 42, but if that row is a channel its
        // marked id is -1000000000042, and the match is thrown away.
        if (row && (kind_of(*marked) == PeerKind::channel) != row->is_channel())
            row.reset();
    }
    // A deleted chat is reported just like one that was not found, so callers of this function get
    // rows of live chats.
    if (!row || row->deleted)
        unknown("no chat " + chat);
    return *row;
}

InputPeer user_peer(Server::Impl& impl, const AccountRow& viewer, const AccountRow& user)
{
    // The hash is asked for by viewer as well as by user. A peer built for one account therefore
    // belongs to that account's calls and must not be reused with another caller.
    return InputPeer{PeerKind::user, user.id, impl.access_hash(viewer.id, "user", user.id)};
}

/// The peer as the viewer's own app addresses it: with the viewer's hashes.
InputPeer resolve_chat_peer(Server::Impl& impl, Db& db, const std::string& chat, const AccountRow& viewer)
{
    if (chat.starts_with("me:")) {
        // Saved Messages: the account's chat with itself, which no other account sees.
        const auto owner = resolve_ref(impl, db, chat.substr(3));
        // The text after "me:" is an account reference of its own: "me:user:42" resolves
        // "user:42". It must be the viewer, since Saved Messages open to their owner alone.
        if (owner.id != viewer.id)
            bad(chat + " is the Saved Messages of " + chat.substr(3) + ": act --as that account");
        return InputPeer{PeerKind::user, owner.id, impl.access_hash(viewer.id, "user", owner.id)};
    }
    // An account's phone or id names the private chat with it.
    if (chat.starts_with('+') || chat.starts_with("user:"))
        if (const auto user = resolve_ref(impl, db, chat); !user.deleted)
            return user_peer(impl, viewer, user);
    // A username names a channel or group, else an account: then the private chat with it.
    if (chat.starts_with('@') && !impl.find_chat_by_username(db, chat.substr(1))) {
        // A deleted account is passed over here; resolve_chat_row then looks the username up among
        // the chats again and answers that there is no such chat.
        if (const auto user = impl.find_account_by_username(db, chat.substr(1)); user && !user->deleted)
            return user_peer(impl, viewer, *user);
    }
    const auto row = resolve_chat_row(impl, db, chat);
    if (row.is_channel())
        return InputPeer{PeerKind::channel, row.id, impl.access_hash(viewer.id, "channel", row.id)};
    // A basic group is addressed by its id alone, so its access hash is 0.
    return InputPeer{PeerKind::chat, row.id, 0};
}

AccountInfo info_of(const AccountRow& row)
{
    AccountInfo info;
    info.id = row.id;
    info.is_bot = row.is_bot();
    info.phone = row.phone;
    info.first_name = row.first_name;
    info.last_name = row.last_name;
    info.username = row.username;
    info.premium = row.premium;
    // Only the fact that a password is set leaves the store, not the hash.
    info.has_password = !row.password_hash.empty();
    info.deleted = row.deleted;
    info.home_dc = row.home_dc;
    info.bot_owner = row.bot_owner;
    return info;
}

/// Telegram's username rules; a bot's name also ends in "bot", in any case.
void check_new_username(Server::Impl& impl, Tx& tx, const std::string& username, bool bot)
{
    require_utf8(username, "the username");
    if (!valid_username(username) || (bot && !qv::text::to_lower_ascii(username).ends_with("bot")))
        tx.fail(400, "USERNAME_INVALID");
    // This test and the write that follows it share one transaction under the mutex, so the name
    // cannot be taken by another request in between.
    if (impl.username_taken(tx.db, username))
        tx.fail(400, "USERNAME_OCCUPIED");
}

// Makes the part of a bot token that follows the colon: the fixed "AA" and then characters drawn
// from an alphabet of 64. As 64 divides 256 evenly, the modulo below favours no character; an
// alphabet of another length could lose that.
std::string new_bot_secret()
{
    static constexpr std::string_view kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    auto bytes = qv::crypto::random_bytes(35);
    // Without random bytes the throw leaves the caller's body before a secret is written, so no
    // token is built from predictable data.
    if (!bytes.ok())
        throw std::runtime_error(bytes.error().message);
    std::string secret = "AA";
    for (const char b : *bytes)
        secret += kChars[static_cast<unsigned char>(b) % kChars.size()];
    // Thirty-five drawn characters after the two fixed ones make 37; the cut drops the last two,
    // which leaves "AA" and 33 drawn characters.
    return secret.substr(0, 35);
}

// Sets the role in the one row a user has per chat, adding the row when there is none. An existing
// row keeps its date but loses its admin rights and rank, so an admin who is removed and later
// added again comes back as a plain member. Leaving and being banned are roles too: the row is
// rewritten, not deleted.
void write_role(Tx& tx, std::int64_t chat, std::int64_t user, const std::string& role)
{
    SQLite::Statement q(tx.db,
                        "INSERT INTO participants(chat_id, user_id, role, date) VALUES(?, ?, ?, ?) "
                        "ON CONFLICT(chat_id, user_id) DO UPDATE SET role = excluded.role, admin_rights = 0, "
                        "rank = ''");
    q.bind(1, chat);
    q.bind(2, user);
    q.bind(3, role);
    q.bind(4, tx.now);
    q.exec();
}

/// A refused post leaves no blob behind unless an earlier message already holds the same bytes.
void drop_unused_blob(Server::Impl& impl, const std::string& sha256)
{
    // Takes the mutex itself, so it is called after the transaction and the handler have returned,
    // not from inside a body.
    std::lock_guard lock(impl.mutex);
    try {
        // Blobs are stored under the hash of their content, so two posts of the same bytes share
        // one file. It may be removed only when neither a media row nor a profile photo names it;
        // otherwise the earlier message or photo would lose its data.
        SQLite::Statement q(impl.store.db(),
                            "SELECT 1 FROM media WHERE blob = ? UNION SELECT 1 FROM accounts "
                            "WHERE photo_blob = ? LIMIT 1");
        q.bind(1, sha256);
        q.bind(2, sha256);
        if (q.executeStep())
            return;
    } catch (const std::exception&) {
        return; // when in doubt keep it: an unused blob is only wasted space
    }
    std::error_code ec;
    // The overload with an error code does not throw on a file system error: a failed clean-up
    // must not replace the refusal that led here.
    std::filesystem::remove(impl.store.blob_path(sha256), ec);
}

/// The account acting as `as_ref` and its own peer of `chat`, resolved in one read.
struct SenderTarget
{
    std::int64_t account;
    InputPeer peer;
};

/// With `upload_size`, a file the account may not send is refused before its bytes are copied.
qv::Result<SenderTarget> resolve_sender_target(Server::Impl& impl,
                                               const std::string& chat,
                                               const std::string& as_ref,
                                               std::optional<std::int64_t> upload_size = std::nullopt)
{
    // An id and a peer leave the transaction, not rows: the handler that uses them runs after the
    // mutex is released, when a row read here could be out of date.
    return in_tx_value<SenderTarget>(impl, [&](Tx& tx) {
        const auto as = resolve_ref(impl, tx.db, as_ref);
        auto target = SenderTarget{as.id, resolve_chat_peer(impl, tx.db, chat, as)};
        if (upload_size)
            impl.check_upload_size(tx, as, *upload_size);
        return target;
    });
}

// Ties a word of the text form to the flag it stands for through a pointer to member, so that
// parse_admin_rights and admin_rights_text work from one table and cannot disagree on a name.
struct RightWord
{
    std::string_view name;
    bool AdminRights::*field;
};

// admin_rights_text writes the words in this order, whatever order they were given in. A right
// added here must also be named in the error text of parse_admin_rights, which spells the list out
// by hand.
constexpr RightWord kRightWords[] = {
    {"post", &AdminRights::post_messages},
    {"edit", &AdminRights::edit_messages},
    {"delete", &AdminRights::delete_messages},
    {"invite", &AdminRights::invite_users},
    {"ban", &AdminRights::ban_users},
    {"info", &AdminRights::change_info},
    {"pin", &AdminRights::pin_messages},
    {"add_admins", &AdminRights::add_admins},
    {"anonymous", &AdminRights::anonymous},
    {"call", &AdminRights::manage_call},
    {"other", &AdminRights::other},
    {"topics", &AdminRights::manage_topics},
};

} // namespace

// Reads a comma-separated list of words. Each known word switches one flag on, so order and
// repeats do not matter; empty words are skipped, and "post,,pin," means post and pin. Empty text
// is accepted and gives no rights.
qv::Result<AdminRights> parse_admin_rights(std::string_view text)
{
    AdminRights rights;
    while (!text.empty()) {
        const auto cut = text.find(',');
        const auto word = text.substr(0, cut);
        // At the last word `cut` is npos, and npos + 1 wraps round to 0: without this case substr
        // would return the same text again and the loop would not end.
        text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
        if (word.empty())
            continue;
        if (word == "all") {
            // Replaces what was read so far by the full set; words that come after "all" are still
            // read and added to it.
            rights = AdminRights::all();
            continue;
        }
        const auto* it = std::find_if(std::begin(kRightWords),
                                      std::end(kRightWords),
                                      [&](const RightWord& w) { return w.name == word; });
        // One unknown word refuses the whole list, and the rights read before it are dropped, so a
        // typing error cannot grant a part of what was meant.
        if (it == std::end(kRightWords))
            return qv::Error{
                qv::ErrorCode::invalid_argument,
                "unknown right \"" + std::string(word) +
                    "\" (post, edit, delete, invite, ban, info, pin, add_admins, anonymous, call, other, "
                    "topics, all)"};
        rights.*(it->field) = true;
    }
    return rights;
}

// The way back from parse_admin_rights: flags for post and pin give "post,pin", which parses to
// the same two flags. A full set is written word by word, not as "all", and no rights give an
// empty text.
std::string admin_rights_text(const AdminRights& rights)
{
    std::string out;
    for (const auto& word : kRightWords)
        if (rights.*(word.field)) {
            if (!out.empty())
                out += ',';
            out += word.name;
        }
    return out;
}

Admin::Admin(Server& server)
    : m_server(server)
{}

// Adding an api id that is already there replaces its hash and title, so the same call serves to
// correct an app.
qv::Result<AppInfo> Admin::add_app(int api_id, const std::string& api_hash, const std::string& title)
{
    return in_tx_value<AppInfo>(*m_server.m_impl, [&](Tx& tx) {
        if (api_id <= 0)
            bad("the api id must be a positive number");
        // The lambda takes unsigned char because std::isxdigit is undefined for negative values,
        // which a plain char outside ASCII may have.
        if (api_hash.size() < 8 ||
            !std::all_of(api_hash.begin(), api_hash.end(), [](unsigned char c) { return std::isxdigit(c); }))
            bad("the api hash must be at least 8 hexadecimal digits");
        require_utf8(title, "the title");
        SQLite::Statement q(
            tx.db,
            "INSERT INTO apps(api_id, api_hash, title) VALUES(?, ?, ?) "
            "ON CONFLICT(api_id) DO UPDATE SET api_hash = excluded.api_hash, title = excluded.title");
        q.bind(1, api_id);
        q.bind(2, api_hash);
        q.bind(3, title);
        q.exec();
        return AppInfo{api_id, api_hash, title};
    });
}

qv::Result<std::vector<AppInfo>> Admin::list_apps()
{
    return in_tx_value<std::vector<AppInfo>>(*m_server.m_impl, [&](Tx& tx) {
        std::vector<AppInfo> apps;
        SQLite::Statement q(tx.db, "SELECT api_id, api_hash, title FROM apps ORDER BY api_id");
        while (q.executeStep())
            apps.push_back(
                AppInfo{q.getColumn(0).getInt(), q.getColumn(1).getString(), q.getColumn(2).getString()});
        return apps;
    });
}

// Checks the whole request before it draws an id and inserts, and returns the new account's id.
// The checks and the insert are one transaction, so a phone or username found free is still free
// when the row is written.
qv::Result<std::int64_t> Admin::add_user(const UserSpec& wanted)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::int64_t>(impl, [&](Tx& tx) {
        const auto phone = normal_phone(wanted.phone);
        if (!phone)
            bad("not a phone number: \"" + wanted.phone + "\"");
        require_utf8(wanted.first_name, "the first name");
        require_utf8(wanted.last_name, "the last name");
        if (wanted.first_name.empty())
            bad("a user needs a first name");
        if (wanted.dc < 1 || wanted.dc > 5)
            bad("the data centre is 1 to 5");
        if (!parse_sent_code_type(wanted.code_type))
            bad("unknown code type \"" + wanted.code_type + "\"");
        // The phone of a deleted account is free again, as it is on Telegram.
        if (const auto holder = impl.find_account_by_phone(tx.db, *phone); holder && !holder->deleted)
            tx.fail(400, "PHONE_NUMBER_OCCUPIED");
        if (!wanted.username.empty())
            check_new_username(impl, tx, wanted.username, false);
        const auto id = Store::next_id(tx.db, "user", kFirstUserId);
        SQLite::Statement q(tx.db,
                            "INSERT INTO accounts(id, kind, phone, first_name, last_name, username, premium, "
                            "premium_since, home_dc, password_hash, code_type, created_at) "
                            "VALUES(?, 'user', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        q.bind(1, id);
        q.bind(2, *phone);
        q.bind(3, wanted.first_name);
        q.bind(4, wanted.last_name);
        // bind with an index and no value stores NULL. That is how "none" is written here, and
        // below for premium_since and password_hash; an empty string would be a value of its own.
        if (wanted.username.empty())
            q.bind(5);
        else
            q.bind(5, wanted.username);
        q.bind(6, wanted.premium ? 1 : 0);
        if (wanted.premium)
            q.bind(7, tx.now);
        else
            q.bind(7);
        q.bind(8, wanted.dc);
        if (wanted.password.empty())
            q.bind(9);
        else
            q.bind(9, make_password_hash(wanted.password));
        // The type was parsed once above and refused if unknown, so the optional holds a value
        // here. What is stored is its short name, not the caller's text; last_code parses it back.
        q.bind(10, std::string(short_name(*parse_sent_code_type(wanted.code_type))));
        q.bind(11, tx.now);
        q.exec();
        return id;
    });
}

qv::Result<std::vector<AccountInfo>> Admin::list_users()
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::vector<AccountInfo>>(impl, [&](Tx& tx) {
        std::vector<std::int64_t> ids;
        // There is no filter, so deleted accounts are listed too and can be told by their
        // `deleted` flag.
        SQLite::Statement q(tx.db, "SELECT id FROM accounts ORDER BY id");
        while (q.executeStep())
            ids.push_back(q.getColumn(0).getInt64());
        std::vector<AccountInfo> out;
        // Dereferenced without a test because the ids were read in this same transaction, under
        // the mutex, so their rows are still there.
        for (const auto id : ids)
            out.push_back(info_of(*impl.find_account(tx.db, id)));
        return out;
    });
}

qv::Result<AccountInfo> Admin::show_user(const std::string& ref)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<AccountInfo>(impl, [&](Tx& tx) { return info_of(resolve_ref(impl, tx.db, ref)); });
}

// Applies the changes that are present and leaves the other columns alone. They share one
// transaction: if the username is refused, a premium or password change made just before it is
// undone as well.
qv::Result<void> Admin::set_user(const std::string& ref, const UserChanges& changes)
{
    auto& impl = *m_server.m_impl;
    auto done = in_tx(impl, [&](Tx& tx) {
        const auto row = resolve_ref(impl, tx.db, ref);
        auto set = [&](const char* sql, const std::function<void(SQLite::Statement&)>& bind) {
            SQLite::Statement q(tx.db, sql);
            bind(q);
            q.exec();
        };
        if (changes.premium)
            set("UPDATE accounts SET premium = ?, premium_since = ? WHERE id = ?", [&](SQLite::Statement& q) {
                // The flag and its date move together. Switching premium on for an account that
                // has it already starts premium_since again at the current time; switching it off
                // clears the date to NULL.
                q.bind(1, *changes.premium ? 1 : 0);
                if (*changes.premium)
                    q.bind(2, tx.now);
                else
                    q.bind(2);
                q.bind(3, row.id);
            });
        if (changes.password)
            set("UPDATE accounts SET password_hash = ? WHERE id = ?", [&](SQLite::Statement& q) {
                // An empty password is a request to remove it: NULL is stored, while an absent one
                // skips this block and keeps the old hash.
                if (changes.password->empty())
                    q.bind(1);
                else
                    q.bind(1, make_password_hash(*changes.password));
                q.bind(2, row.id);
            });
        if (changes.username) {
            if (changes.username->empty() && row.is_bot())
                tx.fail(400, "USERNAME_INVALID"); // a bot always has a username
            // A name that differs from the present one only in the case of its ASCII letters is
            // the account's own, so the check for taken names is left out; "Shop_Bot" can become
            // "shop_bot" this way.
            if (!changes.username->empty() &&
                qv::text::to_lower_ascii(*changes.username) != qv::text::to_lower_ascii(row.username))
                check_new_username(impl, tx, *changes.username, row.is_bot());
            set("UPDATE accounts SET username = ? WHERE id = ?", [&](SQLite::Statement& q) {
                if (changes.username->empty())
                    q.bind(1);
                else
                    q.bind(1, *changes.username);
                q.bind(2, row.id);
            });
        }
        // The row and its id stay, marked as deleted. add_user treats the phone of such a row as
        // free.
        if (changes.remove)
            set("UPDATE accounts SET deleted = 1 WHERE id = ?",
                [&](SQLite::Statement& q) { q.bind(1, row.id); });
    });
    impl.forget_known_keys(); // usernames and deletion are what file traffic knows of an account
    return done;
}

qv::Result<void> Admin::set_profile_photo(const std::string& ref, const std::filesystem::path& image)
{
    auto& impl = *m_server.m_impl;
    // The image is copied before the transaction, so the server's mutex is not held during file
    // work. If the reference then names no account, the blob stays behind unused.
    auto blob = impl.store.put_blob_file(image);
    if (!blob.ok())
        return blob.error();
    return in_tx(impl, [&](Tx& tx) {
        const auto row = resolve_ref(impl, tx.db, ref);
        SQLite::Statement q(tx.db, "UPDATE accounts SET photo_blob = ? WHERE id = ?");
        q.bind(1, blob->sha256);
        q.bind(2, row.id);
        q.exec();
    });
}

qv::Result<CodeInfo> Admin::last_code(const std::string& phone_text)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<CodeInfo>(impl, [&](Tx& tx) {
        const auto phone = normal_phone(phone_text);
        if (!phone)
            bad("not a phone number: \"" + phone_text + "\"");
        // Issue times are whole seconds, so two codes may share one; the row id then decides which
        // is the latest.
        SQLite::Statement q(
            tx.db,
            "SELECT code, type, issued_at, expires_at, state FROM login_codes WHERE phone = ? "
            "ORDER BY issued_at DESC, rowid DESC LIMIT 1");
        q.bind(1, *phone);
        if (!q.executeStep())
            unknown("no login code was sent to " + *phone);
        CodeInfo info;
        info.phone = *phone;
        info.code = q.getColumn(0).getString();
        // A stored type that no longer parses is shown as `other`, so the code itself can still be
        // read.
        info.type = std::string(
            type_name(parse_sent_code_type(q.getColumn(1).getString()).value_or(SentCodeType::other)));
        info.issued_at = from_unix(q.getColumn(2).getInt64());
        info.expires_at = from_unix(q.getColumn(3).getInt64());
        info.state = q.getColumn(4).getString();
        // Expiry is worked out on reading and the row is not changed. The end is exclusive: a code
        // with expires_at 100 is active at 99 and expired at 100. Other states, such as a used
        // code's, are reported as stored.
        if (info.state == "active" && tx.now >= q.getColumn(3).getInt64())
            info.state = "expired";
        return info;
    });
}

qv::Result<BotCreated> Admin::add_bot(const BotSpec& wanted)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<BotCreated>(impl, [&](Tx& tx) {
        const auto owner = resolve_ref(impl, tx.db, wanted.owner);
        // The owner must be a person's account: a bot cannot own a bot, so ownership is one level
        // deep.
        if (owner.is_bot())
            bad("a bot cannot own a bot");
        require_utf8(wanted.first_name, "the first name");
        check_new_username(impl, tx, wanted.username, true);
        if (wanted.dc && (*wanted.dc < 1 || *wanted.dc > 5))
            bad("the data centre is 1 to 5");
        const auto id = Store::next_id(tx.db, "bot", kFirstBotId);
        const auto secret = new_bot_secret();
        SQLite::Statement q(
            tx.db,
            "INSERT INTO accounts(id, kind, first_name, username, home_dc, bot_secret, bot_owner, "
            "created_at) VALUES(?, 'bot', ?, ?, ?, ?, ?, ?)");
        q.bind(1, id);
        q.bind(2, wanted.first_name.empty() ? wanted.username : wanted.first_name);
        q.bind(3, wanted.username);
        // Without a wanted data centre the id picks one, which spreads bots over the five: id 7
        // gives 1 + 7 % 5 = 3.
        q.bind(4, wanted.dc.value_or(static_cast<int>(1 + id % 5)));
        q.bind(5, secret);
        q.bind(6, owner.id);
        q.bind(7, tx.now);
        q.exec();
        // The token is "<id>:<secret>". bot_token puts the same text together again and hashes it
        // on revocation, so the format has to stay alike in both methods.
        return BotCreated{id, std::to_string(id) + ":" + secret};
    });
}

// Returns the current token, or with `revoke` replaces the secret and returns the new one. The bot
// keeps its id, so the part before the colon does not change.
qv::Result<std::string> Admin::bot_token(const std::string& ref, bool revoke)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::string>(impl, [&](Tx& tx) {
        const auto bot = resolve_ref(impl, tx.db, ref);
        if (!bot.is_bot())
            bad(ref + " is not a bot");
        const auto current = std::to_string(bot.id) + ":" + bot.bot_secret;
        if (!revoke)
            return current;
        // Keeps a mark for the old token under the SHA-256 of its whole text, id and colon
        // included, so the token itself is not kept. The mark and the new secret are committed
        // together: the old token is not marked while it is still the stored one.
        SQLite::Statement mark(tx.db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, '1')");
        mark.bind(1, "revoked_token:" + qv::crypto::to_hex(qv::crypto::sha256(current)));
        mark.exec();
        const auto secret = new_bot_secret();
        SQLite::Statement q(tx.db, "UPDATE accounts SET bot_secret = ? WHERE id = ?");
        q.bind(1, secret);
        q.bind(2, bot.id);
        q.exec();
        return std::to_string(bot.id) + ":" + secret;
    });
}

qv::Result<std::int64_t> Admin::add_channel(const ChannelSpec& wanted)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::int64_t>(impl, [&](Tx& tx) {
        const auto owner = resolve_ref(impl, tx.db, wanted.owner);
        if (owner.is_bot())
            bad("bots cannot create channels");
        require_utf8(wanted.title, "the title");
        if (wanted.title.empty())
            bad("a channel needs a title");
        if (!wanted.username.empty())
            check_new_username(impl, tx, wanted.username, false);
        const auto id = Store::next_id(tx.db, "channel", kFirstChannelId);
        SQLite::Statement q(tx.db,
                            "INSERT INTO chats(id, kind, title, username, creator_id, created_at) "
                            "VALUES(?, ?, ?, ?, ?, ?)");
        q.bind(1, id);
        // Supergroups and broadcast channels differ here in `kind` alone; they share one id
        // counter and the same marked form.
        q.bind(2, wanted.megagroup ? "megagroup" : "channel");
        q.bind(3, wanted.title);
        if (wanted.username.empty())
            q.bind(4);
        else
            q.bind(4, wanted.username);
        q.bind(5, owner.id);
        q.bind(6, tx.now);
        q.exec();
        // The creator is recorded twice, in chats.creator_id and as a participant. set_admin and
        // member_ban read the first, list_admins the second, so both have to be written.
        write_role(tx, id, owner.id, "creator");
        // As on Telegram, a channel opens with its "created" service message (id 1), so its owner's
        // dialogs list it before any post.
        impl.insert_service_message(
            tx, channel_box(id), marked_channel(id), owner.id, kChannelCreateAction, wanted.title);
        return id;
    });
}

qv::Result<void> Admin::member_add(const std::string& chat, const std::string& ref)
{
    auto& impl = *m_server.m_impl;
    return in_tx(impl, [&](Tx& tx) {
        const auto row = resolve_chat_row(impl, tx.db, chat);
        const auto user = resolve_ref(impl, tx.db, ref);
        // A row is not proof of membership, as it may say "left" or "banned"; member() decides.
        // Adding such a user writes "member" over the old role, which also lifts a ban.
        const auto part = impl.find_participant(tx.db, row.id, user.id);
        if (part && part->member())
            bad(ref + " is already a member of " + chat);
        write_role(tx, row.id, user.id, "member");
    });
}

qv::Result<void> Admin::member_remove(const std::string& chat, const std::string& ref)
{
    auto& impl = *m_server.m_impl;
    return in_tx(impl, [&](Tx& tx) {
        const auto row = resolve_chat_row(impl, tx.db, chat);
        const auto user = resolve_ref(impl, tx.db, ref);
        const auto part = impl.find_participant(tx.db, row.id, user.id);
        if (!part || !part->member())
            bad(ref + " is not a member of " + chat);
        // The creator's role has to stay in place: list_admins finds the creator by it, and
        // chats.creator_id would go on naming someone who had left.
        if (part->role == "creator")
            bad("the creator cannot leave " + chat);
        write_role(tx, row.id, user.id, "left");
    });
}

qv::Result<void> Admin::member_ban(const std::string& chat, const std::string& ref)
{
    auto& impl = *m_server.m_impl;
    return in_tx(impl, [&](Tx& tx) {
        const auto row = resolve_chat_row(impl, tx.db, chat);
        const auto user = resolve_ref(impl, tx.db, ref);
        // Compared by id and not by role, since a ban asks for no participant row: a user who has
        // not joined can be banned in advance, and write_role then adds the row.
        if (user.id == row.creator_id)
            bad("the creator cannot be banned");
        write_role(tx, row.id, user.id, "banned");
    });
}

// Works in two stages: a transaction resolves the texts, then edit_admin is called as the
// channel's creator. The change thus goes through the server's own handler instead of being
// written into participants here. Basic groups are refused; set_group_admin deals with those.
qv::Result<void> Admin::set_admin(const std::string& chat,
                                  const std::string& ref,
                                  const AdminRights& rights,
                                  const std::string& rank)
{
    auto& impl = *m_server.m_impl;

    struct Target
    {
        std::int64_t creator;
        InputPeer channel, user;
    };

    auto target = in_tx_value<Target>(impl, [&](Tx& tx) {
        require_utf8(rank, "the rank");
        const auto row = resolve_chat_row(impl, tx.db, chat);
        if (!row.is_channel())
            bad(chat + " is not a channel or supergroup");
        const auto creator = impl.find_account(tx.db, row.creator_id);
        const auto user = resolve_ref(impl, tx.db, ref);
        // Both peers carry the creator's hashes, not those of the user being promoted, because the
        // creator is the caller of edit_admin.
        return Target{
            row.creator_id,
            InputPeer{PeerKind::channel, row.id, impl.access_hash(row.creator_id, "channel", row.id)},
            user_peer(impl, *creator, user)};
    });
    if (!target.ok())
        return target.error();
    // Runs after in_tx_value has returned and released the mutex. The result of edit_admin is not
    // needed, so the exception is turned into an error here instead of through as_result.
    try {
        m_server.edit_admin(Caller::as(target->creator), target->channel, target->user, rights, rank);
    } catch (const std::exception& e) {
        return error_of(e);
    }
    return qv::ok_result();
}

qv::Result<void> Admin::remove_admin(const std::string& chat, const std::string& ref)
{
    // Removal is a change to no rights and no rank, so the conditions of set_admin hold here too,
    // among them that the chat is a channel or supergroup.
    return set_admin(chat, ref, AdminRights{}, {});
}

qv::Result<std::vector<AdminEntry>> Admin::list_admins(const std::string& chat)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::vector<AdminEntry>>(impl, [&](Tx& tx) {
        const auto row = resolve_chat_row(impl, tx.db, chat);
        // The comparison role = 'admin' is 0 for the creator and 1 for an admin, so the creator
        // comes first and the admins follow by date, with the user id to settle ties.
        SQLite::Statement q(
            tx.db,
            "SELECT user_id FROM participants WHERE chat_id = ? AND role IN ('creator', 'admin') "
            "ORDER BY role = 'admin', date, user_id");
        q.bind(1, row.id);
        std::vector<AdminEntry> out;
        while (q.executeStep()) {
            const auto user = impl.find_account(tx.db, q.getColumn(0).getInt64());
            const auto part = impl.find_participant(tx.db, row.id, q.getColumn(0).getInt64());
            if (!user || !part)
                continue;
            AdminEntry entry;
            // Names the user by the most readable handle there is: username, then phone, then id.
            // The last case needs no stored text, so the entry is not left blank.
            entry.user = !user->username.empty() ? "@" + user->username
                         : !user->phone.empty()  ? user->phone
                                                 : "user:" + std::to_string(user->id);
            entry.role = part->role;
            // The creator's power comes from the role and not from a stored set, so the full set
            // is shown in place of the row's rights.
            entry.rights = part->role == "creator" ? AdminRights::all() : part->rights;
            entry.rank = part->rank;
            out.push_back(std::move(entry));
        }
        return out;
    });
}

// Goes from cheap checks to costly ones: the path, name and caption first, then the account and
// its upload limit, then the copy into the store, and the handler last. A refusal in the early
// steps therefore leaves nothing on disk.
qv::Result<Message> Admin::post_file(const PostFileSpec& wanted)
{
    auto& impl = *m_server.m_impl;
    std::error_code ec;
    // file_size reports a missing path through `ec` instead of throwing. is_regular_file is asked
    // as well, because a path that exists may still be a directory or a device.
    const auto size = std::filesystem::file_size(wanted.path, ec);
    if (ec || !std::filesystem::is_regular_file(wanted.path, ec))
        return qv::Error{qv::ErrorCode::invalid_argument, "not a file: " + wanted.path.string()};
    // With no name given, the last component of the path is used. It may hold bytes that are not
    // UTF-8, which is why the check below words its refusal differently for the two cases.
    const auto name = wanted.name.empty() ? wanted.path.filename().string() : wanted.name;
    if (!qv::text::is_valid_utf8(wanted.caption))
        return qv::Error{qv::ErrorCode::invalid_argument, "the caption is not valid UTF-8"};
    if (!qv::text::is_valid_utf8(name))
        return qv::Error{qv::ErrorCode::invalid_argument,
                         wanted.name.empty() ? "the file's name is not valid UTF-8: give the document a name"
                                             : "the file name is not valid UTF-8"};

    auto target = resolve_sender_target(impl, wanted.chat, wanted.as, static_cast<std::int64_t>(size));
    if (!target.ok())
        return target.error();
    auto blob = impl.store.put_blob_file(wanted.path); // content-addressed: an unused blob is harmless
    if (!blob.ok())
        return blob.error();
    DocumentSpec doc{*blob, name, {}, wanted.streaming, {}};
    // A thumbnail is optional, but one that was asked for and cannot be made refuses the post
    // instead of sending the document without it.
    if (!wanted.thumb.empty()) {
        auto thumb = make_document_thumb(wanted.thumb);
        if (!thumb.ok())
            return thumb.error();
        auto thumb_blob = impl.store.put_blob_bytes(thumb->jpeg);
        if (!thumb_blob.ok())
            return thumb_blob.error();
        doc.thumbs.push_back(PhotoSizeSpec{thumb->type, thumb->w, thumb->h, *thumb_blob});
    }
    // Kept in a variable and not returned directly, so that a refused post can still drop the
    // document's blob before the error goes back.
    auto posted = as_result([&] {
        return m_server.send_document(
            Caller::as(target->account), target->peer, doc, FormattedText{wanted.caption, {}});
    });
    // Size blobs are named only inside other media's size lists, which drop_unused_blob does not read:
    // a refused post leaves them, as wasted space at worst.
    if (!posted.ok())
        drop_unused_blob(impl, blob->sha256);
    return posted;
}

qv::Result<Message> Admin::post_photo(const PostPhotoSpec& wanted)
{
    auto& impl = *m_server.m_impl;
    if (!qv::text::is_valid_utf8(wanted.caption))
        return qv::Error{qv::ErrorCode::invalid_argument, "the caption is not valid UTF-8"};
    // Scaling comes before the account is resolved, unlike in post_file, because the size held
    // against the upload limit is that of the last JPEG made here and not that of the source file.
    auto sizes = make_photo_sizes(wanted.path);
    if (!sizes.ok())
        return sizes.error();
    auto target = resolve_sender_target(
        impl, wanted.chat, wanted.as, static_cast<std::int64_t>(sizes->back().jpeg.size()));
    if (!target.ok())
        return target.error();
    PhotoSpec photo;
    // Every size becomes a blob of its own, in the order in which the sizes were made.
    for (const auto& size : *sizes) {
        auto blob = impl.store.put_blob_bytes(size.jpeg);
        if (!blob.ok())
            return blob.error();
        photo.sizes.push_back(PhotoSizeSpec{size.type, size.w, size.h, *blob});
    }
    return as_result([&] {
        return m_server.send_photo(
            Caller::as(target->account), target->peer, photo, FormattedText{wanted.caption, {}});
    });
}

qv::Result<Message>
Admin::post_text(const std::string& chat, const std::string& text, const std::string& as_ref)
{
    auto& impl = *m_server.m_impl;
    // Tested before the target is resolved: ill-formed text is refused without taking the server's
    // mutex.
    if (!qv::text::is_valid_utf8(text))
        return qv::Error{qv::ErrorCode::invalid_argument, "the text is not valid UTF-8"};

    auto target = resolve_sender_target(impl, chat, as_ref);
    if (!target.ok())
        return target.error();
    return as_result([&] {
        // The text goes out literally, with an empty second member in FormattedText; markup
        // characters in it are not interpreted here.
        return m_server.send_message(Caller::as(target->account), target->peer, FormattedText{text, {}});
    });
}

qv::Result<Message>
Admin::post_text(const std::string& chat, const FormattedText& text, const std::string& as_ref)
{
    auto& impl = *m_server.m_impl;
    if (!qv::text::is_valid_utf8(text.text))
        return qv::Error{qv::ErrorCode::invalid_argument, "the text is not valid UTF-8"};
    auto target = resolve_sender_target(impl, chat, as_ref);
    if (!target.ok())
        return target.error();
    // Takes the same path as the plain overload, but hands on the caller's FormattedText whole, so
    // the formatting it carries goes with it.
    return as_result([&] { return m_server.send_message(Caller::as(target->account), target->peer, text); });
}

qv::Result<void> Admin::set_blocked(const std::string& as_ref, const std::string& ref, bool blocked)
{
    auto& impl = *m_server.m_impl;
    return in_tx(impl, [&](Tx& tx) {
        const auto owner = resolve_ref(impl, tx.db, as_ref);
        const auto user = resolve_ref(impl, tx.db, ref);
        if (owner.id == user.id)
            bad("an account cannot block itself");
        // Both directions can be repeated without an error: a second block hits ON CONFLICT DO
        // NOTHING and keeps the first date, and deleting a missing row changes nothing.
        SQLite::Statement q(tx.db,
                            blocked ? "INSERT INTO blocks(owner, user_id, created_at) VALUES(?, ?, ?) "
                                      "ON CONFLICT DO NOTHING"
                                    : "DELETE FROM blocks WHERE owner = ? AND user_id = ?");
        q.bind(1, owner.id);
        q.bind(2, user.id);
        // The DELETE has two parameters and the INSERT three. Binding an index the statement does
        // not have makes SQLiteCpp throw, so the date is bound in one case only.
        if (blocked)
            q.bind(3, tx.now);
        q.exec();
    });
}

qv::Result<void> Admin::set_contact(const std::string& as_ref, const std::string& ref, bool contact)
{
    auto& impl = *m_server.m_impl;
    return in_tx(impl, [&](Tx& tx) {
        const auto owner = resolve_ref(impl, tx.db, as_ref);
        const auto user = resolve_ref(impl, tx.db, ref);
        // Only the owner of the list is tested: a bot has no contacts of its own but may be
        // someone's contact. The relation also runs one way, so adding A to B's list leaves A's
        // own list alone.
        if (owner.is_bot())
            bad("bots have no contacts");
        if (owner.id == user.id)
            bad("an account cannot be its own contact");
        // Works as set_blocked does: repeating a call changes nothing, and a contact added twice
        // keeps its first date.
        SQLite::Statement q(tx.db,
                            contact ? "INSERT INTO contacts(owner, user_id, created_at) VALUES(?, ?, ?) "
                                      "ON CONFLICT DO NOTHING"
                                    : "DELETE FROM contacts WHERE owner = ? AND user_id = ?");
        q.bind(1, owner.id);
        q.bind(2, user.id);
        if (contact)
            q.bind(3, tx.now);
        q.exec();
    });
}

// Lists what others did in a chat, such as the actions and drafts recorded in chat_activity, as
// seen by one account. `since` is exclusive: passing 5 returns entries from seq 6 on, so a caller
// can hand back the last seq it has seen to get just the newer ones.
qv::Result<std::vector<ActivityEntry>>
Admin::activity(const std::string& chat, const std::string& as_ref, std::int64_t since)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::vector<ActivityEntry>>(impl, [&](Tx& tx) {
        const auto viewer = resolve_ref(impl, tx.db, as_ref);
        const auto peer = resolve_chat_peer(impl, tx.db, chat, viewer);
        // A private chat shows what the other side did towards the viewer; a channel what its members did.
        std::string sql = "SELECT seq, actor_id, kind, action, text, draft_id, created_at FROM chat_activity "
                          "WHERE seq > ? AND ";
        // The two filters name their columns in opposite order, and the bindings below follow
        // them. In a private chat the other side is the actor and the viewer is the peer;
        // elsewhere the chat is the peer and the viewer's own actions are left out.
        sql += peer.kind == PeerKind::user ? "actor_id = ? AND peer = ?" : "peer = ? AND actor_id != ?";
        sql += " ORDER BY seq";
        SQLite::Statement q(tx.db, sql);
        q.bind(1, since);
        if (peer.kind == PeerKind::user) {
            q.bind(2, peer.id);
            q.bind(3, viewer.id);
        } else {
            // Chats are recorded here by marked id while `peer` holds the bare one, so it is
            // marked again: channel 42 is looked up as -1000000000042, basic group 42 as -42.
            q.bind(2, peer.kind == PeerKind::channel ? marked_channel(peer.id) : marked_chat(peer.id));
            q.bind(3, viewer.id);
        }
        std::vector<ActivityEntry> out;
        while (q.executeStep()) {
            ActivityEntry entry;
            entry.seq = q.getColumn(0).getInt64();
            const auto actor = impl.find_account(tx.db, q.getColumn(1).getInt64());
            // An actor whose account cannot be loaded is still listed, by the id from the activity
            // row, so no entry disappears.
            entry.actor = !actor                     ? "user:" + std::to_string(q.getColumn(1).getInt64())
                          : !actor->username.empty() ? "@" + actor->username
                          : !actor->phone.empty()    ? actor->phone
                                                     : "user:" + std::to_string(actor->id);
            entry.kind = q.getColumn(2).getString();
            entry.action = q.getColumn(3).getString();
            entry.text = q.getColumn(4).getString();
            if (!q.getColumn(5).isNull())
                entry.draft_id = q.getColumn(5).getInt64();
            entry.at = from_unix(q.getColumn(6).getInt64());
            out.push_back(std::move(entry));
        }
        return out;
    });
}

// Plays a payment in two stages. The first transaction records a pending pre-checkout query and
// queues it for the bot; the loop then looks for the bot's answer until payment.wait has passed,
// and settles it. The mutex is taken anew for every look and not held in between, so the answer
// can get in. The calling thread blocks for the whole time.
qv::Result<PaymentDone> Admin::pay_invoice(const PaymentSpec& payment)
{
    auto& impl = *m_server.m_impl;

    // What the polling stage needs from the first transaction. Amount, currency and payload are
    // fixed here, so the query, both service messages and the ledger show the same values.
    struct Pending
    {
        std::string query_id;
        std::int64_t payer = 0, bot = 0, amount = 0;
        std::string currency, payload;
        MessageId invoice = 0;
    };

    auto pending = in_tx_value<Pending>(impl, [&](Tx& tx) {
        const auto payer = resolve_ref(impl, tx.db, payment.as);
        const auto bot = resolve_ref(impl, tx.db, payment.bot);
        if (!bot.is_bot())
            bad(payment.bot + " is not a bot");
        // The invoice id counts in the payer's own box. This row proves that the message is in the
        // chat with that bot and not deleted; its sender is compared below, so a message the payer
        // sent to the bot does not pass.
        SQLite::Statement message(
            tx.db, "SELECT from_id FROM messages WHERE box = ? AND id = ? AND peer = ? AND deleted = 0");
        message.bind(1, user_box(payer.id));
        message.bind(2, payment.invoice);
        message.bind(3, bot.id);
        SQLite::Statement invoice(tx.db,
                                  "SELECT currency, amount, payload FROM invoices WHERE box = ? AND id = ?");
        invoice.bind(1, user_box(payer.id));
        invoice.bind(2, payment.invoice);
        // The order matters: columns can be read only after executeStep has returned true, and ||
        // stops at the first test that fails.
        if (!message.executeStep() || message.getColumn(0).getInt64() != bot.id || !invoice.executeStep())
            unknown("no invoice " + std::to_string(payment.invoice) + " of " + payment.bot +
                    " in the chat of " + payment.as);
        Pending out;
        out.payer = payer.id;
        out.bot = bot.id;
        out.invoice = payment.invoice;
        out.currency = invoice.getColumn(0).getString();
        // A given amount takes the place of the invoice's own; the check for a positive number
        // below covers both sources.
        out.amount = payment.amount.value_or(invoice.getColumn(1).getInt64());
        out.payload = invoice.getColumn(2).getString();
        if (out.amount <= 0)
            bad("the amount is a positive number of Stars");
        auto drawn = qv::crypto::random_bytes(8);
        if (!drawn.ok())
            tx.fail(500, "RPC_CALL_FAIL");
        std::uint64_t number = 0;
        // Eight random bytes are read as one unsigned number. The shift by one bit below clears
        // the top bit, so the decimal text also fits a signed 64-bit integer.
        std::memcpy(&number, drawn->data(), sizeof number);
        out.query_id = std::to_string(number >> 1); // the Bot API's query ids are decimal texts
        SQLite::Statement q(
            tx.db,
            "INSERT INTO precheckout_queries(id, bot_id, user_id, invoice_box, invoice_id, currency, "
            "amount, payload, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
        q.bind(1, out.query_id);
        q.bind(2, bot.id);
        q.bind(3, payer.id);
        q.bind(4, user_box(payer.id));
        q.bind(5, payment.invoice);
        q.bind(6, out.currency);
        q.bind(7, out.amount);
        q.bind(8, out.payload);
        q.bind(9, tx.now);
        q.exec();
        // Queued in the transaction that inserts the query, so the bot cannot be told of a query
        // the store does not hold.
        queue_botapi_update(tx,
                            bot.id,
                            nlohmann::json{{"pre_checkout_query",
                                            {{"id", out.query_id},
                                             {"from", botapi_user(payer)},
                                             {"currency", out.currency},
                                             {"total_amount", out.amount},
                                             {"invoice_payload", out.payload}}}});
        return out;
    });
    if (!pending.ok())
        return pending.error();
    // A monotonic clock: changing the system time neither stretches nor shortens the wait.
    const auto deadline = std::chrono::steady_clock::now() + payment.wait;
    for (;;) {
        // Settled in one transaction: an answer that comes after the payer gave up is refused, never
        // half-taken.
        struct Outcome
        {
            // `answer` stays empty while the bot has not replied. Once it is set, error_message is
            // set with it, if only to an empty text, which is why it can be dereferenced after the
            // loop's test.
            std::optional<std::string> answer, error_message;
            PaymentDone done;
        };

        // Read before the transaction, so the last look and the giving up are one step: an answer
        // already stored is still taken, and otherwise the query expires in that same transaction.
        // With a wait of zero the first pass is the last one: it looks once and then reports the
        // timeout.
        const bool last = std::chrono::steady_clock::now() >= deadline;
        auto outcome = in_tx_value<Outcome>(impl, [&](Tx& tx) {
            Outcome out;
            SQLite::Statement q(
                tx.db,
                "SELECT answer, error_message FROM precheckout_queries WHERE id = ? AND state = "
                "'pending'");
            q.bind(1, pending->query_id);
            if (!q.executeStep())
                return out;
            if (q.getColumn(0).isNull()) {
                if (last) {
                    SQLite::Statement expire(tx.db,
                                             "UPDATE precheckout_queries SET state = 'expired' WHERE id = ?");
                    expire.bind(1, pending->query_id);
                    expire.exec();
                }
                return out;
            }
            out.answer = q.getColumn(0).getString();
            out.error_message = q.getColumn(1).isNull() ? "" : q.getColumn(1).getString();
            SQLite::Statement settle(tx.db, "UPDATE precheckout_queries SET state = ? WHERE id = ?");
            // The SELECT above takes only pending rows and this moves the row out of that state,
            // so a query is settled once and the bot is credited once.
            settle.bind(1, *out.answer == "ok" ? "paid" : "refused");
            settle.bind(2, pending->query_id);
            settle.exec();
            // A refusal returns normally instead of throwing, because a throw would roll back the
            // "refused" state just written.
            if (*out.answer != "ok")
                return out;
            const auto payer = impl.find_account(tx.db, pending->payer).value();
            const auto bot = impl.find_account(tx.db, pending->bot).value();
            auto charge = qv::crypto::random_bytes(12);
            // Failing this late is still clean for the data: the whole transaction is undone, the
            // "paid" state included.
            if (!charge.ok())
                tx.fail(500, "RPC_CALL_FAIL");
            out.done.query_id = pending->query_id;
            // Twelve random bytes become 24 hexadecimal digits, so with its prefix the id has 30
            // characters. The same id goes into both service messages, the bot's update, the
            // ledger and the result.
            out.done.charge_id = "stxsim" + qv::crypto::to_hex(*charge);
            out.done.amount = pending->amount;
            // Both sides' service messages hold the same JSON apart from the action, so they are
            // built in one place.
            const auto service = [&](const char* action) {
                return qv::json::write(nlohmann::json{{"action", action},
                                                      {"title", ""},
                                                      {"currency", pending->currency},
                                                      {"total_amount", pending->amount},
                                                      {"payload", pending->payload},
                                                      {"charge_id", out.done.charge_id}},
                                       qv::json::compact());
            };
            // The payer's copy and the bot's, linked as a private message's copies are.
            const auto mine = impl.insert_message(
                tx, user_box(payer.id), bot.id, payer.id, true, FormattedText{}, std::nullopt);
            // The sender is the payer in both copies; the box, the peer and the flag after the
            // sender change sides. The two ids are independent, since each box numbers its own
            // messages.
            const auto theirs = impl.insert_message(
                tx, user_box(bot.id), payer.id, payer.id, false, FormattedText{}, std::nullopt);
            SQLite::Statement mark(tx.db,
                                   "UPDATE messages SET service = ?, origin = ? WHERE box = ? AND id = ?");
            // Both rows get this same text, made of the payer's box and the id of the payer's
            // copy; it is what ties the two together.
            const std::string origin = user_box(payer.id) + ":" + std::to_string(mine);
            for (const auto& [box, id, action] :
                 {std::tuple{user_box(payer.id), mine, "messageActionPaymentSent"},
                  std::tuple{user_box(bot.id), theirs, "messageActionPaymentSentMe"}}) {
                // A statement that has run must be reset before it can be bound and run again for
                // the second copy.
                mark.reset();
                mark.bind(1, service(action));
                mark.bind(2, origin);
                mark.bind(3, box);
                mark.bind(4, static_cast<std::int64_t>(id));
                mark.exec();
            }
            // The bot is told twice, through add_news and through the Bot API queue. Both name
            // `theirs`, the id in the bot's own box, as the payer's id would point at another
            // message there or at none.
            impl.add_news(tx, "message", bot.id, {{"pts", theirs}});
            queue_botapi_update(
                tx,
                bot.id,
                nlohmann::json{
                    {"message",
                     {{"message_id", theirs},
                      {"from", botapi_user(payer)},
                      {"chat", {{"id", payer.id}, {"type", "private"}, {"first_name", payer.first_name}}},
                      {"date", tx.now},
                      {"successful_payment",
                       {{"currency", pending->currency},
                        {"total_amount", pending->amount},
                        {"invoice_payload", pending->payload},
                        {"telegram_payment_charge_id", out.done.charge_id},
                        {"provider_payment_charge_id", ""}}}}}});
            // The first payment creates the row and later ones add to it: 100 on a balance of 250
            // leaves 350. The sum is done in SQL, so no balance read earlier can overwrite a newer
            // one.
            SQLite::Statement credit(
                tx.db,
                "INSERT INTO stars(bot_id, balance) VALUES(?, ?) ON CONFLICT(bot_id) DO UPDATE "
                "SET balance = balance + excluded.balance");
            credit.bind(1, bot.id);
            credit.bind(2, pending->amount);
            credit.exec();
            // Written in the same transaction as the credit, so a balance cannot grow without an
            // entry that explains it, nor the other way round.
            SQLite::Statement ledger(
                tx.db,
                "INSERT INTO star_transactions(bot_id, user_id, amount, payload, charge_id, date) "
                "VALUES(?, ?, ?, ?, ?, ?)");
            ledger.bind(1, bot.id);
            ledger.bind(2, payer.id);
            ledger.bind(3, pending->amount);
            ledger.bind(4, pending->payload);
            ledger.bind(5, out.done.charge_id);
            ledger.bind(6, tx.now);
            ledger.exec();
            // Read again after the upsert, since the caller is given the new total and not just
            // the amount added.
            SQLite::Statement balance(tx.db, "SELECT balance FROM stars WHERE bot_id = ?");
            balance.bind(1, bot.id);
            balance.executeStep();
            out.done.balance = balance.getColumn(0).getInt64();
            out.done.message_id = static_cast<MessageId>(mine);
            return out;
        });
        if (!outcome.ok())
            return outcome.error();
        if (outcome->answer) {
            if (*outcome->answer == "ok")
                return outcome->done;
            // The bot's own words become the error message. They may be empty, as an answer stored
            // without a message is read as an empty text.
            return qv::Error{qv::ErrorCode::telegram, *outcome->error_message};
        }
        if (last)
            return qv::Error{qv::ErrorCode::timeout, "pre-checkout senza risposta"};
        // Sleeps with the mutex released. An answer is noticed up to about 50 ms late, and a wait
        // of 200 ms allows roughly five looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

qv::Result<std::int64_t> Admin::star_balance(const std::string& bot_ref)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::int64_t>(impl, [&](Tx& tx) -> std::int64_t {
        const auto bot = resolve_ref(impl, tx.db, bot_ref);
        SQLite::Statement q(tx.db, "SELECT balance FROM stars WHERE bot_id = ?");
        q.bind(1, bot.id);
        // A bot gets its row with its first payment, so a missing row means a balance of 0 and not
        // an error.
        return q.executeStep() ? q.getColumn(0).getInt64() : 0;
    });
}

qv::Result<std::vector<StarTransaction>> Admin::star_transactions(const std::string& bot_ref)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::vector<StarTransaction>>(impl, [&](Tx& tx) {
        const auto bot = resolve_ref(impl, tx.db, bot_ref);
        // Newest first by row id and not by date, as dates are whole seconds and several payments
        // may share one.
        SQLite::Statement q(
            tx.db,
            "SELECT charge_id, amount, user_id, payload, date FROM star_transactions WHERE bot_id = ? "
            "ORDER BY id DESC");
        q.bind(1, bot.id);
        std::vector<StarTransaction> out;
        while (q.executeStep()) {
            StarTransaction t;
            t.id = q.getColumn(0).getString();
            t.amount = q.getColumn(1).getInt64();
            const auto user = impl.find_account(tx.db, q.getColumn(2).getInt64());
            t.user = !user                     ? "user:" + std::to_string(q.getColumn(2).getInt64())
                     : !user->username.empty() ? "@" + user->username
                     : !user->phone.empty()    ? user->phone
                                               : "user:" + std::to_string(user->id);
            t.payload = q.getColumn(3).getString();
            t.date = from_unix(q.getColumn(4).getInt64());
            out.push_back(std::move(t));
        }
        return out;
    });
}

qv::Result<std::pair<bool, bool>> Admin::botapi_features(std::optional<bool> drafts, std::optional<bool> rich)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::pair<bool, bool>>(impl, [&](Tx& tx) {
        SQLite::Statement q(tx.db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
        for (const auto& [key, value] :
             {std::pair{"botapi_drafts", drafts}, std::pair{"botapi_rich", rich}}) {
            // A switch that was not given keeps its stored value, so a call with neither of them
            // only reads.
            if (!value)
                continue;
            q.reset();
            q.bind(1, key);
            q.bind(2, *value ? "on" : "off");
            q.exec();
        }
        // Read back through botapi_switch in the same transaction, so the answer also covers a
        // switch that was left alone or has not been set.
        return std::pair{botapi_switch(tx.db, "botapi_drafts"), botapi_switch(tx.db, "botapi_rich")};
    });
}

qv::Result<HistoryPage>
Admin::messages(const std::string& chat, const std::string& as_ref, const MessagesQuery& wanted)
{
    auto& impl = *m_server.m_impl;

    auto target = resolve_sender_target(impl, chat, as_ref);
    if (!target.ok())
        return target.error();
    HistoryQuery query;
    query.limit = wanted.limit;
    query.min_id = wanted.min_id;
    query.offset_id = wanted.offset_id;
    // The page comes from the same get_history handler that serves accounts, with the account as
    // caller; here the query is passed on without checking its numbers.
    return as_result([&] {
        return m_server.get_history(
            Caller::as(target->account), target->peer, query, wanted.search, wanted.oldest_first);
    });
}

// Records the callback query that a press creates and returns without waiting for the bot. The
// query_id in the result is what callback_answer takes to look for the reply later.
qv::Result<CallbackQuery> Admin::press_button(const PressSpec& press)
{
    auto& impl = *m_server.m_impl;
    auto query = in_tx_value<CallbackQuery>(impl, [&](Tx& tx) {
        const auto presser = resolve_ref(impl, tx.db, press.as);
        const auto peer = resolve_chat_peer(impl, tx.db, press.chat, presser);
        std::string box;
        if (peer.kind == PeerKind::channel) {
            // The return value is not used: the call is made for its check that the presser
            // belongs to the channel.
            impl.member_of(tx, peer.id, presser.id);
            // The box gives press.id its meaning: a channel has one box that its members share,
            // while in a private chat the id counts in the presser's own box.
            box = channel_box(peer.id);
        } else if (peer.kind == PeerKind::user) {
            box = user_box(presser.id);
        } else {
            bad("buttons are pressed in private chats and channels, not in " + press.chat);
        }
        SQLite::Statement row(tx.db,
                              "SELECT peer, from_id, reply_markup FROM messages WHERE box = ? AND id = ? AND "
                              "deleted = 0");
        row.bind(1, box);
        row.bind(2, press.id);
        // A user's box holds the messages of many chats, so the id may exist but belong to a chat
        // with somebody else; the peer column has to match as well. A channel's box needs no such
        // test.
        if (!row.executeStep() || (peer.kind == PeerKind::user && row.getColumn(0).getInt64() != peer.id))
            tx.fail(400, "MESSAGE_ID_INVALID");
        const std::string name = "message " + std::to_string(press.id);
        const auto markup =
            row.getColumn(2).isNull() ? ReplyMarkup{} : markup_of_stored(row.getColumn(2).getString());
        const auto* keyboard = std::get_if<InlineKeyboard>(&markup);
        // The query is addressed to the sender of the message, so the sender has to be an existing
        // bot account.
        const auto bot = impl.find_account(tx.db, row.getColumn(1).getInt64());
        if (!keyboard || !bot || !bot->is_bot())
            bad(name + " has no inline keyboard");
        std::string data;
        if (press.data) {
            // Data given outright skips the search for a button, so a press can carry data that no
            // button of the message offers. The length check below still applies.
            data = *press.data;
        } else {
            // Rows and columns are counted from 1: row 2, column 1 is rows[1][0]. A 0 would wrap
            // to a huge index here, but the next test refuses it first, and it tests the row
            // before using it to reach the columns.
            const auto r = static_cast<std::size_t>(press.row) - 1;
            const auto c = static_cast<std::size_t>(press.column) - 1;
            if (press.row < 1 || press.column < 1 || r >= keyboard->rows.size() ||
                c >= keyboard->rows[r].size())
                bad(name + " has no button " + std::to_string(press.row) + "," +
                    std::to_string(press.column));
            const auto& button = keyboard->rows[r][c];
            if (button.kind != InlineButton::Kind::callback)
                bad("button " + std::to_string(press.row) + "," + std::to_string(press.column) + " of " +
                    name + " is not a callback button");
            data.assign(button.data.begin(), button.data.end());
        }
        // Callback data is 1 to 64 bytes long, whether it came from the caller or from the button.
        if (data.empty() || data.size() > 64)
            tx.fail(400, "BUTTON_DATA_INVALID");

        // The bot names the message in its own numbering: its copy of a private message.
        CallbackQuery q;
        // Starts out with the values for a channel, where the presser and the bot share one box
        // and one id; a private chat replaces all three below.
        std::string bot_box = box;
        q.message_id = press.id;
        q.chat = marked_channel(peer.id);
        if (peer.kind == PeerKind::user) {
            bot_box = user_box(bot->id);
            q.chat = presser.id;
            q.message_id = 0;
            // A private message is stored once per side under different ids. If the presser's copy
            // is 12 and the bot's is 7, the query must say 7, or the bot would edit or answer
            // another message.
            for (const auto& [copy_box, copy_id] : impl.copies(tx.db, box, press.id))
                if (copy_box == bot_box)
                    q.message_id = copy_id;
            // 0 stands for "no copy found": the message is not in the bot's box, so there is
            // nothing the bot could refer to.
            if (q.message_id == 0)
                tx.fail(400, "MESSAGE_ID_INVALID");
        }
        SQLite::Statement taken(tx.db, "SELECT 1 FROM callback_queries WHERE query_id = ?");
        do {
            // The shift keeps the id from being negative. It is drawn again if it is 0 or already
            // used; the statement is reset in every round, because executeStep leaves it in the
            // middle of a run.
            q.query_id = static_cast<std::int64_t>(impl.random() >> 1);
            taken.reset();
            taken.bind(1, q.query_id);
        } while (q.query_id == 0 || taken.executeStep());
        SQLite::Statement insert(
            tx.db,
            "INSERT INTO callback_queries(query_id, bot_id, user_id, box, message_id, data, "
            "created_at) VALUES(?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, q.query_id);
        insert.bind(2, bot->id);
        insert.bind(3, presser.id);
        insert.bind(4, bot_box);
        insert.bind(5, q.message_id);
        // Bound with its length as a blob, since callback data may hold any bytes, zeros included.
        insert.bind(6, data.data(), static_cast<int>(data.size()));
        insert.bind(7, tx.now);
        insert.exec();
        q.data.assign(data.begin(), data.end());
        // The user is built for the bot as viewer, because the bot is the one who receives this
        // query.
        q.sender = impl.user_for(tx.db, *bot, presser);
        // The news names the query only by its id; the details are in the row inserted above,
        // which is committed before the news is delivered.
        impl.add_news(tx, "callback_query", bot->id, {{"query_id", q.query_id}});
        return q;
    });
    return query;
}

qv::Result<CallbackAnswer> Admin::callback_answer(std::int64_t query_id)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<CallbackAnswer>(impl, [&](Tx& tx) {
        SQLite::Statement q(tx.db, "SELECT answer, alert FROM callback_queries WHERE query_id = ?");
        q.bind(1, query_id);
        if (!q.executeStep())
            unknown("no callback query " + std::to_string(query_id));
        CallbackAnswer answer;
        // NULL means that the bot has not answered yet. An empty text is an answer too, so
        // `answered` has to be told apart from `text`.
        answer.answered = !q.getColumn(0).isNull();
        answer.text = qv::storage::sqlite::column_text(q.getColumn(0));
        answer.alert = q.getColumn(1).getInt() != 0;
        return answer;
    });
}

// Reads part of a message's file as an account would: resolve the chat, fetch the message through
// the server, find the file's location, then ask for the bytes. The steps are separate calls, so
// the message is looked up afresh on every read and its location is a current one.
qv::Result<Bytes> Admin::read_file(
    const std::string& chat, MessageId id, const std::string& as_ref, std::int64_t offset, std::int32_t limit)
{
    auto& impl = *m_server.m_impl;
    auto target = resolve_sender_target(impl, chat, as_ref);
    if (!target.ok())
        return target.error();
    const auto reader = Caller::as(target->account);
    auto found = as_result([&] { return m_server.get_messages(reader, target->peer, {id}); });
    if (!found.ok())
        return found.error();
    // One id was asked for, so the first slot is the one that matters; an empty slot means that
    // the account finds no such message.
    const auto& message = found->front();
    if (!message)
        return qv::Error{qv::ErrorCode::not_found, "no message " + std::to_string(id) + " in " + chat};
    FilePartRequest request;
    request.offset = offset;
    request.limit = limit;
    if (message->document()) {
        request.location = location_of(message->media);
    } else if (const auto* photo = message->photo(); photo && !photo->sizes.empty()) {
        const auto largest = std::max_element(
            photo->sizes.begin(), photo->sizes.end(), [](const PhotoSize& a, const PhotoSize& b) {
                // Sizes are compared by area, multiplied in 64 bits so that large sides cannot
                // overflow: 1280x720 gives 921600 and wins over 800x800 with 640000. The list is
                // not empty here, so max_element returns a real element.
                return std::int64_t{a.w} * a.h < std::int64_t{b.w} * b.h;
            });
        request.location = location_of(message->media, largest->type);
    } else {
        return qv::Error{qv::ErrorCode::invalid_argument,
                         "message " + std::to_string(id) + " in " + chat + " carries no file"};
    }
    // The user's other app asks the DC that holds the file (an Admin caller reads on the file's DC).
    return as_result([&] { return m_server.get_file(reader, request).into_vector(); });
}

qv::Result<void> Admin::expire_file_references()
{
    try {
        m_server.expire_file_references();
    } catch (const std::exception& e) {
        return error_of(e);
    }
    return qv::ok_result();
}

qv::Result<void> Admin::set_upload_limits(const UploadLimits& limits)
{
    // The store's setter has a result of its own, so only the mutex is taken here and no Tx is set
    // up.
    std::lock_guard lock(m_server.m_impl->mutex);
    return m_server.m_impl->store.set_upload_limits(limits);
}

// Lists the authorisation keys of one account, or those of the whole server when `ref` is empty.
qv::Result<std::vector<SessionInfo>> Admin::sessions(const std::string& ref)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::vector<SessionInfo>>(impl, [&](Tx& tx) {
        std::optional<std::int64_t> account;
        if (!ref.empty())
            account = resolve_ref(impl, tx.db, ref).id;
        SQLite::Statement q(tx.db,
                            "SELECT key_id, dc_id, account_id, state, device, created_at, last_used_at "
                            "FROM auth_keys WHERE (? IS NULL OR account_id = ?) ORDER BY created_at, rowid");
        // One statement serves both cases. With NULL in the first place the condition holds for
        // every row; with an id the second comparison filters. Each question mark is a parameter
        // of its own, so the value is bound twice.
        if (account) {
            q.bind(1, *account);
            q.bind(2, *account);
        } else {
            q.bind(1);
            q.bind(2);
        }
        std::vector<SessionInfo> out;
        while (q.executeStep()) {
            SessionInfo s;
            s.key_id = q.getColumn(0).getString();
            s.dc_id = q.getColumn(1).getInt();
            // A key that is not tied to an account has NULL here, and account_id then stays empty.
            if (!q.getColumn(2).isNull())
                s.account_id = q.getColumn(2).getInt64();
            s.state = q.getColumn(3).getString();
            // The last argument stops the parser from throwing; broken text gives a discarded
            // value. The is_object test catches that, and also valid JSON of another kind, such as
            // a number.
            s.device = nlohmann::json::parse(q.getColumn(4).getString(), nullptr, false);
            if (!s.device.is_object())
                s.device = nlohmann::json::object(); // unreadable: shown as no device
            s.created_at = from_unix(q.getColumn(5).getInt64());
            s.last_used_at = from_unix(q.getColumn(6).getInt64());
            out.push_back(std::move(s));
        }
        return out;
    });
}

namespace {

qv::Result<void> set_key_state(Server::Impl& impl, const std::string& key_id, const char* state)
{
    auto done = in_tx(impl, [&](Tx& tx) {
        SQLite::Statement q(tx.db, "UPDATE auth_keys SET state = ? WHERE key_id = ?");
        q.bind(1, state);
        q.bind(2, key_id);
        // exec returns the number of changed rows, so 0 means that no key has this id; the throw
        // makes it a not_found error.
        if (q.exec() == 0)
            unknown("no session " + key_id);
    });
    // Called after the transaction, so that what the server looks up next is the committed state.
    // Before the commit it could pick up the old state again and go on accepting the key.
    impl.forget_known_keys();
    return done;
}

} // namespace

qv::Result<void> Admin::revoke_session(const std::string& key_id)
{
    // Just the state changes: the row stays, and sessions() lists it with the new state.
    return set_key_state(*m_server.m_impl, key_id, "revoked");
}

qv::Result<void> Admin::duplicate_session(const std::string& key_id)
{
    return set_key_state(*m_server.m_impl, key_id, "duplicated");
}

qv::Result<std::int64_t> Admin::account_id(const std::string& ref)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::int64_t>(impl, [&](Tx& tx) { return resolve_ref(impl, tx.db, ref).id; });
}

qv::Result<std::int64_t> Admin::add_fault(const std::string& account,
                                          const std::string& method,
                                          const Action& action,
                                          int times,
                                          std::optional<PeerId> peer)
{
    if (!valid_match_account(account))
        return qv::Error{qv::ErrorCode::invalid_argument,
                         "a fault's account is +phone, @username, user:<id>, bots or users"};
    // A positive count limits the hits and -1 means no limit. 0 would be a rule that does nothing,
    // and other negative numbers have no meaning, so they are refused.
    if (times == 0 || times < -1)
        return qv::Error{qv::ErrorCode::invalid_argument, "a fault hits at least once (or -1: always)"};
    if (!qv::text::is_valid_utf8(account) || !qv::text::is_valid_utf8(method))
        return qv::Error{qv::ErrorCode::invalid_argument, "the account and method are not valid UTF-8"};
    Match match;
    match.account = account;
    match.method = method;
    match.times = times;
    match.peer = peer;
    auto& impl = *m_server.m_impl;
    auto id =
        in_tx_value<std::int64_t>(impl, [&](Tx& tx) { return insert_stored_fault(tx.db, match, action); });
    // Tells the server once the transaction is over, so that the rules it reads include the new
    // row. It is also called when the insert failed, in which case the stored rules are the same
    // as before.
    m_server.stored_faults_changed();
    return id;
}

qv::Result<PeerId> Admin::chat_id(const std::string& chat)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<PeerId>(impl, [&](Tx& tx) -> PeerId {
        // Follows the order of resolve_chat_peer: a username that names a chat wins over an
        // account's. A user's id is its own marked form and is returned as it is, while chats are
        // marked below. The "me:" form is not taken here.
        if ((chat.starts_with('@') && !impl.find_chat_by_username(tx.db, chat.substr(1))) ||
            chat.starts_with('+') || chat.starts_with("user:"))
            return resolve_ref(impl, tx.db, chat).id;
        const auto row = resolve_chat_row(impl, tx.db, chat);
        return row.is_channel() ? marked_channel(row.id) : marked_chat(row.id);
    });
}

qv::Result<std::vector<FaultEntry>> Admin::list_faults()
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::vector<FaultEntry>>(impl, [&](Tx& tx) {
        std::vector<FaultEntry> out;
        for (const auto& rule : read_stored_faults(tx.db))
            out.push_back(FaultEntry{rule.id,
                                     rule.match.account,
                                     rule.match.method,
                                     action_text(rule.action),
                                     rule.match.times,
                                     rule.hits});
        return out;
    });
}

qv::Result<int> Admin::clear_faults()
{
    auto& impl = *m_server.m_impl;
    auto removed = in_tx_value<int>(impl, [&](Tx& tx) { return delete_stored_faults(tx.db); });
    // As after add_fault, the server is told when the deletion is done, so that it does not go on
    // applying rules that are gone from the store.
    m_server.stored_faults_changed();
    return removed;
}

// --- basic groups ---------------------------------------------------------------------------------------

namespace {

// Basic groups number apart from channels, in the same chats table.
constexpr std::int64_t kFirstGroupId = kFirstChatId;

} // namespace

qv::Result<std::int64_t> Admin::add_group(const GroupSpec& wanted)
{
    auto& impl = *m_server.m_impl;
    return in_tx_value<std::int64_t>(impl, [&](Tx& tx) {
        const auto owner = resolve_ref(impl, tx.db, wanted.owner);
        if (owner.is_bot())
            bad("bots cannot create groups");
        require_utf8(wanted.title, "the title");
        if (wanted.title.empty())
            bad("a group needs a title");
        // Groups draw from a counter of their own but are stored and looked up by bare id in the
        // table that also holds channels, so the two ranges must not meet.
        const auto id = Store::next_id(tx.db, "group", kFirstGroupId);
        SQLite::Statement q(tx.db,
                            "INSERT INTO chats(id, kind, title, username, creator_id, created_at) "
                            "VALUES(?, 'group', ?, NULL, ?, ?)");
        q.bind(1, id);
        q.bind(2, wanted.title);
        q.bind(3, owner.id);
        q.bind(4, tx.now);
        q.exec();
        // Recorded twice, as in add_channel: set_group_admin reads the role from this row, while
        // member_ban compares chats.creator_id.
        write_role(tx, id, owner.id, "creator");
        // As on Telegram, a basic group opens with its creation message, so it is listed before any post.
        impl.insert_service_message(
            tx, channel_box(id), marked_chat(id), owner.id, "messageActionChatCreate", wanted.title);
        return id;
    });
}

// Makes a member of a basic group an admin, or a plain member again. It writes the row directly,
// where set_admin goes through the server's handler for channels.
qv::Result<void> Admin::set_group_admin(const std::string& chat, const std::string& ref, bool admin)
{
    auto& impl = *m_server.m_impl;
    return in_tx(impl, [&](Tx& tx) {
        const auto row = resolve_chat_row(impl, tx.db, chat);
        if (row.is_channel())
            bad(chat + " is a channel or supergroup: use admin set");
        const auto user = resolve_ref(impl, tx.db, ref);
        const auto part = impl.find_participant(tx.db, row.id, user.id);
        if (!part || !part->member())
            bad(ref + " is not a member of " + chat);
        // The update below would replace the "creator" role with "admin" or "member", and the
        // group would then have no creator among its participants.
        if (part->role == "creator")
            bad(ref + " created " + chat);
        SQLite::Statement q(
            tx.db, "UPDATE participants SET role = ?, admin_rights = ? WHERE chat_id = ? AND user_id = ?");
        q.bind(1, admin ? "admin" : "member");
        // There is no choice of single rights in a basic group: an admin gets the full set, and
        // taking the role away stores 0. The role and the rights change in one statement, so they
        // cannot contradict each other.
        q.bind(2, admin ? static_cast<std::int64_t>(rights_to_bits(AdminRights::all())) : std::int64_t{0});
        q.bind(3, row.id);
        q.bind(4, user.id);
        q.exec();
    });
}

} // namespace mtproto::sim
