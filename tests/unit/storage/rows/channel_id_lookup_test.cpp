/*
 * Stores eight rows in the index, some in the clear and some under a fresh key, and then checks
 * which channel and message references count as Saved Messages. The answer comes from the channel
 * name in the reference or from the additional_info and caption of the stored row, so the rows
 * must be in place before the table of questions runs. A lookup must also be given the keys its
 * row was written with.
 */
#include <string>

#include <gtest/gtest.h>

#include "storage/index/channel_id_lookup.h"
#include "storage/index/file_rows.h"
#include "unit/storage/rows/rows_test_support.h"

namespace qv::storage::index {
namespace {

using RowsSavedMessages = index_test::IndexDbFixture;

TEST_F(RowsSavedMessages, StoredRowsMarkSavedMessagesReferences)
{
    const auto keys = rows_test::fresh_keys();
    // A failed ASSERT_TRUE leaves this lambda alone, not the test, so the cases below would still
    // run without the row.
    const auto add = [&](const IdentifierKeys& with,
                         const char* channel,
                         const char* message,
                         std::optional<std::string> info,
                         std::optional<std::string> caption) {
        FileRow row;
        row.channel_id = channel;
        row.message_id = message;
        row.file_name = "x.jpg";
        row.additional_info = std::move(info);
        row.caption = std::move(caption);
        ASSERT_TRUE(FileRowStore(path(), with).insert_file(row).ok());
    };
    // Row 5 must count although its value is nested, capitalised and padded with spaces.
    add(IdentifierKeys::off(), "1234", "5", R"({"quiverly_media": {"peer_kind": " Self "}})", std::nullopt);
    add(IdentifierKeys::off(), "1234", "6", R"({"peer_kind": "channel"})", std::nullopt);
    add(keys, "777", "1", std::nullopt, "qvg-version: 1\nFileName: x.jpg");
    add(keys, "777", "2", R"({"peer_kind": "saved_messages"})", std::nullopt);
    // A cover the library posts to a channel is a Media caption too, but names no phone.
    add(IdentifierKeys::off(), "1234", "7", std::nullopt, "FileName: x.jpg\nQuiverly-Media: image\nMedia-Type: movie");
    add(IdentifierKeys::off(), "1234", "8", std::nullopt, "Quiverly-Media: 1\nDevice-Id: pixel-7\nFileName: x.jpg");
    // The same phone caption marks row 8, but here additional_info says channel and takes
    // precedence, so the answer is false.
    add(IdentifierKeys::off(), "1234", "9", R"({"quiverly_media": {"peer_kind": "channel"}})",
        "Quiverly-Media: 1\nDevice-Id: pixel-7");
    add(keys, "777", "3", std::nullopt, "Quiverly-Media: image\nFileName: x.jpg");

    struct Case
    {
        const char* channel;
        const char* message;
        const IdentifierKeys* keys;
        bool want;
    };

    const IdentifierKeys off = IdentifierKeys::off();
    // A row stored as 1234 answers for -1234 and -1001234 too. Row 2 of 777 is found with its keys
    // and missed with the cipher off.
    const Case cases[] = {
        {" Messaggi Salvati ", "", &off, true},
        {"-1001234", "5", &off, true},
        {"-1234", "5", &off, true},
        {"1234", "6", &off, false},
        {"1234", " ", &off, false},
        {"1234", "7", &off, false},
        {"1234", "8", &off, true},
        {"1234", "9", &off, false},
        {"1234", "10", &off, false},
        {"777", "3", &keys, false},
        {"-100777", "1", &keys, true},
        {"777", "2", &keys, true},
        {"777", "2", &off, false},
        {"5", "1234", &off, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + "/" + c.message);
        EXPECT_EQ(is_saved_messages_reference(ChannelRef{c.channel}, MessageRef{c.message}, path(), *c.keys),
                  c.want);
    }
    // A database file that does not exist gives false.
    EXPECT_FALSE(
        is_saved_messages_reference(ChannelRef{"1234"}, MessageRef{"5"}, m_root / "missing.db", off));
    EXPECT_TRUE(references_include_saved_messages({{"1234", "6"}, {"1234", "5"}}, path(), off));
    EXPECT_FALSE(references_include_saved_messages({{"1234", "6"}}, path(), off));
}

} // namespace
} // namespace qv::storage::index
