/*
 * Checks how an account's profile is gathered: the counting of its dialogs by kind and role, the
 * whole collection over a simulated account, and the time bound around a collection. The first
 * test passes hand-made dialogs straight to the counter. The other two build a simulation and let
 * sim->run drive the task to its payload, in which failures arrive as error text.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/async_primitives.h"
#include "base/worker_pool.h"
#include "identities/account_profile.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::test {
namespace {

using namespace qv::identities;

constexpr const char* kMe = "+390000000001";
constexpr const char* kOther = "+390000000002";

mtproto::Dialog dialog(mtproto::Entity entity)
{
    mtproto::Dialog d;
    d.entity = std::move(entity);
    return d;
}

TEST(ProfileCard, DialogsCountByKindAndRole)
{
    mtproto::Channel created_group;
    created_group.megagroup = true;
    // Being the creator is enough to count as admin, even with no admin_rights set.
    created_group.creator = true;
    mtproto::Channel member_group;
    member_group.megagroup = true;
    mtproto::Channel admin_channel;
    admin_channel.broadcast = true;
    // The rights are present but hold no flag: their presence alone makes the account an admin.
    admin_channel.admin_rights = mtproto::AdminRights{};
    mtproto::Channel member_channel;
    member_channel.broadcast = true;
    mtproto::Channel left_channel;
    left_channel.broadcast = true;
    // Left channels, like the deactivated group and the user dialog below, count nowhere.
    left_channel.left = true;
    mtproto::Chat admin_basic;
    admin_basic.admin_rights = mtproto::AdminRights::all();
    mtproto::Chat member_basic;
    mtproto::Chat gone_basic;
    gone_basic.deactivated = true;
    mtproto::User user;
    const ProfileStats stats = count_profile_dialogs({dialog(created_group),
                                                      dialog(member_group),
                                                      dialog(admin_channel),
                                                      dialog(member_channel),
                                                      dialog(left_channel),
                                                      dialog(admin_basic),
                                                      dialog(member_basic),
                                                      dialog(gone_basic),
                                                      dialog(user)});
    // The order is channels as admin, channels as member, groups as admin, groups as member.
    // Megagroups and basic groups count together: created_group and admin_basic make the first 2,
    // member_group and member_basic the second.
    EXPECT_EQ(stats, (ProfileStats{1, 1, 2, 2}));
}

TEST(ProfileCard, OverASimulatedAccountItsGroupsAndChannelsAreCounted)
{
    SimTelegramBuilder builder;
    builder.user(kMe, "Me").user(kOther, "Other");
    auto sim = builder.build();
    auto me = sim->login(kMe);
    // The final true makes this a group; the false below makes a broadcast channel.
    ASSERT_TRUE(sim->admin().add_channel({kMe, "Il mio gruppo", {}, true}).ok());
    const auto news = sim->admin().add_channel({kOther, "Notizie", {}, false}).value();
    // Channels are referred to by "-100" and their id, basic groups by "-" and their id.
    ASSERT_TRUE(sim->admin().member_add("-100" + std::to_string(news), kMe).ok());
    const auto basic = sim->admin().add_group({kOther, "Famiglia"}).value();
    const std::string basic_ref = "-" + std::to_string(basic);
    ASSERT_TRUE(sim->admin().member_add(basic_ref, kMe).ok());
    ASSERT_TRUE(sim->admin().set_group_admin(basic_ref, kMe, true).ok());
    EXPECT_FALSE(sim->admin().set_group_admin(basic_ref, kOther, true).ok())
        << "the creator is no admin to make";
    // The call is refused for a channel, so the account stays a plain member of it.
    EXPECT_FALSE(sim->admin().set_group_admin("-100" + std::to_string(news), kMe, true).ok());

    TempDataRoot root;
    WorkerPool pool{1};
    const ProfilePayload payload = sim->run(collect_account_profile(pool, *me, root.path() / "photo.jpg"));
    EXPECT_TRUE(payload.error.empty()) << payload.error;
    ASSERT_TRUE(payload.user.has_value());
    EXPECT_EQ(payload.user->first_name, "Me");
    // The phone comes back without the leading plus of kMe.
    EXPECT_EQ(payload.user->phone, "390000000001");
    // Notizie is the one channel as member; the created group and Famiglia, where the account was
    // made admin, are the two groups as admin.
    EXPECT_EQ(payload.stats, (ProfileStats{0, 1, 2, 0}));
}

TEST(ProfileCard, TheBoundAnswersWithATimeOutAndAFailureWithItsText)
{
    SimTelegramBuilder builder;
    auto sim = builder.build();
    // Shared ownership, because the collection still waits on the event after the bound has
    // answered.
    auto never = std::make_shared<AsyncEvent>();
    const ProfilePayload late = sim->run(bounded_profile_collection(
        sim->clock, std::chrono::seconds(60), [never]() -> mtproto::Task<ProfilePayload> {
            co_await never->wait();
            co_return ProfilePayload{};
        }));
    EXPECT_FALSE(late.user.has_value());
    // The number in the text is the bound passed above.
    EXPECT_EQ(late.error, "tempo scaduto dopo 60 s");
    never->set(); // the collection was left running: it ends now, unseen

    const ProfilePayload failed = sim->run(bounded_profile_collection(
        sim->clock, std::chrono::seconds(60), []() -> mtproto::Task<ProfilePayload> {
            // The co_return after it is never reached, but it makes the lambda a coroutine, so the
            // exception travels through the task instead of leaving the call directly.
            throw std::runtime_error("rete giù");
            co_return ProfilePayload{};
        }));
    EXPECT_EQ(failed.error, "rete giù");

    const ProfilePayload quick = sim->run(bounded_profile_collection(
        sim->clock, std::chrono::seconds(60), []() -> mtproto::Task<ProfilePayload> {
            ProfilePayload p;
            p.stats.channels_admin = 3;
            co_return p;
        }));
    EXPECT_TRUE(quick.error.empty());
    // A collection that ends within the bound has its payload handed on with its values intact.
    EXPECT_EQ(quick.stats.channels_admin, 3);
}

} // namespace
} // namespace qv::test
