/*
 * Gives each test a simulated account with one channel, a connected client and two SQLite
 * databases, plus helpers to fill and read them. SetUp works in order of need: the simulator
 * yields the channel and the session, the running loop carries the client, then come the tables
 * and one library. The id of a posted message is what ties the index and catalogue rows to it. The
 * index helpers read the current keys at each call, so turning encryption on changes what later
 * calls write and how they match.
 */
#pragma once

// What the write-back tests share: a simulated account owning one channel, its client on a loop of its
// own (as the window's login thread keeps it), an index and a media database in a temporary data root,
// and catalogue rows written as the scans write them.

#include <chrono>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/loop.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::media::writeback::test {

namespace sm = storage::media;
using namespace std::chrono_literals;

inline constexpr const char* kOwner = "+390000000001";

// Usable only once SetUp has finished: before that client is null, and film and library are 0.
class WritebackFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").channel(kOwner, "Film");
        sim = builder.build();
        film = builder.channels().at(0);
        channel = format_channel_id(*channel_id_from_peer(film));
        session = sim->login(kOwner)->session_string();
        // The loop has to run before any client work is submitted to it, here and in the helpers
        // below.
        loop->start();
        client = sim->factory()->user_client(loop->executor(), session, sim->options());
        // A failed ASSERT ends SetUp here; GoogleTest then skips the test body but still calls
        // TearDown.
        ASSERT_TRUE(loop->submit(client->connect(), 20s).ok());
        ASSERT_TRUE(storage::index::create_tables(index_path).ok());
        ASSERT_TRUE(media.init_media_db().ok());
        sm::LibraryFields fields;
        fields.name = "Film";
        fields.type = "movie";
        fields.root_folder_id = "0000000000";
        library = *sm::add_library(media, fields);
    }

    // The disconnect is itself work for the loop, so the loop is stopped last, after this
    // reference to the client is dropped.
    void TearDown() override
    {
        // client is still null when SetUp ended before making it. The outcome of the disconnect
        // does not affect the test.
        if (client)
            (void)loop->submit(client->disconnect(), 20s);
        client.reset();
        loop->stop();
    }

    /// Turns identifier encryption on for the index rows written from now on.
    void encrypt_identifiers()
    {
        const auto key = storage::generate_fernet_key();
        ASSERT_TRUE(key.ok());
        auto made = storage::index::IdentifierKeys::from_key(key.value());
        ASSERT_TRUE(made.ok());
        // Assigned last, so a failure above leaves the previous keys in place. Rows written
        // earlier keep the form they were stored in.
        keys = made.value();
    }

    // Made anew at each call, so a call after encrypt_identifiers gets the new keys.
    [[nodiscard]] storage::index::FileRowStore index() const { return storage::index::FileRowStore(index_path, keys); }

    /// A document posted into the channel by the owner; its message id.
    std::int64_t post(const std::string& caption, const std::string& name = "film.mkv")
    {
        const auto source = root / ("post-" + name);
        {
            // The temporary stream closes at the end of this statement, so the bytes are in the
            // file before post_file gets its path.
            std::ofstream(source, std::ios::binary) << "film bytes of " << name;
        }
        mtproto::sim::PostFileSpec wanted;
        wanted.chat = std::to_string(film);
        wanted.path = source;
        wanted.as = kOwner;
        wanted.caption = caption;
        wanted.document = true;
        auto posted = sim->admin().post_file(wanted);
        EXPECT_TRUE(posted.ok());
        // ASSERT cannot be used in a function that returns a value, so a failed post is recorded
        // by EXPECT and the caller gets 0.
        return posted.ok() ? posted.value().id : 0;
    }

    /// The message as the account reads it now; none when it is gone.
    std::optional<mtproto::Message> message(std::int64_t id)
    {
        auto read = loop->submit(client->get_messages(mtproto::PeerRef(film), {static_cast<mtproto::MessageId>(id)}), 20s);
        EXPECT_TRUE(read.ok());
        // A failed read ends here too, but the EXPECT above has already failed the test, so it
        // cannot pass for a deleted message.
        if (!read.ok() || read->empty())
            return std::nullopt;
        return read->front();
    }

    // The marker keeps a missing message apart from one whose caption is empty.
    std::string caption_of(std::int64_t id)
    {
        const auto found = message(id);
        return found ? found->text.text : std::string("<gone>");
    }

    /// The index row of a message, written as the scans write it (tokens when encryption is on).
    void index_file(std::int64_t message_id, const std::string& caption, const std::string& name = "film.mkv")
    {
        storage::index::FileRow row;
        row.message_id = std::to_string(message_id);
        row.channel_id = channel;
        row.file_name = name;
        row.caption = caption;
        row.parent_id = "0000000000";
        ASSERT_TRUE(index().insert_file(row).ok());
    }

    /// The identifiers of the row as database.db stores them (channel, message).
    std::pair<std::string, std::string> stored_ids(std::int64_t message_id)
    {
        SQLite::Database db(index_path.string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT channel_id, message_id FROM files");
        // Matched after read_identifier, because the column may hold a token that a WHERE on the
        // plain number would miss. The first row with this message id wins, whatever its channel.
        while (q.executeStep()) {
            const auto message = storage::read_identifier(q.getColumn(1).getString(), keys.cipher.get());
            if (message == std::to_string(message_id))
                return {q.getColumn(0).getString(), q.getColumn(1).getString()};
        }
        // Two empty strings mean that no row matched.
        return {};
    }

    // A null caption reads as empty text, while the marker at the end means that no row has this
    // message id.
    std::string index_caption(std::int64_t message_id)
    {
        SQLite::Database db(index_path.string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT message_id, COALESCE(caption, '') FROM files");
        while (q.executeStep())
            if (storage::read_identifier(q.getColumn(0).getString(), keys.cipher.get()) == std::to_string(message_id))
                return q.getColumn(1).getString();
        return "<no row>";
    }

    // Returns the new row's id, which part and tmdb take. Both identifiers are stored exactly as
    // given, with no encryption. The extra texts are pasted into the two lists, so each must begin
    // with a comma: ", x" and ", 1" give "updated_at, x" and "'now', 1".
    std::int64_t item(const std::string& type,
                      const std::string& channel_id,
                      const std::string& message_id,
                      const std::string& title,
                      const std::string& extra_columns = {},
                      const std::string& extra_values = {})
    {
        SQLite::Database db(media.file().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement q(db,
                            "INSERT INTO media_items (library_id, type, title, file_channel_id, file_message_id, "
                            "file_name, path, created_at, updated_at" + extra_columns +
                                ") VALUES (?, ?, ?, ?, ?, ?, ?, 'now', 'now'" + extra_values + ")");
        q.bind(1, library);
        q.bind(2, type);
        q.bind(3, title);
        q.bind(4, channel_id);
        q.bind(5, message_id);
        q.bind(6, title + ".mkv");
        q.bind(7, "Cartella Radice / Film / " + title);
        q.exec();
        // SQLite keeps the last row id per connection, so it is read from the one that ran the
        // insert.
        return db.getLastInsertRowid();
    }

    // The message id is stored as decimal text, 42 as '42', and the channel id as given.
    void part(std::int64_t item_id, int index_no, const std::string& channel_id, std::int64_t message_id)
    {
        media_sql("INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, updated_at) "
                  "VALUES (" + std::to_string(item_id) + ", " + std::to_string(index_no) + ", '" + channel_id + "', '" +
                  std::to_string(message_id) + "', 'now', 'now')");
    }

    void tmdb(std::int64_t item_id, const std::string& id)
    {
        media_sql("INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES (" +
                  std::to_string(item_id) + ", 'tmdb', '" + id + "', 'now')");
    }

    void index_sql(const std::string& sql) { sm::test::exec(index_path, sql); }
    void media_sql(const std::string& sql) { sm::test::exec(media.file(), sql); }
    std::string media_one(const std::string& sql) { return sm::test::scalar(media.file(), sql); }

    // Declared before index_path and media, which are built from it: members are initialised in
    // this order and destroyed in reverse, so the data root outlives the database object.
    qv::test::TempDataRoot root;
    std::filesystem::path index_path = root / "database.db";
    sm::MediaDb media{root / sm::kMediaDbFileName};
    // Identifiers stay plain until encrypt_identifiers replaces this.
    storage::index::IdentifierKeys keys = storage::index::IdentifierKeys::off();
    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId film = 0;
    std::string channel; // bare
    std::string session;
    std::shared_ptr<qv::Loop> loop = std::make_shared<qv::Loop>("test-account");
    std::shared_ptr<mtproto::Client> client;
    std::int64_t library = 0;
};

} // namespace qv::media::writeback::test
