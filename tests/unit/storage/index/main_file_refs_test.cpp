// The media write-back's reads and writes of one stored message in database.db.

#include <gtest/gtest.h>

#include "storage/index/main_file_refs.h"
#include "unit/storage/index/index_test_db.h"

namespace qv::storage::index {
namespace {

class MainFileRefs : public index_test::IndexDbFixture
{
protected:
    // Each row starts with the caption 'old', so an untouched row can be recognised afterwards.
    void row(const std::string& channel, const std::string& message, const std::string& status = "active")
    {
        SQLite::Statement q(db(),
                            "INSERT INTO files (message_id, channel_id, peso, file_name, caption, parent_id, type, status) "
                            "VALUES (?, ?, 1, 'f.mkv', 'old', '0000000000', 'file', ?)");
        q.bind(1, message);
        q.bind(2, channel);
        q.bind(3, status);
        q.exec();
    }

    // Rows come in insertion order and each entry ends with a space, the last one too, which the
    // expected text has to include.
    std::string captions()
    {
        std::string out;
        SQLite::Statement q(db(), "SELECT channel_id || ':' || caption FROM files ORDER BY rowid");
        while (q.executeStep())
            out += q.getColumn(0).getString() + " ";
        return out;
    }

    // The keys are off, so identifiers are matched as plain text.
    FileRowStore store() { return FileRowStore(path(), IdentifierKeys::off()); }
};

TEST_F(MainFileRefs, TheCaptionMirrorFindsTheChannelInBothForms)
{
    row("1234567890", "5");
    row("-1001234567890", "5");
    row("1234567890", "6");
    row("999", "5");
    auto rows = store();
    // Both spellings of the channel, with and without the -100 prefix, are updated for message 5.
    // The other message and the other channel keep their caption, so the count is 2.
    EXPECT_EQ(update_main_file_caption_for_ref(rows, "-1001234567890", "5", "tmdb: 603"), 2);
    EXPECT_EQ(captions(), "1234567890:tmdb: 603 -1001234567890:tmdb: 603 1234567890:old 999:old ");
    // An empty channel or message matches nothing and returns 0.
    EXPECT_EQ(update_main_file_caption_for_ref(rows, "", "5", "x"), 0);
    EXPECT_EQ(update_main_file_caption_for_ref(rows, "1234567890", "", "x"), 0);

    db().exec("DROP TABLE files");
    // A missing table also gives 0 instead of an error, so the caller cannot tell it from no
    // match.
    EXPECT_EQ(update_main_file_caption_for_ref(rows, "1234567890", "5", "x"), 0);
}

TEST_F(MainFileRefs, OnlyAnActiveRowOfThePairCounts)
{
    row("1234567890", "5");
    row("1234567890", "6", "deleted");
    const auto rows = store();
    EXPECT_TRUE(active_file_exists(rows, "1234567890", "5").value());
    EXPECT_FALSE(active_file_exists(rows, "1234567890", "6").value());
    // Unlike the caption update, this check compares the channel exactly as stored: the prefixed
    // form does not find the bare one.
    EXPECT_FALSE(active_file_exists(rows, "-1001234567890", "5").value());
    EXPECT_FALSE(active_file_exists(rows, "", "5").value());
}

} // namespace
} // namespace qv::storage::index
