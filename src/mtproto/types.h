#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/awaitable_fwd.h"
#include "base/shared_bytes.h"

namespace mtproto {

namespace asio = boost::asio;
template <class T> using Task = qv::Awaitable<T>;
using Bytes = std::vector<std::uint8_t>;
using SharedBytes = qv::SharedBytes;
using SysTime = std::chrono::system_clock::time_point;
using UserId = std::int64_t;
using MessageId = std::int32_t;
using PeerId = std::int64_t; // marked id: users positive, basic groups -id, channels -(1e12 + id)

enum class PeerKind : std::uint8_t
{
    user,
    chat,
    channel,
};

struct InputPeer
{
    PeerKind kind = PeerKind::user;
    std::int64_t id = 0; // bare id
    std::int64_t access_hash = 0;
    bool operator==(const InputPeer&) const = default;
};

/// The text `me`: the account's own chat (Saved Messages).
struct Self
{
    bool operator==(const Self&) const = default;
};

/// What a caller names a peer by. Text is never read as a number: "12345" goes down the username road.
struct PeerRef
{
    std::variant<Self, PeerId, std::string, InputPeer> v;

    PeerRef(Self self)
        : v(self)
    {}

    PeerRef(PeerId id)
        : v(id)
    {}

    PeerRef(int id)
        : v(static_cast<PeerId>(id))
    {}

    PeerRef(std::string text)
        : v(std::move(text))
    {}

    PeerRef(const char* text)
        : v(std::string(text))
    {}

    PeerRef(std::string_view text)
        : v(std::string(text))
    {}

    PeerRef(InputPeer peer)
        : v(peer)
    {}
};

/// "me", "-1002000000001", "@name", "channel:2000000001": for logs and error texts.
[[nodiscard]] std::string describe(const PeerRef& ref);

struct User
{
    UserId id = 0;
    std::int64_t access_hash = 0;
    bool is_bot = false, is_self = false, deleted = false, premium = false, has_photo = false,
         contact = false, mutual_contact = false;
    std::optional<SysTime> premium_since;
    std::string first_name, last_name, username, phone;
};

struct AdminRights
{
    bool change_info{}, post_messages{}, edit_messages{}, delete_messages{}, ban_users{}, invite_users{},
        pin_messages{}, add_admins{}, anonymous{}, manage_call{}, other{}, manage_topics{};
    bool operator==(const AdminRights&) const = default;
    [[nodiscard]] static AdminRights all();

    [[nodiscard]] bool any() const { return !(*this == AdminRights{}); }

    /// Every right of `other` is also held here.
    [[nodiscard]] bool covers(const AdminRights& other) const;
};

struct BannedRights
{
    bool view_messages{}, send_messages{}, send_media{};
    std::optional<SysTime> until;
};

struct Chat
{
    std::int64_t id = 0;
    std::string title;
    bool creator = false, left = false, deactivated = false;
    std::optional<AdminRights> admin_rights;
    int participants_count = 0;
};

struct Channel
{
    std::int64_t id = 0;
    std::int64_t access_hash = 0;
    std::string title, username;
    bool broadcast = false, megagroup = false, creator = false, left = false;
    std::optional<AdminRights> admin_rights;
    std::optional<BannedRights> banned_rights;
};

using Entity = std::variant<User, Chat, Channel>;
[[nodiscard]] PeerId marked_id(const Entity& entity);
[[nodiscard]] InputPeer input_peer(const Entity& entity);
[[nodiscard]] std::string display_name(const Entity& entity);

struct Dialog
{
    Entity entity;
    std::string name;
    MessageId top_message = 0;
    SysTime date;
    int unread_count = 0;
};

struct PhotoSize
{
    std::string type;
    int w = 0, h = 0;
    std::int64_t size = 0;
};

struct DocAttributes
{
    std::string file_name;

    struct Video
    {
        double duration = 0;
        int w = 0, h = 0;
        bool supports_streaming = false;
    };

    std::optional<Video> video;

    struct Audio
    {
        double duration = 0;
        std::string title, performer;
        bool voice = false;
    };

    std::optional<Audio> audio;
    std::optional<std::pair<int, int>> image_size;
    bool animated = false;
};

struct Document
{
    std::int64_t id = 0, access_hash = 0;
    Bytes file_reference;
    int dc_id = 0;
    std::int64_t size = 0;
    std::string mime_type;
    SysTime date;
    DocAttributes attributes;
    std::vector<PhotoSize> thumbs;
};

struct Photo
{
    std::int64_t id = 0, access_hash = 0;
    Bytes file_reference;
    int dc_id = 0;
    SysTime date;
    std::vector<PhotoSize> sizes;
};

struct OtherMedia
{
    std::string type_name;
};

using Media = std::variant<std::monostate, Document, Photo, OtherMedia>;

struct DocumentLocation
{
    std::int64_t id = 0, access_hash = 0;
    Bytes file_reference;
    std::string thumb_size; // empty: the file itself
};

struct PhotoLocation
{
    std::int64_t id = 0, access_hash = 0;
    Bytes file_reference;
    std::string thumb_size;
};

struct PeerPhotoLocation
{
    InputPeer peer;
    std::int64_t photo_id = 0;
    bool big = true;
};

using FileLocation = std::variant<DocumentLocation, PhotoLocation, PeerPhotoLocation>;

struct MediaRef
{
    bool is_photo = false;
    std::int64_t id = 0, access_hash = 0;
    Bytes file_reference;
};

/// Location of a document or photo (or of one of its sizes); throws std::invalid_argument for other media.
[[nodiscard]] FileLocation location_of(const Media& media, std::string thumb = {});
[[nodiscard]] MediaRef ref_of(const Media& media);

enum class EntityType
{
    bold,
    italic,
    underline,
    strike,
    code,
    pre,
    text_url,
    url,
    mention,
    blockquote,
    spoiler,
};

/// The entity's name as stored and shown ("bold", "text_url", ...).
[[nodiscard]] std::string_view name_of(EntityType type);
[[nodiscard]] std::optional<EntityType> parse_entity_type(std::string_view name);

struct TextEntity
{
    EntityType type = EntityType::bold;
    int offset = 0, length = 0; // UTF-16 units
    std::string url, language;
};

struct FormattedText
{
    std::string text;
    std::vector<TextEntity> entities;
};
enum class ParseMode
{
    none,
    markdown,
    html,
};

enum class ButtonStyle
{
    primary,
    success,
    danger,
};

struct InlineButton
{
    std::string text;
    enum class Kind
    {
        callback,
        url,
        copy_text,
    } kind = Kind::callback;
    Bytes data;
    std::string value;
    std::optional<ButtonStyle> style;
};

struct InlineKeyboard
{
    std::vector<std::vector<InlineButton>> rows;
};

struct ReplyKeyboard
{
    std::vector<std::vector<std::string>> rows;
    bool resize = true, persistent = false, single_use = false;
    std::string placeholder;
};

struct RemoveKeyboard
{
};

using ReplyMarkup = std::variant<std::monostate, InlineKeyboard, ReplyKeyboard, RemoveKeyboard>;

/// An invoice a bot sent (the Bot API's sendInvoice); amounts in the currency's smallest unit (Stars).
struct Invoice
{
    std::string title, description, currency, payload;
    std::int64_t amount = 0;
};

struct Message
{
    MessageId id = 0;
    PeerId chat = 0;
    PeerId sender = 0; // user id, or the channel's marked id for channel posts
    bool out = false, is_service = false;
    std::string service_action; // the action's TL name ("messageActionChannelCreate")
    std::string service_title;  // the title a create action names
    SysTime date;
    std::optional<SysTime> edit_date;
    FormattedText text;
    Media media;
    ReplyMarkup buttons;
    bool forwarded = false;
    std::optional<MessageId> reply_to;
    std::optional<Invoice> invoice;

    [[nodiscard]] const Document* document() const { return std::get_if<Document>(&media); }

    [[nodiscard]] const Photo* photo() const { return std::get_if<Photo>(&media); }

    [[nodiscard]] std::string file_name() const;
    [[nodiscard]] std::int64_t file_size() const; // 0 without a document or photo
};

struct NewMessage
{
    Message message;
    User sender;
};

struct CallbackQuery
{
    std::int64_t query_id = 0;
    PeerId chat = 0;
    MessageId message_id = 0;
    Bytes data;
    User sender;
};

using Update = std::variant<NewMessage, CallbackQuery>;
using UpdateHandler = std::function<Task<void>(Update)>;

enum class SentCodeType
{
    app,
    sms,
    sms_word,
    sms_phrase,
    call,
    flash_call,
    missed_call,
    email_code,
    fragment_sms,
    other,
};
/// "SentCodeTypeApp", "SentCodeTypeSms", ...: the names callers build their hints from.
[[nodiscard]] std::string_view type_name(SentCodeType type);
/// The short forms of the command-line tool ("app", "sms", "email" ...); nullopt when unknown.
[[nodiscard]] std::optional<SentCodeType> parse_sent_code_type(std::string_view text);
[[nodiscard]] std::string_view short_name(SentCodeType type);

struct SentCode
{
    SentCodeType type = SentCodeType::app;
    std::optional<SentCodeType> next_type;
    std::optional<int> timeout;
    std::string phone_code_hash;
};

struct DcOption
{
    int id = 0;
    std::string ip;
    int port = 0;
    bool ipv6 = false, media_only = false, cdn = false, tcpo_only = false;
};

struct ServerConfig
{
    std::vector<DcOption> dc_options;
    int this_dc = 0;
    SysTime date;
};

struct ConnectionInfo
{
    int dc_id = 0;
    std::string ip;
    int port = 0;
    bool connected = false;
};

enum class ParticipantKind
{
    creator,
    admin,
    member,
    banned,
    left,
};

struct ParticipantInfo
{
    ParticipantKind kind = ParticipantKind::member;
    UserId user_id = 0;
    std::optional<AdminRights> admin_rights;
    std::optional<BannedRights> banned_rights;
    std::string rank;
    SysTime date;

    [[nodiscard]] bool is_creator() const { return kind == ParticipantKind::creator; }

    [[nodiscard]] bool is_admin() const { return kind == ParticipantKind::admin || is_creator(); }
};

struct Participant
{
    User user;
    ParticipantInfo info;
};
enum class ParticipantFilter
{
    all,
    admins,
    bots,
};

// ---- options, queries and transfer types ----

struct DeviceProfile
{
    std::string device_model, system_version, app_version, lang_code, system_lang_code;
};

struct ClientOptions
{
    int api_id = 0;
    std::string api_hash;
    DeviceProfile device;
    std::string label; // logs only
    bool receive_updates = false;
    std::chrono::milliseconds request_timeout{30000}, connect_timeout{30000};
    int request_retries = 3, connection_retries = 3;
    bool prefer_ipv6 = false;
    std::string proxy, local_address;
};

struct ClientTags
{
    std::shared_ptr<const nlohmann::json> runtime_identity; // the pool's record of the bot, if any
    std::string runtime_plugin, runtime_channel_id;
    std::shared_ptr<void> pool_entry;
};

using ClientId = std::uint64_t; // unique among live clients

struct HistoryQuery
{
    int limit = 100;
    MessageId offset_id = 0, min_id = 0, max_id = 0;
};

struct HistoryPage
{
    std::vector<Message> messages; // newest first
    int total_count = 0;
};

struct IterQuery
{
    MessageId min_id = 0, max_id = 0;
    bool oldest_first = false;
    std::string search;
    int limit = 0; // 0: all
};

struct MessageCursor
{
    virtual ~MessageCursor() = default;
    virtual Task<std::optional<Message>> next() = 0;
};

struct SendOptions
{
    ReplyMarkup buttons;
    bool silent = false;
    std::optional<MessageId> reply_to;
    /// The send's random id, chosen by a caller that keeps it (a send tried again by another process runs
    /// once: Telegram refuses the second with RANDOM_ID_DUPLICATE); none: drawn for this send.
    std::optional<std::int64_t> random_id;
};

using Progress = std::function<Task<void>(std::int64_t done, std::int64_t total)>;

struct UploadSource
{
    std::filesystem::path path;
    std::int64_t offset = 0, length = -1; // a window of a file
    std::shared_ptr<const Bytes> memory;  // or named bytes
    std::string file_name;
};

struct UploadOptions
{
    int parallel_parts = 3;
    Progress progress;
    std::shared_ptr<std::atomic<bool>> cancel;
};

struct UploadedFile
{
    std::int64_t file_id = 0;
    int parts = 0;
    bool big = false;
    std::string file_name;
    std::int64_t size = 0;
};

using MediaSource = std::variant<UploadSource, UploadedFile, MediaRef>;

struct SendFileOptions : SendOptions
{
    FormattedText caption;
    bool force_document = false, supports_streaming = false;
    std::optional<DocAttributes> attributes;
    std::string mime_type; // empty: the fixed MIME table
    UploadOptions upload;
};

/// An edit's text is kept when not given; its keyboard is taken whole, as Telegram takes it: an edit
/// without inline buttons leaves the message without any.
struct EditOptions
{
    std::optional<FormattedText> text;
    std::optional<ReplyMarkup> buttons;
};

struct ForwardOptions
{
    bool drop_author = false, drop_captions = false, silent = false;
    /// One per id, kept by a caller that may call again after a lost answer: Telegram copies a source once
    /// per random id, so the second call brings the first one's copies. Empty (or of another size): drawn
    /// for this call.
    std::vector<std::int64_t> random_ids;
};

struct Affected
{
    int count = 0;
};
enum class ChatAction
{
    typing,
    upload_document,
    cancel,
};

struct GetFileOptions
{
    bool precise = false;
    bool cdn_supported = false;
};

/// A connection of the account to one DC for file parts: one request at a time, each with its own time-out,
/// never retried (its caller owns the policy); a cancelled request leaves it usable (a late answer is dropped
/// by its request id). The location is taken by value: a request started later never refers to a caller's
/// temporary. An answer may be a file's window (the simulator's blobs), never copied on its way to a socket.
struct MediaConnection
{
    virtual ~MediaConnection() = default;
    [[nodiscard]] virtual int dc_id() const = 0;
    [[nodiscard]] virtual std::string endpoint() const = 0;
    [[nodiscard]] virtual bool media_only() const = 0;
    /// The requests it carries at once; a caller's further ones wait inside it, in an order the caller
    /// can no longer change.
    [[nodiscard]] virtual std::size_t requests_at_once() const { return 1; }
    virtual Task<SharedBytes> get_file_part(FileLocation location,
                                            std::int64_t offset,
                                            std::int32_t limit,
                                            std::chrono::milliseconds timeout,
                                            GetFileOptions options = {}) = 0;
    virtual Task<void> close() = 0;
};

struct IterDownloadOptions
{
    std::int64_t offset = 0, limit = -1;
    std::int32_t chunk_size = 524288, request_size = 524288;
};

struct ByteCursor
{
    virtual ~ByteCursor() = default;
    virtual Task<std::optional<Bytes>> next() = 0;
};

using DownloadTarget = std::variant<std::filesystem::path, Bytes*>;
using ThumbSource = std::variant<Media, InputPeer /* profile photo */>;

} // namespace mtproto
