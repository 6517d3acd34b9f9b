#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/types.h"

namespace mtproto {

inline constexpr std::int64_t kUploadLimitFree = 2097152000;
inline constexpr std::int64_t kUploadLimitPremium = 4194304000;

/// One connected account (the user or a bot), bound to the executor it was made on: await its methods only
/// from coroutines running there. Failures are thrown as the classes of mtproto/errors.h; flood waits are
/// never slept out here, they reach the caller as RpcError FLOOD_WAIT.
class Client
{
public:
    virtual ~Client() = default;
    [[nodiscard]] virtual ClientId id() const = 0;
    [[nodiscard]] virtual const ClientOptions& options() const = 0;
    [[nodiscard]] virtual asio::any_io_executor executor() const = 0;
    virtual ClientTags& tags() = 0;

    // A. connection and login
    virtual Task<void> connect() = 0;
    virtual Task<void> disconnect() = 0; // fails pending requests with ClientError{disconnected}
    [[nodiscard]] virtual bool is_connected() const = 0;
    virtual Task<bool> is_authorized() = 0; // false for unknown, revoked or logged-out keys
    virtual Task<void> wait_disconnected() = 0;
    virtual Task<SentCode> send_code(std::string phone, bool force_sms = false) = 0;
    virtual Task<User> sign_in(std::string phone, std::string code, std::string phone_code_hash) = 0;
    virtual Task<User> check_password(std::string password) = 0;
    virtual Task<User> start_bot(std::string token) = 0; // signs in only when not yet authorised
    virtual Task<void> log_out() = 0;
    [[nodiscard]] virtual std::string session_string() const = 0;
    [[nodiscard]] virtual ConnectionInfo connection_info() const = 0;
    virtual void set_home_endpoint(int dc_id, std::string ip, int port) = 0;
    virtual Task<ServerConfig> get_config() = 0;
    [[nodiscard]] virtual std::int64_t upload_size_limit() const = 0;

    /// Server time less local time, as the connection learned it: messages are dated by the server's clock.
    [[nodiscard]] virtual std::chrono::seconds server_time_offset() const { return {}; }

    // B. identity and peers
    virtual Task<User> get_me() = 0; // cached; self_id() afterwards
    [[nodiscard]] virtual std::optional<UserId> self_id() const = 0;
    virtual Task<Entity> get_entity(PeerRef ref) = 0;
    virtual Task<InputPeer> get_input_peer(PeerRef ref) = 0;
    [[nodiscard]] virtual std::optional<InputPeer>
    cached_input_peer(const PeerRef& ref) const = 0;                  // no request
    virtual Task<std::vector<Dialog>> get_dialogs(int limit = 0) = 0; // 0: all
    virtual Task<std::vector<User>> get_contacts() = 0;

    // C. channels, participants and admin rights
    virtual Task<ParticipantInfo> get_participant(PeerRef channel, PeerRef user) = 0;
    virtual Task<std::vector<Participant>>
    get_participants(PeerRef channel, ParticipantFilter filter = ParticipantFilter::all, int limit = 0) = 0;
    virtual Task<void> invite_to_channel(PeerRef channel, std::vector<PeerRef> users) = 0;
    virtual Task<void> edit_admin(PeerRef channel, PeerRef user, AdminRights rights, std::string rank) = 0;
    virtual Task<void> edit_banned(PeerRef channel, PeerRef user, BannedRights rights) = 0;
    virtual Task<std::string> export_invite(PeerRef chat) = 0;
    virtual Task<void> revoke_invite(PeerRef chat, std::string link) = 0;

    // D. messages
    virtual Task<HistoryPage> get_history(PeerRef peer, HistoryQuery query) = 0;
    virtual std::unique_ptr<MessageCursor> iter_messages(PeerRef peer, IterQuery query) = 0;
    /// One entry per id; nullopt for a missing message.
    virtual Task<std::vector<std::optional<Message>>> get_messages(PeerRef peer,
                                                                   std::vector<MessageId> ids) = 0;
    virtual Task<Message> send_message(PeerRef peer, FormattedText text, SendOptions options = {}) = 0;
    virtual Task<Message> send_file(PeerRef peer, MediaSource source, SendFileOptions options) = 0;
    virtual Task<Message> edit_message(PeerRef peer, MessageId id, EditOptions options) = 0;
    virtual Task<Affected> delete_messages(PeerRef peer, std::vector<MessageId> ids, bool revoke = true) = 0;
    virtual Task<std::vector<std::optional<Message>>>
    forward_messages(PeerRef to, PeerRef from, std::vector<MessageId> ids, ForwardOptions options = {}) = 0;
    virtual Task<void> send_chat_action(PeerRef peer, ChatAction action) = 0;
    virtual Task<void> answer_callback(std::int64_t query_id, std::string text, bool alert) = 0;
    virtual void set_update_handler(UpdateHandler handler) = 0;

    // E. file transfer
    virtual Task<UploadedFile> upload_file(UploadSource source, UploadOptions options) = 0;
    virtual Task<Bytes> get_file_part(FileLocation location,
                                      std::int64_t offset,
                                      std::int32_t limit,
                                      GetFileOptions options = {}) = 0; // home DC only
    virtual Task<std::unique_ptr<MediaConnection>> open_media_connection(int dc_id) = 0;
    virtual std::unique_ptr<ByteCursor>
    iter_download(FileLocation location, int dc_id, IterDownloadOptions options) = 0;
    virtual Task<std::int64_t>
    download_media(const Media& media, DownloadTarget target, Progress progress = {}) = 0;
    virtual Task<std::optional<Bytes>> download_thumbnail(ThumbSource source) = 0; // largest; nullopt: none
};

/// Makes clients of one backend. The user account keeps a string session (opaque text); bots keep
/// session files `<name>.session` held under an exclusive lock while connected.
class ClientFactory
{
public:
    virtual ~ClientFactory() = default;
    /// An empty session string starts a new session; a malformed one throws std::invalid_argument.
    virtual std::shared_ptr<Client>
    user_client(asio::any_io_executor executor, std::string session_string, ClientOptions options) = 0;
    virtual std::shared_ptr<Client> file_client(asio::any_io_executor executor,
                                                std::filesystem::path session_name,
                                                ClientOptions options) = 0;
};

} // namespace mtproto
