/*
 * Builds, for each test, a simulated bot with a storage channel, an index database and monitored
 * folders, and gives the test two views into the running bot. Each client made through the
 * fixture's hook is wrapped so that forwards and edits land in one shared log, which the test
 * thread reads through a locked copy. A test's own coroutine reaches the bot's loop as a "probe"
 * text: the substitute conversation catches it, runs the work and fulfils a promise the test waits
 * on. That path exists only after start(true), so probe and anna_asks need it first. The bot must
 * be stopped while the objects it points to are still alive, which the destructor sees to.
 */
#pragma once

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot/conversation/conversation_handlers.h"
#include "bot/delivery/delivery_services.h"
#include "bot/runtime/handler_chain.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_context.h"
#include "mtproto/client.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"
#include "support/bot/bot_world.h"
#include "support/must.h"

// The end-user bot on the simulator with a storage channel of documents, an index that holds them in
// monitored libraries, and a client that records the bot's forwards and edits.
namespace qv::test::delivery {

using namespace std::chrono_literals;
namespace bot = qv::bot;

/// Real time a delivery may take on a loaded machine.
constexpr auto kBound = std::chrono::seconds(90);

/// One call of the bot's client as the test sees it.
struct Call
{
    // The kind decides which other fields are filled: an edit has one id and its text, a forward
    // has its ids and its source channel but no text.
    std::string kind; // "forward" or "edit"
    std::vector<mtproto::MessageId> ids;
    std::string text;      // an edit's text
    // Stays 0 for an edit, and for a forward whose source was not given as an InputPeer.
    std::int64_t from = 0; // a forward's source channel (bare id)
};

/// The bot's client, its forwards and edits recorded; a forward may lose one entry of its answer.
class RecordingClient final : public mtproto::Client
{
public:
    // Kept apart from the client and shared with the fixture, so the records can be read without
    // reaching the client inside the bot. Clients of later starts write to the same log, and
    // nothing here empties it between runs.
    struct Log
    {
        // Guards all the fields below: the client touches them from the bot's side while the test
        // thread reads or arms them.
        std::mutex mutex;
        // In the order the calls were made. An entry is added before the request goes out, so a
        // call that fails is in the list too.
        std::vector<Call> calls;
        /// The next forward's answer loses its entry at this position (-1: none).
        int drop_next = -1;
        /// The next forward is made, then its connection breaks before the answer arrives.
        bool break_next = false;
    };

    // Both pointers are used without a check by the methods below, so neither may be null.
    RecordingClient(std::shared_ptr<mtproto::Client> inner, std::shared_ptr<Log> log)
        : m_inner(std::move(inner))
        , m_log(std::move(log))
    {}

    using ClientId = mtproto::ClientId;
    using ClientOptions = mtproto::ClientOptions;
    using ClientTags = mtproto::ClientTags;
    // It names the same type as mtproto::Task, so the signatures below still override the
    // interface's methods.
    template <class T> using Task = mtproto::Task<T>;
    using SentCode = mtproto::SentCode;
    using User = mtproto::User;
    using ConnectionInfo = mtproto::ConnectionInfo;
    using ServerConfig = mtproto::ServerConfig;
    using UserId = mtproto::UserId;
    using Entity = mtproto::Entity;
    using PeerRef = mtproto::PeerRef;
    using InputPeer = mtproto::InputPeer;
    using Dialog = mtproto::Dialog;
    using ParticipantInfo = mtproto::ParticipantInfo;
    using Participant = mtproto::Participant;
    using ParticipantFilter = mtproto::ParticipantFilter;
    using AdminRights = mtproto::AdminRights;
    using BannedRights = mtproto::BannedRights;
    using HistoryPage = mtproto::HistoryPage;
    using HistoryQuery = mtproto::HistoryQuery;
    using MessageCursor = mtproto::MessageCursor;
    using IterQuery = mtproto::IterQuery;
    using Message = mtproto::Message;
    using MessageId = mtproto::MessageId;
    using FormattedText = mtproto::FormattedText;
    using SendOptions = mtproto::SendOptions;
    using MediaSource = mtproto::MediaSource;
    using SendFileOptions = mtproto::SendFileOptions;
    using EditOptions = mtproto::EditOptions;
    using Affected = mtproto::Affected;
    using ForwardOptions = mtproto::ForwardOptions;
    using ChatAction = mtproto::ChatAction;
    using UpdateHandler = mtproto::UpdateHandler;
    using UploadedFile = mtproto::UploadedFile;
    using UploadSource = mtproto::UploadSource;
    using UploadOptions = mtproto::UploadOptions;
    using Bytes = mtproto::Bytes;
    using FileLocation = mtproto::FileLocation;
    using GetFileOptions = mtproto::GetFileOptions;
    using MediaConnection = mtproto::MediaConnection;
    using ByteCursor = mtproto::ByteCursor;
    using IterDownloadOptions = mtproto::IterDownloadOptions;
    using Media = mtproto::Media;
    using DownloadTarget = mtproto::DownloadTarget;
    using Progress = mtproto::Progress;
    using ThumbSource = mtproto::ThumbSource;

    // From here to download_thumbnail the calls go to the inner client unchanged and leave no
    // record. Those that return a task hand on the inner one without awaiting it, so this class
    // adds no coroutine frame or failure path of its own.
    ClientId id() const override { return m_inner->id(); }

    const ClientOptions& options() const override { return m_inner->options(); }

    boost::asio::any_io_executor executor() const override { return m_inner->executor(); }

    // The reference is to the inner client's tags, so a change made through the wrapper is seen on
    // the inner client as well.
    ClientTags& tags() override { return m_inner->tags(); }

    Task<void> connect() override { return m_inner->connect(); }

    Task<void> disconnect() override { return m_inner->disconnect(); }

    bool is_connected() const override { return m_inner->is_connected(); }

    Task<bool> is_authorized() override { return m_inner->is_authorized(); }

    Task<void> wait_disconnected() override { return m_inner->wait_disconnected(); }

    Task<SentCode> send_code(std::string phone, bool force_sms) override
    {
        return m_inner->send_code(std::move(phone), force_sms);
    }

    Task<User> sign_in(std::string phone, std::string code, std::string phone_code_hash) override
    {
        return m_inner->sign_in(std::move(phone), std::move(code), std::move(phone_code_hash));
    }

    Task<User> check_password(std::string password) override
    {
        return m_inner->check_password(std::move(password));
    }

    Task<User> start_bot(std::string token) override { return m_inner->start_bot(std::move(token)); }

    Task<void> log_out() override { return m_inner->log_out(); }

    std::string session_string() const override { return m_inner->session_string(); }

    ConnectionInfo connection_info() const override { return m_inner->connection_info(); }

    void set_home_endpoint(int dc_id, std::string ip, int port) override
    {
        return m_inner->set_home_endpoint(dc_id, std::move(ip), port);
    }

    Task<ServerConfig> get_config() override { return m_inner->get_config(); }

    std::int64_t upload_size_limit() const override { return m_inner->upload_size_limit(); }

    Task<User> get_me() override { return m_inner->get_me(); }

    std::optional<UserId> self_id() const override { return m_inner->self_id(); }

    Task<Entity> get_entity(PeerRef ref) override { return m_inner->get_entity(std::move(ref)); }

    Task<InputPeer> get_input_peer(PeerRef ref) override { return m_inner->get_input_peer(std::move(ref)); }

    std::optional<InputPeer> cached_input_peer(const PeerRef& ref) const override
    {
        return m_inner->cached_input_peer(ref);
    }

    Task<std::vector<Dialog>> get_dialogs(int limit) override { return m_inner->get_dialogs(limit); }

    Task<std::vector<User>> get_contacts() override { return m_inner->get_contacts(); }

    Task<ParticipantInfo> get_participant(PeerRef channel, PeerRef user) override
    {
        return m_inner->get_participant(std::move(channel), std::move(user));
    }

    Task<std::vector<Participant>>
    get_participants(PeerRef channel, ParticipantFilter filter, int limit) override
    {
        return m_inner->get_participants(std::move(channel), std::move(filter), limit);
    }

    Task<void> invite_to_channel(PeerRef channel, std::vector<PeerRef> users) override
    {
        return m_inner->invite_to_channel(std::move(channel), std::move(users));
    }

    Task<void> edit_admin(PeerRef channel, PeerRef user, AdminRights rights, std::string rank) override
    {
        return m_inner->edit_admin(std::move(channel), std::move(user), std::move(rights), std::move(rank));
    }

    Task<void> edit_banned(PeerRef channel, PeerRef user, BannedRights rights) override
    {
        return m_inner->edit_banned(std::move(channel), std::move(user), std::move(rights));
    }

    Task<std::string> export_invite(PeerRef chat) override { return m_inner->export_invite(std::move(chat)); }

    Task<void> revoke_invite(PeerRef chat, std::string link) override
    {
        return m_inner->revoke_invite(std::move(chat), std::move(link));
    }

    Task<HistoryPage> get_history(PeerRef peer, HistoryQuery query) override
    {
        return m_inner->get_history(std::move(peer), std::move(query));
    }

    // The cursor comes from the inner client, so the pages it fetches do not pass through
    // get_history of this wrapper.
    std::unique_ptr<MessageCursor> iter_messages(PeerRef peer, IterQuery query) override
    {
        return m_inner->iter_messages(std::move(peer), std::move(query));
    }

    Task<std::vector<std::optional<Message>>> get_messages(PeerRef peer, std::vector<MessageId> ids) override
    {
        return m_inner->get_messages(std::move(peer), std::move(ids));
    }

    Task<Message> send_message(PeerRef peer, FormattedText text, SendOptions options) override
    {
        return m_inner->send_message(std::move(peer), std::move(text), std::move(options));
    }

    Task<Message> send_file(PeerRef peer, MediaSource source, SendFileOptions options) override
    {
        return m_inner->send_file(std::move(peer), std::move(source), std::move(options));
    }

    Task<Affected> delete_messages(PeerRef peer, std::vector<MessageId> ids, bool revoke) override
    {
        return m_inner->delete_messages(std::move(peer), std::move(ids), revoke);
    }

    Task<void> send_chat_action(PeerRef peer, ChatAction action) override
    {
        return m_inner->send_chat_action(std::move(peer), std::move(action));
    }

    Task<void> answer_callback(std::int64_t query_id, std::string text, bool alert) override
    {
        return m_inner->answer_callback(query_id, std::move(text), alert);
    }

    void set_update_handler(UpdateHandler handler) override
    {
        return m_inner->set_update_handler(std::move(handler));
    }

    Task<UploadedFile> upload_file(UploadSource source, UploadOptions options) override
    {
        return m_inner->upload_file(std::move(source), std::move(options));
    }

    Task<Bytes> get_file_part(FileLocation location,
                              std::int64_t offset,
                              std::int32_t limit,
                              GetFileOptions options) override
    {
        return m_inner->get_file_part(std::move(location), offset, limit, std::move(options));
    }

    Task<std::unique_ptr<MediaConnection>> open_media_connection(int dc_id) override
    {
        return m_inner->open_media_connection(dc_id);
    }

    std::unique_ptr<ByteCursor>
    iter_download(FileLocation location, int dc_id, IterDownloadOptions options) override
    {
        return m_inner->iter_download(std::move(location), dc_id, std::move(options));
    }

    // The media is handed on by reference with no copy taken here, so this wrapper does nothing to
    // prolong the caller's object.
    Task<std::int64_t> download_media(const Media& media, DownloadTarget target, Progress progress) override
    {
        return m_inner->download_media(media, std::move(target), std::move(progress));
    }

    Task<std::optional<Bytes>> download_thumbnail(ThumbSource source) override
    {
        return m_inner->download_thumbnail(std::move(source));
    }

    // An edit that carries no text, such as one that changes only the buttons, is recorded with an
    // empty text. The text is copied into the log before the options are moved to the inner
    // client.
    Task<Message> edit_message(PeerRef peer, MessageId id, EditOptions options) override
    {
        {
            // The inner block ends the lock before the request is made, so a test that reads the
            // log never waits for the network side.
            const std::lock_guard lock(m_log->mutex);
            m_log->calls.push_back(Call{"edit", {id}, options.text ? options.text->text : std::string()});
        }
        return m_inner->edit_message(std::move(peer), id, std::move(options));
    }

    // This is a plain function, not a coroutine: the record is written and the one-shot faults are
    // taken at the moment of the call, and only the rest runs inside the returned task. Two
    // forwards in flight therefore cannot take the same fault.
    Task<std::vector<std::optional<Message>>>
    forward_messages(PeerRef to, PeerRef from, std::vector<MessageId> ids, ForwardOptions options) override
    {
        int drop = -1;
        bool broken = false;
        {
            const std::lock_guard lock(m_log->mutex);
            // A source given in another form of PeerRef has no id to read here and is logged as 0.
            const auto* peer = std::get_if<mtproto::InputPeer>(&from.v);
            // The ids are copied here because the original vector is moved into the task below.
            m_log->calls.push_back(Call{"forward", ids, {}, peer != nullptr ? peer->id : 0});
            // Taking and clearing happen under one lock, so a fault hits exactly one forward. With
            // drop_next at 1, a forward of three messages loses its second entry and the one after
            // it is answered in full.
            drop = m_log->drop_next;
            m_log->drop_next = -1;
            broken = std::exchange(m_log->break_next, false);
        }
        return forward(std::move(to), std::move(from), std::move(ids), options, drop, broken);
    }

private:
    // The parameters are taken by value so that they live in the coroutine's frame across the
    // await; the caller's locals are gone by then.
    Task<std::vector<std::optional<Message>>> forward(
        PeerRef to, PeerRef from, std::vector<MessageId> ids, ForwardOptions options, int drop, bool broken)
    {
        // The real forward comes first in every case. If it throws, its own error goes to the
        // caller and the faults taken for this call are used up.
        auto answer =
            co_await m_inner->forward_messages(std::move(to), std::move(from), std::move(ids), options);
        // Thrown only after the inner forward has succeeded, so the caller sees a failure although
        // the messages are in the chat. It wins over a drop armed for the same call.
        if (broken)
            throw std::runtime_error("Connection reset by peer");
        // The sign is tested before the cast, as -1 would turn into a huge index. A position past
        // the end changes nothing: 3 with three entries leaves the answer whole.
        if (drop >= 0 && static_cast<std::size_t>(drop) < answer.size()) {
            // The message arrived, but the answer does not say so: as an answer Telegram cut short.
            answer[static_cast<std::size_t>(drop)].reset();
        }
        co_return answer;
    }

    std::shared_ptr<mtproto::Client> m_inner;
    std::shared_ptr<Log> m_log;
};

/// The conversation with one more command: a text "probe" from anyone runs the test's work on the bot's
/// loop with its environment; everything else goes to the real conversation.
class ProbeConversation final : public bot::ConversationHandlers
{
public:
    using Work = std::function<boost::asio::awaitable<void>(
        bot::BotEnv&, std::shared_ptr<bot::UpdateContext>, std::int64_t user)>;

    // Only a reference is kept, so the real conversation has to outlive every call made through
    // this object.
    explicit ProbeConversation(bot::ConversationHandlers& real)
        : m_real(real)
    {}

    // Set by DeliveryWorld::probe before the text is sent. While it is empty, a "probe" text goes
    // to the real conversation like any other.
    Work work;

    boost::asio::awaitable<bot::Flow> on_message(const mtproto::NewMessage& message,
                                                 std::shared_ptr<bot::UpdateContext> context) override
    {
        // The text must match exactly; "Probe" or "probe 1" is passed on.
        if (message.message.text.text == "probe" && work) {
            // The copy lives in this coroutine's frame. A lambda coroutine reads its captures
            // through its function object, so running the member itself would break if the work
            // were replaced while this one is suspended.
            auto run = work;
            // The context is passed as a copy of the shared pointer, so the work may keep it
            // beyond this call; its env is dereferenced unchecked and must be set.
            co_await run(*context->env, context, message.sender.id);
            // The real conversation's on_message is not called for a probe text, so a probe leaves
            // no trace in its dialogue state.
            co_return bot::Flow::next;
        }
        co_return co_await m_real.on_message(message, std::move(context));
    }

    boost::asio::awaitable<bot::Flow> on_callback(const mtproto::CallbackQuery& query,
                                                  std::shared_ptr<bot::UpdateContext> context) override
    {
        return m_real.on_callback(query, std::move(context));
    }

    std::vector<bot::ChainEntry> registration_handlers(bot::BotEnv& env) override
    {
        return m_real.registration_handlers(env);
    }

    // Handed on so that the end of a run also ends the real conversation's tasks when the probe
    // stands in front of it.
    boost::asio::awaitable<void> cancel_run_tasks() override { return m_real.cancel_run_tasks(); }

private:
    // Not owned. DeliveryWorld holds both objects.
    bot::ConversationHandlers& m_real;
};

/// Film/Matrix (1999) and Serie/Dark (2017)/Stagione 1 monitored, Privata not; documents of channel
/// "Archivio" posted by the owner, the bot its admin.
class DeliveryWorld : public ::testing::Test
{
protected:
    // The order matters: the storage state is reset and pointed at this world's root before a path
    // is asked for, and the tables exist before folders are added. The hook and the delivery are
    // set on the world here, ahead of any start.
    DeliveryWorld()
    {
        // The resets take no argument because this state belongs to the process, not the fixture:
        // without them a test could go on with the paths of the one before.
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(world.root.path()));
        // Asked for only after the settings store was set up on this world's root, and then used
        // by every index helper below.
        m_index_path = storage::index::get_db_name();
        EXPECT_TRUE(storage::index::create_tables(m_index_path).ok());
        EXPECT_TRUE(storage::bot::create_tables().ok());
        mtproto::sim::ChannelSpec channel;
        channel.owner = BotWorld::ref_of("owner");
        channel.title = "Archivio";
        archive = must(world.telegram->admin().add_channel(channel));
        // Chats are addressed in the Bot API form, the bare id behind "-100": 1234567 becomes
        // "-1001234567". The index and the log use the bare id.
        archive_chat = "-100" + std::to_string(archive);
        mtproto::AdminRights rights;
        rights.post_messages = rights.edit_messages = rights.delete_messages = true;
        // With this the bot can see Archivio from the start, so deliveries from it need no repair
        // of access.
        must(world.telegram->admin().set_admin(archive_chat, "@qv_main_bot", rights));
        folder("film", "", "Film");
        folder("matrix", "film", "Matrix (1999)");
        folder("serie", "", "Serie");
        folder("dark", "serie", "Dark (2017)");
        // Each row names its direct parent by id, so this one hangs below dark, which hangs below
        // serie; an empty parent marks a top folder.
        folder("s1", "dark", "Stagione 1");
        folder("private", "", "Privata");
        // Only the two top folders are registered; the ones below them are reached through their
        // parents. A file stored under "private" is indexed but belongs to no registered folder.
        EXPECT_TRUE(storage::bot::add_folder("film", "Film", "", "movie").ok());
        EXPECT_TRUE(storage::bot::add_folder("serie", "Serie", "", "series").ok());
        log = std::make_shared<RecordingClient::Log>();
        // The lambda holds its own shared pointer to the log, so it stays valid for as long as a
        // client or the hook exists.
        world.wrap_bot_client = [l = log](std::shared_ptr<mtproto::Client> inner) {
            return std::make_shared<RecordingClient>(std::move(inner), l);
        };
        // The bot delivers through the fixture's own services, so a run's end also ends the follow-up work
        // of the calls a test makes on them.
        world.delivery = &delivery;
    }

    ~DeliveryWorld() override
    {
        // Members declared after the world, such as the delivery and the conversations, are
        // destroyed before it. Stopping here ends the bot while they still exist. A derived
        // fixture whose own members the bot uses has to stop it in its own destructor, as those go
        // even earlier.
        world.stop();
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
    }

    /// The bot started; with `probe`, "probe" texts run the test's work beside the real conversation.
    void start(bool probe)
    {
        // Without a probe no substitute is built, and the world runs the conversation it makes
        // itself.
        if (probe) {
            // A copy of the services is changed, so that the real conversation works with this
            // world's paths and the same delivery as the bot.
            auto services = bot::bot_services();
            services.paths = world.paths.get();
            services.delivery = world.delivery;
            // On a second start this destroys the old conversation while the old probe still
            // refers to it, so the previous run must have been stopped first.
            m_real = std::make_unique<bot::BotConversation>(services);
            m_probe = std::make_unique<ProbeConversation>(*m_real);
            // The world gets a bare pointer and must have it before it starts; the fixture keeps
            // the object until after the stop.
            world.conversation_override = m_probe.get();
        }
        world.start();
    }

    // Opens a connection of its own for each call. A failed ASSERT leaves only this helper, with
    // the failure recorded, and the test itself runs on; this is also why the helper returns void.
    void index_sql(const std::string& sql)
    {
        auto db = storage::sqlite::open(m_index_path);
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    void folder(const std::string& id, const std::string& parent, const std::string& name)
    {
        auto db = storage::sqlite::open(m_index_path);
        ASSERT_TRUE(db.ok());
        // Bound values need no quoting, so a folder name may contain an apostrophe.
        SQLite::Statement insert(
            *db.value(),
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, ?, "
            "'', ?, 'folder', 'active')");
        // The numbers count the question marks, not the columns: path is a literal in the
        // statement, so the parent is 3 although its column is the fourth.
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.exec();
    }

    /// A document posted to Archivio (caption as given) and indexed in `parent`; its message id.
    mtproto::MessageId
    stored(const std::string& parent, const std::string& name, const std::string& caption = "src")
    {
        // The counter gives each upload its own path (upload-1, upload-2), so two documents of the
        // same name do not overwrite each other.
        const auto path = world.root.path() / ("upload-" + std::to_string(++m_files));
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // disk before the file is posted.
        std::ofstream(path) << "bytes of " << name;
        mtproto::sim::PostFileSpec wanted;
        wanted.chat = archive_chat;
        wanted.path = path;
        wanted.as = BotWorld::ref_of("owner");
        wanted.caption = caption;
        wanted.document = true;
        // An empty name is replaced only for the post. The index row below still gets the empty
        // one, which gives a document without a name in the index.
        wanted.name = name.empty() ? "f.bin" : name;
        const auto message = must(world.telegram->admin().post_file(wanted));
        // With an empty parent the document exists in the channel but not in the index.
        if (!parent.empty())
            index_file(std::to_string(message.id), parent, name);
        return message.id;
    }

    // The message id is not checked against the channel, so a row may also point to a message that
    // does not exist.
    void index_file(const std::string& message_id,
                    const std::string& parent,
                    const std::string& name,
                    const std::string& status = "active")
    {
        auto db = storage::sqlite::open(m_index_path);
        ASSERT_TRUE(db.ok());
        // The caption column stays empty whatever stored() posted, so a caption can then come only
        // from the message itself.
        SQLite::Statement insert(
            *db.value(),
            "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, "
            "parent_id, type, ext, status) VALUES (?, ?, 1, ?, '2024-01-01', '', ?, 'file', '', ?)");
        insert.bind(1, message_id);
        // The bare id, without the "-100" of archive_chat.
        insert.bind(2, std::to_string(archive));
        insert.bind(3, name);
        insert.bind(4, parent);
        insert.bind(5, status);
        insert.exec();
    }

    /// Runs `work` on the bot's loop through a "probe" text of `as`, and waits for it to end.
    void
    probe(const std::string& as,
          std::function<boost::asio::awaitable<void>(bot::BotEnv&, std::shared_ptr<bot::UpdateContext>)> work)
    {
        // Shared with the work, so the promise is still there if the wait below times out and the
        // work ends later.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        // Needs start(true), as m_probe is null before it. The wrapper drops the user id, which
        // the callers' work does not take.
        m_probe->work = [work, done](bot::BotEnv& env,
                                     std::shared_ptr<bot::UpdateContext> context,
                                     std::int64_t) -> boost::asio::awaitable<void> {
            // A failure of the work is reported as a test failure here; let through, it would skip
            // the promise and the test would wait out the whole bound.
            try {
                co_await work(env, context);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "probe failed: " << e.what();
            }
            // Reached after success and after a caught error alike. A promise can be fulfilled
            // once, so each call allows for one probe text.
            done->set_value();
        };
        // Sent only after the work is in place, otherwise the text would reach the real
        // conversation or run the previous work.
        world.send(as, "probe");
        ASSERT_EQ(finished.wait_for(kBound), std::future_status::ready) << "probe never ended";
    }

    /// Anna (role 1) asks the fixture's delivery for file `message_id` of `channel`, as her press does: what
    /// was sent ({-1} when the call never returned).
    std::vector<std::int32_t>
    anna_asks(std::int64_t channel, std::int64_t message_id, const std::string& file_name)
    {
        // One element of value -1. It keeps a call that never returned apart from one that
        // returned an empty list because nothing was sent.
        std::vector<std::int32_t> sent{-1};
        // Capturing by reference works because probe blocks until the work has ended.
        probe("anna",
              [&](bot::BotEnv& env,
                  std::shared_ptr<bot::UpdateContext> context) -> boost::asio::awaitable<void> {
                  bot::FileDeliveryRequest request;
                  // In a private chat the chat's id is the user's id.
                  request.chat_id = request.user_id = world.anna;
                  request.user = {{"role", 1}, {"username", "anna"}};
                  request.message_id = std::to_string(message_id);
                  request.channel_id = std::to_string(channel);
                  request.file_name = file_name;
                  auto task = delivery.send_file_ref_with_quota(bot::DeliveryCall{&env, context, nullptr},
                                                                std::move(request));
                  // Assigned only when the delivery has finished; if it throws, -1 stays.
                  sent = co_await std::move(task);
              });
        return sent;
    }

    // Returns a copy made under the lock, so the caller can walk it while the bot goes on
    // recording.
    std::vector<Call> calls()
    {
        const std::lock_guard lock(log->mutex);
        return log->calls;
    }

    // Declared first so that it is destroyed last, after the objects it holds pointers to have
    // gone; it must be stopped by then.
    BotWorld world;
    std::int64_t archive = 0;
    std::string archive_chat;
    std::shared_ptr<RecordingClient::Log> log;
    // One object for all runs of a test: a stop and a new start go on with the same delivery.
    bot::BotDeliveryServices delivery;
    std::filesystem::path m_index_path;

private:
    // Declared before the probe, which refers to it, so the probe is destroyed first.
    std::unique_ptr<bot::BotConversation> m_real;
    std::unique_ptr<ProbeConversation> m_probe;
    int m_files = 0;
};

} // namespace qv::test::delivery
