#pragma once

// The bot over the simulated Telegram with its people in bot_manager.db: the owner and dario are admins,
// carla a normal user, anna a newcomer; helpers to read the database and the chats.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot/conversation/dispatch_context.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "support/bot/bot_world.h"

namespace qv::test::access {

using namespace std::chrono_literals;
namespace sb = qv::storage::bot;

inline std::string data_of(const mtproto::InlineButton& b)
{
    return std::string(b.data.begin(), b.data.end());
}

inline const mtproto::InlineKeyboard& inline_of(const mtproto::Message& m)
{
    static const mtproto::InlineKeyboard none;
    const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&m.buttons);
    return keyboard != nullptr ? *keyboard : none;
}

/// A text of the login section as the user reads it (the bold markers rendered).
inline std::string shown(const std::string& key)
{
    std::string text = qv::bot::bot_text("login." + key);
    for (std::size_t at = text.find("**"); at != std::string::npos; at = text.find("**"))
        text.erase(at, 2);
    return text;
}

class AccessWorld : public ::testing::Test
{
protected:
    AccessWorld()
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        world.write_config({{"allow_registration", true}, {"user_max_hits", 100}});
        EXPECT_TRUE(sb::create_tables().ok());
        put_user(world.owner, "Owner", "", 1, 0, 4);
        put_user(world.dario, "Dario", "dario", 1, 0, 4);
        put_user(world.carla, "carla", "carla", 1, 0, 1);
    }

    ~AccessWorld() override
    {
        world.stop();
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    static void sql(const std::string& statement)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(statement);
    }

    static std::string one(const std::string& query_text)
    {
        auto db = sb::connect_bot_db();
        EXPECT_TRUE(db.ok());
        SQLite::Statement query(*db.value(), query_text);
        if (!query.executeStep() || query.getColumn(0).isNull())
            return "<null>";
        return query.getColumn(0).getString();
    }

    static void put_user(std::int64_t id,
                         const std::string& first,
                         const std::string& username,
                         int status,
                         int banned,
                         int role)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        SQLite::Statement insert(
            *db.value(),
            "INSERT OR REPLACE INTO users (telegram_id, first_name, username, status, banned, "
            "role, request_date) VALUES (?, ?, ?, ?, ?, ?, '2026-01-01T00:00:00')");
        insert.bind(1, id);
        insert.bind(2, first);
        insert.bind(3, username);
        insert.bind(4, status);
        insert.bind(5, banned);
        insert.bind(6, role);
        insert.exec();
    }

    /// Starts the bot; the admins open their chats with it first (a bot writes only to users who did).
    void start()
    {
        world.start();
        for (const char* who : {"owner", "dario", "carla"}) {
            world.send(who, "/start");
            ASSERT_GE(world.wait_bot_messages(who, 2).size(), 2U) << who;
        }
    }

    /// The bot's newest message to `as` whose text holds `part`, once there is one.
    std::optional<mtproto::Message> bot_message(const std::string& as, const std::string& part)
    {
        const auto found = world.wait_bot_until(as, [&](const std::vector<mtproto::Message>& all) {
            return std::any_of(all.begin(), all.end(), [&](const auto& m) {
                return m.text.text.find(part) != std::string::npos;
            });
        });
        for (auto it = found.rbegin(); it != found.rend(); ++it)
            if (it->text.text.find(part) != std::string::npos)
                return *it;
        return std::nullopt;
    }

    std::size_t count_with(const std::string& as, const std::string& part)
    {
        std::size_t n = 0;
        for (const auto& m : world.wait_bot_messages(as, 0, 0ms))
            n += m.text.text.find(part) != std::string::npos;
        return n;
    }

    /// anna's /login and her request text; the owner's notice.
    mtproto::Message request_as_anna(const std::string& text = "Sono Anna, amica di Carla")
    {
        world.send("anna", "/login");
        EXPECT_TRUE(bot_message("anna", shown("prompt").substr(0, 20)).has_value());
        world.send("anna", text);
        EXPECT_TRUE(bot_message("anna", shown("sent").substr(0, 20)).has_value());
        auto notice = bot_message("owner", "Nuova richiesta di registrazione");
        EXPECT_TRUE(notice.has_value());
        return notice.value_or(mtproto::Message{});
    }

    /// A press and its answer.
    mtproto::sim::CallbackAnswer press(const std::string& as, mtproto::MessageId id, const std::string& data)
    {
        const auto query = world.press_data(as, id, data);
        const auto answer = world.answer(query);
        EXPECT_TRUE(answer.has_value()) << as << " " << data;
        return answer.value_or(mtproto::sim::CallbackAnswer{});
    }

    BotWorld world;
};

} // namespace qv::test::access
