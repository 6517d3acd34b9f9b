/*
 * Tests how the rights of bots in channels are merged, stored, looked up and ranked, on real
 * SQLite files with a fake clock. JSON rows go in through save_channel_access_rows and are read
 * back through list_channel_access; what a write does depends on the stored row, the new status
 * and detail, and the writer's tag. Bots are identified by a key or signature derived from the
 * token, never by a token column. The last tests run the calls as awaitables on a worker pool and
 * drive the busy retry with recorded sleeps.
 */
#include <SQLiteCpp/Database.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/worker_pool.h"
#include "bot_fixture.h"
#include "identities/bot_access.h"
#include "identities/bot_tokens.h"
#include "support/fake_clock.h"

namespace qv::identities {

// Lets googletest print the four counts when a comparison fails. It is found by argument-dependent
// lookup, so it has to stand in the type's own namespace, outside the unnamed one below.
void PrintTo(const AccessSaveCounts& c, std::ostream* os)
{
    *os << "{rows " << c.rows << ", active " << c.active << ", inactive " << c.inactive << ", removed "
        << c.removed << "}";
}

namespace {

using nlohmann::json;
using storage::bot_access::BotAccessDb;

// The same channel in its two written forms, with and without the -100 prefix. A lookup by either
// must find rows stored under the other.
constexpr const char* kChannel = "-1001234567890";
constexpr const char* kBare = "1234567890";
// The part before the colon is the token id, so this one gives 111111, the value in kAdminRow.
constexpr const char* kTokenA = "111111:alpha";
constexpr const char* kTokenB = "222222:bravo";
constexpr const char* kTokenC = "333333:charlie";

// Builds a row that identifies its bot by signature and key but does not carry the token. The
// three identity fields are set last, so the fields passed in cannot override them.
json bot_row(const char* token, json fields, const char* channel = kChannel)
{
    fields["channel_id"] = channel;
    fields["token_sig"] = token_sig(token);
    fields["bot_key"] = bot_key(token);
    return fields;
}

// Every right is set, so any right that a later write lowers shows up in the comparison.
const json kAdminRow{{"can_read", true},
                     {"can_send", true},
                     {"can_edit", true},
                     {"can_delete", true},
                     {"is_admin", true},
                     {"is_member", true},
                     {"status", "messaggi ok"},
                     {"role", "admin"},
                     {"bot_username", "@alpha_bot"},
                     {"token_id", "111111"}};
// Grants reading only; the rights left out are stored as 0.
const json kReadRow{{"can_read", true}, {"status", "lettura ok"}, {"role", "membro"}};

class BotAccessTest : public ::testing::Test
{
protected:
    BotAccessTest()
        : db(data.root / "bot_access.db", clock)
    {}

    // Seconds on the fake clock, which makes an expected expiry an exact number.
    [[nodiscard]] std::int64_t now() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch())
            .count();
    }

    // Saves and returns the counts. A failure is reported as a failed expectation and gives zero
    // counts, so the caller does not dereference a result without a value.
    AccessSaveCounts save(const json& rows, const std::string& source = "settings_detect")
    {
        SaveAccessOptions options;
        options.source = source;
        auto saved = save_channel_access_rows(db, rows, options);
        EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message);
        return saved.ok() ? *saved : AccessSaveCounts{};
    }

    // Includes inactive rows by default, so a test also sees rows that a write has switched off.
    [[nodiscard]] std::vector<json> rows(bool include_inactive = true) const
    {
        auto listed = list_channel_access(db, std::nullopt, include_inactive);
        EXPECT_TRUE(listed.ok());
        return listed.ok() ? *listed : std::vector<json>{};
    }

    // The database object is built from the data root and the clock, so both must be declared, and
    // thus constructed, before it.
    test::BotDataRoot data;
    FakeClock clock;
    BotAccessDb db;
};

// A write from a stream can add rights but not take them away: its plain read result leaves stored
// admin rights and status alone. The detection's positive row does replace rights, so can_delete
// falls to 0, yet names it lacks or gives as empty are kept from the stored row.
TEST_F(BotAccessTest, WritersFollowTheStoredRow)
{
    // What a pruned row looks like: inactive, without rights or expiry. The row itself stays, with
    // names and role as they were.
    const json cleared{{"active", 0},
                       {"can_read", 0},
                       {"can_send", 0},
                       {"can_edit", 0},
                       {"can_delete", 0},
                       {"is_admin", 0},
                       {"is_member", 0},
                       {"expires_at", 0}};
    // Takes the base by value, so cleared can serve several cases without one changing it for the
    // next.
    auto with = [](json base, const json& more) {
        base.update(more);
        return base;
    };
    // A marker string. Real expectations are JSON objects, so the two cannot be confused.
    const json unchanged = "unchanged";

    struct Case
    {
        const char* name;
        json stored;     // written first by the detection; null: no stored row
        json written;    // then this row ...
        const char* tag; // ... with this writer tag
        json expected;   // columns of the stored row afterwards, or "unchanged"
        // Rows, active, inactive, removed. They describe the row that was written, not the stored
        // one: a failure that leaves an active row untouched still counts as {1, 0, 1, 0}. Only
        // clearing an active row raises the last number.
        AccessSaveCounts counts;
    };

    // A failure without an earlier row is kept for 1800 seconds, half an hour.
    const std::int64_t fail_expiry = now() + 1800;
    // For failures the order of the rules matters. A transient detail such as a flood wait or a
    // lost connection normally protects the stored row, but an absence status or
    // remove_from_access overrides it: "connection lost" alone changes nothing, with the flag it
    // prunes. A participant error in the detail prunes even when the status says only that the
    // channel is unreadable. The tag and the status match in any letter case, as "STREAM_failure"
    // and "Non Presente" show.
    const Case cases[] = {
        {"stream read ok keeps stored admin rights and status",
         kAdminRow,
         {{"can_read", true}, {"status", "lettura ok"}},
         "stream_probe",
         {{"active", 1},
          {"can_send", 1},
          {"can_edit", 1},
          {"can_delete", 1},
          {"is_admin", 1},
          {"status", "messaggi ok"},
          {"source", "stream_probe"}},
         {1, 1, 0, 0}},
        {"stream failure never lowers stored delete rights",
         {{"can_read", true}, {"can_delete", true}, {"status", "messaggi ok"}},
         {{"status", "non leggibile"}, {"detail", "ChannelPrivateError: private channel"}},
         "STREAM_failure",
         unchanged,
         {1, 0, 1, 0}},
        {"bot error never clears an active row",
         kReadRow,
         {{"status", "errore bot"}, {"detail", "RPC call failed"}},
         "settings_detect",
         unchanged,
         {1, 0, 1, 0}},
        {"bot error without a stored row is kept for the failure ttl",
         nullptr,
         {{"status", "errore bot"}, {"detail", "RPC call failed"}},
         "settings_detect",
         {{"active", 0}, {"status", "errore bot"}, {"expires_at", fail_expiry}},
         {1, 0, 1, 0}},
        {"absence clears an active row in place",
         kAdminRow,
         {{"status", "assente"}, {"detail", "not a participant"}},
         "settings_check",
         with(cleared, {{"status", "assente"}, {"role", "admin"}, {"bot_username", "@alpha_bot"}}),
         {1, 0, 1, 1}},
        {"absence without a stored row is stored without expiry",
         nullptr,
         {{"status", "assente"}},
         "settings_detect",
         with(cleared, {{"status", "assente"}}),
         {1, 0, 1, 0}},
        {"transient detail never prunes",
         kReadRow,
         {{"status", "non utilizzabile"}, {"detail", "FloodWaitError: A wait of 30 seconds is required"}},
         "settings_detect",
         unchanged,
         {1, 0, 1, 0}},
        {"transient detail prunes when the writer says the bot is gone",
         kReadRow,
         {{"status", "non utilizzabile"}, {"detail", "connection lost"}, {"remove_from_access", true}},
         "settings_detect",
         with(cleared, {{"status", "non utilizzabile"}, {"role", "membro"}}),
         {1, 0, 1, 1}},
        {"transient detail prunes under an absence status",
         kReadRow,
         {{"status", "Non Presente"}, {"detail", "request timed out"}},
         "settings_detect",
         with(cleared, {{"status", "Non Presente"}, {"detail", "request timed out"}}),
         {1, 0, 1, 1}},
        {"participant detail prunes",
         kReadRow,
         {{"status", "non leggibile"}, {"detail", "UserNotParticipantError: USER_NOT_PARTICIPANT"}},
         "settings_detect",
         with(cleared, {{"status", "non leggibile"}}),
         {1, 0, 1, 1}},
        {"a new positive row keeps names it lacks and never expires",
         kAdminRow,
         {{"can_read", true}, {"can_send", true}, {"status", "messaggi ok"}, {"token_id", ""}},
         "settings_detect",
         {{"active", 1},
          {"can_send", 1},
          {"can_delete", 0},
          {"is_admin", 0},
          {"bot_username", "@alpha_bot"},
          {"token_id", "111111"},
          {"expires_at", 0}},
         {1, 1, 0, 0}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own file, so its "no stored row" or its single row is not disturbed by
        // the others.
        BotAccessDb case_db(data.root / ("case-" + std::to_string(n++) + ".db"), clock);
        SaveAccessOptions detect;
        if (!c.stored.is_null()) {
            ASSERT_TRUE(
                save_channel_access_rows(case_db, json::array({bot_row(kTokenA, c.stored)}), detect).ok());
        }
        // The state before the write under test; it is empty for cases without a stored row.
        const auto before = list_channel_access(case_db, std::nullopt, true);
        ASSERT_TRUE(before.ok());

        SaveAccessOptions options;
        options.source = c.tag;
        const auto counts =
            save_channel_access_rows(case_db, json::array({bot_row(kTokenA, c.written)}), options);
        ASSERT_TRUE(counts.ok());
        EXPECT_EQ(*counts, c.counts);
        const auto after = list_channel_access(case_db, std::nullopt, true);
        ASSERT_TRUE(after.ok());
        // The same channel and bot keep one row, so a write updates it and does not add another.
        ASSERT_EQ(after->size(), 1u);
        // Whole rows are compared here, so source, times and the stored JSON have to match too,
        // not just the rights.
        if (c.expected == unchanged) {
            EXPECT_EQ(*after, *before);
            continue;
        }
        const json& row = after->front();
        for (const auto& [column, value] : c.expected.items())
            EXPECT_EQ(row[column], value) << column;
        // An update must carry over the creation time of the first write.
        if (!c.stored.is_null()) {
            EXPECT_EQ(row["created_at"], before->front()["created_at"]);
        }
    }
}

TEST_F(BotAccessTest, RowsAreNormalisedAndNeverCarryTheToken)
{
    // Two of these five entries survive. The first is no object, the second has no channel and the
    // third has a channel of spaces only; all three are dropped without an error.
    const auto normalized = normalize_access_rows(json::array({"not a record",
                                                               {{"token", kTokenB}},
                                                               {{"channel_id", " "}, {"token", kTokenB}},
                                                               {{"channel_id", " -1001 "},
                                                                {"token", " " + std::string(kTokenB) + " "},
                                                                {"can_read", "yes"},
                                                                {"is_member", 0},
                                                                {"detail", "login with 222222:bravo refused"},
                                                                {"extra", 7}},
                                                               {{"channel_id", "-1002"},
                                                                {"bot_sig", "abc"},
                                                                {"bot_username", "@named"},
                                                                {"ok", false},
                                                                {"can_send", 1}}}));
    ASSERT_EQ(normalized.size(), 2u);
    const json& first = normalized[0];
    EXPECT_EQ(first["channel_id"], "-1001");
    // No bot_sig was given, so the token's signature fills it. It equals that of the bare token,
    // so the spaces around the token were trimmed before hashing.
    EXPECT_EQ(first["bot_sig"], token_sig(kTokenB));
    EXPECT_EQ(first["token_sig"], token_sig(kTokenB));
    EXPECT_EQ(first["bot_key"], bot_key(kTokenB));
    EXPECT_EQ(first["token_id"], "222222");
    // Without a user name the label falls back to the token id; the second record has one and uses
    // "@named".
    EXPECT_EQ(first["bot_label"], "222222");
    // Loose values become 0 or 1: the text "yes" counts as true.
    EXPECT_EQ(first["can_read"], 1);
    EXPECT_EQ(first["is_member"], 0);
    // Derived, not given: the readable row is active. The second record is active through can_send
    // although its ok is false, so the two flags are independent.
    EXPECT_EQ(first["active"], 1);
    EXPECT_EQ(first["ok"], true);
    // Fields the normaliser does not know pass through unchanged.
    EXPECT_EQ(first["extra"], 7);
    // The token is masked inside free text as well, since error details can quote it.
    EXPECT_EQ(first["detail"], "login with " + mask_token(kTokenB) + " refused");
    // Searching the whole serialised record catches the token in any field, also one added later.
    EXPECT_EQ(first.dump().find(kTokenB), std::string::npos);
    const json& second = normalized[1];
    EXPECT_EQ(second["bot_label"], "@named");
    EXPECT_EQ(second["ok"], false);
    EXPECT_EQ(second["active"], 1);

    // The token is offered twice, as its own field and as the detail, and neither may reach the
    // database.
    save(
        json::array({bot_row(kTokenB, {{"token", kTokenB}, {"status", "errore bot"}, {"detail", kTokenB}})}));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(json(stored).dump().find(kTokenB), std::string::npos);
    // Parsed before comparing, so spacing and key order do not matter here. Rights the row never
    // mentioned are written out as false.
    EXPECT_EQ(json::parse(stored[0]["permissions_json"].get<std::string>()),
              json({{"can_delete", false},
                    {"can_edit", false},
                    {"can_read", false},
                    {"can_send", false},
                    {"detail", mask_token(kTokenB)},
                    {"is_admin", false},
                    {"is_member", false},
                    {"role", ""}}));
    EXPECT_EQ(stored[0]["source"], "settings_detect");
}

TEST_F(BotAccessTest, ABatchThatFailsPartWayLeavesNoneOfItsRows)
{
    save(json::array({bot_row(kTokenA, kReadRow)}));
    {
        // The file exists by now because save has just written to it, so no create flag is needed.
        // The trigger lives in the database file and therefore also fires for the connection under
        // test.
        SQLite::Database raw(db.file().string(), SQLite::OPEN_READWRITE);
        raw.exec(
            "CREATE TRIGGER fail_one BEFORE INSERT ON bot_channel_access WHEN NEW.channel_id = '-100999' "
            "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    }
    const auto before = rows();
    // The first row would insert a bot and the second would clear the active row saved above; the
    // third hits the trigger. A rollback therefore has to undo both an insert and an update.
    const auto failed = save_channel_access_rows(db,
                                                 json::array({bot_row(kTokenB, kAdminRow),
                                                              bot_row(kTokenA, {{"status", "assente"}}),
                                                              bot_row(kTokenC, kReadRow, "-100999")}));
    ASSERT_FALSE(failed.ok());
    // SQLite's own message must reach the caller, not just a general failure.
    EXPECT_NE(failed.error().message.find("injected failure"), std::string::npos);
    EXPECT_EQ(rows(), before);
}

TEST_F(BotAccessTest, SchemaIsCreatedOnceAndCompletesOlderFiles)
{
    {
        // An older table without active, token_id, status, detail and role. It has to be there
        // before the database object first touches the file.
        SQLite::Database raw(db.file().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        raw.exec(
            "CREATE TABLE bot_channel_access (channel_id TEXT NOT NULL, bot_sig TEXT NOT NULL, bot_key TEXT, "
            "bot_label TEXT, bot_username TEXT, can_read INTEGER NOT NULL DEFAULT 0, can_send INTEGER NOT "
            "NULL "
            "DEFAULT 0, can_edit INTEGER NOT NULL DEFAULT 0, can_delete INTEGER NOT NULL DEFAULT 0, is_admin "
            "INTEGER NOT NULL DEFAULT 0, is_member INTEGER NOT NULL DEFAULT 0, is_primary INTEGER NOT NULL "
            "DEFAULT 0, checked_at INTEGER NOT NULL DEFAULT 0, expires_at INTEGER NOT NULL DEFAULT 0, source "
            "TEXT, permissions_json TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY "
            "(channel_id, bot_sig))");
        // A row from before the upgrade, to show that the table is extended and not replaced.
        raw.exec("INSERT INTO bot_channel_access (channel_id, bot_sig, can_read, created_at, updated_at) "
                 "VALUES ('-1001', 'old', 1, 'x', 'x')");
    }
    // The second run meets a complete schema. SQLite refuses to add a column that exists, so the
    // upgrade must look before it adds.
    for (int run = 0; run < 2; ++run)
        ASSERT_TRUE(db.init_bot_access_db().ok());
    SQLite::Database raw(db.file().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("PRAGMA user_version").getInt(), 1);
    EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
    // The inner query sorts the names, so the joined text does not depend on the order in which
    // the indexes were made.
    EXPECT_EQ(
        raw.execAndGet("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = "
                       "'index' AND name LIKE 'idx_%' AND tbl_name = 'bot_channel_access' ORDER BY name)")
            .getString(),
        "idx_bot_channel_access_bot,idx_bot_channel_access_channel,idx_bot_channel_access_sig");
    EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM pragma_table_info('bot_channel_access') WHERE name IN "
                             "('active', 'token_id', 'status', 'detail', 'role')")
                  .getInt(),
              5);
    EXPECT_EQ(raw.execAndGet("SELECT bot_sig FROM bot_channel_access").getString(), "old");
}

TEST_F(BotAccessTest, LookupsMatchEveryChannelForm)
{
    // One bot is stored under the prefixed form and the other under the bare form, so the checks
    // cover both directions.
    save(json::array({bot_row(kTokenA, kAdminRow, kChannel), bot_row(kTokenB, kReadRow, "987654321")}));
    // A bot can be named by key or by signature, with the other part left empty.
    const BotRef a{bot_key(kTokenA), {}};
    const BotRef b_by_sig{{}, token_sig(kTokenB)};

    for (const char* form : {kChannel, kBare, " -1234567890 "}) {
        SCOPED_TRACE(form);
        const auto found = get_channel_access(db, form, a);
        ASSERT_TRUE(found.ok());
        ASSERT_TRUE(found->has_value());
        // The answer shows the channel as stored, not as asked: a search for the bare form still
        // returns the prefixed one.
        EXPECT_EQ((**found)["channel_id"], kChannel);
        EXPECT_EQ((**found)["token_sig"], token_sig(kTokenA));
        EXPECT_EQ((**found)["display_name"], "@alpha_bot");
    }
    // The opposite case: stored bare, asked for with the prefix.
    const auto reverse = list_channel_access(db, std::string("-100987654321"));
    ASSERT_TRUE(reverse.ok());
    ASSERT_EQ(reverse->size(), 1u);
    EXPECT_EQ((*reverse)[0]["bot_sig"], token_sig(kTokenB));
    EXPECT_TRUE(get_channel_access(db, "987654321", b_by_sig)->has_value());
    EXPECT_FALSE(get_channel_access(db, kChannel, b_by_sig)->has_value());
    // A reference with neither key nor signature matches no bot, instead of matching all of them.
    EXPECT_FALSE(get_channel_access(db, kChannel, BotRef{})->has_value());
    // A blank channel finds nothing, whereas leaving the channel out, as on the next line, lists
    // the rows of all channels.
    EXPECT_TRUE(list_channel_access(db, std::string("  "))->empty());
    EXPECT_EQ(list_channel_access(db)->size(), 2u);
}

TEST_F(BotAccessTest, AllowsAnswersYesNoOrUnknown)
{
    // Each row sets up one kind of answer: full rights, read only, a passing failure, an absence,
    // and a row that is removed by hand next.
    save(json::array({bot_row(kTokenA, kAdminRow),
                      bot_row(kTokenB, kReadRow),
                      bot_row(kTokenC, {{"status", "errore bot"}}),
                      bot_row(kTokenA, {{"status", "assente"}}, "-100777"),
                      bot_row(kTokenB, kReadRow, "-100888")}));
    // Asked for with the bare form, yet it has to reach the row stored as -100888.
    ASSERT_TRUE(remove_channel_access(db, "888", BotRef{{}, token_sig(kTokenB)}).ok());

    struct Case
    {
        const char* channel;
        const char* token;
        const char* permission;
        // Empty means unknown, which is not a no: only an active row without the right, or a
        // proven absence, gives false.
        std::optional<bool> expected;
    };

    // A permission name that is not known is treated as read, so "anything" gives yes for the
    // read-only bot. That is why "ADMIN" matters: without ignoring letter case it would count as
    // unknown and give yes, where the answer must be no.
    const Case cases[] = {
        {kChannel, kTokenA, "admin", true},
        {kChannel, kTokenA, "delete", true},
        {kChannel, kTokenB, "read", true},
        {kChannel, kTokenB, "anything", true},
        {kChannel, kTokenB, "send", false},
        {kChannel, kTokenB, "ADMIN", false},
        {kChannel, kTokenC, "read", std::nullopt},  // a passing failure is no answer
        {"-100777", kTokenA, "read", false},        // an authoritative absence
        {"-100888", kTokenB, "read", std::nullopt}, // a manual removal proves nothing
        {"-100555", kTokenA, "read", std::nullopt}, // never checked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " " + c.token + " " + c.permission);
        const auto allowed = bot_channel_allows(db, c.channel, BotRef{bot_key(c.token), {}}, c.permission);
        ASSERT_TRUE(allowed.ok());
        EXPECT_EQ(*allowed, c.expected);
    }
    // Inactive rows have to be asked for, since a removal keeps the row and marks it.
    const auto removed = list_channel_access(db, std::string("-100888"), true);
    ASSERT_EQ(removed->size(), 1u);
    EXPECT_EQ((*removed)[0]["status"], "rimosso");
    EXPECT_EQ((*removed)[0]["source"], "settings_remove");
    // Compared as text and not as JSON, so key order and the space after each colon and comma are
    // part of the stored format.
    EXPECT_EQ(
        (*removed)[0]["permissions_json"],
        "{\"can_delete\": false, \"can_edit\": false, \"can_read\": false, \"can_send\": false, \"detail\": "
        "\"Rimosso manualmente dal DB Quiverly\", \"is_admin\": false, \"is_member\": false, \"role\": "
        "\"rimosso\"}");
}

TEST_F(BotAccessTest, PrimaryBotNeedsFullRightsAndStaysUnique)
{
    // These four rights are enough for a primary bot; is_admin is not among them.
    const json full{{"can_read", true}, {"can_send", true}, {"can_edit", true}, {"can_delete", true}};
    // The first bot has a row under both forms of the channel, the second can only read, and the
    // third has its full rights under the bare form alone.
    save(json::array({bot_row(kTokenA, full, kChannel),
                      bot_row(kTokenA, full, kBare),
                      bot_row(kTokenB, kReadRow, kChannel),
                      bot_row(kTokenC, full, kBare)}));
    // Listing one form returns the rows of both, so the helper filters on the exact stored
    // channel.
    auto primaries = [&](const char* form) {
        std::vector<std::string> out;
        const auto listed = list_channel_access(db, std::string(form), true);
        for (const auto& row : *listed)
            if (row["channel_id"] == form && row["is_primary"] == 1)
                out.push_back(row["bot_sig"].get<std::string>());
        return out;
    };

    // The count is of marked rows, not of bots: this bot has one under each form, hence 2.
    const auto set_a = set_primary_for_channel(db, kBare, bot_key(kTokenA));
    ASSERT_TRUE(set_a.ok());
    EXPECT_EQ(*set_a, 2);
    EXPECT_EQ(primaries(kChannel), std::vector<std::string>{token_sig(kTokenA)});
    EXPECT_EQ(primaries(kBare), std::vector<std::string>{token_sig(kTokenA)});

    // The refusal comes without side effects: the earlier primary must still be in place
    // afterwards.
    const auto refused = set_primary_for_channel(db, kChannel, bot_key(kTokenB));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, kPrimaryNotEligible);
    EXPECT_EQ(primaries(kChannel), std::vector<std::string>{token_sig(kTokenA)});

    // Only the bare form has a row for this bot, so one is marked, but the old primary loses its
    // mark under both forms. Clearing just the matching form would leave the channel with two
    // primaries.
    ASSERT_EQ(*set_primary_for_channel(db, kChannel, bot_key(kTokenC)), 1);
    EXPECT_TRUE(primaries(kChannel).empty());
    EXPECT_EQ(primaries(kBare), std::vector<std::string>{token_sig(kTokenC)});
    // An empty key names no bot, so no row is marked and the count is 0.
    EXPECT_EQ(*set_primary_for_channel(db, kChannel, ""), 0);
}

TEST_F(BotAccessTest, ConfiguredBotsListThePrimaryFirstAndEachBotOnce)
{
    // The default bot also appears in the list of tokens and must not be returned twice. The bot
    // 999999 has full rights below but is not configured, so it must not appear at all.
    data.write_settings({{"BOT_TOKEN", kTokenA}, {"BOT_TOKENS", {kTokenA, kTokenB, kTokenC}}});
    const json full{{"can_read", true}, {"can_send", true}, {"can_edit", true}, {"can_delete", true}};
    save(json::array({bot_row(kTokenB, kReadRow, kChannel),
                      bot_row(kTokenB, kReadRow, kBare),
                      bot_row(kTokenC, full, kBare),
                      bot_row(kTokenA, full, kChannel),
                      bot_row("999999:unknown", full, kChannel)}));
    // Marked through the prefixed form although its only row is stored bare, so the listing has to
    // join both forms to find the primary.
    ASSERT_TRUE(set_primary_for_channel(db, kChannel, bot_key(kTokenC)).ok());

    // Reduces the records to signatures in the order returned, so that each check covers selection
    // and order at once.
    auto sigs = [&](ChannelBotQuery query) {
        std::vector<std::string> out;
        const auto records = configured_channel_bot_records(db, kChannel, query);
        EXPECT_TRUE(records.ok());
        for (const auto& r : *records)
            out.push_back(r["token_sig"].get<std::string>());
        return out;
    };

    // The default bot is left out unless asked for, even with full rights. The second bot has rows
    // under both forms and appears once.
    EXPECT_EQ(sigs({}), (std::vector<std::string>{token_sig(kTokenC), token_sig(kTokenB)}));
    ChannelBotQuery with_default;
    with_default.include_default = true;
    EXPECT_EQ(sigs(with_default),
              (std::vector<std::string>{token_sig(kTokenC), token_sig(kTokenA), token_sig(kTokenB)}));
    ChannelBotQuery send;
    // The read-only bot drops out; the default bot is missing because this query does not include
    // it.
    send.permission = "send";
    EXPECT_EQ(sigs(send), std::vector<std::string>{token_sig(kTokenC)});
    ChannelBotQuery one = with_default;
    // The limit applies after ordering, so a limit of one keeps the primary.
    one.max_bots = 1;
    EXPECT_EQ(sigs(one), std::vector<std::string>{token_sig(kTokenC)});
    one.max_bots = -1; // no bound, as if none were given
    EXPECT_EQ(sigs(one), sigs(with_default));
    // Zero is a real limit and gives nothing, unlike a negative value.
    one.max_bots = 0;
    EXPECT_TRUE(sigs(one).empty());

    const auto records = configured_channel_bot_records(db, kChannel);
    ASSERT_TRUE(records.ok());
    const json& primary = (*records)[0];
    // These records do carry the token, which the access table does not hold.
    EXPECT_EQ(primary["token"], kTokenC);
    EXPECT_EQ(primary["is_primary"], 1);
    EXPECT_EQ(primary["access_stale"], 0);
    // No status was stored for this bot, so a stand-by word is shown; the second bot keeps its
    // stored "lettura ok".
    EXPECT_EQ(primary["channel_status"], "saved");
    // Without a user name the label is the first eight characters of the bot key.
    EXPECT_EQ(primary["label"], bot_key(kTokenC).substr(0, 8));
    EXPECT_EQ((*records)[1]["channel_status"], "lettura ok");
}

// Carries the results out of the coroutine for the test to check. googletest's ASSERT macros
// contain a plain return, which a coroutine does not allow.
struct AsyncOutcome
{
    bool saved = false;
    bool resumed_on_loop = false;
    // Stays empty both when the call fails and when the answer is unknown, so only a real yes or
    // no sets it.
    std::optional<bool> allowed;
};

// Braced lists stay out of the coroutine body (GCC 12 miscompiles them there).
boost::asio::awaitable<AsyncOutcome> use_from_a_loop(AsyncBotAccess& async, json rows, BotRef bot)
{
    AsyncOutcome out;
    // Taken before the first co_await, while the coroutine still runs on the thread that drives
    // the loop.
    const auto loop_thread = std::this_thread::get_id();
    const auto saved = co_await async.save_channel_access_rows(std::move(rows));
    out.saved = saved.ok();
    // The work belongs on a pool thread, but the coroutine must come back to its own; otherwise
    // code after an await would race with the rest of the loop.
    out.resumed_on_loop = std::this_thread::get_id() == loop_thread;
    // Has to follow the save, whose row it reads, and asks with the bare form for a row stored
    // under the prefixed one.
    const auto allowed = co_await async.bot_channel_allows(kBare, std::move(bot));
    if (allowed.ok())
        out.allowed = *allowed;
    co_return out;
}

TEST_F(BotAccessTest, AwaitableFormsRunOnThePool)
{
    WorkerPool pool(2);
    AsyncBotAccess async(pool, db);
    boost::asio::io_context loop;
    auto future = boost::asio::co_spawn(
        loop,
        use_from_a_loop(async, json::array({bot_row(kTokenA, kReadRow)}), BotRef{bot_key(kTokenA), {}}),
        boost::asio::use_future);
    // co_spawn keeps the loop supplied with work until the coroutine ends, so run returns only
    // then. The get below therefore does not wait, and it rethrows an exception that left the
    // coroutine.
    loop.run();
    const auto outcome = future.get();
    EXPECT_TRUE(outcome.saved);
    EXPECT_TRUE(outcome.resumed_on_loop);
    EXPECT_EQ(outcome.allowed, std::optional<bool>(true));
}

// No database is needed: the operation is a lambda that returns prepared errors, and the sleep is
// replaced by one that records its length.
TEST(BotAccessBusy, BusyDatabaseRepeatsTheWholeOperation)
{
    struct Case
    {
        const char* name;
        // The code unknown stands for success in this table; the other codes are returned as
        // errors.
        std::vector<ErrorCode> outcomes; // one per attempt, the last repeated
        int attempts;
        std::vector<int> expected_sleeps_ms;
        bool ok;
    };

    // Waits start at 250 ms and double up to 8000. Seven attempts mean six waits, because none
    // follows the last attempt. An error other than busy is returned without a wait, and a limit
    // of 0 still allows one call.
    const Case cases[] = {
        {"busy twice then done", {ErrorCode::busy, ErrorCode::busy, ErrorCode::unknown}, 7, {250, 500}, true},
        {"busy to the end", {ErrorCode::busy}, 7, {250, 500, 1000, 2000, 4000, 8000}, false},
        {"another failure is returned at once", {ErrorCode::database}, 7, {}, false},
        {"at least one attempt", {ErrorCode::busy}, 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> sleeps;
        std::size_t calls = 0;
        const auto outcome = storage::bot_access::run_with_busy_retry(
            "test",
            c.attempts,
            [&](std::chrono::milliseconds delay) { sleeps.push_back(static_cast<int>(delay.count())); },
            [&]() -> Result<void> {
                // The index stops at the last entry, so a list with a single busy serves all seven
                // attempts.
                const ErrorCode code = c.outcomes[std::min(calls++, c.outcomes.size() - 1)];
                if (code == ErrorCode::unknown)
                    return ok_result();
                return Error(code, "database is locked");
            });
        EXPECT_EQ(outcome.ok(), c.ok);
        EXPECT_EQ(sleeps, c.expected_sleeps_ms);
        // One more call than waits in each case: 3 and 2 when it recovers, 7 and 6 when it stays
        // busy, 1 and 0 otherwise.
        EXPECT_EQ(calls, c.expected_sleeps_ms.size() + 1);
    }
    // Far beyond the table above, where doubling alone would pass the cap many times over, the
    // wait still stays at 8000 ms.
    EXPECT_EQ(storage::bot_access::busy_retry_delay(10).count(), 8000);
}

} // namespace
} // namespace qv::identities
