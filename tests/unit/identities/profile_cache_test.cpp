#include <gtest/gtest.h>

#include "base/worker_pool.h"
#include "identities/profile_cache.h"
#include "mtproto/peer_id.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::test {
namespace {

using namespace qv::identities;

constexpr const char* kMe = "+390000000001";
constexpr const char* kOther = "+390000000002";

std::string chat_ref(std::int64_t bare)
{
    return "-100" + std::to_string(bare);
}

std::string saved_line(std::int64_t id)
{
    return "Messaggi salvati | ID: " + std::to_string(id);
}

class ProfileCache : public ::testing::Test
{
protected:
    ProfileCache()
    {
        SimTelegramBuilder builder;
        builder.user(kMe, "Me").user(kOther, "Other");
        sim = builder.build();
        db = ChannelCacheDb::open(root / "cache_channels.db", root / "fallback.db");
        me = sim->login(kMe);
        my_id = sim->admin().account_id(kMe).value();
    }

    std::int64_t channel(const std::string& owner, const std::string& title, bool megagroup = false)
    {
        return sim->admin().add_channel({owner, title, {}, megagroup}).value();
    }

    TempDataRoot root;
    WorkerPool pool{1};
    std::unique_ptr<SimTelegram> sim;
    std::unique_ptr<ChannelCacheDb> db;
    std::shared_ptr<mtproto::Client> me;
    std::int64_t my_id = 0;
};

TEST_F(ProfileCache, ChannelsInfoStartsWithSavedMessagesAndListsOnlyAdminChannels)
{
    EXPECT_EQ(sim->run(get_channels_info(pool, *me, db.get())), saved_line(my_id));

    const auto own = channel(kMe, "zeta mia");
    const auto admin_group = channel(kOther, "Alfa gruppo", true);
    const auto member_only = channel(kOther, "Solo membro");
    const auto admin_channel = channel(kOther, "beta | ID: 99");
    const auto admin_rights = mtproto::sim::parse_admin_rights("post,edit").value();
    for (const auto id : {admin_group, admin_channel, member_only}) {
        ASSERT_TRUE(sim->admin().member_add(chat_ref(id), kMe).ok());
    }
    ASSERT_TRUE(sim->admin().set_admin(chat_ref(admin_group), kMe, admin_rights).ok());
    ASSERT_TRUE(sim->admin().set_admin(chat_ref(admin_channel), kMe, admin_rights).ok());

    auto admin = sim->run(fetch_admin_channels(*me));
    const std::vector<ChannelEntry> expected = {
        {"Alfa gruppo", admin_group}, {"beta | ID: 99", admin_channel}, {"zeta mia", own}};
    EXPECT_EQ(admin, expected);

    admin.push_back({"Messaggi salvati", 42});
    sim->run(update_cached_channels(pool, *me, db.get(), admin));
    const auto text = sim->run(get_channels_info(pool, *me, db.get()));
    EXPECT_EQ(text,
              saved_line(my_id) + "\nAlfa gruppo | ID: " + std::to_string(admin_group) +
                  "\nbeta | ID: 99 | ID: " + std::to_string(admin_channel) +
                  "\nzeta mia | ID: " + std::to_string(own));

    // A title holding the separator still gives its own id back.
    std::vector<ChannelEntry> parsed;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        parsed.push_back(parse_channel_line(std::string_view(text).substr(start, end - start)).value());
        start = end + 1;
    }
    ASSERT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed[2], (ChannelEntry{"beta | ID: 99", admin_channel}));
    EXPECT_EQ(parse_channel_line("no separator"), std::nullopt);
    EXPECT_EQ(parse_channel_line("x | ID: 12a"), std::nullopt);
}

TEST_F(ProfileCache, TwoAccountsKeepSeparateSelections)
{
    auto other = sim->login(kOther);
    sim->run(update_cached_channels(pool, *me, db.get(), {{"b", 2}, {"A", 1}}));
    sim->run(update_cached_channels(pool, *other, db.get(), {{"c", 3}}));
    sim->run(update_cached_channels(pool, *me, db.get(), {{"d", 4}, {"a", 1}}));
    EXPECT_EQ(sim->run(get_cached_channels(pool, *me, db.get())),
              (std::vector<ChannelEntry>{{"a", 1}, {"d", 4}}));
    EXPECT_EQ(sim->run(get_cached_channels(pool, *other, db.get())), (std::vector<ChannelEntry>{{"c", 3}}));
}

TEST_F(ProfileCache, WithoutADatabaseReadsAreEmptyAndUpdatesDoNothing)
{
    std::filesystem::create_directories(root / "blocked.db"); // a folder where the file should be
    EXPECT_EQ(ChannelCacheDb::open(root / "blocked.db", root / "blocked.db"), nullptr);
    const auto fallback = ChannelCacheDb::open(root / "blocked.db", root / "fallback.db");
    ASSERT_NE(fallback, nullptr);
    EXPECT_TRUE(fallback->rows(UserId{1}).empty()); // the fallback has no tables

    EXPECT_EQ(sim->run(get_channels_info(pool, *me, nullptr)), "");
    EXPECT_TRUE(sim->run(get_cached_channels(pool, *me, nullptr)).empty());
    EXPECT_NO_THROW(sim->run(update_cached_channels(pool, *me, nullptr, {{"a", 1}})));
}

TEST_F(ProfileCache, EnsureClientConnected)
{
    sim->run(me->disconnect());
    sim->run(ensure_client_connected(me.get()));
    EXPECT_TRUE(me->is_connected());

    const auto expect_error = [&](mtproto::Client* client, const std::string& text) {
        try {
            sim->run(ensure_client_connected(client));
            ADD_FAILURE() << "no error";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    expect_error(nullptr, "Client Telegram non disponibile");
    const auto sessions = sim->admin().sessions(kMe).value();
    for (const auto& s : sessions) {
        ASSERT_TRUE(sim->admin().revoke_session(s.key_id).ok());
    }
    expect_error(me.get(), "Sessione Telegram non autorizzata. Effettua di nuovo il login.");
    EXPECT_EQ(sim->run(get_user_info(pool, *me)), std::nullopt);
}

TEST_F(ProfileCache, UserInfoReadsTheProfile)
{
    mtproto::sim::UserChanges premium;
    premium.premium = true;
    ASSERT_TRUE(sim->admin().set_user(kMe, premium).ok());
    auto fresh = sim->login(kMe); // the first client keeps its cached record
    const auto info = sim->run(get_user_info(pool, *fresh));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->first_name, "Me");
    EXPECT_EQ(info->phone.empty() ? "" : info->phone.substr(info->phone.size() - 4), "0001");
    EXPECT_TRUE(info->is_premium);
    EXPECT_EQ(info->profile_image, std::nullopt);
}

TEST(ProfileCacheText, SavedMessagesAliasesAndScanPeers)
{
    for (const char* alias :
         {"me", " SELF ", "Messaggi Salvati", "saved messages", "SavedMessages", "messaggisalvati"}) {
        EXPECT_TRUE(is_saved_messages_peer(alias)) << alias;
        EXPECT_EQ(normalize_scan_peer(alias), ScanPeer(std::string("me"))) << alias;
    }
    const std::pair<const char*, ScanPeer> cases[] = {
        {"-1002000000001", ScanPeer(std::int64_t{-1002000000001})},
        {"-100", ScanPeer(std::int64_t{-100})},
        {"-10012a", ScanPeer(std::string("-10012a"))},
        {"@my_channel", ScanPeer(std::string("@my_channel"))},
        {"my_channel", ScanPeer(std::string("my_channel"))},
        {"-200123", ScanPeer(std::string("-200123"))},
        {"-100999999999999999999999", ScanPeer(std::string("-100999999999999999999999"))},
    };
    for (const auto& [text, peer] : cases) {
        EXPECT_EQ(normalize_scan_peer(text), peer) << text;
    }
    EXPECT_FALSE(is_saved_messages_peer("mee"));
}

} // namespace
} // namespace qv::test
