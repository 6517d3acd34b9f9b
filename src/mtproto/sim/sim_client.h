#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "mtproto/client.h"
#include "mtproto/history_cursor.h"
#include "mtproto/landed_send.h"
#include "mtproto/peer_cache.h"
#include "mtproto/session_file.h"
#include "mtproto/sim/detail/connection.h"
#include "mtproto/string_session.h"
#include "mtproto/updates.h"
#include "mtproto/upload.h"

namespace mtproto::sim {

/// mtproto::Client on the simulated Telegram. It behaves like a client library: sessions, the peer cache and
/// peer resolution, DC migration on login; it sends the server only what a real client would send.
class SimClient final : public Client, public std::enable_shared_from_this<SimClient>
{
public:
    /// A user client on a string session (nullopt: a new session).
    SimClient(std::shared_ptr<Server> server,
              asio::any_io_executor executor,
              ClientOptions options,
              std::optional<StringSession> session);
    /// A client on a session file, opened (and locked) at connect().
    SimClient(std::shared_ptr<Server> server,
              asio::any_io_executor executor,
              ClientOptions options,
              std::filesystem::path session_name);
    ~SimClient() override;

    [[nodiscard]] ClientId id() const override { return m_id; }

    [[nodiscard]] const ClientOptions& options() const override { return m_options; }

    [[nodiscard]] asio::any_io_executor executor() const override { return m_executor; }

    ClientTags& tags() override { return m_tags; }

    Task<void> connect() override;
    Task<void> disconnect() override;

    [[nodiscard]] bool is_connected() const override { return m_connected; }

    Task<bool> is_authorized() override;
    Task<void> wait_disconnected() override;
    Task<SentCode> send_code(std::string phone, bool force_sms) override;
    Task<User> sign_in(std::string phone, std::string code, std::string phone_code_hash) override;
    Task<User> check_password(std::string password) override;
    Task<User> start_bot(std::string token) override;
    Task<void> log_out() override;
    [[nodiscard]] std::string session_string() const override;
    [[nodiscard]] ConnectionInfo connection_info() const override;
    void set_home_endpoint(int dc_id, std::string ip, int port) override;
    Task<ServerConfig> get_config() override;
    [[nodiscard]] std::int64_t upload_size_limit() const override;

    [[nodiscard]] std::chrono::seconds server_time_offset() const override { return m_time_offset; }

    /// What server_time_offset reports: a local clock off the server's, for tests.
    void set_server_time_offset(std::chrono::seconds offset) { m_time_offset = offset; }

    Task<User> get_me() override;

    [[nodiscard]] std::optional<UserId> self_id() const override { return m_self_id; }

    Task<Entity> get_entity(PeerRef ref) override;
    Task<InputPeer> get_input_peer(PeerRef ref) override;
    [[nodiscard]] std::optional<InputPeer> cached_input_peer(const PeerRef& ref) const override;
    Task<std::vector<Dialog>> get_dialogs(int limit) override;
    Task<std::vector<User>> get_contacts() override;

    Task<ParticipantInfo> get_participant(PeerRef channel, PeerRef user) override;
    Task<std::vector<Participant>>
    get_participants(PeerRef channel, ParticipantFilter filter, int limit) override;
    Task<void> invite_to_channel(PeerRef channel, std::vector<PeerRef> users) override;
    Task<void> edit_admin(PeerRef channel, PeerRef user, AdminRights rights, std::string rank) override;
    Task<void> edit_banned(PeerRef channel, PeerRef user, BannedRights rights) override;
    Task<std::string> export_invite(PeerRef chat) override;
    Task<void> revoke_invite(PeerRef chat, std::string link) override;

    Task<HistoryPage> get_history(PeerRef peer, HistoryQuery query) override;
    std::unique_ptr<MessageCursor> iter_messages(PeerRef peer, IterQuery query) override;
    Task<std::vector<std::optional<Message>>> get_messages(PeerRef peer, std::vector<MessageId> ids) override;
    Task<Message> send_message(PeerRef peer, FormattedText text, SendOptions options) override;
    Task<Message> send_file(PeerRef peer, MediaSource source, SendFileOptions options) override;
    Task<Message> edit_message(PeerRef peer, MessageId id, EditOptions options) override;
    Task<Affected> delete_messages(PeerRef peer, std::vector<MessageId> ids, bool revoke) override;
    Task<std::vector<std::optional<Message>>>
    forward_messages(PeerRef to, PeerRef from, std::vector<MessageId> ids, ForwardOptions options) override;
    Task<void> send_chat_action(PeerRef peer, ChatAction action) override;
    Task<void> answer_callback(std::int64_t query_id, std::string text, bool alert) override;
    void set_update_handler(UpdateHandler handler) override;

    Task<UploadedFile> upload_file(UploadSource source, UploadOptions options) override;
    Task<Bytes> get_file_part(FileLocation location,
                              std::int64_t offset,
                              std::int32_t limit,
                              GetFileOptions options) override;
    Task<std::unique_ptr<MediaConnection>> open_media_connection(int dc_id) override;
    std::unique_ptr<ByteCursor>
    iter_download(FileLocation location, int dc_id, IterDownloadOptions options) override;
    Task<std::int64_t> download_media(const Media& media, DownloadTarget target, Progress progress) override;
    Task<std::optional<Bytes>> download_thumbnail(ThumbSource source) override;

private:
    std::chrono::seconds m_time_offset{0};
    /// One remote call on the main connection: latency, faults, the handler, the call log; re-sent after a
    /// lost connection or an internal server error up to request_retries times.
    template <class F>
    auto call(const char* method, std::optional<PeerId> peer, F handler)
        -> Task<std::invoke_result_t<F&, const Caller&>>;
    /// The same for a save of file part `part` (which a lose_part fault may drop).
    template <class F>
    auto call(const char* method, std::optional<PeerId> peer, F handler, std::optional<int> part)
        -> Task<std::invoke_result_t<F&, const Caller&>>;
    /// A send's call: when a resend meets RANDOM_ID_DUPLICATE, its first try landed, and the message it
    /// made is found in the chat's recent history.
    template <class F>
    Task<Message>
    send_once(const char* method, std::optional<PeerId> peer, F handler, PeerRef where, LandedSend sent);
    [[nodiscard]] Caller caller() const;
    /// One messages.getHistory window of iter_messages; the peer is resolved on the first.
    Task<HistoryAnswer>
    history_window(PeerRef peer, std::shared_ptr<std::optional<InputPeer>> target, HistoryWindow window);
    /// Saves one part of an upload on the main connection.
    SavePart part_saver();
    Task<void> migrate(int dc_id);
    Task<ExportedAuthorization> export_authorization(int dc_id);
    /// A media connection to another DC on the key kept for it (a new one when none is kept or the DC
    /// refuses it), authorised by an exported authorisation of the home DC.
    Task<std::unique_ptr<MediaConnection>> open_elsewhere(int dc_id, const DcOption& endpoint);
    void keep_dc_key(int dc_id, const AuthKey& key);
    void forget_dc_key(int dc_id);
    Task<Entity> fetch(InputPeer peer);
    Task<bool> walk_dialogs_once();
    void learn(const Entity& entity);
    void set_self(const User& user);
    /// The key's own account when an earlier try of a refused sign-in landed; else the refusal.
    Task<User> self_or(std::exception_ptr refusal);
    void persist();
    void ensure_session_key();
    /// A bot with receive_updates and a handler: start from updates.getState and watch the account.
    Task<void> begin_updates();
    /// updates.getDifference from the last pts until nothing is left, then getChannelDifference for each
    /// channel followed; what they find goes to the handler.
    Task<void> catch_up();
    Task<void> catch_up_common();
    /// updates.getChannelDifference of one channel from its pts until the answer is final.
    Task<void> catch_up_channel(std::int64_t channel);
    /// News of the server, on the executor.
    void heard(const UpdateNews& news);

    std::shared_ptr<Server> m_server;
    asio::any_io_executor m_executor;
    ClientOptions m_options;
    Wire m_wire; // the main connection
    ClientId m_id;
    ClientTags m_tags;
    bool m_connected = false;
    bool m_file_backed = false;
    std::filesystem::path m_session_name;
    std::unique_ptr<AsyncSessionFile> m_file;
    std::optional<StringSession> m_session;
    std::map<int, AuthKey> m_dc_keys; // other DCs', made by media connections, kept for the lifetime
    std::optional<UserId> m_self_id;
    std::optional<User> m_self;
    PeerCache m_peers;
    std::optional<std::chrono::steady_clock::time_point> m_last_dialog_walk;
    std::vector<DcOption> m_dc_options; // help.getConfig's, for media connections
    std::optional<std::chrono::steady_clock::time_point> m_dc_options_at;
    std::shared_ptr<asio::steady_timer> m_disconnected;
    UpdateHandler m_update_handler;
    std::shared_ptr<void> m_update_watch, m_callback_watch;
    AnsweredQueries m_answered;
    std::optional<std::int64_t> m_pts; // known once updates started
    CatchUp m_catch_up;
    ChannelStates m_channels;
};

class SimClientFactory final : public ClientFactory
{
public:
    explicit SimClientFactory(std::shared_ptr<Server> server)
        : m_server(std::move(server))
    {}

    std::shared_ptr<Client>
    user_client(asio::any_io_executor executor, std::string session_string, ClientOptions options) override;
    std::shared_ptr<Client> file_client(asio::any_io_executor executor,
                                        std::filesystem::path session_name,
                                        ClientOptions options) override;

private:
    std::shared_ptr<Server> m_server;
};

} // namespace mtproto::sim
