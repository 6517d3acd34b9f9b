/*
 * Builds a Google Test fixture that runs a bot against a small seeded drive and reads what it
 * shows. The constructor resets shared storage state, creates the index and bot databases, fills
 * them and hooks a fake delivery into the world. A test then adds users, favourites or history
 * through the row helpers, sends or presses something, and waits for the resulting message or
 * callback answer. The free functions at the top read text and buttons out of such messages. Waits
 * are bounded by kBound, and several helpers add the chat transcript to their failure.
 */
#pragma once

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot/library/descriptors.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/content_refs.h"
#include "storage/bot/personal_library.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"
#include "support/bot/bot_world.h"
#include "support/bot/fake_delivery.h"

// The drive a user's personal pages and deliveries are tried on: Film/Matrix (1999) with one film, Serie/
// Dark (2017)/Stagione 1 with three episodes, Big with 40 folders and 5 files, and Privata outside the bot
// tree; anna and carla registered, the delivery a recording fake.
namespace qv::test::library_world {

namespace storage = qv::storage;

// Copies the button's raw callback bytes into a string, the form that press() takes and tests can
// compare.
inline std::string data_of(const mtproto::InlineButton& b)
{
    return std::string(b.data.begin(), b.data.end());
}

// Without an inline keyboard this returns a shared empty one, so callers can loop over the rows
// without a check. Otherwise the reference points into `m`, which must outlive it.
inline const mtproto::InlineKeyboard& inline_of(const mtproto::Message& m)
{
    static const mtproto::InlineKeyboard none;
    const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&m.buttons);
    return keyboard != nullptr ? *keyboard : none;
}

// Flattens the keyboard row by row into (label, data) pairs. Row boundaries are lost, but the
// strings are copies and stay valid after the message is gone.
inline std::vector<std::pair<std::string, std::string>> buttons_of(const mtproto::Message& m)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : inline_of(m).rows)
        for (const auto& b : row)
            out.emplace_back(b.text, data_of(b));
    return out;
}

// Takes the first button whose whole label matches. An empty result means either no such button or
// a button with empty data; has_label() tells the two apart.
inline std::string data_for(const mtproto::Message& m, const std::string& label)
{
    for (const auto& [text, data] : buttons_of(m))
        if (text == label)
            return data;
    return {};
}

inline bool has_label(const mtproto::Message& m, const std::string& label)
{
    // Kept in a variable because begin() and end() must come from the same vector; two calls to
    // buttons_of() would give two.
    const auto all = buttons_of(m);
    return std::any_of(all.begin(), all.end(), [&](const auto& b) { return b.first == label; });
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/// Real time a view may take on a loaded machine.
constexpr auto kBound = std::chrono::seconds(90);

class LibraryWorld : public ::testing::Test
{
protected:
    LibraryWorld()
    {
        // This state lives outside the fixture, so it is cleared here and again in the destructor;
        // otherwise one test could go on using the paths of another.
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(world.root.path()));
        // Read only after the settings store points at this world's root. The index helpers below
        // open this path, so it must be set before the first folder() call.
        m_index_path = storage::index::get_db_name();
        EXPECT_TRUE(storage::index::create_tables(m_index_path).ok());
        EXPECT_TRUE(storage::bot::create_tables().ok());
        folder("film", "", "Film");
        folder("matrix", "film", "Matrix (1999)");
        file("21", "matrix", "Matrix.1999.mkv");
        folder("serie", "", "Serie");
        folder("dark", "serie", "Dark (2017)");
        folder("s1", "dark", "Stagione 1");
        // Message ids are 10 plus the episode number: n = 2 gives id 12 and Dark.S01E02.mkv.
        // watched() relies on this offset.
        for (int n = 1; n <= 3; ++n)
            file(std::to_string(10 + n), "s1", "Dark.S01E0" + std::to_string(n) + ".mkv");
        folder("big", "", "Big");
        for (int n = 1; n <= 40; ++n) {
            // Zero padding gives big01 to big40, so sorting by name matches numeric order;
            // unpadded, "Cartella 10" would sort before "Cartella 2".
            const auto number = (n < 10 ? "0" : "") + std::to_string(n);
            folder("big" + number, "big", "Cartella " + number);
        }
        for (int n = 1; n <= 5; ++n)
            file(std::to_string(100 + n), "big", "file" + std::to_string(n) + ".mkv");
        folder("private", "", "Privata");
        file("31", "private", "secret.mkv");
        // Index rows alone do not put a folder in the bot's tree; these calls do. "private" must
        // not get one, or the drive loses its only branch outside the tree.
        EXPECT_TRUE(storage::bot::add_folder("film", "Film", "", "movie").ok());
        EXPECT_TRUE(storage::bot::add_folder("serie", "Serie", "", "series").ok());
        EXPECT_TRUE(storage::bot::add_folder("big", "Big").ok());
        world.write_config({{"mode", "public"}, {"anti_spam", {{"user_max_hits", 500}}}});
        world.conversation_delivery = &delivery;
    }

    ~LibraryWorld() override
    {
        // Stop the world first: it holds a pointer to `delivery`, which is destroyed before
        // `world`, and the resets below should not happen under a running bot.
        world.stop();
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
    }

    // Runs raw SQL on the index for states the helpers don't cover. The ASSERT leaves only this
    // function, so the calling test goes on after a failed open.
    void index_sql(const std::string& sql)
    {
        auto db = storage::sqlite::open(m_index_path);
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    void bot_sql(const std::string& sql)
    {
        auto db = storage::sqlite::open(storage::bot::get_db_path());
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    void folder(const std::string& id, const std::string& parent, const std::string& name)
    {
        auto db = storage::sqlite::open(m_index_path);
        ASSERT_TRUE(db.ok());
        SQLite::Statement insert(
            *db.value(),
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, ?, "
            "'', ?, 'folder', 'active')");
        // Binding follows the column order, not the parameter order: name is second and parent
        // third. An empty parent makes a top-level folder.
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.exec();
    }

    // The channel is fixed at -1001, the same one that file_ref() and watched() describe; change
    // it in all three or they no longer refer to these rows.
    void file(const std::string& message_id, const std::string& parent, const std::string& name)
    {
        auto db = storage::sqlite::open(m_index_path);
        ASSERT_TRUE(db.ok());
        SQLite::Statement insert(
            *db.value(),
            "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, "
            "parent_id, type, ext, status) VALUES (?, '-1001', 1, ?, '2024-01-01', '', ?, "
            "'file', '', 'active')");
        insert.bind(1, message_id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.exec();
    }

    // REPLACE swaps out a conflicting row whole, so calling this again for a user changes their
    // status, ban or role, and columns not listed return to their defaults. Only integers are
    // joined into the SQL, so nothing needs quoting.
    void user_row(std::int64_t id, int status, int banned, int role = 1)
    {
        bot_sql("INSERT OR REPLACE INTO users (telegram_id, first_name, status, banned, role, request_date) "
                "VALUES (" +
                std::to_string(id) + ", 'Utente', " + std::to_string(status) + ", " + std::to_string(banned) +
                ", " + std::to_string(role) + ", '2024-05-06 10:00:00')");
    }

    /// anna and carla approved (anna Premium when asked).
    void register_users(int anna_role = 1)
    {
        user_row(world.anna, 1, 0, anna_role);
        user_row(world.carla, 1, 0);
    }

    static std::string remember(const bot::Descriptor& descriptor)
    {
        // Stores the descriptor and hands back its ref_token. A failure is recorded without
        // stopping the test, and the caller gets an empty string.
        auto remembered = storage::bot::remember_content_ref(descriptor);
        EXPECT_TRUE(remembered.ok());
        return remembered.ok() ? storage::bot::descriptor_text(remembered.value(), "ref_token")
                               : std::string();
    }

    static std::string folder_ref(const std::string& id) { return remember(bot::describe_folder(id)); }

    static std::string file_ref(const std::string& message)
    {
        return remember(bot::describe_file(message, "-1001"));
    }

    /// The favourite's row id.
    static std::int64_t favourite(std::int64_t user, const std::string& ref)
    {
        auto set = storage::bot::set_favorite(user, ref, true);
        // Two checks: the storage call itself must succeed, and the JSON it returns must also say
        // ok.
        EXPECT_TRUE(set.ok() && set.value().value("ok", false)) << ref;
        auto listed = storage::bot::list_favorites(user, "series", 0, 20);
        // The category is not known here, so each one is searched for the token. Only the listing
        // asked for with 0 and 20 is looked at; a row outside it ends in the failure below.
        for (const auto& category : {"series", "movies", "other"}) {
            listed = storage::bot::list_favorites(user, category, 0, 20);
            if (listed.ok())
                for (const auto& item : listed.value()["items"])
                    if (item.value("ref_token", std::string()) == ref)
                        return item.value("id", std::int64_t{0});
        }
        ADD_FAILURE() << "no favourite row for " << ref;
        return 0;
    }

    /// A played episode or film in the user's history; its row id.
    static std::int64_t watched(std::int64_t user, const std::string& message)
    {
        // Picks the history entry's kind from the file's folder: anything in s1 becomes an episode
        // of Dark, everything else a movie. Episodes added to another folder would need their own
        // branch.
        auto descriptor = bot::describe_file(message, "-1001");
        // The media library would say what the file is; the index alone calls it a file.
        if (descriptor.value("folder_id", std::string()) == "s1") {
            descriptor["content_type"] = "episode";
            descriptor["series_folder_id"] = "dark";
            descriptor["series_name"] = "Dark";
            descriptor["season_number"] = 1;
            // Undoes the constructor's numbering: message "12" gives episode 2. The id must be
            // numeric, since std::stoi throws otherwise.
            descriptor["episode_number"] = std::stoi(message) - 10;
        } else {
            descriptor["content_type"] = "movie";
        }
        auto row = storage::bot::record_watch_descriptor(user, descriptor);
        EXPECT_TRUE(row.ok() && !row.value().empty()) << message << " " << descriptor.dump();
        return row.ok() ? row.value().value("id", std::int64_t{0}) : 0;
    }

    /// The bot's last message once it shows `part` (bounded by real time).
    mtproto::Message last_showing(const std::string& as, const std::string& part)
    {
        // A message already showing `part` satisfies this wait at once. When an action repeats a
        // text seen before, count first, as menu() does, or the old message may be returned.
        const auto bot = world.wait_bot_until(
            as,
            [&](const auto& messages) {
                return std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
                    return contains(m.text.text, part);
                });
            },
            kBound);
        // Searched from the end, so the newest match wins when several messages show the text.
        for (auto it = bot.rbegin(); it != bot.rend(); ++it)
            if (contains(it->text.text, part))
                return *it;
        ADD_FAILURE() << "no message with " << part << "\n" << world.transcript(as);
        return {};
    }

    /// The message `id` once `done` holds for it.
    mtproto::Message message_when(const std::string& as,
                                  mtproto::MessageId id,
                                  const std::function<bool(const mtproto::Message&)>& done)
    {
        // Filled by the predicate at the moment `done` holds, so the caller gets the very state
        // that was accepted. An edited message keeps its id, which makes this the way to wait for
        // a redraw. `done` may run many times and should have no side effects.
        mtproto::Message found;
        world.wait_bot_until(
            as,
            [&](const auto& messages) {
                for (const auto& m : messages)
                    if (m.id == id && done(m)) {
                        found = m;
                        return true;
                    }
                return false;
            },
            kBound);
        // On timeout `found` is still default-constructed, so the id differs and the failure shows
        // the transcript.
        EXPECT_EQ(found.id, id) << "message " << id << " never got there\n" << world.transcript(as);
        return found;
    }

    /// How many bot messages show `part` now.
    std::size_t count_showing(const std::string& as, const std::string& part)
    {
        std::size_t n = 0;
        // The chat holds both sides, so the user's own messages are skipped by sender.
        for (const auto& m : world.messages(as))
            n += m.sender != world.id_of(as) && contains(m.text.text, part) ? 1 : 0;
        return n;
    }

    /// Presses data on message `id` and waits for the answer.
    std::optional<mtproto::sim::CallbackAnswer>
    press(const std::string& as, mtproto::MessageId id, const std::string& data)
    {
        // Waiting on this press's own query keeps an earlier answer from being taken for it. The
        // answer and any edit of the message are separate events; use message_when() for the edit.
        const auto query = world.press_data(as, id, data);
        return world.answer(query, kBound);
    }

    /// A message of the bot to press on: the start menu's.
    mtproto::Message menu(const std::string& as)
    {
        const std::string text = "Scegli una sezione o usa il menu rapido";
        // Must be counted before sending. With one menu already in the chat, `before` is 1 and the
        // wait ends at the second; counted afterwards, a quick reply could be included and the
        // wait would run out.
        const auto before = count_showing(as, text);
        world.send(as, "/start");
        world.wait_bot_until(
            as,
            [&](const auto& messages) {
                return static_cast<std::size_t>(
                           std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
                               return contains(m.text.text, text);
                           })) > before;
            },
            kBound);
        return last_showing(as, text);
    }

    // Declared first, so it exists before `delivery` and is destroyed after it.
    BotWorld world;
    FakeDelivery delivery;
    std::filesystem::path m_index_path;
};

} // namespace qv::test::library_world
