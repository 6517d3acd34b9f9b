#include <map>

#include <gtest/gtest.h>

#include "identities/bot_access.h"
#include "identities/bot_tokens.h"
#include "identities/upload_library_bots.h"
#include "storage/bot_access/bot_access_db.h"
#include "support/fake_clock.h"
#include "transfers/upload/bot_records.h"
#include "transfers/upload/upload_tunables.h"
#include "unit/identities/bot_fixture.h"

namespace qv::transfers::upload_test {
namespace {

using namespace qv::transfers::upload;
using nlohmann::json;

constexpr const char* kPrimary = "100000:primary";
constexpr const char* kEndUser = "900000:enduser";
constexpr const char* kA = "111111:alpha";
constexpr const char* kB = "222222:bravo";
constexpr const char* kC = "333333:charlie";
constexpr const char* kD = "444444:delta";
constexpr const char* kE = "555555:echo";
constexpr const char* kSenders = "-1001000000001"; // two registered senders and a library link
constexpr const char* kLibraryOnly = "-1001000000002"; // library links only

/// The media library's links, as a test sets them.
class FakeLibraryBots final : public identities::UploadLibraryBots
{
public:
    std::map<std::string, std::vector<std::int64_t>> libraries; // channel -> library ids
    std::map<std::int64_t, std::vector<json>> links;
    std::vector<json> assigned;

    Result<std::vector<json>> assigned_library_bot_tokens() override { return assigned; }
    Result<std::vector<std::int64_t>> library_ids_for_channel(std::string_view channel) override
    {
        const auto it = libraries.find(std::string(channel));
        return it == libraries.end() ? std::vector<std::int64_t>{} : it->second;
    }
    Result<std::vector<json>> list_library_bot_links(std::int64_t id) override { return links[id]; }
    Result<std::optional<json>> get_library_bot(std::string_view) override { return std::optional<json>{}; }
    Result<std::vector<std::string>> library_channel_ids(std::int64_t) override { return std::vector<std::string>{}; }
};

json link(const char* token, const char* status, json can_send, std::int64_t priority = 0)
{
    return json{{"bot_key", identities::bot_key(token)},
                {"channel_status", status},
                {"can_send", std::move(can_send)},
                {"priority", priority},
                {"username", std::string("@") + (token + 7) + "_bot"}};
}

json sender_row(const char* token, const char* channel, bool admin)
{
    return json{{"channel_id", channel},
                {"token_sig", identities::token_sig(token)},
                {"bot_key", identities::bot_key(token)},
                {"can_read", true},
                {"can_send", true},
                {"is_admin", admin},
                {"status", "messaggi ok"},
                {"bot_username", std::string("@") + (token + 7) + "_bot"}};
}

/// Six configured tokens (the primary bot, four upload bots, the end-user bot in the plug-in file) and a
/// bot_access.db where A and B send into kSenders; the primary and end-user bots are admins there too.
class UploadBotRecords : public ::testing::Test
{
protected:
    void SetUp() override
    {
        data.write_settings(json{{"BOT_TOKEN", kPrimary}, {"BOT_TOKENS", json::array({kPrimary, kA, kB, kC, kD, kE})}});
        data.write_plugin(json{{"bot_token", kEndUser}});
        const json rows = json::array({sender_row(kA, kSenders, false),
                                       sender_row(kB, kSenders, true),
                                       sender_row(kPrimary, kSenders, true),
                                       sender_row(kEndUser, kSenders, true),
                                       sender_row(kPrimary, kLibraryOnly, true),
                                       sender_row(kEndUser, kLibraryOnly, true)});
        ASSERT_TRUE(identities::save_channel_access_rows(db, rows).ok());
        sources.tunables = &tunables;
        sources.access = &db;
        sources.library = &library;
    }

    /// Each record as its token, "?" after a candidate's.
    std::vector<std::string> tokens(const std::string& channel)
    {
        std::vector<std::string> out;
        for (const auto& r : bot_records_for_channel(channel, sources))
            out.push_back(r.value("token", std::string()) + (r.value("upload_candidate_probe", false) ? "?" : ""));
        return out;
    }

    test::BotDataRoot data;
    FakeClock clock;
    storage::bot_access::BotAccessDb db{data.root / "bot_access.db", clock};
    FakeLibraryBots library;
    UploadTunables tunables = UploadTunables::from_env({});
    BotRecordSources sources;
};

TEST_F(UploadBotRecords, TheLaneSwitchedOffGivesNoBotEvenWithRegisteredSenders)
{
    tunables = UploadTunables::from_env({{"QUIVERLY_UPLOAD_BOT_LANE", "0"}});
    EXPECT_TRUE(bot_records_for_channel(kSenders, sources).empty());
}

TEST_F(UploadBotRecords, RegisteredSendersComeFirstThenTheLibraryLinkAndNoCandidate)
{
    library.libraries[kSenders] = {3};
    library.links[3] = {link(kC, "valid", 1)};
    const auto records = bot_records_for_channel(kSenders, sources);
    EXPECT_EQ(tokens(kSenders), (std::vector<std::string>{kA, kB, kC}));
    EXPECT_EQ(records[0]["label"], "@alpha_bot");
    EXPECT_EQ(records[2]["label"], "@charlie_bot");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0]["library_id"].is_null());
    EXPECT_EQ(records[2]["library_id"], 3);
    EXPECT_EQ(records[2]["priority"], 100);
    EXPECT_EQ(records[2]["token"], kC);
    for (const auto& r : records) {
        EXPECT_NE(r["token"], kPrimary);
        EXPECT_NE(r["token"], kEndUser);
    }
}

TEST_F(UploadBotRecords, LinkStatusesDecideAndEveryOtherBotIsACandidateWithTheSmallestLibrary)
{
    library.libraries[kLibraryOnly] = {9, 4};
    library.links[4] = {link(kA, "invalid", 1), link(kB, "unknown", 0, 5)};
    library.links[9] = {link(kC, "saved", 0), link(kD, "candidate", 0, 7)};
    const auto records = bot_records_for_channel(kLibraryOnly, sources);
    // A "invalid" is never used; B "unknown" and D "candidate" send despite can_send 0; C "saved" does not.
    EXPECT_EQ(tokens(kLibraryOnly), (std::vector<std::string>{kB, kD, std::string(kA) + "?", std::string(kC) + "?", std::string(kE) + "?"}));
    ASSERT_EQ(records.size(), 5u);
    for (std::size_t i = 2; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["priority"], 1000);
        EXPECT_EQ(records[i]["channel_status"], "candidate");
        EXPECT_EQ(records[i]["library_id"], 4); // the smallest library with a usable link
    }
    EXPECT_EQ(valid_upload_bot_records(records).size(), 2u);
}

TEST_F(UploadBotRecords, ALinkTheRegistryRefusesIsDroppedAndAnUnknownOneStays)
{
    // C may only read in the channel: the registry answers "no send"; D is unknown to it.
    json read_only = sender_row(kC, kLibraryOnly, false);
    read_only["can_send"] = false;
    read_only["status"] = "lettura ok";
    ASSERT_TRUE(identities::save_channel_access_rows(db, json::array({read_only})).ok());
    tunables = UploadTunables::from_env({{"QUIVERLY_UPLOAD_BOT_DISCOVERY", "0"}});
    library.libraries[kLibraryOnly] = {4};
    library.links[4] = {link(kC, "valid", 1), link(kD, "valid", 1)};
    EXPECT_EQ(tokens(kLibraryOnly), (std::vector<std::string>{kD}));
}

TEST_F(UploadBotRecords, APoolLimitOfTwoWithThreeLibraryBotsAddsNoCandidate)
{
    tunables = UploadTunables::from_env({{"QUIVERLY_UPLOAD_BOT_POOL_LIMIT", "2"}});
    library.libraries[kLibraryOnly] = {4};
    library.links[4] = {link(kA, "valid", 1, 1), link(kB, "valid", 1, 2), link(kC, "valid", 1, 3)};
    EXPECT_EQ(tokens(kLibraryOnly), (std::vector<std::string>{kA, kB, kC}));
}

TEST_F(UploadBotRecords, WithoutTheRegistryTheStoredRowsAreNotReadAndCandidatesFollow)
{
    sources.access = nullptr;
    library.libraries[kSenders] = {3};
    library.links[3] = {link(kC, "valid", 1)};
    const std::string q = "?";
    EXPECT_EQ(tokens(kSenders), (std::vector<std::string>{kC, kA + q, kB + q, kD + q, kE + q}));
}

TEST(UploadBotPredicates, SizesAndSpillOver)
{
    const UploadTunables tunables = UploadTunables::from_env({});
    const std::int64_t max = tunables.bot_file_max();
    EXPECT_EQ(max, 2080374784);
    EXPECT_FALSE(bot_can_upload_size(-1, tunables));
    EXPECT_TRUE(bot_can_upload_size(0, tunables));
    EXPECT_TRUE(bot_can_upload_size(max, tunables));
    EXPECT_FALSE(bot_can_upload_size(max + 1, tunables));
    EXPECT_TRUE(bot_can_upload_size("1024", tunables));
    EXPECT_FALSE(bot_can_upload_size("big", tunables));
    EXPECT_FALSE(bot_can_upload_size(nullptr, tunables));

    struct Case
    {
        std::int64_t pending;
        bool ready;
        std::int64_t limit;
        bool spill;
    };
    for (const Case c : {Case{3, true, 3, false}, Case{4, true, 3, true}, Case{1, false, 3, true}, Case{0, false, 3, false},
                         Case{1, true, 0, true}, Case{1, true, 1, false}, Case{2, true, 1, true}})
        EXPECT_EQ(allow_client_spillover_from_bot_queue(c.pending, c.ready, c.limit), c.spill)
            << c.pending << " waiting, ready " << c.ready << ", limit " << c.limit;
}

} // namespace
} // namespace qv::transfers::upload_test
