// The desktop's pages of bot users and its counters over a bot_manager.db made for each test: the
// statements and their bound values per filter and scope, the search taken literally, the paging, the
// Premium classes at their bounds, and the counters' conditions.

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>

#include "base/python_forms.h"
#include "bot/admin/user_lists.h"
#include "bot/admin/user_stats.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/user_search_index.h"
#include "support/temp_data_root.h"

namespace {

namespace sb = qv::storage::bot;
namespace ua = qv::bot::admin;
using namespace std::chrono;
using ua::UserList;

// Every relative expiry in these tests is an offset from this fixed noon, so results at a bound do
// not depend on when the tests run.
const system_clock::time_point kNow = sys_days{2026y / 3 / 10} + 12h;
// access() splices this key into its SQL unescaped, so it must not contain a single quote.
const std::string kBot = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";

// Gives the stored text form of a moment relative to kNow: at(24h) is noon on 11 March 2026,
// at(0s) is kNow itself.
std::string at(system_clock::duration from_now)
{
    return qv::pyforms::iso_auto(kNow + from_now);
}

class BotUserLists : public ::testing::Test
{
protected:
    // The member root is built before this body runs, so the temporary data root is already in
    // place when the path and schema states are reset and the tables created. The resets come
    // before create_tables() so that nothing remembered from an earlier test decides where the
    // tables go. EXPECT is used because gtest's ASSERT macros return from the function and cannot
    // stand in a constructor.
    BotUserLists()
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        EXPECT_TRUE(sb::create_tables().ok());
    }

    // The body runs before root is destroyed, so the states are reset while the directory still
    // exists and the next test starts from a clean state.
    ~BotUserLists() override
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    // Runs raw SQL on a connection of its own. A failed ASSERT leaves only this helper, not the
    // test that called it, which goes on with its next statement.
    static void exec(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    // Returns the first column of the first row as text, so counts are compared with strings such
    // as "0". Without a database it returns a marker that no expectation matches, and the test
    // fails instead of crashing.
    static std::string text(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        return db.ok() ? db.value()->execAndGet(sql).getString() : std::string("<no database>");
    }

    struct User
    {
        std::int64_t id = 0;
        std::string first, last, username;
        // Status is 1 for approved, 0 for waiting and -1 for removed. The ban is a flag of its
        // own, so a banned user can carry any status.
        int status = 1, banned = 0, role = 1;
        std::string expires;
        int lifetime = 0;
        std::string joined;
        std::string request_text = "ciao";
    };

    // Inserts one row into users, the global table; a row for the bot scope comes from access().
    // By default the user is approved, not banned, of role 1 and without an expiry.
    static void add(std::int64_t id,
                    std::string first,
                    std::string last,
                    std::string username,
                    int status = 1,
                    int banned = 0,
                    int role = 1,
                    std::string expires = {},
                    int lifetime = 0,
                    std::string joined = {})
    {
        User u;
        u.id = id;
        u.first = std::move(first);
        u.last = std::move(last);
        u.username = std::move(username);
        u.status = status;
        u.banned = banned;
        u.role = role;
        u.expires = std::move(expires);
        u.lifetime = lifetime;
        u.joined = std::move(joined);
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        // NULLIF stores an empty expires or joined as NULL, which is how a test asks for "no
        // expiry" or "no join date". Names and username have no such step and stay empty strings.
        SQLite::Statement insert(
            *db.value(),
            "INSERT INTO users (telegram_id, first_name, last_name, username, status, banned, "
            "role, premium_expires_at, premium_lifetime, request_text, request_date, joined_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, NULLIF(?, ''), ?, ?, ?, NULLIF(?, ''))");
        insert.bind(1, u.id);
        insert.bind(2, u.first);
        insert.bind(3, u.last);
        insert.bind(4, u.username);
        insert.bind(5, u.status);
        insert.bind(6, u.banned);
        insert.bind(7, u.role);
        insert.bind(8, u.expires);
        insert.bind(9, u.lifetime);
        insert.bind(10, u.request_text);
        // The seconds run from 10 to 59 for ids that are not negative, so they keep two digits and
        // the text stays a valid time: id 1 gives :11, id 4242 gives :52. Ids 50 apart share a
        // date.
        insert.bind(11, "2026-01-01T00:00:" + std::to_string(10 + u.id % 50));
        insert.bind(12, u.joined);
        insert.exec();
    }

    // Inserts the user's row for kBot. role_override and approved go into the statement as SQL,
    // not as bound values, so a text must bring its own quotes, as in "'2020-01-01T00:00:00'", and
    // the default "NULL" is a real NULL.
    static void access(std::int64_t id,
                       int status,
                       int banned,
                       const char* role_override = "NULL",
                       const char* approved = "NULL")
    {
        exec("INSERT INTO bot_user_access (telegram_id, bot_key, status, banned, role_override, approved_at, "
             "created_at, updated_at) VALUES (" +
             std::to_string(id) + ", '" + kBot + "', " + std::to_string(status) + ", " +
             std::to_string(banned) + ", " + role_override + ", " + approved +
             ", '2026-02-01T00:00:00', '2026-02-01T00:00:00')");
    }

    // Returns the ids of one page in the order of the list, so a caller that compares directly
    // also checks the order. A failed read is reported here and gives an empty vector; a case
    // expecting no ids therefore still fails on an error.
    static std::vector<std::int64_t> ids(const ua::UserListQuery& q)
    {
        auto page = ua::read_user_list(q, kNow);
        EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().message);
        std::vector<std::int64_t> out;
        if (page.ok())
            for (const auto& r : page.value().rows)
                out.push_back(r.telegram_id);
        return out;
    }

    // As a member it outlives both the constructor's and the destructor's body, which work on the
    // data below it.
    qv::test::TempDataRoot root;
};

using Ids = std::vector<std::int64_t>;

// Compares the condition text exactly, so a change of wording or spacing in the builder fails here
// even if the selection stays the same. The last check of the loop then runs the same query on the
// database.
TEST_F(BotUserLists, EachFilterInBothScopesHasItsConditionsAndBoundValues)
{
    struct Case
    {
        const char* filter;
        bool bot;
        const char* where; // of the count statement, after FROM ...
        std::vector<ua::SqlValue> params;
    };

    const std::string k = kBot;
    // The bound values follow the order of the question marks: in the bot scope the key comes
    // first, then the status, then the role, so role2 binds key, 1, 2. The banned filters bind no
    // status, as a ban counts whatever the status is. In the bot scope COALESCE reads a NULL
    // status or ban as 0, and the role falls back from the override to the global role and then to
    // 1.
    const Case cases[] = {
        {"all", false, " WHERE 1=1 AND users.banned=0 AND users.status IN (?)", {std::int64_t{1}}},
        {"approved", false, " WHERE 1=1 AND users.banned=0 AND users.status IN (?)", {std::int64_t{1}}},
        {"pending", false, " WHERE 1=1 AND users.banned=0 AND users.status IN (?)", {std::int64_t{0}}},
        {"banned", false, " WHERE 1=1 AND users.banned=1", {}},
        {"role3",
         false,
         " WHERE 1=1 AND users.banned=0 AND users.status IN (?) AND users.role=?",
         {std::int64_t{1}, std::int64_t{3}}},
        {"all",
         true,
         " WHERE a.bot_key=? AND COALESCE(a.banned,0)=0 AND COALESCE(a.status,0)=?",
         {k, std::int64_t{1}}},
        {"pending",
         true,
         " WHERE a.bot_key=? AND COALESCE(a.banned,0)=0 AND COALESCE(a.status,0)=?",
         {k, std::int64_t{0}}},
        {"banned", true, " WHERE a.bot_key=? AND COALESCE(a.banned,0)=1", {k}},
        {"role2",
         true,
         " WHERE a.bot_key=? AND COALESCE(a.banned,0)=0 AND COALESCE(a.status,0)=? AND "
         "COALESCE(a.role_override, "
         "u.role, 1)=?",
         {k, std::int64_t{1}, std::int64_t{2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + (c.bot ? " bot" : " global"));
        ua::UserListQuery q;
        q.list = UserList::registered;
        q.filter = c.filter;
        q.scope_bot_key = c.bot ? kBot : "";
        // The two time texts can be placeholders because the registered list does not bind them:
        // the row parameters are expected to equal those of the condition alone.
        const auto sql = ua::build_user_list_sql(q, "now", "later");
        // Takes the first " WHERE " of the count statement, so the comparison covers everything
        // from there to its end.
        const auto where = sql.count.sql.find(" WHERE ");
        ASSERT_NE(where, std::string::npos);
        EXPECT_EQ(sql.count.sql.substr(where), c.where);
        EXPECT_EQ(sql.count.params, c.params);
        EXPECT_EQ(sql.rows.params, c.params);
        EXPECT_TRUE(ua::read_user_list(q, kNow).ok()); // every statement runs on the real schema
    }
}

// Gives the same five users different states globally and for the bot, so that a filter reading
// the wrong table selects the wrong ids.
TEST_F(BotUserLists, FiltersSelectTheirUsersAndTheBotScopeReadsItsOwnRowsFirst)
{
    add(1, "Anna", "A", "anna", 1, 0, 1);
    add(2, "Bea", "B", "bea", 0, 0, 1);
    add(3, "Carla", "C", "carla", 1, 1, 1);
    add(4, "Dario", "D", "dario", 1, 0, 3);
    // Dario is the only approved user with role 3; Elena below has no row for the bot, so no bot
    // list may show her.
    add(5, "Elena", "E", "elena", -1, 0, 1);
    access(1, 0, 0);      // waiting for the bot though approved globally
    access(2, 1, 0, "4"); // approved by the bot as an admin
    access(3, 1, 0);      // banned globally, not by the bot
    access(4, 1, 1);      // banned by the bot only

    struct Case
    {
        const char* filter;
        bool bot;
        Ids expected;
    };

    // The role filters also require approval and no ban: global role1 gives Anna alone, since Bea
    // is waiting, Carla is banned and Elena is removed. For the bot, role4 finds Bea through her
    // override, while role1 finds Carla, whose override is NULL, through her global role.
    const Case cases[] = {
        {"all", false, {1, 4}},
        {"pending", false, {2}},
        {"banned", false, {3}},
        {"role3", false, {4}},
        {"role1", false, {1}},
        {"all", true, {2, 3}},
        {"pending", true, {1}},
        {"banned", true, {4}},
        {"role4", true, {2}},
        {"role1", true, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + (c.bot ? " bot" : " global"));
        ua::UserListQuery q;
        q.filter = c.filter;
        q.scope_bot_key = c.bot ? kBot : "";
        EXPECT_EQ(ids(q), c.expected);
    }
    ua::UserListQuery requests;
    requests.list = UserList::requests;
    EXPECT_EQ(ids(requests), Ids{2}); // a removed request (status -1) is nowhere
    // The same query object now reads the bot's rows, where Anna is the one waiting and Bea is
    // already approved.
    requests.scope_bot_key = kBot;
    EXPECT_EQ(ids(requests), Ids{1});
}

// The names hold the characters that LIKE treats as wildcards, so a search that passed them on
// unescaped would return too many users.
TEST_F(BotUserLists, SearchTakesWildcardsLiterallyFoldsAccentsAndFindsIdsAndUsernames)
{
    add(41, "Élodie", "Martin", "elo");
    add(42, "100%", "Sure", "pct");
    add(43, "under_score", "", "us");
    add(44, "bang!", "", "bang");
    add(45, "Carla", "", "carla");
    add(4242, "Other", "", "x");

    struct Case
    {
        const char* search;
        Ids expected;
    };

    // As a wildcard "%" or "_" would match all six users, and "c%" would match Carla; taken
    // literally, "c%" is in no name and finds nobody. Digits match inside ids as well: "42" finds
    // 42 and 4242, "424" only the latter.
    const Case cases[] = {
        {"élodie", {41}},
        {"%", {42}},
        {"c%", {}},
        {"_", {43}},
        {"!", {44}},
        {"@car", {45}},
        {"car", {45}},
        {"424", {4242}},
        {"42", {42, 4242}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        ua::UserListQuery q;
        q.search = c.search;
        auto got = ids(q);
        // The order is not the subject here, so the ids are sorted before they are compared with
        // the ascending expectations.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected);
    }
}

// A search of three characters or more reads the trigram index of folded names: it finds what the
// search's condition finds, for renamed, removed and stale users, and when a writer left it out of step.
TEST_F(BotUserLists, TheNameIndexFindsWhatTheSearchConditionFinds)
{
    add(51, "Anna", "Straße", "anna_s");
    add(52, "Zoë", "Quote\"d", "zoe");
    add(53, "Élodie", "Roux", "elo2");
    add(54, "Mario", "Rossi", "super_mario");

    struct Case
    {
        const char* search;
        Ids expected;
    };

    // Runs each search through read_user_list, the full path, and compares the ids sorted. It is
    // called again after every change to the table, so the same route is tested with fresh,
    // renamed and missing entries.
    auto check = [&](std::initializer_list<Case> cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.search);
            ua::UserListQuery q;
            q.search = c.search;
            auto got = ids(q);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, c.expected);
        }
    };
    // Folding makes "STRASSE" meet "Straße", and either order of first and last name matches. The
    // double quote in a search is plain text and must not break the index query. If the two orders
    // were joined without a break, quote"d followed by quote"d zoe would contain "dquote" and
    // wrongly find user 52.
    check({{"STRASSE", {51}},
           {"roux élodie", {53}},
           {"élodie roux", {53}},
           {"ÉLODIE", {53}},
           {"quote\"d", {52}},
           {"@super", {54}},
           {"@@super_", {54}},
           {"mario", {54}},
           {"xyz", {}},
           {"dquote", {}}, // the two orders of the names are separate texts
           {"zoë quote", {52}}});
    // fresh = 0 marks a row still to be folded again; after the searches above none may be left.
    EXPECT_EQ(text("SELECT COUNT(*) FROM bot_user_search WHERE fresh = 0"), "0");
    // A name set again as it was leaves the index alone.
    exec("UPDATE users SET first_name = 'Anna', username = 'anna_s' WHERE telegram_id = 51");
    EXPECT_EQ(text("SELECT COUNT(*) FROM bot_user_search WHERE fresh = 0"), "0");

    // Renamed and removed: the next search folds the changed row again.
    exec("UPDATE users SET first_name = 'Luigi' WHERE telegram_id = 54");
    exec("DELETE FROM users WHERE telegram_id = 53");
    // Only the renamed user 54 is waiting to be folded; the deleted user 53 has left no stale row
    // behind.
    EXPECT_EQ(text("SELECT COUNT(*) FROM bot_user_search WHERE fresh = 0"), "1");
    // "mario" still finds user 54 after the new first name, because the username is super_mario
    // until the next update.
    check({{"luigi", {54}}, {"mario", {54}}, {"élodie", {}}, {"rossi", {54}}});
    exec("UPDATE users SET username = 'luigi' WHERE telegram_id = 54");
    check({{"mario", {}}, {"@luig", {54}}});

    // A stale row the refresh could not fold yet: the condition decides on it, its old entry does not.
    exec("UPDATE users SET first_name = 'Wario' WHERE telegram_id = 54");
    {
        // Calls the candidate step directly, without a search through read_user_list that would
        // fold the row first, so user 54 stays stale during the checks. The candidates lie in a
        // temp table, which SQLite keeps per connection, so they must be read through this same
        // connection.
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        SQLite::Transaction read(*db.value());
        ASSERT_TRUE(sb::fill_user_search_candidates(*db.value(), "wario"));
        EXPECT_EQ(
            db.value()->execAndGet("SELECT group_concat(id) FROM temp.qv_user_search_candidates").getString(),
            "54");
        // The old entry still holds Luigi Rossi, but the row now says Wario Rossi, so the user
        // must not become a candidate. The count of 0 also shows that the call drops the candidate
        // left by the search before it.
        ASSERT_TRUE(sb::fill_user_search_candidates(*db.value(), "luigi rossi"));
        EXPECT_EQ(db.value()->execAndGet("SELECT COUNT(*) FROM temp.qv_user_search_candidates").getInt(), 0);
        EXPECT_FALSE(sb::fill_user_search_candidates(*db.value(), "54")); // ids are not indexed
        EXPECT_FALSE(sb::fill_user_search_candidates(*db.value(), "wa")); // too short for trigrams
    }

    // A writer without the triggers: the index is out of step and the search reads every row.
    exec("DROP TRIGGER trg_users_search_insert");
    // With the trigger gone nothing adds this user to the index, so a search relying on the index
    // alone would miss the new Élodie. User 53, the earlier one, is deleted and must not come
    // back.
    add(55, "Élodie", "Blanc", "");
    check({{"élodie", {55}}, {"wario", {54}}});
}

// Page numbers start at 0. The 51 users fill one page of 50 and leave one row for the second, so
// page 7 is brought back to page 1. The names run from U100 to U150, all with three digits, so
// they sort as text in the same order as the ids.
TEST_F(BotUserLists, APageBeyondTheLastShowsTheLastAndAnEmptyListOnePage)
{
    for (int i = 0; i < 51; ++i)
        add(1000 + i, "U" + std::to_string(100 + i), "", "");
    ua::UserListQuery q;
    q.page = 7;
    auto page = ua::read_user_list(q, kNow);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page.value().total, 51);
    EXPECT_EQ(page.value().pages, 2);
    EXPECT_EQ(page.value().page, 1);
    ASSERT_EQ(page.value().rows.size(), 1u);
    EXPECT_EQ(page.value().rows[0].telegram_id, 1050);
    // The query still asks for page 7; with no match the result is page 0 of 1 rather than page -1
    // of 0.
    q.search = "nobody";
    page = ua::read_user_list(q, kNow);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page.value().total, 0);
    EXPECT_EQ(page.value().pages, 1);
    EXPECT_EQ(page.value().page, 0);
}

// The limit includes the dots: 220 characters pass unchanged, while 221 become 217 plus "...",
// again 220. A text of blanks gives no note at all, not even the label. The rows are filled by
// hand, so nothing is read from the database.
TEST_F(BotUserLists, RequestTextsAreCutAfter220Characters)
{
    ua::UserListRow row;
    row.request_text = std::string(220, 'a');
    EXPECT_EQ(ua::user_row_note(UserList::requests, row), "Richiesta: " + std::string(220, 'a'));
    row.request_text = std::string(221, 'a');
    EXPECT_EQ(ua::user_row_note(UserList::requests, row), "Richiesta: " + std::string(217, 'a') + "...");
    row.request_text = "  ";
    EXPECT_EQ(ua::user_row_note(UserList::requests, row), "");
}

// Places users exactly on the bounds and just past them, first through the SQL views and then
// through the label functions, so that both sides are held to the same limits.
TEST_F(BotUserLists, PremiumViewsOrderAndClassesAtTheirBounds)
{
    add(1, "Day", "", "", 1, 0, 2, at(24h));
    add(2, "Week", "", "", 1, 0, 2, at(days(7)));
    add(3, "Month", "", "", 1, 0, 2, at(days(45)));
    add(4, "Now", "", "", 1, 0, 2, at(0s));
    add(5, "Never", "", "", 1, 0, 2, "");
    add(6, "Life", "", "", 1, 0, 2, "", 1);
    add(7, "Far", "", "", 1, 0, 2, at(days(46)));
    add(8, "Bad", "", "", 1, 0, 2, "domani");

    struct View
    {
        const char* view;
        Ids expected;
    };

    // The bounds are inclusive: an expiry equal to kNow is already expired, and one exactly 24
    // hours ahead still belongs to expiring1. "domani" is not in the expired view, because as text
    // it sorts after any date starting with a digit; for the same reason user 8 follows user 5,
    // who has no expiry.
    const View views[] = {
        {"expiring1", {1}},
        {"expired", {4}},
        {"lifetime", {6}},
        // Soonest first, no expiry after every date (a text that is no date sorts as text), lifetime last.
        {"all", {4, 1, 2, 3, 7, 5, 8, 6}},
    };
    for (const auto& v : views) {
        SCOPED_TRACE(v.view);
        ua::UserListQuery q;
        q.list = UserList::premium;
        q.premium_view = v.view;
        EXPECT_EQ(ids(q), v.expected);
    }

    struct Label
    {
        std::string expires;
        bool lifetime;
        const char* label;
        ua::PremiumState state;
        const char* shown;
    };

    // One second decides the class: 24 hours is "entro 24h", one second more falls under 7 days,
    // and 45 days plus one second is active. The shown text has no seconds, so both sides of such
    // a bound look the same. A text that is no date is shown cut to 16 characters, and its state
    // is unknown, not expired.
    const Label labels[] = {
        {"", true, "Lifetime", ua::PremiumState::lifetime, "Lifetime"},
        {"", false, "Senza scadenza", ua::PremiumState::unknown, "-"},
        {"domani alle 9 del mattino",
         false,
         "Scadenza non valida",
         ua::PremiumState::unknown,
         "domani alle 9 de"},
        {at(0s), false, "Scaduto", ua::PremiumState::expired, "10/03/2026 12:00"},
        {at(24h), false, "Scade entro 24h", ua::PremiumState::expiring, "11/03/2026 12:00"},
        {at(24h + 1s), false, "Scade entro 7g", ua::PremiumState::expiring, "11/03/2026 12:00"},
        {at(days(7)), false, "Scade entro 7g", ua::PremiumState::expiring, "17/03/2026 12:00"},
        {at(days(45)), false, "Scadenza prossima", ua::PremiumState::expiring, "24/04/2026 12:00"},
        {at(days(45) + 1s), false, "Attivo", ua::PremiumState::active, "24/04/2026 12:00"},
    };
    for (const auto& l : labels) {
        SCOPED_TRACE(l.expires);
        EXPECT_EQ(ua::premium_status_label(l.expires, l.lifetime, kNow), l.label);
        EXPECT_EQ(ua::premium_state_kind(l.expires, l.lifetime, kNow), l.state);
        EXPECT_EQ(ua::format_premium_expiry(l.expires, l.lifetime), l.shown);
    }
}

// User 4 has the premium role only as the bot's override and is left out: this list goes by the
// global role, unlike the role filters of the registered list, where the override wins. User 5 is
// premium globally but has no row for the bot.
TEST_F(BotUserLists, ThePremiumListInABotScopeNeedsTheGlobalRowAndTheBotRow)
{
    add(1, "Ok", "", "", 1, 0, 2, "", 1);
    add(2, "GlobalBanned", "", "", 1, 1, 2, "", 1);
    add(3, "BotBanned", "", "", 1, 0, 2, "", 1);
    add(4, "OverrideOnly", "", "", 1, 0, 1);
    add(5, "NoRow", "", "", 1, 0, 2, "", 1);
    access(1, 1, 0);
    access(2, 1, 0);
    access(3, 1, 1);
    access(4, 1, 0, "2");
    ua::UserListQuery q;
    q.list = UserList::premium;
    q.premium_view = "all";
    q.scope_bot_key = kBot;
    EXPECT_EQ(ids(q), Ids{1});
}

// Checks which fact wins when several are set, and that parts with nothing to say are left out
// together with their separator.
TEST_F(BotUserLists, RegisteredRowsSayTheirStateTheirPremiumAndTheirActivity)
{
    ua::UserListRow row;
    row.status = 1;
    row.role = 2;
    row.premium_expires_at = "2026-05-01T23:59:59";
    row.streams = 3;
    row.downloads = 2;
    EXPECT_EQ(ua::user_row_subtitle(UserList::registered, row, kNow),
              "APPROVATO • Premium fino al 01/05/2026 • Stream 3 · Download 2");
    // Status 1 and the expiry date are still set from above, so this shows that the ban overrides
    // the approval and lifetime overrides the date. With no streams only the downloads are named.
    row.banned = 1;
    row.lifetime = true;
    row.streams = 0;
    EXPECT_EQ(ua::user_row_subtitle(UserList::registered, row, kNow),
              "BANNATO • Premium lifetime • Download 2");
    // Clearing the row removes the ban, lifetime and counters. Role 1 with an expiry date shows no
    // premium part, so the role decides, not the date.
    row = {};
    row.status = -1;
    row.role = 1;
    row.premium_expires_at = "2026-05-01";
    EXPECT_EQ(ua::user_row_subtitle(UserList::registered, row, kNow), "ARCHIVIATO");
    EXPECT_EQ(ua::profile_link("@anna"), "https://t.me/anna");
    EXPECT_EQ(ua::profile_link(""), "");
}

// gtest wants one fixture class per suite; the empty subclass gives the counters a suite name of
// their own with the same database setup.
class BotUserStats : public BotUserLists
{
};

TEST_F(BotUserStats, CountersFollowTheirConditionsInBothScopes)
{
    // The day is derived from kNow by the code's own local date function, so the join date written
    // for user 2 and the day asked for agree in any time zone.
    const std::string today = ua::local_date_text(kNow);
    add(1, "Timed", "", "", 1, 0, 2, ""); // active, no expiry
    add(2, "Day", "", "", 1, 0, 2, at(24h), 0, today + "T08:00:00");
    add(3, "Week", "", "", 1, 0, 2, at(days(7)));
    add(4, "Now", "", "", 1, 0, 2, at(0s)); // expired: counts nowhere in Premium
    add(5, "Life", "", "", 1, 0, 2, "", 1);
    add(6, "Banned", "", "", 0, 1, 1);   // banned whatever the status
    add(7, "Removed", "", "", -1, 0, 1); // counts nowhere
    add(8, "Waiting", "", "", 0, 0, 1);
    exec("INSERT INTO bot_stream_user_stats (user_id, streams) VALUES (1, 4), (2, 3)");
    auto stats = ua::read_user_stats("", kNow, today);
    ASSERT_TRUE(stats.ok());
    const auto& s = stats.value();
    EXPECT_EQ(s.banned, 1);
    EXPECT_EQ(s.waiting, 1);
    // Users 1 to 5, including user 4, whose Premium has expired but whose approval stands. The
    // total of 7 adds one banned and one waiting user and leaves out the removed one.
    EXPECT_EQ(s.accepted, 5);
    EXPECT_EQ(s.total(), 7);
    EXPECT_EQ(s.today, 1);
    EXPECT_EQ(s.premium_timed_active, 3); // 1, 2, 3
    EXPECT_EQ(s.expiring_24h, 1);
    // The 7-day counter contains the 24-hour one: users 2 and 3. Active Premium adds the one
    // lifetime user to the three timed ones, which gives 4.
    EXPECT_EQ(s.expiring_7d, 2);
    EXPECT_EQ(s.lifetime, 1);
    EXPECT_EQ(s.premium_active(), 4);
    EXPECT_EQ(s.streams, 7);
    EXPECT_EQ(s.stream_users, 2);

    // The quotes are part of the value because access() inserts it as SQL. The temporary string
    // lives until the end of this call, so the pointer from c_str() is valid for as long as it is
    // used.
    access(2, 1, 0, "NULL", ("'" + today + "T09:00:00'").c_str());
    access(5, 1, 0, "NULL", "'2020-01-01T00:00:00'");
    access(6, 1, 1);
    access(8, 0, 0);
    // The reference s points into stats, so the checks of the global counters must stay above this
    // assignment.
    stats = ua::read_user_stats(kBot, kNow, today);
    ASSERT_TRUE(stats.ok());
    const auto& b = stats.value();
    EXPECT_EQ(b.banned, 1);
    EXPECT_EQ(b.waiting, 1);
    EXPECT_EQ(b.accepted, 2);
    EXPECT_EQ(b.today, 1); // by the bot row's approved_at
    EXPECT_EQ(b.expiring_24h, 1);
    EXPECT_EQ(b.lifetime, 1);
    // Only user 2: users 1 and 3 are timed Premium globally but have no row for this bot, and user
    // 5 counts as lifetime.
    EXPECT_EQ(b.premium_timed_active, 1);
    EXPECT_EQ(b.streams, 7); // the same in every scope
}

} // namespace
