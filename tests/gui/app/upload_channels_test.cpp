// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <memory>

#include <gtest/gtest.h>

#include "app/page_factories.h"
#include "base/loop.h"
#include "support/sim_telegram.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPhone = "+390000000001";

// A fresh setup has no channel chosen in "Admin Canali": the folder dialog still offers the channels the
// account runs, and never one it only reads.
TEST(UploadChannelChoices, WithNoneChosenTheChannelsTheAccountRunsAreOffered)
{
    qv::test::SimTelegramBuilder builder;
    builder.user(kPhone, "Owner").user("+390000000002", "Other");
    builder.channel(kPhone, "Film").channel("+390000000002", "Altrui");
    auto sim = builder.build();
    ASSERT_TRUE(sim->admin().member_add(std::to_string(builder.channels().at(1)), kPhone).ok());
    const auto session = sim->login(kPhone)->session_string();
    auto loop = std::make_shared<Loop>("account");
    loop->start();
    auto client = sim->factory()->user_client(loop->executor(), session, sim->options());
    auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
        co_await c->connect();
        (void)co_await c->get_dialogs();
    };
    ASSERT_TRUE(loop->submit(connect(client), 10s).ok());

    const std::int64_t me = client->self_id().value_or(1);
    const auto offered = upload_channel_choices({client, loop}, me);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered.front().title, "Film");
    EXPECT_GT(offered.front().channel_id, 0);

    // Without an account there is nothing to ask.
    EXPECT_TRUE(upload_channel_choices({}, me).empty());
    loop->stop();
    client.reset();
}

} // namespace
} // namespace qv::app
