// The library bots beside the main bot: their runtime, the delivery of a library's items by reference,
// the channel admin rights and the private commands, on the simulated Telegram.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "base/loop.h"
#include "bot/library_bots/admin_rights.h"
#include "bot/library_bots/autostart.h"
#include "bot/library_bots/commands.h"
#include "bot/library_bots/item_delivery.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "storage/bot/download_stats.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/media/library_bots.h"
#include "storage/settings/bot_plugin_config.h"
#include "support/log_capture.h"
#include "unit/bot/library_bots/library_bots_world.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Drives the library bots' runtime against a simulated Telegram and compares three views of the
// result: the returned outcome, the messages in the user's chat and the rows in the databases. A
// test first grants access and channel rights, then starts the runtime, then either writes a
// command as a user or asks the runtime to deliver an item. The bots work on a thread of their
// own, so tests note how many bot messages a chat holds and wait for that number to grow. Refusals
// are checked the other way round, by a count that stays the same. The pacing, parsing and
// reference tests call their functions directly, without that world.
bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Names a stored message by chat and id: chat "-1001" and id 1 give "qvsrc:-1001:1". The bots take
// it after /file or as a whole message.
std::string qvsrc(const std::string& chat, mtproto::MessageId id)
{
    return "qvsrc:" + chat + ":" + std::to_string(id);
}

// --- runtime ----------------------------------------------------------------------------------------------

class LibraryBotRuntime : public LibraryBotsWorld
{
};

// One bot that cannot log in must end with its own error status while the bots before and after it
// run and answer.
TEST_F(LibraryBotRuntime, ABadTokenBetweenTwoGoodOnesStopsNeitherOfThem)
{
    const auto b3 = add_bot("b3_bot");
    const auto key3 = identities::library_bot_key(b3);
    register_bot(key3, "@b3_bot");
    link(key3);
    // Has the form of a token but belongs to no bot; the repeated "bad" makes it easy to find
    // again in an error text.
    const std::string bad = "987654321:AAbadbadbadbadbadbadbadbadbadbadbad";
    const auto bad_key = identities::library_bot_key(bad);
    register_bot(bad_key, "");
    // The bad record stands in the middle, so a start that gave up at the first failure would lose
    // the third bot.
    records = {record_of(b1), record_of(bad), record_of(b3)};
    start_chat("anna", "@b1_bot");
    start_chat("anna", "@b3_bot");
    start_runtime();

    std::vector<std::string> loaded;
    for (const auto& r : runtime->runtime_status())
        loaded.push_back(r["username"].get<std::string>());
    // Sorted because the test is about which bots are loaded, not in which order they are
    // reported.
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, (std::vector<std::string>{"@b1_bot", "@b3_bot"}));
    EXPECT_EQ(media_one("SELECT last_status FROM media_library_bots WHERE bot_key = '" + key1 + "'"),
              "running");
    EXPECT_EQ(media_one("SELECT last_status FROM media_library_bots WHERE bot_key = '" + bad_key + "'"),
              "error");
    const auto reason =
        media_one("SELECT last_error FROM media_library_bots WHERE bot_key = '" + bad_key + "'");
    EXPECT_FALSE(reason.empty());
    // The reason is stored and published, so no piece of the token may be in it.
    EXPECT_EQ(reason.find("badbadbad"), std::string::npos) << "the token leaked: " << reason;
    const auto seen = seen_events();
    // Events are compared as dumped text, hence the ordered JSON: the keys must come as bot_key,
    // status, error.
    EXPECT_NE(
        std::find(seen.begin(),
                  seen.end(),
                  nlohmann::ordered_json{{"bot_key", key1}, {"status", "running"}, {"error", ""}}.dump()),
        seen.end());
    // The wording of the failure is left open, so this event is matched by its key and status
    // instead of as a whole.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string& e) {
        return e.find(bad_key) != std::string::npos && e.find("\"error\"") != std::string::npos &&
               e.find("\"status\":\"error\"") != std::string::npos;
    }));

    // Both good bots answer.
    const auto before1 = bot_messages("anna", "@b1_bot").size();
    const auto before3 = bot_messages("anna", "@b3_bot").size();
    send("anna", "/start", "@b1_bot");
    send("anna", "/start", "@b3_bot");
    const auto one = wait_bot("anna", before1 + 1, "@b1_bot");
    const auto three = wait_bot("anna", before3 + 1, "@b3_bot");
    ASSERT_GT(one.size(), before1);
    ASSERT_GT(three.size(), before3);
    EXPECT_EQ(one.back().text.text,
              "Bot Librerie attivo.\nApri un file da Quiverly oppure usa /login per richiedere accesso.");
    EXPECT_EQ(three.back().text.text, one.back().text.text);
}

// Start and stop report whether the bots are now running and whether there was something to stop;
// the generation tells how many runs have begun.
TEST_F(LibraryBotRuntime, StartsAndStopsOnceEachAndNeedsAnApiPair)
{
    {
        auto d = deps();
        // Everything else stays as in the world, so the missing pair is the one reason to refuse.
        d.credentials = [] {
            return std::optional<lb::ApiPair>();
        };
        lb::LibraryBotRuntime without(std::move(d));
        EXPECT_FALSE(without.start_library_bots());
        EXPECT_FALSE(without.is_library_bots_running());
        EXPECT_EQ(without.generation(), 0u) << "no thread without an API pair";
    }
    start_runtime();
    // A second start answers true but begins no new run, so the generation stays at 1.
    EXPECT_TRUE(runtime->start_library_bots()) << "already running";
    EXPECT_EQ(runtime->generation(), 1u);
    EXPECT_TRUE(runtime->stop_library_bots());
    EXPECT_FALSE(runtime->stop_library_bots()) << "already stopped";
    EXPECT_FALSE(runtime->is_library_bots_running());
    EXPECT_EQ(media_one("SELECT last_status FROM media_library_bots WHERE bot_key = '" + key1 + "'"),
              "stopped");
    const auto mode = std::filesystem::status(lb::library_bot_session_dir(world.root.path())).permissions();
    // The mask drops bits such as setgid, which a parent folder can pass on, and leaves the
    // permissions: the owner has all, the others none.
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    // A bot's session file carries its token id, which keeps the files of several bots apart.
    const auto session = lb::library_bot_session_dir(world.root.path()) /
                         ("library_bot_" + records.front().token_id + ".session");
    ASSERT_TRUE(std::filesystem::exists(session));
    // The session file is for its owner to read and write, with nothing for group and others.
    EXPECT_EQ(std::filesystem::status(session).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(LibraryBotRuntime, ANewlyAssignedBotRestartsTheRuntimeOnce)
{
    start_runtime();
    const auto b3 = add_bot("b3_bot");
    const auto key3 = identities::library_bot_key(b3);
    register_bot(key3, "@b3_bot");
    link(key3);
    records.push_back(record_of(b3));
    // The new record appears while the runtime is running; the check notices a bot that is
    // assigned but not loaded and starts run 2 with both.
    EXPECT_TRUE(runtime->ensure_assigned_bots_loaded());
    EXPECT_EQ(runtime->generation(), 2u);
    EXPECT_EQ(runtime->runtime_status().size(), 2u);
    EXPECT_TRUE(runtime->ensure_assigned_bots_loaded());
    EXPECT_EQ(runtime->generation(), 2u) << "every assigned bot is loaded: no restart";
}

} // namespace
} // namespace qv::test

namespace slow_client {

using namespace mtproto;

/// A client whose disconnect holds its loop thread a while, as a slow network would.
class SlowDisconnect final : public Client
{
public:
    // Shares ownership of the wrapped client, which must not be null: every method dereferences
    // it. Apart from disconnect() the methods just pass the call on.
    explicit SlowDisconnect(std::shared_ptr<Client> inner)
        : m_inner(std::move(inner))
    {}

    ClientId id() const override { return m_inner->id(); }

    const ClientOptions& options() const override { return m_inner->options(); }

    // The wrapped client's executor, so work started through the wrapper runs on the same loop as
    // the client itself.
    boost::asio::any_io_executor executor() const override { return m_inner->executor(); }

    ClientTags& tags() override { return m_inner->tags(); }

    // Returns the inner task instead of awaiting it in a coroutine of its own, so result and
    // exceptions reach the caller unchanged. The other task methods do the same.
    Task<void> connect() override { return m_inner->connect(); }

    Task<void> disconnect() override
    {
        // Blocks the thread instead of suspending a coroutine, so nothing else on this loop runs
        // for 1.5 s. The inner disconnect begins only after that.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return m_inner->disconnect();
    }

    bool is_connected() const override { return m_inner->is_connected(); }

    Task<bool> is_authorized() override { return m_inner->is_authorized(); }

    Task<void> wait_disconnected() override { return m_inner->wait_disconnected(); }

    Task<SentCode> send_code(std::string phone, bool force_sms) override
    {
        return m_inner->send_code(phone, force_sms);
    }

    Task<User> sign_in(std::string phone, std::string code, std::string hash) override
    {
        return m_inner->sign_in(phone, code, hash);
    }

    Task<User> check_password(std::string password) override { return m_inner->check_password(password); }

    Task<User> start_bot(std::string token) override { return m_inner->start_bot(std::move(token)); }

    Task<void> log_out() override { return m_inner->log_out(); }

    std::string session_string() const override { return m_inner->session_string(); }

    ConnectionInfo connection_info() const override { return m_inner->connection_info(); }

    void set_home_endpoint(int dc_id, std::string ip, int port) override
    {
        m_inner->set_home_endpoint(dc_id, ip, port);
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
        return m_inner->get_participants(std::move(channel), filter, limit);
    }

    Task<void> invite_to_channel(PeerRef channel, std::vector<PeerRef> users) override
    {
        return m_inner->invite_to_channel(std::move(channel), std::move(users));
    }

    Task<void> edit_admin(PeerRef channel, PeerRef user, AdminRights rights, std::string rank) override
    {
        return m_inner->edit_admin(std::move(channel), std::move(user), rights, std::move(rank));
    }

    Task<void> edit_banned(PeerRef channel, PeerRef user, BannedRights rights) override
    {
        return m_inner->edit_banned(std::move(channel), std::move(user), rights);
    }

    Task<std::string> export_invite(PeerRef chat) override { return m_inner->export_invite(std::move(chat)); }

    Task<void> revoke_invite(PeerRef chat, std::string link) override
    {
        return m_inner->revoke_invite(std::move(chat), std::move(link));
    }

    Task<HistoryPage> get_history(PeerRef peer, HistoryQuery query) override
    {
        return m_inner->get_history(std::move(peer), query);
    }

    // The cursor is made by the inner client, so reading from it no longer passes through this
    // wrapper.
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
        return m_inner->send_chat_action(std::move(peer), action);
    }

    Task<void> answer_callback(std::int64_t query_id, std::string text, bool alert) override
    {
        return m_inner->answer_callback(query_id, std::move(text), alert);
    }

    // Registered with the inner client itself, so updates reach the handler directly.
    void set_update_handler(UpdateHandler handler) override
    {
        m_inner->set_update_handler(std::move(handler));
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

    // The media is passed on by reference, so the caller has to keep it alive while the returned
    // task runs.
    Task<std::int64_t> download_media(const Media& media, DownloadTarget target, Progress progress) override
    {
        return m_inner->download_media(media, std::move(target), std::move(progress));
    }

    Task<std::optional<Bytes>> download_thumbnail(ThumbSource source) override
    {
        return m_inner->download_thumbnail(std::move(source));
    }

    Task<Message> edit_message(PeerRef peer, MessageId id, EditOptions options) override
    {
        return m_inner->edit_message(std::move(peer), id, std::move(options));
    }

    Task<std::vector<std::optional<Message>>>
    forward_messages(PeerRef to, PeerRef from, std::vector<MessageId> ids, ForwardOptions options) override
    {
        return m_inner->forward_messages(std::move(to), std::move(from), std::move(ids), options);
    }

private:
    std::shared_ptr<Client> m_inner;
};

} // namespace slow_client

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using slow_client::SlowDisconnect;

// A stop that runs out of patience leaves an old thread still closing its clients. When that
// thread ends, it must not wipe the state of the run started since.
TEST_F(LibraryBotRuntime, AStopThatGaveUpNeverClearsTheNextRun)
{
    auto d = deps();
    // Far shorter than the 1.5 s disconnect, so the stop is certain to give up before the thread
    // is done.
    d.stop_wait = 100ms;
    d.wrap_client = [](std::shared_ptr<mtproto::Client> inner) {
        return std::make_shared<SlowDisconnect>(std::move(inner));
    };
    runtime = std::make_unique<lb::LibraryBotRuntime>(std::move(d));
    ASSERT_TRUE(runtime->start_library_bots());
    EXPECT_TRUE(runtime->stop_library_bots()) << "the state is cleared although the thread still closes";
    EXPECT_FALSE(runtime->is_library_bots_running());
    // Starts run 2 while the thread of run 1 is still asleep in its disconnect.
    ASSERT_TRUE(runtime->start_library_bots());
    EXPECT_EQ(runtime->generation(), 2u);
    // The old thread ends well after the new run started: the new run keeps its bots and its flag.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(runtime->is_library_bots_running());
    EXPECT_EQ(runtime->runtime_status().size(), 1u);
    // The flags alone could be right while the bot is dead, so the new run also has to answer a
    // message.
    approve("anna", key1);
    const auto before = bot_messages("anna").size();
    send("anna", "/start");
    EXPECT_GT(wait_bot("anna", before + 1).size(), before) << "the new run still answers";
}

// Either of the two files can switch the autostart on, and it is off when both say no. Writing the
// flag goes to both files and to a copy in the media database.
TEST_F(LibraryBotRuntime, TheAutostartFlagReadsBothFilesAndWritesBoth)
{
    const auto plugin = storage::settings::get_config_path();
    // The plug-in's folder need not exist yet, and a stream does not create folders.
    std::filesystem::create_directories(plugin.parent_path());

    struct Case
    {
        bool settings;
        bool plugin;
        bool enabled;
    };

    // Both files are rewritten in each round, so no case inherits a flag from the one before.
    for (const auto& c : {Case{false, true, true}, Case{true, false, true}, Case{false, false, false}}) {
        auto config = must(storage::settings::read_config());
        config["BOT_AUTO_START"] = c.settings;
        must(storage::settings::save_config(config));
        std::ofstream(plugin) << nlohmann::json{{"auto_start", c.plugin}}.dump();
        EXPECT_EQ(lb::bot_autostart_enabled(), c.enabled) << c.settings << c.plugin;
    }
    runtime = std::make_unique<lb::LibraryBotRuntime>(deps());
    // The last case left both flags off, so the start is refused with a text for the user, and
    // generation 0 shows that no run began.
    EXPECT_EQ(lb::start_library_bots_if_enabled(*runtime, media),
              (lb::Outcome{false, "Auto-avvio Bot Librerie disabilitato dal tab Bot."}));
    EXPECT_EQ(runtime->generation(), 0u);

    // An unwritable plug-in folder fails the write, but the settings and the media copy are written.
    std::filesystem::remove(plugin);
    std::filesystem::remove_all(plugin.parent_path());
    // A plain file in the folder's place makes the write fail for any account, which permission
    // bits would not do for root.
    std::ofstream(plugin.parent_path()) << "not a folder";
    // The result is false if one of the writes fails, even though the others went through.
    EXPECT_FALSE(lb::set_bot_autostart_enabled(true, media));
    EXPECT_TRUE(must(storage::settings::read_config())["BOT_AUTO_START"].get<bool>());
    EXPECT_EQ(media_one("SELECT value FROM media_settings WHERE key = 'library_bots_auto_start'"), "1");
}

// A caller that stops waiting does not cancel the delivery. The empty text tells a time-out from a
// refusal, which carries a reason.
TEST_F(LibraryBotRuntime, ASlowDeliveryTimesOutWithAnEmptyTextAndStillArrives)
{
    approve("anna", key1);
    start_runtime();
    const auto before = bot_messages("anna").size();
    world.pump->pause(true); // virtual time stands still: the paced sends wait
    // The caller's limit of one second runs out although virtual time is paused, so it is measured
    // in real time.
    const auto sent = runtime->send_item_safe(key1, world.anna, multi, 1.0);
    EXPECT_EQ(sent, (lb::Outcome{false, ""}));
    world.pump->pause(false);
    // Four messages: the announcement and the three parts.
    const auto seen = wait_bot("anna", before + 4);
    ASSERT_EQ(seen.size(), before + 4) << "the delivery went on after the time-out";
    // The marker ends with the part's number and the number of parts, so ":3:3" is the last part
    // of three.
    EXPECT_TRUE(ends_with(seen.back().text.text, "QVLIB:" + std::to_string(multi) + ":3:3"));
}

// --- delivery ---------------------------------------------------------------------------------------------

class LibraryItemDelivery : public LibraryBotsWorld
{
};

// A request for one part delivers the whole item, and the tag sent with the request comes back in
// each caption together with the part's number.
TEST_F(LibraryItemDelivery, ATaggedThreePartItemArrivesInOrderAndCountsOnceUnderTheUtcDay)
{
    approve("anna", key1);
    start_runtime();
    const auto before = bot_messages("anna").size();
    // The reference names the second part, yet all three must come, beginning with the first.
    send("anna", "/file " + qvsrc(archive_chat, parts_msgs[1]) + " qvreq:abcdEFGH12");
    const auto seen = wait_bot("anna", before + 4);
    ASSERT_EQ(seen.size(), before + 4);
    EXPECT_EQ(seen[before].text.text, "Invio multipart: Dark S01E02 (3 parti).");
    // The announcement stands at index `before`, so part i is found at before + i.
    for (int i = 1; i <= 3; ++i) {
        const auto& m = seen[before + static_cast<std::size_t>(i)];
        EXPECT_NE(m.document(), nullptr);
        EXPECT_EQ(m.text.text,
                  "Parte " + std::to_string(i) + "/3 - Dark S01E02.part" + std::to_string(i) +
                      ".mkv\n\nQVREQ:abcdEFGH12:" + std::to_string(i) + ":3");
    }
    // Taken from the simulated clock, since the counter is filed under the day of the bots' clock
    // and not of the machine's.
    const auto day = storage::bot::download_day(world.telegram->clock);
    // The last part can be visible before its count is written; the pause also gives a wrong
    // second count time to appear.
    std::this_thread::sleep_for(300ms);
    // One item counts as one download, not as three messages.
    EXPECT_EQ(must(storage::bot::get_download_count(world.anna, day)), 1);
}

// Without a request tag the caption carries a marker made of the item id: title, an empty line,
// then "QVLIB:<id>:1:1" for the only part of one.
TEST_F(LibraryItemDelivery, ASingleFileWithoutCaptionTakesTheTitleAndAnItemMarker)
{
    approve("anna", key1);
    start_runtime();
    const auto before = bot_messages("anna").size();
    EXPECT_EQ(runtime->send_item_safe(key1, world.anna, single),
              (lb::Outcome{true, "Inviato 1 messaggio/i."}));
    const auto seen = wait_bot("anna", before + 1);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().text.text, "Dark S01E01\n\nQVLIB:" + std::to_string(single) + ":1:1");
}

// A stored message need not hold a file. Its own text then takes the place of the title, and the
// marker follows as in a caption.
TEST_F(LibraryItemDelivery, ASourceWithoutMediaIsDeliveredAsItsTextWithTheMarker)
{
    const auto note =
        must(world.telegram->admin().post_text(archive_chat, "Nota di stagione", BotWorld::ref_of("owner")));
    // The delivery looks a message up in the index, so the posted note needs an active row there,
    // in a folder that is active too.
    index_sql("INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, "
              "ext, status) "
              "VALUES ('" +
              std::to_string(note.id) + "', '" + std::to_string(archive) +
              "', 0, 'nota', '2024-01-01', '', 'serie', 'file', '', 'active')");
    // The media item points to the message by its id, which ties the three records together.
    const auto text_item = item("Nota", std::to_string(note.id), "nota");
    approve("anna", key1);
    start_runtime();
    const auto before = bot_messages("anna").size();
    EXPECT_TRUE(runtime->send_item_safe(key1, world.anna, text_item).ok);
    const auto seen = wait_bot("anna", before + 1);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().document(), nullptr);
    EXPECT_EQ(seen.back().text.text, "Nota di stagione\n\nQVLIB:" + std::to_string(text_item) + ":1:1");
}

// Each refusal has its own text, and the chat stays as it was: the checks on user, item and
// library all come before the first send.
TEST_F(LibraryItemDelivery, RefusalsComeBeforeAnythingIsSent)
{
    approve("anna", key1);
    approve("dario", key1);
    // Dario is approved for this bot but banned as a user and also banned here, so the ban has to
    // win over the approval.
    must(storage::bot::update_user_banned(world.dario, true));
    must(storage::bot::set_bot_user_access(world.dario, key1, 1, 1));
    // Carla has opened the chat but was never approved, which makes a missing registration the
    // reason and not an unreachable chat.
    start_chat("carla");
    start_runtime();
    // A library this bot does not serve.
    media_sql(
        "INSERT INTO media_libraries (name, type, root_folder_id, enabled, created_at, updated_at) VALUES "
        "('Altra', 'movie', 'a', 1, 'x', 'x')");
    const auto foreign = item("Altrove", "77", "x.mkv");
    // The item is created in the default library and then moved to the newest one, which has no
    // link to this bot.
    media_sql("UPDATE media_items SET library_id = (SELECT MAX(id) FROM media_libraries) WHERE id = " +
              std::to_string(foreign));

    struct Case
    {
        std::string as;
        std::int64_t item;
        std::string message;
    };

    const std::vector<Case> cases = {
        {"carla",
         single,
         "Errore invio file: PermissionError: Utente non registrato o non autorizzato nel DB bot."},
        {"dario", single, "Errore invio file: PermissionError: Utente bannato."},
        {"anna", 999999, "Errore invio file: FileNotFoundError: File non presente nel database media."},
        {"anna",
         foreign,
         "Errore invio file: PermissionError: Questo bot non è associato alla libreria richiesta."},
    };
    // Every case compares the chat before and after, since a refusal returned after a message had
    // gone out would still match the text.
    for (const auto& c : cases) {
        const auto before = bot_messages(c.as).size();
        EXPECT_EQ(runtime->send_item_safe(key1, world.id_of(c.as), c.item), (lb::Outcome{false, c.message}))
            << c.as;
        EXPECT_EQ(bot_messages(c.as).size(), before);
    }
}

// All parts are looked up before the first is sent, so the user never gets half an item. The
// trashed part is the last one, which a check made part by part would meet too late.
TEST_F(LibraryItemDelivery, ATrashedPartEndsTheDeliveryBeforeAnySend)
{
    approve("anna", key1);
    start_runtime();
    index_sql("UPDATE files SET status = 'trashed' WHERE message_id = '" + std::to_string(parts_msgs[2]) +
              "'");
    const auto before = bot_messages("anna").size();
    EXPECT_EQ(runtime->send_item_safe(key1, world.anna, multi),
              (lb::Outcome{false, "Errore invio file: FileNotFoundError: File non più presente nel drive."}));
    EXPECT_EQ(bot_messages("anna").size(), before);
    // The part is restored first, so the refusal that follows can come only from the folder.
    index_sql("UPDATE files SET status = 'active' WHERE message_id = '" + std::to_string(parts_msgs[2]) +
              "'");
    index_sql("UPDATE folders SET status = 'trashed' WHERE id = 'serie'");
    EXPECT_FALSE(runtime->send_item_safe(key1, world.anna, single).ok) << "a trashed folder takes its files";
}

// Both users stand at the same count, so the role alone decides who is refused.
TEST_F(LibraryItemDelivery, TheDailyLimitHoldsForNormalUsersOnly)
{
    approve("anna", key1);
    approve("dario", key1);
    must(storage::bot::update_user_role(world.dario, storage::bot::kRolePremium));
    must(storage::bot::set_bot_user_access(world.dario, key1, 1, 0));
    // The stream is a temporary and closes here, so the policy is on disk before the runtime
    // starts.
    std::ofstream(world.root.path() / "policy.json")
        << R"({"daily_download_limit_enabled": true, "daily_download_limit": 3})";
    const auto day = storage::bot::download_day(world.telegram->clock);
    // The limit is 3 and the count starts at 3: reaching the limit already refuses, and the fourth
    // download is the first one denied.
    for (const auto id : {world.anna, world.dario})
        must(storage::bot::increment_download_count(id, "x", day, 3));
    start_runtime();
    EXPECT_EQ(runtime->send_item_safe(key1, world.anna, single),
              (lb::Outcome{
                  false, "Errore invio file: PermissionError: Limite download giornaliero raggiunto (3)."}));
    EXPECT_TRUE(runtime->send_item_safe(key1, world.dario, single).ok);
}

// The count is written after the parts have gone out. If it fails, the user already has the file,
// so the result stays a success and the failure goes to the log.
TEST_F(LibraryItemDelivery, ACountingFailureAfterEveryPartIsStillASuccess)
{
    approve("anna", key1);
    start_runtime();
    auto db = must(storage::bot::connect_bot_db());
    // Without its table the count cannot be stored, while access checks and sending have what they
    // need.
    db->exec("DROP TABLE download_stat");
    const LogCapture log("library_bot");
    EXPECT_EQ(runtime->send_item_safe(key1, world.anna, single),
              (lb::Outcome{true, "Inviato 1 messaggio/i."}));
    EXPECT_TRUE(log.contains("Conteggio download non registrato user=" + std::to_string(world.anna)));
}

// The last flag withdraws the right to delete messages. The bot checks its own rights in the
// source channel before it sends, and the refusal names the channel and what is missing.
TEST_F(LibraryItemDelivery, ABotWithoutTheDeleteRightIsRefusedBeforeAnySend)
{
    approve("anna", key1);
    set_rights("@b1_bot", true, true, false);
    start_runtime();
    const auto before = bot_messages("anna").size();
    EXPECT_EQ(runtime->send_item_safe(key1, world.anna, single),
              (lb::Outcome{false,
                           "Bot senza permessi sufficienti sul canale " + archive_chat +
                               ": admin ma mancano modifica/eliminazione messaggi"}));
    EXPECT_EQ(bot_messages("anna").size(), before);
}

// The two kinds of error are handled apart: a flood wait lasts as long as Telegram asks, other
// errors get three attempts with growing pauses of 1.8 s and 3.0 s.
TEST_F(LibraryItemDelivery, AFloodWaitIsWaitedOutAndOtherErrorsBackOffTwice)
{
    approve("anna", key1);
    start_runtime();
    const LogCapture log("library_bot");
    mtproto::sim::Match send;
    // Faults are tied to one Telegram method, so the other calls of the delivery are not
    // disturbed.
    send.method = "messages.sendMedia";
    world.telegram->faults().add(send, mtproto::sim::Action::flood(20));
    const auto before = world.telegram->clock.system_now();
    EXPECT_TRUE(runtime->send_item_safe(key1, world.anna, single).ok);
    // The message's date and `before` both come from the simulated clock, so the difference is the
    // virtual wait.
    const auto waited = bot_messages("anna").back().date - before;
    EXPECT_GE(waited, 20s) << "the send waited the flood out (plus 0.2 to 0.8 s)";
    EXPECT_LT(waited, 22s);
    EXPECT_TRUE(log.contains("FloodWait 20s su @b1_bot chat=" + std::to_string(world.anna)));

    // Two failures leave the third attempt free to succeed.
    send.times = 2;
    world.telegram->faults().add(send, mtproto::sim::Action::rpc(400, "MEDIA_INVALID"));
    EXPECT_TRUE(runtime->send_item_safe(key1, world.anna, single).ok) << "the third attempt goes through";
    EXPECT_TRUE(log.contains("RPCError MEDIA_INVALID tentativo 1/3, backoff 1.8s"));
    EXPECT_TRUE(log.contains("RPCError MEDIA_INVALID tentativo 2/3, backoff 3.0s"));

    // Three failures use up all attempts, and the last error has to appear in the answer.
    send.times = 3;
    world.telegram->faults().add(send, mtproto::sim::Action::rpc(400, "MEDIA_INVALID"));
    const auto failed = runtime->send_item_safe(key1, world.anna, single);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.message.find("MEDIA_INVALID"), std::string::npos) << failed.message;
}

// A central scheduler can hold a bot back. The send waits and asks again twice, and the third
// refusal becomes the answer with the scheduler's reason in it.
TEST_F(LibraryItemDelivery, ThreeRefusalsOfTheSchedulerEndTheSend)
{
    identities::scheduler::BotRuntimeManager manager{storage::bot_access::BotAccessDb()};
    // The tables must exist before a cooldown can be recorded in them.
    ASSERT_TRUE(manager.init_runtime_db().ok());
    identities::scheduler::AsyncBotRuntime scheduler(manager, world.runner);
    identities::scheduler::CooldownReport cooldown;
    // The cooldown is recorded for this one bot, with the same signature and token id as the
    // record the runtime loads.
    cooldown.candidate = identities::scheduler::Candidate(nlohmann::json{{"bot_key", key1},
                                                                         {"token_sig", records[0].token_sig},
                                                                         {"bot_sig", records[0].token_sig},
                                                                         {"token_id", records[0].token_id}});
    // An hour, far longer than the pauses between the attempts, so the scheduler is still refusing
    // at the third.
    cooldown.seconds = 3600;
    cooldown.plugin = "library_bot";
    cooldown.operation = "send_file"; // the replies' texts still go out
    cooldown.permission = "send";
    cooldown.reason = "prova";
    ASSERT_TRUE(manager.record_cooldown(cooldown).ok());
    approve("anna", key1);
    auto d = deps();
    // The runtime gets a pointer to a local object, which is why the test ends by stopping
    // everything that could still use it.
    d.scheduler = &scheduler;
    start_runtime(std::move(d));
    const LogCapture log("library_bot");
    const auto before = bot_messages("anna").size();
    const auto refused = runtime->send_item_safe(key1, world.anna, single);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.message.starts_with("Errore invio file: BotRuntimeUnavailable: ")) << refused.message;
    // Counts the log lines about a postponed send; the final refusal must not add one.
    std::size_t postponed = 0;
    for (const auto& line : log.messages())
        postponed += line.starts_with("Bot Librerie @b1_bot rinviato dal runtime centrale: ") ? 1 : 0;
    EXPECT_EQ(postponed, 2u) << "two pauses, then the third refusal is the answer";
    EXPECT_EQ(bot_messages("anna").size(), before);
    // The world outlives the scheduler and manager declared here. The bots stop first, then the
    // pool behind the runner, then the runtime goes, so nothing is left to call into them when
    // they are destroyed.
    runtime->stop_library_bots();
    world.pool.stop();
    runtime.reset();
}

// A blocked chat is something the user can undo, so the answer says what to do instead of quoting
// the error. Trying again would not help.
TEST_F(LibraryItemDelivery, ABlockedChatAsksTheUserToStartTheBot)
{
    approve("anna", key1);
    start_runtime();
    must(world.telegram->admin().set_blocked(BotWorld::ref_of("anna"), "@b1_bot", true));
    const LogCapture log("library_bot");
    EXPECT_EQ(
        runtime->send_item_safe(key1, world.anna, single),
        (lb::Outcome{false, "Non posso scriverti in privata. Apri il bot e premi Start, poi riprova."}));
    EXPECT_FALSE(log.contains("tentativo 1/3")) << "a chat that refuses the bot is not retried";
}

// Turns an item's JSON into the list of messages to copy. Parts take precedence over the item's
// own file, and entries that name no real message are dropped.
TEST(LibraryItemDeliveryRefs, PartsDecideAndVirtualFilesAreNone)
{
    using J = nlohmann::ordered_json;
    // The second part has an empty channel and is skipped, so parts 1 and 3 remain. Message 9 of
    // the item itself does not appear.
    const J with_parts{{"item", {{"file_channel_id", "-1001"}, {"file_message_id", "9"}}},
                       {"parts",
                        {{{"channel_id", "-1001"}, {"message_id", "1"}, {"file_name", "a"}},
                         {{"channel_id", ""}, {"message_id", "2"}},
                         {{"channel_id", "-1001"}, {"message_id", "3"}}}}};
    const auto refs = lb::delivery_refs(with_parts);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0], (lb::DeliveryRef{"-1001", "1", "", "a", 0}));
    EXPECT_EQ(refs[1].message_id, "3");
    // The one part has no message id. The list ends up empty, since having parts at all rules out
    // the item's own file.
    const J idless{{"item", {{"file_channel_id", "-1001"}, {"file_message_id", "9"}}},
                   {"parts", {{{"channel_id", "-1001"}, {"message_id", ""}}}}};
    EXPECT_TRUE(lb::delivery_refs(idless).empty()) << "the item's own file is not used when it has parts";
    // An item marked "qvmulti" stands for a set of parts and has no message of its own; the mark
    // may be in the channel id or at the start of the message id.
    EXPECT_TRUE(
        lb::delivery_refs(J{{"item", {{"file_channel_id", "qvmulti"}, {"file_message_id", "x"}}}}).empty());
    EXPECT_TRUE(
        lb::delivery_refs(J{{"item", {{"file_channel_id", "-1001"}, {"file_message_id", "qvmulti:abc"}}}})
            .empty());
    // With no parts listed, the item's own file is the one to send.
    EXPECT_EQ(lb::delivery_refs(J{{"item", {{"file_channel_id", "-1001"}, {"file_message_id", "9"}}}}).size(),
              1u);
}

// Reasons are shown to users and stored, so they are kept to one line and to 260 characters.
TEST(LibraryItemDeliveryReasons, KindMessageAndCut)
{
    // An empty exception pointer must not be rethrown, so it gets a fixed text.
    EXPECT_EQ(lb::safe_reason(std::exception_ptr()), "errore sconosciuto");
    EXPECT_EQ(lb::safe_reason(lb::DeliveryFailure("PermissionError", "a\nb")), "PermissionError: a b");
    // The kind counts towards the length: 19 characters of "FileNotFoundError: " and 400 of text
    // make 419, cut to 260.
    const auto long_text = lb::safe_reason(lb::DeliveryFailure("FileNotFoundError", std::string(400, 'x')));
    EXPECT_EQ(long_text.size(), 260u);
}

/// The per-chat gate on virtual time: one chat's sends stay 1.15 s apart, another chat goes at once.
TEST(LibraryItemDeliveryPacing, OneChatWaitsAndAnotherDoesNot)
{
    FakeClock clock;
    boost::asio::io_context ioc;
    lb::LibraryBotEnv env;
    // The clock is all the gate needs from the environment here.
    env.clock = &clock;
    auto bot = std::make_shared<lb::RuntimeBot>();
    std::vector<std::pair<std::int64_t, double>> passed;
    const auto start = clock.steady_now();
    // The coroutines use the lambda's captures, so the lambda has to outlive them; it does,
    // because they finish in run_until_idle below.
    auto gate = [&](std::int64_t chat) -> boost::asio::awaitable<void> {
        auto task = lb::respect_chat_rate(env, bot, chat);
        co_await std::move(task);
        // Notes when the gate let the call through, in virtual seconds since the start.
        passed.emplace_back(chat, std::chrono::duration<double>(clock.steady_now() - start).count());
    };
    // Spawned as 1, 1, 2 but expected through as 1, 2, 1: the second call for chat 1 is held while
    // chat 2 passes it.
    boost::asio::co_spawn(ioc, gate(1), boost::asio::detached);
    boost::asio::co_spawn(ioc, gate(1), boost::asio::detached);
    boost::asio::co_spawn(ioc, gate(2), boost::asio::detached);
    // Moves the fake clock to the waiting coroutine's time, so the 1.15 s pass without a real
    // wait.
    run_until_idle(ioc, clock);
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_EQ(passed[0], (std::pair<std::int64_t, double>{1, 0.0}));
    EXPECT_EQ(passed[1], (std::pair<std::int64_t, double>{2, 0.0}))
        << "the second chat is not held by the first";
    EXPECT_EQ(passed[2].first, 1);
    // Compared with a tolerance because the clock's ticks are converted to a double.
    EXPECT_NEAR(passed[2].second, 1.15, 1e-6);
}

// One second on either side of midnight UTC gives two different days, whatever time zone the
// machine is in. 2026 is no leap year, so the day before 1 March is the 28th.
TEST(LibraryItemDeliveryDay, TheCounterDayIsTheUtcDate)
{
    const auto midnight = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
    const FakeClock before(midnight - std::chrono::seconds(1));
    EXPECT_EQ(storage::bot::download_day(before), "2026-02-28");
    const FakeClock after(midnight + std::chrono::seconds(1));
    EXPECT_EQ(storage::bot::download_day(after), "2026-03-01");
}

// --- admin rights -----------------------------------------------------------------------------------------

class LibraryAdminRights : public LibraryBotsWorld
{
protected:
    /// The owner's account on a loop of its own, as the streaming side holds it.
    lb::AdminSide account()
    {
        // Logs in at the first call and keeps the result, so several repairs in a test share one
        // connection.
        if (!m_loop) {
            auto logged = world.telegram->login(BotWorld::ref_of("owner"));
            // The session text carries the login over to a second client, which can then live on
            // the loop below without signing in again.
            const auto session = logged->session_string();
            m_loop = std::make_shared<Loop>("account");
            m_loop->start();
            m_account = world.telegram->factory()->user_client(
                m_loop->executor(), session, world.telegram->options());
            // The client is a parameter and not a capture, so the coroutine's frame holds its own
            // copy and does not depend on the lambda.
            auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
                co_await c->connect();
            };
            // Waits up to 20 s for the connection, so the account is ready when it is handed out.
            EXPECT_TRUE(m_loop->submit(connect(m_account), 20s).ok());
        }
        return lb::AdminSide{m_account, m_loop, ""};
    }

    // The disconnect runs on the account's loop, so it has to finish before that loop is stopped.
    ~LibraryAdminRights() override
    {
        if (m_account) {
            auto end = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
                co_await c->disconnect();
            };
            (void)m_loop->submit(end(m_account), 10s);
        }
        if (m_loop)
            m_loop->stop();
    }

    // Runs the check and repair for the first bot with the owner's account. The library id is text
    // so that a test can pass one that is not a number.
    lb::AdminRepair repair(const std::string& library_id)
    {
        const auto side = account();
        // The callback holds its own copy of the account side and hands out a copy of it on
        // request.
        return lb::check_and_fix_library_admin_with_admin_client_safe(
            [side] { return side; }, world.runner, media, library_id, key1, 60);
    }

    // Declared before the client, so the client is destroyed first, while its loop object still
    // exists.
    std::shared_ptr<Loop> m_loop;
    std::shared_ptr<mtproto::Client> m_account;
};

// The repair raises the bot's rights through the owner's account, reports one entry per channel
// and stores the result on the link between library and bot.
TEST_F(LibraryAdminRights, AMissingDeleteRightIsRepairedAndCountedAsFixed)
{
    set_rights("@b1_bot", true, true, false);
    const auto fixed = repair(std::to_string(library));
    EXPECT_TRUE(fixed.ok) << fixed.message;
    EXPECT_EQ(fixed.message, "Permessi admin verificati, 1 canale/i aggiornati.");
    ASSERT_EQ(fixed.details.size(), 1u);
    EXPECT_EQ(fixed.details[0]["fixed"], 1);
    EXPECT_EQ(media_one("SELECT channel_status FROM media_library_bot_links WHERE bot_key = '" + key1 + "'"),
              "valid");
    // The second run finds nothing to change: it succeeds again, but counts 0 channels and answers
    // with another text.
    const auto again = repair(std::to_string(library));
    EXPECT_EQ(again.message, "Bot gia' admin/valido su tutti i canali.");
    EXPECT_EQ(again.details.at(0)["fixed"], 0);
    // And the bot's own check now passes: the next delivery goes out.
    approve("anna", key1);
    start_runtime();
    EXPECT_TRUE(runtime->send_item_safe(key1, world.anna, single).ok);
}

// The repair invites the bot before promoting it: a bot already in the channel is promoted without a
// note, any other refusal of the invite is noted beside the promotion.
TEST_F(LibraryAdminRights, TheInviteRefusalIsNotedUnlessTheBotIsAlreadyAMember)
{
    set_rights("@b1_bot", true, true, false); // a member already: Telegram answers USER_ALREADY_PARTICIPANT
    const auto member = repair(std::to_string(library));
    ASSERT_TRUE(member.ok) << member.message;
    ASSERT_EQ(member.details.size(), 1u);
    const auto plain = member.details[0]["message"].get<std::string>();
    // The message ends with the channel, so no note follows it.
    EXPECT_TRUE(ends_with(plain, " aggiunto/promosso admin sul canale " + archive_chat)) << plain;

    // The first repair gave the rights back, so they are taken away again; otherwise there would
    // be nothing left to promote.
    set_rights("@b1_bot", true, false, false);
    mtproto::sim::Match invite;
    invite.method = "channels.inviteToChannel";
    // Replaces the usual answer to the invite with a refusal that says nothing about membership,
    // which the repair has to pass on.
    world.telegram->faults().add(invite, mtproto::sim::Action::rpc(403, "USER_PRIVACY_RESTRICTED"));
    const auto noted = repair(std::to_string(library));
    ASSERT_TRUE(noted.ok) << noted.message;
    ASSERT_EQ(noted.details.size(), 1u);
    const auto text = noted.details[0]["message"].get<std::string>();
    EXPECT_NE(text.find(" promosso admin sul canale " + archive_chat + "; nota invito: "), std::string::npos)
        << text;
    EXPECT_NE(text.find("USER_PRIVACY_RESTRICTED"), std::string::npos) << text;
    // The promotion went through despite the refused invite, so the channel still counts as
    // repaired.
    EXPECT_EQ(noted.details[0]["fixed"], 1);
}

// Refusals that come before any channel is looked at, and the case of a library with nothing to
// look at, which counts as a success.
TEST_F(LibraryAdminRights, EntryRefusalsAndALibraryWithoutChannels)
{
    // An empty side stands for an admin account that is not logged in.
    const auto nobody = lb::check_and_fix_library_admin_with_admin_client_safe(
        [] { return lb::AdminSide{}; }, world.runner, media, std::to_string(library), key1, 60);
    EXPECT_EQ(nobody.message, "client Telegram admin non disponibile: effettua login con l'account admin");
    EXPECT_EQ(repair("x12").message, "libreria non valida");
    media_sql(
        "INSERT INTO media_libraries (name, type, root_folder_id, enabled, created_at, updated_at) VALUES "
        "('Vuota', 'movie', 'v', 1, 'x', 'x')");
    // The newest row has the highest id, which is how the test finds the library it has just
    // added.
    const auto empty = std::stoll(media_one("SELECT MAX(id) FROM media_libraries"));
    // The library is linked to the bot but has no items, and the channels to check come from the
    // items.
    media_sql("INSERT INTO media_library_bot_links (library_id, bot_key, enabled, created_at, updated_at) "
              "VALUES (" +
              std::to_string(empty) + ", '" + key1 + "', 1, 'x', 'x')");
    const auto none = repair(std::to_string(empty));
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.message, "Nessun canale da verificare.");
    // The link stores the same sentence as the answer, without the full stop.
    EXPECT_EQ(media_one("SELECT channel_error FROM media_library_bot_links WHERE library_id = " +
                        std::to_string(empty)),
              "Nessun canale da verificare");
}

// Every channel gets its own entry in the details, but the summary joins only the first five,
// which keeps the message short when many channels fail.
TEST_F(LibraryAdminRights, SixUnreachableChannelsReportTheFirstFive)
{
    media_sql(
        "INSERT INTO media_libraries (name, type, root_folder_id, enabled, created_at, updated_at) VALUES "
        "('Lontana', 'movie', 'l', 1, 'x', 'x')");
    const auto far = std::stoll(media_one("SELECT MAX(id) FROM media_libraries"));
    // Six items in six channels that do not exist, -100999901 to -100999906.
    for (int i = 1; i <= 6; ++i)
        media_sql(
            "INSERT INTO media_items (library_id, type, title, file_channel_id, file_message_id, file_name, "
            "created_at, updated_at) VALUES (" +
            std::to_string(far) + ", 'movie', 't', '-10099990" + std::to_string(i) +
            "', '1', 'f', 'x', 'x')");
    media_sql("INSERT INTO media_library_bot_links (library_id, bot_key, enabled, created_at, updated_at) "
              "VALUES (" +
              std::to_string(far) + ", '" + key1 + "', 1, 'x', 'x')");
    const auto failed = repair(std::to_string(far));
    EXPECT_FALSE(failed.ok);
    ASSERT_EQ(failed.details.size(), 6u);
    std::string first_five;
    // Rebuilds the expected summary: the first five messages, with "; " between them.
    for (std::size_t i = 0; i < 5; ++i)
        first_five += (i ? "; " : "") + failed.details[i]["message"].get<std::string>();
    EXPECT_EQ(failed.message, first_five);
    EXPECT_TRUE(failed.details[0]["message"].get<std::string>().starts_with(
        "canale -100999901 non risolto dall'account admin ("))
        << failed.details[0]["message"];
    EXPECT_EQ(media_one("SELECT channel_status FROM media_library_bot_links WHERE library_id = " +
                        std::to_string(far)),
              "invalid");
}

// --- commands ---------------------------------------------------------------------------------------------

class LibraryBotCommands : public LibraryBotsWorld
{
};

// The word "qvapk" in a command approves a user at once, provided the main bot has already
// admitted that user. Anyone else just gets a request waiting for the administrator.
TEST_F(LibraryBotCommands, TheAppWordApprovesOnlyAdmittedUsers)
{
    // Anna is approved for the main bot; Carla is admitted nowhere.
    must(storage::bot::request_bot_user_access(world.anna, "main", {}));
    must(storage::bot::update_user_role(world.anna, storage::bot::kRoleUser, true));
    start_chat("anna");
    start_chat("carla");
    start_runtime();
    const auto c0 = bot_messages("carla").size();
    send("carla", "/login qvapk");
    auto carla = wait_bot("carla", c0 + 1);
    ASSERT_EQ(carla.size(), c0 + 1);
    EXPECT_EQ(carla.back().text.text, "Richiesta inviata. Attendi approvazione dall'amministratore.");
    // The same word with a file request gives Carla no more than the login did: the same answer
    // and no document.
    send("carla", "/file " + qvsrc(archive_chat, single_msg) + " qvapk");
    carla = wait_bot("carla", c0 + 2);
    ASSERT_EQ(carla.size(), c0 + 2);
    EXPECT_EQ(carla.back().text.text, "Richiesta inviata. Attendi approvazione dall'amministratore.");
    EXPECT_EQ(carla.back().document(), nullptr);
    // Her row exists but still has status 0, so the word has not approved her.
    EXPECT_EQ(bot_one("SELECT status FROM bot_user_access WHERE telegram_id = " +
                      std::to_string(world.carla) + " AND bot_key = '" + key1 + "'"),
              "0");

    const auto a0 = bot_messages("anna").size();
    // Anna has no row for this bot before this message, so the approval and the delivery both come
    // from it. The tag after the word must still reach the captions.
    send("anna", "/file " + qvsrc(archive_chat, parts_msgs[0]) + " qvapk qvreq:abcdEFGH12");
    const auto anna = wait_bot("anna", a0 + 4);
    ASSERT_EQ(anna.size(), a0 + 4) << "approved and served in the same update";
    EXPECT_EQ(anna[a0].text.text, "Invio multipart: Dark S01E02 (3 parti).");
    EXPECT_TRUE(ends_with(anna.back().text.text, "QVREQ:abcdEFGH12:3:3"));
    // The approval lasts beyond that one request: a plain login now finds her authorised.
    send("anna", "/login");
    EXPECT_EQ(wait_bot("anna", a0 + 5).back().text.text, "Sei già autorizzato su questo bot.");
}

// A ban for this bot holds against every way in, the app word included, even for someone the main bot
// approved.
TEST_F(LibraryBotCommands, AUserBannedForTheBotStaysBlockedEvenWhenAdmittedElsewhere)
{
    must(storage::bot::request_bot_user_access(world.anna, "main", {}));
    must(storage::bot::update_user_role(world.anna, storage::bot::kRoleUser, true));
    must(storage::bot::request_bot_user_access(world.anna, key1, {}));
    // The two numbers are the status and the ban: not approved and banned for this bot, while her
    // approval for the main bot stays.
    must(storage::bot::set_bot_user_access(world.anna, key1, 0, 1));
    start_chat("anna");
    start_runtime();
    const std::string blocked = "Il tuo accesso a questo bot risulta bloccato.";
    const std::string texts[] = {
        "/login", "/login qvapk", "/file " + qvsrc(archive_chat, single_msg) + " qvapk"};
    // The plain login, the login with the app word and the file request with the app word must all
    // get the same answer.
    for (const auto& text : texts) {
        const auto before = bot_messages("anna").size();
        send("anna", text);
        const auto seen = wait_bot("anna", before + 1);
        ASSERT_EQ(seen.size(), before + 1) << text;
        EXPECT_EQ(seen.back().text.text, blocked) << text;
    }
    // Looks through the whole chat, in case a file slipped out beside the refusal.
    for (const auto& m : bot_messages("anna"))
        EXPECT_EQ(m.document(), nullptr) << m.text.text;
    const std::string row = " FROM bot_user_access WHERE telegram_id = " + std::to_string(world.anna) +
                            " AND bot_key = '" + key1 + "'";
    // The row is as it was set: the app word has neither lifted the ban nor approved her.
    EXPECT_EQ(bot_one("SELECT banned" + row), "1");
    EXPECT_EQ(bot_one("SELECT status" + row), "0");
}

// One conversation played step by step. The steps depend on each other, because /help changes how
// the next message is taken.
TEST_F(LibraryBotCommands, TranscriptOfTheCommands)
{
    approve("anna", key1);
    start_runtime();

    struct Step
    {
        std::string text;
        std::string reply; // the bot's last text after it
    };

    // The answer to a private text that is no known command; it names /file, while the answer to
    // /start names /login.
    const std::string hint = "Bot Librerie attivo.\nApri un file da Quiverly oppure usa /file <id media>.";
    // "/Start" gets the hint, so the command is matched by case, and so does a reference to an
    // unknown message. After /help the next text belongs to support: "ANNULLA" cancels it, and
    // after the second /help even a valid /file becomes the text of ticket 1. With the ticket
    // opened, the last two steps deliver the file again, by start link and by bare reference.
    const std::vector<Step> steps = {
        {"/start",
         "Bot Librerie attivo.\nApri un file da Quiverly oppure usa /login per richiedere accesso."},
        {"/Start", hint},
        {"qvsrc:-1001:1", hint},
        {"/file 999999", "Errore invio file: FileNotFoundError: File non presente nel database media."},
        {"/help",
         "Supporto attivo per questo bot.\nScrivi il problema in un unico messaggio, oppure invia /cancel "
         "per "
         "annullare."},
        {"ANNULLA", "Richiesta supporto annullata."},
        {"/help",
         "Supporto attivo per questo bot.\nScrivi il problema in un unico messaggio, oppure invia /cancel "
         "per "
         "annullare."},
        {"/file " + std::to_string(single), "Ticket #1 aperto per anna. Ti risponderemo appena possibile."},
        {"/start qvfile_" + std::to_string(single),
         "Dark S01E01\n\nQVLIB:" + std::to_string(single) + ":1:1"},
        {qvsrc(archive_chat, single_msg), "Dark S01E01\n\nQVLIB:" + std::to_string(single) + ":1:1"},
    };
    for (const auto& step : steps) {
        // Only the last text is compared, so each step waits for its own answer before the next
        // one is sent.
        const auto before = bot_messages("anna").size();
        send("anna", step.text);
        const auto seen = wait_bot("anna", before + 1);
        ASSERT_GT(seen.size(), before) << step.text;
        EXPECT_EQ(seen.back().text.text, step.reply) << step.text;
    }
}

// In a group the bot stays silent, whatever is written. A command there leaves one line in the
// log, an ordinary text leaves none.
TEST_F(LibraryBotCommands, GroupsGetNoAnswerAndCommandsThereAreLogged)
{
    mtproto::sim::ChannelSpec group;
    group.owner = BotWorld::ref_of("anna");
    group.title = "Gruppo";
    group.megagroup = true;
    const auto id = must(world.telegram->admin().add_channel(group));
    // The simulated channel's id gets the prefix "-100", the form in which Telegram's bots name
    // such chats.
    const std::string chat = "-100" + std::to_string(id);
    must(world.telegram->admin().member_add(chat, "@b1_bot"));
    approve("anna", key1);
    const LogCapture log("library_bot");
    start_runtime();
    must(world.telegram->admin().post_text(chat, "/start", BotWorld::ref_of("anna")));
    must(world.telegram->admin().post_text(chat, "ciao", BotWorld::ref_of("anna")));
    // Waits in real time for the first log line, at most 20 s, because the bot handles updates on
    // its own thread.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!log.contains("library.firewall") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    // Allows a second log line or an unwanted reply to turn up before the counts are taken.
    std::this_thread::sleep_for(500ms);
    std::size_t firewall = 0;
    for (const auto& m : log.messages())
        firewall += m.find("library.firewall") != std::string::npos ? 1 : 0;
    EXPECT_EQ(firewall, 1u) << "a command is logged, a plain text is not";
    mtproto::sim::MessagesQuery query;
    const auto page = must(world.telegram->admin().messages(chat, BotWorld::ref_of("anna"), query));
    // Anna wrote both messages, so any other sender in the page would be an answer from the bot.
    for (const auto& m : page.messages)
        EXPECT_EQ(m.sender, world.anna) << "the bot wrote in the group: " << m.text.text;
}

// Recognises a request that may approve and deliver in one go. It has to begin with /file, /get or
// /start and contain "qvapk" as a word of its own.
TEST(LibraryBotCommandsParsing, AtomicAppRequests)
{
    // Upper case, leading blanks and a tab before the word are accepted. "qvapkx" is another word,
    // "/fileqvapk" is another command, and a login or a bare reference does not count even with
    // the right word.
    const std::pair<std::string, bool> cases[] = {
        {"/file qvsrc:1:2 qvapk", true},
        {"/GET 12 QVAPK", true},
        {"/start qvapk", true},
        {"/file qvsrc:1:2 qvapkx", false},
        {"/login qvapk", false},
        {"qvsrc:1:2 qvapk", false},
        {"/fileqvapk qvapk", false},
        {"  /file 1\tqvapk ", true},
    };
    for (const auto& [text, atomic] : cases)
        EXPECT_EQ(lb::is_atomic_qvapk_file_request(text), atomic) << text;
}

} // namespace
} // namespace qv::test
