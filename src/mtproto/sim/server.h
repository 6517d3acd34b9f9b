#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mtproto/client.h"
#include "mtproto/sim/call_log.h"
#include "mtproto/sim/faults.h"
#include "mtproto/sim/server_options.h"
#include "mtproto/sim/store.h"
#include "mtproto/string_session.h"

namespace mtproto::sim {

class Admin;
class BotApiFace;
struct News;

/// Who makes a call: an authorisation key presented on a DC, or, for Admin (the user's other Telegram
/// apps), an account acting directly.
struct Caller
{
    std::string key_id;
    std::string key_digest;
    int dc_id = 0;
    ClientId client_id = 0;
    int api_id = 0;
    std::string api_hash;
    std::optional<std::int64_t> as_account;

    [[nodiscard]] static Caller as(std::int64_t account_id);
};

struct KeyGrant
{
    AuthKey key{};
    int dc_id = 0;
};

/// One stored size of a photo, or one thumbnail of a document.
struct PhotoSizeSpec
{
    std::string type; // "m", "x", "y", ...
    int w = 0, h = 0;
    BlobInfo blob;
};

/// A document to post: the blob it holds and how it is described.
struct DocumentSpec
{
    BlobInfo blob;
    std::string file_name;
    std::string mime_type; // empty: from the extension
    bool supports_streaming = false;
    std::vector<PhotoSizeSpec> thumbs;
};

/// A photo to post: its sizes, made by the sender.
struct PhotoSpec
{
    std::vector<PhotoSizeSpec> sizes;
};

/// auth.exportAuthorization's answer: single-use, valid for 60 s, only on the DC it was made for.
struct ExportedAuthorization
{
    std::int64_t id = 0;
    Bytes bytes;
};

/// A key a client agreed with the wire front end, as the store keeps it.
struct WireKey
{
    AuthKey key{};
    int dc_id = 0;
    std::int64_t salt = 0;
};

/// account.getPassword's answer: without a password, has_password false and nothing else.
struct PasswordChallenge
{
    bool has_password = false;
    std::string salt1, salt2; // the SRP algorithm's parameters: salts, generator, 2048-bit modulus
    int g = 0;
    std::string p;
    std::string B;
    std::int64_t srp_id = 0;
};

/// A document whose bytes the caller uploaded in parts (upload.saveFilePart / saveBigFilePart).
struct UploadedDocument
{
    std::int64_t file_id = 0;
    int parts = 0;
    bool big = false;
    std::string file_name, mime_type; // mime_type empty: from the extension
    bool supports_streaming = false;
};

/// A picture whose bytes the caller uploaded in parts, to post as a photo (inputMediaUploadedPhoto).
struct UploadedPhoto
{
    std::int64_t file_id = 0;
    int parts = 0;
    bool big = false;
};

/// One upload.getFile.
struct FilePartRequest
{
    FileLocation location;
    std::int64_t offset = 0;
    std::int32_t limit = 0;
    GetFileOptions options;
};

/// updates.getState: the account's common message box counter (pts grows by one per message in it).
struct UpdateState
{
    std::int64_t pts = 0;
    SysTime date{};
};

/// updates.getDifference: the incoming messages past a pts, oldest first, and the state they lead to.
/// `partial`: more follow (updates.differenceSlice); ask again from `state.pts`.
struct UpdateDifference
{
    std::vector<Message> messages;
    UpdateState state;
    bool partial = false;
};

/// updates.getChannelDifference: a channel's messages past a pts, oldest first, and the pts they lead to.
/// `final` false: more follow; ask again from `pts`.
struct ChannelDifference
{
    std::vector<Message> messages;
    std::int64_t pts = 0;
    bool final = true;
};

/// What a watcher of an account hears: its common box moved (`channel` 0), or the feed of a channel it
/// belongs to (bare id) reached `pts` with a post of someone else.
struct UpdateNews
{
    std::int64_t channel = 0;
    std::int64_t pts = 0;
};

/// Plays Telegram for every account of a store. One object per process; thread-safe (one mutex, one short
/// transaction per call). Handlers throw RpcError exactly as Telegram answers; store failures become
/// RPC_CALL_FAIL.
class Server : public std::enable_shared_from_this<Server>
{
public:
    Server(std::shared_ptr<Store> store, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] std::shared_ptr<ClientFactory> factory();
    [[nodiscard]] Admin& admin();

    [[nodiscard]] Faults& faults() { return *m_faults; }

    [[nodiscard]] CallLog& calls() { return m_calls; }

    [[nodiscard]] const ServerOptions& options() const { return m_options; }

    [[nodiscard]] qv::Clock& clock() const { return *m_options.clock; }

    [[nodiscard]] Store& store() { return *m_store; }

    // transport
    [[nodiscard]] KeyGrant create_auth_key(int dc_id, const DeviceProfile& device);
    [[nodiscard]] static std::string key_id_of(const AuthKey& key);
    [[nodiscard]] static std::string key_digest_of(const AuthKey& key);
    [[nodiscard]] CallContext context(const Caller& caller, std::string method, std::optional<PeerId> peer);
    /// context() for upload.getFile: after a key's first request it reads no SQLite.
    [[nodiscard]] CallContext file_context(const Caller& caller);
    [[nodiscard]] std::vector<DcOption> dc_options();
    /// A key the wire front end agreed (`wire_id` is its MTProto id): kept with its salt, and known to the
    /// rules as a new authorisation on `dc_id`.
    void adopt_auth_key(std::int64_t wire_id, int dc_id, const AuthKey& key, std::int64_t salt);
    [[nodiscard]] std::optional<WireKey> find_wire_key(std::int64_t wire_id);
    void set_wire_salt(std::int64_t wire_id, std::int64_t salt);
    /// Forgets a wire key (its clients then meet -404); false when there was none.
    bool forget_wire_key(std::int64_t wire_id);
    /// What collect_garbage removed.
    struct Collected
    {
        int uploads = 0; // uploads never sent, with their parts
        int keys = 0;    // keys agreed on the wire and never bound to an account
    };
    /// Removes uploads begun more than `upload_age` ago and never sent, and wire keys older than `key_age`
    /// that no account signed in with, so abandoned work and half-made clients do not pile up.
    Collected collect_garbage(std::chrono::seconds upload_age, std::chrono::seconds key_age);
    /// Records the client profile of a key's initConnection.
    void describe_key(const Caller& caller, const DeviceProfile& device);
    [[nodiscard]] DcOption endpoint(int dc_id);

    // A. login (auth.*, updates.getState)
    [[nodiscard]] bool
    get_state(const Caller& caller); // false: key not signed in; throws for revoked and the like
    [[nodiscard]] SentCode send_code(const Caller& caller, const std::string& phone, bool force_sms);
    [[nodiscard]] User sign_in(const Caller& caller,
                               const std::string& phone,
                               const std::string& code,
                               const std::string& phone_code_hash);
    [[nodiscard]] User check_password(const Caller& caller, const std::string& password);
    /// The SRP parameters of the signing-in account's password and a fresh challenge (one answer each).
    [[nodiscard]] PasswordChallenge password_challenge(const Caller& caller);
    /// auth.checkPassword with inputCheckPasswordSRP: PASSWORD_HASH_INVALID unless M1 proves the password.
    [[nodiscard]] User check_password_srp(const Caller& caller,
                                          std::int64_t srp_id,
                                          const std::string& A,
                                          const std::string& M1);
    [[nodiscard]] UpdateState update_state(const Caller& caller);
    [[nodiscard]] UpdateDifference get_difference(const Caller& caller, std::int64_t pts);
    /// CHANNEL_PRIVATE unless the caller belongs to the channel; PERSISTENT_TIMESTAMP_EMPTY for a pts
    /// below 1, PERSISTENT_TIMESTAMP_INVALID for one past the channel's. At most `limit` (1..100) messages.
    [[nodiscard]] ChannelDifference
    get_channel_difference(const Caller& caller, const InputPeer& channel, std::int64_t pts, int limit);
    /// Calls `changed` (from the committing thread, so it must only hand off, and in the order of the
    /// commits) whenever a message from someone else lands in the account's common box or in a channel it
    /// belongs to, whichever process wrote it; the watch ends when the returned handle is released.
    [[nodiscard]] std::shared_ptr<void> watch_updates(std::int64_t account_id,
                                                      std::function<void(const UpdateNews&)> changed);
    [[nodiscard]] User import_bot_authorization(const Caller& caller, const std::string& token);
    void log_out(const Caller& caller);
    [[nodiscard]] ServerConfig get_config(const Caller& caller);
    /// DC_ID_INVALID for an unknown DC or the caller's own.
    [[nodiscard]] ExportedAuthorization export_authorization(const Caller& caller, int dc_id);
    /// Binds the caller's new key (on the DC the authorisation names) to the exporting account;
    /// AUTH_BYTES_INVALID for a used, expired, mistyped or foreign authorisation.
    [[nodiscard]] User import_authorization(const Caller& caller, std::int64_t id, const Bytes& bytes);

    // B. identity and peers
    [[nodiscard]] User get_self(const Caller& caller);
    [[nodiscard]] Entity get_entity(const Caller& caller, const InputPeer& peer);
    [[nodiscard]] Entity resolve_username(const Caller& caller, const std::string& username);
    [[nodiscard]] User resolve_phone(const Caller& caller, const std::string& phone);
    [[nodiscard]] std::vector<Dialog> get_dialogs(const Caller& caller);
    /// The account's saved contacts (deleted accounts included, flagged), in the order they were saved.
    [[nodiscard]] std::vector<User> get_contacts(const Caller& caller);

    // C. participants and rights
    [[nodiscard]] ParticipantInfo
    get_participant(const Caller& caller, const InputPeer& channel, const InputPeer& user);
    /// channels.getParticipants: the members of a channel (creator, admins and members, in the order they
    /// joined), for a broadcast channel only to its creator and admins (CHAT_ADMIN_REQUIRED otherwise).
    [[nodiscard]] std::vector<Participant>
    get_participants(const Caller& caller, const InputPeer& channel, ParticipantFilter filter);
    void
    invite_to_channel(const Caller& caller, const InputPeer& channel, const std::vector<InputPeer>& users);
    void edit_admin(const Caller& caller,
                    const InputPeer& channel,
                    const InputPeer& user,
                    const AdminRights& rights,
                    const std::string& rank);
    /// channels.editBanned: withdrawing view_messages removes the user and bans them from the channel;
    /// nothing withdrawn lifts a ban. For the creator or an admin with ban_users (CHAT_ADMIN_REQUIRED).
    void edit_banned(const Caller& caller,
                     const InputPeer& channel,
                     const InputPeer& user,
                     const BannedRights& rights);

    // D. messages
    /// Newest first; with `oldest_first` the page holds the oldest messages after `query.offset_id`.
    [[nodiscard]] HistoryPage get_history(const Caller& caller,
                                          const InputPeer& peer,
                                          const HistoryQuery& query,
                                          const std::string& search = {},
                                          bool oldest_first = false);
    /// A user peer with id 0 reads the caller's own numbering across its private chats and groups
    /// (messages.getMessages, which names no chat).
    [[nodiscard]] std::vector<std::optional<Message>>
    get_messages(const Caller& caller, const InputPeer& peer, const std::vector<MessageId>& ids);
    /// The users and chats an answer names (senders, peers), as `caller` sees them; unknown ids are left
    /// out. For composing answers on the wire: no access hash is asked for.
    [[nodiscard]] std::vector<Entity> entities_for(const Caller& caller, const std::vector<PeerId>& ids);
    /// The random_id of a send (messages.sendMessage, messages.sendMedia), taken once per account before
    /// the send runs: RANDOM_ID_DUPLICATE when the account sent with it already, as for a resend whose first
    /// try landed. A send that fails gives it back with release_random_id. Ids are kept for a day.
    void claim_random_id(const Caller& caller, std::int64_t random_id);
    void release_random_id(const Caller& caller, std::int64_t random_id);
    /// A bot's keyboard goes with the message (a person's is dropped, as Telegram drops it).
    [[nodiscard]] Message send_message(const Caller& caller,
                                       const InputPeer& peer,
                                       const FormattedText& text,
                                       const ReplyMarkup& markup = {});
    /// messages.editMessage: the text when given, and the inline keyboard `markup` (an edit without one
    /// leaves the message without buttons, as on Telegram). MESSAGE_NOT_MODIFIED when nothing changes.
    [[nodiscard]] Message edit_message(const Caller& caller,
                                       const InputPeer& peer,
                                       MessageId id,
                                       const std::optional<FormattedText>& text,
                                       const ReplyMarkup& markup);
    /// channels.deleteMessages (a channel peer) or messages.deleteMessages (any other: the caller's own
    /// numbering). In a channel the creator and admins with the delete right delete any message, and in a
    /// group an author also their own (CHAT_ADMIN_REQUIRED / MESSAGE_DELETE_FORBIDDEN otherwise); a service
    /// message refuses the whole call with MESSAGE_DELETE_FORBIDDEN. Ids that do not exist are no error and
    /// are not counted: the answer counts the messages that went. `revoke` takes a private message from
    /// both sides.
    [[nodiscard]] Affected delete_messages(const Caller& caller,
                                           const InputPeer& peer,
                                           const std::vector<MessageId>& ids,
                                           bool revoke);
    /// messages.setBotCallbackAnswer: once per query, within 60 s of the press (QUERY_ID_INVALID after).
    void answer_callback(const Caller& caller, std::int64_t query_id, const std::string& text, bool alert);
    /// messages.setTyping: recorded with its time in chat_activity. A private chat follows the posting rules
    /// (a bot only to a user who started it and did not block it: USER_IS_BLOCKED), a channel needs the
    /// right to post.
    void send_chat_action(const Caller& caller, const InputPeer& peer, ChatAction action);
    /// messages.exportChatInvite: a new link "https://t.me/+<22 base64url>" of a channel or group, for its
    /// creator or an admin with invite_users (CHAT_ADMIN_REQUIRED otherwise).
    [[nodiscard]] std::string export_invite(const Caller& caller, const InputPeer& chat);
    /// messages.editExportedChatInvite with revoked: the link stops working, for whom may export links
    /// (CHAT_ADMIN_REQUIRED); a link of another chat, one already revoked, or none, is INVITE_HASH_EXPIRED.
    void revoke_invite(const Caller& caller, const InputPeer& chat, const std::string& link);
    /// Calls `pressed` (from the committing thread, so it must only hand off) for each press of a button
    /// of the bot's messages, in this process or another, with the query as the bot sees it. Presses are
    /// never replayed: a bot that is not watching misses them, as on Telegram.
    [[nodiscard]] std::shared_ptr<void>
    watch_callback_queries(std::int64_t bot_id, std::function<void(const CallbackQuery&)> pressed);
    /// messages.sendMedia with a stored document; a bot's keyboard `markup` goes with it.
    [[nodiscard]] Message send_document(const Caller& caller,
                                        const InputPeer& peer,
                                        const DocumentSpec& document,
                                        const FormattedText& caption,
                                        const ReplyMarkup& markup = {});
    /// messages.sendMedia with inputMediaDocument / inputMediaPhoto: the stored media again, by the
    /// reference this caller read it with. MEDIA_INVALID for an id or access hash not this caller's,
    /// FILE_REFERENCE_EXPIRED for a reference past its time; then the target's posting rules.
    [[nodiscard]] Message send_media_ref(const Caller& caller,
                                         const InputPeer& peer,
                                         const MediaRef& media,
                                         const FormattedText& caption);
    [[nodiscard]] Message send_photo(const Caller& caller,
                                     const InputPeer& peer,
                                     const PhotoSpec& photo,
                                     const FormattedText& caption,
                                     const ReplyMarkup& markup = {});

    /// messages.forwardMessages: a copy in `to` of each message of `from` (nullopt for a missing or service
    /// one; MESSAGE_ID_INVALID when none is left), under the target's posting rules. CHANNEL_PRIVATE for a
    /// channel the caller does not belong to, on either side. Each source comes with the client's random id
    /// (RANDOM_ID_INVALID when the counts differ): an id the account forwarded with already (in the last
    /// day) answers the copy it made then (nullopt once deleted) and copies nothing again, as a resend of a
    /// forward whose answer was lost must.
    [[nodiscard]] std::vector<std::optional<Message>> forward_messages(const Caller& caller,
                                                                       const InputPeer& from,
                                                                       const std::vector<MessageId>& ids,
                                                                       const std::vector<std::int64_t>& random_ids,
                                                                       const InputPeer& to,
                                                                       const ForwardOptions& options);

    // E. files
    /// The largest file an account may send (Premium users that are not bots get the larger limit).
    [[nodiscard]] std::int64_t upload_size_limit(bool premium) const;
    [[nodiscard]] std::optional<Bytes> get_profile_photo(const Caller& caller, const InputPeer& peer);
    /// upload.getFile on the caller's DC (an Admin caller with dc_id 0 reads on the file's DC) under
    /// Telegram's rules. Past a file's first request no SQLite statement runs; the answer is a window of
    /// the blob's mapping (no read, no copy), taken outside the server's mutex.
    [[nodiscard]] SharedBytes get_file(const Caller& caller, const FilePartRequest& request);
    /// upload.saveFilePart (total_parts nullopt) or upload.saveBigFilePart: one part of an upload.
    void save_file_part(const Caller& caller,
                        std::int64_t file_id,
                        int part,
                        std::optional<int> total_parts,
                        std::string_view bytes);
    /// messages.sendMedia with an uploaded document: the parts joined into a blob, then sent.
    [[nodiscard]] Message send_uploaded_document(const Caller& caller,
                                                 const InputPeer& peer,
                                                 const UploadedDocument& file,
                                                 const FormattedText& caption,
                                                 const ReplyMarkup& markup = {});
    /// messages.sendMedia with an uploaded photo: the parts joined, decoded and kept in the sizes Telegram
    /// makes. PHOTO_INVALID for bytes that are no picture, PHOTO_INVALID_DIMENSIONS for a side over
    /// 10000 px; a refused photo keeps its parts, as a refused document does.
    [[nodiscard]] Message send_uploaded_photo(const Caller& caller,
                                              const InputPeer& peer,
                                              const UploadedPhoto& file,
                                              const FormattedText& caption,
                                              const ReplyMarkup& markup = {});
    /// Ends every file reference issued so far (each later answer issues fresh ones).
    void expire_file_references();

    /// The Bot API face on `endpoint` (127.0.0.1 and any free port by default), started; throws
    /// std::runtime_error when it cannot listen.
    [[nodiscard]] std::unique_ptr<BotApiFace> serve_bot_api(boost::asio::any_io_executor executor,
                                                            boost::asio::ip::tcp::endpoint endpoint = {});

    /// The store's fault_rules are read afresh at the next call (this process changed them).
    void stored_faults_changed();

    struct Impl;

private:
    friend class Admin;
    friend class BotApiFace;
    struct StoredFaultWatch;

    /// The fallback of faults(): the store's rules, re-read when another process may have changed them.
    [[nodiscard]] std::optional<Action> take_stored_fault(const CallContext& call);

    std::shared_ptr<Store> m_store;
    ServerOptions m_options;
    std::unique_ptr<Faults> m_faults;
    CallLog m_calls;
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<Admin> m_admin;
    std::unique_ptr<StoredFaultWatch> m_stored_faults;
    struct UpdateWatches;
    std::shared_ptr<UpdateWatches> m_watches;
    struct OutboxPoll;
    std::unique_ptr<OutboxPoll> m_outbox_poll;

    /// Hands committed news to the watchers it concerns (under the server's mutex, in commit order).
    void deliver(const std::vector<News>& news);
    /// Watches the outbox for news other processes commit, once a first watch is made.
    void init_outbox_poll();
    void start_outbox_poll();
    void stop_outbox_poll();
    /// One look at the outbox: what other processes committed since the last look is delivered.
    void poll_outbox();
};

} // namespace mtproto::sim
