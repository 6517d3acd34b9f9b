/*
 * Builds a simulated world for library bot tests: a Telegram channel, a bot that administers it,
 * and index, media and bot databases whose rows refer to the messages really posted there. The
 * fixture's constructor does this seeding, so a test starts with a playable library but no running
 * bot. A test then approves users, calls start_runtime, sends text as a user and reads the replies
 * through wait_bot. The runtime is wired to the simulated clock and Telegram through deps, while
 * waiting for its replies uses real time. Events and token records pass between the runtime's
 * callbacks and the test under one mutex.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot/library_bots/runtime.h"
#include "identities/bot_tokens.h"
#include "identities/library_bot_sync.h"
#include "mtproto/client.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/users.h"
#include "storage/index/index_db.h"
#include "storage/media/media_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"
#include "support/bot/bot_world.h"
#include "support/must.h"

// Library bots on the simulated Telegram: channel "Archivio" owned by the owner, @b1_bot its admin with
// post, edit and delete, library "Serie" served by b1 with a single episode and a three-part one, both
// posted to Archivio and active in the index's folder "serie". Anna, Carla and Dario talk to the bots.
namespace qv::bot::library_bots {
// GoogleTest finds this overload by argument-dependent lookup, so it has to live in the namespace
// of Outcome; it makes a failed comparison show the flag and the message.
inline void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << "{" << (o.ok ? "true" : "false") << ", \"" << o.message << "\"}";
}
} // namespace qv::bot::library_bots

namespace qv::test {

namespace lb = bot::library_bots;

class LibraryBotsWorld : public ::testing::Test
{
protected:
    // Order matters: storage paths come before tables, the channel before its rights and uploads,
    // and the library row before the links and items that carry its id. Checks here are EXPECT,
    // because a fatal ASSERT expands to a return that a constructor cannot contain.
    LibraryBotsWorld()
    {
        // The path and schema-ready states outlive a single fixture, so they are cleared before
        // the settings store is pointed at this world's own root; otherwise paths from an earlier
        // test could carry over.
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(world.root.path()));
        index_path = storage::index::get_db_name();
        EXPECT_TRUE(storage::index::create_tables(index_path).ok());
        EXPECT_TRUE(storage::bot::create_tables().ok());
        EXPECT_TRUE(media.init_media_db().ok());
        mtproto::sim::ChannelSpec channel;
        channel.owner = BotWorld::ref_of("owner");
        channel.title = "Archivio";
        archive = must(world.telegram->admin().add_channel(channel));
        // The chat form of the channel id is the bare id with "-100" in front: 1234 becomes
        // "-1001234". Media rows, rights and uploads use this form, whereas the index's files rows
        // hold the bare id.
        archive_chat = "-100" + std::to_string(archive);
        b1 = add_bot("b1_bot");
        key1 = identities::library_bot_key(b1);
        set_rights("@b1_bot", true, true, true);
        index_sql(
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('serie', 'Serie', "
            "'', '', 'folder', 'active')");
        media_sql("INSERT INTO media_libraries (name, type, root_folder_id, enabled, responsible_bot_key, "
                  "created_at, updated_at) VALUES ('Serie', 'series', 'serie', 1, '" +
                  key1 + "', 'x', 'x')");
        // The highest id is the row just inserted. If the table were empty, media_one would return
        // "<null>" and stoll would throw, so a failed seed does not go on with a zero id.
        library = std::stoll(media_one("SELECT MAX(id) FROM media_libraries"));
        register_bot(key1, "@b1_bot");
        link(key1);
        single_msg = stored("Dark S01E01.mkv", "");
        single = item("Dark S01E01", std::to_string(single_msg), "Dark S01E01.mkv");
        for (int i = 1; i <= 3; ++i)
            parts_msgs.push_back(stored("Dark S01E02.part" + std::to_string(i) + ".mkv", "p"));
        // A split episode has no single message of its own: the item carries the "qvmulti" marker
        // as its channel, and the real messages are found through its part rows, numbered from 1
        // while parts_msgs is indexed from 0.
        multi = item("Dark S01E02", "qvmulti:x", "Dark S01E02.mkv", "qvmulti");
        for (int i = 1; i <= 3; ++i)
            part(multi,
                 i,
                 parts_msgs[static_cast<std::size_t>(i - 1)],
                 "Dark S01E02.part" + std::to_string(i) + ".mkv");
        // Only b1 gets a token record here; a test that adds another bot has to push its record
        // too if the runtime is to receive that token.
        records.push_back(record_of(b1));
        world.pump = std::make_unique<ClockPump>(world.telegram->clock);
    }

    ~LibraryBotsWorld() override
    {
        // The runtime is null when a test did not start it. It is stopped before the pool.
        if (runtime)
            (void)runtime->stop_library_bots();
        world.pool.stop();
        // Destroyed by hand because m_mutex is declared after runtime and would otherwise be
        // destroyed first, while the runtime's callbacks still lock it.
        runtime.reset();
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
    }

    // Creates the bot on Telegram and returns its token, nothing more: channel rights,
    // registration, the library link and the token record are separate steps.
    std::string add_bot(const std::string& username)
    {
        mtproto::sim::BotSpec spec;
        spec.owner = BotWorld::ref_of("owner");
        spec.username = username;
        return must(world.telegram->admin().add_bot(spec)).token;
    }

    void set_rights(const std::string& bot, bool post, bool edit, bool del)
    {
        mtproto::AdminRights rights;
        rights.post_messages = post;
        rights.edit_messages = edit;
        rights.delete_messages = del;
        must(world.telegram->admin().set_admin(archive_chat, bot, rights));
    }

    // Derives a full record from the token alone. The id is the text before the colon, so
    // "123:abc" gives "123"; a token without a colon is taken whole.
    static identities::BotTokenRecord record_of(const std::string& token)
    {
        identities::BotTokenRecord r;
        r.token = token;
        r.bot_key = identities::library_bot_key(token);
        r.token_id = token.substr(0, token.find(':'));
        r.token_sig = identities::token_sig(token);
        r.token_hint = identities::mask_token(token);
        return r;
    }

    // OR IGNORE makes a repeated registration harmless, but a row that conflicts with an existing
    // one is dropped, so a new username for a known key is not written.
    void register_bot(const std::string& key, const std::string& username)
    {
        media_sql("INSERT OR IGNORE INTO media_library_bots (bot_key, token_hint, username, created_at, "
                  "updated_at) "
                  "VALUES ('" +
                  key + "', 'hint', '" + username + "', 'x', 'x')");
    }

    // Ties the bot to the seeded library, so the library id must already be set.
    void link(const std::string& key)
    {
        media_sql(
            "INSERT INTO media_library_bot_links (library_id, bot_key, enabled, created_at, updated_at) "
            "VALUES (" +
            std::to_string(library) + ", '" + key + "', 1, 'x', 'x')");
    }

    // A failed open ends this helper alone; the caller carries on with the failure recorded.
    void index_sql(const std::string& sql)
    {
        auto db = storage::sqlite::open(index_path);
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    // Opens a connection for this one statement and closes it on return, so the fixture holds no
    // handle on the file between calls. The SQL is joined from plain text, so values passed in by
    // the helpers must not contain a single quote.
    void media_sql(const std::string& sql)
    {
        SQLite::Database db(media.file().string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }

    std::string media_one(const std::string& sql)
    {
        SQLite::Database db(media.file().string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        return q.executeStep() ? (q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString()) : "<none>";
    }

    std::string bot_one(const std::string& sql)
    {
        auto db = storage::bot::connect_bot_db();
        EXPECT_TRUE(db.ok());
        SQLite::Statement q(*db.value(), sql);
        return q.executeStep() ? (q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString()) : "<none>";
    }

    /// A document posted to Archivio by the owner and active in folder "serie"; its message id.
    mtproto::MessageId stored(const std::string& name, const std::string& caption)
    {
        // The counter gives each upload its own file on disk, such as "upload-1", even when two
        // documents share a name.
        const auto path = world.root.path() / ("upload-" + std::to_string(++m_files));
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the file is posted.
        std::ofstream(path) << "bytes of " << name;
        mtproto::sim::PostFileSpec wanted;
        wanted.chat = archive_chat;
        wanted.path = path;
        wanted.as = BotWorld::ref_of("owner");
        wanted.caption = caption;
        wanted.document = true;
        wanted.name = name;
        const auto message = must(world.telegram->admin().post_file(wanted));
        // The index row leaves the caption empty even when the post has one, and its size is a
        // fixed 1, not the length of the upload.
        index_sql("INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, "
                  "type, ext, "
                  "status) VALUES ('" +
                  std::to_string(message.id) + "', '" + std::to_string(archive) + "', 1, '" + name +
                  "', '2024-01-01', '', 'serie', 'file', 'mkv', 'active')");
        return message.id;
    }

    // An empty channel means Archivio; another value is stored as given, which is how the
    // multi-part marker gets in. Returns the id of the new row.
    std::int64_t item(const std::string& title,
                      const std::string& message,
                      const std::string& file_name,
                      const std::string& channel = "")
    {
        media_sql(
            "INSERT INTO media_items (library_id, type, title, file_channel_id, file_message_id, file_name, "
            "folder_id, created_at, updated_at) VALUES (" +
            std::to_string(library) + ", 'episode', '" + title + "', '" +
            (channel.empty() ? archive_chat : channel) + "', '" + message + "', '" + file_name +
            "', 'serie', 'x', 'x')");
        return std::stoll(media_one("SELECT MAX(id) FROM media_items"));
    }

    void part(std::int64_t item_id, int index, mtproto::MessageId message, const std::string& name)
    {
        media_sql("INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, file_name, "
                  "created_at, "
                  "updated_at) VALUES (" +
                  std::to_string(item_id) + ", " + std::to_string(index) + ", '" + archive_chat + "', '" +
                  std::to_string(message) + "', '" + name + "', 'x', 'x')");
    }

    /// `as` is approved for the bot `key` (and has started the bot, so it may write to them).
    void approve(const std::string& as, const std::string& key, const std::string& bot = "@b1_bot")
    {
        const auto id = world.id_of(as);
        must(storage::bot::request_bot_user_access(id, key, {}));
        must(storage::bot::set_bot_user_access(id, key, 1, 0));
        start_chat(as, bot);
    }

    /// The user opens the bot's chat before the runtime hears anything.
    void start_chat(const std::string& as, const std::string& bot = "@b1_bot")
    {
        must(world.telegram->admin().post_text(bot, "/start", BotWorld::ref_of(as)));
        if (bot == "@b1_bot" && std::find(m_started.begin(), m_started.end(), as) == m_started.end())
            m_started.push_back(as);
    }

    // Returned by value so that a test can alter a field before passing it to start_runtime. It
    // holds pointers into the world and lambdas that capture the fixture, so the runtime built
    // from it must not outlive either.
    lb::LibraryBotRuntimeDeps deps()
    {
        lb::LibraryBotRuntimeDeps d;
        d.telegram = world.telegram->factory();
        d.clock = &world.telegram->clock;
        d.db = &world.runner;
        d.data_root = world.root.path();
        d.media = media;
        d.index_db = index_path;
        d.policy_path = world.root.path() / "policy.json";
        d.credentials = [] {
            return lb::ApiPair{kSimApiId, kSimApiHash};
        };
        // Copies the records at the moment of the call, so records changed before the start are
        // seen.
        d.token_records = [this] {
            std::lock_guard lock(m_mutex);
            return Result<std::vector<identities::BotTokenRecord>>(records);
        };
        // A constant zero takes the randomness out, so that runs repeat.
        d.jitter = [] {
            return 0.0;
        };
        // Events are kept as compact JSON text; ordered_json preserves the order of keys, so the
        // strings can be compared directly.
        d.on_event = [this](const nlohmann::ordered_json& e) {
            std::lock_guard lock(m_mutex);
            events.push_back(e.dump());
        };
        return d;
    }

    /// The runtime started; each user who opened b1's chat writes to it once more, so that the bot's new
    /// session knows them (a bot reaches a user only once it has seen them).
    void start_runtime() { start_runtime(deps()); }

    void start_runtime(lb::LibraryBotRuntimeDeps with)
    {
        runtime = std::make_unique<lb::LibraryBotRuntime>(std::move(with));
        ASSERT_TRUE(runtime->start_library_bots());
        for (const auto& as : m_started) {
            // Counts first and then waits for one more: with 2 earlier messages it waits for a
            // third, so old replies cannot pass for the answer to this "/start".
            const auto before = bot_messages(as).size();
            send(as, "/start");
            ASSERT_GT(wait_bot(as, before + 1).size(), before) << as;
        }
    }

    void send(const std::string& as, const std::string& text, const std::string& bot = "@b1_bot")
    {
        must(world.telegram->admin().post_text(bot, text, BotWorld::ref_of(as)));
    }

    /// The bot's messages in the chat with `as`, oldest first, after the first `skip` of them.
    std::vector<mtproto::Message> bot_messages(const std::string& as, const std::string& bot = "@b1_bot")
    {
        mtproto::sim::MessagesQuery query;
        // The limit covers both sides of the chat, so in a longer conversation the count of bot
        // messages stops being a reliable total.
        query.limit = 200;
        auto page = must(world.telegram->admin().messages(bot, BotWorld::ref_of(as), query));
        std::vector<mtproto::Message> out;
        // The page is walked backwards to put the oldest first, and whatever the user did not send
        // is taken as the bot's.
        for (auto it = page.messages.rbegin(); it != page.messages.rend(); ++it)
            if (it->sender != world.id_of(as))
                out.push_back(*it);
        return out;
    }

    /// Waits (real time, bounded) until the bot's messages to `as` number at least `count`.
    std::vector<mtproto::Message> wait_bot(const std::string& as,
                                           std::size_t count,
                                           const std::string& bot = "@b1_bot",
                                           std::chrono::milliseconds bound = std::chrono::seconds(30))
    {
        // The deadline uses the steady clock, not the simulated one. On timeout the messages seen
        // so far are returned without a failure, so callers must check the size themselves.
        const auto until = std::chrono::steady_clock::now() + bound;
        auto seen = bot_messages(as, bot);
        while (seen.size() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = bot_messages(as, bot);
        }
        return seen;
    }

    std::vector<std::string> texts(const std::vector<mtproto::Message>& messages)
    {
        std::vector<std::string> out;
        for (const auto& m : messages)
            out.push_back(m.text.text);
        return out;
    }

    // Returns a copy, so the test can inspect it while the runtime goes on adding events.
    std::vector<std::string> seen_events()
    {
        std::lock_guard lock(m_mutex);
        return events;
    }

    // Declared first and so destroyed last, since the other members and the runtime's dependencies
    // lean on it.
    BotWorld world;
    std::filesystem::path index_path;
    storage::media::MediaDb media;
    std::int64_t archive = 0;
    std::string archive_chat;
    std::string b1, key1;
    std::int64_t library = 0;
    mtproto::MessageId single_msg = 0;
    std::vector<mtproto::MessageId> parts_msgs;
    std::int64_t single = 0, multi = 0;
    std::vector<identities::BotTokenRecord> records;
    std::vector<std::string> events;
    std::unique_ptr<lb::LibraryBotRuntime> runtime;

private:
    // Guards records and events inside the runtime's callbacks and in seen_events.
    std::mutex m_mutex;
    int m_files = 0;
    std::vector<std::string> m_started;
};

} // namespace qv::test
