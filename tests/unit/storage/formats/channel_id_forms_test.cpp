#include <gtest/gtest.h>

#include "storage/formats/channel_id_forms.h"

namespace qv::storage {
namespace {

using I = std::int64_t;
using S = std::string;

TEST(ChannelIds, BareAndPeerForms)
{
    struct Case
    {
        const char* value;
        const char* bare;
        PeerRef peer;
    };

    const Case cases[] = {
        {"-1001234", "1234", I{-1001234}},
        {"-1234", "1234", I{-1234}},
        {"-100", "100", I{-100}},
        {"1234", "1234", I{-1001234}},
        {"-55", "55", I{-55}},
        {" @MyChannel ", "@MyChannel", S{"@MyChannel"}},
        {"me", "me", S{"me"}},
        {"   ", "", S{"   "}},
        {"-100abc", "-100abc", S{"-100abc"}},
        {"99999999999999999999", "99999999999999999999", S{"99999999999999999999"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(bare_channel_id(c.value), c.bare);
        EXPECT_EQ(mtproto_channel_id(c.value), c.peer);
    }
}

TEST(ChannelIds, CandidatesAndVariants)
{
    EXPECT_EQ(mtproto_entity_candidates("1234"), (std::vector<PeerRef>{I{-1001234}, I{-1234}, I{1234}}));
    EXPECT_EQ(mtproto_entity_candidates("-1001234"), (std::vector<PeerRef>{I{-1001234}, I{-1234}}));
    EXPECT_EQ(mtproto_entity_candidates("@name"), (std::vector<PeerRef>{S{"@name"}}));

    EXPECT_EQ(channel_id_variants("-1001234"), (std::vector<S>{"-1001234", "1234", "-1234"}));
    EXPECT_EQ(channel_id_variants("1234"), (std::vector<S>{"1234", "-1001234", "-1234"}));
    EXPECT_EQ(channel_id_variants(" @name "), (std::vector<S>{"@name"}));
    EXPECT_TRUE(channel_id_variants("  ").empty());
}

TEST(ChannelIds, SavedMessagesAliasesAndFileNames)
{
    for (const char* alias :
         {"  Messaggi Salvati ", "SAVED MESSAGES", "me", "Self", "savedmessages", "MessaggiSalvati"}) {
        SCOPED_TRACE(alias);
        EXPECT_TRUE(is_saved_messages_peer(alias));
    }
    EXPECT_FALSE(is_saved_messages_peer("saved  messages"));
    EXPECT_FALSE(is_saved_messages_peer("1234"));

    struct Case
    {
        const char* name;
        const char* safe;
    };

    const Case cases[] = {
        {" . .. . ", "unnamed_file"},
        {"a:b?c", "a b c"},
        {"x<>|*y", "x y"},
        {"..film\t\x7f.mkv..", "film .mkv"},
        {"dir/sub\\name", "dir sub name"},
        {"caff\xc3\xa8.txt", "caff\xc3\xa8.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_filename(c.name), c.safe);
    }
}

} // namespace
} // namespace qv::storage
