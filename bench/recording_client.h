/*
 * Splits the Client interface in two. Overrides for outgoing messages raise an atomic in m_counts
 * and return a task built from their own arguments; the others hand their arguments to m_inner and
 * return what it returns. The counted overrides are not coroutines themselves, so the count rises
 * during the call, whether or not the returned task is ever awaited; small private coroutines then
 * make the answer. Text and file sends draw their message ids from one shared counter. The state
 * of its own is atomic, so bot handlers on several threads need no lock here.
 */
#pragma once

// A bot's client whose sends never leave the process: each send, edit, delete, chat action and callback
// answer is recorded and answered at once, so a benchmark times the bot's own work and nothing of a
// server. Everything else (sign-in, peers, downloads) goes to the client it wraps.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mtproto/client.h"

namespace qv::bench {

class RecordingClient final : public mtproto::Client
{
public:
    /// What the bot sent, counted by kind.
    struct Counts
    {
        // Each counter is raised once per call, whatever the call carries: one delete of five ids
        // adds 1 to deletes, not 5.
        std::atomic<long> sends{0}, files{0}, edits{0}, deletes{0}, actions{0}, answers{0}, forwards{0};

        [[nodiscard]] long total() const
        {
            // Reads the counters one after another, so the sum is no snapshot while sends are
            // still running; take it after the bot has finished. With 3 sends and 2 answers
            // recorded it gives 5.
            return sends + files + edits + deletes + actions + answers + forwards;
        }
    };

    // The inner client must not be null: the forwarding methods dereference it without a check.
    // Ownership is shared, so the caller may keep its own pointer to the same client.
    explicit RecordingClient(std::shared_ptr<mtproto::Client> inner)
        : m_inner(std::move(inner))
    {}

    // Returns the live counters, not a copy (atomics cannot be copied), so the reference is good
    // only while this client exists. For the cost of one phase, read the values before and after
    // it and subtract.
    [[nodiscard]] const Counts& counts() const { return m_counts; }

    [[nodiscard]] mtproto::ClientId id() const override { return m_inner->id(); }

    [[nodiscard]] const mtproto::ClientOptions& options() const override { return m_inner->options(); }

    // The recorded answers never switch to this executor: their coroutines contain no co_await and
    // finish wherever they are resumed.
    [[nodiscard]] mtproto::asio::any_io_executor executor() const override { return m_inner->executor(); }

    mtproto::ClientTags& tags() override { return m_inner->tags(); }

    // Like the other forwards, a plain function that returns the inner client's task as it is, so
    // wrapping adds no coroutine frame to these calls.
    mtproto::Task<void> connect() override { return m_inner->connect(); }

    mtproto::Task<void> disconnect() override { return m_inner->disconnect(); }

    [[nodiscard]] bool is_connected() const override { return m_inner->is_connected(); }

    mtproto::Task<bool> is_authorized() override { return m_inner->is_authorized(); }

    mtproto::Task<void> wait_disconnected() override { return m_inner->wait_disconnected(); }

    // Strings come in by value and are moved on, so forwarding costs no second copy of them.
    mtproto::Task<mtproto::SentCode> send_code(std::string phone, bool force_sms) override
    {
        return m_inner->send_code(std::move(phone), force_sms);
    }

    mtproto::Task<mtproto::User> sign_in(std::string phone, std::string code, std::string hash) override
    {
        return m_inner->sign_in(std::move(phone), std::move(code), std::move(hash));
    }

    mtproto::Task<mtproto::User> check_password(std::string password) override
    {
        return m_inner->check_password(std::move(password));
    }

    mtproto::Task<mtproto::User> start_bot(std::string token) override
    {
        return m_inner->start_bot(std::move(token));
    }

    mtproto::Task<void> log_out() override { return m_inner->log_out(); }

    [[nodiscard]] std::string session_string() const override { return m_inner->session_string(); }

    [[nodiscard]] mtproto::ConnectionInfo connection_info() const override
    {
        return m_inner->connection_info();
    }

    void set_home_endpoint(int dc_id, std::string ip, int port) override
    {
        m_inner->set_home_endpoint(dc_id, std::move(ip), port);
    }

    mtproto::Task<mtproto::ServerConfig> get_config() override { return m_inner->get_config(); }

    [[nodiscard]] std::int64_t upload_size_limit() const override { return m_inner->upload_size_limit(); }

    [[nodiscard]] std::chrono::seconds server_time_offset() const override
    {
        return m_inner->server_time_offset();
    }

    mtproto::Task<mtproto::User> get_me() override { return m_inner->get_me(); }

    [[nodiscard]] std::optional<mtproto::UserId> self_id() const override { return m_inner->self_id(); }

    mtproto::Task<mtproto::Entity> get_entity(mtproto::PeerRef ref) override
    {
        return m_inner->get_entity(std::move(ref));
    }

    mtproto::Task<mtproto::InputPeer> get_input_peer(mtproto::PeerRef ref) override
    {
        return m_inner->get_input_peer(std::move(ref));
    }

    [[nodiscard]] std::optional<mtproto::InputPeer>
    cached_input_peer(const mtproto::PeerRef& ref) const override
    {
        return m_inner->cached_input_peer(ref);
    }

    mtproto::Task<std::vector<mtproto::Dialog>> get_dialogs(int limit) override
    {
        return m_inner->get_dialogs(limit);
    }

    mtproto::Task<std::vector<mtproto::User>> get_contacts() override { return m_inner->get_contacts(); }

    mtproto::Task<mtproto::ParticipantInfo> get_participant(mtproto::PeerRef channel,
                                                            mtproto::PeerRef user) override
    {
        return m_inner->get_participant(std::move(channel), std::move(user));
    }

    mtproto::Task<std::vector<mtproto::Participant>>
    get_participants(mtproto::PeerRef channel, mtproto::ParticipantFilter filter, int limit) override
    {
        return m_inner->get_participants(std::move(channel), filter, limit);
    }

    // Administrative calls are neither counted nor answered here: they reach the inner client and
    // take effect there, and a handler that makes them is timed with that client's cost included.
    mtproto::Task<void> invite_to_channel(mtproto::PeerRef channel,
                                          std::vector<mtproto::PeerRef> users) override
    {
        return m_inner->invite_to_channel(std::move(channel), std::move(users));
    }

    mtproto::Task<void> edit_admin(mtproto::PeerRef channel,
                                   mtproto::PeerRef user,
                                   mtproto::AdminRights rights,
                                   std::string rank) override
    {
        return m_inner->edit_admin(std::move(channel), std::move(user), rights, std::move(rank));
    }

    mtproto::Task<void>
    edit_banned(mtproto::PeerRef channel, mtproto::PeerRef user, mtproto::BannedRights rights) override
    {
        return m_inner->edit_banned(std::move(channel), std::move(user), rights);
    }

    mtproto::Task<std::string> export_invite(mtproto::PeerRef chat) override
    {
        return m_inner->export_invite(std::move(chat));
    }

    mtproto::Task<void> revoke_invite(mtproto::PeerRef chat, std::string link) override
    {
        return m_inner->revoke_invite(std::move(chat), std::move(link));
    }

    // History is the inner client's, which was never told of the recorded sends. A message
    // returned by send_message will therefore not turn up here, nor in iter_messages or
    // get_messages.
    mtproto::Task<mtproto::HistoryPage> get_history(mtproto::PeerRef peer,
                                                    mtproto::HistoryQuery query) override
    {
        return m_inner->get_history(std::move(peer), std::move(query));
    }

    std::unique_ptr<mtproto::MessageCursor> iter_messages(mtproto::PeerRef peer,
                                                          mtproto::IterQuery query) override
    {
        return m_inner->iter_messages(std::move(peer), std::move(query));
    }

    mtproto::Task<std::vector<std::optional<mtproto::Message>>>
    get_messages(mtproto::PeerRef peer, std::vector<mtproto::MessageId> ids) override
    {
        return m_inner->get_messages(std::move(peer), std::move(ids));
    }

    // Of the options only the buttons reach the answer; the others are dropped.
    mtproto::Task<mtproto::Message>
    send_message(mtproto::PeerRef peer, mtproto::FormattedText text, mtproto::SendOptions options) override
    {
        ++m_counts.sends;
        return sent(chat_of(peer), std::move(text), std::move(options.buttons));
    }

    // The media source is unnamed because it is never opened or read: the cost of the file does
    // not enter the timing, and the answer carries the caption as its text with no media filled
    // in.
    mtproto::Task<mtproto::Message>
    send_file(mtproto::PeerRef peer, mtproto::MediaSource, mtproto::SendFileOptions options) override
    {
        ++m_counts.files;
        return sent(chat_of(peer), std::move(options.caption), std::move(options.buttons));
    }

    mtproto::Task<mtproto::Message>
    edit_message(mtproto::PeerRef peer, mtproto::MessageId id, mtproto::EditOptions options) override
    {
        ++m_counts.edits;
        // The id is the caller's own and is not looked up, so editing an id that was never sent
        // succeeds as well.
        return edited(chat_of(peer), id, std::move(options));
    }

    mtproto::Task<mtproto::Affected>
    delete_messages(mtproto::PeerRef, std::vector<mtproto::MessageId> ids, bool) override
    {
        ++m_counts.deletes;
        // Reports each requested id as affected, duplicates included: five ids give a count of 5.
        return deleted(static_cast<int>(ids.size()));
    }

    // Both peers and the options are ignored; only the number of ids shapes the answer.
    mtproto::Task<std::vector<std::optional<mtproto::Message>>>
    forward_messages(mtproto::PeerRef,
                     mtproto::PeerRef,
                     std::vector<mtproto::MessageId> ids,
                     mtproto::ForwardOptions) override
    {
        ++m_counts.forwards;
        return forwarded(ids.size());
    }

    // Peer and action are ignored; the answer is a task that completes with nothing to wait for.
    mtproto::Task<void> send_chat_action(mtproto::PeerRef, mtproto::ChatAction) override
    {
        ++m_counts.actions;
        return done();
    }

    mtproto::Task<void> answer_callback(std::int64_t, std::string, bool) override
    {
        ++m_counts.answers;
        return done();
    }

    // The handler sits on the inner client, so updates reach the bot without passing through here.
    // Its replies are recorded only if the handler sends them through this object and not through
    // the inner client.
    void set_update_handler(mtproto::UpdateHandler handler) override
    {
        m_inner->set_update_handler(std::move(handler));
    }

    // Not counted under files: an upload made apart from send_file runs on the inner client at its
    // full cost.
    mtproto::Task<mtproto::UploadedFile> upload_file(mtproto::UploadSource source,
                                                     mtproto::UploadOptions options) override
    {
        return m_inner->upload_file(std::move(source), std::move(options));
    }

    mtproto::Task<mtproto::Bytes> get_file_part(mtproto::FileLocation location,
                                                std::int64_t offset,
                                                std::int32_t limit,
                                                mtproto::GetFileOptions options) override
    {
        return m_inner->get_file_part(std::move(location), offset, limit, std::move(options));
    }

    mtproto::Task<std::unique_ptr<mtproto::MediaConnection>> open_media_connection(int dc_id) override
    {
        return m_inner->open_media_connection(dc_id);
    }

    std::unique_ptr<mtproto::ByteCursor>
    iter_download(mtproto::FileLocation location, int dc_id, mtproto::IterDownloadOptions options) override
    {
        return m_inner->iter_download(std::move(location), dc_id, std::move(options));
    }

    // media is passed on by reference and not copied, so the caller's object should live until the
    // task has finished.
    mtproto::Task<std::int64_t> download_media(const mtproto::Media& media,
                                               mtproto::DownloadTarget target,
                                               mtproto::Progress progress) override
    {
        return m_inner->download_media(media, std::move(target), std::move(progress));
    }

    mtproto::Task<std::optional<mtproto::Bytes>> download_thumbnail(mtproto::ThumbSource source) override
    {
        return m_inner->download_thumbnail(std::move(source));
    }

private:
    // Finds the chat id without asking anyone: a bare PeerId is returned as it is, an InputPeer
    // gives its id field (one with id 42 gives 42). A reference in another form would need a
    // lookup, so it yields 0 and the answer's chat is 0.
    static mtproto::PeerId chat_of(const mtproto::PeerRef& peer)
    {
        if (const auto* id = std::get_if<mtproto::PeerId>(&peer.v))
            return *id;
        if (const auto* input = std::get_if<mtproto::InputPeer>(&peer.v))
            return input->id;
        return 0;
    }

    // Uses m_next_id through this, so the client must outlive the task. The other arguments are
    // taken by value and live in the coroutine's frame, which lets the callers return at once.
    mtproto::Task<mtproto::Message>
    sent(mtproto::PeerId chat, mtproto::FormattedText text, mtproto::ReplyMarkup buttons)
    {
        mtproto::Message message;
        // The increment comes before the read, so the first message gets 1000001. Being atomic, it
        // gives two concurrent sends different ids.
        message.id = ++m_next_id;
        message.chat = chat;
        message.out = true;
        message.date = mtproto::SysTime::clock::now();
        message.text = std::move(text);
        message.buttons = std::move(buttons);
        co_return message;
    }

    // Static, and with its arguments by value, so the task does not depend on the client's
    // lifetime.
    static mtproto::Task<mtproto::Message>
    edited(mtproto::PeerId chat, mtproto::MessageId id, mtproto::EditOptions options)
    {
        mtproto::Message message;
        message.id = id;
        message.chat = chat;
        message.out = true;
        // Only what the edit supplies is filled in. No sent message is remembered, so an edit of
        // the buttons alone answers with an empty text, not with the earlier one.
        if (options.text)
            message.text = std::move(*options.text);
        if (options.buttons)
            message.buttons = std::move(*options.buttons);
        co_return message;
    }

    static mtproto::Task<mtproto::Affected> deleted(int count) { co_return mtproto::Affected{count}; }

    static mtproto::Task<std::vector<std::optional<mtproto::Message>>> forwarded(std::size_t count)
    {
        // Builds count empty optionals: three ids give three entries, none holding a message.
        // Callers must check each entry before using it.
        co_return std::vector<std::optional<mtproto::Message>>(count);
    }

    static mtproto::Task<void> done() { co_return; }

    std::shared_ptr<mtproto::Client> m_inner;
    Counts m_counts;
    // Ids given out here stay clear of the inner client's as long as its own do not pass 1000000.
    std::atomic<mtproto::MessageId> m_next_id{1000000};
};

} // namespace qv::bench
