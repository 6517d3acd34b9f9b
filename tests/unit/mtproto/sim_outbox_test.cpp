// News between processes that share a simulator store: each change writes an outbox row in its own
// transaction, and a server with watchers polls for the rows other connections commit.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "support/fake_clock.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;

constexpr const char* kOwner = "+390000000001";
constexpr const char* kMember = "+390000000002";

/// What a server's watchers heard, one line each: "<bot> channel <pts>", "<bot> box <pts>",
/// "<bot> press <data>".
class Heard
{
public:
    void add(std::string line)
    {
        const std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }

    /// The lines once `count` came (at most 10 s), after a little longer so a copy would show too.
    std::vector<std::string> after(std::size_t count)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (size() < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(600)); // three polls
        const std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::size_t size()
    {
        const std::lock_guard lock(m_mutex);
        return m_lines.size();
    }

    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

TEST(SimOutbox, WhatAnotherConnectionCommitsReachesTheWatchersOnceAndInOrder)
{
    const fs::path dir = fs::temp_directory_path() / ("qv-sim-outbox-" + std::to_string(getpid()));
    fs::remove_all(dir);
    qv::FakeClock clock;
    sim::ServerOptions options;
    options.clock = &clock;
    options.flood.enabled = false;
    // Two servers on two connections of one store play two processes.
    auto here = std::make_shared<sim::Server>(sim::Store::open(dir, true).value(), options);
    auto other = std::make_shared<sim::Server>(sim::Store::open(dir, false).value(), options);
    auto& admin = other->admin();
    for (const char* phone : {kOwner, kMember}) {
        sim::UserSpec user;
        user.phone = phone;
        user.first_name = "Someone";
        ASSERT_TRUE(admin.add_user(user).ok());
    }
    sim::ChannelSpec film;
    film.owner = kOwner;
    film.title = "Film";
    const auto channel = admin.add_channel(film).value();
    const std::string chat = std::to_string(mtproto::marked_channel(channel));
    std::map<std::string, std::int64_t> bots;
    for (const char* name : {"member_bot", "outside_bot"}) {
        sim::BotSpec bot;
        bot.owner = kOwner;
        bot.username = name;
        bots[name] = admin.add_bot(bot).value().id;
    }
    ASSERT_TRUE(admin.set_admin(chat, "@member_bot", mtproto::AdminRights::all(), "").ok());
    // The bot's keyboard, so that someone can press it.
    mtproto::InlineButton button;
    button.text = "Go";
    button.data = {'g', 'o'};
    const auto menu = other->send_message(sim::Caller::as(bots["member_bot"]),
                                          mtproto::InputPeer{mtproto::PeerKind::channel, channel, 0},
                                          {"menu", {}},
                                          mtproto::InlineKeyboard{{{button}}});

    Heard heard;
    std::vector<std::shared_ptr<void>> watches;
    for (const auto& [name, id] : bots) {
        watches.push_back(here->watch_updates(id, [&heard, name = name](const sim::UpdateNews& news) {
            heard.add(name + (news.channel ? " channel " : " box ") + std::to_string(news.pts));
        }));
        watches.push_back(
            here->watch_callback_queries(id, [&heard, name = name](const mtproto::CallbackQuery& query) {
                heard.add(name + " press " + std::string(query.data.begin(), query.data.end()));
            }));
    }

    // Committed here: heard at once, and not a second time when the poll reads the row.
    ASSERT_TRUE(here->admin().post_text(chat, "from here", kOwner).ok());
    ASSERT_TRUE(admin.post_text(chat, "from there", kOwner).ok());
    ASSERT_TRUE(admin.post_text("@outside_bot", "hello", kMember).ok());
    sim::PressSpec press;
    press.chat = chat;
    press.id = menu.id;
    press.as = kOwner;
    press.row = press.column = 1;
    ASSERT_TRUE(admin.press_button(press).ok());
    ASSERT_TRUE(admin.post_text(chat, "last", kOwner).ok());
    const auto first = std::to_string(menu.id + 1);
    EXPECT_EQ(heard.after(5),
              (std::vector<std::string>{"member_bot channel " + first,
                                        "member_bot channel " + std::to_string(menu.id + 2),
                                        "outside_bot box 1",
                                        "member_bot press go",
                                        "member_bot channel " + std::to_string(menu.id + 3)}));

    // Old rows go as new ones come; the poll goes on past them.
    clock.advance(std::chrono::minutes(11));
    ASSERT_TRUE(admin.post_text("@outside_bot", "later", kMember).ok());
    EXPECT_EQ(heard.after(6).back(), "outside_bot box 2");
    EXPECT_EQ(here->store().db().execAndGet("SELECT count(*) FROM outbox").getInt(), 1);

    watches.clear();
    here.reset();
    other.reset();
    fs::remove_all(dir);
}

} // namespace
