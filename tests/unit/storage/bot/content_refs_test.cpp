/*
 * Checks the short tokens that stand for a piece of content, and the numeric aliases that stand
 * for a list of source messages. A descriptor is first reduced to a target key, the token is cut
 * from that key's digest, and a row keeps the descriptor for later look-ups. The tests write
 * through the storage functions and then read or age the rows over a second connection, m_db.
 * Other tests hold locks, prune old rows and let two processes store the same descriptor.
 */
#include <future>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto/digest.h"
#include "bot_db_fixture.h"
#include "storage/bot/content_refs.h"
#include "storage/bot/personal_library.h"
#include "support/test_data.h"

namespace qv::storage::bot {
namespace {

class ContentRefs : public test_support::BotDbTest
{
protected:
    ContentRefs()
    {
        EXPECT_TRUE(create_tables().ok());
        // A connection of the test's own, apart from those the storage functions open, for looking
        // at rows and changing them directly.
        m_db = open_db(get_db_path());
    }

    long long scalar(const std::string& sql) { return count(*m_db, sql); }

    std::string text(const std::string& sql) { return m_db->execAndGet(sql).getString(); }

    static Descriptor
    file(const std::string& channel, const std::string& message, const std::string& title = "T")
    {
        return {{"message_id", message}, {"channel_id", channel}, {"title", title}, {"file_name", "a.mkv"}};
    }

    // Returns an empty string when the descriptor got no token. It uses EXPECT because ASSERT
    // can't be used in a function that returns a value.
    static std::string remember(const Descriptor& d)
    {
        auto out = remember_content_ref(d);
        EXPECT_TRUE(out.ok()) << out.error().message;
        return out.value().value("ref_token", std::string());
    }

    // Moves every row, so a test that wants one row younger must set that row afterwards. The
    // stamp is ISO text of one fixed form, which lets the tests compare times as strings.
    void age_all(int days)
    {
        SQLite::Statement update(*m_db, "UPDATE bot_content_refs SET last_seen_at = ?");
        update.bind(1,
                    pyforms::iso_seconds(std::chrono::system_clock::now() - std::chrono::hours(24) * days));
        update.exec();
    }

    std::unique_ptr<sqlite::Database> m_db;
};

TEST_F(ContentRefs, TheTokenIsTheSixteenHexPrefixOfTheTargetKeysDigest)
{
    EXPECT_EQ(remember(file("1234", "56")), "d5c1d1b44c472f46");
    // Ties the literal to its source: the first 16 of the digest's 64 hex digits, taken over
    // "file:", channel and message.
    EXPECT_EQ(crypto::to_hex(crypto::sha256("file:1234:56")).substr(0, 16), "d5c1d1b44c472f46");
}

TEST_F(ContentRefs, BothFormsOfAChannelShareOneRowAndTheLastWriterSetsItsChannel)
{
    const auto a = remember(file("-1001234", "56", "first"));
    // "-1001234" loses its "-100" in the target key, so both spellings give "file:1234:56" and the
    // second call updates the first one's row.
    const auto b = remember(file("1234", "56", "second"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_content_refs"), 1);
    EXPECT_EQ(text("SELECT target_key FROM bot_content_refs"), "file:1234:56");
    EXPECT_EQ(text("SELECT channel_id FROM bot_content_refs"), "1234");
    const auto resolved = resolve_content_ref(a).value();
    EXPECT_EQ(resolved["title"], "second");
    EXPECT_EQ(resolved["ref_token"], a);
    EXPECT_EQ(resolved["category"], "other");
}

TEST_F(ContentRefs, TargetKeysByContentType)
{
    struct Case
    {
        Descriptor in;
        std::string key;
        std::string category;
    };

    // A given target key wins over the folder id: the episode keeps its file key, trimmed, in
    // lower case and with "-1007" cut to "7". Without one, an episode's season or a movie falls
    // back to its folder. A file key that lacks a message part is kept as it stands, and a numeric
    // message id is accepted.
    const std::vector<Case> cases = {
        {{{"content_type", "Episode"}, {"folder_id", "f1"}, {"target_key", " FILE:-1007:9 "}},
         "file:7:9",
         "series"},
        {{{"content_type", "season"}, {"folder_id", "f1"}}, "folder:f1", "series"},
        {{{"content_type", "movie"}, {"folder_id", "f2"}}, "folder:f2", "movies"},
        {{{"category", "Film"}, {"target_key", "folder: x "}}, "folder:x", "movies"},
        {{{"target_key", "file:onlyone"}}, "file:onlyone", "other"},
        {{{"message_id", 5}, {"channel_id", "QVMULTI"}}, "file:qvmulti:5", "other"},
    };
    for (const auto& c : cases) {
        const auto out = normalize_descriptor_identity(c.in);
        EXPECT_EQ(out["target_key"], c.key) << c.in.dump();
        EXPECT_EQ(out["category"], c.category) << c.in.dump();
    }
}

TEST_F(ContentRefs, AnUnchangedDescriptorWritesOnceAndATitleChangeKeepsTheToken)
{
    const auto token = remember(file("1", "2", "old"));
    // Stamps have whole seconds, so without this step a second write within the same second would
    // leave no trace.
    age_all(1);
    const auto seen = text("SELECT last_seen_at FROM bot_content_refs");
    EXPECT_EQ(remember(file("1", "2", "old")), token);
    // Nothing was written by the second call: the row keeps the day-old stamp.
    EXPECT_EQ(text("SELECT last_seen_at FROM bot_content_refs"), seen);
    // The title is no part of the target key, so a new title rewrites the row and its stamp but
    // can't change the token.
    EXPECT_EQ(remember(file("1", "2", "new")), token);
    EXPECT_EQ(text("SELECT title FROM bot_content_refs"), "new");
    EXPECT_GT(text("SELECT last_seen_at FROM bot_content_refs"), seen);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_content_refs"), 1);
}

TEST_F(ContentRefs, ARowSeenThirtyDaysAgoIsTouchedAgain)
{
    remember(file("1", "2"));
    // The descriptor below is unchanged, so only the row's age can cause the write. The stamp must
    // be renewed now and then, since pruning goes by it.
    age_all(31);
    const auto old = text("SELECT last_seen_at FROM bot_content_refs");
    remember(file("1", "2"));
    EXPECT_GT(text("SELECT last_seen_at FROM bot_content_refs"), old);
}

TEST_F(ContentRefs, ACollisionTakesTheTwentyDigitPrefix)
{
    const std::string digest = crypto::to_hex(crypto::sha256("file:9:9"));
    // Takes the 16-digit token for a different target, so the real target finds its usual token in
    // use.
    SQLite::Statement squat(*m_db,
                            "INSERT INTO bot_content_refs (ref_token, target_key, target_type, payload_json, "
                            "created_at, last_seen_at) VALUES (?, 'file:other:1', 'file', '{}', 'x', 'x')");
    squat.bind(1, digest.substr(0, 16));
    squat.exec();
    EXPECT_EQ(remember(file("9", "9")), digest.substr(0, 20));
}

TEST_F(ContentRefs, ABatchKeepsOrderAndLeavesKeylessDescriptorsWithoutToken)
{
    // The first and third are the same target, since "-1001" shortens to "1", and so share one
    // row. The middle one has nothing to build a key from. It keeps its place in the result so
    // that positions still match the input.
    const std::vector<Descriptor> in = {file("1", "1"), Descriptor{{"title", "nothing"}}, file("-1001", "1")};
    const auto out = remember_content_refs(in).value();
    ASSERT_EQ(out.size(), 3U);
    EXPECT_FALSE(out[1].contains("ref_token"));
    EXPECT_EQ(out[0]["ref_token"], out[2]["ref_token"]);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_content_refs"), 1);
    EXPECT_TRUE(remember_content_refs({}).value().empty());
}

TEST_F(ContentRefs, ThePayloadIsSortedCompactRawAndWithoutToken)
{
    const Descriptor d = {{"z", 1}, {"a", {{"y", "é"}, {"b", 2}}}, {"ref_token", "x"}};
    // Keys are sorted at both levels and "é" stays unescaped, so equal descriptors always give
    // equal text. The token is left out, as it is derived from the content.
    EXPECT_EQ(descriptor_json(d), "{\"a\":{\"b\":2,\"y\":\"é\"},\"z\":1}");
}

TEST_F(ContentRefs, UnknownTokensResolveEmptyOnBothPaths)
{
    // An unknown or blank token is a normal answer, an empty descriptor, and not an error.
    EXPECT_TRUE(resolve_content_ref("").value().empty());
    EXPECT_TRUE(resolve_content_ref("ffff").value().empty());
    EXPECT_TRUE(resolve_content_ref_for_delivery("ffff").value().empty());
    EXPECT_TRUE(resolve_content_ref_for_delivery(" ").value().empty());
}

TEST_F(ContentRefs, DeliveryAnswersWhatTheRowSaysWithoutALiveCheck)
{
    // The read-only path knows nothing of the file's state: the file may be in the trash since. This is
    // why every delivery must re-check its target live.
    const auto token = remember(file("-1005", "77", "Trashed film"));
    const auto out = resolve_content_ref_for_delivery(token).value();
    EXPECT_EQ(out["ref_token"], token);
    EXPECT_EQ(out["content_type"], "file");
    EXPECT_EQ(out["message_id"], "77");
    // The channel comes back as it was written, with its "-100", although the target key holds the
    // short form.
    EXPECT_EQ(out["channel_id"], "-1005");
    EXPECT_EQ(out["title"], "Trashed film");
    EXPECT_EQ(out["file_name"], "a.mkv");
}

TEST_F(ContentRefs, DeliveryDoesNotWaitForTheProcessLockOrAWriter)
{
    const auto token = remember(file("1", "2"));
    std::promise<void> held;
    std::promise<void> release;
    // Holds both things that could block a reader: the lock shared within the process, and
    // SQLite's write lock, which BEGIN IMMEDIATE takes at once.
    std::thread holder([&] {
        std::lock_guard lock(DB_LOCK);
        auto writer = open_db(get_db_path());
        writer->exec("BEGIN IMMEDIATE");
        held.set_value();
        release.get_future().wait();
        writer->exec("ROLLBACK");
    });
    // The clock may start only when both locks are held, or the look-up could slip in before them
    // and prove nothing.
    held.get_future().wait();
    const auto started = std::chrono::steady_clock::now();
    const auto out = resolve_content_ref_for_delivery(token);
    const auto took = std::chrono::steady_clock::now() - started;
    // Released and joined before any assertion. An ASSERT that returned early would destroy a
    // running thread, which ends the program.
    release.set_value();
    holder.join();
    EXPECT_LT(took, std::chrono::seconds(2));
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.value()["message_id"], "2");
}

TEST_F(ContentRefs, DirectAliasesPackOnePairWithoutTheDatabase)
{
    // The pair is packed into the number itself: 10^15 + 1234 × 10^9 + 56 = 1001234000000056. That
    // is why it can be resolved without a stored row.
    EXPECT_EQ(remember_app_source_alias(nlohmann::json::array({{"1234", "56"}})).value(), 1001234000000056LL);
    EXPECT_EQ(
        remember_app_source_alias(nlohmann::json::array({{{"channel_id", "-1001234"}, {"message", 56}}}))
            .value(),
        1001234000000056LL);
    const auto pairs = resolve_app_source_alias(1001234000000056LL).value();
    ASSERT_EQ(pairs.size(), 1U);
    EXPECT_EQ(pairs[0], (SourceRef{"1234", "56"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_app_source_aliases"), 0);
}

TEST_F(ContentRefs, AStoredAliasIsFrozen)
{
    // The expected alias, JSON and key come from a data file, so a change in how lists are written
    // or hashed shows up here. Such a change would give known lists new aliases.
    const auto golden =
        nlohmann::json::parse(qv::test::read_text_file(qv::test::test_data_path("bot/aliases.json")));
    const auto alias = remember_app_source_alias(golden["refs"]).value();
    EXPECT_EQ(alias, golden["alias"].get<std::int64_t>());
    EXPECT_EQ(text("SELECT refs_json FROM bot_app_source_aliases"), golden["refs_json"].get<std::string>());
    EXPECT_EQ(text("SELECT target_key FROM bot_app_source_aliases"), golden["target_key"].get<std::string>());
    // The same list again, or with a repeated pair, is the same alias and no new row.
    auto repeated = golden["refs"];
    // This pair is already in the list. Repeats are dropped before the alias is made, so the
    // resolved list still has two pairs.
    repeated.push_back({"1234", "56"});
    EXPECT_EQ(remember_app_source_alias(repeated).value(), alias);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_app_source_aliases"), 1);
    const auto pairs = resolve_app_source_alias(alias).value();
    ASSERT_EQ(pairs.size(), 2U);
    EXPECT_EQ(pairs[1], (SourceRef{"1234", "57"}));
    // Order is part of the identity.
    const auto reversed = nlohmann::json::array({{"1234", "57"}, {"1234", "56"}});
    EXPECT_NE(remember_app_source_alias(reversed).value(), alias);
}

TEST_F(ContentRefs, ABigMessageIdGetsAStoredAlias)
{
    // The packed form leaves nine digits for the message. 1000000000 has ten and would run into
    // the channel part, so the list is stored instead.
    const auto alias = remember_app_source_alias(nlohmann::json::array({{"1", "1000000000"}})).value();
    EXPECT_GE(alias, APP_SOURCE_MULTIPART_BASE);
    EXPECT_LT(alias - APP_SOURCE_MULTIPART_BASE, APP_SOURCE_MULTIPART_SPAN);
}

TEST_F(ContentRefs, InvalidListsAndNonAliases)
{
    nlohmann::json many = nlohmann::json::array();
    // The pairs all differ, so dropping repeats can't bring the list back under the limit.
    for (int i = 1; i <= 129; ++i)
        many.push_back({"1", std::to_string(i)});
    // One bad entry spoils the whole list: the valid pair beside "x" is not used alone. The answer
    // is 0, which is no alias, and not an error.
    for (const auto& bad : {many,
                            nlohmann::json::array({{"1a", "2"}}),
                            nlohmann::json::array({{"1", "0"}}),
                            nlohmann::json::array({{"1", "2"}, "x"}),
                            nlohmann::json::array()})
        EXPECT_EQ(remember_app_source_alias(bad).value(), 0) << bad.dump();
    // The numbers sit just outside the valid ranges, below the direct base and one past the stored
    // span. Others look valid but fail: channel 7 with message 0, an alias given as text, and a
    // number in the stored range that has no row.
    for (const nlohmann::json& value : {nlohmann::json(0),
                                        nlohmann::json(-5),
                                        nlohmann::json(APP_SOURCE_DIRECT_BASE - 1),
                                        nlohmann::json(APP_SOURCE_MULTIPART_BASE + APP_SOURCE_MULTIPART_SPAN),
                                        nlohmann::json(APP_SOURCE_DIRECT_BASE + 7 * APP_SOURCE_PART_SCALE),
                                        nlohmann::json("1001234000000056"),
                                        nlohmann::json(APP_SOURCE_MULTIPART_BASE + 1)})
        EXPECT_TRUE(resolve_app_source_alias(value).value().empty()) << value.dump();
}

TEST_F(ContentRefs, PruningKeepsWhatAUserPointsToAndTakesAtLeastThirtyDays)
{
    const auto kept = remember(file("1", "1"));
    const auto gone = remember(file("1", "2"));
    const auto young = remember(file("1", "3"));
    m_db->exec("INSERT INTO users (telegram_id, request_date, status) VALUES (5, 'x', 1)");
    ASSERT_TRUE(set_favorite(5, kept, true).value()["ok"].get<bool>());
    age_all(400);
    // Runs after age_all, which had made this row 400 days old like the others. At 20 days it is
    // past the seven asked for but within the thirty that are enforced.
    SQLite::Statement fresh(*m_db, "UPDATE bot_content_refs SET last_seen_at = ? WHERE ref_token = ?");
    fresh.bind(1, pyforms::iso_seconds(std::chrono::system_clock::now() - std::chrono::hours(24) * 20));
    fresh.bind(2, young);
    fresh.exec();
    // Seven days act as thirty: the twenty-day-old row stays.
    EXPECT_EQ(prune_content_refs(7).value(), 1);
    // Only this row is both old and unused. The favourite is just as old and stays because a user
    // points to it.
    EXPECT_TRUE(resolve_content_ref(gone).value().empty());
    EXPECT_FALSE(resolve_content_ref(kept).value().empty());
    EXPECT_FALSE(resolve_content_ref(young).value().empty());
    // After pruning the same target gets the same token again.
    EXPECT_EQ(remember(file("1", "2")), gone);
}

// Reports through the exit code, because a GoogleTest failure recorded in a forked child never
// reaches the parent's results.
int remember_in_child()
{
    const auto out =
        remember_content_ref(Descriptor{{"message_id", "42"}, {"channel_id", "-1009"}, {"title", "race"}});
    return out.ok() ? 0 : 1;
}

TEST_F(ContentRefs, TwoProcessesRememberingOneDescriptorEndWithOneRowAndOneToken)
{
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(remember_in_child());
        children.push_back(child);
    }
    // Both children must have finished before the rows are counted.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Whichever process comes second must find the first one's row and use it, not fail or take
    // the longer token kept for real collisions.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_content_refs"), 1);
    EXPECT_EQ(text("SELECT ref_token FROM bot_content_refs"),
              crypto::to_hex(crypto::sha256("file:9:42")).substr(0, 16));
}

} // namespace
} // namespace qv::storage::bot
