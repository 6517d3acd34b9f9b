#pragma once

// Internal to the simulator: the server's state and rule helpers, shared by server.cpp and admin.cpp.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "mtproto/errors.h"
#include "mtproto/net/srp.h"
#include "mtproto/sim/detail/upload_digests.h"
#include "mtproto/sim/server.h"

namespace mtproto::sim {

inline constexpr std::int64_t kServiceUserId = 777000;
inline constexpr std::int64_t kFirstUserId = 5000000001;
inline constexpr std::int64_t kFirstBotId = 7000000001;
inline constexpr std::int64_t kFirstChannelId = 2000000001;
inline constexpr std::int64_t kFirstChatId = 400000001;
inline constexpr int kDefaultDc = 2;
inline constexpr int kMaxText = 4096;
inline constexpr int kMaxCaption = 1024;
inline constexpr int kMaxCaptionPremium = 4096;
inline constexpr int kPageLimit = 100; // messages in one answer
/// The columns message_for() reads, in its order.
inline constexpr const char* kMessageColumns = "box, id, peer, from_id, out, date, edit_date, text, "
                                               "media_id, reply_to, reply_markup, service, fwd, entities";
/// The service message a new channel opens with (id 1), as Telegram's action names it.
inline constexpr const char* kChannelCreateAction = "messageActionChannelCreate";

struct AccountRow
{
    std::int64_t id = 0;
    std::string kind; // user / bot
    std::string phone, first_name, last_name, username;
    bool premium = false;
    std::optional<std::int64_t> premium_since;
    int home_dc = kDefaultDc;
    std::string password_hash, code_type, code_next_type, bot_secret;
    std::optional<std::int64_t> bot_owner;
    std::string photo_blob;
    bool deleted = false;

    [[nodiscard]] bool is_bot() const { return kind == "bot"; }
};

struct ChatRow
{
    std::int64_t id = 0;
    std::string kind; // channel / megagroup / group
    std::string title, username;
    std::int64_t creator_id = 0;
    std::int64_t created_at = 0;
    bool deleted = false;

    [[nodiscard]] bool broadcast() const { return kind == "channel"; }

    [[nodiscard]] bool is_channel() const { return kind == "channel" || kind == "megagroup"; }
};

struct ParticipantRow
{
    std::string role; // creator / admin / member / banned / left
    AdminRights rights;
    std::int64_t banned = 0;
    std::string rank;
    std::int64_t date = 0;

    [[nodiscard]] bool member() const { return role == "creator" || role == "admin" || role == "member"; }
};

/// A stored size of a photo, or a document's thumbnail.
struct StoredSize
{
    std::string type;
    int w = 0, h = 0;
    std::int64_t size = 0;
    std::string blob;
};

/// A media row: immutable once written (copies and forwards share it), so the server keeps it.
struct MediaRow
{
    std::int64_t id = 0;
    std::string kind; // document / photo
    int dc_id = 0;
    std::int64_t size = 0;
    std::string mime_type;
    std::int64_t date = 0;
    std::string attributes; // JSON
    std::string blob;
    std::vector<StoredSize> sizes;

    [[nodiscard]] const StoredSize* find_size(std::string_view type) const;
};

/// A blob file held open and mapped read-only: getFile answers are windows of it, neither read nor
/// copied. Blobs are immutable (content-addressed, written whole under a fresh name, never truncated), so a
/// mapping never loses pages; a blob deleted while a window is held stays readable through it.
class BlobFile final : public std::enable_shared_from_this<BlobFile>
{
public:
    /// Takes `fd` over; throws std::system_error when it cannot be measured or mapped.
    explicit BlobFile(qv::Fd fd);
    ~BlobFile();
    BlobFile(const BlobFile&) = delete;
    BlobFile& operator=(const BlobFile&) = delete;

    [[nodiscard]] std::int64_t size() const { return m_size; }

    /// Up to `length` bytes at `offset`, as a window that keeps this file open and mapped; fewer only at
    /// the end of the file.
    [[nodiscard]] SharedBytes window(std::int64_t offset, std::int64_t length) const;

private:
    qv::Fd m_fd;
    std::int64_t m_size = 0;
    const std::uint8_t* m_map = nullptr;
};

/// What the server learnt about an authorisation key from its first file request.
struct KnownKey
{
    std::string digest;
    int dc_id = 0;
    std::int64_t account_id = 0;
    bool is_bot = false;
    std::string phone, username;
};

/// One row of the outbox: news for the running clients of this process and of others (see outbox.cpp).
struct News
{
    std::int64_t seq = 0;
    std::string kind;         // "message", "channel_message", "callback_query"
    std::int64_t account = 0; // the receiver; for a channel post the poster (its audience is the channel's)
    nlohmann::json payload;
};

/// One handler's transaction: the connection, the method named in errors, an error to raise after the
/// commit (for answers that must still record something, such as a wrong code), and the news it made,
/// delivered once it is committed.
struct Tx
{
    Db& db;
    const char* method;
    std::int64_t now;
    std::optional<RpcError> after_commit;
    std::vector<News> news;

    [[noreturn]] void fail(int code, const std::string& raw_name) const
    {
        throw RpcError(code, raw_name, method);
    }

    void fail_after_commit(int code, const std::string& raw_name)
    {
        after_commit.emplace(code, raw_name, method);
    }
};

struct KeyRow
{
    std::string state;
    std::optional<std::int64_t> account_id;
};

/// The key behind a call; unknown keys (or keys of another DC) and ended ones are refused as Telegram does.
KeyRow key_row(Tx& tx, const Caller& caller);
/// Signs the caller's key in as `account` (state "active", or "password" until the password is checked).
void bind_key(Tx& tx, const Caller& caller, std::int64_t account, const char* state);

std::uint32_t rights_to_bits(const AdminRights& rights);
/// The client profile as auth_keys.device keeps it.
[[nodiscard]] nlohmann::json device_json(const DeviceProfile& device);
[[nodiscard]] bool valid_username(const std::string& name);
/// "+39 000 0001" -> "+390000001"; nullopt when it is not a phone number.
[[nodiscard]] std::optional<std::string> normal_phone(const std::string& text);
inline constexpr int kSrpGenerator = 3;

/// A two-step password as the store keeps it: the SRP parameters and the verifier v = g^x mod p.
struct StoredPassword
{
    qv::mtproto::net::SrpParams params;
    std::string verifier;
};

/// The stored form of a two-step password (fresh salts, its SRP verifier).
[[nodiscard]] std::string make_password_hash(const std::string& password);
/// nullopt for a record in no form the server can check over SRP.
[[nodiscard]] std::optional<StoredPassword> parse_password_hash(const std::string& stored);
AdminRights rights_from_bits(std::uint32_t bits);

/// An account.getPassword challenge waiting for its auth.checkPassword.
struct SrpPending
{
    std::string key_id;
    std::int64_t account_id = 0;
    std::string password_hash; // the record it was made for
    qv::mtproto::net::SrpServerChallenge challenge;
    std::int64_t issued_at = 0;
};

struct Server::Impl
{
    Impl(Server& owner, Store& store, const ServerOptions& options);

    Server& owner;
    Store& store;
    const ServerOptions& options;
    std::recursive_mutex mutex;
    std::mt19937_64 random;
    std::map<std::string, std::deque<std::int64_t>> flood_windows; // key -> call times (unix ms)
    std::map<std::int64_t, SrpPending> srp_challenges;             // srp_id -> challenge, bounded

    // File traffic reads none of SQLite past a file's first request: media rows, the keys that asked and
    // the open blobs are kept here, under their own lock (never held while taking `mutex`).
    mutable std::mutex cache_mutex;
    mutable std::map<std::int64_t, std::shared_ptr<const MediaRow>> media_cache;
    std::map<std::string, KnownKey> known_keys;
    mutable std::map<std::string, std::shared_ptr<const BlobFile>> blob_files;
    std::atomic<std::int64_t> reference_epoch{0}; // bumped by expire_file_references()

    // Locations a viewer's getFile already proved (reference and access hash, per epoch), so the parts
    // after the first skip both MACs; the reference's age is still checked on every request.
    struct ProvenLocation
    {
        Bytes reference;
        std::int64_t epoch = 0;
        std::int64_t access_hash = 0;
    };

    mutable std::map<std::tuple<std::int64_t, std::int64_t, std::string>, ProvenLocation> proven_locations;
    const std::string writer; // names this server's outbox rows, so its poll skips them
    detail::UploadDigests upload_digests;

    /// A key's state or account changed: its file requests must be checked against the store again.
    void forget_known_keys();
    /// The media row, from the cache or else read; nullptr when there is none. `keep` caches what was read:
    /// only for reads in a transaction that writes no media, so a rolled-back row is never kept.
    [[nodiscard]] std::shared_ptr<const MediaRow> media_row(Db& db, std::int64_t id, bool keep) const;
    /// The blob held open; throws std::system_error when it cannot be opened.
    [[nodiscard]] std::shared_ptr<const BlobFile> blob_file(const std::string& sha256) const;
    /// Reads the reference epoch of the store (at start-up).
    void load_reference_epoch();

    [[nodiscard]] std::int64_t now_unix() const;
    [[nodiscard]] std::int64_t now_ms() const;

    /// Runs `body` in one transaction under the mutex; RpcErrors pass unchanged (rolled back, or after the
    /// commit when the body asked for it), store failures become RPC_CALL_FAIL.
    void run(const char* method, const std::function<void(Tx&)>& body);

    template <class R> R run_value(const char* method, const std::function<R(Tx&)>& body)
    {
        std::optional<R> result;
        run(method, [&](Tx& tx) { result.emplace(body(tx)); });
        return std::move(*result);
    }

    // rows
    [[nodiscard]] std::optional<AccountRow> find_account(Db& db, std::int64_t id) const;
    [[nodiscard]] std::optional<AccountRow> find_account_by_phone(Db& db, const std::string& phone) const;
    [[nodiscard]] std::optional<AccountRow> find_account_by_username(Db& db,
                                                                     const std::string& username) const;
    [[nodiscard]] std::optional<ChatRow> find_chat(Db& db, std::int64_t id) const;
    [[nodiscard]] std::optional<ChatRow> find_chat_by_username(Db& db, const std::string& username) const;
    [[nodiscard]] std::optional<ParticipantRow>
    find_participant(Db& db, std::int64_t chat, std::int64_t user) const;
    /// The user's row in the channel; CHANNEL_PRIVATE when the user is not (or no longer) a member.
    ParticipantRow member_of(Tx& tx, std::int64_t chat, std::int64_t user) const;
    [[nodiscard]] bool username_taken(Db& db, const std::string& username) const;

    /// The account behind a call: the key's account, or the Admin's acting account.
    [[nodiscard]] AccountRow acting(Tx& tx, const Caller& caller) const;

    // per-account values
    [[nodiscard]] std::int64_t access_hash(std::int64_t viewer, std::string_view kind, std::int64_t id) const;
    [[nodiscard]] Bytes file_reference(std::int64_t viewer, std::int64_t media_id, std::int64_t issued) const;
    /// Issued to `viewer` for this media within file_reference_ttl and since the last expiry.
    [[nodiscard]] bool
    reference_live(std::int64_t viewer, std::int64_t media_id, const Bytes& reference) const;
    /// Whether a reference is well formed and within its time to live (its MAC unchecked).
    [[nodiscard]] bool reference_in_time(const Bytes& reference) const;
    [[nodiscard]] Media media_for(const AccountRow& viewer, const MediaRow& row) const;

    // answers seen by one account
    [[nodiscard]] User user_for(Db& db, const AccountRow& viewer, const AccountRow& user) const;
    [[nodiscard]] Channel channel_for(Db& db, const AccountRow& viewer, const ChatRow& chat) const;
    [[nodiscard]] Entity chat_entity_for(Db& db, const AccountRow& viewer, const ChatRow& chat) const;
    [[nodiscard]] Message message_for(Db& db, const AccountRow& viewer, SQLite::Statement& row) const;

    // input checks
    [[nodiscard]] AccountRow
    input_user(Tx& tx, const AccountRow& viewer, const InputPeer& peer, const char* invalid_name) const;
    [[nodiscard]] ChatRow input_channel(Tx& tx, const AccountRow& viewer, const InputPeer& peer) const;

    // writing messages
    /// MESSAGE_EMPTY, MESSAGE_TOO_LONG or MEDIA_CAPTION_TOO_LONG for a text Telegram refuses.
    void check_text(Tx& tx, const AccountRow& from, const FormattedText& text, bool caption) const;
    /// Whether `from` may write to `target` in their private chat: a bot only to a user who started it
    /// (PEER_ID_INVALID) and did not block it (USER_IS_BLOCKED); a person not to one it blocked
    /// (YOU_BLOCKED_USER).
    void check_private_write(Tx& tx, const AccountRow& from, const AccountRow& target) const;
    /// The rows of one message: in a private chat each side's copy (linked by `origin`), else the one row.
    [[nodiscard]] std::vector<std::pair<std::string, MessageId>>
    copies(Db& db, const std::string& box, MessageId id) const;
    /// Stores a new message's keyboard (`stored_markup`'s form) on every copy of it, and in `message`.
    void attach_markup(Tx& tx,
                       const AccountRow& self,
                       const InputPeer& peer,
                       Message& message,
                       const std::optional<std::string>& stored);
    std::int64_t next_message_id(Db& db, const std::string& box) const;
    MessageId insert_message(Tx& tx,
                             const std::string& box,
                             PeerId peer,
                             std::int64_t from,
                             bool out,
                             const FormattedText& text,
                             std::optional<std::int64_t> media_id) const;
    /// A service message (`action`, the TL name, with the `title` it names) in `box`, from `from`.
    MessageId insert_service_message(Tx& tx,
                                     const std::string& box,
                                     PeerId peer,
                                     std::int64_t from,
                                     const std::string& action,
                                     const std::string& title) const;
    [[nodiscard]] Message post(Tx& tx,
                               const Caller& caller,
                               const AccountRow& from,
                               const InputPeer& peer,
                               const FormattedText& text,
                               std::optional<std::int64_t> media_id);
    /// A new media row (kind, size, MIME type, attributes, blob) uploaded now by `uploader` on its home DC,
    /// with its `sizes` column; its id.
    std::int64_t
    insert_media(Tx& tx, const AccountRow& uploader, const MediaRow& row, const std::string& sizes) const;
    /// FILE_PARTS_INVALID for an empty file or one above the sender's upload limit.
    void check_upload_size(Tx& tx, const AccountRow& from, std::int64_t size) const;
    void
    check_flood(Tx& tx, const std::string& key, const FloodWindow& window, const char* name = "FLOOD_WAIT");

    // news
    /// Writes an outbox row in the transaction; it reaches this process's watchers after the commit.
    void add_news(Tx& tx, std::string kind, std::int64_t account, nlohmann::json payload) const;

    /// Hands a committed transaction's news to the watchers (still under the mutex: in commit order).
    void deliver(const std::vector<News>& news) { owner.deliver(news); }
};

[[nodiscard]] inline SysTime from_unix(std::int64_t seconds)
{
    return SysTime(std::chrono::seconds(seconds));
}

/// The `sizes` column: [{"type", "w", "h", "size", "blob"}, ...].
[[nodiscard]] std::string sizes_json(const std::vector<PhotoSizeSpec>& sizes);

/// The `entities` column: [{"type", "offset", "length", "url"?, "language"?}, ...], with the EntityType
/// names; entities outside the text or empty are left out, as Telegram drops them.
[[nodiscard]] std::string entities_json(const FormattedText& text);
[[nodiscard]] std::vector<TextEntity> entities_of_json(const std::string& stored);

/// Box names: channels number messages per channel, private chats per account.
std::string channel_box(std::int64_t channel);
std::string user_box(std::int64_t account);

} // namespace mtproto::sim
