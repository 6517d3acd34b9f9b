// Which configured tokens are library bots, and their mirror in the media database's registry.

#include <gtest/gtest.h>

#include "identities/library_bot_sync.h"
#include "storage/media/media_db.h"
#include "unit/identities/bot_fixture.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::identities {
namespace {

constexpr const char* kMain = "123456:ABCdef";
// The part after the colon is the secret that the last query looks for in the stored columns.
constexpr const char* kLibrary = "222222:second";
constexpr const char* kPlugin = "333333:third";

// Follows one set of tokens from the settings to the stored row, so the filter and the mirror are
// checked against each other.
TEST(LibraryBotSync, ThePrimaryAndThePluginTokensAreNoLibraryBots)
{
    test::BotDataRoot data;
    // The list holds all three tokens; the primary and the plugin's are taken out by value, which
    // leaves one.
    data.write_settings({{"BOT_TOKEN", kMain}, {"BOT_TOKENS", {kMain, kLibrary, kPlugin}}});
    data.write_plugin({{"bot_token", kPlugin}});
    const auto tokens = configured_library_bot_tokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].bot_key, bot_key(kLibrary));

    // The test does not call init_media_db, so the sync has to prepare the table by itself.
    const storage::media::MediaDb media(data.root / storage::media::kMediaDbFileName);
    const auto synced = sync_library_bots_from_config(media);
    ASSERT_TRUE(synced.ok()) << synced.error().message;
    EXPECT_EQ(synced->size(), 1u);
    // COUNT(*) comes first, so a second row would change the leading 1; the rest reads key, hint,
    // configured flag and status.
    EXPECT_EQ(storage::media::test::scalar(media.file(),
                                           "SELECT COUNT(*) || ':' || bot_key || ':' || token_hint || ':' || "
                                           "configured || ':' || last_status FROM media_library_bots"),
              "1:" + bot_key(kLibrary) + ":" + token_hint(kLibrary) + ":1:configured");
    // The token itself is never stored.
    EXPECT_EQ(storage::media::test::scalar(media.file(),
                                           "SELECT COUNT(*) FROM media_library_bots WHERE instr(bot_key || "
                                           "COALESCE(token_id, '') || COALESCE(token_hint, '') || "
                                           "COALESCE(label, ''), 'second') > 0"),
              "0");
}

} // namespace
} // namespace qv::identities
