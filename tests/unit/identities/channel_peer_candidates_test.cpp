/*
 * Checks which peer references are tried for a chat value, and in what order, and how a reference
 * becomes the peer handed to the client. The fixture logs a simulated account in and creates an
 * index database in a temporary folder, because a stored row can change the answer. Asynchronous
 * calls are driven to their result through the simulator.
 */
#include <gtest/gtest.h>

#include "identities/channel_peer_candidates.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::test {
namespace {

using identities::mtproto_entity_candidates_for_client;
using storage::PeerRef;

constexpr const char* kMe = "+390000000001";

class ChannelPeerCandidates : public ::testing::Test
{
protected:
    // The user has to be in the builder before build, and the account must exist before login.
    // EXPECT is used because GoogleTest's ASSERT macros cannot be used in a constructor.
    ChannelPeerCandidates()
    {
        SimTelegramBuilder builder;
        builder.user(kMe, "Me");
        sim = builder.build();
        me = sim->login(kMe);
        my_id = sim->admin().account_id(kMe).value();
        EXPECT_TRUE(storage::index::create_tables(db_path()).ok());
    }

    [[nodiscard]] std::filesystem::path db_path() const { return root / "database.db"; }

    std::vector<PeerRef> candidates(const std::string& value, const std::string& message = {})
    {
        return sim->run(mtproto_entity_candidates_for_client(me.get(), value, message, db_path()));
    }

    // Members are destroyed in reverse order, so the client reference goes before the simulator
    // and the folder with the database goes last.
    TempDataRoot root;
    std::unique_ptr<SimTelegram> sim;
    std::shared_ptr<mtproto::Client> me;
    std::int64_t my_id = 0;
};

TEST_F(ChannelPeerCandidates, OwnChatIsResolvedBeforeThePlainForms)
{
    storage::index::FileRow row;
    row.message_id = "5";
    row.channel_id = "1234";
    row.file_name = "photo.jpg";
    row.additional_info = R"({"quiverly_media": {"peer_kind": "self"}})";
    ASSERT_TRUE(
        storage::index::FileRowStore(db_path(), storage::index::IdentifierKeys::off()).insert_file(row).ok());

    struct Case
    {
        std::string value;
        std::string message;
        std::vector<PeerRef> expected;
    };

    const std::string own = std::to_string(my_id);
    // The order of the references is part of the result. With message 5 the stored row leaves only
    // "me"; message 6 has no row, so -1001234 is tried as given and then as -1234. A bare 1234
    // could be any kind of chat and ends with the plain number.
    const Case cases[] = {
        {" Messaggi Salvati ", "", {PeerRef{std::string("me")}}},
        {own, "", {PeerRef{std::string("me")}, PeerRef{my_id}}},
        {"-1001234", "5", {PeerRef{std::string("me")}}}, // the row marks it as Saved Messages
        {"-1001234", "6", {PeerRef{std::int64_t{-1001234}}, PeerRef{std::int64_t{-1234}}}},
        {"1234",
         "",
         {PeerRef{std::int64_t{-1001234}}, PeerRef{std::int64_t{-1234}}, PeerRef{std::int64_t{1234}}}},
        {"@film", "", {PeerRef{std::string("@film")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value + "/" + c.message);
        EXPECT_EQ(candidates(c.value, c.message), c.expected);
    }
}

TEST_F(ChannelPeerCandidates, SelfIdIsAskedOnceAndEmptyWithoutAClient)
{
    EXPECT_EQ(sim->run(identities::client_self_user_id(nullptr)), "");
    EXPECT_EQ(sim->run(identities::client_self_user_id(me.get())), std::to_string(my_id));
    // The mark is set after the first lookup, so any call recorded since then would come from the
    // second one.
    const auto mark = sim->calls().mark();
    EXPECT_EQ(sim->run(identities::client_self_user_id(me.get())), std::to_string(my_id));
    EXPECT_TRUE(sim->calls().since(mark).empty()) << "the id is kept on the client";
}

// Only the text "me" turns into the self peer; other text stays text and numbers become ids.
TEST(ChannelPeerCandidatesForm, OwnChatBecomesTheSelfPeer)
{
    EXPECT_TRUE(
        std::holds_alternative<mtproto::Self>(identities::to_client_peer(PeerRef{std::string("me")}).v));
    EXPECT_TRUE(
        std::holds_alternative<mtproto::PeerId>(identities::to_client_peer(PeerRef{std::int64_t{-1001}}).v));
    EXPECT_TRUE(
        std::holds_alternative<std::string>(identities::to_client_peer(PeerRef{std::string("@x")}).v));
}

} // namespace
} // namespace qv::test
