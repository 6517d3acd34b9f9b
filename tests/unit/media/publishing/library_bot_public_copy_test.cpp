// A published copy of the media database names each file's bot by its username and holds no token.

#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "identities/library_bot_sync.h"
#include "media/publishing/tv_snapshot.h"
#include "storage/media/library_bots.h"
#include "storage/media/media_db.h"
#include "unit/identities/bot_fixture.h"

namespace qv::media::publishing {
namespace {

namespace sm = storage::media;

// Gives one item two bots, copies the database, prepares the copy for publishing and searches its
// text and blob values for the tokens. The tokens are planted in the settings, and the bots are
// assigned through keys derived from them.
TEST(LibraryBotPublicCopy, NamesBotsByUsernameAndHoldsNoToken)
{
    const std::vector<std::string> tokens{"111111:AAAsecretAAAAAAAAAAAAAAAAAAAAAAA",
                                          "222222:BBBsecretBBBBBBBBBBBBBBBBBBBBBBB"};
    test::BotDataRoot data;
    data.write_settings({{"BOT_TOKEN", "100000:MAINsecret"}, {"BOT_TOKENS", tokens}});
    const sm::MediaDb media(data.root / sm::kMediaDbFileName);
    ASSERT_TRUE(media.init_media_db().ok());
    {
        SQLite::Database db(media.file().string(), SQLite::OPEN_READWRITE);
        // One item stored in two parts, with no bot name on any row, so the names found at the end
        // must have been filled in later.
        db.exec("INSERT INTO media_libraries (id, name, type, root_folder_id, created_at, updated_at) VALUES "
                "(1, 'Serie', 'series', 'r', 'x', 'x');"
                "INSERT INTO media_items (id, library_id, type, title, file_name, file_channel_id, "
                "file_message_id, "
                "created_at, updated_at) VALUES (1, 1, 'episode', 'E1', 'e1.mkv', 'qvmulti', 'qvmulti:t', "
                "'x', 'x');"
                "INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, "
                "updated_at) "
                "VALUES (1, 1, '-1001234567890', '5', 'x', 'x'), (1, 2, '-1001234567890', '6', 'x', 'x')");
    }
    // Two bots serve the library, but just the first is given a username below, so every name in
    // the result must come from it.
    ASSERT_TRUE(identities::assign_library_bot(media, 1, identities::bot_key(tokens[0])).ok());
    ASSERT_TRUE(identities::assign_library_bot(media, 1, identities::bot_key(tokens[1]), false).ok());
    ASSERT_TRUE(
        sm::set_library_bot_runtime_status(media, identities::bot_key(tokens[0]), "running", "", "b1_bot")
            .ok());

    const auto copy = data.root / "copy.db";
    {
        SQLite::Database db(media.file().string(), SQLite::OPEN_READWRITE);
        // VACUUM INTO writes a complete new database file from what the connection sees, rows
        // still in a write-ahead log included. The preparation below then changes this copy and
        // not the source.
        db.exec("VACUUM INTO '" + copy.string() + "'");
    }
    const auto prepared = prepare_tv_snapshot(copy, "full");
    ASSERT_TRUE(prepared.ok()) << prepared.error().message;

    SQLite::Database db(copy.string(), SQLite::OPEN_READONLY);
    // Tables are listed from the schema instead of by name, so a table added later is searched
    // without touching this test.
    SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    int texts = 0;
    while (tables.executeStep()) {
        const std::string table = tables.getColumn(0).getString();
        SQLite::Statement rows(db, "SELECT * FROM \"" + table + "\"");
        while (rows.executeStep())
            for (int c = 0; c < rows.getColumnCount(); ++c) {
                // Numbers and nulls are skipped. Blobs are searched as well, since a token could
                // sit in one as plain bytes.
                if (!rows.getColumn(c).isText() && !rows.getColumn(c).isBlob())
                    continue;
                ++texts;
                const std::string value = rows.getColumn(c).getString();
                for (const auto& token : tokens) {
                    EXPECT_EQ(value.find(token), std::string::npos) << table << "." << rows.getColumnName(c);
                    // Also looks for the part after the colon alone, so a secret stored without
                    // its bot number is found too.
                    EXPECT_EQ(value.find(token.substr(token.find(':') + 1)), std::string::npos)
                        << table << "." << rows.getColumnName(c);
                }
            }
    }
    // Guards against an empty pass: with no text value read, the checks above would never have
    // run.
    EXPECT_GT(texts, 0);
    // Joins the item's name and the names of its parts into one value. A null on either side makes
    // the whole value null, which fails the comparison.
    SQLite::Statement names(
        db,
        "SELECT (SELECT responsible_bot_username FROM media_items WHERE id = 1) || '|' || "
        "(SELECT GROUP_CONCAT(responsible_bot_username) FROM media_item_parts)");
    ASSERT_TRUE(names.executeStep());
    // The stored b1_bot appears with a leading @. Both parts carry the same name, so the order in
    // which GROUP_CONCAT joins them does not matter.
    EXPECT_EQ(names.getColumn(0).getString(), "@b1_bot|@b1_bot,@b1_bot");
}

} // namespace
} // namespace qv::media::publishing
