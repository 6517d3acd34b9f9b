/*
 * Checks that the id parsers accept only their exact text forms and return an empty optional for
 * the rest, and that the formatters give those forms back.
 */
#include <gtest/gtest.h>

#include "base/ids.h"

namespace qv {
namespace {

TEST(Ids, ChannelIdForms)
{
    struct Case
    {
        const char* text;
        std::optional<std::int64_t> bare;
    };

    // The peer form is the negative of 1000000000000 plus the bare id, so -1001234567890 and
    // 1234567890 name the same channel. Signs, spaces, trailing letters, zero and a number too big
    // for 64 bits are refused.
    const Case cases[] = {
        {"1234567890", 1234567890},
        {"-1001234567890", 1234567890},
        {"-1234", std::nullopt}, // a basic group or user peer, not a channel
        {"0", std::nullopt},
        {"", std::nullopt},
        {"+123", std::nullopt},
        {" 123", std::nullopt},
        {"12a", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"me", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_channel_id(c.text);
        ASSERT_EQ(parsed.has_value(), c.bare.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->value, *c.bare);
        }
    }
    EXPECT_EQ(format_channel_id(ChannelId{1234567890}), "1234567890");
    EXPECT_EQ(format_channel_peer_id(ChannelId{1234567890}), "-1001234567890");
    EXPECT_EQ(channel_id_from_peer(channel_peer_value(ChannelId{42}))->value, 42);
}

TEST(Ids, FolderAndMessageIds)
{
    EXPECT_TRUE(parse_folder_id("0000000000")->is_root());
    EXPECT_EQ(parse_folder_id("0123456789")->value, "0123456789");
    EXPECT_EQ(parse_folder_id("3fa85f6457")->value, "3fa85f6457");
    // A folder id is exactly ten lower-case hex digits. "-123456789" has ten characters too, so
    // checking the length alone would let it in.
    for (const char* bad : {"", "123", "01234567890", "01234x6789", "-123456789", "3FA85F6457"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_folder_id(bad));
    }
    EXPECT_EQ(parse_message_id("77")->value, 77);
    EXPECT_FALSE(parse_message_id("0"));
    EXPECT_FALSE(parse_message_id("-5"));
    EXPECT_EQ(format_message_id(MessageId{1000}), "1000");
}

} // namespace
} // namespace qv
